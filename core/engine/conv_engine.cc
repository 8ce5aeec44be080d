/*
 * Carries host calls over to the engine thread and brings the results back. Initialize builds the
 * audio engine and the policy, starts the engine thread and has to succeed before a conversation
 * can run. A typical operation asks the policy whether the session state allows it, posts a
 * command, and either waits for its result on a condition variable under cv_lock_ or returns once
 * it is posted. Audio bytes take a shorter path: they go straight into transfer buffers, and a
 * small command announces them. Uninitialize and the destructor share one teardown, which ends the
 * engine, audio and policy threads before the objects they use are released.
 */
#include "core/engine/conv_engine.h"

#include <json/json.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>

#include "core/audio/audio_engine.h"
#include "core/audio/audio_process_handler.h"
#include "core/audio/audio_settings.h"
#include "core/conv_types.h"
#include "core/engine/conv_engine_handler.h"
#include "core/event/conv_event.h"
#include "core/policy/conv_process_policy.h"
#include "core/policy/mix_duplex_process_policy.h"
#include "core/runtime/easy_looper.h"
#include "core/runtime/handler_thread.h"
#include "core/runtime/json_reader.h"
#include "core/runtime/log.h"
#include "core/runtime/text_utils.h"
#include "core/runtime/time_utils.h"
#include "core/runtime/version_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "ConvEngine";
constexpr const char* kBuildDate = "Sep 14 2024";

const char* BoolText(bool value) { return value ? "true" : "false"; }

// Parses `json` into `root` with the core's one reader; false for a null
// text or a parse failure.
bool ParseJson(const char* json, Json::Value* root) {
  return json != nullptr && JsonReader::Parse(json, strlen(json), root);
}

// Lists the commands whose data1 is a malloc'ed JSON text from MakeTextCopy. A new command that
// carries such a copy has to be added here, or FreeCommandMessage will leave its text allocated.
bool IsTextCommand(int32_t what) {
  return what == MSG_CONV_CMD_AVATAR_STATE_CHANGED || what == MSG_CONV_CMD_UPDATE_DAX_PARAMETERS ||
         what == MSG_CONV_CMD_UPDATE_CUSTOM_DAX_PARAMETERS ||
         what == MSG_CONV_CMD_REQUEST_TO_RESPOND || what == MSG_CONV_CMD_GET_RESPONSE_FROM_USER;
}

}  // namespace

// Creates the handlers and thread objects; the threads are started later through their Start
// calls. The handlers get a raw pointer to this engine, so the engine must outlive whatever runs
// them.
ConvEngine::ConvEngine(EventCallback on_event, LogCallback on_log, void* user_data)
    : event_callback_(on_event), user_data_(user_data), log_callback_(on_log) {
  conv_engine_handler_ = std::make_shared<ConvEngineHandler>(this);
  conv_engine_thread_ = std::make_shared<HandlerThread>("conv_engine_thread");
  audio_process_handler_ = std::make_shared<AudioProcessHandler>(static_cast<AudioPathHost*>(this));
  audio_process_thread_ = std::make_shared<HandlerThread>("audio_process_thread");
  conv_policy_thread_ = std::make_shared<HandlerThread>("conv_policy_thread");
  handler_result_ = 0;
  if (user_data_ != nullptr) {
    CONV_LOGD(kTag, "new ConvEngine attach to user_data:%p", user_data_);
  }
}

// Threads are ended before the members are released, because the handlers and the policy hold raw
// pointers into this engine. The teardown is skipped when Uninitialize has already finished the
// work.
ConvEngine::~ConvEngine() {
  CONV_LOGD(kTag, "ConvEngine destructor");
  // No thread may outlive its engine, whatever state the engine is in.
  if (AnyThreadRunning() || conv_engine_looper_ != nullptr ||
      (!destroy_done_ && conv_process_policy_ != nullptr)) {
    TeardownThreads();
  }
  CONV_LOGD(kTag, "  destructing AudioProcessHandler");
  // The handler keeps its looper; dropping it first leaves no message of the
  // handler holding the handler.
  audio_process_handler_->AttachLooper(nullptr);
  audio_process_handler_.reset();
  CONV_LOGD(kTag, "  destructing AudioProcessLooper");
  CONV_LOGD(kTag, "  destructing ConvEngineHandler");
  conv_engine_handler_.reset();
  CONV_LOGD(kTag, "  destructing ConvEngineLooper");
  conv_engine_looper_.reset();
  CONV_LOGD(kTag, "  destructing ConvProcessPolicy");
  conv_process_policy_.reset();
  CONV_LOGD(kTag, "  destructing ConvProcessLooper");
  conv_policy_looper_.reset();
  CONV_LOGD(kTag, "ConvEngine destructor done");
}

// The AEC factory is read when CreateAudioEngine runs, while the timeouts are read at each wait.
// Options set after Initialize therefore change the limits but not the audio engine already built.
void ConvEngine::SetOptions(const ConvEngineOptions& options) { options_ = options; }

// ---------------------------------------------------------------------------
// Creation points

void ConvEngine::CreateAudioEngine() {
  // The old engine is dropped first; with a single assignment the new one would be constructed
  // while the old one was still held.
  audio_process_handler_->SetAudioEngine(nullptr);
  audio_process_handler_->SetAudioEngine(
      std::make_shared<AudioEngine>(static_cast<AudioPathHost*>(this), options_.aec_factory));
}

std::shared_ptr<AudioEngine> ConvEngine::GetAudioEngine() {
  return audio_process_handler_->GetAudioEngine();
}

// Derives the settings once and gives the same values to the handler and the audio engine, so the
// two cannot disagree. There is no audio engine after Uninitialize, hence the null test.
void ConvEngine::PublishAudioSettings() {
  const AudioSettings settings = AudioSettings::FromConfig(conv_config_);
  audio_process_handler_->SetSettings(settings);
  if (std::shared_ptr<AudioEngine> audio = GetAudioEngine()) audio->UpdateSettings(settings);
}

// Assigns into conv_config_ in place. The policy holds a pointer to that member, so it sees the
// new configuration without being rebuilt.
void ConvEngine::AdoptConfig(const ConvConfig& config) {
  std::lock_guard<std::mutex> lock(cv_lock_);
  conv_config_ = config;
  PublishAudioSettings();
}

// Tap-to-talk and push-to-talk share one policy class with the duplex argument false; mix-duplex
// passes true. The policy borrows conv_config_ and dax_audio_conv_ by address, so it must not be
// used after the engine is gone. An unknown mode, say 7, leaves no policy at all and returns 50;
// operations guarded by HasPolicy then answer 57.
int32_t ConvEngine::CreatePolicy(int32_t mode) {
  PolicyParts parts;
  parts.host = this;
  parts.config = &conv_config_;
  parts.requests = &dax_audio_conv_;
  parts.audio = audio_process_handler_;
  switch (mode) {
    case kModeTapToTalk:
    case kModePushToTalk:
      conv_process_policy_ = std::make_shared<MixDuplexProcessPolicy>(parts, false);
      return 0;
    case kModeMixDuplex:
      conv_process_policy_ = std::make_shared<MixDuplexProcessPolicy>(parts, true);
      return 0;
    default:
      conv_process_policy_.reset();
      CONV_LOGE(kTag, "new process policy failed.");
      return kConvErrPolicyCreate;
  }
}

