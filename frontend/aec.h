// Echo-canceller interface: the only entry from the conversation core into
// the audio front end.
//
// The owner creates it with the microphone and reference rates and a callback
// record, feeds paired microphone and playback-reference PCM through
// UpdateAudio and gets every processed frame (16-bit stereo: cleaned signal on
// the left, recognition tap on the right) back through
// `vad_and_asr_callback`, on the echo canceller's worker thread.
//
// Aec has no lock for its configuration: the owner serialises every call.
// Only the raw input recordings have a mutex of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "core/runtime/open_files.h"
#include "frontend/aec_aligner.h"
#include "frontend/fe_api.h"

namespace convsdk {

// Filled by the caller and kept alive for the lifetime of the Aec.
struct AecCallbacks {
  // Raw microphone PCM while input bypasses echo cancellation.
  void (*vad_callback)(const char* pcm, int bytes, void* user_data) = nullptr;
  // Raw microphone PCM while input bypasses echo cancellation (after vad_callback).
  void (*asr_callback)(const char* pcm, int bytes, void* user_data) = nullptr;
  // Each processed frame; null and 0 when a frame could not be fetched.
  void (*vad_and_asr_callback)(const unsigned char* pcm, int bytes, void* user_data) = nullptr;
  void* user_data = nullptr;
};

class Aec {
 public:
  Aec() = default;
  ~Aec();
  Aec(const Aec&) = delete;
  Aec& operator=(const Aec&) = delete;

  // (Re)creates the echo canceller. `workspace` holds the model "mindaes.bin";
  // rates below 1 become 16000 (microphone) and 48000 (reference). With
  // `save_audio` the raw inputs are appended to "mic_in_aec_<id>.pcm" and
  // "ref_in_aec_<id>.pcm" in `debug_path`, and the worker records
  // "aec_in_<id>.pcm" and "aec_out_<id>.pcm". The front end runs the
  // conversation's configuration (FeConversationConfig): a `mode` of exactly
  // "Avatar" uses a 30 ms fixed reference delay. Returns 0, or the front end's error
  // when it cannot be set up (nothing is processed then); -1 for a rate
  // above 192000 Hz.
  int Create(const std::string& workspace, bool enable_aec, int mic_sample_rate,
             int ref_sample_rate, int callback_frame_ms, int tolerate_delay_ms,
             AecCallbacks* callbacks, bool save_audio, const std::string& dialog_id,
             const std::string& debug_path, const std::string& mode);

  // Microphone and/or reference PCM (16-bit mono, any length). Time stamps
  // are only logged.
  int UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts, int mic_bytes,
                  int ref_bytes);

  // The agent's playback started / ended.
  void PlayerStart();
  void PlayerStop();

  // Input goes into echo cancellation again (when configured) and the
  // aligner's input buffers are emptied. `flag` is only logged.
  void Reset(bool flag);

  // The first non-empty id renames the recordings made under the empty id.
  // Only [A-Za-z0-9_-] of the id reach a file name; other characters become
  // "_".
  void UpdateSessionIdForDebug(const std::string& id);

  // Fades the output in over `ms` milliseconds (1000 when below 1). 0 without
  // echo cancellation.
  int AecApplyScale(int ms);

  // Slot callbacks handed to the aligner; `user` is the Aec.
  static void AECVADCallback(int slot, void* user);
  static void AECASRCallback(int slot, void* user);
  static void AEC2VADAndASRCallback(int slot, void* user);

  // Read-only views (diagnostics and tests).
  bool enable_aec() const { return enable_aec_; }
  bool into_aec() const { return into_aec_; }
  const std::string& dialog_id() const { return dialog_id_; }
  bool has_aligner() const { return aligner_ != nullptr; }
  // The records of the last Create.
  const fe_config& last_fe_config() const { return fe_config_; }
  const aec_aligner_config& last_aligner_config() const { return al_config_; }

 private:
  void DestroyAligner();
  void CloseDumpsLocked();

  bool enable_aec_ = true;
  std::atomic<bool> into_aec_{true};
  bool save_audio_ = false;
  std::string dialog_id_;
  std::string debug_path_;
  std::mutex dump_mutex_;  // guards ref_dump_ and mic_dump_
  RecordingStream ref_dump_;
  RecordingStream mic_dump_;
  std::string aec_in_path_;
  std::string aec_out_path_;
  AecCallbacks* callbacks_ = nullptr;
  std::unique_ptr<AEC_Aligner> aligner_;

  std::string aes_model_path_;  // storage of fe_config_.aes_model_file
  fe_config fe_config_{};
  aec_aligner_config al_config_{};
};

}  // namespace convsdk
