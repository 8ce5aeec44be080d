// The front end's echo canceller behind the audio engine's interface.
#include <memory>
#include <string>

#include "core/audio/aec_port.h"
#include "frontend/aec.h"

namespace convsdk {

namespace {

class FrontendAec : public AecPort {
 public:
  int Create(const std::string& workspace, bool enable_aec, int mic_sample_rate,
             int ref_sample_rate, int callback_frame_ms, int tolerate_delay_ms,
             AecOutputCallback output, void* user, bool save_audio, const std::string& dialog_id,
             const std::string& debug_path, const std::string& mode) override {
    callbacks_.vad_callback = nullptr;
    callbacks_.asr_callback = nullptr;
    callbacks_.vad_and_asr_callback = output;
    callbacks_.user_data = user;
    return aec_.Create(workspace, enable_aec, mic_sample_rate, ref_sample_rate, callback_frame_ms,
                       tolerate_delay_ms, &callbacks_, save_audio, dialog_id, debug_path, mode);
  }
  int UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts, int mic_bytes,
                  int ref_bytes) override {
    return aec_.UpdateAudio(mic, ref, mic_ts, ref_ts, mic_bytes, ref_bytes);
  }
  void PlayerStart() override { aec_.PlayerStart(); }
  void PlayerStop() override { aec_.PlayerStop(); }
  void Reset(bool flag) override { aec_.Reset(flag); }
  void UpdateSessionIdForDebug(const std::string& id) override { aec_.UpdateSessionIdForDebug(id); }
  int AecApplyScale(int ms) override { return aec_.AecApplyScale(ms); }

 private:
  // Declared before aec_ so that it outlives it: the echo canceller keeps a
  // pointer to the record until it is destroyed.
  AecCallbacks callbacks_{};
  Aec aec_;
};

}  // namespace

std::unique_ptr<AecPort> MakeFrontendAec() { return std::make_unique<FrontendAec>(); }

}  // namespace convsdk
