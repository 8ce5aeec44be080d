#include "core/policy/mix_duplex_process_policy.h"

#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "core/audio/audio_engine.h"
#include "core/audio/audio_process_handler.h"
#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/request/dax_audio_conv.h"
#include "core/runtime/data_utils.h"
#include "core/runtime/easy_looper.h"
#include "core/runtime/log.h"
#include "core/runtime/nthread.h"
#include "core/runtime/text_utils.h"
#include "core/runtime/version_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "MixDuplexProcessPolicy";
constexpr int kMaxGovernanceRounds = 500;
constexpr uint64_t kBytesPerMb = 1048576ULL;

using logsdk::Log;
using SteadyClock = std::chrono::steady_clock;

const char* BoolText(bool value) { return value ? "true" : "false"; }

void AppendJsonString(std::string* out, const std::string& value) {
  out->push_back('"');
  for (unsigned char c : value) {
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(c));
          out->append(buf);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

bool ParseObject(const std::string& text, Json::Value* root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), root, &errors)) return false;
  return root->isObject();
}

bool PathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

void MixDuplexPolicyOnMessage(ConvEvent* event, void* policy_ptr) {
  auto* policy = static_cast<MixDuplexProcessPolicy*>(policy_ptr);
  if (policy == nullptr) {
    CONV_LOGE(kTag, "conv_engine pointer in dax is null");
    return;
  }
  if (event == nullptr) return;
  policy->OnMessage(*event);
}

// ---------------------------------------------------------------------------

MixDuplexProcessPolicy::MixDuplexProcessPolicy(const PolicyParts& parts,
                                               bool enable_voice_interrupt)
    : ConvProcessPolicy(parts) {
  enable_voice_interrupt_ = enable_voice_interrupt;
  interruption_policy_ = kInterruptionPolicyAsk;
  CONV_LOGD(kTag, "new MixDuplexProcessPolicy, enable_voice_interrupt:%s",
            BoolText(enable_voice_interrupt));
}

MixDuplexProcessPolicy::~MixDuplexProcessPolicy() { CloseAllRecordings(); }

void MixDuplexProcessPolicy::OnMessage(const ConvEvent& event) {
  if (parts_.host == nullptr || !parts_.host->PolicyHasEventCallback()) {
    CONV_LOGE(kTag, "conv_engine_callback is null");
    return;
  }
  RunPipeline(event);
}

void MixDuplexProcessPolicy::RunPipeline(const ConvEvent& event) {
  if (event.GetMsgType() == ConvEvent::kRTCMessage) {
    // A dialog request only reaches the host. The request channel calls its
    // listener while it holds its own mutex, and the pipeline below calls
    // the channel under the event lock, so requests are handed on without
    // the event lock (every listener call runs on the engine thread anyway).
    const int s0 = conv_session_state_.load();
    ConvEvent e(event, TaskId(), DialogId());
    CallbackEventToUser(e, s0);
    return;
  }
  std::lock_guard<std::mutex> lock(event_lock_);
  const int s0 = conv_session_state_.load();
  ConvEvent e(event, TaskId(), DialogId());
  if (CheckInvalidEventType(e, s0)) return;
  InterruptionPreprocess(e, s0);
  TaskStateProcess(e, s0);
  CallbackEventToUser(e, s0);
  UpdateSpeechContentFinished(e);
  InterruptionProcess(e);
  const int type = e.GetMsgType();
  if (type != ConvEvent::kDialogStateChanged && type != ConvEvent::kBinary) {
    CONV_LOGV(kTag, "Updated session state from %s to %s when %s", GetSessionState(s0).c_str(),
              GetSessionState(-1).c_str(), e.GetMsgTypeString(-1));
  }
}

// --- The engine's pieces -------------------------------------------------------

std::shared_ptr<AudioEngine> MixDuplexProcessPolicy::Audio() {
  return parts_.audio ? parts_.audio->GetAudioEngine() : nullptr;
}

std::string MixDuplexProcessPolicy::TaskId() {
  return parts_.config != nullptr ? parts_.config->GetDaxConfig().GetTaskId() : std::string();
}

std::string MixDuplexProcessPolicy::DialogId() {
  return parts_.config != nullptr ? parts_.config->GetDialogId() : std::string();
}

int32_t MixDuplexProcessPolicy::ConvMode() {
  return parts_.config != nullptr ? parts_.config->GetConvMode() : kModeMixDuplex;
}

void MixDuplexProcessPolicy::DeliverToHost(ConvEvent& event) {
  if (parts_.host != nullptr) parts_.host->PolicyDeliverEvent(event);
}

// --- HandleMessage ("conv_policy_thread") ----------------------------------

