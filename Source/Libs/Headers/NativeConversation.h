// The bridge between the voice-chat layer and the conversation core.
//
// NativeConversation is the only place where the platform layer touches the
// core. It owns at most one core entry object (convsdk::Conversation), hands
// the manager's calls on to it unchanged (text pointers, byte pointers and
// integers, no copies, on the caller's thread) and turns the core's two plain
// callbacks into calls of a weakly held delegate:
//
//   auto bridge = NativeConversation::create();        // no core object yet
//   bridge->setDelegate(manager);                       // held weakly
//   bridge->create_conversation();                      // 0, makes the core object
//   bridge->connect(json);                              // the core's own result
//   bridge->get_response(agentMessageJson);
//   bridge.reset();                                     // destroys the core object
//
// Every forwarding operation answers 57 while there is no core object.
//
// The core calls back with a small heap target that holds the bridge weakly,
// never with the bridge's own address: once the bridge is being released no
// callback reaches it or its delegate. The release clears the delegate, then
// destroys the core object, retrying while the core answers 66 (a connect is
// running somewhere in the process); the events the core raises while it
// shuts down reach nobody. The core keeps its log callback and its user data
// for the whole process; that target stays alive (and inert) as long as the
// core may still use it. A bridge released on one of the core's own threads
// (inside a callback) hands the destruction to a thread of its own, since the
// core cannot be destroyed from inside its own callbacks.
//
// A bridge is always owned by std::shared_ptr (create()).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/conv_types.h"

namespace convsdk {
class Conversation;
class ConvEvent;
}  // namespace convsdk

// The bridge's own event numbering, which the delegate's event and request
// operations receive. The order differs from the core's (failed and started
// swap places, data output comes before the sentence events).
enum ConvEventType : int32_t {
  kConvEventUnnamed = 0,  // the core's type 1, which has no name there
  kConvEventConversationStarted = 1,
  kConvEventConversationFailed = 2,
  kConvEventConversationCompleted = 3,
  kConvEventDataOutputStarted = 4,
  kConvEventDataOutputCompleted = 5,
  kConvEventSentenceBegin = 6,
  kConvEventSentenceEnd = 7,
  kConvEventRequestAccepted = 8,
  kConvEventRequestDenied = 9,
  kConvEventVoiceRequestAccepted = 10,
  kConvEventVoiceRequestDenied = 11,
  kConvEventSpeechContent = 12,      // the user's recognised text
  kConvEventRespondingContent = 13,  // the agent's reply text
  // The nine outgoing dialog requests.
  kConvRequestStart = 14,
  kConvRequestStop = 15,
  kConvRequestSendSpeech = 16,
  kConvRequestStopSpeech = 17,
  kConvRequestRequestToSpeak = 18,
  kConvRequestRequestToRespond = 19,
  kConvRequestLocalRespondingStarted = 20,
  kConvRequestLocalRespondingEnded = 21,
  kConvRequestAvatarStateChanged = 22,
  kConvEventOther = -1,  // anything else
};

// The dialog state numbers of the core.
enum ConvDialogState : uint32_t {
  kConvDialogStateIdle = 0,
  kConvDialogStateListening = 1,
  kConvDialogStateResponding = 2,
  kConvDialogStateThinking = 3,
};

// What the bridge reports. Every operation is optional: a delegate answers
// implements() for each, and the bridge drops the reports of the operations
// it does not implement. All texts are zero-terminated UTF-8 owned by the
// core, valid only during the call and never null (an absent value is the
// empty text); bytes likewise. The operations run on the core's threads and
// must not call into the core synchronously (the log line arrives while the
// core's logging lock is held).
class NativeConversationSdkDelegate {
 public:
  enum class Operation {
    kEvent,
    kRequest,
    kConnectionChanged,
    kStateChanged,
    kDataSend,
    kSoundLevel,
    kEventTrack,
  };

  virtual ~NativeConversationSdkDelegate() = default;

  // Whether this delegate implements `operation`.
  virtual bool implements(Operation operation) const = 0;

