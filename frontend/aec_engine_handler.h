// The echo canceller's worker thread. AECEngineHandler runs the front end
// (fe_process) on each queued microphone/reference frame pair, writes the
// 16-bit stereo result (cleaned signal | recognition tap) into a ring of
// result slots and announces the slot through a callback. The aligner that
// feeds it is in aec_aligner.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/aec_buffers.h"
#include "frontend/fe_api.h"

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
  // Frames the queue holds at most; beyond it the oldest frame is dropped
  // (counted, and logged once as a burst begins and once with its count as
  // it ends). The frames' slots are allocated at Create.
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

  // Queues a copy of one frame pair in a free slot (a null `ref` is queued
  // and skipped); allocates nothing. -1 when `bytes` is not the frame size or
  // the worker is not running.
  int UpdateAudio(const char* mic, const char* ref, int bytes) override;

  // A copy of result slot `slot` (2 x frame bytes); empty when it does not
  // exist.
  std::vector<unsigned char> GetVADAndASRAudioFrame(int slot);
  // The same into `dst` (at least slot bytes, see result_bytes()): the bytes
  // written, or 0 (and the error log) when the slot does not exist.
  int GetVADAndASRAudioFrame(int slot, unsigned char* dst, size_t capacity);
  size_t result_bytes() const { return result_ring_.slot_bytes(); }

  // Requests the worker to stop and joins it. No callback runs afterwards.
  // Called from one of the worker's own callbacks it only requests the stop:
  // the loop ends once the callback returns, and the next Create or Destroy
  // from another thread (or the destructor) joins the thread.
  void SendStopMsg();

  // Stops the worker, releases the front end, drops every queued frame and
  // closes the recordings. Returns 0. From one of the worker's own callbacks
  // the release is left to the worker, which does it as it leaves its loop
  // (the object itself must outlive the worker: its owner hands it to
  // another thread to destroy, see Aec).
  int Destroy();

  // True on the worker thread (inside one of its callbacks).
  bool OnWorkerThread();

  // Moves the worker's recordings from the old names to the new ones and
  // appends there from now on; a recording whose old file does not exist
  // stays closed.
  void UpdateDebugSaveInAec(const std::string& old_in, const std::string& old_out,
                            const std::string& new_in, const std::string& new_out);

  // fe_apply_scale on the front end; -1 without one.
  int ApplyScale(int ms);

  bool HasFrontEnd();
  AECEngineState run_state();
  // Waits until the worker has left its loop, at most `limit`; the state
  // then (kAECEngineStopped once it has).
  AECEngineState WaitUntilStopped(std::chrono::milliseconds limit);
  size_t QueuedFrameCount();
  // Frames dropped because the queue was full, since construction.
  uint64_t DroppedFrameCount();
  void SetMaxQueuedFrames(size_t frames);
  int frame_size_bytes() const { return frame_size_bytes_; }

 private:
  // The queue: a ring of frame slots (microphone then reference frame each),
  // allocated at Create, guarded by queue_mutex_.
  struct FrameQueue {
    std::vector<char> storage;     // capacity x 2 x frame bytes
    std::vector<uint8_t> has_ref;  // per slot
    size_t capacity = 0;
    size_t head = 0;  // oldest frame
    size_t count = 0;
    size_t frame = 0;
    char* mic(size_t slot) { return storage.data() + slot * 2 * frame; }
    char* ref(size_t slot) { return mic(slot) + frame; }
    // Makes room for `slots` frames of `frame_bytes`, keeping the newest
    // queued frames that fit.
    void Resize(size_t slots, size_t frame_bytes);
  };

  static void AECEngineEventHandlerWrapper(AECEngineHandler* self);
  void AECEngineEventHandler();
  // Destroy's release of the front end, the queue and the recordings.
  void ReleaseResources();
  void ProcessPair(const char* mic, const char* ref, bool* keep_running);
  // Drops the oldest queued frame (queue_mutex_ held).
  void DropOldestLocked();
  // Logs the end of a burst of drops, if one is open (queue_mutex_ held).
  void EndDropBurstLocked();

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
  FrameQueue queue_;
  size_t max_queued_frames_ = kDefaultMaxQueuedFrames;
  uint64_t dropped_frames_ = 0;
  uint64_t burst_dropped_ = 0;  // drops since the queue last had room
  // The worker's copy of the frame pair it processes.
  std::vector<char> work_mic_;
  std::vector<char> work_ref_;

  std::mutex state_mutex_;
  std::condition_variable state_cv_;
  AECEngineState run_state_ = kAECEngineStopRequested;
  std::thread::id worker_id_;     // the running worker's id (guarded by state_mutex_)
  bool release_on_exit_ = false;  // Destroy came from the worker (guarded by state_mutex_)
  std::thread worker_;
  bool created_ = false;  // opened the worker's recordings
  void* user_data_ = nullptr;
};

}  // namespace convsdk
