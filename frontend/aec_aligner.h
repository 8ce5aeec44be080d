// Microphone/reference aligner of the echo canceller.
//
// AEC_Aligner takes microphone and playback-reference PCM of any size,
// resamples the reference to the microphone rate (speexdsp), pairs microphone
// frames with reference frames (or with silence) according to whether the
// agent's audio is playing, and hands the pairs to its AECEngineHandler, the
// worker thread (aec_engine_handler.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "frontend/aec_buffers.h"
#include "frontend/aec_engine_handler.h"
#include "frontend/fe_api.h"

struct SpeexResamplerState_;

namespace convsdk {

class AEC_Aligner {
 public:
  // `sink` (not owned), when given, receives the frame pairs instead of the
  // worker.
  explicit AEC_Aligner(const FeFunctions& fe = FeFunctions(), AecFrameSink* sink = nullptr);
  ~AEC_Aligner();
  AEC_Aligner(const AEC_Aligner&) = delete;
  AEC_Aligner& operator=(const AEC_Aligner&) = delete;

  // Configures the buffers, the resampler and the handler (which starts the
  // worker). Returns 0, or the handler's error (nothing is processed then).
  int Create(const aec_aligner_config* config, const fe_config* fe, AecSlotCallback vad_cb,
             AecSlotCallback asr_cb, AecSlotCallback vad_and_asr_cb, const std::string& aec_in_path,
             const std::string& aec_out_path, void* user_data);

  // Buffers microphone and reference PCM (the reference resampled to the
  // microphone rate) and sends every frame pair that is due. Returns 0, or
  // the first error of the handler. Time stamps are not used.
  int UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts, int mic_bytes,
                  int ref_bytes);

  void ExternalPlayerStart();
  void ExternalPlayerEnd();
  // Empties both input buffers; the player state stays.
  void Reset();
  // fe_apply_scale with `ms`; -1 without a front end.
  int AECAlignApplyScale(int ms);
  std::vector<unsigned char> GetAudioForVadAndASRFromBuffer(int slot);
  // The same into `*frame` (grown to the slot size when smaller, else
  // reused): the bytes written, 0 when the slot does not exist.
  int GetAudioForVadAndASRFromBuffer(int slot, std::vector<unsigned char>* frame);
  void UpdateDebugSaveInAec(const std::string& old_in, const std::string& old_out,
                            const std::string& new_in, const std::string& new_out);
  // Stops and joins the worker.
  void Stop();
  // Stops the worker and releases everything.
  void Destroy();

  AECEngineHandler& handler() { return handler_; }
  const aec_aligner_config& config() const { return config_; }
  int frame_size_bytes() const { return frame_size_bytes_; }
  int player_state();
  size_t mic_buffered();
  size_t ref_buffered();

 private:
  int AlignBufferAndSendLocked();
  int SendLocked(const uint8_t* mic, const uint8_t* ref);
  void ResampleRefLocked(const char* ref, int ref_bytes);

  std::mutex mutex_;
  int player_state_ = 0;
  AECEngineHandler handler_;
  AecFrameSink* sink_ = nullptr;
  CircularBuffer mic_buffer_;
  CircularBuffer ref_buffer_;
  int frame_size_bytes_ = 0;
  aec_aligner_config config_{};
  SpeexResamplerState_* resampler_ = nullptr;
  std::vector<uint8_t> zero_frame_;
  std::vector<uint8_t> mic_frame_;
  std::vector<uint8_t> ref_frame_;
  std::vector<char> resample_pending_;  // reference bytes the resampler has not consumed
  std::vector<int16_t> resample_in_;
  std::vector<int16_t> resample_out_;
  bool created_ = false;
};

}  // namespace convsdk
