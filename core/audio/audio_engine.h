// The audio engine: owner of the echo canceller.
//
// It creates the echo canceller with the audio settings, hands it the framed
// microphone/reference pairs and the player and reset notices, and turns
// every processed frame that comes back (16-bit stereo: the cleaned signal
// left, the recognition tap right) into a UserBinary event for the host,
// keeping the channel that "channel_select" names.
//
// All operations run synchronously on the caller's thread. Public operations
// take the API mutex; every call into the echo canceller happens under the
// echo-canceller mutex. Processed frames arrive on the echo canceller's
// worker thread, which never takes either mutex (it reads its settings
// under a mutex of their own).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/audio/aec_port.h"
#include "core/audio/audio_settings.h"
#include "core/runtime/easy_handler.h"
#include "core/runtime/easy_message.h"

namespace convsdk {

class AudioPathHost;

// Parameters of HandleAecCmdCreate, taken from the audio settings.
struct AecCreateRequest {
  std::string workspace;
  bool enable_aec = true;
  int mic_sample_rate = 16000;
  int ref_sample_rate = 48000;
  int callback_frame_ms = 10;
  int tolerate_delay_ms = 200;
  bool save_audio = false;
  std::string dialog_id;
  std::string debug_path;
  std::string mode = "Avatar";
};

class AudioEngine : public EasyHandler {
 public:
  // Tolerated microphone delay handed to the echo canceller (ms).
  static constexpr int kTolerateDelayMs = 200;

  // `host` (not owned) receives the processed frames and answers the
  // output gate; `factory` makes the echo canceller (empty: the front
  // end's).
  explicit AudioEngine(AudioPathHost* host, AecFactory factory = nullptr);
  ~AudioEngine() override;

  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Does nothing: every operation runs on the caller's thread.
  void HandleMessage(EasyMessage& msg) override;

  // Keeps `settings` and creates the echo canceller from them. Returns
  // Create's code.
  int32_t Initialize(const AudioSettings& settings);
  // Replaces the settings the output and the apply scale read (a connect).
  void UpdateSettings(const AudioSettings& settings);
  // Destroys the echo canceller (its worker is stopped and joined). 0.
  int32_t Uninitialize();
  // Echo-canceller reset with the policy's enable_voice_interrupt_ (Start)
  // or enable_voice_interrupt_future (AecReset); 0, or 142 without an echo
  // canceller.
  int32_t Start(bool voice_interrupt);
  int32_t Stop();
  int32_t Cancel();
  int32_t AecReset(bool voice_interrupt_future);
  // Output fade-in of the settings' apply scale; 0 without an echo
  // canceller.
  int32_t AecApplyScale();
  int32_t UpdateSessionIdForDebug(const std::string& id);
  // One frame pair; both sides empty: warning and 0; 142 without an echo
  // canceller, else the echo canceller's code.
  int32_t UpdateAudioData(const char* mic, int mic_len, uint64_t mic_ts, const char* ref,
                          int ref_len, uint64_t ref_ts, int32_t work_type);

  int32_t HandleAecCmdCreate(const AecCreateRequest& request);
  int32_t HandleAecCmdPlayerStart();
  int32_t HandleAecCmdPlayerStop();

  bool HasAec();

  // The processed-audio output given to the echo canceller (its worker
  // thread); `user` is the AudioEngine. A null or empty frame is dropped.
  static void AecToVadAndAsrCallback(const unsigned char* frame, int len, void* user);

  // Keeps channel 0 or 1 of interleaved 16-bit stereo; any other selection
  // (2, or a value outside 0-2) keeps both channels.
  static std::vector<unsigned char> SelectChannel(const unsigned char* frame, int len,
                                                  int channel_select);
  // The same into `out`, whose storage is reused when it is large enough.
  static void SelectChannel(const unsigned char* frame, int len, int channel_select,
                            std::vector<unsigned char>* out);

 private:
  int32_t ResetAec(bool flag);
  std::unique_ptr<AecPort> MakeAec();
  AudioSettings Settings();
  // The two settings of the output road, read without copying the rest.
  void OutputSettings(int32_t* channel_select, int32_t* input_sample_rate);
  static void DeliverProcessedFrame(const unsigned char* frame, int len, void* user);

  AudioPathHost* host_;  // not owned
  AecFactory factory_;
  std::mutex api_mutex_;
  std::mutex aec_mutex_;
  std::unique_ptr<AecPort> aec_;
  std::mutex settings_mutex_;  // guards settings_ only; never held while calling out
  AudioSettings settings_;
};

}  // namespace convsdk
