#include "frontend/aec_engine_handler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/runtime/data_utils.h"
#include "core/runtime/log.h"

namespace convsdk {
namespace {

constexpr const char* kAlignerTag = "AEC_ALIGNER";
constexpr const char* kHandlerTag = "AEC_ENGINE_HANDLER";
constexpr const char* kInputBufferTag = "[AEC_INPUT_BUFFER]";

// The worker's recordings, one pair for the whole process, opened, closed and
// appended under one mutex.
struct WorkerRecordings {
  std::mutex mutex;
  std::ofstream aec_in;
  std::ofstream aec_out;
};

WorkerRecordings& Recordings() {
  static WorkerRecordings* recordings = new WorkerRecordings();  // never destroyed
  return *recordings;
}

bool FileExists(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return f.is_open();
}

void ReopenAppending(std::ofstream& stream, const std::string& old_name,
                     const std::string& new_name) {
  if (old_name.empty() || new_name.empty() || !FileExists(old_name)) return;
  if (old_name != new_name && std::rename(old_name.c_str(), new_name.c_str()) != 0) {
    logsdk::Log::w(kHandlerTag, __LINE__, "rename %s to %s failed.", old_name.c_str(),
                   new_name.c_str());
    return;
  }
  stream.open(new_name, std::ios::binary | std::ios::app);
}

}  // namespace

// ---------------------------------------------------------------------------
// CircularBuffer

void CircularBuffer::ResetCapacity(size_t n) {
  storage_.reset(n > 0 ? new uint8_t[n]() : nullptr);
  capacity_ = n;
  Clear();
}

void CircularBuffer::Clear() {
  total_written_ = 0;
  write_pos_ = 0;
  read_pos_ = 0;
  data_size_ = 0;
}

bool CircularBuffer::write(const uint8_t* src, size_t n) {
  if (n == 0 || src == nullptr || capacity_ == 0) return false;
  total_written_ += n;
  data_size_ += n;
  if (data_size_ > capacity_) {
    logsdk::Log::e(kInputBufferTag, __LINE__,
                   "aec_input_buffer write size is too large! %zu>%zu, please create a larger "
                   "buffer\n",
                   data_size_, capacity_);
    data_size_ = capacity_;
  }
  if (n > capacity_) {
    src += n - capacity_;
    n = capacity_;
  }
  const size_t first = std::min(n, capacity_ - write_pos_);
  std::memcpy(storage_.get() + write_pos_, src, first);
  std::memcpy(storage_.get(), src + first, n - first);
  write_pos_ = (write_pos_ + n) % capacity_;
  if (data_size_ == capacity_) read_pos_ = write_pos_;
  return true;
}

bool CircularBuffer::readDataOfSize(uint8_t* dst, size_t n) {
  if (data_size_ < n || dst == nullptr) return false;
  if (n == 0) return true;
  const size_t first = std::min(n, capacity_ - read_pos_);
  std::memcpy(dst, storage_.get() + read_pos_, first);
  std::memcpy(dst + first, storage_.get(), n - first);
  read_pos_ = (read_pos_ + n) % capacity_;
  data_size_ -= n;
  return true;
}

// ---------------------------------------------------------------------------
// CircularResultBuffer

void CircularResultBuffer::Init(size_t slot_bytes, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  count_ = std::max(count, 0);
  slot_bytes_ = slot_bytes;
  slots_.assign(static_cast<size_t>(count_), std::vector<uint8_t>(slot_bytes, 0));
  write_index_ = 0;
}

int CircularResultBuffer::Push(const uint8_t* frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0 || frame == nullptr) return -1;
  const int index = write_index_;
  std::memcpy(slots_[static_cast<size_t>(index)].data(), frame, slot_bytes_);
  write_index_ = (write_index_ + 1) % count_;
  return index;
}

bool CircularResultBuffer::Get(int index, uint8_t* dst) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || index >= count_ || dst == nullptr) return false;
  std::memcpy(dst, slots_[static_cast<size_t>(index)].data(), slot_bytes_);
  return true;
}

// ---------------------------------------------------------------------------
// AECEngineHandler

AECEngineHandler::AECEngineHandler(const FeFunctions& fe) : fe_(fe) {}

AECEngineHandler::~AECEngineHandler() { Destroy(); }

