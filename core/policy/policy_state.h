// The dialog policy's state: one record, owned by the policy.
//
// The session and dialog states and the connection, interruption and
// push-to-talk flags are read and written by the engine and its command
// handler (through ConvProcessPolicy::state()), by the audio path (through
// the engine) and by the policy itself, from several threads (the engine
// thread, the audio process thread, the host's thread), so every member is
// atomic.
#pragma once

#include <atomic>
#include <cstdint>

namespace convsdk {

struct PolicyState {
  std::atomic<int32_t> conv_session_state_{0};          // ConvSessionState
  std::atomic<int32_t> saved_session_state_{0};         // restored by a denied voice interruption
  std::atomic<bool> saved_session_state_valid_{false};  // saved_session_state_ was recorded
  std::atomic<bool> first_tts_pending_{true};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> audio_engine_started_{false};
  std::atomic<bool> aec_enabled_{false};  // set once the echo canceller exists
  std::atomic<bool> vad_enabled_{false};  // no voice-activity engine: never set
  std::atomic<bool> enable_voice_interrupt_{false};
  std::atomic<bool> enable_voice_interrupt_future{false};
  std::atomic<bool> aec_reset_pending_{false};
  std::atomic<bool> speech_upload_open_{false};
  std::atomic<bool> dax_sending_flag{false};
  std::atomic<bool> should_send_human_speech{false};
  std::atomic<int32_t> dialog_state_{0};         // ConvDialogState
  std::atomic<int32_t> interruption_policy_{0};  // ConvInterruptionPolicy
  std::atomic<int32_t> is_connected_{0};
  std::atomic<int32_t> mic_action_{1};     // kMicStopped
  std::atomic<int32_t> player_action_{3};  // kPlayerStopped
  std::atomic<int32_t> app_action_{5};     // kAppEnterForeground
  std::atomic<bool> muted_{false};
  std::atomic<bool> is_stopping_{false};
  // A disconnect's Stop request went out and no ConversationCompleted has
  // reached the host since: the policy's release delivers it, whatever
  // session state the agent's last events left.
  std::atomic<bool> completion_pending_{false};
  std::atomic<bool> is_failed_{false};
  std::atomic<bool> p2t_started_{false};
  std::atomic<bool> p2t_muted_{false};
};

}  // namespace convsdk
