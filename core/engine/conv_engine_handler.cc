/*
 * Executes the engine's commands under the engine's lock and reports each outcome to whoever waits
 * for it. HandleMessage screens the code, takes the lock, runs the hook, and lets Dispatch pick
 * the method; results and caught exceptions meet again in one finishing step. The methods own no
 * state: they reach the audio engine, the dialog connection and the dialog policy through engine_
 * and record progress in the policy's state. INIT must come before commands that use the audio
 * handler, and DESTROY takes down what INIT brought up. Most dialog commands go straight to the
 * policy, and many paths tolerate a missing policy.
 */
#include "core/engine/conv_engine_handler.h"

#include <exception>
#include <mutex>
#include <vector>

#include "core/audio/audio_engine.h"
#include "core/audio/audio_process_handler.h"
#include "core/conv_types.h"
#include "core/engine/conv_engine.h"
#include "core/policy/conv_process_policy.h"
#include "core/runtime/handler_thread.h"
#include "core/runtime/log.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "ConvEngineHandler";

// Log label of a command ("HandleMessage[AUDIO CONVERSATION <label>]"), or
// null for the commands that log nothing.
const char* CommandLabel(int32_t what) {
  switch (what) {
    case MSG_CONV_CMD_INIT: return "INIT";
    case MSG_CONV_CMD_DESTROY: return "DESTROY";
    case MSG_CONV_CMD_CONNECT: return "CONNECT";
    case MSG_CONV_CMD_START: return "START";
    case MSG_CONV_CMD_STOP: return "STOP";
    case MSG_CONV_CMD_SEND_HUMAN_SPEECH: return "SEND HUMAN SPEECH";
    case MSG_CONV_CMD_STOP_HUMAN_SPEECH: return "STOP HUMAN SPEECH";
    case MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK: return "HUMAN REQUEST TO SPEAK";
    case MSG_CONV_CMD_HUMAN_LISTENING_STARTED: return "HUMAN LISTENING STARTED";
    case MSG_CONV_CMD_HUMAN_LISTENING_ENDED: return "HUMAN LISTENING ENDED";
    case MSG_CONV_CMD_REQUEST_TO_RESPOND: return "REQUEST TO RESPOND";
    case MSG_CONV_CMD_GET_RESPONSE_FROM_USER: return "GET RESPONSE FROM USER";
    // Push, avatar, parameter and apply-scale commands end up here, so they run without the start
    // and done lines.
    default: return nullptr;
  }
}

}  // namespace

// Stores the pointer only. The engine must stay alive as long as commands can arrive, because
// every accepted command locks through it.
ConvEngineHandler::ConvEngineHandler(ConvEngine* engine) : engine_(engine) {}

ConvEngineHandler::~ConvEngineHandler() = default;

void ConvEngineHandler::HandleMessage(EasyMessage& message) {
  // Codes outside INIT..MAX are turned away before the lock is taken and before handler_result_ is
  // reset, so the result of the previous command survives. Both -1 and MSG_CONV_CMD_MAX + 1 take
  // this exit, and no waiter is notified.
  if (message.what < MSG_CONV_CMD_INIT || message.what > MSG_CONV_CMD_MAX) {
    CONV_LOGW(kTag, "occur unknown msg[%d]", message.what);
    return;
  }
  std::lock_guard<std::mutex> lock(engine_->cv_lock_);
  engine_->handler_result_ = 0;
  const char* label = CommandLabel(message.what);
  if (label != nullptr) {
    CONV_LOGD(kTag, "HandleMessage[AUDIO CONVERSATION %s]", label);
  }
  int32_t result = 0;
  // Nothing a command throws (memory running out, a host callback that the
  // engine's own guard did not see) may end "conv_engine_thread": the
  // command fails, its waiter gets the answer, the thread goes on.
  try {
    // The hook runs inside the try block: if it throws, Dispatch is skipped and the command fails
    // like one whose own work threw.
    engine_->RunCommandHook(message);
    result = Dispatch(message);
  } catch (const std::exception& e) {
    CONV_LOGE(kTag, "command %d failed: %s", message.what, e.what());
    ConvEngine::FreeCommandMessage(message);
    result = kConvErrNoMemory;
  } catch (...) {
    CONV_LOGE(kTag, "command %d failed", message.what);
    ConvEngine::FreeCommandMessage(message);
    result = kConvErrNoMemory;
  }

  // Reached after success and after either catch block, so a command that threw still answers its
  // waiter. The lock is still held here and is released when the function returns.
  engine_->FinishCommand(message, result, engine_->CommandCondition(message.what));
  // INIT gets no done line here because HandleConvCmdInit logs its own outcome.
  if (label != nullptr && message.what != MSG_CONV_CMD_INIT) {
    CONV_LOGD(kTag, "HandleMessage[AUDIO CONVERSATION %s] done", label);
  }
}

