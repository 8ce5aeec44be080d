// A plain fixed-size byte ring with a sample rate, guarded by a mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace convsdk {

class RingBuffer {
 public:
  RingBuffer() = default;
  ~RingBuffer() = default;
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Frees an earlier area and allocates `size` zeroed bytes with both
  // positions at the start. A sample rate below 1 becomes 16000. Returns 0,
  // or 11 (kRingBufferNoMemory) when the area cannot be allocated.
  int32_t ringbufferInit(const std::string& name, uint32_t size, int32_t sample_rate);

  // Both positions to the start, the bytes zeroed.
  void ringbufferReset();

  // Bytes between the read and the write position.
  uint32_t ringbufferGetFilledLocked();

  // Frees the area.
  void ringbufferDeinit();

  int32_t sample_rate();
  uint32_t size();

 private:
  std::mutex mutex_;
  std::string name_;
  std::unique_ptr<uint8_t[]> area_;
  uint32_t size_ = 0;
  uint32_t read_pos_ = 0;
  uint32_t write_pos_ = 0;
  int32_t sample_rate_ = 16000;
};

}  // namespace convsdk
