// A locked queue of timestamped 16-bit PCM blocks under a byte limit.
//
// Writers append byte runs with the millisecond time of their first sample;
// readers take the oldest bytes together with the time of the first byte they
// get. When the buffer is full the oldest audio is dropped.
//
// Two modes:
//  - resident: all blocks are allocated at init (element count blocks of
//    element size bytes) and reused, so writers never allocate. Every write
//    starts a new block; a write larger than one block spans several.
//  - dynamic: every write allocates one block holding a copy of its bytes.
//
// Every operation takes the buffer's mutex for its whole run, so a writer and
// a reader may run on different threads.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace convsdk {

// Returned by BlockRingbufferInit for invalid parameters.
inline constexpr int32_t kRingBufferInvalidParams = -53;
// Blocks cannot be allocated (the shared numbering's 11).
inline constexpr int32_t kRingBufferNoMemory = 11;

// One entry of a BlockRingBuffer.
struct AudioBlock {
  std::unique_ptr<uint8_t[]> data;  // the block's bytes (owned)
  uint32_t capacity = 0;            // bytes of `data`
  uint32_t read_offset = 0;         // bytes of the block already read
  uint32_t length = 0;              // unread bytes, starting at read_offset
  uint64_t timestamp = 0;           // ms, time of the first unread byte
  int32_t index = 0;                // position given at creation
};

class BlockRingBuffer {
 public:
  BlockRingBuffer() = default;
  ~BlockRingBuffer();
  BlockRingBuffer(const BlockRingBuffer&) = delete;
  BlockRingBuffer& operator=(const BlockRingBuffer&) = delete;

  // Frees all existing blocks and sets the buffer up. A sample rate below 1
  // becomes 16000. Resident buffers get `element_count` blocks of
  // `element_size` bytes and a limit of element_count * element_size.
  // Returns 0, or kRingBufferInvalidParams when resident and the element size
  // or count is 0 (or their product does not fit 32 bits).
  int32_t BlockRingbufferInit(const std::string& name, uint32_t limit, int32_t sample_rate,
                              bool resident, uint32_t element_size, uint32_t element_count);

  // Appends `length` bytes whose first sample was taken at `timestamp` (ms).
  // Makes room by dropping the oldest audio. Returns the bytes kept: 0 for a
  // null pointer, a zero length or a length above the limit.
  uint32_t BlockRingbufferWrite(const void* bytes, uint32_t length, uint64_t timestamp);

  // Like BlockRingbufferWrite, but packs the bytes behind the newest block's
  // unread bytes while it has room, so that many small writes share blocks
  // instead of taking one each (resident mode; dynamic mode writes as
  // usual). The packed bytes keep the newest block's timestamp. `dropped`,
  // when given, receives the unread bytes of older audio dropped to make
  // room (0 when everything fitted).
  uint32_t BlockRingbufferAppend(const void* bytes, uint32_t length, uint64_t timestamp,
                                 uint32_t* dropped);

  // The byte limit (0 before init and after deinit).
  uint32_t BlockRingbufferLimit();

  // Copies up to `length` of the oldest bytes into `buffer`, sets `timestamp`
  // to the time of the first copied byte and returns the bytes copied (0 when
  // none; `timestamp` is then 0 too).
  uint32_t BlockRingbufferReadChar(void* buffer, uint32_t length, uint64_t* timestamp);

  // Unread bytes over all blocks (takes the lock).
  uint32_t BlockRingbufferGetFilledLocked();

  // True when no unread byte is held.
  bool BlockRingbufferEmpty();

  // Empties the buffer; resident blocks are zeroed and kept.
  void BlockRingbufferReset();

  // Frees all blocks; limit and filled become 0.
  void BlockRingbufferDeinit();

  // Milliseconds that `bytes` of 16-bit mono last at `sample_rate`, in
  // integers (0 when sample_rate / 1000 is 0).
  static uint64_t BytesToMs(uint64_t bytes, int32_t sample_rate);

 private:
  void FreeBlocksLocked();
  // Both return the unread bytes they dropped.
  uint32_t DropOldestResidentLocked();
  uint32_t DropBytesDynamicLocked(uint32_t bytes);
  // The common checks of a write; false when nothing may be written.
  bool CheckWriteLocked(const void* bytes, uint32_t length);
  uint32_t WriteResidentLocked(const uint8_t* bytes, uint32_t length, uint64_t timestamp, bool pack,
                               uint32_t* dropped);
  uint32_t WriteDynamicLocked(const uint8_t* bytes, uint32_t length, uint64_t timestamp,
                              uint32_t* dropped);

  std::mutex mutex_;
  std::string name_;
  uint32_t limit_ = 0;
  uint32_t filled_ = 0;
  int32_t sample_rate_ = 16000;
  bool resident_ = false;
  uint32_t element_size_ = 0;
  uint32_t element_count_ = 0;
  // Resident: a fixed ring of blocks; the used ones are head_ .. head_ +
  // used_count_ - 1 (modulo the block count), oldest first.
  // Dynamic: the blocks in queue order starting at head_ (head_ is 0).
  std::deque<AudioBlock> blocks_;
  uint32_t head_ = 0;
  uint32_t used_count_ = 0;
};

}  // namespace convsdk
