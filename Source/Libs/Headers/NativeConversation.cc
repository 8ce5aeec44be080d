#include "Source/Libs/Headers/NativeConversation.h"

#include <chrono>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "core/conversation.h"
#include "core/event/conv_event.h"

using convsdk::Conversation;
using convsdk::ConvEvent;
using Target = NativeConversationCallbackTarget;
using Operation = NativeConversationSdkDelegate::Operation;

namespace {

// How deep the calling thread is inside the core's callbacks into a bridge.
thread_local int t_callbackDepth = 0;

class CallbackScope {
 public:
  CallbackScope() { ++t_callbackDepth; }
  ~CallbackScope() { --t_callbackDepth; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

// The user data the core's logger was last given. The core keeps its log
// callback with that user data for the whole process (also after the core
// object is gone), so the target stays alive here until a later creation
// makes the logger use another one. Creation runs under the mutex, so the
// target kept here is always the one the logger has.
struct LoggedTarget {
  std::mutex mutex;
  std::shared_ptr<Target> target;
};

LoggedTarget& loggedTarget() {
  static LoggedTarget* logged = new LoggedTarget();  // lives for the whole process
  return *logged;
}

// Runs the destructions handed off by bridges released inside a callback, one
// after another on a thread of its own, which ends when there is nothing left
// to do and is joined before the next one starts and at exit (so no
// destruction outlives the process's static objects).
class Reaper {
 public:
  static Reaper& shared() {
    static Reaper reaper;
    return reaper;
  }

  // Throws when no thread can be made (nothing is queued then).
  void run(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) {
      // The previous worker has let go of the lock for good: only its end
      // is left to wait for.
      if (worker_.joinable()) worker_.join();
      worker_ = std::thread([this] { loop(); });
      running_ = true;
    }
    tasks_.push_back(std::move(task));
  }

  ~Reaper() {
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      worker = std::move(worker_);
    }
    if (worker.joinable()) worker.join();
  }