// ---------------------------------------------------------------------------
// Command plumbing

std::condition_variable& ConvEngine::CommandCondition(int32_t what) {
  // Picks the condition a waiter sleeps on. The code that finishes a command has to pass the same
  // one to FinishCommand, or the waiter sleeps on until its limit. Sharing is harmless, as with
  // START and HUMAN_REQUEST_TO_SPEAK: a waiter tests the slot of its own sequence number after
  // waking.
  switch (what) {
    case MSG_CONV_CMD_INIT: return cv_init_;
    case MSG_CONV_CMD_DESTROY: return cv_destroy_;
    case MSG_CONV_CMD_CONNECT: return cv_connect_;
    case MSG_CONV_CMD_START:
    case MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK: return cv_start_;
    case MSG_CONV_CMD_STOP: return cv_stop_;
    case MSG_CONV_CMD_HUMAN_LISTENING_STARTED: return cv_listening_started_;
    case MSG_CONV_CMD_HUMAN_LISTENING_ENDED: return cv_listening_ended_;
    case MSG_CONV_CMD_PUSH_DATA: return cv_push_data_;
    case MSG_CONV_CMD_PUSH_REF: return cv_push_ref_;
    default: return cv_general_;
  }
}

// Publishes a command's result to its waiter. Call it with cv_lock_ held, since waiters read
// pending_results_ and handler_result_ under that lock. A param3 of 0 marks a command posted
// without a waiter, so no slot is filled.
void ConvEngine::FinishCommand(const EasyMessage& message, int32_t result,
                               std::condition_variable& cond) {
  handler_result_ = result;
  if (message.what == MSG_CONV_CMD_DESTROY) {
    // Tells TeardownThreads and the destructor that the DESTROY work has run and need not be
    // repeated.
    destroy_done_ = true;
  }
  if (message.param3 != 0) {
    // Looks up without inserting: a waiter that gave up has erased its slot, and a late result
    // must not create it again.
    auto it = pending_results_.find(message.param3);
    if (it != pending_results_.end()) {
      it->second.done = true;
      it->second.result = result;
    }
  }
  cond.notify_all();
}

void ConvEngine::RunCommandHook(const EasyMessage& message) {
  if (options_.command_hook) {
    options_.command_hook(message);
  }
}

// Releases the text a command owns; other commands pass through untouched. Clearing the pointer
// makes a second call on the same message harmless. It also serves as the release callback when
// queued messages are removed.
void ConvEngine::FreeCommandMessage(EasyMessage& message) {
  if (IsTextCommand(message.what) && message.data1 != nullptr) {
    free(message.data1);
    message.data1 = nullptr;
    message.len1 = 0;
  }
}

// The length includes the terminating zero, so "abc" gives len1 = 4 and the handler can read data1
// as a C string. It must fit the signed 32-bit len1. The text must not be null; callers check that
// first. On success the message owns the copy until FreeCommandMessage or the queue's consumer
// releases it.
bool ConvEngine::MakeTextCopy(const char* text, EasyMessage* message) {
  const size_t len = strlen(text) + 1;
  if (len > static_cast<size_t>(INT32_MAX)) return false;
  void* copy = malloc(len);
  if (copy == nullptr) return false;
  memcpy(copy, text, len);
  message->data1 = static_cast<uint8_t*>(copy);
  message->len1 = static_cast<int32_t>(len);
  return true;
}

// Testing for a running thread is not enough: one that has been asked to exit may still run for a
// while without handling new commands.
bool ConvEngine::EngineThreadAccepting() {
  return conv_engine_looper_ != nullptr && conv_engine_thread_ != nullptr &&
         conv_engine_thread_->IsRunning() && !conv_engine_thread_->ExitPending();
}

// Queues a command without waiting. Ownership of its text passes to this call whatever the
// outcome: it is queued, or freed when the engine thread does not accept commands or queueing
// throws. Callers must not free the text again after a false result.
bool ConvEngine::PostCommand(EasyMessage message) {
  std::shared_ptr<EasyLooper> looper = conv_engine_looper_;
  if (looper == nullptr || !EngineThreadAccepting()) {
    // Nobody would ever handle it: release what it owns now.
    FreeCommandMessage(message);
    return false;
  }
  try {
    looper->SendMessage(conv_engine_handler_, message);
  } catch (...) {
    // Not queued (memory ran out): nobody else would release it.
    FreeCommandMessage(message);
    throw;
  }
  return true;
}

// Posts a command and waits for its own result. The caller holds cv_lock_ through `lock`; the wait
// releases it so that the result can be published, then takes it again. A limit of 0 or less posts
// the command but reports a time-out at once.
ConvEngine::WaitResult ConvEngine::CommandWait(std::unique_lock<std::mutex>& lock,
                                               EasyMessage message, int32_t limit_ms) {
  WaitResult wait;
  // Sequence numbers stay above 0, because 0 in param3 means that nobody waits.
  if (++next_sequence_ <= 0) next_sequence_ = 1;
  const int32_t sequence = next_sequence_;
  message.param3 = sequence;
  try {
    // The slot is made before posting, since FinishCommand fills only slots that it finds.
    pending_results_[sequence] = PendingResult();
  } catch (...) {
    FreeCommandMessage(message);  // never posted
    throw;
  }

  // The clock starts before posting, so time spent queueing counts towards the limit.
  const auto begin = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(limit_ms > 0 ? limit_ms : 0);
  bool posted = false;
  try {
    // From here on the text belongs to the queue or has been freed. This function's `message`
    // still carries the old pointer, so only its `what` is used below.
    posted = PostCommand(message);
  } catch (...) {
    pending_results_.erase(sequence);
    throw;
  }
  // A command that was not accepted is not waited for. Its slot is never marked done, so the
  // caller gets a time-out immediately: Connect on an ended engine thread returns 51 without using
  // up its limit.
  if (posted && limit_ms > 0) {
    CommandCondition(message.what).wait_until(lock, begin + limit, [this, sequence] {
      return pending_results_[sequence].done;
    });
  }
  const PendingResult pending = pending_results_[sequence];
  // Once the slot is gone, a result that arrives later changes handler_result_ but reaches no
  // later waiter's slot.
  pending_results_.erase(sequence);

  // A command that ran past the limit counts as timed out even when its
  // result is in by the time the waiter has the lock again.
  wait.timed_out =
      !pending.done || limit_ms <= 0 || std::chrono::steady_clock::now() - begin >= limit;
  wait.result = pending.done ? pending.result : handler_result_;
  return wait;
}

// ---------------------------------------------------------------------------
// Threads

int32_t ConvEngine::StartAudioProcessThread() {
  // The looper exists for the handler only after Start, so it is attached second. It is attached
  // whatever Start returned; StopAudioProcessThread takes an attached looper as a sign that there
  // is still something to release.
  int32_t ret = audio_process_thread_->Start(audio_process_thread_);
  audio_process_handler_->AttachLooper(audio_process_thread_->GetLooper());
  return ret;
}

// Here the engine keeps the looper itself and passes it to the policy when the thread has to quit,
// unlike the audio thread, whose handler holds the looper.
int32_t ConvEngine::StartPolicyThread() {
  int32_t ret = conv_policy_thread_->Start(conv_policy_thread_);
  conv_policy_looper_ = conv_policy_thread_->GetLooper();
  return ret;
}

