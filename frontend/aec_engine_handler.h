// Microphone/reference aligner and the echo canceller's worker thread.
//
// AEC_Aligner takes microphone and playback-reference PCM of any size,
// resamples the reference to the microphone rate (speexdsp), pairs microphone
// frames with reference frames (or with silence) according to whether the
// agent's audio is playing, and hands the pairs to its AECEngineHandler. The
// handler's worker thread runs the front end (fe_process) on each pair,
// writes the 16-bit stereo result (cleaned signal | recognition tap) into a
// ring of result slots and announces the slot through a callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/fe_api.h"

struct SpeexResamplerState_;

namespace convsdk {

struct aec_aligner_config {
  int32_t mic_sample_rate;        // Hz of the microphone
  int32_t ref_sample_rate;        // Hz of the reference
  int32_t hardware_mic_delay_ms;  // expected microphone delay
  int32_t input_buffer_size;      // bytes of each input buffer
  int32_t output_buffer_num;      // number of result slots
  int32_t tolerate_delay_ms;      // how long microphone audio may wait for reference while playing
  bool enable_aec;
  int32_t callback_frame_ms;  // length of one queued frame
};

// Announces a result slot; `user` is the pointer given at creation.
using AecSlotCallback = void (*)(int slot, void* user);

// The front-end functions the worker calls (the real ones by default).
struct FeFunctions {
  void* (*init)(const fe_config* cfg) = fe_init;
  int (*uninit)(void** handle) = fe_uninit;
  int (*reset)(void* handle, int mode) = fe_reset;
  int (*process)(void* handle, const char* mic, const char* ref, int bytes, char* out, char* tap,
                 int* out_bytes) = fe_process;
  int (*apply_scale)(void* handle, int ms) = fe_apply_scale;
};

// Byte ring that overwrites its oldest bytes. Not locked.
class CircularBuffer {
 public:
  // Replaces the storage by `n` fresh bytes; sizes and positions to 0.
  void ResetCapacity(size_t n);
  // Empties the buffer (sizes, positions and the total to 0).
  void Clear();
  // Appends `n` bytes; when they do not fit, the oldest bytes are overwritten
  // (of a write larger than the capacity only its last bytes stay). False for
  // n = 0 or no storage.
  bool write(const uint8_t* src, size_t n);
  // Takes exactly `n` bytes, or nothing (false) when fewer are held.
  bool readDataOfSize(uint8_t* dst, size_t n);

  size_t size() const { return data_size_; }
  size_t capacity() const { return capacity_; }
  uint64_t total_written() const { return total_written_; }

 private:
  std::unique_ptr<uint8_t[]> storage_;
  uint64_t total_written_ = 0;
  size_t capacity_ = 0;
  size_t write_pos_ = 0;
  size_t read_pos_ = 0;
  size_t data_size_ = 0;
};

// Fixed ring of result slots, locked.
class CircularResultBuffer {
 public:
  void Init(size_t slot_bytes, int count);
  // Copies slot_bytes of `frame` into the next slot; returns its index (-1
  // without slots).
  int Push(const uint8_t* frame);
  // Copies slot `index` into `dst`; false when the slot does not exist.
  bool Get(int index, uint8_t* dst);
  size_t slot_bytes() const { return slot_bytes_; }
  int count() const { return count_; }

 private:
  std::vector<std::vector<uint8_t>> slots_;
  int count_ = 0;
  size_t slot_bytes_ = 0;
  int write_index_ = 0;
  std::mutex mutex_;
};

enum AECEngineState : int32_t {
  kAECEngineRunning = 0,
  kAECEngineStopRequested = 1,
  kAECEngineStopped = 2,
};

// Receiver of aligned frame pairs (microphone, reference; `bytes` each).
class AecFrameSink {
 public:
  virtual ~AecFrameSink() = default;
  virtual int UpdateAudio(const char* mic, const char* ref, int bytes) = 0;
};

class AECEngineHandler : public AecFrameSink {
 public:
  // Frames the queue holds at most; beyond it the oldest frame is dropped.
  static constexpr size_t kDefaultMaxQueuedFrames = 256;
  static constexpr int kFrameBufferBytes = 10000;