int AECEngineHandler::Create(const fe_config* fe, int frame_size_bytes, int slot_count,
                             AecSlotCallback vad_cb, AecSlotCallback asr_cb,
                             AecSlotCallback vad_and_asr_cb, const std::string& aec_in_path,
                             const std::string& aec_out_path, void* user_data) {
  Destroy();  // a second Create replaces the first
  vad_callback_ = vad_cb;
  asr_callback_ = asr_cb;
  vad_and_asr_callback_ = vad_and_asr_cb;
  user_data_ = user_data;
  frame_size_bytes_ = frame_size_bytes;
  if (frame_size_bytes <= 0 || frame_size_bytes % 2 != 0 || slot_count < 1) {
    logsdk::Log::e(kHandlerTag, __LINE__, "invalid frame size %d or slot count %d.",
                   frame_size_bytes, slot_count);
    return -1;
  }
  const size_t frame = static_cast<size_t>(frame_size_bytes);
  result_ring_.Init(2 * frame, slot_count);
  const size_t out_size = std::max(frame, static_cast<size_t>(kFrameBufferBytes));
  out_frame_.assign(out_size, 0);
  tap_frame_.assign(out_size, 0);
  mic_samples_.assign(frame / 2, 0);
  ref_samples_.assign(frame / 2, 0);
  stereo_samples_.assign(frame, 0);
  stereo_bytes_.assign(2 * frame, 0);

  {
    std::lock_guard<std::mutex> lock(fe_mutex_);
    fe_handle_ = fe_.init(fe);
    if (fe_handle_ == nullptr) {
      logsdk::Log::e(kHandlerTag, __LINE__, "fe_init failed!");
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
    created_ = true;
  }

  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    run_state_ = kAECEngineRunning;  // before the thread starts: a stop request is never lost
  }
  try {
    worker_ = std::thread(&AECEngineHandler::AECEngineEventHandlerWrapper, this);
  } catch (const std::system_error& e) {
    logsdk::Log::e(kHandlerTag, __LINE__, "start aec worker failed: %s", e.what());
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
  logsdk::Log::v(kHandlerTag, __LINE__, "\tAECUpdateAudioCount : %d", count);
  logsdk::Log::v(kHandlerTag, __LINE__, "\t\tAECEngineHandler::UpdateAudio\n");
  if (bytes != frame_size_bytes_ || bytes <= 0 || mic == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (run_state_ != kAECEngineRunning) return -1;  // nothing would ever take it
  }
  FramePair pair;
  pair.mic.assign(mic, mic + bytes);
  if (ref != nullptr) {
    pair.ref.assign(ref, ref + bytes);
    pair.has_ref = true;
  }
  std::unique_lock<std::mutex> lock(queue_mutex_);
  while (!queue_.empty() && queue_.size() >= max_queued_frames_) {
    queue_.pop_front();
    if (dropped_frames_++ % 100 == 0) {
      logsdk::Log::w(kHandlerTag, __LINE__,
                     "aec queue full (%zu frames), oldest frame dropped (%llu dropped).",
                     max_queued_frames_, static_cast<unsigned long long>(dropped_frames_));
    }
  }
  queue_.push_back(std::move(pair));
  lock.unlock();
  // Wake the worker. Taking its state lock (with the queue lock let go: the
  // worker takes them in that order) means it is either before its look at
  // the queue or already waiting, so the wake-up is not lost.
  { std::lock_guard<std::mutex> state_lock(state_mutex_); }
  state_cv_.notify_one();
  return 0;
}

std::vector<unsigned char> AECEngineHandler::GetVADAndASRAudioFrame(int slot) {
  std::vector<unsigned char> frame(result_ring_.slot_bytes());
  if (frame.empty() || !result_ring_.Get(slot, frame.data())) {
    logsdk::Log::e(kHandlerTag, __LINE__, "Get AEC Frame %d Failed", slot);
    return {};
  }
  return frame;
}

void AECEngineHandler::SendStopMsg() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (run_state_ == kAECEngineRunning) run_state_ = kAECEngineStopRequested;
  }
  state_cv_.notify_all();
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id()) {
    // Called from one of our own callbacks: the loop ends after it returns.
    logsdk::Log::e(kHandlerTag, __LINE__, "aec engine stopped from its own thread.");
    worker_.detach();
    return;
  }
  worker_.join();
}

