/*
 * Runs the front end on a worker thread. UpdateAudio copies a frame pair into a bounded queue and
 * wakes the worker, which takes pairs in order, lets ProcessPair run them through the front end,
 * stores the interleaved stereo result in a slot and reports its index by callback. Run state,
 * queue, front-end handle and recordings have a mutex each; where state and queue nest, the state
 * comes first. Create starts the worker last, and teardown joins it before releasing resources,
 * except when called on the worker itself, which then releases them as it leaves.
 */
#include "frontend/aec_engine_handler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/runtime/data_utils.h"
#include "core/runtime/log.h"
#include "core/runtime/open_files.h"

namespace convsdk {
namespace {

constexpr const char* kHandlerTag = "AEC_ENGINE_HANDLER";

// The worker's recordings, one pair for the whole process, opened, closed and
// appended under one mutex.
struct WorkerRecordings {
  std::mutex mutex;
  RecordingStream aec_in;
  RecordingStream aec_out;
};

WorkerRecordings& Recordings() {
  static WorkerRecordings* recordings = new WorkerRecordings();  // never destroyed
  return *recordings;
}

bool FileExists(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return f.is_open();
}

void ReopenAppending(RecordingStream& stream, const std::string& old_name,
                     const std::string& new_name) {
  // The stream stays closed when a name is empty or the old file cannot be opened, so renaming
  // does not start a recording that was not being made. Append mode keeps the earlier frames after
  // the rename.
  if (old_name.empty() || new_name.empty() || !FileExists(old_name)) return;
  // Recording goes on at the new name even when the rename fails (the old
  // file then keeps what was written so far).
  if (old_name != new_name) std::rename(old_name.c_str(), new_name.c_str());
  stream.open(new_name, std::ios::binary | std::ios::app);
}

}  // namespace

// ---------------------------------------------------------------------------
// AECEngineHandler

AECEngineHandler::AECEngineHandler(const FeFunctions& fe) : fe_(fe) {}

AECEngineHandler::~AECEngineHandler() {
  Destroy();
  if (worker_.joinable()) {
    // Destroyed from inside its own callback: nothing can join the thread,
    // and the rest of its loop would run on freed memory. Owners hand the
    // object to another thread instead (Aec does).
    CONV_LOGE(kHandlerTag, "aec engine destroyed from its own thread.");
    // A std::thread that is still joinable when destroyed terminates the process.
    worker_.detach();
  }
}

// Compares with the id the worker stores about itself under the state lock. worker_ has no lock
// and may still be being assigned in Create when the new thread is already running.
bool AECEngineHandler::OnWorkerThread() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return worker_id_ != std::thread::id() && worker_id_ == std::this_thread::get_id();
}

