// The dialog policy's commands: the messages of "conv_policy_thread" and
// the commands the engine handler runs on "conv_engine_thread".
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
#include "core/runtime/nthread.h"

namespace convsdk {

using mix_duplex::kTag;

// --- HandleMessage ("conv_policy_thread") ----------------------------------

void MixDuplexProcessPolicy::HandleMessage(EasyMessage& msg) {
  // The lock stays held for the whole dispatch, including a hand-over to the audio thread that may
  // wait up to audio_wait_timeout_ms_. A handler that takes long therefore delays whoever else
  // needs message_lock_.
  std::lock_guard<std::mutex> lock(message_lock_);
  // Nothing leaves "conv_policy_thread": a failing message wakes every
  // waiter with the failure.
  try {
    DispatchMessage(msg);
  } catch (...) {
    CONV_LOGE(kTag, "policy message %d failed", msg.what);
    message_result_ = kConvErrNoMemory;
    // A throwing handler never reaches the notify of its own condition, and this block does not
    // work out which command was running. Waking all the conditions covers whichever one its
    // sender waits on.
    for (std::condition_variable* cond :
         {&init_cond_, &release_cond_, &engine_cond_, &push_data_cond_, &push_data_to_engine_cond_,
          &speech_cond_, &request_to_speak_cond_, &listening_started_cond_,
          &listening_ended_cond_}) {
      cond->notify_all();
    }
  }
}

// Maps the numeric message id to one handler, keeps the handler's return value in message_result_
// and then notifies the condition that belongs to the command. HandleMessage calls it with
// message_lock_ held.
void MixDuplexProcessPolicy::DispatchMessage(EasyMessage& msg) {
  message_result_ = 0;
  // The handler call is written as an argument, so it has finished before this body starts. The
  // result is stored ahead of the notify, so that a woken waiter finds the new value and not the 0
  // set above.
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
      // The destroy handler runs first, so a final Completed event is handed to the host while
      // this thread is still in its loop. The exit request comes after that.
      int32_t r = HandlePolicyCmdDestroy(msg);
      // The release ends the thread it runs on.
      if (NThread* thread = NThread::Current()) thread->RequestExit();
      run(label, release_cond_, r, true);
      break;
    }
    // Messages 2 and 3 end in the same hand-over to the audio thread, but 2 filters out empty data
    // first while 3 passes the message on as it is. They also notify different conditions.
    case 2: run(nullptr, push_data_cond_, HandlePolicyCmdPushData(msg), false); break;
    case 3:
      run(nullptr, push_data_to_engine_cond_, HandlePolicyCmdPushDataToEngine(msg), false);
      break;
    // Start (7) and stop (8) share engine_cond_, just as messages 9 and 10 share speech_cond_. A
    // wake-up alone does not tell which of the two commands has finished.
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
  // The listener carries this object as a raw pointer, so the policy has to outlive any call the
  // request channel may still make through it.
  listener.callback = MixDuplexPolicyOnMessage;
  listener.user_data = this;
  dax->Initialize(listener, config->GetDaxConfig(), parts_.host);
  return 0;
}

