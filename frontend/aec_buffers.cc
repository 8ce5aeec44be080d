/*
 * Stores the aligner's input bytes and the worker's results in rings of fixed size. Input is
 * copied in and out in up to two pieces around the wrap and without a lock, so the caller has to
 * hold one. Result slots are copied whole under the ring's own mutex, because a reader may run
 * beside the worker.
 */
#include "frontend/aec_buffers.h"

#include <algorithm>
#include <cstring>

#include "core/runtime/log.h"

namespace convsdk {
namespace {

constexpr const char* kInputBufferTag = "[AEC_INPUT_BUFFER]";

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
    CONV_LOGE(kInputBufferTag,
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
  // A full ring has its oldest byte where the next write goes. With capacity 8, read_pos_ 0 and 6
  // bytes held, writing 4 puts 2 at the end and 2 at the start, and both positions become 2.
  if (data_size_ == capacity_) read_pos_ = write_pos_;
  return true;
}

bool CircularBuffer::readDataOfSize(uint8_t* dst, size_t n) {
  // Also covers a ring without storage: it holds 0 bytes, so the remainder below is not taken by
  // zero.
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
  // An index is reused after count_ further pushes, so a reader must fetch its slot before then.
  write_index_ = (write_index_ + 1) % count_;
  return index;
}

bool CircularResultBuffer::Get(int index, uint8_t* dst) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || index >= count_ || dst == nullptr) return false;
  std::memcpy(dst, slots_[static_cast<size_t>(index)].data(), slot_bytes_);
  return true;
}

}  // namespace convsdk
