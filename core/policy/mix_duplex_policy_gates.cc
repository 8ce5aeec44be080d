// The dialog policy's gates: whether a host operation may run now
// (CheckTaskState), where a block of audio may go (CheckAction), and the
// state names of the log lines.
#include <cstdint>
#include <memory>
#include <string>

#include "core/audio/audio_engine.h"
#include "core/audio/audio_process_handler.h"
#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/policy/mix_duplex_policy_common.h"
#include "core/policy/mix_duplex_process_policy.h"
#include "core/request/dax_audio_conv.h"
#include "core/runtime/log.h"

namespace convsdk {

using mix_duplex::BoolText;
using mix_duplex::kTag;

// --- Names -----------------------------------------------------------------

std::string MixDuplexProcessPolicy::GetSessionState(int state) {
  // A negative argument asks for the current state. It is read once into the local, so the table,
  // the switch and the warning below all work on the same value.
  if (state < 0) state = conv_session_state_.load();
  // The position in this table is the state's number, from 0 for Idle to 8 for Interrupting, so it
  // must keep the order of the state values. The sentence and output states lie outside this range
  // (9 is no state), which is why they go through the switch.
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

// Works like GetSessionState: a negative argument means the current state. An unknown value is
// logged and named "Unknown" rather than failing, so the result can always go into a log line.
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
  // Session and dialog state are read once, so every check of this call sees the same pair even if
  // an event changes them meanwhile. The result is 0 when the task may run, otherwise a code for
  // the caller.
  const int s = conv_session_state_.load();
  const int d = dialog_state_.load();
  const bool p2t = ConvMode() == kModePushToTalk;
  // Shared by the microphone and reference tasks. The listed session states skip the block
  // outright, while Started, Failed, Interrupting and the sentence and output states go on to the
  // flags below.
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
    // A started session is not enough: with session Started, the audio running and the dialog
    // still Idle the block is skipped, and with the dialog Listening it passes.
    return !initialized_ || !audio_engine_started_ || muted_ || d == kConvDialogIdle;
  };

  if (task == "Initialize") return initialized_ ? kConvErrAlreadyDone : 0;
  if (task == "Uninitialize") return s == kStateConversationIdle ? kConvErrAlreadyDone : 0;
  if (task == "Connect") return is_connected_ == 1 ? kConvErrAlreadyDone : 0;
  if (task == "Disconnect") {
    // Comes before the connection check, so an Idle session answers "already done" even if
    // is_connected_ is 1.
    if (s == kStateConversationIdle) return kConvErrAlreadyDone;
    // After a failure the connection may already be gone, yet Disconnect must still be possible.
    // Failed and unconnected gives 0, while unconnected without a failure is an invalid state.
    if (!is_failed_ && is_connected_ == 0) return kConvErrInvalidState;
    return 0;
  }
  if (task == "Interrupt") {
    // Without a connection the failure flag picks the answer: a failed session gets its own code,
    // which tells the caller that no request goes out.
    if (is_connected_ == 0) {
      return is_failed_ ? kConvInterruptAcceptedNoRequest : kConvErrInvalidState;
    }
    // Tested ahead of the Deny policy, so a Listening dialog gives the invalid state whatever the
    // policy is.
    if (d == kConvDialogListening) return kConvErrInvalidState;
    if (interruption_policy_ == kInterruptionPolicyDeny) return kConvErrInterruptDenied;
    return 0;
  }
  if (task == "UpdateAudioData") return audio_skip() ? kConvErrSkipped : 0;
  if (task == "UpdateRefData") return (audio_skip() || p2t) ? kConvErrSkipped : 0;
  if (task == "UpdateResponseData") {
    if (d == kConvDialogResponding || d == kConvDialogThinking) return kConvErrInvalidState;
    // Listening alone does not refuse the text; it is refused only while a sentence is being
    // recognized. Listening with session Started returns 0, Listening with SentenceBegin is
    // rejected.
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
    // is_stopping_ counts as well as the session state, so a session that still reads Started is
    // skipped once the flag is set.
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
    // The checks run from mode to press to dialog state, and each logs its own reason. Only a
    // started press in push-to-talk with the dialog Listening returns 0.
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
    // Needs only the mode; unlike StopHumanSpeech it asks neither for a started press nor for
    // Listening.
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
  // A task without a rule above may run. CheckAction ends the other way round, because there 0
  // means no.
  return 0;
}

// The answer is 1 for yes and 0 for no, the reverse of CheckTaskState, where 0 lets the task run.
// The two results must not be tested the same way.
int32_t MixDuplexProcessPolicy::CheckAction(const std::string& action) {
  const int s = conv_session_state_.load();
  const int d = dialog_state_.load();
  if (action == "SendDataToDax") {
    // The upload flag alone decides; both states are fetched only for the log line.
    if (speech_upload_open_) return 1;
    std::string dialog = GetDialogState(d);
    std::string session = GetSessionState(s);
    CONV_LOGV(kTag, "reject to push audio data to ASR, with %s and %s", dialog.c_str(),
              session.c_str());
    return 0;
  }
  if (action == "SendDataToVad") {
    if (d == kConvDialogResponding && enable_voice_interrupt_) return 1;
    // Besides the three session states, a failed session is accepted as long as it is still
    // connected. Listening in SentenceBegin is refused here.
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
  // The three UpdateData answers exclude each other, so at most one path takes a block. With
  // neither engine enabled all three return 0.
  if (action == "UpdateDataOnlyVad") return (vad_enabled_ && !aec_enabled_) ? 1 : 0;
  if (action == "UpdateDataOnlyAec") return (aec_enabled_ && !vad_enabled_) ? 1 : 0;
  if (action == "UpdateDataAecVad") return (vad_enabled_ && aec_enabled_) ? 1 : 0;
  if (action == "TriggerVadStart") {
    // One of the three is enough: Responding with voice interruption off still gives 1 while the
    // session is Interrupting.
    if (d == kConvDialogListening || s == kStateConversationInterrupting ||
        enable_voice_interrupt_) {
      return 1;
    }
    CONV_LOGD(kTag, "reject voice interrupt!!");
    return 0;
  }
  return 0;
}

}  // namespace convsdk