// Ends the conversation towards the host with at most one Completed event per call. The event goes
// out if the session is still Stopping or if completion_pending_ is set, and both facts are
// consumed in the same step that tests them.
int32_t MixDuplexProcessPolicy::HandlePolicyCmdDestroy(EasyMessage& /*msg*/) {
  int expected = kStateConversationStopping;
  const bool stopping =
      conv_session_state_.compare_exchange_strong(expected, kStateConversationStopped);
  // Agent events handled after the disconnect set Stopping (they were
  // queued before its Stop) may have moved the session state on; the Stop
  // that went out still ends the conversation, once.
  const bool pending = completion_pending_.exchange(false);
  // For example, a late SentenceEnd may have moved Stopping on, so the exchange fails, but the
  // pending flag still brings the event. If the agent's own Completed came first, the state is
  // Stopped and CallbackEventToUser has cleared the flag, so neither holds and the host gets no
  // second one.
  if (stopping || pending) {
    conv_session_state_ = kStateConversationStopped;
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

// Passes the message to the audio thread under the given id and waits for the outcome, bounded by
// audio_wait_timeout_ms_. The ref argument selects nothing but the log text; what decides the kind
// of data.
int32_t MixDuplexProcessPolicy::HandOverToAudioThread(EasyMessage& msg, int what, bool ref) {
  const std::shared_ptr<AudioProcessHandler>& handler = parts_.audio;
  if (!handler) return kConvErrInitTimeout;
  const AudioProcessHandler::HandOverResult r =
      handler->HandOver(what, msg, audio_wait_timeout_ms_.load());
  // A missing thread or a timeout is merely logged here. The caller learns of it through r.result,
  // which is returned in these cases too.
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
  // An empty reference block counts as success and never reaches the audio thread, so no time is
  // spent waiting for it.
  if (msg.len1 == 0) return 0;
  return HandlePolicyCmdPushRefToEngine(msg);
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdPushRefToEngine(EasyMessage& msg) {
  return HandOverToAudioThread(msg, MSG_AUDIO_CMD_UPDATE_REF, true);
}

// Starting twice is harmless: the second call returns 0 before the buffer reset below, so audio
// already collected by a running engine is not thrown away.
int32_t MixDuplexProcessPolicy::HandlePolicyCmdStartEngine(EasyMessage& /*msg*/) {
  if (audio_engine_started_) {
    CONV_LOGD(kTag, "Audio Engine has started.");
    return 0;
  }
  // The local shared_ptr keeps the engine alive during Start even if the member it came from is
  // replaced meanwhile. An empty pointer is reported as kConvErrAecDestroyed.
  std::shared_ptr<AudioEngine> audio = Audio();
  int32_t r = audio ? audio->Start(enable_voice_interrupt_) : kConvErrAecDestroyed;
  if (r != 0) {
    CONV_LOGE(kTag, "Audio Engine start failed(%d)", r);
  } else {
    audio_engine_started_ = true;
    CONV_LOGD(kTag, "vad engine start success.");
  }
  CONV_LOGD(kTag, "ready to reset ringbuffer of mic&ref&vad&asr");
  // The reset follows a failed start as well as a successful one. The dax buffer is not in the
  // mask, so its contents stay.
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
  // After a failed stop the started flag stays true. A later stop command then tries again, while
  // a start command returns early because the engine still counts as running.
  if (r != 0) {
    CONV_LOGE(kTag, "Audio Engine stop failed(%d)", r);
  } else {
    audio_engine_started_ = false;
  }
  return r;
}

// Asks the channel to begin the user's speech. It runs for message 9 and is also called directly
// by UpdateDialogState and ProcessDialogStateChanged, which pass an empty message because the
// argument is not used.
int32_t MixDuplexProcessPolicy::HandlePolicyCmdSendHumanSpeech(EasyMessage& /*msg*/) {
  DaxAudioConv* dax = parts_.requests;
  int32_t r = dax != nullptr ? dax->SendHumanSpeech() : kConvErrTimeout;
  // Only push-to-talk opens the upload and moves the session here; in other modes the channel's
  // result is all that comes back. The SentenceBegin event goes straight to the host without
  // passing through RunPipeline, so saved_session_state_ is not touched by it.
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

// Ends a push-to-talk turn that held no words, and tells the host with a simulated change to Idle.
// The callers differ in id_key: "dialog_id" when the user stops speaking, "session_id" when an
// empty final transcript arrives.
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
  // The upload is closed before the host is told, so a host that reacts to Idle at once finds the
  // flags, states and buffers already settled.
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
    // p2t_muted_ is set by UpdateSpeechContentFinished for an empty final transcript. If that
    // method has already put the dialog back to Idle, the Listening test fails here and the
    // simulated Idle is not sent twice.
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
  // The action text decides: after an accepted "Push2Talk" request the upload is closed, so audio
  // of the earlier turn is not sent on. Any other action leaves both flags alone.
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

// Moves the text out of the message's raw buffer and frees that buffer, so the sender must have
// allocated it with malloc or a relative and must not use it afterwards. A null buffer gives
// kConvErrNoMemory and leaves the output as it was.
int32_t MixDuplexProcessPolicy::TakeTextCopy(EasyMessage& msg, std::string* out) {
  if (msg.data1 == nullptr) return kConvErrNoMemory;
  const char* text = reinterpret_cast<const char*>(msg.data1);
  // With a positive length the copy ends at the first NUL or at the length, whichever comes first:
  // 8 bytes starting with "ab" and a NUL give "ab". Without a length the text must be
  // NUL-terminated.
  if (msg.len1 > 0) {
    out->assign(text, strnlen(text, static_cast<size_t>(msg.len1)));
  } else {
    out->assign(text);
  }
  std::free(msg.data1);
  msg.data1 = nullptr;
  return 0;
}

// Shared body of the text commands: the caller names the channel method to run and the error to
// report when there is no channel. The text is taken before the channel is tested, so the buffer
// is released in both cases.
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
  // With no channel this command reports kConvErrTimeout, as the speech commands do, whereas the
  // other text commands report kConvErrInvalidParam.
  return RunTextCommand(msg, &DaxAudioConv::SendRequestToRespond, kConvErrTimeout);
}

int32_t MixDuplexProcessPolicy::HandlePolicyCmdGetResponse(EasyMessage& msg) {
  return RunTextCommand(msg, &DaxAudioConv::ParseAndPushResponse, kConvErrInvalidParam);
}

}  // namespace convsdk
