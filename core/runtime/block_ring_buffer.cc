/*
 * Holds timestamped PCM bytes in a deque of blocks, used either as a fixed ring allocated at init
 * or as a queue with one heap block per write. Write and Append share a path: the arguments are
 * checked against limit_, then resident_ picks the ring or the queue variant, which drops old
 * audio before storing the new bytes. Reads consume the oldest block first and move its offset and
 * timestamp forward together. filled_ is the sum of the unread lengths, and each path that adds,
 * drops or reads bytes has to keep it so. Init must come first, since limit_ starts at 0.
 */
#include "core/runtime/block_ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/runtime/log.h"

namespace convsdk {
namespace {
constexpr const char* kTag = "BlockRingBuffer";
}  // namespace

BlockRingBuffer::~BlockRingBuffer() { BlockRingbufferDeinit(); }

uint64_t BlockRingBuffer::BytesToMs(uint64_t bytes, int32_t sample_rate) {
  const int64_t per_ms = sample_rate / 1000;
  if (per_ms <= 0) return 0;
  return bytes / 2 / static_cast<uint64_t>(per_ms);
}

// Clears the counters with the blocks, since head_ and used_count_ index into blocks_ and would
// point past its end if they outlived it. The caller holds mutex_.
void BlockRingBuffer::FreeBlocksLocked() {
  blocks_.clear();
  head_ = 0;
  used_count_ = 0;
  filled_ = 0;
}

int32_t BlockRingBuffer::BlockRingbufferInit(const std::string& name, uint32_t limit,
                                             int32_t sample_rate, bool resident,
                                             uint32_t element_size, uint32_t element_count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Multiplied in 64 bits so that an oversized pair is caught below instead of wrapping: 65536 *
  // 65536 would be 0 in 32 bits.
  const uint64_t resident_limit = static_cast<uint64_t>(element_size) * element_count;
  // Checked before anything is freed, so a rejected call leaves the previous setup and its audio
  // as they were.
  if (resident && (element_size == 0 || element_count == 0 || resident_limit > UINT32_MAX)) {
    CONV_LOGE(kTag, "%s invalide params!!", name.c_str());
    return kRingBufferInvalidParams;
  }
  FreeBlocksLocked();
  name_ = name;
  limit_ = limit;
  sample_rate_ = sample_rate < 1 ? 16000 : sample_rate;
  resident_ = resident;
  element_size_ = element_size;
  element_count_ = element_count;
  CONV_LOGV(kTag,
            "%s ringbuffer ready to init with resident memory(%s), limit size %ubytes, "
            "element size %ubytes and count %u, with sample_rate(%d)",
            name_.c_str(), resident_ ? "true" : "false", limit_, element_size_, element_count_,
            sample_rate_);
  if (!resident_) return 0;

  int32_t ret = 0;
  for (uint32_t i = 0; i < element_count_; ++i) {
    AudioBlock block;
    block.data.reset(new (std::nothrow) uint8_t[element_size_]());
    if (!block.data) {
      CONV_LOGE(kTag, "new %ubytes failed(%s) in BlockRingbufferInit", element_size_,
                name_.c_str());
      // The blocks allocated so far stay in the ring, which is why the ring code counts with
      // blocks_.size() and not element_count_.
      ret = kRingBufferNoMemory;
      break;
    }
    block.capacity = element_size_;
    block.index = static_cast<int32_t>(i);
    blocks_.push_back(std::move(block));
  }
  // Replaces the limit passed in: 32 blocks of 16000 bytes give 512000 whatever the caller asked
  // for. The log line above still shows the caller's value.
  limit_ = static_cast<uint32_t>(resident_limit);
  return ret;
}

// Advances head_ past the oldest block and returns its unread part only, as bytes already read
// left filled_ earlier: a block of 100 with 40 read counts as 60 dropped. The storage stays
// allocated for later writes.
uint32_t BlockRingBuffer::DropOldestResidentLocked() {
  if (used_count_ == 0 || blocks_.empty()) return 0;
  AudioBlock& oldest = blocks_[head_];
  const uint32_t dropped = std::min(filled_, oldest.length);
  filled_ -= dropped;
  oldest.read_offset = 0;
  oldest.length = 0;
  oldest.timestamp = 0;
  head_ = (head_ + 1) % static_cast<uint32_t>(blocks_.size());
  --used_count_;
  return dropped;
}

uint32_t BlockRingBuffer::WriteResidentLocked(const uint8_t* bytes, uint32_t length,
                                              uint64_t timestamp, bool pack, uint32_t* dropped) {
  const uint32_t block_count = static_cast<uint32_t>(blocks_.size());
  if (block_count == 0) return 0;
  // Rounds up to whole blocks: 230 bytes over blocks of 100 need 3. The cap matters when some
  // blocks failed to allocate; without it the drop loop below could wait for more free blocks than
  // exist and never end.
  auto blocks_for = [this, block_count](uint32_t n) {
    const uint64_t blocks = (static_cast<uint64_t>(n) + element_size_ - 1) / element_size_;
    return static_cast<uint32_t>(std::min<uint64_t>(blocks, block_count));
  };
  // Room behind the newest block's unread bytes.
  uint32_t packed = 0;
  if (pack && used_count_ > 0) {
    const AudioBlock& newest = blocks_[(head_ + used_count_ - 1) % block_count];
    // Space already read at the front of a block is not reused: a block of 100 with 30 read and 50
    // unread takes 20 more.
    packed = std::min(length, newest.capacity - newest.read_offset - newest.length);
    // Making room for the rest must not drop the newest block itself.
    const uint32_t needed = blocks_for(length - packed);
    // True when the blocks to drop reach the whole used count. With four blocks of 100, two of
    // them used and 50 bytes in the newest, a write of 400 could pack 50, but the other 350 need
    // four blocks and two are free. Both used blocks would go, so packing is given up.
    if (needed > block_count - used_count_ && needed - (block_count - used_count_) >= used_count_) {
      packed = 0;
    }
  }
  // The length is within the limit, so dropping the oldest blocks always
  // makes room unless blocks failed to allocate.
  const uint32_t needed = blocks_for(length - packed);
  uint32_t lost = 0;
  while (block_count - used_count_ < needed) lost += DropOldestResidentLocked();
  if (dropped != nullptr) *dropped = lost;

  uint32_t placed = 0;
  if (packed > 0) {
    // Looked up again because the drops changed head_ and used_count_. Each drop raises one and
    // lowers the other, so this is still the block measured above.
    AudioBlock& newest = blocks_[(head_ + used_count_ - 1) % block_count];
    std::memcpy(newest.data.get() + newest.read_offset + newest.length, bytes, packed);
    newest.length += packed;
    placed = packed;
  }
  while (placed < length && used_count_ < block_count) {
    AudioBlock& block = blocks_[(head_ + used_count_) % block_count];
    const uint32_t take = std::min(length - placed, block.capacity);
    std::memcpy(block.data.get(), bytes + placed, take);
    block.read_offset = 0;
    block.length = take;
    block.timestamp = timestamp + BytesToMs(placed - packed, sample_rate_);
    ++used_count_;
    placed += take;
  }
  filled_ += placed;
  return placed;
}

// Removes whole blocks while they fit in the amount to drop, then trims the next one in place.
// Dropping 200 from a block of 600 at time 100 leaves 400 unread bytes at offset 200 and, at 16000
// Hz, time 106.
uint32_t BlockRingBuffer::DropBytesDynamicLocked(uint32_t bytes) {
  uint32_t lost = 0;
  while (bytes > 0 && !blocks_.empty()) {
    AudioBlock& oldest = blocks_.front();
    if (oldest.length <= bytes) {
      bytes -= oldest.length;
      lost += std::min(filled_, oldest.length);
      filled_ -= std::min(filled_, oldest.length);
      blocks_.pop_front();
    } else {
      oldest.read_offset += bytes;
      oldest.length -= bytes;
      oldest.timestamp += BytesToMs(bytes, sample_rate_);
      lost += std::min(filled_, bytes);
      filled_ -= std::min(filled_, bytes);
      bytes = 0;
    }
  }
  return lost;
}

uint32_t BlockRingBuffer::WriteDynamicLocked(const uint8_t* bytes, uint32_t length,
                                             uint64_t timestamp, uint32_t* dropped) {
  // Allocate first, so that a failed allocation drops nothing already held.
  AudioBlock block;
  block.data.reset(new (std::nothrow) uint8_t[length]);
  if (!block.data) {
    CONV_LOGE(kTag, "new %ubytes failed(%s) in BlockRingbufferWrite", length, name_.c_str());
    return 0;
  }
  uint32_t lost = 0;
  // Summed in 64 bits, as two 32-bit counts may wrap. CheckWriteLocked keeps length within limit_,
  // so the excess is at most filled_.
  if (static_cast<uint64_t>(filled_) + length > limit_) {
    lost = DropBytesDynamicLocked(
        static_cast<uint32_t>(static_cast<uint64_t>(filled_) + length - limit_));
  }
  if (dropped != nullptr) *dropped = lost;
  std::memcpy(block.data.get(), bytes, length);
  block.capacity = length;
  block.read_offset = 0;
  block.length = length;
  block.timestamp = timestamp;
  block.index = static_cast<int32_t>(blocks_.size());
  blocks_.push_back(std::move(block));
  filled_ += length;
  return length;
}

bool BlockRingBuffer::CheckWriteLocked(const void* bytes, uint32_t length) {
  if (bytes == nullptr) {
    CONV_LOGE(kTag, "illegal input buf !!!");
    return false;
  }
  if (length == 0) {
    CONV_LOGE(kTag, "illegal input %u !!!", length);
    return false;
  }
  // Also rejects writes before init and after deinit, when limit_ is 0. Both write paths rely on
  // it, as a longer run would not fit even in an emptied buffer.
  if (length > limit_) {
    CONV_LOGW(kTag, "ring buffer limit size(%ubytes) less than buf_in(%ubytes).", limit_, length);
    return false;
  }
  return true;
}

uint32_t BlockRingBuffer::BlockRingbufferWrite(const void* bytes, uint32_t length,
                                               uint64_t timestamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!CheckWriteLocked(bytes, length)) return 0;
  const uint8_t* src = static_cast<const uint8_t*>(bytes);
  return resident_ ? WriteResidentLocked(src, length, timestamp, false, nullptr)
                   : WriteDynamicLocked(src, length, timestamp, nullptr);
}