int AECEngineHandler::Create(const fe_config* fe, int frame_size_bytes, int slot_count,
                             AecSlotCallback vad_cb, AecSlotCallback asr_cb,
                             AecSlotCallback vad_and_asr_cb, const std::string& aec_in_path,
                             const std::string& aec_out_path, void* user_data) {
  if (OnWorkerThread()) {
    // The running worker cannot be joined from itself.
    CONV_LOGE(kHandlerTag, "aec engine cannot be re-created from its own thread.");
    return -1;
  }
  Destroy();  // a second Create replaces the first
  // These fields carry no lock: they are written while this object has no worker, and starting the
  // thread makes them visible to it.
  vad_callback_ = vad_cb;
  asr_callback_ = asr_cb;
  vad_and_asr_callback_ = vad_and_asr_cb;
  user_data_ = user_data;
  frame_size_bytes_ = frame_size_bytes;
  if (frame_size_bytes <= 0 || frame_size_bytes % 2 != 0 || slot_count < 1) {
    CONV_LOGE(kHandlerTag, "invalid frame size %d or slot count %d.", frame_size_bytes, slot_count);
    return -1;
  }
  const size_t frame = static_cast<size_t>(frame_size_bytes);
  // A slot holds the cleaned signal and the tap interleaved, two mono frames: a 640-byte input
  // frame gives 320 samples per channel, 640 stereo samples and 1280 bytes.
  result_ring_.Init(2 * frame, slot_count);
  const size_t out_size = std::max(frame, static_cast<size_t>(kFrameBufferBytes));
  out_frame_.assign(out_size, 0);
  tap_frame_.assign(out_size, 0);
  mic_samples_.assign(frame / 2, 0);
  ref_samples_.assign(frame / 2, 0);
  stereo_samples_.assign(frame, 0);
  stereo_bytes_.assign(2 * frame, 0);
  work_mic_.assign(frame, 0);
  work_ref_.assign(frame, 0);
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.Resize(max_queued_frames_, frame);
  }

  {
    std::lock_guard<std::mutex> lock(fe_mutex_);
    fe_handle_ = fe_.init(fe);
    if (fe_handle_ == nullptr) {
      CONV_LOGE(kHandlerTag, "fe_init failed!");
      return -1;
    }
    fe_.reset(fe_handle_, FE_RESET_MODE_CHAIN);
  }

  {
    WorkerRecordings& rec = Recordings();
    std::lock_guard<std::mutex> lock(rec.mutex);
    if (rec.aec_in.is_open()) rec.aec_in.close();
    if (rec.aec_out.is_open()) rec.aec_out.close();
    rec.aec_in.clear();
    rec.aec_out.clear();
    if (!aec_in_path.empty()) rec.aec_in.open(aec_in_path, std::ios::binary | std::ios::trunc);
    if (!aec_out_path.empty()) rec.aec_out.open(aec_out_path, std::ios::binary | std::ios::trunc);
    // Lets ReleaseResources close the process-wide recordings; a handler whose Create failed
    // before this point leaves those of another handler alone.
    created_ = true;
  }

  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    run_state_ = kAECEngineRunning;  // before the thread starts: a stop request is never lost
  }
  try {
    worker_ = std::thread(&AECEngineHandler::AECEngineEventHandlerWrapper, this);
  } catch (const std::system_error& e) {
    CONV_LOGE(kHandlerTag, "start aec worker failed: %s", e.what());
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      run_state_ = kAECEngineStopped;
    }
    Destroy();
    return -1;
  }
  return 0;
}

int AECEngineHandler::UpdateAudio(const char* mic, const char* ref, int bytes) {
  static std::atomic<int> update_count{0};
  const int count = ++update_count;
  CONV_LOGV(kHandlerTag, "\tAECUpdateAudioCount : %d", count);
  CONV_LOGV(kHandlerTag, "\t\tAECEngineHandler::UpdateAudio\n");
  if (bytes != frame_size_bytes_ || bytes <= 0 || mic == nullptr) return -1;
  // The state stays locked until the frame is in (the worker's order: state,
  // then queue), so a stop cannot come between the test and the frame:
  // a frame taken is one the release on stopping clears, never one left
  // behind for the next worker.
  std::unique_lock<std::mutex> state_lock(state_mutex_);
  if (run_state_ != kAECEngineRunning) return -1;  // nothing would ever take it
  std::unique_lock<std::mutex> lock(queue_mutex_);
  if (queue_.capacity == 0 || queue_.frame != static_cast<size_t>(bytes)) return -1;
  bool dropped = false;
  // A full queue gives up its oldest frames instead of blocking the caller, so the newest audio
  // gets in.
  while (queue_.count > 0 && queue_.count >= max_queued_frames_) {
    DropOldestLocked();
    dropped = true;
  }
  if (!dropped) EndDropBurstLocked();
  // First free slot behind the queued ones: with capacity 4, head 3 and count 2, slots 3 and 0 are
  // taken and the frame goes to (3 + 2) % 4 = 1.
  const size_t slot = (queue_.head + queue_.count) % queue_.capacity;
  std::memcpy(queue_.mic(slot), mic, queue_.frame);
  // A pair without reference still takes a slot, but the worker removes it without processing.
  queue_.has_ref[slot] = ref != nullptr;
  if (ref != nullptr) std::memcpy(queue_.ref(slot), ref, queue_.frame);
  ++queue_.count;
  lock.unlock();
  // Wake the worker: with the state locked throughout, it is either before
  // its look at the queue or already waiting, so the wake-up is not lost.
  state_lock.unlock();
  state_cv_.notify_one();
  return 0;
}

std::vector<unsigned char> AECEngineHandler::GetVADAndASRAudioFrame(int slot) {
  std::vector<unsigned char> frame(result_ring_.slot_bytes());
  if (GetVADAndASRAudioFrame(slot, frame.data(), frame.size()) == 0) return {};
  return frame;
}

