// The dialog engine of one connection.
//
// The entry object creates one ConvEngine per connect and deletes it after
// the disconnect. The engine owns the three core threads
// ("conv_engine_thread", "audio_process_thread", "conv_policy_thread"),
// their handlers, the dialog policy, the dialog request channel and the
// audio engine. Every host operation becomes a command (MSG_CONV_CMD_*)
// that runs on "conv_engine_thread" while the calling thread waits for it
// with the command's own time limit.
//
// Who plugs in where:
//   - ConvEngineHandler (the engine thread's handler, a part of the engine)
//     runs every command under cv_lock_ and finishes it with
//     FinishCommand().
//   - The dialog policy is made in CreatePolicy() (Initialize) with the
//     engine's PolicyParts and is asked CheckTaskState() before each
//     operation; its state record is read and written through state().
//   - The dialog request channel dax_audio_conv_ is held by value; the
//     engine is its DaxAudioConvHost (and the policy's PolicyHost).
//   - The audio process handler is made in the constructor with the engine
//     as its AudioPathHost; it owns the audio engine, which CreateAudioEngine()
//     (Initialize) makes and hands to it. The audio side reads only the
//     AudioSettings copied from conv_config_ at each initialise and connect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/audio/audio_host.h"
#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/engine/conv_engine_options.h"
#include "core/policy/policy_host.h"
#include "core/request/dax_audio_conv.h"
#include "core/runtime/easy_message.h"
#include "core/runtime/test_access.h"

namespace convsdk {

class AudioEngine;
class AudioProcessHandler;
class ConvEngineHandler;
class ConvEvent;
class ConvProcessPolicy;
class EasyLooper;
class HandlerThread;

// Commands of "conv_engine_thread" (EasyMessage::what).
enum ConvEngineCmd : int32_t {
  MSG_CONV_CMD_INIT = 0,
  MSG_CONV_CMD_DESTROY = 1,
  MSG_CONV_CMD_CONNECT = 2,
  MSG_CONV_CMD_START = 3,
  MSG_CONV_CMD_STOP = 4,
  MSG_CONV_CMD_SEND_HUMAN_SPEECH = 5,
  MSG_CONV_CMD_STOP_HUMAN_SPEECH = 6,
  MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK = 7,
  MSG_CONV_CMD_HUMAN_LISTENING_STARTED = 8,
  MSG_CONV_CMD_HUMAN_LISTENING_ENDED = 9,
  MSG_CONV_CMD_PUSH_DATA = 10,
  MSG_CONV_CMD_PUSH_REF = 11,
  MSG_CONV_CMD_AVATAR_STATE_CHANGED = 12,
  MSG_CONV_CMD_UPDATE_DAX_PARAMETERS = 13,
  MSG_CONV_CMD_UPDATE_CUSTOM_DAX_PARAMETERS = 14,
  MSG_CONV_CMD_REQUEST_TO_RESPOND = 15,
  MSG_CONV_CMD_TRIGGER_AEC_APPLY_SCALE = 16,
  MSG_CONV_CMD_GET_RESPONSE_FROM_USER = 17,
  MSG_CONV_CMD_MAX = MSG_CONV_CMD_GET_RESPONSE_FROM_USER,
};

class ConvEngine : public PolicyHost, public AudioPathHost {
 public:
  using EventCallback = void (*)(ConvEvent* event, void* user_data);
  using LogCallback = void (*)(ConvLogLevel level, const char* line, void* user_data);

  ConvEngine(EventCallback on_event, LogCallback on_log, void* user_data);
  ~ConvEngine() override;
  ConvEngine(const ConvEngine&) = delete;
  ConvEngine& operator=(const ConvEngine&) = delete;