// Codes inside the accepted range that have no case fall to the default and give 0, the same value
// as success. A new command therefore needs a case here as well as a label above.
int32_t ConvEngineHandler::Dispatch(EasyMessage& message) {
  int32_t result = 0;
  switch (message.what) {
    case MSG_CONV_CMD_INIT: result = HandleConvCmdInit(message); break;
    case MSG_CONV_CMD_DESTROY:
      // HandleConvCmdDestroy only logs this value; the connection's Release gets false whatever it
      // holds.
      message.param1 = 0;
      HandleConvCmdDestroy(message);
      // The exit request follows the teardown, which runs on this very thread. The caller still
      // goes on to finish the command after it, so the waiter gets its answer. The pointer is null
      // when the engine thread was not started.
      if (engine_->conv_engine_thread_ != nullptr) {
        engine_->conv_engine_thread_->RequestExit();
      }
      result = 0;
      break;
    case MSG_CONV_CMD_CONNECT: result = HandleConvCmdConnect(message); break;
    case MSG_CONV_CMD_START: result = HandleConvCmdStart(message); break;
    case MSG_CONV_CMD_STOP: result = HandleConvCmdStop(message); break;
    case MSG_CONV_CMD_SEND_HUMAN_SPEECH: result = HandleConvCmdSendHumanSpeech(message); break;
    case MSG_CONV_CMD_STOP_HUMAN_SPEECH: result = HandleConvCmdStopHumanSpeech(message); break;
    case MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK:
      result = HandleConvCmdHumanRequestToSpeak(message);
      break;
    case MSG_CONV_CMD_HUMAN_LISTENING_STARTED:
      result = HandleConvCmdHumanListeningStarted(message);
      break;
    case MSG_CONV_CMD_HUMAN_LISTENING_ENDED:
      result = HandleConvCmdHumanListeningEnded(message);
      break;
    case MSG_CONV_CMD_PUSH_DATA: result = HandleConvCmdPushData(message); break;
    case MSG_CONV_CMD_PUSH_REF: result = HandleConvCmdPushRef(message); break;
    case MSG_CONV_CMD_AVATAR_STATE_CHANGED:
      result = HandleConvCmdAvatarStateChanged(message);
      break;
    case MSG_CONV_CMD_UPDATE_DAX_PARAMETERS:
      result = HandleConvCmdUpdateDaxParameters(message);
      break;
    case MSG_CONV_CMD_UPDATE_CUSTOM_DAX_PARAMETERS:
      result = HandleConvCmdUpdateCustomDaxParameters(message);
      break;
    case MSG_CONV_CMD_REQUEST_TO_RESPOND: result = HandleConvCmdRequestToRespond(message); break;
    case MSG_CONV_CMD_TRIGGER_AEC_APPLY_SCALE:
      result = HandleConvCmdTriggerAecApplyScale(message);
      break;
    case MSG_CONV_CMD_GET_RESPONSE_FROM_USER: result = HandleConvCmdGetResponse(message); break;
    default: break;
  }
  return result;
}

// Brings up the audio side, then the policy, then the echo canceller behind AudioEngine. The
// result is that of AudioEngine::Initialize alone; without an audio engine it stays 0 and the
// policy is marked initialised.
int32_t ConvEngineHandler::HandleConvCmdInit(EasyMessage& message) {
  ConvConfig& config = engine_->conv_config_;
  CONV_LOGD(kTag, "init with file path:%s, save path:%s, log level:%d",
            config.GetWorkspace().c_str(), config.GetDebugPath().c_str(), config.GetLogLevel());

  // The handler is dereferenced on the next line without a null check, so it has to exist once
  // this call returns.
  engine_->StartAudioProcessThread();
  engine_->audio_process_handler_->HandleAudioCmdInit(message);
  engine_->StartPolicyThread();
  // Read after StartPolicyThread, so that a policy set up by that call is seen. It can still be
  // null, hence the checks below.
  ConvProcessPolicy* policy = engine_->conv_process_policy_.get();
  if (policy != nullptr) {
    policy->HandlePolicyCmdInit(message);
  }

  int32_t ret = 0;
  std::shared_ptr<AudioEngine> audio = engine_->GetAudioEngine();
  if (audio != nullptr) {
    CONV_LOGI(kTag, "audio engine init with workspace:%s, debug_path:%s",
              config.GetWorkspace().c_str(), config.GetDebugPath().c_str());
    // Settings() is read after HandleAudioCmdInit, so the audio engine starts with what that step
    // left in the handler.
    ret = audio->Initialize(engine_->audio_process_handler_->Settings());
    if (ret == 0 && policy != nullptr) policy->state().aec_enabled_ = true;
    CONV_LOGI(kTag, "audio engine init with ret:%d", ret);
  }
  if (ret != 0) {
    if (policy != nullptr) policy->state().initialized_ = false;
    // A failed init asks the engine thread to exit; the error still reaches the waiter because
    // HandleMessage finishes the command afterwards.
    if (engine_->conv_engine_thread_ != nullptr) engine_->conv_engine_thread_->RequestExit();
  } else {
    CONV_LOGD(kTag, "audio engine init done");
    if (policy != nullptr) policy->state().initialized_ = true;
  }
  return ret;
}