int AECEngineHandler::Destroy() {
  SendStopMsg();
  {
    std::lock_guard<std::mutex> lock(fe_mutex_);
    if (fe_handle_ != nullptr) fe_.uninit(&fe_handle_);
    fe_handle_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.clear();
  }
  if (created_) {
    WorkerRecordings& rec = Recordings();
    std::lock_guard<std::mutex> lock(rec.mutex);
    if (rec.aec_in.is_open()) rec.aec_in.close();
    if (rec.aec_out.is_open()) rec.aec_out.close();
    created_ = false;
  }
  return 0;
}

void AECEngineHandler::UpdateDebugSaveInAec(const std::string& old_in, const std::string& old_out,
                                            const std::string& new_in, const std::string& new_out) {
  WorkerRecordings& rec = Recordings();
  std::lock_guard<std::mutex> lock(rec.mutex);
  if (rec.aec_in.is_open()) rec.aec_in.close();
  if (rec.aec_out.is_open()) rec.aec_out.close();
  rec.aec_in.clear();
  rec.aec_out.clear();
  ReopenAppending(rec.aec_in, old_in, new_in);
  ReopenAppending(rec.aec_out, old_out, new_out);
}

int AECEngineHandler::ApplyScale(int ms) {
  std::lock_guard<std::mutex> lock(fe_mutex_);
  if (fe_handle_ == nullptr) return -1;
  return fe_.apply_scale(fe_handle_, ms);
}

bool AECEngineHandler::HasFrontEnd() {
  std::lock_guard<std::mutex> lock(fe_mutex_);
  return fe_handle_ != nullptr;
}

AECEngineState AECEngineHandler::run_state() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return run_state_;
}

size_t AECEngineHandler::QueuedFrameCount() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}

void AECEngineHandler::SetMaxQueuedFrames(size_t frames) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  max_queued_frames_ = std::max<size_t>(frames, 1);
}

void AECEngineHandler::AECEngineEventHandlerWrapper(AECEngineHandler* self) {
  try {
    self->AECEngineEventHandler();
  } catch (...) {
    logsdk::Log::e(kHandlerTag, __LINE__, "aec engine worker ended by an exception.");
    std::lock_guard<std::mutex> lock(self->state_mutex_);
    self->run_state_ = kAECEngineStopped;
  }
}

void AECEngineHandler::ProcessPair(FramePair& pair, bool* keep_running) {
  static std::atomic<int> fe_process_count{0};
  const int frame = frame_size_bytes_;
  int out_bytes = 0;
  int code;
  {
    std::lock_guard<std::mutex> lock(fe_mutex_);
    code = fe_.process(fe_handle_, pair.mic.data(), pair.ref.data(), frame, out_frame_.data(),
                       tap_frame_.data(), &out_bytes);
  }
  const int samples = std::max(0, std::min(out_bytes, frame)) / 2;
  {
    WorkerRecordings& rec = Recordings();
    std::lock_guard<std::mutex> lock(rec.mutex);
    if (rec.aec_in.is_open() && samples > 0) {
      DataUtils::ByteArrayToShortArray(pair.mic.data(), samples * 2, mic_samples_.data());
      DataUtils::ByteArrayToShortArray(pair.ref.data(), samples * 2, ref_samples_.data());
      for (int i = 0; i < samples; ++i) {
        stereo_samples_[2 * i] = mic_samples_[i];
        stereo_samples_[2 * i + 1] = ref_samples_[i];
      }
      DataUtils::ShortArrayToByteArray(stereo_samples_.data(), 2 * samples, stereo_bytes_.data());
      const int count = ++fe_process_count;
      logsdk::Log::v(kHandlerTag, __LINE__,
                     "fe_process count:%d, frame_size_bytes:%d, out_bytes:%d, "
                     "stereo_out_bytes:%d",
                     count, frame, out_bytes, 2 * out_bytes);
      rec.aec_in.write(stereo_bytes_.data(), 4 * samples).flush();
    }
  }
  if (out_bytes != frame) {
    logsdk::Log::e(kHandlerTag, __LINE__,
                   "Error! input %d bytes and output %d bytes! The result of fe:%d!", frame,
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
    FramePair pair;
    bool have_pair = false;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (!queue_.empty()) {
        pair = std::move(queue_.front());
        queue_.pop_front();
        have_pair = true;
      }
    }
    if (have_pair && pair.has_ref) ProcessPair(pair, &keep_running);
    if (!keep_running) break;
    if (have_pair) continue;  // one frame per pass, the next one at once
    // Nothing queued: sleep until a frame is queued or a stop is requested.
    std::unique_lock<std::mutex> lock(state_mutex_);
    state_cv_.wait(lock, [this] {
      if (run_state_ != kAECEngineRunning) return true;
      std::lock_guard<std::mutex> queue_lock(queue_mutex_);
      return !queue_.empty();
    });
  }
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (run_state_ == kAECEngineStopRequested) {
    logsdk::Log::i(kHandlerTag, __LINE__, "aec engine stop, skip looper.");
  } else {
    logsdk::Log::e(kHandlerTag, __LINE__, "Error AECEngineState not support");
  }
  run_state_ = kAECEngineStopped;
}