// Asks for release, joins, then detaches the looper. The first test makes repeated calls cheap,
// which TeardownThreads relies on when it calls this again after the DESTROY work.
void ConvEngine::StopAudioProcessThread() {
  if (audio_process_thread_ == nullptr ||
      (!audio_process_thread_->IsRunning() && audio_process_handler_->Looper() == nullptr)) {
    return;
  }
  // Also for a thread that has ended by itself while its looper is still
  // held: no one takes the release message, so the wait ends at its limit.
  QuitResult quit = audio_process_handler_->RequestQuit(
      audio_process_thread_, std::chrono::milliseconds(options_.timeouts.audio_release_ms));
  if (quit.timed_out) {
    CONV_LOGW(kTag, "wait audio process thread release timeout");
  }
  CONV_LOGI(kTag, "Wait audio process worker exit");
  // The limit above covers only the release request. The join follows even after a time-out, so
  // this call can last longer than audio_release_ms.
  if (audio_process_thread_->IsRunning()) {
    audio_process_thread_->Join();
  }
  CONV_LOGI(kTag, "Audio process looper exit");
  audio_process_handler_->AttachLooper(nullptr);
  CONV_LOGI(kTag, "Audio process worker exit");
}

// Does for the policy thread what StopAudioProcessThread does for the audio thread. The policy
// object must still exist for an orderly release, so it is reset only after this has run.
void ConvEngine::StopPolicyThread() {
  if (conv_policy_thread_ == nullptr ||
      (!conv_policy_thread_->IsRunning() && conv_policy_looper_ == nullptr)) {
    return;
  }
  ConvProcessPolicy* policy = conv_process_policy_.get();
  if (policy != nullptr) {
    // As for the audio thread, also when the thread has already ended.
    QuitResult quit =
        policy->RequestQuit(conv_policy_thread_, conv_policy_looper_,
                            std::chrono::milliseconds(options_.timeouts.policy_release_ms));
    if (quit.timed_out) {
      CONV_LOGW(kTag, "wait conv policy thread release timeout");
    }
  } else if (conv_policy_thread_->IsRunning()) {
    // Without a policy nobody can take a release message, so the thread is told to exit directly.
    // The wake is needed because it may be asleep in its looper and would not notice the request.
    conv_policy_thread_->RequestExit();
    if (conv_policy_looper_ != nullptr) conv_policy_looper_->Wake();
  }
  CONV_LOGI(kTag, "Wait conversation policy worker exiting ...");
  if (conv_policy_thread_->IsRunning()) {
    conv_policy_thread_->Join();
  }
  CONV_LOGI(kTag, "Conversation policy worker exited.");
  conv_policy_looper_.reset();
  CONV_LOGI(kTag, "Conversation policy looper exited.");
}

bool ConvEngine::AnyThreadRunning() {
  return (conv_engine_thread_ != nullptr && conv_engine_thread_->IsRunning()) ||
         (audio_process_thread_ != nullptr && audio_process_thread_->IsRunning()) ||
         (conv_policy_thread_ != nullptr && conv_policy_thread_->IsRunning());
}

// Ends the three threads from whatever state start-up reached. Queued commands are discarded,
// DESTROY is run on the engine thread if that still accepts work, the thread is joined, and
// DESTROY is run here if it did not get its turn. Must not be called from the engine thread, which
// would then join itself, nor with cv_lock_ held.
void ConvEngine::TeardownThreads() {
  {
    std::unique_lock<std::mutex> lock(cv_lock_);
    if (conv_engine_looper_ != nullptr) {
      // Discarding the backlog lets DESTROY be the next command handled, so its limit is not spent
      // on older work. The callback frees the texts of the discarded commands.
      conv_engine_looper_->RemoveMessages(conv_engine_handler_, -1, &FreeCommandMessage);
    }
    if (EngineThreadAccepting()) {
      WaitResult wait =
          CommandWait(lock, EasyMessage(MSG_CONV_CMD_DESTROY), options_.timeouts.destroy_ms);
      if (wait.timed_out) {
        CONV_LOGW(kTag, "wait MSG_CONV_CMD_DESTROY timeout, exit conv_engine_thread force.");
        // After a time-out the thread may be busy or asleep: the exit request covers the first
        // case, the wake the second.
        conv_engine_thread_->RequestExit();
        conv_engine_looper_->Wake();
      }
    } else if (conv_engine_thread_ != nullptr && conv_engine_thread_->IsRunning()) {
      // Already asked to end (a failed INIT): make sure it notices.
      conv_engine_thread_->RequestExit();
      if (conv_engine_looper_ != nullptr) conv_engine_looper_->Wake();
    }
  }

  // cv_lock_ has been released by now. Joining with it held could block for good if a command on
  // the engine thread still needed the lock to report its result.
  CONV_LOGD(kTag, "waiting conv_engine_thread exit, with state(%s).", SessionStateName().c_str());
  if (conv_engine_thread_ != nullptr && conv_engine_thread_->IsRunning()) {
    conv_engine_thread_->Join();
  }
  if (conv_engine_looper_ != nullptr) {
    // Commands posted after DESTROY are never handled: release them.
    conv_engine_looper_->RemoveMessages(conv_engine_handler_, -1, &FreeCommandMessage);
  }
  // With the looper gone EngineThreadAccepting is false, so PostCommand frees later commands
  // instead of queueing them.
  conv_engine_looper_.reset();
  CONV_LOGD(kTag, "conv_engine_thread exited, with state(%s).", SessionStateName().c_str());

  // The engine thread has ended. When it did not get to run DESTROY (INIT
  // failed or timed out, or it was forced out), the same work runs here so
  // that the audio and policy threads it started end too.
  std::lock_guard<std::mutex> lock(cv_lock_);
  if (!destroy_done_ && (conv_process_policy_ != nullptr || AnyThreadRunning())) {
    // This message has no sequence number, since nobody waits for it; the handler is called
    // directly on the current thread while cv_lock_ is held.
    EasyMessage destroy(MSG_CONV_CMD_DESTROY);
    conv_engine_handler_->HandleConvCmdDestroy(destroy);
    destroy_done_ = true;
  }
  // Whatever the handler did, no thread outlives this point.
  StopAudioProcessThread();
  StopPolicyThread();
}

// ---------------------------------------------------------------------------
// Helpers

bool ConvEngine::HasPolicy() {
  if (conv_process_policy_ == nullptr) {
    CONV_LOGE(kTag, "Conversation has uninitialized.");
    return false;
  }
  return true;
}

std::string ConvEngine::SessionStateName() {
  return conv_process_policy_ != nullptr ? conv_process_policy_->GetSessionState(-1)
                                         : std::string("Unknown");
}

std::string ConvEngine::DialogStateName() {
  return conv_process_policy_ != nullptr ? conv_process_policy_->GetDialogState(-1)
                                         : std::string("Unknown");
}

