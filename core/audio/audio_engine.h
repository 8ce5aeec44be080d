// The audio engine: owner of the echo canceller.
//
// It creates the echo canceller with the configuration's parameters, hands
// it the framed microphone/reference pairs and the player and reset notices,
// and turns every processed frame that comes back (16-bit stereo: the cleaned
// signal left, the recognition tap right) into a UserBinary event for the
// host, keeping the channel that "channel_select" names.
//
// All operations run synchronously on the caller's thread. Public operations
// take the API mutex; every call into the echo canceller happens under the
// echo-canceller mutex. Processed frames arrive on the echo canceller's
// worker thread, which never takes either mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/easy_handler.h"
#include "core/runtime/easy_message.h"

namespace convsdk {

class ConvEngine;
class ConvProcessPolicy;

// Processed-frame output of an echo canceller: 16-bit stereo bytes, the
// byte count and the user pointer given to Create.
using AecOutputCallback = void (*)(const unsigned char* frame, int bytes, void* user);

// The echo canceller as the audio engine drives it. The production one
// forwards to the front end's convsdk::Aec (with `output` as its
// vad_and_asr_callback and no bypass callbacks); tests install their own
// through AudioEngine::SetAecFactory.
class AecPort {
 public:
  virtual ~AecPort() = default;
  virtual int Create(const std::string& workspace, bool enable_aec, int mic_sample_rate,
                     int ref_sample_rate, int callback_frame_ms, int tolerate_delay_ms,
                     AecOutputCallback output, void* user, bool save_audio,
                     const std::string& dialog_id, const std::string& debug_path,
                     const std::string& mode) = 0;
  virtual int UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts,
                          int mic_bytes, int ref_bytes) = 0;
  virtual void PlayerStart() = 0;
  virtual void PlayerStop() = 0;
  virtual void Reset(bool flag) = 0;
  virtual void UpdateSessionIdForDebug(const std::string& id) = 0;
  virtual int AecApplyScale(int ms) = 0;
};

// Parameters of HandleAecCmdCreate, taken from the engine's configuration.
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
  using AecFactory = std::function<std::unique_ptr<AecPort>()>;

  // Tolerated microphone delay handed to the echo canceller (ms).
  static constexpr int kTolerateDelayMs = 200;

  explicit AudioEngine(ConvEngine* engine);
  ~AudioEngine() override;

  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Does nothing: every operation runs on the caller's thread.
  void HandleMessage(EasyMessage& msg) override;

  // Creates the echo canceller from the engine's configuration; on 0 the
  // policy's echo-canceller flag is set. Returns Create's code.
  int32_t Initialize(ConvEngine* listener);
  // Destroys the echo canceller (its worker is stopped and joined). 0.
  int32_t Uninitialize();
  // Echo-canceller reset with the policy's enable_voice_interrupt_; 0, or
  // 142 without an echo canceller.
  int32_t Start();
  int32_t Stop();
  int32_t Cancel();
  // Echo-canceller reset with the policy's enable_voice_interrupt_future.
  int32_t AecReset();
  // Output fade-in of the configuration's apply scale; 0 without one.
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

  // Makes every later echo canceller with `factory` (null: the front end's
  // convsdk::Aec again). Process-wide; meant for tests and benchmarks.
  static void SetAecFactory(AecFactory factory);

 private:
  int32_t ResetAec(bool (*flag_of)(const ConvProcessPolicy&));
  static std::unique_ptr<AecPort> MakeAec();
  static void DeliverProcessedFrame(const unsigned char* frame, int len, void* user);

  ConvEngine* engine_;  // not owned
  std::mutex api_mutex_;
  std::mutex aec_mutex_;
  std::unique_ptr<AecPort> aec_;
};

}  // namespace convsdk