  explicit AECEngineHandler(const FeFunctions& fe = FeFunctions());
  ~AECEngineHandler() override;
  AECEngineHandler(const AECEngineHandler&) = delete;
  AECEngineHandler& operator=(const AECEngineHandler&) = delete;

  // Sets up the front end and starts the worker. Returns 0, or -1 when the
  // front end does not initialise or the arguments are unusable; then no
  // worker runs and UpdateAudio refuses every frame. Empty paths record
  // nothing.
  int Create(const fe_config* fe, int frame_size_bytes, int slot_count, AecSlotCallback vad_cb,
             AecSlotCallback asr_cb, AecSlotCallback vad_and_asr_cb, const std::string& aec_in_path,
             const std::string& aec_out_path, void* user_data);

  // Queues a copy of one frame pair (a null `ref` is queued and skipped).
  // -1 when `bytes` is not the frame size or the worker is not running.
  int UpdateAudio(const char* mic, const char* ref, int bytes) override;

  // A copy of result slot `slot` (2 x frame bytes); empty when it does not
  // exist.
  std::vector<unsigned char> GetVADAndASRAudioFrame(int slot);

  // Requests the worker to stop and joins it. No callback runs afterwards.
  void SendStopMsg();

  // Stops the worker, releases the front end, drops every queued frame and
  // closes the recordings. Returns 0.
  int Destroy();

  // Moves the worker's recordings from the old names to the new ones and
  // appends there from now on; a recording whose old file does not exist
  // stays closed.
  void UpdateDebugSaveInAec(const std::string& old_in, const std::string& old_out,
                            const std::string& new_in, const std::string& new_out);

  // fe_apply_scale on the front end; -1 without one.
  int ApplyScale(int ms);

  bool HasFrontEnd();
  AECEngineState run_state();
  size_t QueuedFrameCount();
  void SetMaxQueuedFrames(size_t frames);
  int frame_size_bytes() const { return frame_size_bytes_; }

 private:
  struct FramePair {
    std::vector<char> mic;
    std::vector<char> ref;  // empty: no reference
    bool has_ref = false;
  };

  static void AECEngineEventHandlerWrapper(AECEngineHandler* self);
  void AECEngineEventHandler();
  void ProcessPair(FramePair& pair, bool* keep_running);

  FeFunctions fe_;
  std::mutex fe_mutex_;  // the front-end handle is used by one thread at a time
  void* fe_handle_ = nullptr;
  AecSlotCallback vad_callback_ = nullptr;
  AecSlotCallback asr_callback_ = nullptr;
  AecSlotCallback vad_and_asr_callback_ = nullptr;
  std::vector<char> out_frame_;
  std::vector<char> tap_frame_;
  std::vector<short> mic_samples_;
  std::vector<short> ref_samples_;
  std::vector<short> stereo_samples_;
  std::vector<char> stereo_bytes_;
  CircularResultBuffer result_ring_;
  int frame_size_bytes_ = 0;

  std::mutex queue_mutex_;
  std::deque<FramePair> queue_;
  size_t max_queued_frames_ = kDefaultMaxQueuedFrames;
  uint64_t dropped_frames_ = 0;

  std::mutex state_mutex_;
  std::condition_variable state_cv_;
  AECEngineState run_state_ = kAECEngineStopRequested;
  std::thread worker_;
  bool created_ = false;  // opened the worker's recordings
  void* user_data_ = nullptr;
};

class AEC_Aligner {
 public:
  explicit AEC_Aligner(const FeFunctions& fe = FeFunctions());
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
  void UpdateDebugSaveInAec(const std::string& old_in, const std::string& old_out,
                            const std::string& new_in, const std::string& new_out);
  // Stops and joins the worker.
  void Stop();
  // Stops the worker and releases everything.
  void Destroy();

  // Sends frame pairs to `sink` instead of the handler (null: the handler).
  void SetFrameSinkForTesting(AecFrameSink* sink);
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