// Hands the event to the host by pointer. Several callers pass an event on their own stack, so the
// pointer is good only during the callback. Without a callback the event is dropped.
void ConvEngine::DeliverEvent(ConvEvent& event) {
  if (event_callback_ == nullptr) return;
  // The host's callback runs on the core's threads: whatever it throws is
  // logged and the thread goes on.
  try {
    event_callback_(&event, user_data_);
  } catch (const std::exception& e) {
    CONV_LOGE(kTag, "the host's event callback failed on event %d: %s", event.GetMsgType(),
              e.what());
  } catch (...) {
    CONV_LOGE(kTag, "the host's event callback failed on event %d", event.GetMsgType());
  }
}

// ---------------------------------------------------------------------------
// Host operations

int32_t ConvEngine::Initialize(ConvConfig& config) {
  // Held for the whole start-up, so Connect, Disconnect, Uninitialize and the other operations
  // taking this mutex wait until it has finished. The answer is 0, 50 for an unknown mode, 63 for
  // a time-out, 100 when INIT succeeded without leaving the engine initialised, or the code of the
  // policy or the handler.
  std::lock_guard<std::mutex> api(api_mutex_);
  CONV_LOGI(kTag, "CONVERSATION SDK VER <%s> DATE <%s>", VersionUtils::GetVersion().c_str(),
            kBuildDate);
  CONV_LOGI(kTag, "CONVERSATION GIT SHA %s", VersionUtils::GetGitCommitInfo());

  // A running engine keeps its policy and audio engine: replacing them
  // under the running threads would pull them out from under their users.
  if (conv_process_policy_ != nullptr &&
      (conv_process_policy_->state().initialized_ || AnyThreadRunning())) {
    CONV_LOGW(kTag, "Initialize has been invoked.");
    return 0;
  }

  CreateAudioEngine();
  // The mode comes from the argument, because conv_config_ takes over the new configuration only
  // further down.
  int32_t ret = CreatePolicy(config.GetConvMode());
  if (ret != 0) {
    return ret;
  }
  ConvProcessPolicy* policy = conv_process_policy_.get();
  CONV_LOGI(kTag, "Initialize with state(%s) and dialog(%s) -->>", SessionStateName().c_str(),
            DialogStateName().c_str());
  ret = policy->CheckTaskState("Initialize");
  if (ret == kConvErrAlreadyDone) {
    CONV_LOGW(kTag, "Initialize has been invoked.");
    return 0;
  } else if (ret != 0) {
    CONV_LOGE(kTag, "Initialize failed with ret:%d", ret);
    return ret;
  }

  // A new engine thread means new DESTROY work. Left at true from an earlier run, the flag would
  // make teardown skip it.
  destroy_done_ = false;
  conv_engine_thread_->Start(conv_engine_thread_);
  // The looper must be in place before INIT is posted, or PostCommand would refuse the command.
  conv_engine_looper_ = conv_engine_thread_->GetLooper();

  const int32_t init_secs = config.GetConvInitTimeout();
  CONV_LOGD(kTag, "conversation init timeout:%d secs", init_secs);
  int32_t limit_ms = options_.timeouts.init_ms;
  if (limit_ms < 0) {
    // A negative init_ms means the configuration decides: 5 seconds give 5000 ms. INT32_MAX / 1000
    // is 2147483, so 3000000 seconds would overflow and is capped at INT32_MAX. Zero or negative
    // seconds give 0, which CommandWait reports as a time-out without waiting.
    limit_ms = init_secs > 0 ? (init_secs > INT32_MAX / 1000 ? INT32_MAX : init_secs * 1000) : 0;
  }
  // Adopted before INIT is queued, so the command runs with the new configuration. AdoptConfig
  // takes cv_lock_ itself and therefore stays outside the locked block below.
  AdoptConfig(config);

  WaitResult wait;
  {
    std::unique_lock<std::mutex> lock(cv_lock_);
    wait = CommandWait(lock, EasyMessage(MSG_CONV_CMD_INIT), limit_ms);
  }
  // The host learns of the time-out twice, through an event and through the return code. The
  // engine thread is not stopped here; Uninitialize or the destructor does that.
  if (wait.timed_out) {
    CONV_LOGE(kTag, "wait MSG_CONV_CMD_INIT timeout");
    ConvEvent event("", "Init timeout.", kConvErrInitTimeout);
    DeliverEvent(event);
    return kConvErrInitTimeout;
  }
  if (wait.result != 0) {
    CONV_LOGW(kTag, "handle MSG_CONV_CMD_INIT error %d", wait.result);
    return wait.result;
  }
  // INIT can answer 0 and yet leave the engine uninitialised. The engine thread is then ended and
  // its queue emptied before 100 is returned.
  if (policy->state().initialized_) {
    return 0;
  }
  CONV_LOGI(kTag, "wait conv engine thread exit");
  if (conv_engine_thread_->IsRunning()) {
    conv_engine_thread_->RequestExit();
    if (conv_engine_looper_ != nullptr) conv_engine_looper_->Wake();
    conv_engine_thread_->Join();
  }
  {
    std::lock_guard<std::mutex> lock(cv_lock_);
    if (conv_engine_looper_ != nullptr) {
      conv_engine_looper_->RemoveMessages(conv_engine_handler_, -1, &FreeCommandMessage);
    }
    conv_engine_looper_.reset();
  }
  CONV_LOGI(kTag, "conv engine exit");
  return kConvErrThreadEnded;
}

// Ends the threads and releases the audio engine; this method does not reset the policy itself. A
// session state that says "already done" is accepted only if no thread runs and no engine looper
// is left.
int32_t ConvEngine::Uninitialize() {
  std::lock_guard<std::mutex> api(api_mutex_);
  if (!HasPolicy()) return kConvErrNotInitialized;
  ConvProcessPolicy* policy = conv_process_policy_.get();
  CONV_LOGI(kTag, "Uninitialize with state(%s) and dialog(%s) -->>", SessionStateName().c_str(),
            DialogStateName().c_str());
  int32_t ret = policy->CheckTaskState("Uninitialize");
  if (ret == kConvErrAlreadyDone) {
    CONV_LOGW(kTag, "Uninitialize has been invoked.");
    // The session state alone does not say that the threads have ended (a
    // failed or timed-out start-up leaves it Idle): stop whatever still runs.
    if (!AnyThreadRunning() && conv_engine_looper_ == nullptr) {
      return 0;
    }
  } else if (ret != 0) {
    CONV_LOGE(kTag, "Uninitialize failed with ret:%d", ret);
    return ret;
  }

  TeardownThreads();

  CONV_LOGD(kTag, "destructing AudioEngine");
  // Released after the teardown, because the threads may use the audio engine until they have
  // ended.
  audio_process_handler_->SetAudioEngine(nullptr);
  CONV_LOGI(kTag, "Uninitialize Done");
  return 0;
}

