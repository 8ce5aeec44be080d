// The dialog policy's event pipeline: every agent event and every dialog
// request on its way to the host, and the session, dialog and connection
// state it moves.
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/audio/audio_engine.h"
#include "core/audio/audio_process_handler.h"
#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/event/json_text.h"
#include "core/policy/mix_duplex_policy_common.h"
#include "core/policy/mix_duplex_process_policy.h"
#include "core/request/dax_audio_conv.h"
#include "core/runtime/log.h"
#include "core/runtime/text_utils.h"
#include "core/runtime/version_utils.h"

namespace convsdk {

using mix_duplex::BoolText;
using mix_duplex::kTag;
using mix_duplex::SteadyClock;

void MixDuplexProcessPolicy::OnMessage(const ConvEvent& event) {
  // Without a host callback the event is dropped before the pipeline, so it moves no session,
  // dialog or connection state either.
  if (parts_.host == nullptr || !parts_.host->PolicyHasEventCallback()) {
    CONV_LOGE(kTag, "conv_engine_callback is null");
    return;
  }
  RunPipeline(event);
}

// Takes one event through checking, state changes, delivery to the host and follow-up work, in
// that order. The steps share one working copy of the event, and a step may rewrite its type or
// dialog state, which the later steps and the host then see.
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
  // The state before the event is read once, under the lock. The steps get this value next to
  // conv_session_state_, which moves while they run, so they can compare where the session was
  // with where it is now.
  const int s0 = conv_session_state_.load();
  ConvEvent e(event, TaskId(), DialogId());
  if (CheckInvalidEventType(e, s0)) return;
  InterruptionPreprocess(e, s0);
  TaskStateProcess(e, s0);
  CallbackEventToUser(e, s0);
  // These two steps run after delivery. The host therefore gets the agent's SpeechContent before
  // any simulated Idle that follows from it.
  UpdateSpeechContentFinished(e);
  InterruptionProcess(e);
  const int type = e.GetMsgType();
  if (type != ConvEvent::kDialogStateChanged && type != ConvEvent::kBinary) {
    CONV_LOGV(kTag, "Updated session state from %s to %s when %s", GetSessionState(s0).c_str(),
              GetSessionState(-1).c_str(), e.GetMsgTypeString(-1));
  }
}

// --- Event pipeline --------------------------------------------------------

bool MixDuplexProcessPolicy::CheckInvalidEventType(ConvEvent event, int session_state) {
  // Output that completes while the user has already begun to speak belongs to a turn that is
  // over. The event is dropped whole, since UpdateConvState would otherwise move SentenceBegin to
  // DataOutputCompleted in the middle of the user's sentence.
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

// Tells a voice interruption from one that was requested. An accept or deny that arrives while the
// session is not Interrupting and the dialog is not Listening is renamed to its voice variant;
// otherwise the event keeps its type.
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
    // The state is read afresh here because the decision concerns where the session is now. If it
    // already stands at output started or completed, going back to the saved state would undo that
    // progress.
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
      // For example, speech that began during DataOutputStarted saved that state and moved the
      // session to SentenceBegin; the denial now puts DataOutputStarted back. UpdateConvState
      // returns early for a voice denial, so the restored value is not overwritten later in the
      // pipeline.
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
      // Tap-to-talk switches voice interruption off and mix-duplex switches it on. Other modes
      // keep the value they had.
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
  // The order matters: UpdateDialogState may rewrite the event and, through
  // HandlePolicyCmdSendHumanSpeech, set the session to SentenceBegin. UpdateConvState returns
  // early for dialog events, so that value survives.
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
      // A failure breaks the connection only if the event is marked as terminating. is_failed_ is
      // set in both cases and is cleared again by the next ConversationStarted.
      if (event.GetTerminate()) is_connected_ = 0;
      break;
    default: break;
  }
}

