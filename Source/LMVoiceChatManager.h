// The conversation manager: configures and drives the conversation core for
// one conversation and turns the core's reports into state and callbacks.
//
//   auto manager = LMVoiceChatManager::create("voice-1", LMVoiceChatMode::duplex,
//                                             std::nullopt, LMAudioDataChannelMode::asr,
//                                             /*useSystemAEC=*/false);
//   manager->setVoiceChatStateDidChange([](LMVoiceChatState s) { ... });
//   manager->setRequestDataReady([](int64_t type, const Json::Value& request) { ... });
//   manager->connect();                       // creates and connects the core
//   manager->processRTCResponse(agentMessage);
//   manager->sendRefData(playback, bytes);    // copied before the call returns
//   manager->disconnect();
//
// The manager owns the bridge (NativeConversation), the serial conversation
// queue "lumora.voicechat" on which every call into the bridge runs, the
// chat-duration timer and, unless the RTC framework records the microphone
// (useSystemAEC), the microphone recorder, whose frames go to the bridge
// directly on the audio input thread. It is the delegate of the bridge and
// of the recorder. Commands are logged, not reported: only interrupt() hands
// a result back, and failures reach conversationFailed only when the core
// marks them terminating.
//
// Every queued task holds the manager weakly and does nothing once it is
// gone; a task that finds it keeps it alive until the task ends. Releasing
// the manager neither disconnects the core nor stops the recorder: the
// bridge's release destroys the core object.
//
// Resources: connect() looks for the folder "LmResources" under the
// platform's resource root, as the bundle "LmResources.bundle" or as the
// plain folder "LmResources" (the build's and the installation's layout);
// without it connect() does nothing. The core's debug log and recordings go
// to the Documents folder "voices" (made with mode 0700).
//
// Threads: the operations may be called from any thread. The callbacks run
// on the core's threads (the engine thread for most reports, the audio
// thread for the microphone level, the echo canceller's worker for processed
// audio, the conversation queue for reports an operation raises itself) and
// must not call into the core synchronously; every follow-up the manager
// makes itself (disconnect, the content-moderation reply) goes through the
// queue.
//
// A manager is always owned by std::shared_ptr (create()).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Source/Base/LMAtomic.h"
#include "Source/Base/LMCallbackSlot.h"
#include "Source/Base/LMVoiceChatUsageTimeManager.h"
#include "Source/LMAudioRecorder.h"
#include "Source/LMVoiceChatTypes.h"
#include "Source/Libs/Headers/NativeConversation.h"
#include "platform/dispatch/dispatch_queue.h"

// The pretty-printed JSON text (UTF-8) of an object; none when `dictionary`
// is not an object or holds a number JSON cannot carry (not finite).
std::optional<std::string> toUTF8String(const Json::Value& dictionary);

// The address held in `address` as a byte pointer; null for 0. `length` is
// not used.
uint8_t* toUInt8Ptr(intptr_t address, int32_t length);

