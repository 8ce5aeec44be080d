/*
 * Fills the block buffer with known byte patterns, reads them back and compares bytes, counts and
 * timestamps. The parameterised suite runs what both modes share; the plain tests cover what
 * differs, such as packing and spanning in resident mode and partial drops in dynamic mode.
 * Expected times follow from 16000 Hz, where 32 bytes last 1 ms. One case runs a writer and a
 * reader on two threads, and the last one checks the setup of the separate RingBuffer.
 */
#include "core/runtime/block_ring_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/runtime/ring_buffer.h"

namespace convsdk {
namespace {

// Counts up from `first` and wraps at 256, so bytes copied from a wrong offset show up in a
// comparison unless it is off by a multiple of 256.
std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// Each write takes its own block although 640 bytes fill little of 16000, so the 33rd write finds
// all 32 blocks used and pushes out write 0. That leaves 32 * 640 = 20480 bytes.
TEST(BlockRingBufferTest, ResidentKeepsTheLast32Writes) {
  BlockRingBuffer buf;
  ASSERT_EQ(0, buf.BlockRingbufferInit("mic", 512000, 16000, true, 16000, 32));
  for (int i = 0; i < 33; ++i) {
    std::vector<uint8_t> data(640, static_cast<uint8_t>(i));
    EXPECT_EQ(640u, buf.BlockRingbufferWrite(data.data(), 640, 1000 + 20 * i)) << i;
  }
  EXPECT_EQ(20480u, buf.BlockRingbufferGetFilledLocked());

  std::vector<uint8_t> out(640);
  for (int i = 1; i < 33; ++i) {
    uint64_t ts = 0;
    ASSERT_EQ(640u, buf.BlockRingbufferReadChar(out.data(), 640, &ts)) << i;
    EXPECT_EQ(1000u + 20 * i, ts);
    EXPECT_EQ(std::vector<uint8_t>(640, static_cast<uint8_t>(i)), out);
  }
  EXPECT_TRUE(buf.BlockRingbufferEmpty());
  // Starts at a value other than 0 to show that an empty read overwrites the timestamp.
  uint64_t ts = 77;
  EXPECT_EQ(0u, buf.BlockRingbufferReadChar(out.data(), 640, &ts));
  EXPECT_EQ(0u, ts);
}

// Partial reads and reads across blocks, in both modes.
class BlockRingBufferModeTest : public ::testing::TestWithParam<bool> {
 protected:
  // 4 blocks * 16000 bytes equal the limit of 64000, so both modes accept the same lengths.
  void SetUp() override {
    ASSERT_EQ(0, buf_.BlockRingbufferInit("test", 64000, 16000, GetParam(), 16000, 4));
  }
  BlockRingBuffer buf_;
};

// 640 bytes last 20 ms, yet the second write is stamped 40 ms later. The gap shows that a read
// starting in the second block uses that block's own time, not one counted on from the first.
TEST_P(BlockRingBufferModeTest, PartialReadsCarryTheTimeOfTheirFirstByte) {
  const uint64_t t = 5000;
  std::vector<uint8_t> a = Bytes(640, 0);
  std::vector<uint8_t> b = Bytes(640, 100);
  ASSERT_EQ(640u, buf_.BlockRingbufferWrite(a.data(), 640, t));
  ASSERT_EQ(640u, buf_.BlockRingbufferWrite(b.data(), 640, t + 40));

  std::vector<uint8_t> out(1280);
  uint64_t ts = 0;
  ASSERT_EQ(300u, buf_.BlockRingbufferReadChar(out.data(), 300, &ts));
  EXPECT_EQ(t, ts);
  EXPECT_EQ(0, std::memcmp(out.data(), a.data(), 300));

  // The rest of the first block (9 ms later: 300 / 2 / 16) and part of the second.
  ASSERT_EQ(500u, buf_.BlockRingbufferReadChar(out.data(), 500, &ts));
  EXPECT_EQ(t + 9, ts);
  EXPECT_EQ(0, std::memcmp(out.data(), a.data() + 300, 340));
  EXPECT_EQ(0, std::memcmp(out.data() + 340, b.data(), 160));
  EXPECT_EQ(480u, buf_.BlockRingbufferGetFilledLocked());

  // Asking for more than is held returns what is held.
  ASSERT_EQ(480u, buf_.BlockRingbufferReadChar(out.data(), 1280, &ts));
  EXPECT_EQ(t + 40 + 5, ts);  // 160 / 2 / 16 = 5
  EXPECT_EQ(0, std::memcmp(out.data(), b.data() + 160, 480));
  EXPECT_TRUE(buf_.BlockRingbufferEmpty());
}

TEST_P(BlockRingBufferModeTest, BadArgumentsChangeNothing) {
  std::vector<uint8_t> data = Bytes(640, 1);
  ASSERT_EQ(640u, buf_.BlockRingbufferWrite(data.data(), 640, 1));
  // One byte above the limit of either mode.
  std::vector<uint8_t> big(64001);
  EXPECT_EQ(0u, buf_.BlockRingbufferWrite(big.data(), 64001, 2));
  EXPECT_EQ(0u, buf_.BlockRingbufferWrite(nullptr, 640, 2));
  EXPECT_EQ(0u, buf_.BlockRingbufferWrite(data.data(), 0, 2));
  uint64_t ts = 0;
  EXPECT_EQ(0u, buf_.BlockRingbufferReadChar(nullptr, 640, &ts));
  EXPECT_EQ(0u, buf_.BlockRingbufferReadChar(big.data(), 0, &ts));
  EXPECT_EQ(640u, buf_.BlockRingbufferGetFilledLocked());

  // Reset keeps the setup, so the next write needs no init; after the Deinit below the limit is 0
  // and the same write is refused.
  buf_.BlockRingbufferReset();
  EXPECT_TRUE(buf_.BlockRingbufferEmpty());
  ASSERT_EQ(640u, buf_.BlockRingbufferWrite(data.data(), 640, 9));
  ASSERT_EQ(640u, buf_.BlockRingbufferReadChar(big.data(), 640, &ts));
  EXPECT_EQ(9u, ts);

  buf_.BlockRingbufferDeinit();
  EXPECT_EQ(0u, buf_.BlockRingbufferWrite(data.data(), 640, 1));
}

INSTANTIATE_TEST_SUITE_P(Modes, BlockRingBufferModeTest, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return param_info.param ? "Resident" : "Dynamic";
                         });

// With a limit of 1000, the second 600 bytes go 200 over, and those are cut from the front of the
// first block.
TEST(BlockRingBufferTest, DynamicDropsTheOldestBytesPartly) {
  BlockRingBuffer buf;
  ASSERT_EQ(0, buf.BlockRingbufferInit("ref", 1000, 16000, false, 0, 0));
  std::vector<uint8_t> a = Bytes(600, 0);
  std::vector<uint8_t> b = Bytes(600, 50);
  ASSERT_EQ(600u, buf.BlockRingbufferWrite(a.data(), 600, 100));
  ASSERT_EQ(600u, buf.BlockRingbufferWrite(b.data(), 600, 200));
  EXPECT_EQ(1000u, buf.BlockRingbufferGetFilledLocked());

  // 200 bytes of the first block were dropped: its time moved by 6 ms.
  std::vector<uint8_t> out(1000);
  uint64_t ts = 0;
  ASSERT_EQ(1000u, buf.BlockRingbufferReadChar(out.data(), 1000, &ts));
  EXPECT_EQ(106u, ts);
  EXPECT_EQ(0, std::memcmp(out.data(), a.data() + 200, 400));
  EXPECT_EQ(0, std::memcmp(out.data() + 400, b.data(), 600));

  // A write covering several old blocks removes them whole.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(250u, buf.BlockRingbufferWrite(a.data(), 250, i));
  // 1000 held plus 900 new is 900 over the limit: three blocks of 250 go whole, then 150 bytes of
  // the fourth, whose time 3 moves on by 150 / 2 / 16 = 4 ms.
  std::vector<uint8_t> c = Bytes(900, 9);
  ASSERT_EQ(900u, buf.BlockRingbufferWrite(c.data(), 900, 50));
  EXPECT_EQ(1000u, buf.BlockRingbufferGetFilledLocked());
  ASSERT_EQ(100u, buf.BlockRingbufferReadChar(out.data(), 100, &ts));
  EXPECT_EQ(3u + 150 / 2 / 16, ts);
  EXPECT_EQ(0, std::memcmp(out.data(), a.data() + 150, 100));
}

TEST(BlockRingBufferTest, ResidentWriteSpanningBlocksDropsOnlyOldAudio) {
  BlockRingBuffer buf;
  // The limit of 0 has no effect: resident init sets it to 4 * 100.
  ASSERT_EQ(0, buf.BlockRingbufferInit("mic", 0, 16000, true, 100, 4));
  std::vector<uint8_t> small = Bytes(100, 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(100u, buf.BlockRingbufferWrite(small.data(), 100, i));
  // 250 bytes need three blocks: the three oldest writes go, the new bytes all stay.
  std::vector<uint8_t> big = Bytes(250, 7);
  EXPECT_EQ(250u, buf.BlockRingbufferWrite(big.data(), 250, 1000));
  EXPECT_EQ(350u, buf.BlockRingbufferGetFilledLocked());

  std::vector<uint8_t> out(350);
  uint64_t ts = 0;
  ASSERT_EQ(100u, buf.BlockRingbufferReadChar(out.data(), 100, &ts));
  EXPECT_EQ(3u, ts);
  // Takes the first new block and half of the second. The second was stamped 1003 (100 / 2 / 16 =
  // 3) and the 50 bytes read from it add 1, which gives the 1004 expected next.
  ASSERT_EQ(150u, buf.BlockRingbufferReadChar(out.data(), 150, &ts));
  EXPECT_EQ(1000u, ts);
  ASSERT_EQ(100u, buf.BlockRingbufferReadChar(out.data() + 150, 100, &ts));
  EXPECT_EQ(1000u + 150 / 2 / 16, ts);
  EXPECT_EQ(0, std::memcmp(out.data(), big.data(), 250));
}

// Appends pack small writes behind the newest block's bytes, so a burst of
// tiny writes between two reads loses nothing, and they report the unread
// audio they had to drop.
TEST(BlockRingBufferTest, AppendPacksSmallWritesAndReportsWhatItDrops) {
  BlockRingBuffer buf;
  ASSERT_EQ(0, buf.BlockRingbufferInit("mic_transfer", 512000, 16000, true, 16000, 32));
  // The 2000 bytes share one block of 16000. With a block for each write, only the last 32 would
  // be left.
  for (int i = 0; i < 2000; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    // Starts at 99 so that the 0 expected must come from the call.
    uint32_t dropped = 99;
    ASSERT_EQ(1u, buf.BlockRingbufferAppend(&byte, 1, 7000 + i, &dropped)) << i;
    ASSERT_EQ(0u, dropped) << i;
  }
  EXPECT_EQ(2000u, buf.BlockRingbufferGetFilledLocked());
  std::vector<uint8_t> out(4000);
  uint64_t ts = 0;
  ASSERT_EQ(2000u, buf.BlockRingbufferReadChar(out.data(), 4000, &ts));
  EXPECT_EQ(7000u, ts);  // packed bytes keep the block's first time
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(static_cast<uint8_t>(i), out[i]) << i;

  // Four blocks of 100 bytes: 150 bytes take two blocks, 30 more are packed
  // into the second; of 250 more, 20 are packed and 230 need three new
  // blocks, so the oldest block (100 unread bytes) goes.
  BlockRingBuffer small;
  ASSERT_EQ(0, small.BlockRingbufferInit("ref", 0, 16000, true, 100, 4));
  std::vector<uint8_t> a = Bytes(150, 0);
  std::vector<uint8_t> b = Bytes(30, 150);
  std::vector<uint8_t> c = Bytes(250, 44);
  uint32_t dropped = 0;
  ASSERT_EQ(150u, small.BlockRingbufferAppend(a.data(), 150, 1, &dropped));
  ASSERT_EQ(30u, small.BlockRingbufferAppend(b.data(), 30, 2, &dropped));
  EXPECT_EQ(0u, dropped);
  ASSERT_EQ(250u, small.BlockRingbufferAppend(c.data(), 250, 3, &dropped));
  EXPECT_EQ(100u, dropped);
  // 150 + 30 + 250 written, less the first 100 bytes of `a`, so reading resumes at a[100].
  EXPECT_EQ(330u, small.BlockRingbufferGetFilledLocked());
  ASSERT_EQ(330u, small.BlockRingbufferReadChar(out.data(), 450, &ts));
  EXPECT_EQ(0, std::memcmp(out.data(), a.data() + 100, 50));
  EXPECT_EQ(0, std::memcmp(out.data() + 50, b.data(), 30));
  EXPECT_EQ(0, std::memcmp(out.data() + 80, c.data(), 250));

  // A write of the whole limit drops everything held, the newest block too.
  ASSERT_EQ(150u, small.BlockRingbufferAppend(a.data(), 150, 4, &dropped));
  std::vector<uint8_t> whole = Bytes(400, 9);
  // The newest block holds 50 bytes and has room for 50 more, but the remaining 350 would need all
  // four blocks. Packing is skipped, and both used blocks go with their 100 + 50 bytes.
  ASSERT_EQ(400u, small.BlockRingbufferAppend(whole.data(), 400, 5, &dropped));
  EXPECT_EQ(150u, dropped);
  ASSERT_EQ(400u, small.BlockRingbufferReadChar(out.data(), 450, &ts));
  EXPECT_EQ(5u, ts);
  EXPECT_EQ(0, std::memcmp(out.data(), whole.data(), 400));
  EXPECT_EQ(0u, small.BlockRingbufferAppend(whole.data(), 401, 6, &dropped));
}

// The element values are checked only in resident mode, so dynamic mode accepts zeros for both.
TEST(BlockRingBufferTest, InvalidResidentParameters) {
  BlockRingBuffer buf;
  EXPECT_EQ(kRingBufferInvalidParams, buf.BlockRingbufferInit("a", 100, 16000, true, 100, 0));
  EXPECT_EQ(kRingBufferInvalidParams, buf.BlockRingbufferInit("a", 100, 16000, true, 0, 4));
  EXPECT_EQ(0, buf.BlockRingbufferInit("a", 100, 16000, false, 0, 0));
}

// Each division rounds down: 300 / 2 / 16 is 9. At 999 Hz there is no whole sample per ms, which
// yields 0 rather than a division by zero.
TEST(BlockRingBufferTest, BytesToMs) {
  EXPECT_EQ(9u, BlockRingBuffer::BytesToMs(300, 16000));
  EXPECT_EQ(20u, BlockRingBuffer::BytesToMs(1920, 48000));
  EXPECT_EQ(10u, BlockRingBuffer::BytesToMs(882, 44100));  // 882 / 2 / 44
  EXPECT_EQ(0u, BlockRingBuffer::BytesToMs(640, 999));
}

TEST(BlockRingBufferTest, WriterAndReaderThreadsLoseNothing) {
  BlockRingBuffer buf;
  ASSERT_EQ(0, buf.BlockRingbufferInit("mic_transfer", 512000, 16000, true, 16000, 32));
  constexpr int kWrites = 2000;
  std::atomic<bool> done{false};
  // Plain variables are enough, as only the reader thread touches them until join, which makes its
  // results visible to the checks at the end.
  uint64_t read_total = 0;
  uint64_t sum = 0;
  std::thread reader([&] {
    std::vector<uint8_t> out(4096);
    uint64_t ts = 0;
    while (true) {
      // Loaded before the read. Loaded after it, the flag could turn true once the writer had
      // added its last bytes behind an empty read, and the reader would quit with them still
      // queued.
      const bool finished = done.load();
      const uint32_t n = buf.BlockRingbufferReadChar(out.data(), 4096, &ts);
      for (uint32_t i = 0; i < n; ++i) sum += out[i];
      read_total += n;
      if (n == 0 && finished) break;
      if (n == 0) std::this_thread::yield();
    }
  });
  // Each byte is 1, so the sum of the bytes read has to equal their count.
  std::vector<uint8_t> data(64, 1);
  uint64_t written = 0;
  for (int i = 0; i < kWrites; ++i) {
    // Never more than 32 blocks pending: wait for the reader.
    while (buf.BlockRingbufferGetFilledLocked() >= 31 * 64) std::this_thread::yield();
    written += buf.BlockRingbufferWrite(data.data(), 64, i);
  }
  done = true;
  reader.join();
  EXPECT_EQ(written, read_total);
  EXPECT_EQ(written, sum);
}

// Writes no bytes, so it covers setup only: a rate of 0 becomes 16000, a second init sets a new
// rate, and deinit brings the size to 0.
TEST(RingBufferTest, InitResetAndFill) {
  RingBuffer ring;
  EXPECT_EQ(0, ring.ringbufferInit("asr", 512000, 0));
  EXPECT_EQ(16000, ring.sample_rate());
  EXPECT_EQ(512000u, ring.size());
  EXPECT_EQ(0u, ring.ringbufferGetFilledLocked());
  ring.ringbufferReset();
  EXPECT_EQ(0u, ring.ringbufferGetFilledLocked());
  EXPECT_EQ(0, ring.ringbufferInit("asr", 1000, 48000));  // re-init frees the old area
  EXPECT_EQ(48000, ring.sample_rate());
  ring.ringbufferDeinit();
  EXPECT_EQ(0u, ring.size());
  EXPECT_EQ(0u, ring.ringbufferGetFilledLocked());
}

}  // namespace
}  // namespace convsdk
