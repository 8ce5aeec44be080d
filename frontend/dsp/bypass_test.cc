#include "frontend/dsp/bypass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr int kBlock = 160;
constexpr int kDelay = 800;  // the chain's latency with the echo-suppression mask

// Drives a bypass object with a microphone that counts samples (value
// n % 20000 at sample n, scaled to float) and a reference that is active
// or silent per block; the processed output is a constant.
class BypassRun {
 public:
  BypassRun() : bp_(Bypass_init(kDelay, kBlock)) {}
  ~BypassRun() { Bypass_deInit(bp_); }

  // Returns Bypass_process's result; out and tap hold the block afterwards.
  int Block(bool active, int16_t processed = 1234, float ref_level = 0.01f) {
    float mic[kBlock], ref[kBlock];
    for (int i = 0; i < kBlock; ++i) {
      mic[i] = static_cast<float>(MicValue(sample_ + i)) / 32768.0f;
      ref[i] = active ? ((i % 2) ? ref_level : -ref_level) : 0.0f;
    }
    EXPECT_EQ(0, Bypass_get_data(bp_, mic, ref));
    for (int i = 0; i < kBlock; ++i) out[i] = processed, tap[i] = -7;
    sample_ += kBlock;
    return Bypass_process(bp_, out, tap);
  }
  // The raw microphone delayed by the latency, for sample i of the last block.
  int Raw(int i) const {
    const int n = sample_ - kBlock + i - kDelay;
    return n < 0 ? 0 : MicValue(n);
  }
  static int MicValue(int n) { return n % 20000; }

  Bypass* bp_;
  int sample_ = 0;
  int16_t out[kBlock], tap[kBlock];
};

}  // namespace

TEST(Bypass, SilentReferenceBypassesFromTheFirstBlock) {
  BypassRun run;
  EXPECT_EQ(1, run.Block(false));
  EXPECT_EQ(2, Bypass_state(run.bp_));
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(0, run.Block(false));
    for (int i = 0; i < kBlock; ++i) {
      ASSERT_EQ(run.Raw(i), run.out[i]) << k << " " << i;
      ASSERT_EQ(run.Raw(i), run.tap[i]) << k << " " << i;
    }
  }
}

// After activity the bypass engages on the 101st silent block; the tap is
// left alone in that block and follows the raw microphone from the next on.
TEST(Bypass, HangoverOfOneHundredBlocks) {
  BypassRun run;
  EXPECT_EQ(1, run.Block(false));
  EXPECT_EQ(2, run.Block(true));  // back to the processed output
  for (int k = 0; k < 5; ++k) EXPECT_EQ(0, run.Block(true));
  for (int k = 0; k < 100; ++k) {
    ASSERT_EQ(0, run.Block(false)) << k;
    ASSERT_EQ(1234, run.out[kBlock - 1]);
  }
  EXPECT_EQ(1, run.Block(false));
  EXPECT_EQ(-7, run.tap[0]);
  EXPECT_EQ(run.Raw(kBlock - 1), run.out[kBlock - 1]);
  EXPECT_EQ(0, run.Block(false));
  EXPECT_EQ(run.Raw(0), run.tap[0]);
  EXPECT_EQ(run.Raw(kBlock - 1), run.tap[kBlock - 1]);
}

// Mean absolute value exactly 2^-12 is silence; just above it is activity.
TEST(Bypass, ActivityThreshold) {
  {
    BypassRun run;
    EXPECT_EQ(1, run.Block(true, 1234, 1.0f / 4096.0f));
  }
  BypassRun run;
  EXPECT_EQ(0, run.Block(true, 1234, 1.0001f / 4096.0f));
  EXPECT_EQ(0, Bypass_state(run.bp_));
}

// Activity after the silent block's state change but before the block is
// processed cancels the switch.
TEST(Bypass, ActiveBlockInSwitchingStateCancelsTheSwitch) {
  Bypass* bp = Bypass_init(kDelay, kBlock);
  float mic[kBlock] = {}, silent[kBlock] = {}, active[kBlock];
  for (float& v : active) v = 0.01f;
  Bypass_get_data(bp, mic, silent);
  EXPECT_EQ(1, Bypass_state(bp));
  Bypass_get_data(bp, mic, active);
  EXPECT_EQ(0, Bypass_state(bp));
  int16_t out[kBlock];
  for (auto& v : out) v = 55;
  EXPECT_EQ(0, Bypass_process(bp, out, nullptr));
  EXPECT_EQ(55, out[0]);
  EXPECT_EQ(55, out[kBlock - 1]);
  Bypass_deInit(bp);
}