void MixDuplexProcessPolicy::HandleMessage(EasyMessage& msg) {
  std::lock_guard<std::mutex> lock(message_lock_);
  message_result_ = 0;
  auto run = [&](const char* label, std::condition_variable& cond, int32_t result, bool done_line) {
    message_result_ = result;
    cond.notify_all();
    if (label != nullptr && done_line) CONV_LOGD(kTag, "%s done", label);
  };
  switch (msg.what) {
    case 0: {
      CONV_LOGD(kTag, "HandleMessage[CONVERSATION POLICY INIT]");
      run(nullptr, init_cond_, HandlePolicyCmdInit(msg), false);
      break;
    }
    case 1: {
      const char* label = "HandleMessage[CONVERSATION POLICY DESTROY]";
      CONV_LOGD(kTag, "%s", label);
      int32_t r = HandlePolicyCmdDestroy(msg);
      // The release ends the thread it runs on.
      if (NThread* thread = NThread::Current()) thread->RequestExit();
      run(label, release_cond_, r, true);
      break;
    }
    case 2: run(nullptr, push_data_cond_, HandlePolicyCmdPushData(msg), false); break;
    case 3:
      run(nullptr, push_data_to_engine_cond_, HandlePolicyCmdPushDataToEngine(msg), false);
      break;
    case 7: {
      const char* label = "HandleMessage[CONVERSATION POLICY START ENGINE]";
      CONV_LOGD(kTag, "%s", label);
      run(label, engine_cond_, HandlePolicyCmdStartEngine(msg), true);
      break;
    }
    case 8: {
      const char* label = "HandleMessage[CONVERSATION POLICY STOP ENGINE]";
      CONV_LOGD(kTag, "%s", label);
      run(label, engine_cond_, HandlePolicyCmdStopEngine(msg), true);
      break;
    }
    case 9: {
      const char* label = "HandleMessage[CONVERSATION POLICY SEND HUMAN SPEECH]";
      CONV_LOGD(kTag, "%s", label);
      run(label, speech_cond_, HandlePolicyCmdSendHumanSpeech(msg), true);
      break;
    }
    case 10: {
      const char* label = "HandleMessage[CONVERSATION POLICY STOP HUMAN SPEECH]";
      CONV_LOGD(kTag, "%s", label);
      run(label, speech_cond_, HandlePolicyCmdStopHumanSpeech(msg), true);
      break;
    }
    case 11: {
      CONV_LOGD(kTag, "HandleMessage[CONVERSATION POLICY HUMAN REQUEST TO SPEAK] with %s",
                msg.text.c_str());
      message_result_ = HandlePolicyCmdHumanRequestToSpeak(msg);
      request_to_speak_cond_.notify_all();
      CONV_LOGD(kTag, "HandleMessage[CONVERSATION POLICY HUMAN REQUEST TO SPEAK] with %s done",
                msg.text.c_str());
      break;
    }
    case 12: {
      const char* label = "HandleMessage[CONVERSATION POLICY HUMAN LISTENING STARTED]";
      CONV_LOGD(kTag, "%s", label);
      run(label, listening_started_cond_, HandlePolicyCmdHumanListeningStarted(msg), true);
      break;
    }
    case 13: {
      const char* label = "HandleMessage[CONVERSATION POLICY HUMAN LISTENING ENDED]";
      CONV_LOGD(kTag, "%s", label);
      run(label, listening_ended_cond_, HandlePolicyCmdHumanListeningEnded(msg), true);
      break;
    }
    default: CONV_LOGW(kTag, "occur unknown msg[%d]", msg.what); break;
  }
}

// --- Commands --------------------------------------------------------------