// Tears down from the audio engine outwards: canceller, dialog connection, then the two worker
// threads. Absent parts are skipped and the result is always 0.
int32_t ConvEngineHandler::HandleConvCmdDestroy(EasyMessage& message) {
  ConvProcessPolicy* policy = engine_->conv_process_policy_.get();
  CONV_LOGI(kTag, "Force cancel audio engine and then release");
  std::shared_ptr<AudioEngine> audio = engine_->GetAudioEngine();
  if (audio != nullptr) {
    // Cancel comes before Uninitialize, so running work is told to stop before the engine is
    // dismantled. The local shared_ptr keeps the object alive through both calls.
    audio->Cancel();
    CONV_LOGI(kTag, "AudioEngine uninitialize");
    audio->Uninitialize();
  } else {
    CONV_LOGI(kTag, "AudioEngine uninitialize");
  }
  if (policy != nullptr) policy->state().initialized_ = false;
  CONV_LOGI(kTag, "AudioEngine uninitialize done.");

  CONV_LOGI(kTag, "Release dax audio conversation with force(%d)", message.param1);
  // Must precede the clearing of is_connected_: with a dialog still open, the release sends a last
  // Stop request, as the session test checks.
  engine_->dax_audio_conv_.Release(false);
  CONV_LOGI(kTag, "Release dax audio conversation done");
  if (policy != nullptr) policy->state().is_connected_ = 0;

  engine_->StopAudioProcessThread();
  engine_->StopPolicyThread();

  // Written after the policy thread has been stopped, so Idle is the last state set here. The raw
  // pointer was taken at the top, so StopPolicyThread must leave the policy object alive.
  if (policy != nullptr) policy->state().conv_session_state_ = kStateConversationIdle;
  return 0;
}

// The session state moves to Connected only on a 0 result; on failure it keeps its old value.
// is_connected_ is a separate field that this method leaves alone.
int32_t ConvEngineHandler::HandleConvCmdConnect(EasyMessage& /*message*/) {
  CONV_LOGI(kTag, "dax audio conversation connecting to server.");
  ConvConfig& config = engine_->conv_config_;
  int32_t ret = engine_->dax_audio_conv_.Connect(config.GetDaxConfig(),
                                                 static_cast<ConvMode>(config.GetConvMode()));
  if (ret == 0 && engine_->conv_process_policy_ != nullptr) {
    engine_->conv_process_policy_->state().conv_session_state_ = kStateConversationConnected;
  }
  return ret;
}

int32_t ConvEngineHandler::HandleConvCmdStart(EasyMessage& /*message*/) {
  // Drops audio left from before the session, so that it is not processed as part of the new one.
  // This happens before Start is tried, so the buffers are empty even if Start fails. With 640
  // bytes in each buffer, microphone and reference fall to 0 while the microphone transfer buffer
  // keeps its 640.
  engine_->audio_process_handler_->ResetBuffers(AudioProcessHandler::kMicBuffer |
                                                AudioProcessHandler::kRefBuffer);
  ConvConfig& config = engine_->conv_config_;
  int32_t ret = engine_->dax_audio_conv_.Start(config.GetDaxConfig(),
                                               static_cast<ConvMode>(config.GetConvMode()));
  if (ret == 0 && engine_->conv_process_policy_ != nullptr) {
    engine_->conv_process_policy_->state().conv_session_state_ = kStateConversationStarted;
  }
  CONV_LOGV(kTag, "HandleConvCmdStart done.");
  return ret;
}

// Success does not change the session state; it only sets completion_pending_. On failure the
// error is logged and returned, and the flag is left as it was.
int32_t ConvEngineHandler::HandleConvCmdStop(EasyMessage& /*message*/) {
  int32_t ret = engine_->dax_audio_conv_.Stop();
  if (ret != 0) {
    CONV_LOGE(kTag, "dax_audio_conv stop failed(%d), force quit.", ret);
  } else if (engine_->conv_process_policy_ != nullptr) {
    engine_->conv_process_policy_->state().completion_pending_ = true;
  }
  return ret;
}

// The commands below are the dialog policy's work; without a policy a text
// copy is released and nothing else happens.
#define CONV_POLICY_COMMAND(method, policy_method)                   \
  int32_t ConvEngineHandler::method(EasyMessage& message) {          \
    ConvProcessPolicy* policy = engine_->conv_process_policy_.get(); \
    if (policy == nullptr) {                                         \
      ConvEngine::FreeCommandMessage(message);                       \
      return 0;                                                      \
    }                                                                \
    return policy->policy_method(message);                           \
  }