// The 128-sample crossfades start at one side and end at the other; the rest
// of the block is the target side. Two loud sides in phase stay in range.
TEST(Bypass, CrossfadeEndpoints) {
  BypassRun run;
  for (int k = 0; k < 8; ++k) run.Block(true);  // fill the ring past the delay
  // Into bypass: processed -> raw.
  for (int k = 0; k < 100; ++k) run.Block(false, -3000);
  ASSERT_EQ(1, run.Block(false, -3000));
  EXPECT_NEAR(-3000, run.out[0], 1);
  EXPECT_NEAR(run.Raw(127), run.out[127], 1);
  for (int i = 128; i < kBlock; ++i) ASSERT_EQ(run.Raw(i), run.out[i]) << i;
  for (int i = 1; i < 127; ++i) {
    const int lo = std::min(-3000, run.Raw(i)), hi = std::max(-3000, run.Raw(i));
    ASSERT_GE(run.out[i], lo * 1.42 - 1) << i;
    ASSERT_LE(run.out[i], hi * 1.42 + 1) << i;
  }
  // Back: raw -> processed.
  ASSERT_EQ(2, run.Block(true, 5000));
  EXPECT_NEAR(run.Raw(0), run.out[0], 1);
  EXPECT_NEAR(5000, run.out[127], 1);
  for (int i = 128; i < kBlock; ++i) ASSERT_EQ(5000, run.out[i]) << i;

  // A loud processed side meeting a loud raw side saturates instead of
  // wrapping round.
  Bypass* bp = Bypass_init(0, kBlock);
  float mic[kBlock], silent[kBlock] = {};
  for (float& v : mic) v = 30000.0f / 32768.0f;
  Bypass_get_data(bp, mic, silent);
  int16_t out[kBlock];
  for (auto& v : out) v = 30000;
  ASSERT_EQ(1, Bypass_process(bp, out, nullptr));
  for (int i = 0; i < kBlock; ++i) ASSERT_GE(out[i], 29990) << i;
  EXPECT_EQ(32767, out[64]);
  Bypass_deInit(bp);
}

TEST(Bypass, ArgumentsAndHelpers) {
  EXPECT_EQ(nullptr, Bypass_init(-1, kBlock));
  EXPECT_EQ(nullptr, Bypass_init(0, 0));
  EXPECT_EQ(-1, Bypass_deInit(nullptr));
  Bypass* bp = Bypass_init(0, 4);
  float x[4] = {};
  int16_t out[4] = {};
  EXPECT_EQ(-1, Bypass_get_data(nullptr, x, x));
  EXPECT_EQ(-1, Bypass_get_data(bp, nullptr, x));
  EXPECT_EQ(-1, Bypass_get_data(bp, x, nullptr));
  EXPECT_EQ(-1, Bypass_process(nullptr, out, nullptr));
  EXPECT_EQ(-1, Bypass_process(bp, nullptr, nullptr));
  Bypass_deInit(bp);

  struct Case {
    float in;
    int16_t out;
  };
  const Case cases[] = {{1.0f, 32767},
                        {-1.0f, -32768},
                        {0.5f / 32768, 1},
                        {-0.5f / 32768, 0},
                        {-0.51f / 32768, -1},
                        {2.0f, 32767},
                        {-3.0f, -32768},
                        {1000.4f / 32768, 1000},
                        {0.0f, 0},
                        {-1000.6f / 32768, -1001},
                        {32766.7f / 32768, 32767},
                        {-32767.7f / 32768, -32768},
                        {1e30f, 32767},
                        {-1e30f, -32768},
                        {std::nanf(""), 0}};
  std::vector<float> in;
  std::vector<int16_t> expected;
  for (const Case& c : cases) {
    int16_t v = 99;
    pcm_fp32_to_int16(&v, &c.in, 1);
    EXPECT_EQ(c.out, v) << c.in;
    for (int k = 0; k < 3; ++k) {  // one call over every case, thrice: the vector body and its tail
      in.push_back(c.in);
      expected.push_back(c.out);
    }
  }
  std::vector<int16_t> all(in.size(), 99);
  pcm_fp32_to_int16(all.data(), in.data(), static_cast<int>(in.size()));
  EXPECT_EQ(expected, all);

  const int16_t ring[5] = {0, 1, 2, 3, 4};
  int16_t dst[4];
  ring_buf_read(dst, ring, 4, 5, 3);
  EXPECT_EQ((std::vector<int16_t>{3, 4, 0, 1}), std::vector<int16_t>(dst, dst + 4));
}