// Applies a dialog change from the agent: wait for the player if needed, run the side effects of
// the new state, carry out a pending echo canceller reset, and then store the state. In
// push-to-talk a Listening may be turned into Idle on the way to the host.
void MixDuplexProcessPolicy::UpdateDialogState(ConvEvent& event) {
  if (event.GetMsgType() != ConvEvent::kDialogStateChanged) return;
  const int n = event.GetDialogStateChanged();
  const int d = dialog_state_.load();
  // A repeated state skips all of this and just refreshes interruption_policy_. A Listening held
  // back in push-to-talk leaves the dialog at Idle, so the next Listening counts as a change
  // again.
  if (n != d) {
    std::string from = GetDialogState(d);
    std::string to = GetDialogState(n);
    CONV_LOGD(kTag, "ready to change dialog state %s to %s", from.c_str(), to.c_str());
    // The wait comes before ProcessDialogStateChanged, which may clear the audio buffers and open
    // the user's speech. Done the other way round, sound still playing could be recorded into
    // buffers that were just emptied. event_lock_ stays held meanwhile, so later agent events
    // queue behind the wait.
    WaitPlayerStoppedByInterruption(static_cast<ConvDialogState>(n));
    ProcessDialogStateChanged(event, static_cast<ConvDialogState>(n));
    if (aec_reset_pending_) {
      std::string session = GetSessionState(-1);
      CONV_LOGD(kTag, "ready to reset aec engine (%s) with enable_voice_interrupt_future:%s ->",
                session.c_str(), BoolText(enable_voice_interrupt_future));
      std::shared_ptr<AudioEngine> audio = Audio();
      int32_t r = audio ? audio->AecReset(enable_voice_interrupt_future) : kConvErrAecDestroyed;
      // The requested voice interruption setting takes effect here, together with the engine
      // reset. ProcessDialogStateChanged above has still decided about its buffers with the old
      // value.
      enable_voice_interrupt_ = enable_voice_interrupt_future.load();
      CONV_LOGD(kTag, "reset aec engine done, ret:%d, change enable_voice_interrupt_ to %s", r,
                BoolText(enable_voice_interrupt_));
      aec_reset_pending_ = false;
    }
    if (ConvMode() != kModePushToTalk) {
      dialog_state_ = n;
    } else if (n != kConvDialogListening || conv_session_state_ == kStateConversationInterrupting) {
      // Sampled before the speech command below, because a successful one moves the session from
      // Interrupting to SentenceBegin and the test would then no longer hold.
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
      // The event itself is changed, not just the stored state: CallbackEventToUser later delivers
      // this object, so the host is told Idle while the agent is in fact listening.
      event.SetDialogStateChanged(kConvDialogIdle);
      std::string session = GetSessionState(-1);
      std::string dialog = GetDialogState(event.GetDialogStateChanged());
      CONV_LOGI(kTag, "Simulating DialogStateChanged-IDLE(%s), event:%s, response:%s",
                session.c_str(), dialog.c_str(), event.GetAllResponse());
      CONV_LOGI(kTag, "Reset all ringbuf of audio.");
      // Audio gathered before the user presses is not part of the coming turn, so no buffer may
      // keep it.
      ResetAllAudioBuffers();
    }
    std::string now = GetDialogState(-1);
    CONV_LOGD(kTag, "current dialog state is %s", now.c_str());
  }
  // Outside the comparison on purpose of keeping the policy current: it is taken from a dialog
  // event even when the dialog state did not change.
  interruption_policy_ = event.GetInterruptionPolicy();
}

