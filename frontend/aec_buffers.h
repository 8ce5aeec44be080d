// The byte rings of the aligner: the input buffers that overwrite their
// oldest bytes and the ring of result slots the worker fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace convsdk {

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

}  // namespace convsdk