// Connecting takes three steps: CONNECT and START on the engine thread, then the policy's
// start-engine step on the calling thread. The session state is moved on before a command is
// posted and put back if that step fails. A handler error is reported as 51 whatever its value: if
// CONNECT answers 53, the caller gets 51 and the 53 appears in the log.
int32_t ConvEngine::Connect(ConvConfig& config) {
  std::lock_guard<std::mutex> api(api_mutex_);
  if (!HasPolicy()) return kConvErrNotInitialized;
  ConvProcessPolicy* policy = conv_process_policy_.get();
  CONV_LOGI(kTag, "Connect with state(%s) and dialog(%s) -->>", SessionStateName().c_str(),
            DialogStateName().c_str());
  int32_t ret = policy->CheckTaskState("Connect");
  if (ret == kConvErrAlreadyDone) {
    CONV_LOGW(kTag, "Connect has been invoked.");
    return 0;
  } else if (ret != 0) {
    CONV_LOGE(kTag, "Connect failed with ret:%d, state:%s", ret, SessionStateName().c_str());
    return ret;
  }

  int32_t saved_state = policy->state().conv_session_state_;
  policy->state().conv_session_state_ = kStateConversationConnecting;
  // The configuration given here replaces the one from Initialize, but the policy object stays:
  // its duplex setting was fixed when Initialize created it.
  AdoptConfig(config);
  logsdk::Log::UpdateLogFile();

  WaitResult wait;
  {
    std::unique_lock<std::mutex> lock(cv_lock_);
    wait = CommandWait(lock, EasyMessage(MSG_CONV_CMD_CONNECT), options_.timeouts.connect_ms);
  }
  if (wait.timed_out) {
    policy->state().conv_session_state_ = saved_state;
    CONV_LOGE(kTag, "wait MSG_CONV_CMD_CONNECT timeout");
    ConvEvent event("", "Connection timeout", kConvErrTimeout);
    DeliverEvent(event);
    return kConvErrTimeout;
  }
  if (wait.result != 0) {
    policy->state().conv_session_state_ = saved_state;
    CONV_LOGE(kTag, "handle MSG_CONV_CMD_CONNECT error %d", wait.result);
    return kConvErrTimeout;
  }

  // Saved anew, so a failure of START returns to the state that CONNECT left behind, not to the
  // one before the connect.
  saved_state = policy->state().conv_session_state_;
  policy->state().conv_session_state_ = kStateConversationStarting;
  {
    std::unique_lock<std::mutex> lock(cv_lock_);
    wait = CommandWait(lock, EasyMessage(MSG_CONV_CMD_START), options_.timeouts.start_ms);
  }
  if (wait.timed_out) {
    policy->state().conv_session_state_ = saved_state;
    CONV_LOGE(kTag, "wait MSG_CONV_CMD_START timeout");
    ConvEvent event("", "Start timeout", kConvErrTimeout);
    DeliverEvent(event);
    return kConvErrTimeout;
  }
  if (wait.result != 0) {
    policy->state().conv_session_state_ = saved_state;
    CONV_LOGE(kTag, "handle MSG_CONV_CMD_START error %d", wait.result);
    return kConvErrTimeout;
  }

  EasyMessage start_engine;
  // Runs directly on the caller's thread and outside cv_lock_, with an empty message because there
  // is no command behind it.
  ret = policy->HandlePolicyCmdStartEngine(start_engine);
  if (ret != 0) {
    policy->state().conv_session_state_ = saved_state;
  }
  return ret;
}

int32_t ConvEngine::Disconnect() {
  std::lock_guard<std::mutex> api(api_mutex_);
  if (!HasPolicy()) return kConvErrNotInitialized;
  ConvProcessPolicy* policy = conv_process_policy_.get();
  CONV_LOGI(kTag, "Disconnect with state(%s) and dialog(%s) -->>", SessionStateName().c_str(),
            DialogStateName().c_str());
  int32_t ret = policy->CheckTaskState("Disconnect");
  if (ret == kConvErrAlreadyDone) {
    CONV_LOGW(kTag, "Disconnect has been invoked");
    return 0;
  } else if (ret != 0) {
    CONV_LOGW(kTag, "Disconnect failed with ret:%d, state:%s", ret, SessionStateName().c_str());
    return ret;
  }

  const int32_t saved_state = policy->state().conv_session_state_;
  // State and stop flag are set before STOP is queued, so they can be seen while the command still
  // waits behind others. If the stop fails or times out, the session state is put back.
  policy->state().conv_session_state_ = kStateConversationStopping;
  policy->state().is_stopping_ = true;

  WaitResult wait;
  {
    std::unique_lock<std::mutex> lock(cv_lock_);
    wait = CommandWait(lock, EasyMessage(MSG_CONV_CMD_STOP), options_.timeouts.stop_ms);
  }
  if (wait.timed_out) {
    // The disconnect goes on as after a stop in time; only its answer tells
    // the caller that the stop did not finish in time.
    policy->state().conv_session_state_ = saved_state;
    CONV_LOGW(kTag, "wait MSG_CONV_CMD_STOP timeout(%d).", options_.timeouts.stop_ms / 1000);
    CONV_LOGI(kTag, "Disconnect done");
    return kConvErrTimeout;
  }
  if (wait.result != 0) {
    policy->state().conv_session_state_ = saved_state;
    CONV_LOGW(kTag, "handle MSG_CONV_CMD_STOP error %d", wait.result);
    return wait.result;
  }
  CONV_LOGI(kTag, "Disconnect done");
  return wait.result;
}

// Asks the agent to give way to the human. A refusal produces both an event and 64; an acceptance
// that needs no request (65) becomes 0 without posting a command. Since this takes api_mutex_, a
// caller must not hold it already; StartHumanSpeech depends on that.
int32_t ConvEngine::Interrupt(const std::string& source) {
  std::lock_guard<std::mutex> api(api_mutex_);
  if (!HasPolicy()) return kConvErrNotInitialized;
  ConvProcessPolicy* policy = conv_process_policy_.get();
  CONV_LOGI(kTag, "Send HumanRequestToSpeak with state(%s) and dialog(%s) -->>",
            SessionStateName().c_str(), DialogStateName().c_str());
  int32_t ret = policy->CheckTaskState("Interrupt");
  if (ret == kConvErrInterruptDenied) {
    ConvEvent event(ConvEvent::kRequestDenied);
    DeliverEvent(event);
    CONV_LOGW(kTag, "Interrupt denied with state:%s", SessionStateName().c_str());
    return kConvErrInterruptDenied;
  } else if (ret == kConvInterruptAcceptedNoRequest) {
    CONV_LOGD(kTag, "Accept interrupt request.");
    return 0;
  } else if (ret != 0) {
    CONV_LOGW(kTag, "Interrupt failed with ret:%d, state:%s, connection:%d", ret,
              SessionStateName().c_str(), policy->state().is_connected_.load());
    return ret;
  }

  const int32_t saved_state = policy->state().conv_session_state_;
  policy->state().conv_session_state_ = kStateConversationInterrupting;
  EasyMessage message(MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK);
  // The source travels in the message's text member, not in data1, so there is no malloc'ed copy
  // to release.
  message.text = source;
  WaitResult wait;
  {
    std::unique_lock<std::mutex> lock(cv_lock_);
    wait = CommandWait(lock, message, options_.timeouts.interrupt_ms);
  }
  if (wait.timed_out) {
    CONV_LOGE(kTag, "wait MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK timeout(%d).",
              options_.timeouts.interrupt_ms / 1000);
    return kConvErrTimeout;
  }
  if (wait.result == 0) {
    CONV_LOGI(kTag, "Interrupt done");
    return 0;
  }
  policy->state().conv_session_state_ = saved_state;
  CONV_LOGE(kTag, "handle MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK error %d", wait.result);
  return wait.result;
}