class LMVoiceChatManager : public NativeConversationSdkDelegate,
                           public LMAudioRecorderDelegate,
                           public std::enable_shared_from_this<LMVoiceChatManager> {
 public:
  // Processed microphone audio; the bytes are valid only during the call.
  using AudioDataProcessed = std::function<void(uint8_t* data, int32_t length, int32_t sampleRate,
                                                int32_t level, int32_t channelSelect)>;
  using ChatMessageReceived = std::function<void(const LMVoiceChatMessage& message)>;
  // A dialog request to send to the agent: the request type (14-22, or -1)
  // and the request object.
  using RequestDataReady = std::function<void(int64_t type, const Json::Value& request)>;
  using StateDidChange = std::function<void(LMVoiceChatState state)>;
  using ConversationStarted = std::function<void()>;
  using ConversationFailed = std::function<void(const LMError& error)>;
  // The end of a reply, with its "customInfo" object when there is one.
  using RespondingEnded = std::function<void(const std::optional<Json::Value>& customInfo)>;
  // Microphone level, 0 to 1.
  using VolumeChanged = std::function<void(float level)>;

  // A manager with its queue, a bridge without a core object, the timer and
  // (unless useSystemAEC) a recorder set up for 16 kHz mono 16-bit, which
  // configures the microphone unit and activates the audio session.
  static std::shared_ptr<LMVoiceChatManager> create(
      std::string voice, LMVoiceChatMode mode = LMVoiceChatMode::tap2talk,
      std::optional<std::string> modelId = std::nullopt,
      LMAudioDataChannelMode channelMode = LMAudioDataChannelMode::both, bool useSystemAEC = false);

  ~LMVoiceChatManager() override;
  LMVoiceChatManager(const LMVoiceChatManager&) = delete;
  LMVoiceChatManager& operator=(const LMVoiceChatManager&) = delete;

  // ---- callbacks: none at construction, each read when it is needed ----

  AudioDataProcessed onAudioDataProcessed() const { return onAudioDataProcessed_.get(); }
  void setOnAudioDataProcessed(AudioDataProcessed f) { onAudioDataProcessed_.set(std::move(f)); }
  ChatMessageReceived didReceiveChatMessage() const { return didReceiveChatMessage_.get(); }
  void setDidReceiveChatMessage(ChatMessageReceived f) { didReceiveChatMessage_.set(std::move(f)); }
  RequestDataReady requestDataReady() const { return requestDataReady_.get(); }
  void setRequestDataReady(RequestDataReady f) { requestDataReady_.set(std::move(f)); }
  StateDidChange voiceChatStateDidChange() const { return voiceChatStateDidChange_.get(); }
  void setVoiceChatStateDidChange(StateDidChange f) { voiceChatStateDidChange_.set(std::move(f)); }
  ConversationStarted conversationStarted() const { return conversationStarted_.get(); }
  void setConversationStarted(ConversationStarted f) { conversationStarted_.set(std::move(f)); }
  ConversationFailed conversationFailed() const { return conversationFailed_.get(); }
  void setConversationFailed(ConversationFailed f) { conversationFailed_.set(std::move(f)); }
  RespondingEnded respondingEnded() const { return respondingEnded_.get(); }
  void setRespondingEnded(RespondingEnded f) { respondingEnded_.set(std::move(f)); }
  VolumeChanged onRecordingVolumeChanged() const { return onRecordingVolumeChanged_.get(); }
  void setOnRecordingVolumeChanged(VolumeChanged f) { onRecordingVolumeChanged_.set(std::move(f)); }

  // ---- fields ----

  const std::shared_ptr<lmplatform::DispatchQueue>& conversationQueue() const {
    return conversationQueue_;
  }
  const std::shared_ptr<NativeConversation>& conversation() const { return conversation_; }
  LMVoiceChatUsageTimeManager& usageTimeManager() const { return *usageTimeManager_; }
  const std::string& voice() const { return voice_; }
  LMVoiceChatMode mode() const { return mode_; }
  const std::optional<std::string>& modelId() const { return modelId_; }
  LMAudioDataChannelMode channelMode() const { return channelMode_; }
  // The last dialog state reported; idle at construction.
  LMVoiceChatState chatState() const { return chatState_.wrappedValue(); }

  // ---- commands ----

  // Creates the core object if needed and connects it with
  // connectConfiguration(), on the queue; the results are logged. Without
  // the resource folder nothing happens.
  virtual void connect();
  // Stops the own microphone at once, then disconnects the core on the
  // queue. The core object stays for a later connect().
  virtual void disconnect();
  // Interrupts the agent's reply (not in push-to-talk, where the completion
  // is never called); the completion gets, on the queue, whether the core
  // accepted (0).
  virtual void interrupt(std::function<void(bool accepted)> completion);
  // Voice interruption on or off.
  virtual void setDuplexMode(bool isOn);
  // One agent message (or avatar state report) into the core.
  virtual void processRTCResponse(const std::optional<Json::Value>& message);
  // The agent's playback (the echo reference) and captured microphone audio
  // (used when the RTC framework records). The bytes are copied before the
  // call returns; a null pointer or a length <= 0 is refused.
  virtual void sendRefData(const uint8_t* data, int32_t len);
  virtual void sendAudioData(const uint8_t* data, int32_t len);
  // An update message into the core.
  virtual void updateMessage(const Json::Value& message);
  // Asks the agent to respond with {"type": type, "text": text}.
  virtual void requestToRespond(const std::string& type, const std::string& text);
  // Push-to-talk: the action goes to the core on the queue, the recorder
  // starts or stops at once on the caller's thread.
  virtual void startSpeech();
  virtual void stopSpeech();
  virtual void cancelSpeech();

  // The own recorder, if there is one.
  void startRecorder();
  void stopRecorder();
  // One platform-layer log line (every manager line names the same place).
  void log(const std::string& message);
  // Runs `block` on the conversation queue: at once when already there,
  // else queued (isAsync) or waited for.
  void runOnConversationQueue(bool isAsync, std::function<void()> block);

  // The configuration object connect() hands to the core: "workspace" (the
  // resource folder, empty without one), "debug_path" (Documents/"voices",
  // made on first use), "save_wav" and "save_log" true, "mode",
  // "channel_select", "log_level" "verbose" and "dialog_attributes" with
  // "voice" and, only with a model, "model_id".
  Json::Value connectConfiguration();

  // ---- bridge delegate (on the core's threads) ----

  // Every operation but the connection change.
  bool implements(Operation operation) const override;
  void onConvEventCallback(ConvEventType event, int32_t statusCode, const char* errMsg,
                           const char* result, const char* taskId, const char* dialogId,
                           bool terminate) override;
  void onConvRequestCallback(ConvEventType type, const char* request, const char* taskId,
                             const char* dialogId) override;
  void onConvStateChangedCallback(int32_t state) override;
  int32_t onConvDataSendCallback(uint8_t* data, int32_t length, int32_t sampleRate, int32_t level,
                                 int32_t channelSelect) override;
  void onConvSoundLevelCallback(int32_t level, float db) override;
  void onConvEventTrackCallback(int32_t level, const char* text) override;

  // ---- recorder delegate ----

  void recorderDidStart() override;
  void recorderDidStop() override;
  // Straight to the bridge on the calling (audio input) thread, no copy.
  void voiceRecorded(const uint8_t* bytes, int32_t length) override;
  void recorderDidFail(const std::optional<LMError>& error) override;

 protected:
  LMVoiceChatManager(std::string voice, LMVoiceChatMode mode, std::optional<std::string> modelId,
                     LMAudioDataChannelMode channelMode, bool useSystemAEC);
  // Makes the manager the delegate of its bridge and recorder; create()
  // calls it once the manager is owned.
  void attachDelegates();

 private:
  // The resource folder, looked up once (none included).
  std::optional<std::string> workspace();
  // Documents/"voices", made once if missing.
  std::string debugPath();
  // Submits `task` to the queue with the manager held weakly.
  void submit(std::function<void(LMVoiceChatManager& self)> task);
  // Makes the core object if there is none (on the queue) and logs it.
  void createConversation();
  void handleFailure(int32_t statusCode, const char* errMsg, bool terminate);

  LMCallbackSlot<AudioDataProcessed> onAudioDataProcessed_;
  LMCallbackSlot<ChatMessageReceived> didReceiveChatMessage_;
  LMCallbackSlot<RequestDataReady> requestDataReady_;
  LMCallbackSlot<StateDidChange> voiceChatStateDidChange_;
  LMCallbackSlot<ConversationStarted> conversationStarted_;
  LMCallbackSlot<ConversationFailed> conversationFailed_;
  LMCallbackSlot<RespondingEnded> respondingEnded_;
  LMCallbackSlot<VolumeChanged> onRecordingVolumeChanged_;

  std::mutex paths_mutex_;  // guards the two computed paths
  std::optional<std::optional<std::string>> workspace_;
  std::optional<std::string> debugPath_;

  const std::shared_ptr<lmplatform::DispatchQueue> conversationQueue_;
  const std::shared_ptr<NativeConversation> conversation_;
  const std::unique_ptr<LMVoiceChatUsageTimeManager> usageTimeManager_;
  std::shared_ptr<LMAudioRecorder> recorder_;  // set by the constructor only

  // The last agent message parsed from a core event. Events come from the
  // engine thread and from the queue at once, so it is only used under the
  // mutex.
  std::mutex event_mutex_;
  std::optional<Json::Value> eventData_;

  const std::string voice_;
  const LMVoiceChatMode mode_;
  const std::optional<std::string> modelId_;
  const LMAudioDataChannelMode channelMode_;
  LMAtomic<LMVoiceChatState> chatState_{LMVoiceChatState::idle};
};
