/*
 * Manages the storage and the two positions of a byte ring. Each method locks mutex_ for its whole
 * run, and std::mutex is not recursive, so none of them may call another.
 */
#include "core/runtime/ring_buffer.h"

#include <cstring>
#include <new>

#include "core/runtime/block_ring_buffer.h"
#include "core/runtime/log.h"

namespace convsdk {
namespace {
constexpr const char* kTag = "RingBuffer";
}  // namespace

int32_t RingBuffer::ringbufferInit(const std::string& name, uint32_t size, int32_t sample_rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name;
  sample_rate_ = sample_rate < 1 ? 16000 : sample_rate;
  CONV_LOGD(kTag, "%s ringbuffer init with size %ubytes, with sample_rate(%d).", name_.c_str(),
            size, sample_rate_);
  // The old area is freed before the new one is allocated, so both never take memory at once. With
  // size and positions at zero, a failed allocation leaves an empty ring.
  area_.reset();
  size_ = 0;
  read_pos_ = 0;
  write_pos_ = 0;
  // nothrow turns a failure into null, and the trailing () zeroes the bytes.
  area_.reset(new (std::nothrow) uint8_t[size]());
  if (!area_) return kRingBufferNoMemory;
  size_ = size;
  return 0;
}

void RingBuffer::ringbufferReset() {
  std::lock_guard<std::mutex> lock(mutex_);
  read_pos_ = 0;
  write_pos_ = 0;
  if (area_ && size_ > 0) std::memset(area_.get(), 0, size_);
}

// Takes the lock itself, so the caller must not hold it.
uint32_t RingBuffer::ringbufferGetFilledLocked() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (write_pos_ >= read_pos_) return write_pos_ - read_pos_;
  // The write position has wrapped: size 10, read 7, write 2 gives 5.
  return write_pos_ + size_ - read_pos_;
}

void RingBuffer::ringbufferDeinit() {
  std::lock_guard<std::mutex> lock(mutex_);
  area_.reset();
  size_ = 0;
  read_pos_ = 0;
  write_pos_ = 0;
}

int32_t RingBuffer::sample_rate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sample_rate_;
}

uint32_t RingBuffer::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

}  // namespace convsdk