int32_t ConvEngine::UpdateAudioData(const char* data, int32_t len, uint64_t timestamp_ms) {
  return PushHostAudio(true, data, len, timestamp_ms);
}

int32_t ConvEngine::UpdateRefData(const char* data, int32_t len, uint64_t timestamp_ms) {
  return PushHostAudio(false, data, len, timestamp_ms);
}

// Shared path of microphone and reference audio. It runs without api_mutex_, so audio is not held
// up by a long Connect at this level. Bytes are written in whole two-byte samples; an odd last
// byte is carried over to the next call. Five bytes write four and keep one; three more then write
// the kept byte with the first new one, followed by the other two.
int32_t ConvEngine::PushHostAudio(bool mic, const char* data, int32_t len, uint64_t timestamp_ms) {
  if (!HasPolicy()) return kConvErrNotInitialized;
  ConvProcessPolicy* policy = conv_process_policy_.get();
  const PolicyState& state = policy->state();
  const char* operation = mic ? "UpdateAudioData" : "UpdateRefData";
  CONV_LOGV(kTag, "%s %dbytes with state(%s) and dialog(%s) -->>", operation, len,
            SessionStateName().c_str(), DialogStateName().c_str());
  // The streams have separate carry bytes and mutexes, so microphone and reference audio can be
  // pushed at the same time without mixing their samples.
  HostAudioSide& side = mic ? mic_side_ : ref_side_;
  // The operation string is also what the policy decides by, so changing it for the log would
  // change the check as well.
  int32_t ret = policy->CheckTaskState(operation);
  if (ret == kConvErrSkipped) {
    if (mic) {
      CONV_LOGV(kTag,
                "Skip UpdateAudioData, audio engine init flag:%s, start flag:%s, mute flag:%s",
                BoolText(state.initialized_), BoolText(state.audio_engine_started_),
                BoolText(state.muted_));
    } else {
      CONV_LOGV(kTag, "Skip UpdateRefData, %s audio engine init flag:%s, start flag:%s",
                conv_config_.GetConvModeString().c_str(), BoolText(state.initialized_),
                BoolText(state.audio_engine_started_));
    }
    // Skipped bytes still belong to the stream: its sample boundaries stay
    // where they are.
    if (data != nullptr && len > 0) {
      std::lock_guard<std::mutex> lock(side.mutex);
      // A carried byte and 3 skipped bytes make 4, which ends on a boundary, so nothing is
      // carried. A carried byte and 2 skipped bytes make 3, so the last byte becomes the new
      // carry.
      const bool odd = ((static_cast<int64_t>(len) + (side.has_carry ? 1 : 0)) & 1) != 0;
      if (odd) side.carry = data[len - 1];
      side.has_carry = odd;
    }
    return 0;
  } else if (ret != 0) {
    return ret;
  }
  // Tested after the state check, so a null or empty buffer is answered with 0 while audio is
  // being skipped and with 53 otherwise.
  if (data == nullptr || len <= 0) return kConvErrInvalidParam;

  std::lock_guard<std::mutex> lock(side.mutex);
  const uint64_t total = static_cast<uint64_t>(len) + (side.has_carry ? 1 : 0);
  const uint32_t limit = audio_process_handler_->TransferLimit(mic);
  // Compares what would actually be written: with a limit of 4 and no carry, 5 bytes pass because
  // the fifth is held back, while 6 bytes are refused. Refusing comes before the recordings and
  // the carry are touched, so the stream stays as it was.
  if ((total & ~1ULL) > limit) {
    CONV_LOGW(kTag, "%s of %dbytes is larger than the transfer buffer (%ubytes), nothing taken.",
              operation, len, limit);
    return kConvErrInvalidParam;
  }
  // The raw recordings take the audio only while they are open.
  if (mic) {
    policy->AppendRawMicData(data, len);
  } else {
    policy->AppendRawRefData(data, len);
  }
  if (timestamp_ms == 0) {
    timestamp_ms = static_cast<uint64_t>(TimeUtils::GetTimeMilliseconds());
  }
  uint32_t kept = 0;
  uint32_t dropped = 0;
  // Adds up both results, because one call may write twice: the completed sample first, then the
  // rest. Both writes use the same timestamp.
  auto write = [&](const char* bytes, uint32_t n) {
    uint32_t lost = 0;
    kept += mic ? audio_process_handler_->WriteMicTransfer(bytes, n, timestamp_ms, &lost)
                : audio_process_handler_->WriteRefTransfer(bytes, n, timestamp_ms, &lost);
    dropped += lost;
  };
  const char* rest = data;
  uint32_t rest_len = static_cast<uint32_t>(len);
  if (side.has_carry) {
    // Completes the split sample from the last call. At least one new byte exists here, as the
    // length was checked above.
    const char pair[2] = {side.carry, rest[0]};
    write(pair, 2);
    ++rest;
    --rest_len;
    side.has_carry = false;
  }
  // Clearing the lowest bit rounds down to whole samples: 7 becomes 6, and 1 becomes 0, in which
  // case nothing is written.
  const uint32_t whole = rest_len & ~1u;
  if (whole > 0) write(rest, whole);
  if ((rest_len & 1u) != 0) {
    side.carry = rest[rest_len - 1];
    side.has_carry = true;
  }
  if (kept > 0) {
    // The command only announces the audio; the bytes are in the transfer buffer already. len1 is
    // the host's length, which can differ by one from the bytes written because of the carry. If
    // no byte was kept there is nothing to announce.
    EasyMessage message(mic ? MSG_CONV_CMD_PUSH_DATA : MSG_CONV_CMD_PUSH_REF);
    message.len1 = len;
    PostCommand(message);
  }
  // A full buffer is reported even when part of the audio was kept; that part stays in the buffer
  // and has been announced. The caller should therefore not send the whole block again.
  if (dropped > 0) {
    CONV_LOGW(kTag, "%s: the transfer buffer is full, %ubytes of audio dropped.", operation,
              dropped);
    return kConvErrInitTimeout;
  }
  return 0;
}

// Checks the message on the calling thread, then sends the original text and waits for the
// handler's result. The parsed tree serves only the check.
int32_t ConvEngine::UpdateResponseData(const char* json) {
  std::lock_guard<std::mutex> api(api_mutex_);
  if (!HasPolicy()) return kConvErrNotInitialized;
  ConvProcessPolicy* policy = conv_process_policy_.get();
  CONV_LOGI(kTag, "Send RequestToRespond with state(%s) and dialog(%s) -->>",
            SessionStateName().c_str(), DialogStateName().c_str());
  int32_t ret = policy->CheckTaskState("UpdateResponseData");
  if (ret != 0) return ret;

  Json::Value root;
  if (!ParseJson(json, &root)) {
    CONV_LOGE(kTag, "wrong json format");
    return kConvErrInvalidParam;
  }
  // The object test comes first because looking up a key by name is not valid on an array or a
  // plain value. Both members must be strings, though they may be empty.
  if (!root.isObject() || !root["type"].isString() || !root["text"].isString()) {
    return kConvErrInvalidParam;
  }

  WaitResult wait;
  {
    std::unique_lock<std::mutex> lock(cv_lock_);
    EasyMessage message(MSG_CONV_CMD_REQUEST_TO_RESPOND);
    if (!MakeTextCopy(json, &message)) return kConvErrNoMemory;
    wait = CommandWait(lock, message, options_.timeouts.request_to_respond_ms);
  }
  if (wait.timed_out) {
    CONV_LOGW(kTag, "wait MSG_CONV_CMD_REQUEST_TO_RESPOND timeout(%d).",
              options_.timeouts.request_to_respond_ms / 1000);
    return kConvErrTimeout;
  }
  if (wait.result != 0) {
    CONV_LOGW(kTag, "handle MSG_CONV_CMD_REQUEST_TO_RESPOND error %d", wait.result);
    return wait.result;
  }
  return 0;
}