  // --- Host operations (int32 codes of the shared numbering). -------------
  int32_t Initialize(ConvConfig& config);
  int32_t Uninitialize();
  int32_t Connect(ConvConfig& config);
  int32_t Disconnect();
  int32_t Interrupt(const std::string& source);
  int32_t UpdateAudioData(const char* data, int32_t len, uint64_t timestamp_ms);
  int32_t UpdateRefData(const char* data, int32_t len, uint64_t timestamp_ms);
  int32_t UpdateResponseData(const char* json);
  int32_t GetResponse(const char* json);
  int32_t SetAction(ConvAction action);
  int32_t GetState(StateType type);
  int32_t UpdateMessage(const char* json);

  // --- Settings. Set before Initialize. ------------------------------------
  void SetOptions(const ConvEngineOptions& options);
  const ConvEngineTimeouts& timeouts() const { return options_.timeouts; }

  // Delivers `event` through the host's event callback on the calling
  // thread (nothing without a callback).
  void DeliverEvent(ConvEvent& event);
  EventCallback event_callback() const { return event_callback_; }
  void* user_data() const { return user_data_; }
  LogCallback log_callback() const { return log_callback_; }

  // The dialog policy (null before Initialize); the entry object asks it
  // whether a second connect may replace this engine.
  ConvProcessPolicy* policy() const { return conv_process_policy_.get(); }

  // Releases what a queued engine command owns (the text copy in data1 of
  // the text commands). Used when commands are removed unhandled.
  static void FreeCommandMessage(EasyMessage& message);

  // --- DaxAudioConvHost / PolicyHost ---------------------------------------
  int32_t DaxConnectionState() override;
  std::string DaxTaskId() override;
  std::string DaxDialogId() override;
  void DaxCallbackEventToUser(const ConvEvent& event) override;
  bool PolicyHasEventCallback() override;
  void PolicyDeliverEvent(ConvEvent& event) override;

  // --- AudioPathHost ---------------------------------------------------------
  int32_t AudioCheckAction(const std::string& action) override;
  int32_t AudioDialogState() override;
  std::string AudioSessionStateName() override;
  std::string AudioDialogId() override;
  void AudioDeliverEvent(ConvEvent& event) override;

 private:
  // The engine thread's handler is a part of the engine.
  friend class ConvEngineHandler;
  friend struct TestAccess<ConvEngine>;

  struct WaitResult {
    bool timed_out = false;
    int32_t result = 0;
  };

  // Called by the engine handler under cv_lock_ when a command ends: stores
  // `result` in handler_result_ and, when the command has a waiter, as that
  // waiter's result, then notifies `cond`.
  void FinishCommand(const EasyMessage& message, int32_t result, std::condition_variable& cond);
  // The condition a command notifies (the command table).
  std::condition_variable& CommandCondition(int32_t what);
  // Runs the command hook of the options (engine thread, under cv_lock_).
  void RunCommandHook(const EasyMessage& message);

  // Starts "audio_process_thread" / "conv_policy_thread" and keeps their
  // loopers (engine thread, INIT). 0 or the start code.
  int32_t StartAudioProcessThread();
  int32_t StartPolicyThread();
  // Stops them by the quit protocol (release message `what` 1, bounded wait,
  // RequestExit on a time-out, join) and drops their loopers. Safe to call
  // when a thread never started or has ended.
  void StopAudioProcessThread();
  void StopPolicyThread();

  // Creation points.
  void CreateAudioEngine();
  int32_t CreatePolicy(int32_t mode);
  // Copies the audio settings out of conv_config_ for the audio path.
  void PublishAudioSettings();
  std::shared_ptr<AudioEngine> GetAudioEngine();

