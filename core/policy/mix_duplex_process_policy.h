// The dialog policy of the conversation core (tap-to-talk, duplex and
// push-to-talk with their interruption rules).
//
// Commands run on the thread that calls them (the engine thread for the
// engine handler's commands). Agent events and the dialog requests sent by
// the listener route enter MixDuplexPolicyOnMessage, which runs each event
// under the policy's event lock:
//   CheckInvalidEventType -> InterruptionPreprocess -> TaskStateProcess ->
//   CallbackEventToUser -> UpdateSpeechContentFinished -> InterruptionProcess.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/audio/audio_process_handler.h"
#include "core/conv_types.h"
#include "core/policy/conv_process_policy.h"

namespace convsdk {

class AudioEngine;

// Listener of the dialog request channel: `policy` is the
// MixDuplexProcessPolicy given as user pointer. The event stays owned by the
// caller.
void MixDuplexPolicyOnMessage(ConvEvent* event, void* policy);

class MixDuplexProcessPolicy : public ConvProcessPolicy {
 public:
  MixDuplexProcessPolicy(const PolicyParts& parts, bool enable_voice_interrupt);
  ~MixDuplexProcessPolicy() override;

  void HandleMessage(EasyMessage& msg) override;

  int32_t HandlePolicyCmdInit(EasyMessage& msg) override;
  int32_t HandlePolicyCmdDestroy(EasyMessage& msg) override;
  int32_t HandlePolicyCmdPushData(EasyMessage& msg) override;
  int32_t HandlePolicyCmdPushDataToEngine(EasyMessage& msg) override;
  int32_t HandlePolicyCmdPushRef(EasyMessage& msg) override;
  int32_t HandlePolicyCmdPushRefToEngine(EasyMessage& msg) override;
  int32_t HandlePolicyCmdStartEngine(EasyMessage& msg) override;
  int32_t HandlePolicyCmdStopEngine(EasyMessage& msg) override;
  int32_t HandlePolicyCmdSendHumanSpeech(EasyMessage& msg) override;
  int32_t HandlePolicyCmdStopHumanSpeech(EasyMessage& msg) override;
  int32_t HandlePolicyCmdHumanRequestToSpeak(EasyMessage& msg) override;
  int32_t HandlePolicyCmdHumanListeningStarted(EasyMessage& msg) override;
  int32_t HandlePolicyCmdHumanListeningEnded(EasyMessage& msg) override;
  int32_t HandlePolicyAvatarStateChanged(EasyMessage& msg) override;
  int32_t HandlePolicyUpdateDaxParameters(EasyMessage& msg) override;
  int32_t HandlePolicyUpdateCustomDaxParameters(EasyMessage& msg) override;
  int32_t HandlePolicyCmdRequestToRespond(EasyMessage& msg) override;
  int32_t HandlePolicyCmdGetResponse(EasyMessage& msg) override;

  int32_t DebugDiskGovernance() override;
  void TaskStateProcess(ConvEvent& event, int session_state) override;
  void InterruptionPreprocess(ConvEvent& event, int session_state) override;
  void InterruptionProcess(ConvEvent event) override;
  void CallbackEventToUser(ConvEvent event, int session_state) override;
  void UpdateSpeechContentFinished(ConvEvent event) override;

  std::string GetSessionState(int state = -1) override;
  std::string GetDialogState(int state = -1) override;

  int32_t CheckTaskState(const std::string& task) override;
  int32_t CheckAction(const std::string& action) override;
  bool CheckInvalidEventType(ConvEvent event, int session_state) override;

  // The whole pipeline for one event (the listener route); nothing without
  // a host event callback.
  void OnMessage(const ConvEvent& event);

  // Pipeline helpers.
  void UpdateConnection(const ConvEvent& event);
  void UpdateDialogState(ConvEvent& event);
  void UpdateConvState(const ConvEvent& event, int session_state);
  int UpdateSessionId(const ConvEvent& event);
  void ProcessDataSavingForDebug(const ConvEvent& event);
  // Opens the raw microphone and reference recordings of the current dialog
  // (nothing before the dialog id is known).
  void OpenRawRecordings();
  void WaitPlayerStoppedByInterruption(ConvDialogState new_state);
  void ProcessDialogStateChanged(const ConvEvent& event, ConvDialogState new_state);

  // The simulated Idle event text: {"header":{"namespace":"Conversation",
  // "name":"DialogStateChanged","request_id":<task id>},"payload":{"state":
  // "Idle",<id_key>:<dialog id>}} (no blanks, no newline, ids JSON-escaped).
  static std::string BuildSimulatedIdleText(const std::string& task_id, const std::string& id_key,
                                            const std::string& dialog_id);

  // Player-wait limit (800 ms by default).
  void SetPlayerWaitTimeoutMs(int ms) { player_wait_timeout_ms_ = ms; }
  // Audio hand-over wait limit (2000 ms by default).
  void SetAudioWaitTimeoutMs(int ms) { audio_wait_timeout_ms_ = ms; }

 private:
  // The work of HandleMessage (under the message lock).
  void DispatchMessage(EasyMessage& msg);
  // A dialog request goes straight to the host; every other event runs the
  // pipeline under the event lock.
  void RunPipeline(const ConvEvent& event);
  std::shared_ptr<AudioEngine> Audio();
  std::string TaskId();
  std::string DialogId();
  int32_t ConvMode();
  void DeliverToHost(ConvEvent& event);
  void ResetAllAudioBuffers();
  void ResetAudioBuffers(unsigned which);
  AudioProcessHandler::BufferLevels GetRingbufLevels();
  int32_t HandOverToAudioThread(EasyMessage& msg, int what, bool ref);
  int32_t TakeTextCopy(EasyMessage& msg, std::string* out);
  // A text command: takes the text copy of `msg` and hands it to `send` of
  // the request channel (`without_channel` when there is none); 11 without a
  // copy.
  int32_t RunTextCommand(EasyMessage& msg, int32_t (DaxAudioConv::*send)(const std::string&),
                         int32_t without_channel);
  void ReturnToIdleWithoutSpeech(const char* id_key);

  std::atomic<int> player_wait_timeout_ms_{800};
  std::atomic<int> audio_wait_timeout_ms_{2000};
};

}  // namespace convsdk