// ---------------------------------------------------------------------------
// AEC_Aligner

AEC_Aligner::AEC_Aligner(const FeFunctions& fe) : handler_(fe) {}

AEC_Aligner::~AEC_Aligner() { Destroy(); }

int AEC_Aligner::Create(const aec_aligner_config* config, const fe_config* fe,
                        AecSlotCallback vad_cb, AecSlotCallback asr_cb,
                        AecSlotCallback vad_and_asr_cb, const std::string& aec_in_path,
                        const std::string& aec_out_path, void* user_data) {
  if (config == nullptr) return -1;
  Destroy();
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = *config;
  const int mic_per_ms = config_.mic_sample_rate / 1000;
  if (mic_per_ms > 0 &&
      static_cast<int64_t>(config_.input_buffer_size) <
          static_cast<int64_t>(config_.tolerate_delay_ms) * config_.mic_sample_rate / 1000 * 2) {
    config_.tolerate_delay_ms = config_.input_buffer_size / (mic_per_ms * 2);
    logsdk::Log::w(kAlignerTag, __LINE__, "Tolerate Delay Larger than Input BUFFER!!!\n");
  }
  if (config_.tolerate_delay_ms < config_.hardware_mic_delay_ms) {
    logsdk::Log::w(kAlignerTag, __LINE__, "Mic Delay is Larger than tolerate delay!!!\n");
  }
  int64_t frame = static_cast<int64_t>(config_.mic_sample_rate) * config_.callback_frame_ms / 500;
  frame -= frame % 2;
  if (frame <= 0 || frame > config_.input_buffer_size) {
    logsdk::Log::e(kAlignerTag, __LINE__,
                   "invalid frame of %lld bytes (mic rate %d, frame %dms, buffer %d bytes).",
                   static_cast<long long>(frame), config_.mic_sample_rate,
                   config_.callback_frame_ms, config_.input_buffer_size);
    return -1;
  }
  frame_size_bytes_ = static_cast<int>(frame);
  zero_frame_.assign(static_cast<size_t>(frame), 0);
  mic_frame_.assign(static_cast<size_t>(frame), 0);
  ref_frame_.assign(static_cast<size_t>(frame), 0);
  mic_buffer_.ResetCapacity(static_cast<size_t>(config_.input_buffer_size));
  ref_buffer_.ResetCapacity(static_cast<size_t>(config_.input_buffer_size));
  resample_pending_.clear();

  const int ret = handler_.Create(fe, frame_size_bytes_, config_.output_buffer_num, vad_cb, asr_cb,
                                  vad_and_asr_cb, aec_in_path, aec_out_path, user_data);
  if (ret != 0) {
    logsdk::Log::e(kAlignerTag, __LINE__, "aec engine handler create failed:%d.", ret);
    return ret;
  }
  if (config_.ref_sample_rate > 0 && config_.mic_sample_rate > 0) {
    int err = 0;
    resampler_ = speex_resampler_init(1, static_cast<spx_uint32_t>(config_.ref_sample_rate),
                                      static_cast<spx_uint32_t>(config_.mic_sample_rate), 10, &err);
    if (resampler_ == nullptr) {
      logsdk::Log::e(kAlignerTag, __LINE__, "create resampler %d->%d failed: %s",
                     config_.ref_sample_rate, config_.mic_sample_rate,
                     speex_resampler_strerror(err));
    }
  }
  created_ = true;
  return 0;
}