// Holds a change to Listening back until the host's player has stopped. This applies when the
// session is Interrupting and the player still runs, unless voice interruption is on both now and
// in the coming setting; other cases just log why they skip.
void MixDuplexProcessPolicy::WaitPlayerStoppedByInterruption(ConvDialogState new_state) {
  const bool full_voice = enable_voice_interrupt_ && enable_voice_interrupt_future;
  if (new_state == kConvDialogListening && conv_session_state_ == kStateConversationInterrupting &&
      player_action_ == kPlayerStarted && !full_voice) {
    CONV_LOGI(kTag, "Waiting kPlayerStopped ...");
    // The limit is read once, so the deadline and the timeout test below use the same number even
    // if the setting changes during the wait.
    const int limit_ms = player_wait_timeout_ms_.load();
    const auto start = SteadyClock::now();
    {
      // Ends when the player's state says it stopped (the host's
      // PlayerStopped records it before it wakes this wait), not on any
      // wake-up.
      std::unique_lock<std::mutex> lock(player_wait_mutex_);
      // The predicate is tested before sleeping, so a player that stopped just before this point
      // costs no wait, and a spurious wake-up goes back to sleep until the same deadline.
      player_wait_cond_.wait_until(lock, start + std::chrono::milliseconds(limit_ms),
                                   [this] { return player_action_ != kPlayerStarted; });
    }
    // The outcome is judged by elapsed time: with a limit of 1000 ms, waking after 300 ms logs
    // success and waking after 1000 ms logs a timeout. Either way the dialog change goes on.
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

// Carries out what entering a dialog state requires for upload, buffers and recordings.
// dialog_state_ itself still holds the old state here; UpdateDialogState stores the new one after
// this returns.
void MixDuplexProcessPolicy::ProcessDialogStateChanged(const ConvEvent& /*event*/,
                                                       ConvDialogState new_state) {
  const int s = conv_session_state_.load();
  const bool stopping =
      s == kStateConversationStopping || s == kStateConversationStopped || is_stopping_;
  switch (new_state) {
    case kConvDialogThinking:
      // The user's turn is over once the agent thinks, so the upload closes and a speech start
      // still waiting for Listening is cancelled. Responding does the same but leaves p2t_started_
      // alone.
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
      // This stands before the stopping test, so the debug directory is trimmed during a
      // disconnect too. When saving waves is enabled it closes the raw recordings and opens them
      // again, which makes it part of the time a Listening event takes.
      DebugDiskGovernance();
      if (stopping) {
        std::string session = GetSessionState(s);
        CONV_LOGW(kTag, "%s skip ProcessDialogStateChanged", session.c_str());
        break;
      }
      // An accepted voice interruption only sets should_send_human_speech, in InterruptionProcess;
      // the start is sent here when the agent listens. The sending flag keeps a turn that is
      // already open from being started twice.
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
      // The levels are read before the reset below, so the log shows how much audio was waiting at
      // that moment.
      const AudioProcessHandler::BufferLevels levels = GetRingbufLevels();
      CONV_LOGD(kTag,
                "Trigging DialogStateChanged-Listening with remainder mic_ringbuf(%dbytes) "
                "ref_ringbuf(%dbytes) asr_ringbuf(%dbytes) dax_ringbuf(%dbytes)",
                levels.mic, levels.ref, levels.asr, levels.dax);
      // Unless voice interruption is on both now and in the coming setting, audio captured during
      // the agent's turn is dropped. With both on it is kept, because it may hold the start of the
      // user's sentence.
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

// Translates an event into the next session state. A break leads to the store at the end, while a
// return leaves the state alone, which matters where an earlier step of the pipeline has already
// set it.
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
        // Skipped for a repeated SentenceBegin: after DataOutputStarted the first one saves that
        // state, and a second one would replace it with SentenceBegin, leaving a denied
        // interruption nothing useful to return to.
        saved_session_state_ = session_state;
        saved_session_state_valid_ = true;
      }
      next = kStateSentenceBegin;
      break;
    case ConvEvent::kSentenceEnd: next = kStateSentenceEnd; break;
    case ConvEvent::kDataOutputStarted:
      // Output that starts during an interruption must not hide the Interrupting state, because
      // WaitPlayerStoppedByInterruption and UpdateDialogState still test for it when the next
      // dialog change arrives.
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
    // The session state for these replies, where it changes at all, was settled by
    // InterruptionPreprocess earlier in the pipeline.
    case ConvEvent::kRequestAccepted:
    case ConvEvent::kRequestDenied:
    case ConvEvent::kVoiceRequestAccepted:
    case ConvEvent::kVoiceRequestDenied: return;
    default:
      // Types in this range report content and do not move the session. A new event type needs its
      // own case or a place in the range, or else it ends below and sets the session to Idle.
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

// Takes the dialog id from the header of the ConversationStarted response and returns 1 when one
// was stored. In all other cases it returns 0 and the earlier id stays in place.
int MixDuplexProcessPolicy::UpdateSessionId(const ConvEvent& event) {
  if (event.GetMsgType() != ConvEvent::kConversationStarted) return 0;
  Json::Value root;
  if (!JsonText::ParseObject(event.GetAllResponse(), &root)) return 0;
  // Reading a key that is absent yields a JSON null, so a response without a header is turned away
  // by the isObject() test and does not throw.
  const Json::Value& header = root["header"];
  if (!header.isObject()) return 0;
  std::string id;
  // The snake_case key wins if it holds a string; otherwise the camelCase key is tried. A header
  // with "dialog_id" as the number 5 and "dialogId" as "d1" gives "d1".
  if (header.isMember("dialog_id") && header["dialog_id"].isString()) {
    id = header["dialog_id"].asString();
  } else if (header.isMember("dialogId") && header["dialogId"].isString()) {
    id = header["dialogId"].asString();
  }
  if (id.empty()) return 0;
  ConvConfig* config = parts_.config;
  if (config != nullptr) config->SetDialogId(id);
  std::shared_ptr<AudioEngine> audio = Audio();
  // The config receives the id unchanged, while the audio engine gets a form cleaned for use in
  // file names.
  if (audio) audio->UpdateSessionIdForDebug(TextUtils::SanitizeFileComponent(id));
  return 1;
}

void MixDuplexProcessPolicy::CallbackEventToUser(ConvEvent event, int session_state) {
  const int type = event.GetMsgType();
  // Event types outside the public range end here without reaching the host, although the state
  // changes they caused earlier in the pipeline stand.
  if (type > ConvEvent::kAvatarStateChanged || type < 0) return;
  if (type == ConvEvent::kConversationStarted) {
    // One agent event becomes two for the host, with the connection reported before the
    // conversation that runs on it. At the end of a conversation Disconnected likewise precedes
    // the final event.
    ConvEvent connected(ConvEvent::kConnectionConnected);
    DeliverToHost(connected);
    DeliverToHost(event);
    return;
  }
  if (type == ConvEvent::kDataOutputStarted) {
    // Arms the one-time record for the first audio of this output. The first kBinary event clears
    // the flag by exchange, so later blocks of the same output do not log it again.
    first_tts_pending_ = true;
    DeliverToHost(event);
    return;
  }
  if (type == ConvEvent::kConversationCompleted || event.GetTerminate()) {
    ConvEvent disconnected(ConvEvent::kConnectionDisconnected);
    DeliverToHost(disconnected);
  }
  // The agent's own Stopped ends the conversation: the release adds none.
  if (type == ConvEvent::kConversationCompleted) completion_pending_ = false;
  // This uses the state from before the event, because UpdateConvState has already moved
  // conv_session_state_ to Failed or SentenceEnd by now.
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
    // Recognition audio and audio waiting for the channel are discarded with the queued audio
    // messages, so nothing of the ended sentence goes out later. The mic and ref buffers are not
    // in the mask, and the engine's started flag is not touched.
    ResetAudioBuffers(AudioProcessHandler::kAsrBuffer | AudioProcessHandler::kDaxBuffer);
    if (parts_.audio) parts_.audio->DropQueuedMessages();
    speech_upload_open_ = false;
    dax_sending_flag = false;
    should_send_human_speech = false;
  }
  if (type == ConvEvent::kConversationFailed) {
    // UpdateConvState has just replaced Stopping with Failed. Putting Stopping back lets
    // HandlePolicyCmdDestroy recognise the disconnect in progress and finish it with a Completed
    // event.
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

// Detects a push-to-talk turn in which nothing was said, from a finished SpeechContent without
// words, and returns the dialog to Idle at once. Other modes and dialog states are left alone.
void MixDuplexProcessPolicy::UpdateSpeechContentFinished(ConvEvent event) {
  if (ConvMode() != kModePushToTalk || event.GetMsgType() != ConvEvent::kSpeechContent ||
      dialog_state_ != kConvDialogListening) {
    return;
  }
  Json::Value root;
  if (!JsonText::ParseObject(event.GetAllResponse(), &root)) return;
  const Json::Value& payload = root["payload"];
  if (!payload.isObject()) return;
  const Json::Value& finished = payload["finished"];
  // The flag must be a real JSON boolean; a string "true" or a missing field counts as not
  // finished, so partial transcripts do not end the turn.
  if (!finished.isBool() || !finished.asBool()) return;
  const Json::Value& text = payload["text"];
  // A missing or non-string text is treated as no words. So finished true with text "" ends the
  // turn as muted, while finished true with text "hi" returns on the next line and the turn goes
  // on.
  std::string words = text.isString() ? text.asString() : std::string();
  if (!words.empty()) return;
  p2t_muted_ = true;
  ReturnToIdleWithoutSpeech("session_id");
}

// Works on the type as InterruptionPreprocess left it, which is why voice and requested
// interruptions can be told apart here.
void MixDuplexProcessPolicy::InterruptionProcess(ConvEvent event) {
  const int type = event.GetMsgType();
  if (type == ConvEvent::kRequestDenied) {
    CONV_LOGW(kTag, "reject this interruption!!!");
  } else if (type == ConvEvent::kVoiceRequestDenied) {
    CONV_LOGW(kTag, "reject this voice interruption!!!");
  } else if (type == ConvEvent::kVoiceRequestAccepted) {
    // Nothing is sent yet: the request waits for the change to Listening in
    // ProcessDialogStateChanged. A Thinking or Responding state that comes first cancels it, as
    // does the end of the sentence.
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

}  // namespace convsdk