// Passes one agent message on without parsing it or waiting. A result of 0 therefore means the
// text was handed to PostCommand; errors found while it is handled do not come back through this
// call.
int32_t ConvEngine::GetResponse(const char* json) {
  std::lock_guard<std::mutex> api(api_mutex_);
  if (!HasPolicy()) return kConvErrNotInitialized;
  ConvProcessPolicy* policy = conv_process_policy_.get();
  CONV_LOGI(kTag, "Get Response(%s) from user with state(%s) and dialog(%s) -->>",
            json != nullptr ? json : "", SessionStateName().c_str(), DialogStateName().c_str());
  int32_t ret = policy->CheckTaskState("GetResponse");
  if (ret != 0) return ret;
  if (json == nullptr) return kConvErrInvalidParam;
  EasyMessage message(MSG_CONV_CMD_GET_RESPONSE_FROM_USER);
  if (!MakeTextCopy(json, &message)) return kConvErrNoMemory;
  PostCommand(message);
  return 0;
}

int32_t ConvEngine::UpdateMessage(const char* json) {
  CONV_LOGD(kTag, "UpdateMessage -->> %s",
            TextUtils::Printable(json != nullptr ? json : "").c_str());
  Json::Value root;
  // The JSON text "null" gets through this test and is turned down below, where it has neither a
  // type nor a header name.
  if (!ParseJson(json, &root) || !(root.isObject() || root.isNull())) {
    CONV_LOGE(kTag, "wrong json format");
    return kConvErrInvalidParam;
  }
  // A null root has no members: no "type", no "header".
  std::string type;
  if (root.isMember("type") && root["type"].isString()) {
    type = root["type"].asString();
  }
  // The lookup may add an empty "header" member to this local tree. That does no harm, because the
  // command carries a copy of the original text.
  const Json::Value& header = root["header"];
  const bool has_header_name =
      header.isObject() && header.isMember("name") && !header["name"].isNull();
  if (type.empty() && !has_header_name) {
    CONV_LOGE(kTag, "illegal json parameters");
    return kConvErrInvalidParam;
  }

  // An avatar report is checked here by the rule its command applies, so
  // that a report yielding no request gets the command's answer (53)
  // instead of a success no one would correct.
  auto avatar_report_ok = [&root] {
    int32_t from_state = 0;
    int32_t seq_id = 0;
    int32_t to_state = 0;
    if (DaxAudioConv::ReadAvatarReport(root, &from_state, &seq_id, &to_state)) return true;
    CONV_LOGE(kTag, "cannot parse and generate request of avatar.");
    return false;
  };

  EasyMessage message;
  // A header name takes precedence over "type": {"type":"rtc","header":{"name":"X"}} is refused
  // with 53 because of its name, although "rtc" alone would be supported.
  if (has_header_name) {
    const Json::Value& name = header["name"];
    if (!name.isString() || name.asString() != "AvatarStateChanged") {
      CONV_LOGE(kTag, "Invalid name of request in UpdateMessage.");
      return kConvErrInvalidParam;
    }
    if (!avatar_report_ok()) return kConvErrInvalidParam;
    if (!MakeTextCopy(json, &message)) return kConvErrNoMemory;
    message.what = MSG_CONV_CMD_AVATAR_STATE_CHANGED;
    PostCommand(message);
    return 0;
  }
  if (type == "rtc") {
    if (!avatar_report_ok()) return kConvErrInvalidParam;
    message.what = MSG_CONV_CMD_AVATAR_STATE_CHANGED;
  } else if (type == "update_dax_parameters") {
    message.what = MSG_CONV_CMD_UPDATE_DAX_PARAMETERS;
  } else if (type == "update_custom_dax_parameters") {
    message.what = MSG_CONV_CMD_UPDATE_CUSTOM_DAX_PARAMETERS;
  } else {
    CONV_LOGE(kTag, "unsupported json parameters");
    return kConvErrInvalidParam;
  }
  if (!MakeTextCopy(json, &message)) return kConvErrNoMemory;
  // Not waited for, so the 0 below says that the message was well formed, not that its parameters
  // have been applied.
  PostCommand(message);
  return 0;
}

// Common wait for the start and stop speech commands. Unlike Connect it leaves the session state
// alone and sends no event on a time-out. It takes cv_lock_ itself, so the caller must not hold
// it; `name` is used for logging only.
int32_t ConvEngine::SpeechCommandWait(int32_t what, const char* name) {
  WaitResult wait;
  {
    std::unique_lock<std::mutex> lock(cv_lock_);
    wait = CommandWait(lock, EasyMessage(what), options_.timeouts.speech_ms);
  }
  if (wait.timed_out) {
    CONV_LOGE(kTag, "wait %s timeout", name);
    return kConvErrTimeout;
  }
  if (wait.result != 0) {
    CONV_LOGW(kTag, "handle %s error %d", name, wait.result);
  }
  return wait.result;
}

// Begins human speech in one of two ways. While the agent is idle or listening, a speech command
// is enough; while it is thinking or responding, the agent has to be interrupted first. Relies on
// SetAction having checked that a policy exists.
int32_t ConvEngine::StartHumanSpeech() {
  ConvProcessPolicy* policy = conv_process_policy_.get();
  int32_t ret = policy->CheckTaskState("StartHumanSpeech");
  if (ret != 0) return ret;
  const int32_t dialog = policy->state().dialog_state_;
  if (dialog == kConvDialogIdle || dialog == kConvDialogListening) {
    policy->state().dialog_state_ = kConvDialogListening;
    // Before the agent's first Listening nothing is held: there is no
    // state to repeat (an empty record would reach the host as a failure).
    ConvEvent saved = policy->GetSavedDialogStateEvent();
    if (saved.GetMsgType() == ConvEvent::kDialogStateChanged) {
      policy->CallbackEventToUser(saved, policy->state().conv_session_state_);
    }
    ret = SpeechCommandWait(MSG_CONV_CMD_SEND_HUMAN_SPEECH, "MSG_CONV_CMD_SEND_HUMAN_SPEECH");
  } else {
    // Interrupt locks api_mutex_, which is a plain std::mutex, so neither this method nor
    // SetAction may hold it here.
    ret = Interrupt("Push2Talk");
  }
  policy->state().p2t_started_ = true;
  // A mute asked for by the host outranks push-to-talk: while muted_ is set, p2t_muted_ is left
  // unchanged.
  if (!policy->state().muted_) {
    policy->state().p2t_muted_ = false;
  }
  return ret;
}