void AEC_Aligner::ResampleRefLocked(const char* ref, int ref_bytes) {
  if (resampler_ == nullptr || ref == nullptr || ref_bytes <= 0) return;
  // Input the resampler did not consume last time goes first, so the
  // reference never drifts.
  resample_pending_.insert(resample_pending_.end(), ref, ref + ref_bytes);
  const size_t limit = static_cast<size_t>(std::max(config_.input_buffer_size, 2));
  if (resample_pending_.size() > limit) {
    // Drop whole samples only, so the bytes kept stay sample-aligned.
    size_t drop = resample_pending_.size() - limit;
    drop += drop % 2;
    resample_pending_.erase(resample_pending_.begin(),
                            resample_pending_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  spx_uint32_t in_len = static_cast<spx_uint32_t>(resample_pending_.size() / 2);
  if (in_len == 0) return;
  resample_in_.resize(in_len);
  std::memcpy(resample_in_.data(), resample_pending_.data(), in_len * 2);
  const uint64_t out_cap = static_cast<uint64_t>(in_len) * config_.mic_sample_rate /
                               static_cast<uint64_t>(config_.ref_sample_rate) +
                           16;
  resample_out_.resize(out_cap);
  spx_uint32_t out_len = static_cast<spx_uint32_t>(out_cap);
  speex_resampler_process_int(resampler_, 0, resample_in_.data(), &in_len, resample_out_.data(),
                              &out_len);
  resample_pending_.erase(resample_pending_.begin(),
                          resample_pending_.begin() + static_cast<std::ptrdiff_t>(in_len) * 2);
  if (out_len > 0) {
    ref_buffer_.write(reinterpret_cast<const uint8_t*>(resample_out_.data()), out_len * 2);
  }
}

int AEC_Aligner::UpdateAudio(const char* mic, const char* ref, int64_t /*mic_ts*/,
                             int64_t /*ref_ts*/, int mic_bytes, int ref_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  logsdk::Log::v(kAlignerTag, __LINE__,
                 "  AEC_Aligner::UpdateAudio mic/ref ready to write (%d/%d) to buffer(size "
                 "%zu/%zu) (total size %llu/%llu). enable aec: %s, player state: %d, "
                 "frame_size_bytes: %d. sample rate (mic:%d/ref:%d)",
                 mic_bytes, ref_bytes, mic_buffer_.size(), ref_buffer_.size(),
                 static_cast<unsigned long long>(mic_buffer_.total_written()),
                 static_cast<unsigned long long>(ref_buffer_.total_written()),
                 config_.enable_aec ? "true" : "false", player_state_, frame_size_bytes_,
                 config_.mic_sample_rate, config_.ref_sample_rate);
  if (!created_) return -1;
  if (mic != nullptr && mic_bytes > 0) {
    mic_buffer_.write(reinterpret_cast<const uint8_t*>(mic), static_cast<size_t>(mic_bytes));
  }
  if (!config_.enable_aec) {
    int ret = 0;
    while (mic_buffer_.size() >= static_cast<size_t>(frame_size_bytes_)) {
      mic_buffer_.readDataOfSize(mic_frame_.data(), mic_frame_.size());
      const int code = SendLocked(mic_frame_.data(), zero_frame_.data());
      if (ret == 0) ret = code;
    }
    return ret;
  }
  if (config_.mic_sample_rate != config_.ref_sample_rate) {
    ResampleRefLocked(ref, ref_bytes);
  } else if (ref != nullptr && ref_bytes > 0) {
    ref_buffer_.write(reinterpret_cast<const uint8_t*>(ref), static_cast<size_t>(ref_bytes));
  }
  return AlignBufferAndSendLocked();
}

int AEC_Aligner::SendLocked(const uint8_t* mic, const uint8_t* ref) {
  AecFrameSink* sink = sink_ != nullptr ? sink_ : &handler_;
  return sink->UpdateAudio(reinterpret_cast<const char*>(mic), reinterpret_cast<const char*>(ref),
                           frame_size_bytes_);
}

int AEC_Aligner::AlignBufferAndSendLocked() {
  const size_t frame = static_cast<size_t>(frame_size_bytes_);
  int ret = 0;
  auto send = [&](const uint8_t* ref) {
    const int code = SendLocked(mic_frame_.data(), ref);
    if (ret == 0) ret = code;
  };
  if (player_state_ == 0) {
    if (ref_buffer_.size() == 0) {
      while (mic_buffer_.size() >= frame) {
        mic_buffer_.readDataOfSize(mic_frame_.data(), frame);
        send(zero_frame_.data());
      }
      return ret;
    }
    while (mic_buffer_.size() >= frame) {
      if (ref_buffer_.size() >= frame) {
        mic_buffer_.readDataOfSize(mic_frame_.data(), frame);
        ref_buffer_.readDataOfSize(ref_frame_.data(), frame);
        send(ref_frame_.data());
      } else if (ref_buffer_.size() > 0) {
        const size_t rest = ref_buffer_.size();
        mic_buffer_.readDataOfSize(mic_frame_.data(), frame);
        ref_buffer_.readDataOfSize(ref_frame_.data(), rest);
        std::memset(ref_frame_.data() + rest, 0, frame - rest);
        send(ref_frame_.data());
        break;
      } else {
        break;
      }
    }
    return ret;
  }
  if (ref_buffer_.size() > 0) {
    while (mic_buffer_.size() >= frame && ref_buffer_.size() >= frame) {
      mic_buffer_.readDataOfSize(mic_frame_.data(), frame);
      ref_buffer_.readDataOfSize(ref_frame_.data(), frame);
      send(ref_frame_.data());
    }
  }
  const size_t mic_per_ms = static_cast<size_t>(std::max(config_.mic_sample_rate / 1000, 0));
  // The buffer never holds more than its capacity: a tolerated delay that
  // fills it whole must not keep the microphone waiting for ever.
  const size_t threshold = std::min(
      frame + static_cast<size_t>(std::max(config_.tolerate_delay_ms, 0)) * mic_per_ms * 2,
      mic_buffer_.capacity());
  while (mic_buffer_.size() >= threshold) {
    mic_buffer_.readDataOfSize(mic_frame_.data(), frame);
    send(zero_frame_.data());
  }
  return ret;
}

void AEC_Aligner::ExternalPlayerStart() {
  logsdk::Log::v(kAlignerTag, __LINE__, "aec_aligner ExternalPlayerStart ->");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    player_state_ = 1;
  }
  logsdk::Log::v(kAlignerTag, __LINE__, "aec_aligner ExternalPlayerStart done");
}

void AEC_Aligner::ExternalPlayerEnd() {
  logsdk::Log::v(kAlignerTag, __LINE__, "aec_aligner ExternalPlayerEnd ->");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    player_state_ = 0;
  }
  logsdk::Log::v(kAlignerTag, __LINE__, "aec_aligner ExternalPlayerEnd done");
}