  // A core event (0-13 or -1) with the whole agent message as `result`.
  virtual void onConvEventCallback(ConvEventType /*event*/, int32_t /*statusCode*/,
                                   const char* /*errMsg*/, const char* /*result*/,
                                   const char* /*taskId*/, const char* /*dialogId*/,
                                   bool /*terminate*/) {}
  // An outgoing dialog request (14-22 or -1) with its JSON text.
  virtual void onConvRequestCallback(ConvEventType /*type*/, const char* /*request*/,
                                     const char* /*taskId*/, const char* /*dialogId*/) {}
  // 0 connection lost, 1 connected.
  virtual void onConvConnectionChangedCallback(int32_t /*connected*/) {}
  // A dialog state number (ConvDialogState).
  virtual void onConvStateChangedCallback(int32_t /*state*/) {}
  // Processed microphone audio; the result is ignored.
  virtual int32_t onConvDataSendCallback(uint8_t* /*data*/, int32_t /*length*/,
                                         int32_t /*sampleRate*/, int32_t /*level*/,
                                         int32_t /*channelSelect*/) {
    return 0;
  }
  // Sound level 0-100 and the level in dB.
  virtual void onConvSoundLevelCallback(int32_t /*level*/, float /*db*/) {}
  // One line of the core's host log stream.
  virtual void onConvEventTrackCallback(int32_t /*level*/, const char* /*log*/) {}
};

class NativeConversation;

// The user data the core hands back with every callback: the bridge, held
// weakly. A callback whose bridge is gone does nothing.
struct NativeConversationCallbackTarget {
  explicit NativeConversationCallbackTarget(std::weak_ptr<NativeConversation> bridgeIn)
      : bridge(std::move(bridgeIn)) {}
  const std::weak_ptr<NativeConversation> bridge;
};

class NativeConversation : public std::enable_shared_from_this<NativeConversation> {
 public:
  // A bridge without a core object.
  static std::shared_ptr<NativeConversation> create();
  // One process-wide bridge, made on first use and never released.
  static std::shared_ptr<NativeConversation> get_instance();

  // Release: clears the delegate, destroys the core object (see above).
  ~NativeConversation();
  NativeConversation(const NativeConversation&) = delete;
  NativeConversation& operator=(const NativeConversation&) = delete;

  // The delegate (none once it is gone). Readable and writable from any
  // thread.
  std::shared_ptr<NativeConversationSdkDelegate> delegate() const;
  void setDelegate(std::weak_ptr<NativeConversationSdkDelegate> delegate);

  // The owned core object, or null.
  void* conv_sdk() const;

  // Makes the core object if there is none; 0 in every case (a failed
  // creation leaves none, and later operations answer 57).
  int32_t create_conversation();
  // 57 without a core object; 66 (the object stays) while a connect runs in
  // the process; otherwise destroys it and answers 0.
  int32_t destroy_conversation();

  // The core's own results; 57 without a core object.
  int32_t connect(const char* json);
  int32_t disconnect();
  int32_t interrupt();
  int32_t send_audio_data(const uint8_t* data, int32_t len);
  int32_t send_ref_data(const uint8_t* data, int32_t len);
  int32_t send_response_data(const char* json);
  int32_t update_message(const char* json);
  // Feeds one agent message into the core.
  int32_t get_response(const char* json);
  int32_t set_action(int32_t action);
  // The state value itself (the core's selector numbering).
  int32_t get_state(int32_t type);

  // The two plain callbacks given to the core; `user_data` is a
  // NativeConversationCallbackTarget (nothing happens for null).
  static void conversationListenerOnMessage(convsdk::ConvEvent* event, void* user_data);
  static void eventTrackListenerOnMessage(convsdk::ConvLogLevel level, const char* text,
                                          void* user_data);

 private:
  struct Token {};

 public:
  explicit NativeConversation(Token) {}

 private:
  convsdk::Conversation* core() const { return conv_sdk_.load(); }

  mutable std::mutex delegate_mutex_;  // held only to copy the reference
  std::weak_ptr<NativeConversationSdkDelegate> delegate_;

  // Written by create and destroy, read by every forwarding call (the
  // microphone's frames come from another thread than the queue's calls).
  std::atomic<convsdk::Conversation*> conv_sdk_{nullptr};
  // The user data of the core object; kept until the core has let go of it.
  std::shared_ptr<NativeConversationCallbackTarget> target_;
};