int AECEngineHandler::GetVADAndASRAudioFrame(int slot, unsigned char* dst, size_t capacity) {
  const size_t bytes = result_ring_.slot_bytes();
  if (dst == nullptr || bytes == 0 || capacity < bytes || !result_ring_.Get(slot, dst)) {
    CONV_LOGE(kHandlerTag, "Get AEC Frame %d Failed", slot);
    return 0;
  }
  return static_cast<int>(bytes);
}

void AECEngineHandler::FrameQueue::Resize(size_t slots, size_t frame_bytes) {
  std::vector<char> next(slots * 2 * frame_bytes);
  std::vector<uint8_t> next_ref(slots, 0);
  // Keeps the newest frames when they do not fit, and nothing when the frame size changes. With
  // capacity 4, head 2, count 3 and 2 new slots, old slots 3 and 0 move to 0 and 1.
  const size_t keep = frame_bytes == frame ? std::min(count, slots) : 0;
  for (size_t k = 0; k < keep; ++k) {
    const size_t from = (head + count - keep + k) % capacity;
    // One copy moves both halves, as the reference lies directly behind its microphone frame.
    // mic() still works on the old storage and sizes, so the swap has to come after the loop.
    std::memcpy(next.data() + k * 2 * frame_bytes, mic(from), 2 * frame_bytes);
    next_ref[k] = has_ref[from];
  }
  storage.swap(next);
  has_ref.swap(next_ref);
  capacity = slots;
  frame = frame_bytes;
  head = 0;
  count = keep;
}

void AECEngineHandler::DropOldestLocked() {
  queue_.head = (queue_.head + 1) % queue_.capacity;
  --queue_.count;
  ++dropped_frames_;
  // Only the first loss of a burst is logged here; EndDropBurstLocked reports the total once a
  // frame fits again or the queue is released.
  if (burst_dropped_++ == 0) {
    CONV_LOGW(kHandlerTag, "aec queue full (%zu frames), oldest frames dropped.",
              max_queued_frames_);
  }
}

void AECEngineHandler::EndDropBurstLocked() {
  if (burst_dropped_ == 0) return;
  CONV_LOGW(kHandlerTag, "aec queue had room again: %llu frames dropped (%llu dropped in all).",
            static_cast<unsigned long long>(burst_dropped_),
            static_cast<unsigned long long>(dropped_frames_));
  burst_dropped_ = 0;
}

void AECEngineHandler::SendStopMsg() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (run_state_ == kAECEngineRunning) run_state_ = kAECEngineStopRequested;
  }
  state_cv_.notify_all();
  if (!worker_.joinable()) return;
  if (OnWorkerThread()) {
    // Called from one of our own callbacks: the loop ends after it returns;
    // the thread stays joinable for whoever stops or destroys us next.
    CONV_LOGW(kHandlerTag, "aec engine stop requested from its own thread.");
    return;
  }
  // Waits for the frame in progress, its callback included; frames still queued are not processed.
  worker_.join();
}

int AECEngineHandler::Destroy() {
  SendStopMsg();
  if (OnWorkerThread()) {
    // The worker still passes through its loop after the callback returns:
    // it releases everything itself as it leaves.
    std::lock_guard<std::mutex> lock(state_mutex_);
    release_on_exit_ = true;
    return 0;
  }
  // Has to follow the join, because the worker uses the front-end handle and the queue up to its
  // last pass.
  ReleaseResources();
  return 0;
}

void AECEngineHandler::ReleaseResources() {
  {
    std::lock_guard<std::mutex> lock(fe_mutex_);
    if (fe_handle_ != nullptr) fe_.uninit(&fe_handle_);
    fe_handle_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    EndDropBurstLocked();
    queue_.head = 0;
    queue_.count = 0;
  }
  if (created_) {
    WorkerRecordings& rec = Recordings();
    std::lock_guard<std::mutex> lock(rec.mutex);
    if (rec.aec_in.is_open()) rec.aec_in.close();
    if (rec.aec_out.is_open()) rec.aec_out.close();
    created_ = false;
  }
}