  // Posts `message` for the engine handler and waits for its own result
  // (matched by sequence number, so a spurious wake-up or another command's
  // notification is not taken for it), with cv_lock_ held by `lock`
  // (released while waiting). Timed out when the result is not in or the
  // monotonic elapsed time reached the limit; a limit of 0 or less times out
  // at once (after posting). A command that cannot be posted times out at
  // once.
  WaitResult CommandWait(std::unique_lock<std::mutex>& lock, EasyMessage message, int32_t limit_ms);
  // Posts without waiting; a message that cannot be delivered (no running
  // engine thread) is released. True when posted.
  bool PostCommand(EasyMessage message);
  bool EngineThreadAccepting();
  bool AnyThreadRunning();
  // Stops every thread still running, whatever the session state says, and
  // releases what queued commands still own: DESTROY on the engine thread
  // when it still takes commands, otherwise (or when DESTROY never ran) the
  // same work on the calling thread once the engine thread has ended.
  void TeardownThreads();
  // Makes the malloc'ed text copy of a text command (data1/len1). False on
  // allocation failure.
  static bool MakeTextCopy(const char* text, EasyMessage* message);
  // UpdateAudioData (`mic`) and UpdateRefData: the gate, the raw recording,
  // the transfer buffer and the byte count posted to the engine thread.
  // The host's bytes form one stream per side: the last byte of an odd
  // count waits for the next call of that side, so the samples stay
  // aligned. A call larger than the transfer buffer takes nothing (53); a
  // call that had to drop unread older audio returns 63.
  int32_t PushHostAudio(bool mic, const char* data, int32_t len, uint64_t timestamp_ms);
  // The stop-speech / push-to-talk waits of SetAction.
  int32_t SpeechCommandWait(int32_t what, const char* name);
  int32_t StartHumanSpeech();
  std::string SessionStateName();
  std::string DialogStateName();
  bool HasPolicy();
  // Takes the caller's configuration as the engine's own (under cv_lock_,
  // so that no command reads it half-assigned) and publishes the audio
  // settings.
  void AdoptConfig(const ConvConfig& config);

  // One side of the host's audio (microphone or reference).
  struct HostAudioSide {
    std::mutex mutex;
    bool has_carry = false;  // the last byte of an odd-sized call waits
    char carry = 0;
  };

  EventCallback event_callback_;
  void* user_data_;
  LogCallback log_callback_;
  ConvEngineOptions options_;

  // cv_lock_ is the command lock: the handler holds it for every command,
  // a waiting operation holds it except while it waits.
  std::mutex cv_lock_;
  std::mutex engine_mutex_;  // reserved
  std::condition_variable cv_init_;
  std::condition_variable cv_destroy_;
  std::condition_variable cv_connect_;
  std::condition_variable cv_start_;
  std::condition_variable cv_listening_started_;
  std::condition_variable cv_listening_ended_;
  std::condition_variable cv_stop_;
  std::condition_variable cv_push_data_;
  std::condition_variable cv_push_ref_;
  std::condition_variable cv_general_;

  // The engine's configuration (a copy of the caller's, made in Initialize
  // and Connect).
  ConvConfig conv_config_;
  // The dialog request channel.
  DaxAudioConv dax_audio_conv_;

  std::mutex api_mutex_;

  std::shared_ptr<ConvEngineHandler> conv_engine_handler_;
  std::shared_ptr<EasyLooper> conv_engine_looper_;
  std::shared_ptr<HandlerThread> conv_engine_thread_;
  std::shared_ptr<AudioProcessHandler> audio_process_handler_;
  std::shared_ptr<HandlerThread> audio_process_thread_;
  std::shared_ptr<ConvProcessPolicy> conv_process_policy_;
  std::shared_ptr<HandlerThread> conv_policy_thread_;
  std::shared_ptr<EasyLooper> conv_policy_looper_;

  // Written by the handler under cv_lock_ (0 at the start of every command,
  // then its result).
  int32_t handler_result_ = 0;

  // Results of waited commands by sequence number (the message's param3),
  // guarded by cv_lock_. A waiter registers before posting and removes its
  // entry when it stops waiting; FinishCommand fills registered entries.
  struct PendingResult {
    bool done = false;
    int32_t result = 0;
  };
  std::unordered_map<int32_t, PendingResult> pending_results_;
  int32_t next_sequence_ = 0;
  // DESTROY has run (guarded by cv_lock_); reset by Initialize.
  bool destroy_done_ = false;

  HostAudioSide mic_side_;
  HostAudioSide ref_side_;
};

}  // namespace convsdk
