// Dialog policy interface: the state keeper and gatekeeper of one engine.
//
// The policy holds the session state, the dialog state and the connection,
// interruption and push-to-talk flags. The engine asks it whether a host
// operation may run now (CheckTaskState), the audio path asks it where a
// block of audio may go (CheckAction), the engine handler runs its commands,
// and agent events pass its event pipeline (MixDuplexPolicyOnMessage).
//
// Its state (PolicyState) is one record that the policy owns and the engine
// reads and writes through state(). The saved dialog-state event and the raw
// recordings have their own locks and are reached through the accessors
// below. The policy reaches the engine only through the PolicyParts it is
// made with.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "core/event/conv_event.h"
#include "core/policy/policy_host.h"
#include "core/policy/policy_state.h"
#include "core/runtime/easy_handler.h"
#include "core/runtime/easy_message.h"
#include "core/runtime/handler_thread.h"
#include "core/runtime/open_files.h"

namespace convsdk {

class EasyLooper;

class ConvProcessPolicy : public EasyHandler,
                          public std::enable_shared_from_this<ConvProcessPolicy>,
                          protected PolicyState {
 public:
  explicit ConvProcessPolicy(const PolicyParts& parts);
  ~ConvProcessPolicy() override;

  ConvProcessPolicy(const ConvProcessPolicy&) = delete;
  ConvProcessPolicy& operator=(const ConvProcessPolicy&) = delete;

  // Runs on "conv_policy_thread"; the base does nothing.
  void HandleMessage(EasyMessage& msg) override;

  // Commands (run on the calling thread, normally "conv_engine_thread").
  virtual int32_t HandlePolicyCmdInit(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyCmdDestroy(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyCmdPushData(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyCmdPushDataToEngine(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyCmdPushRef(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyCmdPushRefToEngine(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyCmdStartEngine(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyCmdStopEngine(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyCmdSendHumanSpeech(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyCmdStopHumanSpeech(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyCmdHumanRequestToSpeak(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyCmdHumanListeningStarted(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyCmdHumanListeningEnded(EasyMessage& msg) = 0;
  // The next five take ownership of the malloc'ed text copy in data1 and
  // free it; without one they return 11.
  virtual int32_t HandlePolicyAvatarStateChanged(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyUpdateDaxParameters(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyUpdateCustomDaxParameters(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyCmdRequestToRespond(EasyMessage& msg) = 0;
  virtual int32_t HandlePolicyCmdGetResponse(EasyMessage& msg) = 0;

  // Event pipeline steps. `session_state` is the session state read when
  // the event entered the pipeline.
  virtual int32_t DebugDiskGovernance() = 0;
  virtual void TaskStateProcess(ConvEvent& event, int session_state) = 0;
  virtual void InterruptionPreprocess(ConvEvent& event, int session_state) = 0;
  virtual void InterruptionProcess(ConvEvent event) = 0;
  // The only way pipeline events reach the host.
  virtual void CallbackEventToUser(ConvEvent event, int session_state) = 0;
  virtual void UpdateSpeechContentFinished(ConvEvent event) = 0;

  // Names of a session / dialog state; a negative value means the current one.
  virtual std::string GetSessionState(int state = -1) = 0;
  virtual std::string GetDialogState(int state = -1) = 0;

  // 0 go on, 55 invalid state, 56 already done, 58 skip, 64 interrupt
  // denied, 65 interrupt accepted without a request.
  virtual int32_t CheckTaskState(const std::string& task) = 0;
  // 1 yes, 0 no.
  virtual int32_t CheckAction(const std::string& action) = 0;
  virtual bool CheckInvalidEventType(ConvEvent event, int session_state) = 0;

  // --- Saved dialog-state event (the Listening held back in push-to-talk).
  ConvEvent GetSavedDialogStateEvent();
  void SetSavedDialogStateEvent(const ConvEvent& event);

  // --- Raw recordings ("ori_mic_si_", "ori_ref_si_" and "recv_" files).
  // Opened, closed and appended under one mutex; appending to a closed
  // recording does nothing.
  void AppendRawMicData(const char* data, int len);
  void AppendRawRefData(const char* data, int len);
  void AppendAgentAudioData(const char* data, int len);
  bool IsRawMicRecording();
  bool IsAgentAudioRecording();
  void CloseRawRecordings();
  void CloseAgentAudioRecording();
  void CloseAllRecordings();
  // Open the recording at `path` for binary appending (closing it first).
  bool OpenRawMicRecording(const std::string& path);
  bool OpenRawRefRecording(const std::string& path);
  bool OpenAgentAudioRecording(const std::string& path);

  // --- Player wait: the engine handler calls this when the player stopped.
  void NotifyPlayerStopped();
  // The host's PlayerStopped, on its own thread: records the player state
  // and wakes a pipeline waiting for the player to stop, which needs the
  // player-stopped command on the engine thread no more (that thread is the
  // one waiting).
  void RecordPlayerStopped();

  // Steps 1-6 of the quit protocol for "conv_policy_thread" (the release
  // message through `looper`, bounded by `limit`).
  QuitResult RequestQuit(const std::shared_ptr<HandlerThread>& thread,
                         const std::shared_ptr<EasyLooper>& looper,
                         std::chrono::milliseconds limit);

  // The policy's state record.
  PolicyState& state() { return *this; }
  const PolicyState& state() const { return *this; }

 protected:
  PolicyParts parts_;

  // Player wait (the event pipeline waits, the engine handler notifies).
  std::mutex player_wait_mutex_;
  std::condition_variable player_wait_cond_;
  // Serialises whole event-pipeline runs.
  std::mutex event_lock_;
  // Taken by HandleMessage; the quit protocol holds it while it posts the
  // release message and waits on release_cond_.
  std::mutex message_lock_;
  std::condition_variable init_cond_;
  std::condition_variable release_cond_;
  std::condition_variable engine_cond_;  // start and stop engine
  std::condition_variable push_data_cond_;
  std::condition_variable push_data_to_engine_cond_;
  std::condition_variable speech_cond_;
  std::condition_variable request_to_speak_cond_;
  std::condition_variable listening_started_cond_;
  std::condition_variable listening_ended_cond_;
  std::atomic<int32_t> message_result_{0};

 private:
  std::mutex saved_event_mutex_;
  ConvEvent saved_dialog_state_event_;

  std::mutex record_mutex_;
  RecordingStream raw_ref_stream_;
  RecordingStream raw_mic_stream_;
  RecordingStream agent_audio_stream_;
};

}  // namespace convsdk