// Runs without api_mutex_, because the start-speech action may call Interrupt, which takes it.
// Actions that only record a state return at once, player changes post a command without waiting,
// and the speech and mute actions may wait for the engine thread. A check result of 58 counts as
// success and the action is dropped.
int32_t ConvEngine::SetAction(ConvAction action) {
  if (!HasPolicy()) return kConvErrNotInitialized;
  ConvProcessPolicy* policy = conv_process_policy_.get();
  int32_t ret = policy->CheckTaskState("SetAction");
  if (ret == kConvErrSkipped) return 0;
  if (ret != 0) return ret;

  const bool push_to_talk = conv_config_.GetConvMode() == kModePushToTalk;
  switch (action) {
    case kMicStarted:
    case kMicStopped: policy->state().mic_action_ = action; return 0;
    case kPlayerStarted:
      // A second check, specific to this action, comes before the player state is recorded, so a
      // refused start leaves no trace.
      ret = policy->CheckTaskState("PlayerStarted");
      if (ret != 0) return ret;
      policy->state().player_action_ = action;
      PostCommand(EasyMessage(MSG_CONV_CMD_HUMAN_LISTENING_STARTED));
      // The audio engine is told directly on the calling thread, so it does not have to wait for
      // the engine thread to reach the command posted above.
      if (std::shared_ptr<AudioEngine> audio = GetAudioEngine()) audio->HandleAecCmdPlayerStart();
      return 0;
    case kPlayerStopped:
      ret = policy->CheckTaskState("PlayerStopped");
      if (ret != 0) return ret;
      // Recorded and signalled here: a pipeline waiting on the engine
      // thread for the player to stop cannot run the command below first.
      policy->RecordPlayerStopped();
      PostCommand(EasyMessage(MSG_CONV_CMD_HUMAN_LISTENING_ENDED));
      return 0;
    case kAppEnterBackground:
    case kAppEnterForeground: policy->state().app_action_ = action; return 0;
    case kEnableVoiceInterruption:
      // Nothing is switched here: the wish and a pending-reset flag are recorded for later.
      // Enabling needs the AEC module and has no effect in push-to-talk mode, yet the answer is
      // still 0. Disabling does not depend on the module.
      if (!push_to_talk && conv_config_.GetEnableAecModule()) {
        policy->state().enable_voice_interrupt_future = true;
        policy->state().aec_reset_pending_ = true;
      }
      return 0;
    case kDisableVoiceInterruption:
      if (!push_to_talk) {
        policy->state().enable_voice_interrupt_future = false;
        policy->state().aec_reset_pending_ = true;
      }
      return 0;
    case kVoiceMute:
      // Muting twice is accepted and does not send a second stop command.
      if (policy->state().muted_) {
        CONV_LOGW(kTag, "voice has mute!");
        ret = 0;
      } else {
        ret = policy->CheckTaskState("VoiceMute");
        if (ret == 0) {
          ret = SpeechCommandWait(MSG_CONV_CMD_STOP_HUMAN_SPEECH, "MSG_CONV_CMD_STOP_HUMAN_SPEECH");
        }
      }
      policy->state().muted_ = true;
      return ret;
    case kVoiceUnmute:
      if (!policy->state().muted_) {
        CONV_LOGW(kTag, "voice is unmute!");
      }
      policy->state().muted_ = false;
      return 0;
    case kStartHumanSpeech: return StartHumanSpeech();
    case kStopHumanSpeech:
      ret = policy->CheckTaskState("StopHumanSpeech");
      if (ret != 0) return ret;
      // p2t_started_ is cleared once the wait has ended, whether the stop was answered or timed
      // out.
      ret = SpeechCommandWait(MSG_CONV_CMD_STOP_HUMAN_SPEECH, "MSG_CONV_CMD_STOP_HUMAN_SPEECH");
      policy->state().p2t_started_ = false;
      return ret;
    case kCancelHumanSpeech: return policy->CheckTaskState("CancelHumanSpeech");
    case kPullOutHeadphones:
      // Without the AEC module there is no echo scaling to trigger, so the action succeeds without
      // a command.
      if (conv_config_.GetEnableAecModule()) {
        PostCommand(EasyMessage(MSG_CONV_CMD_TRIGGER_AEC_APPLY_SCALE));
      }
      return 0;
    default: CONV_LOGE(kTag, "invalid ConvAction!"); return kConvErrInvalidAction;
  }
}

// State values and error codes share one return value: 57 means there is no policy and -1 an
// unknown selector, while other results are the recorded state or action number. The values are
// read without api_mutex_, so a query does not wait for a running operation.
int32_t ConvEngine::GetState(StateType type) {
  if (!HasPolicy()) return kConvErrNotInitialized;
  ConvProcessPolicy* policy = conv_process_policy_.get();
  switch (type) {
    case kStateTypeDialog: return policy->state().dialog_state_;
    case kStateTypeConnected: return policy->state().is_connected_;
    case kStateTypeInterruptionPolicy: return policy->state().interruption_policy_;
    case kStateTypeMicAction: return policy->state().mic_action_;
    case kStateTypePlayerAction: return policy->state().player_action_;
    case kStateTypeAppAction: return policy->state().app_action_;
    default: CONV_LOGE(kTag, "invalid StateType!"); return kConvErrInvalidStateType;
  }
}

// ---------------------------------------------------------------------------
// DaxAudioConvHost

int32_t ConvEngine::DaxConnectionState() {
  // Without a policy there is no connection, so the answer is 0.
  return conv_process_policy_ != nullptr ? conv_process_policy_->state().is_connected_.load() : 0;
}

std::string ConvEngine::DaxTaskId() { return conv_config_.GetDaxConfig().GetTaskId(); }

std::string ConvEngine::DaxDialogId() { return conv_config_.GetDialogId(); }

void ConvEngine::DaxCallbackEventToUser(const ConvEvent& event) {
  // Takes the route through the policy, which is given the current session state along with the
  // event. With no policy the event is dropped.
  if (conv_process_policy_ != nullptr) {
    conv_process_policy_->CallbackEventToUser(event,
                                              conv_process_policy_->state().conv_session_state_);
  }
}

bool ConvEngine::PolicyHasEventCallback() { return event_callback_ != nullptr; }

void ConvEngine::PolicyDeliverEvent(ConvEvent& event) { DeliverEvent(event); }

// ---------------------------------------------------------------------------
// AudioPathHost

int32_t ConvEngine::AudioCheckAction(const std::string& action) {
  // The local reference keeps the policy alive until the check returns, even if the member is
  // replaced meanwhile. Without a policy the action gets 0, the success code.
  std::shared_ptr<ConvProcessPolicy> policy = conv_process_policy_;
  return policy != nullptr ? policy->CheckAction(action) : 0;
}

int32_t ConvEngine::AudioDialogState() {
  std::shared_ptr<ConvProcessPolicy> policy = conv_process_policy_;
  return policy != nullptr ? policy->state().dialog_state_.load() : kConvDialogIdle;
}

std::string ConvEngine::AudioSessionStateName() { return SessionStateName(); }

std::string ConvEngine::AudioDialogId() { return conv_config_.GetDialogId(); }

// Audio events go straight to the host callback, without passing through the policy as dialog
// events do.
void ConvEngine::AudioDeliverEvent(ConvEvent& event) { DeliverEvent(event); }

}  // namespace convsdk