uint32_t BlockRingBuffer::BlockRingbufferAppend(const void* bytes, uint32_t length,
                                                uint64_t timestamp, uint32_t* dropped) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set before the check because the write paths leave it untouched when they give up early, such
  // as on a failed allocation.
  if (dropped != nullptr) *dropped = 0;
  if (!CheckWriteLocked(bytes, length)) return 0;
  const uint8_t* src = static_cast<const uint8_t*>(bytes);
  return resident_ ? WriteResidentLocked(src, length, timestamp, true, dropped)
                   : WriteDynamicLocked(src, length, timestamp, dropped);
}

uint32_t BlockRingBuffer::BlockRingbufferLimit() {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

uint32_t BlockRingBuffer::BlockRingbufferReadChar(void* buffer, uint32_t length,
                                                  uint64_t* timestamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (timestamp != nullptr) *timestamp = 0;
  if (buffer == nullptr) {
    CONV_LOGE(kTag, "illegal input buf !!!");
    return 0;
  }
  if (length == 0) {
    CONV_LOGE(kTag, "illegal input %u !!!", length);
    return 0;
  }
  if (filled_ == 0 || blocks_.empty() || (resident_ && used_count_ == 0)) return 0;

  uint8_t* dst = static_cast<uint8_t*>(buffer);
  uint32_t want = std::min(filled_, length);
  uint32_t copied = 0;
  bool have_timestamp = false;
  const uint32_t block_count = static_cast<uint32_t>(blocks_.size());
  while (want > 0) {
    if (resident_ ? used_count_ == 0 : blocks_.empty()) break;
    AudioBlock& block = resident_ ? blocks_[head_] : blocks_.front();
    if (!have_timestamp) {
      if (timestamp != nullptr) *timestamp = block.timestamp;
      have_timestamp = true;
    }
    // Strictly less: a read ending exactly at a block's end goes on below and releases the block,
    // so no used block is left with nothing unread.
    if (want < block.length) {
      std::memcpy(dst + copied, block.data.get() + block.read_offset, want);
      block.read_offset += want;
      block.length -= want;
      block.timestamp += BytesToMs(want, sample_rate_);
      copied += want;
      want = 0;
      break;
    }
    std::memcpy(dst + copied, block.data.get() + block.read_offset, block.length);
    copied += block.length;
    want -= block.length;
    if (resident_) {
      block.read_offset = 0;
      block.length = 0;
      block.timestamp = 0;
      head_ = (head_ + 1) % block_count;
      --used_count_;
    } else {
      blocks_.pop_front();
    }
  }
  filled_ -= std::min(filled_, copied);
  return copied;
}

// Locks despite its name. std::mutex is not recursive, so a member that already holds the lock
// must read filled_ directly.
uint32_t BlockRingBuffer::BlockRingbufferGetFilledLocked() {
  std::lock_guard<std::mutex> lock(mutex_);
  return filled_;
}

bool BlockRingBuffer::BlockRingbufferEmpty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return filled_ == 0;
}

// Keeps the limit, mode and sample rate, so writing can go on without another init.
void BlockRingBuffer::BlockRingbufferReset() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (resident_) {
    for (AudioBlock& block : blocks_) {
      if (block.data) std::memset(block.data.get(), 0, block.capacity);
      block.read_offset = 0;
      block.length = 0;
      block.timestamp = 0;
    }
  } else {
    blocks_.clear();
  }
  head_ = 0;
  used_count_ = 0;
  filled_ = 0;
}

void BlockRingBuffer::BlockRingbufferDeinit() {
  std::lock_guard<std::mutex> lock(mutex_);
  FreeBlocksLocked();
  limit_ = 0;
}

}  // namespace convsdk