void AECEngineHandler::UpdateDebugSaveInAec(const std::string& old_in, const std::string& old_out,
                                            const std::string& new_in, const std::string& new_out) {
  WorkerRecordings& rec = Recordings();
  // Held from closing to reopening, so a running worker cannot come by between the two names and
  // lose a frame.
  std::lock_guard<std::mutex> lock(rec.mutex);
  if (rec.aec_in.is_open()) rec.aec_in.close();
  if (rec.aec_out.is_open()) rec.aec_out.close();
  rec.aec_in.clear();
  rec.aec_out.clear();
  ReopenAppending(rec.aec_in, old_in, new_in);
  ReopenAppending(rec.aec_out, old_out, new_out);
}

int AECEngineHandler::ApplyScale(int ms) {
  // Waits for a frame that is being processed, since ProcessPair holds the same lock around the
  // front end.
  std::lock_guard<std::mutex> lock(fe_mutex_);
  if (fe_handle_ == nullptr) return -1;
  return fe_.apply_scale(fe_handle_, ms);
}

bool AECEngineHandler::HasFrontEnd() {
  std::lock_guard<std::mutex> lock(fe_mutex_);
  return fe_handle_ != nullptr;
}

AECEngineState AECEngineHandler::WaitUntilStopped(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_mutex_);
  // Neither requests a stop nor joins; any other returned state means the limit passed first.
  // After a Destroy from a callback, kAECEngineStopped can be seen before the worker has released
  // its resources.
  state_cv_.wait_for(lock, limit, [this] { return run_state_ == kAECEngineStopped; });
  return run_state_;
}

AECEngineState AECEngineHandler::run_state() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return run_state_;
}

size_t AECEngineHandler::QueuedFrameCount() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.count;
}

uint64_t AECEngineHandler::DroppedFrameCount() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return dropped_frames_;
}

void AECEngineHandler::SetMaxQueuedFrames(size_t frames) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  // With a limit of 0 the queue would have no slot and UpdateAudio would refuse its frames.
  max_queued_frames_ = std::max<size_t>(frames, 1);
  // Before the first Create the queue has no storage and only the limit is stored. Surplus frames
  // are dropped here one by one so that they are counted; Resize would discard them silently.
  if (queue_.capacity > 0 && queue_.capacity != max_queued_frames_) {
    while (queue_.count > max_queued_frames_) DropOldestLocked();
    queue_.Resize(max_queued_frames_, queue_.frame);
  }
}

void AECEngineHandler::AECEngineEventHandlerWrapper(AECEngineHandler* self) {
  {
    std::lock_guard<std::mutex> lock(self->state_mutex_);
    self->worker_id_ = std::this_thread::get_id();
  }
  try {
    // An exception leaving a thread function would terminate the process, so it is caught here and
    // the state set to stopped.
    self->AECEngineEventHandler();
  } catch (...) {
    CONV_LOGE(kHandlerTag, "aec engine worker ended by an exception.");
    std::lock_guard<std::mutex> lock(self->state_mutex_);
    self->run_state_ = kAECEngineStopped;
  }
  bool release = false;
  {
    std::lock_guard<std::mutex> lock(self->state_mutex_);
    release = self->release_on_exit_;
    self->release_on_exit_ = false;
  }
  try {
    if (release) self->ReleaseResources();
  } catch (...) {
    CONV_LOGE(kHandlerTag, "aec engine release on exit failed.");
  }
  std::lock_guard<std::mutex> lock(self->state_mutex_);
  // Cleared as the last step, so a Destroy during the release still recognises the worker. An id
  // left behind could match a later thread, since ids may be reused once a thread is joined.
  self->worker_id_ = std::thread::id();
}