int32_t MixDuplexProcessPolicy::HandlePolicyCmdInit(EasyMessage& /*msg*/) {
  CONV_LOGD(kTag, "init dax audio conversation");
  DaxAudioConv* dax = parts_.requests;
  ConvConfig* config = parts_.config;
  if (dax == nullptr || config == nullptr) return 0;
  DaxAudioConvListener listener;
  listener.callback = MixDuplexPolicyOnMessage;
  listener.user_data = this;
  dax->Initialize(listener, config->GetDaxConfig(), parts_.host);
  return 0;
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdDestroy(EasyMessage& /*msg*/) {
  int expected = kStateConversationStopping;
  if (conv_session_state_.compare_exchange_strong(expected, kStateConversationStopped)) {
    CONV_LOGV(kTag, "HandlePolicyCmdDestroy callback kConversationCompleted ->");
    ConvEvent event(ConvEvent::kConversationCompleted);
    DeliverToHost(event);
    CONV_LOGV(kTag, "HandlePolicyCmdDestroy callback kConversationCompleted done");
  }
  return 0;
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdPushData(EasyMessage& msg) {
  CONV_LOGV(kTag, "HandlePolicyCmdPushData trigger in %s", GetSessionState(-1).c_str());
  if (msg.len1 == 0) {
    CONV_LOGW(kTag, "push emtpy data!!!");
  } else {
    HandlePolicyCmdPushDataToEngine(msg);
  }
  return 0;
}

int32_t MixDuplexProcessPolicy::HandOverToAudioThread(EasyMessage& msg, int what, bool ref) {
  const std::shared_ptr<AudioProcessHandler>& handler = parts_.audio;
  if (!handler) return kConvErrInitTimeout;
  const AudioProcessHandler::HandOverResult r =
      handler->HandOver(what, msg, audio_wait_timeout_ms_.load());
  if (r.no_thread || r.timed_out) {
    CONV_LOGE(kTag,
              ref ? "wait MSG_AUDIO_CMD_UPDATE_REF timeout with %s"
                  : "wait MSG_AUDIO_CMD_UPDATE_AUDIO timeout with %s",
              GetSessionState(-1).c_str());
  }
  return r.result;
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdPushDataToEngine(EasyMessage& msg) {
  return HandOverToAudioThread(msg, MSG_AUDIO_CMD_UPDATE_AUDIO, false);
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdPushRef(EasyMessage& msg) {
  CONV_LOGV(kTag, "HandlePolicyCmdPushRef trigger in %s", GetSessionState(-1).c_str());
  if (msg.len1 == 0) return 0;
  return HandlePolicyCmdPushRefToEngine(msg);
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdPushRefToEngine(EasyMessage& msg) {
  return HandOverToAudioThread(msg, MSG_AUDIO_CMD_UPDATE_REF, true);
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdStartEngine(EasyMessage& /*msg*/) {
  if (audio_engine_started_) {
    CONV_LOGD(kTag, "Audio Engine has started.");
    return 0;
  }
  std::shared_ptr<AudioEngine> audio = Audio();
  int32_t r = audio ? audio->Start(enable_voice_interrupt_) : kConvErrAecDestroyed;
  if (r != 0) {
    CONV_LOGE(kTag, "Audio Engine start failed(%d)", r);
  } else {
    audio_engine_started_ = true;
    CONV_LOGD(kTag, "vad engine start success.");
  }
  CONV_LOGD(kTag, "ready to reset ringbuffer of mic&ref&vad&asr");
  ResetAudioBuffers(AudioProcessHandler::kMicBuffer | AudioProcessHandler::kRefBuffer |
                    AudioProcessHandler::kAsrBuffer);
  return r;
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdStopEngine(EasyMessage& /*msg*/) {
  if (!audio_engine_started_) {
    CONV_LOGV(kTag, "Audio Engine has stopped.");
    return 0;
  }
  std::shared_ptr<AudioEngine> audio = Audio();
  int32_t r = audio ? audio->Stop() : kConvErrAecDestroyed;
  if (r != 0) {
    CONV_LOGE(kTag, "Audio Engine stop failed(%d)", r);
  } else {
    audio_engine_started_ = false;
  }
  return r;
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdSendHumanSpeech(EasyMessage& /*msg*/) {
  DaxAudioConv* dax = parts_.requests;
  int32_t r = dax != nullptr ? dax->SendHumanSpeech() : kConvErrTimeout;
  if (r == 0 && ConvMode() == kModePushToTalk) {
    CONV_LOGD(kTag, "SendHumanSpeech open vad and set conv_session to SentenceBegin.");
    speech_upload_open_ = true;
    dax_sending_flag = true;
    conv_session_state_ = kStateSentenceBegin;
    ConvEvent event(ConvEvent::kSentenceBegin, TaskId(), DialogId());
    DeliverToHost(event);
  }
  CONV_LOGD(kTag, "SendHumanSpeech done, ret:%d.", r);
  return r;
}

void MixDuplexProcessPolicy::ReturnToIdleWithoutSpeech(const char* id_key) {
  CONV_LOGI(kTag, "Mute in P2T mode and return to the IDLE state");
  CONV_LOGI(kTag, "Reset all ringbuf of audio.");
  ResetAllAudioBuffers();
  dialog_state_ = kConvDialogIdle;
  conv_session_state_ = kStateConversationStarted;
  ConvEvent event(BuildSimulatedIdleText(TaskId(), id_key, DialogId()));
  std::string session = GetSessionState(-1);
  std::string dialog = GetDialogState(event.GetDialogStateChanged());
  CONV_LOGI(kTag, "Simulating DialogStateChanged-IDLE(%s), event:%s, response:%s", session.c_str(),
            dialog.c_str(), event.GetAllResponse());
  speech_upload_open_ = false;
  dax_sending_flag = false;
  DeliverToHost(event);
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdStopHumanSpeech(EasyMessage& /*msg*/) {
  DaxAudioConv* dax = parts_.requests;
  int32_t r = dax != nullptr ? dax->StopHumanSpeech() : kConvErrTimeout;
  if (r == 0 && ConvMode() == kModePushToTalk) {
    speech_upload_open_ = false;
    dax_sending_flag = false;
    if (p2t_muted_ && dialog_state_ == kConvDialogListening) {
      ReturnToIdleWithoutSpeech("dialog_id");
    }
  }
  CONV_LOGD(kTag, "StopHumanSpeech done, ret:%d.", r);
  return r;
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdHumanRequestToSpeak(EasyMessage& msg) {
  DaxAudioConv* dax = parts_.requests;
  int32_t r = dax != nullptr ? dax->SendHumanRequestToSpeak(msg.text) : kConvErrTimeout;
  CONV_LOGD(kTag, "SendHumanRequestToSpeak done, ret:%d, action:%s", r, msg.text.c_str());
  if (r == 0 && msg.text == "Push2Talk") {
    speech_upload_open_ = false;
    dax_sending_flag = false;
  }
  return r;
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdHumanListeningStarted(EasyMessage& /*msg*/) {
  DaxAudioConv* dax = parts_.requests;
  int32_t r = dax != nullptr ? dax->SendHumanListeningStarted() : kConvErrTimeout;
  CONV_LOGD(kTag, "SendHumanListeningStarted done, ret:%d.", r);
  return r;
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdHumanListeningEnded(EasyMessage& /*msg*/) {
  DaxAudioConv* dax = parts_.requests;
  int32_t r = dax != nullptr ? dax->SendHumanListeningEnded() : kConvErrTimeout;
  CONV_LOGD(kTag, "SendHumanListeningEnded done, ret:%d.", r);
  return r;
}

int32_t MixDuplexProcessPolicy::TakeTextCopy(EasyMessage& msg, std::string* out) {
  if (msg.data1 == nullptr) return kConvErrNoMemory;
  const char* text = reinterpret_cast<const char*>(msg.data1);
  if (msg.len1 > 0) {
    out->assign(text, strnlen(text, static_cast<size_t>(msg.len1)));
  } else {
    out->assign(text);
  }
  std::free(msg.data1);
  msg.data1 = nullptr;
  return 0;
}

int32_t MixDuplexProcessPolicy::RunTextCommand(EasyMessage& msg,
                                               int32_t (DaxAudioConv::*send)(const std::string&),
                                               int32_t without_channel) {
  std::string text;
  if (TakeTextCopy(msg, &text) != 0) return kConvErrNoMemory;
  DaxAudioConv* dax = parts_.requests;
  return dax != nullptr ? (dax->*send)(text) : without_channel;
}

int32_t MixDuplexProcessPolicy::HandlePolicyAvatarStateChanged(EasyMessage& msg) {
  return RunTextCommand(msg, &DaxAudioConv::SendAvatarStateChanged, kConvErrInvalidParam);
}

int32_t MixDuplexProcessPolicy::HandlePolicyUpdateDaxParameters(EasyMessage& msg) {
  return RunTextCommand(msg, &DaxAudioConv::UpdateParameters, kConvErrInvalidParam);
}

int32_t MixDuplexProcessPolicy::HandlePolicyUpdateCustomDaxParameters(EasyMessage& msg) {
  return RunTextCommand(msg, &DaxAudioConv::UpdateCustomParameters, kConvErrInvalidParam);
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdRequestToRespond(EasyMessage& msg) {
  return RunTextCommand(msg, &DaxAudioConv::SendRequestToRespond, kConvErrTimeout);
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdGetResponse(EasyMessage& msg) {
  return RunTextCommand(msg, &DaxAudioConv::ParseAndPushResponse, kConvErrInvalidParam);
}

// --- Names -----------------------------------------------------------------

std::string MixDuplexProcessPolicy::GetSessionState(int state) {
  if (state < 0) state = conv_session_state_.load();
  static const char* const kNames[] = {
      "kStateConversationIdle",        "kStateConversationConnecting",
      "kStateConversationConnected",   "kStateConversationStarting",
      "kStateConversationStarted",     "kStateConversationStopping",
      "kStateConversationStopped",     "kStateConversationFailed",
      "kStateConversationInterrupting"};
  if (state >= 0 && state <= 8) return kNames[state];
  switch (state) {
    case kStateSentenceBegin: return "kStateSentenceBegin";
    case kStateSentenceEnd: return "kStateSentenceEnd";
    case kStateDataOutputStarted: return "kStateDataOutputStarted";
    case kStateDataOutputCompleted: return "kStateDataOutputCompleted";
    default: break;
  }
  CONV_LOGW(kTag, "get invalid session state:%d", state);
  return "Unknown";
}

std::string MixDuplexProcessPolicy::GetDialogState(int state) {
  if (state < 0) state = dialog_state_.load();
  switch (state) {
    case kConvDialogIdle: return "Idle";
    case kConvDialogListening: return "Listening";
    case kConvDialogResponding: return "Responding";
    case kConvDialogThinking: return "Thinking";
    default: break;
  }
  CONV_LOGW(kTag, "get invalid dialog state:%d", state);
  return "Unknown";
}

// --- Gates -----------------------------------------------------------------

int32_t MixDuplexProcessPolicy::CheckTaskState(const std::string& task) {
  const int s = conv_session_state_.load();
  const int d = dialog_state_.load();
  const bool p2t = ConvMode() == kModePushToTalk;
  auto audio_skip = [&]() {
    switch (s) {
      case kStateConversationIdle:
      case kStateConversationConnecting:
      case kStateConversationConnected:
      case kStateConversationStarting:
      case kStateConversationStopping:
      case kStateConversationStopped: return true;
      default: break;
    }
    return !initialized_ || !audio_engine_started_ || muted_ || d == kConvDialogIdle;
  };

  if (task == "Initialize") return initialized_ ? kConvErrAlreadyDone : 0;
  if (task == "Uninitialize") return s == kStateConversationIdle ? kConvErrAlreadyDone : 0;
  if (task == "Connect") return is_connected_ == 1 ? kConvErrAlreadyDone : 0;
  if (task == "Disconnect") {
    if (s == kStateConversationIdle) return kConvErrAlreadyDone;
    if (!is_failed_ && is_connected_ == 0) return kConvErrInvalidState;
    return 0;
  }
  if (task == "Interrupt") {
    if (is_connected_ == 0) {
      return is_failed_ ? kConvInterruptAcceptedNoRequest : kConvErrInvalidState;
    }
    if (d == kConvDialogListening) return kConvErrInvalidState;
    if (interruption_policy_ == kInterruptionPolicyDeny) return kConvErrInterruptDenied;
    return 0;
  }
  if (task == "UpdateAudioData") return audio_skip() ? kConvErrSkipped : 0;
  if (task == "UpdateRefData") return (audio_skip() || p2t) ? kConvErrSkipped : 0;
  if (task == "UpdateResponseData") {
    if (d == kConvDialogResponding || d == kConvDialogThinking) return kConvErrInvalidState;
    if (d == kConvDialogListening && s == kStateSentenceBegin) {
      std::string session = GetSessionState(s);
      CONV_LOGE(kTag,
                "Reject sending RequestToRespond when speech recognizing. Current "
                "dax_sending_flag(%s) and session state(%s)",
                BoolText(dax_sending_flag), session.c_str());
      return kConvErrInvalidState;
    }
    return 0;
  }
  if (task == "GetResponse") return 0;
  if (task == "SetAction") {
    std::string session = GetSessionState(s);
    std::string dialog = GetDialogState(d);
    CONV_LOGD(kTag, "set action with session_state %s:%s, stopping flag:%s", session.c_str(),
              dialog.c_str(), BoolText(is_stopping_));
    if (s == kStateConversationStopping || s == kStateConversationStopped || is_stopping_) {
      CONV_LOGW(kTag, "skip this action!");
      return kConvErrSkipped;
    }
    return 0;
  }
  if (task == "VoiceMute") return speech_upload_open_ ? 0 : kConvErrSkipped;
  if (task == "StartHumanSpeech") {
    if (!p2t) return kConvErrInvalidState;
    if (p2t_started_) {
      CONV_LOGW(kTag, "p2t has started.");
      return kConvErrAlreadyDone;
    }
    return 0;
  }
  if (task == "StopHumanSpeech") {
    if (!p2t) {
      ConvConfig* config = parts_.config;
      std::string mode = config != nullptr ? config->GetConvModeString(-1) : "unknown";
      CONV_LOGD(kTag, "current conversation mode is %s, return kInvalidState.", mode.c_str());
      return kConvErrInvalidState;
    }
    if (!p2t_started_) {
      CONV_LOGW(kTag, "p2t has stopped in StopHumanSpeech.");
      return kConvErrInvalidState;
    }
    if (d == kConvDialogListening) return 0;
    std::string dialog = GetDialogState(d);
    CONV_LOGD(kTag, "current dialog state is %s, return kInvalidState.", dialog.c_str());
    return kConvErrInvalidState;
  }
  if (task == "CancelHumanSpeech") {
    if (p2t) return 0;
    ConvConfig* config = parts_.config;
    std::string mode = config != nullptr ? config->GetConvModeString(-1) : "unknown";
    CONV_LOGD(kTag, "current conversation mode is %s, return kInvalidState.", mode.c_str());
    return kConvErrInvalidState;
  }
  if (task == "PlayerStarted") {
    if (d == kConvDialogListening) {
      CONV_LOGW(kTag, "current dialog state is LISTENING, skip this PlayerStarted.");
      return kConvErrInvalidState;
    }
    return 0;
  }
  if (task == "PlayerStopped") return d == kConvDialogListening ? kConvErrInvalidState : 0;
  return 0;
}

int32_t MixDuplexProcessPolicy::CheckAction(const std::string& action) {
  const int s = conv_session_state_.load();
  const int d = dialog_state_.load();
  if (action == "SendDataToDax") {
    if (speech_upload_open_) return 1;
    std::string dialog = GetDialogState(d);
    std::string session = GetSessionState(s);
    CONV_LOGV(kTag, "reject to push audio data to ASR, with %s and %s", dialog.c_str(),
              session.c_str());
    return 0;
  }
  if (action == "SendDataToVad") {
    if (d == kConvDialogResponding && enable_voice_interrupt_) return 1;
    if (d == kConvDialogListening &&
        (s == kStateConversationStarted || s == kStateConversationInterrupting ||
         s == kStateDataOutputCompleted || (is_failed_ && is_connected_ == 1))) {
      return 1;
    }
    std::string dialog = GetDialogState(d);
    std::string session = GetSessionState(s);
    CONV_LOGV(kTag, "reject to push audio data to VAD, with %s and %s, voice_interrupt %s",
              dialog.c_str(), session.c_str(), BoolText(enable_voice_interrupt_));
    return 0;
  }
  if (action == "SendDataToOutside") return 1;
  if (action == "StartVadEngine" || action == "StopVadEngine") return vad_enabled_ ? 1 : 0;
  if (action == "StartAecEngine" || action == "StopAecEngine") return aec_enabled_ ? 1 : 0;
  if (action == "UpdateDataOnlyVad") return (vad_enabled_ && !aec_enabled_) ? 1 : 0;
  if (action == "UpdateDataOnlyAec") return (aec_enabled_ && !vad_enabled_) ? 1 : 0;
  if (action == "UpdateDataAecVad") return (vad_enabled_ && aec_enabled_) ? 1 : 0;
  if (action == "TriggerVadStart") {
    if (d == kConvDialogListening || s == kStateConversationInterrupting ||
        enable_voice_interrupt_) {
      return 1;
    }
    CONV_LOGD(kTag, "reject voice interrupt!!");
    return 0;
  }
  return 0;
}

// --- Event pipeline --------------------------------------------------------

bool MixDuplexProcessPolicy::CheckInvalidEventType(ConvEvent event, int session_state) {
  if (session_state == kStateSentenceBegin &&
      event.GetMsgType() == ConvEvent::kDataOutputCompleted) {
    std::string current = GetSessionState(-1);
    std::string old = GetSessionState(kStateSentenceBegin);
    CONV_LOGW(kTag, "Current session state %s, ignore event %s. Old session state is %s.",
              current.c_str(), event.GetMsgTypeString(-1), old.c_str());
    return true;
  }
  return false;
}

void MixDuplexProcessPolicy::InterruptionPreprocess(ConvEvent& event, int session_state) {
  if (session_state == kStateConversationInterrupting || dialog_state_ == kConvDialogListening) {
    return;
  }
  const int type = event.GetMsgType();
  if (type == ConvEvent::kRequestAccepted) {
    std::string dialog = GetDialogState(-1);
    std::string current = GetSessionState(-1);
    std::string old = GetSessionState(session_state);
    CONV_LOGI(kTag,
              "trigger voice interruption accept. current dialog state %s, session state %s, old "
              "session state %s",
              dialog.c_str(), current.c_str(), old.c_str());
    event.SetMsgType(ConvEvent::kVoiceRequestAccepted);
  } else if (type == ConvEvent::kRequestDenied) {
    const int saved = saved_session_state_.load();
    const bool saved_valid = saved_session_state_valid_.load();
    std::string current = GetSessionState(-1);
    std::string saved_name = saved_valid ? GetSessionState(saved) : std::string("none");
    std::string old = GetSessionState(session_state);
    CONV_LOGI(kTag,
              "trigger voice interruption denied. current session state %s, vad_start session "
              "state %s, old session state %s",
              current.c_str(), saved_name.c_str(), old.c_str());
    const int now = conv_session_state_.load();
    if (now == kStateDataOutputStarted || now == kStateDataOutputCompleted) {
      CONV_LOGI(kTag, "skip updating session state, current state %s", current.c_str());
    } else if (!saved_valid) {
      // Nothing was recorded when the voice activity began: keep the state
      // rather than fall back to Idle, which would silence the microphone.
      CONV_LOGI(kTag, "skip updating session state, current state %s", current.c_str());
    } else {
      CONV_LOGI(kTag, "update session state from %s to %s when RequestDenied.", current.c_str(),
                saved_name.c_str());
      conv_session_state_ = saved;
    }
    event.SetMsgType(ConvEvent::kVoiceRequestDenied);
  }
}

void MixDuplexProcessPolicy::TaskStateProcess(ConvEvent& event, int session_state) {
  const int type = event.GetMsgType();
  switch (type) {
    case ConvEvent::kConversationStarted: {
      const int mode = ConvMode();
      if (mode == kModeTapToTalk) {
        enable_voice_interrupt_ = false;
      } else if (mode == kModeMixDuplex) {
        enable_voice_interrupt_ = true;
      }
      ConvConfig* config = parts_.config;
      std::string mode_name = config != nullptr ? config->GetConvModeString(-1) : "unknown";
      CONV_LOGD(kTag, "set %s current voice_interruption flag %s.", mode_name.c_str(),
                BoolText(enable_voice_interrupt_));
      break;
    }
    case ConvEvent::kSentenceEnd:
      CONV_LOGI(kTag, "trigger event:%s, speech ended", event.GetMsgTypeString(-1));
      break;
    case ConvEvent::kBinary:
      CONV_LOGV(kTag, "trigger event:%s recv %dbytes", event.GetMsgTypeString(-1),
                event.GetBinaryDataSize());
      break;
    case ConvEvent::kUserBinary:
      CONV_LOGV(kTag, "trigger event:%s push %dbytes", event.GetMsgTypeString(-1),
                event.GetBinaryDataSize());
      break;
    default: CONV_LOGI(kTag, "trigger event:%s", event.GetMsgTypeString(-1)); break;
  }
  UpdateConnection(event);
  UpdateDialogState(event);
  UpdateConvState(event, session_state);
  UpdateSessionId(event);
  ProcessDataSavingForDebug(event);
}

void MixDuplexProcessPolicy::UpdateConnection(const ConvEvent& event) {
  switch (event.GetMsgType()) {
    case ConvEvent::kConversationStarted:
      CONV_LOGD(kTag, "connection ...");
      is_connected_ = 1;
      is_failed_ = false;
      break;
    case ConvEvent::kConversationCompleted:
      CONV_LOGD(kTag, "disconnection ...");
      is_connected_ = 0;
      break;
    case ConvEvent::kConversationFailed:
      CONV_LOGD(kTag, "disconnection with FAILED ...");
      is_failed_ = true;
      if (event.GetTerminate()) is_connected_ = 0;
      break;
    default: break;
  }
}

void MixDuplexProcessPolicy::UpdateDialogState(ConvEvent& event) {
  if (event.GetMsgType() != ConvEvent::kDialogStateChanged) return;
  const int n = event.GetDialogStateChanged();
  const int d = dialog_state_.load();
  if (n != d) {
    std::string from = GetDialogState(d);
    std::string to = GetDialogState(n);
    CONV_LOGD(kTag, "ready to change dialog state %s to %s", from.c_str(), to.c_str());
    WaitPlayerStoppedByInterruption(static_cast<ConvDialogState>(n));
    ProcessDialogStateChanged(event, static_cast<ConvDialogState>(n));
    if (aec_reset_pending_) {
      std::string session = GetSessionState(-1);
      CONV_LOGD(kTag, "ready to reset aec engine (%s) with enable_voice_interrupt_future:%s ->",
                session.c_str(), BoolText(enable_voice_interrupt_future));
      std::shared_ptr<AudioEngine> audio = Audio();
      int32_t r = audio ? audio->AecReset(enable_voice_interrupt_future) : kConvErrAecDestroyed;
      enable_voice_interrupt_ = enable_voice_interrupt_future.load();
      CONV_LOGD(kTag, "reset aec engine done, ret:%d, change enable_voice_interrupt_ to %s", r,
                BoolText(enable_voice_interrupt_));
      aec_reset_pending_ = false;
    }
    if (ConvMode() != kModePushToTalk) {
      dialog_state_ = n;
    } else if (n != kConvDialogListening || conv_session_state_ == kStateConversationInterrupting) {
      const bool interrupting = conv_session_state_ == kStateConversationInterrupting;
      dialog_state_ = n;
      if (interrupting) {
        EasyMessage msg;
        HandlePolicyCmdSendHumanSpeech(msg);
        dax_sending_flag = true;
        should_send_human_speech = false;
      }
    } else {
      // Push-to-talk: hold the Listening back until the user presses.
      SetSavedDialogStateEvent(event);
      dialog_state_ = kConvDialogIdle;
      event.SetDialogStateChanged(kConvDialogIdle);
      std::string session = GetSessionState(-1);
      std::string dialog = GetDialogState(event.GetDialogStateChanged());
      CONV_LOGI(kTag, "Simulating DialogStateChanged-IDLE(%s), event:%s, response:%s",
                session.c_str(), dialog.c_str(), event.GetAllResponse());
      CONV_LOGI(kTag, "Reset all ringbuf of audio.");
      ResetAllAudioBuffers();
    }
    std::string now = GetDialogState(-1);
    CONV_LOGD(kTag, "current dialog state is %s", now.c_str());
  }
  interruption_policy_ = event.GetInterruptionPolicy();
}

void MixDuplexProcessPolicy::WaitPlayerStoppedByInterruption(ConvDialogState new_state) {
  const bool full_voice = enable_voice_interrupt_ && enable_voice_interrupt_future;
  if (new_state == kConvDialogListening && conv_session_state_ == kStateConversationInterrupting &&
      player_action_ == kPlayerStarted && !full_voice) {
    CONV_LOGI(kTag, "Waiting kPlayerStopped ...");
    const int limit_ms = player_wait_timeout_ms_.load();
    const auto start = SteadyClock::now();
    {
      std::unique_lock<std::mutex> lock(player_wait_mutex_);
      player_wait_cond_.wait_until(lock, start + std::chrono::milliseconds(limit_ms));
    }
    if (SteadyClock::now() - start < std::chrono::milliseconds(limit_ms)) {
      CONV_LOGI(kTag, "Waiting kPlayerStopped done.");
    } else {
      CONV_LOGW(kTag, "Waiting kPlayerStopped timeout(%d)!", limit_ms);
    }
    return;
  }
  std::string to = GetDialogState(new_state);
  std::string from = GetDialogState(-1);
  std::string session = GetSessionState(-1);
  CONV_LOGV(kTag,
            "Skip waiting kPlayerStopped, new dialog state(%s), current dialog state(%s) and "
            "session state(%s), enable voice-interrupt(%s) and voice-interrupt-future(%s), player "
            "state(%d)",
            to.c_str(), from.c_str(), session.c_str(), BoolText(enable_voice_interrupt_),
            BoolText(enable_voice_interrupt_future), player_action_.load());
}

void MixDuplexProcessPolicy::ProcessDialogStateChanged(const ConvEvent& /*event*/,
                                                       ConvDialogState new_state) {
  const int s = conv_session_state_.load();
  const bool stopping =
      s == kStateConversationStopping || s == kStateConversationStopped || is_stopping_;
  switch (new_state) {
    case kConvDialogThinking:
      p2t_started_ = false;
      speech_upload_open_ = false;
      dax_sending_flag = false;
      should_send_human_speech = false;
      break;
    case kConvDialogResponding:
      speech_upload_open_ = false;
      dax_sending_flag = false;
      should_send_human_speech = false;
      if (stopping) {
        std::string session = GetSessionState(s);
        CONV_LOGW(kTag, "%s skip ProcessDialogStateChanged", session.c_str());
      }
      break;
    case kConvDialogListening: {
      ConvConfig* config = parts_.config;
      if (config != nullptr) config->UpdateConvConfig(nullptr, nullptr, true);
      DebugDiskGovernance();
      if (stopping) {
        std::string session = GetSessionState(s);
        CONV_LOGW(kTag, "%s skip ProcessDialogStateChanged", session.c_str());
        break;
      }
      if (should_send_human_speech && !dax_sending_flag) {
        EasyMessage msg;
        HandlePolicyCmdSendHumanSpeech(msg);
        dax_sending_flag = true;
        should_send_human_speech = false;
      } else {
        std::string session = GetSessionState(-1);
        CONV_LOGV(
            kTag,
            "Trigging DialogStateChanged-Listening (%s) with should_send_human_speech(%s) and "
            "dax_sending_flag(%s)",
            session.c_str(), BoolText(should_send_human_speech), BoolText(dax_sending_flag));
      }
      const AudioProcessHandler::BufferLevels levels = GetRingbufLevels();
      CONV_LOGD(kTag,
                "Trigging DialogStateChanged-Listening with remainder mic_ringbuf(%dbytes) "
                "ref_ringbuf(%dbytes) asr_ringbuf(%dbytes) dax_ringbuf(%dbytes)",
                levels.mic, levels.ref, levels.asr, levels.dax);
      if (!(enable_voice_interrupt_ && enable_voice_interrupt_future)) {
        CONV_LOGI(kTag, "reset mic_ringbuf&asr_ringbuf&ref_ringbuf.");
        ResetAudioBuffers(AudioProcessHandler::kMicBuffer | AudioProcessHandler::kRefBuffer |
                          AudioProcessHandler::kAsrBuffer);
      }
      break;
    }
    default: break;
  }
}

void MixDuplexProcessPolicy::UpdateConvState(const ConvEvent& event, int session_state) {
  const int type = event.GetMsgType();
  int next = conv_session_state_.load();
  switch (type) {
    case ConvEvent::kConversationFailed: next = kStateConversationFailed; break;
    case ConvEvent::kConversationStarted: next = kStateConversationStarted; break;
    case ConvEvent::kConversationCompleted: next = kStateConversationStopped; break;
    case ConvEvent::kSentenceBegin:
      // The state in force when the user's voice activity began: a denied
      // voice interruption returns to it.
      if (session_state != kStateSentenceBegin) {
        saved_session_state_ = session_state;
        saved_session_state_valid_ = true;
      }
      next = kStateSentenceBegin;
      break;
    case ConvEvent::kSentenceEnd: next = kStateSentenceEnd; break;
    case ConvEvent::kDataOutputStarted:
      if (conv_session_state_ == kStateConversationInterrupting) {
        std::string session = GetSessionState(-1);
        CONV_LOGW(kTag,
                  "Currently getting event type is kDataOutputStarted when conv_session_state %s, "
                  "will skip UpdateConvState.",
                  session.c_str());
        return;
      }
      next = kStateDataOutputStarted;
      break;
    case ConvEvent::kDataOutputCompleted:
      if (session_state == kStateConversationStarted && dialog_state_ == kConvDialogResponding) {
        std::string session = GetSessionState(session_state);
        CONV_LOGW(kTag,
                  "Currently getting event type is kDataOutputCompleted when "
                  "conv_session_state(%s) and dialog_state(RESPONDING), occurs at the time of "
                  "interruption, will skip UpdateConvState.",
                  session.c_str());
        return;
      }
      next = kStateDataOutputCompleted;
      break;
    case 1:
    case ConvEvent::kBinary:
    case ConvEvent::kDialogStateChanged:
    case ConvEvent::kRequestAccepted:
    case ConvEvent::kRequestDenied:
    case ConvEvent::kVoiceRequestAccepted:
    case ConvEvent::kVoiceRequestDenied: return;
    default:
      if (type >= ConvEvent::kSpeechContent && type <= ConvEvent::kAvatarStateChanged) return;
      CONV_LOGE(kTag, "get invalid ConvEventType:%d", type);
      next = kStateConversationIdle;
      break;
  }
  std::string from = GetSessionState(session_state);
  std::string to = GetSessionState(next);
  CONV_LOGV(kTag, "Storing conv_session_state from %s to %s", from.c_str(), to.c_str());
  conv_session_state_ = next;
}

int MixDuplexProcessPolicy::UpdateSessionId(const ConvEvent& event) {
  if (event.GetMsgType() != ConvEvent::kConversationStarted) return 0;
  Json::Value root;
  if (!ParseObject(event.GetAllResponse(), &root)) return 0;
  const Json::Value& header = root["header"];
  if (!header.isObject()) return 0;
  std::string id;
  if (header.isMember("dialog_id") && header["dialog_id"].isString()) {
    id = header["dialog_id"].asString();
  } else if (header.isMember("dialogId") && header["dialogId"].isString()) {
    id = header["dialogId"].asString();
  }
  if (id.empty()) return 0;
  ConvConfig* config = parts_.config;
  if (config != nullptr) config->SetDialogId(id);
  std::shared_ptr<AudioEngine> audio = Audio();
  if (audio) audio->UpdateSessionIdForDebug(TextUtils::SanitizeFileComponent(id));
  return 1;
}

void MixDuplexProcessPolicy::ProcessDataSavingForDebug(const ConvEvent& event) {
  switch (event.GetMsgType()) {
    case ConvEvent::kConversationFailed:
    case ConvEvent::kConversationCompleted:
    case ConvEvent::kDataOutputCompleted: CloseAgentAudioRecording(); break;
    case ConvEvent::kDataOutputStarted: {
      ConvConfig* config = parts_.config;
      if (config == nullptr || !config->GetEnableSaveWaves()) break;
      CloseAgentAudioRecording();
      std::string format = config->GetDaxConfig().GetOutFormat();
      if (format.empty()) format = "pcm";
      std::string path = config->GetDebugPath() + "/recv_" +
                         TextUtils::SanitizeFileComponent(config->GetDaxConfig().GetTaskId()) +
                         "." + TextUtils::SanitizeFileComponent(format);
      if (!OpenAgentAudioRecording(path)) {
        CONV_LOGW(kTag, "open %s for recording audio from server failed.", path.c_str());
      }
      break;
    }
    default: break;
  }
}

void MixDuplexProcessPolicy::CallbackEventToUser(ConvEvent event, int session_state) {
  const int type = event.GetMsgType();
  if (type > ConvEvent::kAvatarStateChanged || type < 0) return;
  if (type == ConvEvent::kConversationStarted) {
    ConvEvent connected(ConvEvent::kConnectionConnected);
    DeliverToHost(connected);
    DeliverToHost(event);
    return;
  }
  if (type == ConvEvent::kDataOutputStarted) {
    first_tts_pending_ = true;
    DeliverToHost(event);
    return;
  }
  if (type == ConvEvent::kConversationCompleted || event.GetTerminate()) {
    ConvEvent disconnected(ConvEvent::kConnectionDisconnected);
    DeliverToHost(disconnected);
  }
  const bool stopping_before =
      session_state == kStateConversationStopping || session_state == kStateConversationStopped;
  if ((type == ConvEvent::kConversationFailed || type == ConvEvent::kSentenceEnd) &&
      !stopping_before) {
    std::string s0 = GetSessionState(session_state);
    std::string now = GetSessionState(-1);
    CONV_LOGV(kTag,
              "event_type is kConversationFailed or kSentenceEnd, will stop AudioEngine, with "
              "state(%s - %s).",
              s0.c_str(), now.c_str());
    ResetAudioBuffers(AudioProcessHandler::kAsrBuffer | AudioProcessHandler::kDaxBuffer);
    if (parts_.audio) parts_.audio->DropQueuedMessages();
    speech_upload_open_ = false;
    dax_sending_flag = false;
    should_send_human_speech = false;
  }
  if (type == ConvEvent::kConversationFailed) {
    if (session_state == kStateConversationStopping) {
      conv_session_state_ = kStateConversationStopping;
    }
    if (event.GetTerminate() && session_state != kStateConversationIdle &&
        session_state != kStateConversationStarting) {
      std::string s0 = GetSessionState(session_state);
      std::string now = GetSessionState(-1);
      CONV_LOGW(kTag, "terminate is true, should disconnect by user with current state(%s - %s).",
                s0.c_str(), now.c_str());
    }
  }
  if (type == ConvEvent::kBinary) {
    if (first_tts_pending_.exchange(false)) {
      std::string record =
          VersionUtils::ShowEventTrackerLog("TTSFirstResult", "turnbyturn", TaskId());
      CONV_LOGI(kTag, "%s", record.c_str());
    }
    AppendAgentAudioData(event.GetBinaryDataInChar(), event.GetBinaryDataSize());
  }
  DeliverToHost(event);
}

void MixDuplexProcessPolicy::UpdateSpeechContentFinished(ConvEvent event) {
  if (ConvMode() != kModePushToTalk || event.GetMsgType() != ConvEvent::kSpeechContent ||
      dialog_state_ != kConvDialogListening) {
    return;
  }
  Json::Value root;
  if (!ParseObject(event.GetAllResponse(), &root)) return;
  const Json::Value& payload = root["payload"];
  if (!payload.isObject()) return;
  const Json::Value& finished = payload["finished"];
  if (!finished.isBool() || !finished.asBool()) return;
  const Json::Value& text = payload["text"];
  std::string words = text.isString() ? text.asString() : std::string();
  if (!words.empty()) return;
  p2t_muted_ = true;
  ReturnToIdleWithoutSpeech("session_id");
}

void MixDuplexProcessPolicy::InterruptionProcess(ConvEvent event) {
  const int type = event.GetMsgType();
  if (type == ConvEvent::kRequestDenied) {
    CONV_LOGW(kTag, "reject this interruption!!!");
  } else if (type == ConvEvent::kVoiceRequestDenied) {
    CONV_LOGW(kTag, "reject this voice interruption!!!");
  } else if (type == ConvEvent::kVoiceRequestAccepted) {
    should_send_human_speech = true;
  }
  if (type == ConvEvent::kRequestAccepted || type == ConvEvent::kVoiceRequestAccepted) {
    const AudioProcessHandler::BufferLevels levels = GetRingbufLevels();
    CONV_LOGD(kTag,
              "Trigging Interruption(%s) with remainder mic_ringbuf(%dbytes) ref_ringbuf(%dbytes) "
              "asr_ringbuf(%dbytes) dax_ringbuf(%dbytes)",
              event.GetMsgTypeString(-1), levels.mic, levels.ref, levels.asr, levels.dax);
  }
}

// --- Debug directory -------------------------------------------------------

int32_t MixDuplexProcessPolicy::DebugDiskGovernance() {
  ConvConfig* config = parts_.config;
  if (config == nullptr || !config->GetEnableSaveWaves()) return 0;
  CloseRawRecordings();
  const std::string path = config->GetDebugPath();
  const uint64_t kFailed = std::numeric_limits<uint64_t>::max();
  uint64_t total = DataUtils::CalculateDirectorySize(path.c_str(), nullptr, true);
  if (total != kFailed) {
    CONV_LOGV(kTag, "debug path:%s space usage:%ldkbytes, info size:%d", path.c_str(),
              static_cast<long>(total / 1024), static_cast<int>(DataUtils::debug_info.size()));
    const int32_t size_mb = config->GetSaveWavSize();
    const uint64_t limit = size_mb > 0 ? static_cast<uint64_t>(size_mb) * kBytesPerMb : 0;
    for (int round = 0;
         round < kMaxGovernanceRounds && !DataUtils::debug_info.empty() && total >= limit;
         ++round) {
      const std::string oldest = DataUtils::debug_info.front().path;
      const int rc = DataUtils::RmDir(oldest.c_str());
      if (rc != 0 || PathExists(oldest)) {
        // Measuring again would find the same entry: end this round.
        CONV_LOGW(kTag, "remove %s failed, stop governance of debug path.", oldest.c_str());
        break;
      }
      total = DataUtils::CalculateDirectorySize(path.c_str(), nullptr, true);
      if (total == kFailed) break;
    }
    if (total != kFailed) {
      CONV_LOGV(kTag, "debug path:%s space usage:%ldkbytes after governance.", path.c_str(),
                static_cast<long>(total / 1024));
    }
  }
  const std::string dialog_id = config->GetDialogId();
  if (!dialog_id.empty()) {
    const std::string name = TextUtils::SanitizeFileComponent(dialog_id);
    const std::string mic_path = path + "/ori_mic_si_" + name + ".pcm";
    const std::string ref_path = path + "/ori_ref_si_" + name + ".pcm";
    if (!OpenRawMicRecording(mic_path)) {
      CONV_LOGW(kTag, "open %s for recording mic data failed.", mic_path.c_str());
    }
    if (!OpenRawRefRecording(ref_path)) {
      CONV_LOGW(kTag, "open %s for recording reference data failed.", ref_path.c_str());
    }
  }
  return 0;
}

// --- Audio buffers ---------------------------------------------------------

void MixDuplexProcessPolicy::ResetAudioBuffers(unsigned which) {
  if (parts_.audio) parts_.audio->ResetBuffers(which);
}

void MixDuplexProcessPolicy::ResetAllAudioBuffers() {
  ResetAudioBuffers(AudioProcessHandler::kAllBuffers);
}

AudioProcessHandler::BufferLevels MixDuplexProcessPolicy::GetRingbufLevels() {
  return parts_.audio ? parts_.audio->GetBufferLevels() : AudioProcessHandler::BufferLevels();
}

// --- Text helpers ----------------------------------------------------------

std::string MixDuplexProcessPolicy::BuildSimulatedIdleText(const std::string& task_id,
                                                           const std::string& id_key,
                                                           const std::string& dialog_id) {
  std::string text =
      "{\"header\":{\"namespace\":\"Conversation\",\"name\":\"DialogStateChanged\","
      "\"request_id\":";
  AppendJsonString(&text, task_id);
  text += "},\"payload\":{\"state\":\"Idle\",";
  AppendJsonString(&text, id_key);
  text += ":";
  AppendJsonString(&text, dialog_id);
  text += "}}";
  return text;
}

}  // namespace convsdk