 private:
  Reaper() = default;

  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    running_ = false;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::thread worker_;
  bool running_ = false;
};

// Destroys `conversation`, waiting out connects that run elsewhere in the
// process (the core refuses to destroy while any connect runs).
void destroyWaitingForConnects(Conversation* conversation) {
  while (conversation->DestroyConversation() == convsdk::kConvErrDestroyInConnect) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The bridge's number of a core event type (other than the types that have
// operations of their own).
ConvEventType eventTypeOf(int coreType) {
  switch (coreType) {
    case 1: return kConvEventUnnamed;
    case ConvEvent::kConversationStarted: return kConvEventConversationStarted;
    case ConvEvent::kConversationFailed: return kConvEventConversationFailed;
    case ConvEvent::kConversationCompleted: return kConvEventConversationCompleted;
    case ConvEvent::kDataOutputStarted: return kConvEventDataOutputStarted;
    case ConvEvent::kDataOutputCompleted: return kConvEventDataOutputCompleted;
    case ConvEvent::kSentenceBegin: return kConvEventSentenceBegin;
    case ConvEvent::kSentenceEnd: return kConvEventSentenceEnd;
    case ConvEvent::kRequestAccepted: return kConvEventRequestAccepted;
    case ConvEvent::kRequestDenied: return kConvEventRequestDenied;
    case ConvEvent::kVoiceRequestAccepted: return kConvEventVoiceRequestAccepted;
    case ConvEvent::kVoiceRequestDenied: return kConvEventVoiceRequestDenied;
    case ConvEvent::kSpeechContent: return kConvEventSpeechContent;
    case ConvEvent::kRespondingContent: return kConvEventRespondingContent;
    default: return kConvEventOther;
  }
}

// The bridge's number of an outgoing request: sub types 21-29 give 14-22.
ConvEventType requestTypeOf(int subType) {
  if (subType < ConvEvent::kStart || subType > ConvEvent::kAvatarStateChanged) {
    return kConvEventOther;
  }
  return static_cast<ConvEventType>(subType - 7);
}

// The delegate of the target's bridge when it implements `operation`. The
// bridge is held meanwhile through `bridge`.
std::shared_ptr<NativeConversationSdkDelegate> delegateFor(
    void* user_data, Operation operation, std::shared_ptr<NativeConversation>& bridge) {
  bridge = static_cast<Target*>(user_data)->bridge.lock();
  if (!bridge) return nullptr;
  std::shared_ptr<NativeConversationSdkDelegate> delegate = bridge->delegate();
  if (!delegate || !delegate->implements(operation)) return nullptr;
  return delegate;
}

}  // namespace

std::shared_ptr<NativeConversation> NativeConversation::create() {
  return std::make_shared<NativeConversation>(Token{});
}

std::shared_ptr<NativeConversation> NativeConversation::get_instance() {
  static const std::shared_ptr<NativeConversation>* instance =
      new std::shared_ptr<NativeConversation>(create());  // never released
  return *instance;
}

NativeConversation::~NativeConversation() {
  setDelegate({});
  Conversation* conversation = conv_sdk_.exchange(nullptr);
  if (conversation == nullptr) return;
  // Nothing can reach this bridge any more: its targets hold it weakly and
  // it is already being destroyed. The target stays alive until the core
  // object is gone, because the core still raises events while it shuts down.
  std::shared_ptr<Target> target = std::move(target_);
  if (t_callbackDepth > 0) {
    // Released inside one of the core's callbacks: the core cannot be
    // destroyed from its own thread, so another thread does it.
    try {
      Reaper::shared().run([conversation, target] { destroyWaitingForConnects(conversation); });
    } catch (...) {
      // No thread: the core object is left alive rather than deadlocking.
    }
    return;
  }
  destroyWaitingForConnects(conversation);
}

std::shared_ptr<NativeConversationSdkDelegate> NativeConversation::delegate() const {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return delegate_.lock();
}

void NativeConversation::setDelegate(std::weak_ptr<NativeConversationSdkDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}

void* NativeConversation::conv_sdk() const { return core(); }

int32_t NativeConversation::create_conversation() {
  if (core() != nullptr) return 0;
  auto target = std::make_shared<Target>(weak_from_this());
  LoggedTarget& logged = loggedTarget();
  std::shared_ptr<Target> previous;
  {
    std::lock_guard<std::mutex> lock(logged.mutex);
    Conversation* conversation = Conversation::CreateConversation(
        &conversationListenerOnMessage, &eventTrackListenerOnMessage, target.get());
    // The logger now uses the new target (it is swapped under the core's
    // logging lock), so the one it used before may go.
    previous = std::move(logged.target);
    logged.target = target;
    if (conversation == nullptr) return 0;
    target_ = std::move(target);
    conv_sdk_.store(conversation);
  }
  return 0;
}

int32_t NativeConversation::destroy_conversation() {
  Conversation* conversation = core();
  if (conversation == nullptr) return convsdk::kConvErrNotInitialized;
  if (conversation->DestroyConversation() == convsdk::kConvErrDestroyInConnect) {
    return convsdk::kConvErrDestroyInConnect;
  }
  conv_sdk_.store(nullptr);
  target_.reset();
  return 0;
}

int32_t NativeConversation::connect(const char* json) {
  Conversation* conversation = core();
  return conversation ? conversation->Connect(json) : convsdk::kConvErrNotInitialized;
}

int32_t NativeConversation::disconnect() {
  Conversation* conversation = core();
  return conversation ? conversation->Disconnect() : convsdk::kConvErrNotInitialized;
}

int32_t NativeConversation::interrupt() {
  Conversation* conversation = core();
  return conversation ? conversation->Interrupt() : convsdk::kConvErrNotInitialized;
}

int32_t NativeConversation::send_audio_data(const uint8_t* data, int32_t len) {
  Conversation* conversation = core();
  if (conversation == nullptr) return convsdk::kConvErrNotInitialized;
  return conversation->SendAudioData(reinterpret_cast<const char*>(data), len, convsdk::kEncoderPcm,
                                     0);
}

int32_t NativeConversation::send_ref_data(const uint8_t* data, int32_t len) {
  Conversation* conversation = core();
  if (conversation == nullptr) return convsdk::kConvErrNotInitialized;
  return conversation->SendRefData(reinterpret_cast<const char*>(data), len, 0);
}

int32_t NativeConversation::send_response_data(const char* json) {
  Conversation* conversation = core();
  return conversation ? conversation->SendResponseData(json) : convsdk::kConvErrNotInitialized;
}

int32_t NativeConversation::update_message(const char* json) {
  Conversation* conversation = core();
  return conversation ? conversation->UpdateMessage(json) : convsdk::kConvErrNotInitialized;
}

int32_t NativeConversation::get_response(const char* json) {
  Conversation* conversation = core();
  return conversation ? conversation->GetResponse(json) : convsdk::kConvErrNotInitialized;
}

int32_t NativeConversation::set_action(int32_t action) {
  Conversation* conversation = core();
  return conversation ? conversation->SetAction(static_cast<convsdk::ConvAction>(action))
                      : convsdk::kConvErrNotInitialized;
}

int32_t NativeConversation::get_state(int32_t type) {
  Conversation* conversation = core();
  return conversation ? conversation->GetState(static_cast<convsdk::StateType>(type))
                      : convsdk::kConvErrNotInitialized;
}

void NativeConversation::conversationListenerOnMessage(ConvEvent* event, void* user_data) {
  if (event == nullptr || user_data == nullptr) return;
  // Declared first, so a bridge (or delegate) released by this call is
  // released while the call still counts as inside a callback.
  CallbackScope scope;
  const int32_t statusCode = event->GetStatusCode();
  const char* response = event->GetAllResponse();
  const char* errorMessage = event->GetErrorMessage();
  const char* taskId = event->GetTaskId();
  const char* dialogId = event->GetDialogId();
  // The event's own bytes; the delegate may write into them during the call.
  uint8_t* bytes = reinterpret_cast<uint8_t*>(const_cast<char*>(event->GetBinaryDataInChar()));
  const int32_t byteCount = event->GetBinaryDataSize();
  const float db = event->GetSoundDb();
  const int32_t level = event->GetSoundLevel();
  const bool terminate = event->GetTerminate();
  const int type = event->GetMsgType();
  const int subType = event->GetSubMsgType();
  const int32_t dialogState = event->GetDialogStateChanged();
  const int32_t sampleRate = event->GetSampleRate();
  const int32_t channelSelect = event->GetChannelSelect();

  std::shared_ptr<NativeConversation> bridge;
  std::shared_ptr<NativeConversationSdkDelegate> delegate;
  try {
    switch (type) {
      case ConvEvent::kBinary: return;
      case ConvEvent::kSoundLevel:
        if ((delegate = delegateFor(user_data, Operation::kSoundLevel, bridge))) {
          delegate->onConvSoundLevelCallback(level, db);
        }
        return;
      case ConvEvent::kDialogStateChanged:
        if ((delegate = delegateFor(user_data, Operation::kStateChanged, bridge))) {
          delegate->onConvStateChangedCallback(dialogState);
        }
        return;
      case ConvEvent::kConnectionDisconnected:
      case ConvEvent::kConnectionConnected:
        if ((delegate = delegateFor(user_data, Operation::kConnectionChanged, bridge))) {
          delegate->onConvConnectionChangedCallback(type == ConvEvent::kConnectionConnected ? 1
                                                                                            : 0);
        }
        return;
      case ConvEvent::kUserBinary:
        if ((delegate = delegateFor(user_data, Operation::kDataSend, bridge))) {
          delegate->onConvDataSendCallback(bytes, byteCount, sampleRate, level, channelSelect);
        }
        return;
      case ConvEvent::kRTCMessage:
        if ((delegate = delegateFor(user_data, Operation::kRequest, bridge))) {
          delegate->onConvRequestCallback(requestTypeOf(subType), response, taskId, dialogId);
        }
        return;
      default:
        if ((delegate = delegateFor(user_data, Operation::kEvent, bridge))) {
          delegate->onConvEventCallback(eventTypeOf(type), statusCode, errorMessage, response,
                                        taskId, dialogId, terminate);
        }
        return;
    }
  } catch (...) {
    // A delegate's failure stays on this side of the core.
  }
}

void NativeConversation::eventTrackListenerOnMessage(convsdk::ConvLogLevel level, const char* text,
                                                     void* user_data) {
  if (user_data == nullptr) return;
  CallbackScope scope;
  std::shared_ptr<NativeConversation> bridge;
  try {
    if (auto delegate = delegateFor(user_data, Operation::kEventTrack, bridge)) {
      delegate->onConvEventTrackCallback(level, text != nullptr ? text : "");
    }
  } catch (...) {
    // As above.
  }
}