void AECEngineHandler::ProcessPair(const char* mic, const char* ref, bool* keep_running) {
  static std::atomic<int> fe_process_count{0};
  const int frame = frame_size_bytes_;
  int out_bytes = 0;
  int code;
  {
    std::lock_guard<std::mutex> lock(fe_mutex_);
    code =
        fe_.process(fe_handle_, mic, ref, frame, out_frame_.data(), tap_frame_.data(), &out_bytes);
  }
  // Clamps the reported length so the conversions stay inside their buffers: with a 640-byte
  // frame, 700 counts as 320 samples and a negative value as 0.
  const int samples = std::max(0, std::min(out_bytes, frame)) / 2;
  {
    WorkerRecordings& rec = Recordings();
    std::lock_guard<std::mutex> lock(rec.mutex);
    // The input is recorded before the length check below, so a pair that makes the worker stop
    // still reaches the file, as far as output was reported for it.
    if (rec.aec_in.is_open() && samples > 0) {
      DataUtils::ByteArrayToShortArray(mic, samples * 2, mic_samples_.data());
      DataUtils::ByteArrayToShortArray(ref, samples * 2, ref_samples_.data());
      for (int i = 0; i < samples; ++i) {
        stereo_samples_[2 * i] = mic_samples_[i];
        stereo_samples_[2 * i + 1] = ref_samples_[i];
      }
      DataUtils::ShortArrayToByteArray(stereo_samples_.data(), 2 * samples, stereo_bytes_.data());
      const int count = ++fe_process_count;
      CONV_LOGV(kHandlerTag,
                "fe_process count:%d, frame_size_bytes:%d, out_bytes:%d, "
                "stereo_out_bytes:%d",
                count, frame, out_bytes, 2 * out_bytes);
      rec.aec_in.write(stereo_bytes_.data(), 4 * samples).flush();
    }
  }
  // Any length other than a full frame ends the worker: no slot is filled, no callback runs, and
  // once the state is stopped UpdateAudio returns -1.
  if (out_bytes != frame) {
    CONV_LOGE(kHandlerTag, "Error! input %d bytes and output %d bytes! The result of fe:%d!", frame,
              out_bytes, code);
    *keep_running = false;
    return;
  }
  DataUtils::ByteArrayToShortArray(out_frame_.data(), frame, mic_samples_.data());
  DataUtils::ByteArrayToShortArray(tap_frame_.data(), frame, ref_samples_.data());
  for (int i = 0; i < samples; ++i) {
    stereo_samples_[2 * i] = mic_samples_[i];
    stereo_samples_[2 * i + 1] = ref_samples_[i];
  }
  DataUtils::ShortArrayToByteArray(stereo_samples_.data(), 2 * samples, stereo_bytes_.data());
  {
    WorkerRecordings& rec = Recordings();
    std::lock_guard<std::mutex> lock(rec.mutex);
    if (rec.aec_out.is_open()) rec.aec_out.write(stereo_bytes_.data(), 2 * frame).flush();
  }
  const int slot = result_ring_.Push(reinterpret_cast<const uint8_t*>(stereo_bytes_.data()));
  // Called with none of this class's locks held, so the callback may fetch its slot or request a
  // stop.
  if (vad_and_asr_callback_ != nullptr) vad_and_asr_callback_(slot, user_data_);
}

void AECEngineHandler::AECEngineEventHandler() {
  bool keep_running = true;
  AECEngineState state = kAECEngineRunning;
  while (keep_running) {
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      state = run_state_;
    }
    if (state != kAECEngineRunning) break;
    bool have_pair = false;
    bool has_ref = false;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (queue_.count > 0) {
        const size_t slot = queue_.head;
        has_ref = queue_.has_ref[slot] != 0;
        // Copied out so that the queue lock is free while the front end works and UpdateAudio need
        // not wait for it.
        std::memcpy(work_mic_.data(), queue_.mic(slot), queue_.frame);
        if (has_ref) std::memcpy(work_ref_.data(), queue_.ref(slot), queue_.frame);
        queue_.head = (queue_.head + 1) % queue_.capacity;
        --queue_.count;
        have_pair = true;
      }
    }
    if (have_pair && has_ref) ProcessPair(work_mic_.data(), work_ref_.data(), &keep_running);
    if (!keep_running) break;
    if (have_pair) continue;  // one frame per pass, the next one at once
    // Nothing queued: sleep until a frame is queued or a stop is requested.
    std::unique_lock<std::mutex> lock(state_mutex_);
    // The predicate takes the queue lock inside the state lock, the order UpdateAudio uses; the
    // reverse could deadlock.
    state_cv_.wait(lock, [this] {
      if (run_state_ != kAECEngineRunning) return true;
      std::lock_guard<std::mutex> queue_lock(queue_mutex_);
      return queue_.count > 0;
    });
  }
  std::lock_guard<std::mutex> lock(state_mutex_);
  // A state still at kAECEngineRunning here means ProcessPair ended the loop, which is logged as
  // an error.
  if (run_state_ == kAECEngineStopRequested) {
    CONV_LOGI(kHandlerTag, "aec engine stop, skip looper.");
  } else {
    CONV_LOGE(kHandlerTag, "Error AECEngineState not support");
  }
  run_state_ = kAECEngineStopped;
  state_cv_.notify_all();
}

}  // namespace convsdk
