// The echo canceller as the audio engine drives it.
//
// The production one forwards to the front end's convsdk::Aec (with
// `output` as its vad_and_asr_callback and no bypass callbacks,
// MakeFrontendAec()); an engine given another AecFactory in its options
// drives that one instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace convsdk {

// Processed-frame output of an echo canceller: 16-bit stereo bytes, the
// byte count and the user pointer given to Create.
using AecOutputCallback = void (*)(const unsigned char* frame, int bytes, void* user);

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

// Makes the echo canceller of every Initialize of an audio engine. Empty:
// the front end's (MakeFrontendAec).
using AecFactory = std::function<std::unique_ptr<AecPort>()>;

// The front end's echo canceller behind AecPort.
std::unique_ptr<AecPort> MakeFrontendAec();

}  // namespace convsdk