// Each line below expands to a complete method that passes the message on unchanged and returns
// the policy's answer as the command's result. The policy name is spelled out because some lack
// the "Cmd" part. HandleConvCmdHumanListeningEnded is written by hand, since it also has audio
// work to do.
CONV_POLICY_COMMAND(HandleConvCmdSendHumanSpeech, HandlePolicyCmdSendHumanSpeech)
CONV_POLICY_COMMAND(HandleConvCmdStopHumanSpeech, HandlePolicyCmdStopHumanSpeech)
CONV_POLICY_COMMAND(HandleConvCmdHumanRequestToSpeak, HandlePolicyCmdHumanRequestToSpeak)
CONV_POLICY_COMMAND(HandleConvCmdHumanListeningStarted, HandlePolicyCmdHumanListeningStarted)
CONV_POLICY_COMMAND(HandleConvCmdAvatarStateChanged, HandlePolicyAvatarStateChanged)
CONV_POLICY_COMMAND(HandleConvCmdUpdateDaxParameters, HandlePolicyUpdateDaxParameters)
CONV_POLICY_COMMAND(HandleConvCmdUpdateCustomDaxParameters, HandlePolicyUpdateCustomDaxParameters)
CONV_POLICY_COMMAND(HandleConvCmdRequestToRespond, HandlePolicyCmdRequestToRespond)
CONV_POLICY_COMMAND(HandleConvCmdGetResponse, HandlePolicyCmdGetResponse)

#undef CONV_POLICY_COMMAND

int32_t ConvEngineHandler::HandleConvCmdHumanListeningEnded(EasyMessage& message) {
  // The rest of the playback reference goes to the echo canceller without
  // microphone audio.
  AudioProcessHandler& audio = *engine_->audio_process_handler_;
  // The flush runs before the player stop below, so the canceller gets the last of the playback
  // first. Two 960-byte blocks stamped 5000 and 5010 give held = 1920, and arrive as one call with
  // 1920 reference bytes, 0 microphone bytes and timestamp 5000.
  const uint32_t held = audio.ReferenceBufferedBytes();
  if (held > 0) {
    CONV_LOGI(kTag, "remainder %dbytes reference data in ref_ring_buffer.", static_cast<int>(held));
    audio.PushLeftoverReference(held);
  }
  CONV_LOGD(kTag, "SKIP send 10ms silence for RTC");

  ConvProcessPolicy* policy = engine_->conv_process_policy_.get();
  int32_t result = policy != nullptr ? policy->HandlePolicyCmdHumanListeningEnded(message) : 0;
  // Runs whatever the policy answered: a refused request still stops the player, and the refusal
  // is returned at the end.
  if (std::shared_ptr<AudioEngine> audio_engine = engine_->GetAudioEngine()) {
    audio_engine->HandleAecCmdPlayerStop();
  }
  if (policy != nullptr) {
    policy->NotifyPlayerStopped();
  }
  return result;
}

int32_t ConvEngineHandler::HandleConvCmdPushData(EasyMessage& message) {
  ConvProcessPolicy* policy = engine_->conv_process_policy_.get();
  if (policy == nullptr) return 0;
  // The policy gets a fresh message with its own code and only these four fields. The param3 that
  // identifies the waiter stays in the original, which HandleMessage uses to finish the command.
  // Without a policy the block is dropped and the result is 0.
  EasyMessage push(2);
  push.param1 = message.param1;
  push.timestamp1 = message.timestamp1;
  push.data1 = message.data1;
  push.len1 = message.len1;
  return policy->HandlePolicyCmdPushData(push);
}

int32_t ConvEngineHandler::HandleConvCmdPushRef(EasyMessage& message) {
  ConvProcessPolicy* policy = engine_->conv_process_policy_.get();
  if (policy == nullptr) return 0;
  // Same hand-over as for microphone data, but with a different message code and the policy's
  // reference method. A field added to one of the two copies usually belongs in the other too.
  EasyMessage push(4);
  push.param1 = message.param1;
  push.timestamp1 = message.timestamp1;
  push.data1 = message.data1;
  push.len1 = message.len1;
  return policy->HandlePolicyCmdPushRefToEngine(push);
}

// Goes directly to the audio engine, so it works without a policy; with no audio engine it does
// nothing and returns 0.
int32_t ConvEngineHandler::HandleConvCmdTriggerAecApplyScale(EasyMessage& /*message*/) {
  std::shared_ptr<AudioEngine> audio = engine_->GetAudioEngine();
  return audio != nullptr ? audio->AecApplyScale() : 0;
}

}  // namespace convsdk