void AEC_Aligner::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  logsdk::Log::v(kAlignerTag, __LINE__, "aec_aligner reset with player state(%d) ->",
                 player_state_);
  mic_buffer_.Clear();
  ref_buffer_.Clear();
  resample_pending_.clear();
}

int AEC_Aligner::AECAlignApplyScale(int ms) {
  logsdk::Log::v(kAlignerTag, __LINE__, "aec_aligner AlignApplyScale(%d) ->", ms);
  return handler_.ApplyScale(ms);
}

std::vector<unsigned char> AEC_Aligner::GetAudioForVadAndASRFromBuffer(int slot) {
  return handler_.GetVADAndASRAudioFrame(slot);
}

void AEC_Aligner::UpdateDebugSaveInAec(const std::string& old_in, const std::string& old_out,
                                       const std::string& new_in, const std::string& new_out) {
  handler_.UpdateDebugSaveInAec(old_in, old_out, new_in, new_out);
}

void AEC_Aligner::Stop() { handler_.SendStopMsg(); }

void AEC_Aligner::Destroy() {
  handler_.Destroy();
  std::lock_guard<std::mutex> lock(mutex_);
  if (resampler_ != nullptr) {
    speex_resampler_destroy(resampler_);
    resampler_ = nullptr;
  }
  zero_frame_.clear();
  mic_buffer_.ResetCapacity(0);
  ref_buffer_.ResetCapacity(0);
  resample_pending_.clear();
  created_ = false;
}

void AEC_Aligner::SetFrameSinkForTesting(AecFrameSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = sink;
}

int AEC_Aligner::player_state() {
  std::lock_guard<std::mutex> lock(mutex_);
  return player_state_;
}

size_t AEC_Aligner::mic_buffered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mic_buffer_.size();
}

size_t AEC_Aligner::ref_buffered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ref_buffer_.size();
}

}  // namespace convsdk
