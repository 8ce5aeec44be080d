// Behaviour of the block chain through the front-end API: start ramp,
// latency of both paths, echo reduction, taps and output fades.
#include "frontend/fe_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "frontend/fe_api.h"
#include "frontend/fe_conversation.h"
#include "tests/support/frontend/model_files.h"
#include "tests/support/frontend/text_model_writer.h"
#include "tests/support/temp_dir.h"

namespace {

using fe_test::kShippedModel;
constexpr int kBlock = 160;
constexpr int kLatency = 800;  // filter banks 160 + canceller 160 + mask 480

struct FrontEnd {
  explicit FrontEnd(const fe_config& cfg) : h(fe_init(&cfg)) {}
  ~FrontEnd() {
    if (h != nullptr) fe_uninit(&h);
  }
  void* h;
};

fe_config Shipped(const char* tap = "aes_asr") {
  fe_config cfg;
  fe_get_defaultParams(&cfg);
  cfg.aes_model_file = kShippedModel;
  cfg.asr_src = tap;
  return cfg;
}

// Only the start ramp, bypass and fades: the output is the microphone.
fe_config Bare() {
  fe_config cfg;
  fe_get_defaultParams(&cfg);
  cfg.alg_TDE_enable = 0;
  cfg.alg_AEC_enable = 0;
  return cfg;
}

// Feeds whole blocks one at a time; `before(b)` runs before block b.
template <typename Before>
std::vector<int16_t> Feed(void* h, const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
                          std::vector<int16_t>* tap, Before before) {
  std::vector<int16_t> out(mic.size());
  if (tap != nullptr) tap->assign(mic.size(), 0);
  for (size_t i = 0; i + kBlock <= mic.size(); i += kBlock) {
    before(static_cast<int>(i / kBlock));
    int out_bytes = 0;
    EXPECT_EQ(FE_OK, fe_process(h, reinterpret_cast<const char*>(&mic[i]),
                                reinterpret_cast<const char*>(&ref[i]), 2 * kBlock,
                                reinterpret_cast<char*>(&out[i]),
                                tap != nullptr ? reinterpret_cast<char*>(&(*tap)[i]) : nullptr,
                                &out_bytes));
    EXPECT_EQ(2 * kBlock, out_bytes);
  }
  return out;
}

std::vector<int16_t> Feed(void* h, const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
                          std::vector<int16_t>* tap = nullptr) {
  return Feed(h, mic, ref, tap, [](int) {});
}

std::vector<int16_t> Noise(size_t n, double sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0.0, sigma);
  std::vector<int16_t> x(n);
  for (auto& v : x) v = static_cast<int16_t>(std::clamp(d(rng), -32768.0, 32767.0));
  return x;
}

// The lag in [0, max_lag] at which y follows x most closely.
int BestLag(const std::vector<int16_t>& x, const std::vector<int16_t>& y, size_t from,
            int max_lag) {
  int best = -1;
  double best_c = -1.0;
  for (int lag = 0; lag <= max_lag; ++lag) {
    double xy = 0, yy = 0;
    for (size_t i = from; i + lag < y.size(); ++i) {
      xy += static_cast<double>(x[i]) * y[i + lag];
      yy += static_cast<double>(y[i + lag]) * y[i + lag];
    }
    const double c = yy > 0 ? xy / std::sqrt(yy) : 0.0;
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

double Energy(const std::vector<int16_t>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

TEST(FeChainTest, StartRampScalesTheFirst150Blocks) {
  fe_config cfg = Shipped("tde");
  FrontEnd fe(cfg);
  ASSERT_NE(nullptr, fe.h);
  const size_t n = 160 * kBlock;
  std::vector<int16_t> mic(n, 10000);
  std::vector<int16_t> ref = Noise(n, 3000, 1);  // active: no bypass
  std::vector<int16_t> tap;
  Feed(fe.h, mic, ref, &tap);
  // Block b is scaled by (328 + b * 32439 / 150) / 32768.
  EXPECT_EQ(100, tap[0]);
  EXPECT_EQ((328 + 75 * 32439 / 150) * 10000 / 32768, tap[75 * kBlock + 3]);
  EXPECT_EQ(9933, tap[149 * kBlock + kBlock - 1]);
  EXPECT_EQ(10000, tap[150 * kBlock]);
}

TEST(FeChainTest, ProcessedAndBypassPathsHaveTheSameLatency) {
  // Pass-through masks, so that the output is the undistorted microphone.
  convsdk::test::TempDir dir;
  const std::string two = fe_test::WritePassThroughModel(dir, "two.bin", 2, ":1,1\n");
  const std::string three = fe_test::WritePassThroughModel(dir, "three.bin", 3, ":1,1\n");
  const size_t n = 400 * kBlock;
  const std::vector<int16_t> mic = Noise(n, 3000, 2);
  const size_t from = 200 * kBlock;
  for (const std::string& model : {two, three}) {
    // Reference active (and unrelated to the microphone): processed path.
    fe_config cfg = Shipped();
    cfg.aes_model_file = model.c_str();
    FrontEnd fe(cfg);
    ASSERT_NE(nullptr, fe.h);
    EXPECT_EQ(kLatency, fe_kws_latency(fe_get_kws_handle(fe.h)));
    const std::vector<int16_t> out = Feed(fe.h, mic, Noise(n, 3000, 3));
    EXPECT_EQ(kLatency, BestLag(mic, out, from, 1200)) << model;
  }
  {
    // Silent reference: the bypass hands out the delayed microphone.
    FrontEnd fe(Shipped());
    ASSERT_NE(nullptr, fe.h);
    const std::vector<int16_t> out = Feed(fe.h, mic, std::vector<int16_t>(n, 0));
    EXPECT_EQ(kLatency, BestLag(mic, out, from, 1200));
    for (size_t i = from; i + kLatency < n; ++i) ASSERT_EQ(mic[i], out[i + kLatency]) << i;
  }
}

// Detector text models in a temporary folder.
struct Detectors {
  Detectors() {
    textmodel::WriteTextModel(always, textmodel::AlwaysActive());
    textmodel::WriteTextModel(never, textmodel::NeverActive());
  }
  convsdk::test::TempDir dir;
  const std::string always = dir.File("always.txt");
  const std::string never = dir.File("never.txt");
};

TEST(FeChainTest, DetectorDelayCountsInTheLatency) {
  Detectors models;
  const size_t n = 400 * kBlock;
  const std::vector<int16_t> mic = Noise(n, 3000, 2);
  const size_t from = 200 * kBlock;  // the detector is on
  struct Case {
    int vad_delay_ms;
    int counted;    // the chain's latency, by which the bypass delays the microphone
    int processed;  // the processed path's delay
  };
  // A gate delay of zero or less gets no delay line, while its count still
  // lowers the latency: with -1 ms the bypass runs 16 samples ahead of the
  // processed path.
  const Case cases[] = {{10, 960, 960}, {25, 1200, 1200}, {0, 800, 800}, {-1, 784, 800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vad_delay_ms);
    fe_config cfg = Shipped();
    cfg.vad_model_file = models.always.c_str();
    cfg.alg_VAD_delay = c.vad_delay_ms;
    {
      FrontEnd fe(cfg);
      ASSERT_NE(nullptr, fe.h);
      EXPECT_EQ(c.counted, fe_kws_latency(fe_get_kws_handle(fe.h)));
      const std::vector<int16_t> out = Feed(fe.h, mic, Noise(n, 3000, 3));
      EXPECT_EQ(c.processed, BestLag(mic, out, from, 1400));
    }
    {
      FrontEnd fe(cfg);
      ASSERT_NE(nullptr, fe.h);
      const std::vector<int16_t> out = Feed(fe.h, mic, std::vector<int16_t>(n, 0));
      for (size_t i = from; i + c.counted < n; ++i) ASSERT_EQ(mic[i], out[i + c.counted]) << i;
    }
  }
}

// The gate multiplies the output by the detector's decision, after a delay
// line of the configured delay when that is positive.
TEST(FeChainTest, DetectorGate) {
  Detectors models;
  const size_t n = 200 * kBlock;
  const std::vector<int16_t> mic = Noise(n, 3000, 8);
  const std::vector<int16_t> ref = Noise(n, 3000, 9);  // active: processed output
  const size_t from = 60 * kBlock;  // processed, the always-active detector is on
  struct Case {
    bool active;
    int vad_delay_ms;
  };
  // 5 ms: a line shorter than a block; 25 ms: not a whole number of blocks.
  const Case cases[] = {{true, -1}, {true, 0},   {true, 5},  {true, 10},
                        {true, 25}, {false, -1}, {false, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.active ? "active, " : "inactive, ") << c.vad_delay_ms);
    fe_config cfg = Shipped("aes");  // the output before the gate
    cfg.vad_model_file = (c.active ? models.always : models.never).c_str();
    cfg.alg_VAD_delay = c.vad_delay_ms;
    cfg.alg_SCALE_enable = 0;
    FrontEnd fe(cfg);
    ASSERT_NE(nullptr, fe.h);
    std::vector<int16_t> before;
    const std::vector<int16_t> out = Feed(fe.h, mic, ref, &before);
    const size_t delay = static_cast<size_t>(std::max(0, 16 * c.vad_delay_ms));
    ASSERT_GT(Energy(before, from, n), 0.0);
    for (size_t i = from; i < n; ++i) {
      ASSERT_EQ(c.active ? before[i - delay] : 0, out[i]) << i;
    }
  }
}

TEST(FeChainTest, CancelsALinearEcho) {
  const size_t n = 1000 * kBlock;  // 10 s
  const std::vector<int16_t> ref = Noise(n, 4000, 4);
  // Echo: the reference 40 ms late through a short decaying room; the chain
  // delays the reference by 30 ms as in a conversation and estimates the rest.
  std::mt19937 rng(5);
  std::normal_distribution<double> d(0.0, 1.0);
  std::vector<double> room(80);
  for (size_t k = 0; k < room.size(); ++k) room[k] = 0.5 * d(rng) * std::exp(-0.06 * k);
  const int bulk = 640;
  std::vector<int16_t> mic(n, 0);
  for (size_t i = 0; i < n; ++i) {
    double acc = 0;
    for (size_t k = 0; k < room.size(); ++k) {
      const long j = static_cast<long>(i) - bulk - static_cast<long>(k);
      if (j >= 0) acc += room[k] * ref[static_cast<size_t>(j)];
    }
    mic[i] = static_cast<int16_t>(std::clamp(acc, -32768.0, 32767.0));
  }
  // The chain's own canceller, and the conversation's configuration.
  fe_config own = Shipped();
  own.alg_TDE_fixed = 30;
  fe_config conversation;
  convsdk::FeConversationConfig(convsdk::kFeAvatarMode, &conversation);
  conversation.aes_model_file = kShippedModel;
  for (const fe_config& cfg : {own, conversation}) {
    SCOPED_TRACE(cfg.alg_AEC_taps);
    FrontEnd fe(cfg);
    ASSERT_NE(nullptr, fe.h);
    const std::vector<int16_t> out = Feed(fe.h, mic, ref);
    const size_t from = 600 * kBlock;
    const double erle =
        10 * std::log10(Energy(mic, from - kLatency, n - kLatency) / (Energy(out, from, n) + 1.0));
    EXPECT_GT(erle, 20.0);
  }
}

// An echo of the reference 40 ms late through a short room with a near end
// talking over its second half: what the canceller settings are compared on.
void EchoWithNearEnd(size_t n, std::vector<int16_t>* mic, std::vector<int16_t>* ref) {
  *ref = Noise(n, 3000, 11);
  const std::vector<int16_t> near = Noise(n, 800, 12);
  mic->assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    double acc = i >= n / 2 ? near[i] : 0.0;
    for (size_t k = 0; k < 24; ++k) {
      const long j = static_cast<long>(i) - 640 - static_cast<long>(k);
      if (j >= 0) acc += 0.4 * std::exp(-0.2 * static_cast<double>(k)) * (*ref)[j];
    }
    (*mic)[i] = static_cast<int16_t>(std::clamp(acc, -32768.0, 32767.0));
  }
}

TEST(FeChainTest, CancellerSettingsOfZeroAreTheChainsOwn) {
  std::vector<int16_t> mic, ref;
  EchoWithNearEnd(400 * kBlock, &mic, &ref);
  struct Case {
    int32_t search_range;  // alg_TDE_auto: picks the canceller's mode
    int32_t taps;
    int32_t mode;
    float forget;
    bool same;  // output and "aec" tap bit-identical to the defaults'
  };
  const Case cases[] = {
      {300, 2, 101, 0.85f, true},   // two levels, the estimator's own factor
      {200, 2, 1, 0.8f, true},      // one level for a short search range
      {300, 0, 101, 0.0f, true},    // only the mode given
      {300, 2, 0, 0.85f, true},     // the mode left to the search range
      {300, 3, 101, 0.85f, false},  // each field is read
      {300, 2, 102, 0.85f, false}, {300, 2, 101, 0.9f, false}, {200, 2, 101, 0.85f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.search_range << " " << c.taps << " " << c.mode << " " << c.forget);
    fe_config defaults = Shipped("aec");
    defaults.alg_TDE_fixed = 30;
    defaults.alg_TDE_auto = c.search_range;
    fe_config given = defaults;
    given.alg_AEC_taps = c.taps;
    given.alg_AEC_mode = c.mode;
    given.alg_AEC_forget = c.forget;
    FrontEnd a(defaults), b(given);
    ASSERT_NE(nullptr, a.h);
    ASSERT_NE(nullptr, b.h);
    std::vector<int16_t> tap_a, tap_b;
    const std::vector<int16_t> out_a = Feed(a.h, mic, ref, &tap_a);
    const std::vector<int16_t> out_b = Feed(b.h, mic, ref, &tap_b);
    EXPECT_EQ(c.same, tap_a == tap_b);
    if (c.same) {
      EXPECT_EQ(out_a, out_b);
    }
  }
}

TEST(FeChainTest, CancellerSettingsOutOfRangeAreRefused) {
  struct Case {
    int32_t taps;
    int32_t mode;
    float forget;
    bool accepted;
  };
  const float nan = std::nanf("");
  const float inf = HUGE_VALF;
  const Case cases[] = {
      {64, 116, 0.999f, true},  // the largest filter, slowest forgetting
      {2, 1, 0.5f, true},          {25, 16, 0.93f, true},
      {1, 0, 0.0f, false},  // one tap: not a filter the canceller has
      {-1, 0, 0.0f, false},        {65, 0, 0.0f, false},
      {INT32_MAX, 0, 0.0f, false},  // would ask for gigabytes
      {INT32_MIN, 0, 0.0f, false}, {0, -1, 0.0f, false},
      {0, 17, 0.0f, false},        {0, 100, 0.0f, false},
      {0, 117, 0.0f, false},       {0, INT32_MAX, 0.0f, false},
      {0, 0, -0.5f, false},        {0, 0, 0.49f, false},
      {0, 0, 1.0f, false},         {0, 0, nan, false},
      {0, 0, inf, false},          {0, 0, -inf, false},
  };
  std::vector<int16_t> mic, ref;
  EchoWithNearEnd(60 * kBlock, &mic, &ref);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.taps << " " << c.mode << " " << c.forget);
    fe_config cfg = Shipped();
    cfg.alg_AEC_taps = c.taps;
    cfg.alg_AEC_mode = c.mode;
    cfg.alg_AEC_forget = c.forget;
    FrontEnd fe(cfg);
    EXPECT_EQ(c.accepted, fe.h != nullptr);
    if (fe.h != nullptr) Feed(fe.h, mic, ref);
    // Without the canceller the settings are not read.
    cfg.alg_AEC_enable = 0;
    FrontEnd bare(cfg);
    EXPECT_NE(nullptr, bare.h);
  }
}

// The canceller's robust weighting, loading and overdrive stage and the
// residual suppressor's settings: 0 (and the estimators' and the
// suppressor's own values given) keep the chain's output bit for bit, each
// field is read, and values out of range are refused.
TEST(FeChainTest, RobustWeightingLoadingOverdriveAndSuppressorSettings) {
  std::vector<int16_t> mic, ref;
  EchoWithNearEnd(400 * kBlock, &mic, &ref);
  const float nan = std::nanf("");
  const float inf = HUGE_VALF;
  struct Case {
    float robust;
    int32_t res_power;
    float res_level;
    bool accepted;
    bool same;               // output and "aec" tap bit-identical to the defaults'
    float loading = 0.0f;    // alg_AEC_loading
    float overdrive = 0.0f;  // alg_AEC_overdrive
  };
  const Case cases[] = {
      {0.0f, 0, 0.0f, true, true},
      {0.0f, 2, 0.2f, true, true},  // the suppressor's own
      {100.0f, 0, 0.0f, true, false},
      {0.01f, 0, 0.0f, true, false},
      {0.0f, 1, 0.0f, true, false},
      {0.0f, 8, 0.0f, true, false},
      {0.0f, 0, 0.001f, true, false},
      {0.0f, 0, 10.0f, true, false},
      {-1.0f, 0, 0.0f, false, false},
      {0.005f, 0, 0.0f, false, false},
      {101.0f, 0, 0.0f, false, false},
      {nan, 0, 0.0f, false, false},
      {inf, 0, 0.0f, false, false},
      {0.0f, -1, 0.0f, false, false},
      {0.0f, 9, 0.0f, false, false},
      {0.0f, INT32_MAX, 0.0f, false, false},
      {0.0f, 0, -0.1f, false, false},
      {0.0f, 0, 0.0005f, false, false},
      {0.0f, 0, 11.0f, false, false},
      {0.0f, 0, nan, false, false},
      {0.0f, 0, -inf, false, false},
      // The estimators' own loading, others within the range, and beyond it.
      {0.0f, 0, 0.0f, true, true, 0.001f},
      {0.0f, 0, 0.0f, true, false, 1e-5f},
      {0.0f, 0, 0.0f, true, false, 1e-9f},
      {0.0f, 0, 0.0f, true, false, 1.0f},
      {0.0f, 0, 0.0f, false, false, 5e-10f},
      {0.0f, 0, 0.0f, false, false, 1.5f},
      {0.0f, 0, 0.0f, false, false, -1e-5f},
      {0.0f, 0, 0.0f, false, false, nan},
      {0.0f, 0, 0.0f, false, false, inf},
      // The overdrive stage's forgetting factor.
      {0.0f, 0, 0.0f, true, false, 0.0f, 0.9f},
      {0.0f, 0, 0.0f, true, false, 0.0f, 0.9999f},
      {0.0f, 0, 0.0f, false, false, 0.0f, 0.89f},
      {0.0f, 0, 0.0f, false, false, 0.0f, 1.0f},
      {0.0f, 0, 0.0f, false, false, 0.0f, -0.999f},
      {0.0f, 0, 0.0f, false, false, 0.0f, nan},
  };
  fe_config defaults = Shipped("aec");
  defaults.alg_TDE_fixed = 30;
  FrontEnd a(defaults);
  ASSERT_NE(nullptr, a.h);
  std::vector<int16_t> tap_a;
  const std::vector<int16_t> out_a = Feed(a.h, mic, ref, &tap_a);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.robust << " " << c.res_power << " " << c.res_level << " "
                                    << c.loading << " " << c.overdrive);
    fe_config given = defaults;
    given.alg_AEC_robust = c.robust;
    given.alg_AEC_loading = c.loading;
    given.alg_AEC_overdrive = c.overdrive;
    given.alg_RES_power = c.res_power;
    given.alg_RES_level = c.res_level;
    FrontEnd b(given);
    EXPECT_EQ(c.accepted, b.h != nullptr);
    if (b.h != nullptr) {
      std::vector<int16_t> tap_b;
      const std::vector<int16_t> out_b = Feed(b.h, mic, ref, &tap_b);
      EXPECT_EQ(c.same, tap_a == tap_b);
      if (c.same) {
        EXPECT_EQ(out_a, out_b);
      }
    }
    // Without the canceller the settings are not read.
    given.alg_AEC_enable = 0;
    FrontEnd bare(given);
    EXPECT_NE(nullptr, bare.h);
  }
}

// The delay-following settings: 0 (and a smallest move of 5 ms, which is
// below the estimator's own 81 samples, and any confirmation count, the
// echo's lag staying put) keep the chain's behaviour bit for bit; a
// restart of the canceller at the first applied delay changes its output;
// values out of range are refused.
TEST(FeChainTest, DelayFollowingSettings) {
  std::vector<int16_t> mic, ref;
  EchoWithNearEnd(400 * kBlock, &mic, &ref);
  struct Case {
    int32_t min_move_ms;
    int32_t restart;
    int32_t confirm;
    bool accepted;
    bool same;  // "aec" tap bit-identical to the defaults'
  };
  const Case cases[] = {
      {0, 0, 0, true, true},    {5, 0, 0, true, true},     {0, 1, 0, true, false},
      {100, 0, 0, true, true},  // the first estimate is applied as it comes
      {0, 0, 1, true, true},    {0, 0, 100, true, true},  // likewise
      {4, 0, 0, false, false},  {101, 0, 0, false, false}, {-1, 0, 0, false, false},
      {0, 2, 0, false, false},  {0, -1, 0, false, false},  {0, 0, 101, false, false},
      {0, 0, -1, false, false},
  };
  fe_config defaults = Shipped("aec");
  defaults.alg_TDE_fixed = 30;
  FrontEnd a(defaults);
  ASSERT_NE(nullptr, a.h);
  std::vector<int16_t> tap_a;
  Feed(a.h, mic, ref, &tap_a);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min_move_ms << " " << c.restart << " " << c.confirm);
    fe_config given = defaults;
    given.alg_TDE_minMove = c.min_move_ms;
    given.alg_AEC_restart = c.restart;
    given.alg_TDE_confirm = c.confirm;
    FrontEnd b(given);
    EXPECT_EQ(c.accepted, b.h != nullptr);
    if (b.h == nullptr) continue;
    std::vector<int16_t> tap_b;
    Feed(b.h, mic, ref, &tap_b);
    EXPECT_EQ(c.same, tap_a == tap_b);
  }
}

// An echo path that turns over at `change` (a sample index; past the end:
// never) at the same lag, so that the delay estimate stays; near-end noise
// is added over [near_from, n).
void MovingEcho(size_t n, size_t change, size_t near_from, std::vector<int16_t>* mic,
                std::vector<int16_t>* ref) {
  *ref = Noise(n, 3000, 21);
  const std::vector<int16_t> near = Noise(n, 2000, 22);
  mic->assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const bool moved = i >= change;
    const size_t lag = 600;
    const double gain = moved ? -0.3 : 0.4;
    double acc = i >= near_from ? near[i] : 0.0;
    for (size_t k = 0; k < 16; ++k) {
      if (i >= lag + k)
        acc += gain * std::exp(-0.25 * static_cast<double>(k)) * (*ref)[i - lag - k];
    }
    (*mic)[i] = static_cast<int16_t>(std::clamp(acc, -32768.0, 32767.0));
  }
}

// The divergence watch: after an echo-path change that leaves the delay
// estimate where it was, the canceller's stale estimate adds echo until the
// watch restarts it; with a steady path, in double talk with a near end as
// loud as the echo too, it never fires (the output is bit for bit the one
// without it); values out of range are refused.
TEST(FeChainTest, DivergenceWatch) {
  fe_config base;
  convsdk::FeConversationConfig(convsdk::kFeAvatarMode, &base);
  base.asr_src = "aec";
  base.alg_AEC_divergeMs = 0;
  const size_t n = 1200 * kBlock;
  const size_t change = 600 * kBlock;
  auto reduction_db = [&](const fe_config& cfg, const std::vector<int16_t>& mic,
                          const std::vector<int16_t>& ref, std::vector<int16_t>* tap) {
    FrontEnd fe(cfg);
    EXPECT_NE(nullptr, fe.h);
    if (fe.h == nullptr) return 0.0;
    Feed(fe.h, mic, ref, tap);
    // The second second after the change: the watch acts within 0.2 s,
    // and the restarted estimator's window of 64 frames has left the old
    // path by then.
    const size_t from = change + 100 * kBlock;
    const size_t to = change + 200 * kBlock;
    return 10.0 * std::log10(Energy(mic, from, to) / (Energy(*tap, from + 480, to + 480) + 1.0));
  };
  std::vector<int16_t> mic, ref, tap_off, tap_on;
  MovingEcho(n, change, n, &mic, &ref);
  fe_config watched = base;
  watched.alg_AEC_divergeMs = 200;
  const double off = reduction_db(base, mic, ref, &tap_off);
  const double on = reduction_db(watched, mic, ref, &tap_on);
  EXPECT_LT(off, 3.0);  // the stale estimate fades over seconds
  EXPECT_GT(on, off + 10.0);
  // Up to the change both are the same.
  EXPECT_TRUE(std::equal(tap_off.begin(), tap_off.begin() + change, tap_on.begin()));

  // A steady path with near-end noise over its second half.
  MovingEcho(n, n, n / 2, &mic, &ref);
  reduction_db(base, mic, ref, &tap_off);
  reduction_db(watched, mic, ref, &tap_on);
  EXPECT_EQ(tap_off, tap_on);

  const struct {
    int32_t ms;
    bool accepted;
  } cases[] = {{50, true}, {2000, true}, {49, false}, {2001, false}, {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    fe_config cfg = base;
    cfg.alg_AEC_divergeMs = c.ms;
    FrontEnd fe(cfg);
    EXPECT_EQ(c.accepted, fe.h != nullptr);
  }
}

// The conversation's canceller with and without its overdrive stage, on a
// loudspeaker that compresses the far end's peaks (a tanh knee at twice the
// far end's level, speech-like envelope) and on a linear one, the far end
// at about -21 and -41 dBFS: the stage takes the overdrive's echo at both
// levels and leaves the linear echo's reduction as it was.
TEST(FeChainTest, OverdriveStage) {
  const size_t n = 1200 * kBlock;  // 12 s
  fe_config off;
  convsdk::FeConversationConfig(convsdk::kFeAvatarMode, &off);
  off.asr_src = "aec";
  off.alg_AEC_overdrive = 0.0f;
  fe_config on = off;
  on.alg_AEC_overdrive = 0.999f;
  for (const double level : {3000.0, 300.0}) {
    SCOPED_TRACE(level);
    std::mt19937 rng(41);
    std::normal_distribution<double> d(0.0, 1.0);
    std::vector<int16_t> ref(n);
    std::vector<double> played(n);
    for (size_t i = 0; i < n; ++i) {
      const double envelope = 0.2 + std::fabs(std::sin(2.0 * M_PI * 3.0 * i / 16000.0));
      ref[i] = static_cast<int16_t>(std::clamp(level * envelope * d(rng), -32768.0, 32767.0));
      played[i] = 2.0 * level * std::tanh(ref[i] / (2.0 * level));
    }
    std::vector<double> room(60);
    for (size_t k = 0; k < room.size(); ++k) room[k] = 0.5 * d(rng) * std::exp(-0.08 * k);
    auto echo_of = [&](bool overdriven) {
      std::vector<int16_t> mic(n, 0);
      for (size_t i = 0; i < n; ++i) {
        double acc = 0.0;
        for (size_t k = 0; k < room.size(); ++k) {
          const long j = static_cast<long>(i) - 640 - static_cast<long>(k);
          if (j >= 0) acc += room[k] * (overdriven ? played[j] : ref[j]);
        }
        mic[i] = static_cast<int16_t>(std::clamp(std::round(acc), -32768.0, 32767.0));
      }
      return mic;
    };
    auto reduction_db = [&](const fe_config& cfg, const std::vector<int16_t>& mic) {
      FrontEnd fe(cfg);
      EXPECT_NE(nullptr, fe.h);
      if (fe.h == nullptr) return 0.0;
      std::vector<int16_t> tap;
      Feed(fe.h, mic, ref, &tap);
      const size_t from = 800 * kBlock;
      return 10.0 * std::log10(Energy(mic, from, n - 480) / (Energy(tap, from + 480, n) + 1.0));
    };
    const std::vector<int16_t> overdriven = echo_of(true), linear = echo_of(false);
    const double od_off = reduction_db(off, overdriven), od_on = reduction_db(on, overdriven);
    const double lin_off = reduction_db(off, linear), lin_on = reduction_db(on, linear);
    std::printf(
        "[ overdrive] level %.0f: overdriven echo %.1f -> %.1f dB, linear echo %.1f -> %.1f dB\n",
        level, od_off, od_on, lin_off, lin_on);
    EXPECT_GT(od_on, od_off + 8.0);
    EXPECT_GT(lin_on, lin_off - 1.0);
  }
}

// The far end talks for 6 s, pauses for `pause_blocks` (after 1 s of silence
// at the delayed reference the chain enters its bypass and takes a fresh
// delay estimate) and talks again with its echo `lag_after` samples late
// (`lag_before` before the pause).
void EchoWithAPause(size_t lag_before, size_t lag_after, size_t pause_blocks,
                    std::vector<int16_t>* mic, std::vector<int16_t>* ref, size_t* resume) {
  const size_t pause = 600 * kBlock;
  *resume = pause + pause_blocks * kBlock;
  const size_t n = *resume + 300 * kBlock;
  *ref = Noise(n, 3000, 31);
  // The far end starts after 0.1 s.
  std::fill(ref->begin(), ref->begin() + 10 * kBlock, 0);
  std::fill(ref->begin() + static_cast<long>(pause), ref->begin() + static_cast<long>(*resume), 0);
  mic->assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const size_t lag = i < *resume ? lag_before : lag_after;
    double acc = 0.0;
    for (size_t k = 0; k < 16; ++k) {
      if (i >= lag + k) acc += 0.4 * std::exp(-0.25 * static_cast<double>(k)) * (*ref)[i - lag - k];
    }
    (*mic)[i] = static_cast<int16_t>(std::clamp(acc, -32768.0, 32767.0));
  }
}

// With the delay kept at a bypass entry the canceller goes on where it left
// off when the far end comes back over the same path; from nothing, the
// applied delay moves twice and each move restarts the canceller. The far
// end may be back before the entry (the bypass watches the delayed
// reference): what the delay line holds of it is not lost. A path whose
// lag moved in the pause is still followed. Until the bypass entry the
// setting changes nothing; values other than 0 and 1 are refused.
TEST(FeChainTest, KeptDelayOutlastsAPauseOfTheFarEnd) {
  fe_config base;
  convsdk::FeConversationConfig(convsdk::kFeAvatarMode, &base);
  base.asr_src = "aec";
  auto reduction_db = [&base](int32_t keep, const std::vector<int16_t>& mic,
                              const std::vector<int16_t>& ref, size_t from, size_t to,
                              std::vector<int16_t>* tap) {
    fe_config cfg = base;
    cfg.alg_TDE_keep = keep;
    FrontEnd fe(cfg);
    EXPECT_NE(nullptr, fe.h);
    if (fe.h == nullptr) return 0.0;
    Feed(fe.h, mic, ref, tap);
    return 10.0 * std::log10(Energy(mic, from, to) / (Energy(*tap, from + 320, to + 320) + 1.0));
  };
  std::vector<int16_t> mic, ref, tap_fresh, tap_kept;
  size_t resume = 0;
  EchoWithAPause(600, 600, 200, &mic, &ref, &resume);
  // The first half second of the far end's return.
  const size_t to = resume + 50 * kBlock;
  const double fresh = reduction_db(0, mic, ref, resume, to, &tap_fresh);
  const double kept = reduction_db(1, mic, ref, resume, to, &tap_kept);
  // Half a second before the pause (about 18 dB: white noise through the
  // canceller alone).
  const double before =
      reduction_db(1, mic, ref, resume - 300 * kBlock, resume - 250 * kBlock, &tap_kept);
  EXPECT_LT(fresh, 5.0);
  EXPECT_GT(kept, before - 3.0);
  const size_t entry = 700 * kBlock;  // 1 s into the pause
  EXPECT_TRUE(std::equal(tap_fresh.begin(), tap_fresh.begin() + entry, tap_kept.begin()));

  // An echo 250 ms late and a pause of 1.1 s: the bypass enters 150 ms
  // after the far end's return, whose echo arrives 100-250 ms later.
  EchoWithAPause(4000, 4000, 110, &mic, &ref, &resume);
  const double early =
      reduction_db(1, mic, ref, resume + 4000, resume + 4000 + 15 * kBlock, &tap_kept);
  const double steady =
      reduction_db(1, mic, ref, resume - 300 * kBlock, resume - 250 * kBlock, &tap_kept);
  EXPECT_GT(early, steady - 3.0);

  // The echo comes back 50 ms later: once the fresh estimates confirm the
  // new lag, the canceller converges again (within 3 s; from nothing, 0.5 s
  // sooner).
  EchoWithAPause(600, 1400, 200, &mic, &ref, &resume);
  EXPECT_GT(reduction_db(1, mic, ref, resume + 250 * kBlock, resume + 300 * kBlock, &tap_kept),
            10.0);

  for (int32_t keep : {2, -1}) {
    fe_config cfg = base;
    cfg.alg_TDE_keep = keep;
    FrontEnd fe(cfg);
    EXPECT_EQ(nullptr, fe.h) << keep;
  }
}

TEST(FeChainTest, TapFollowsTheNamedStage) {
  const size_t n = 300 * kBlock;
  const std::vector<int16_t> mic = Noise(n, 3000, 6);
  const std::vector<int16_t> ref = Noise(n, 3000, 7);
  const size_t from = 200 * kBlock;
  convsdk::test::TempDir dir;
  const std::string noise_model = fe_test::WritePassThroughModel(dir, "noise.bin", 1, "");
  Detectors detectors;
  struct Case {
    const char* name;
    int lag_to_output;  // the output follows the tap by this many samples; -1: silent tap
    std::string nnmask = "";
    std::string vad = "";
    int vad_delay_ms = -1;
  };
  const Case cases[] = {
      {"aes_asr", 0},
      {"aes", 0},
      {"aec", 480},
      {"tde", 800},
      {"nothing", -1},
      {"nnmask", 0, noise_model},
      {"aes", 480, noise_model},  // the noise mask's delay
      {"dtdvad", 0, "", detectors.always, 10},
      {"aes", 160, "", detectors.always, 10},  // the gate's delay line
  };
  // A pass-through mask: the taps before it correlate with the output.
  const std::string model = fe_test::WritePassThroughModel(dir, "two.bin", 2, ":1,1\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.nnmask << " " << c.vad);
    fe_config cfg = Shipped(c.name);
    cfg.aes_model_file = model.c_str();
    if (!c.nnmask.empty()) cfg.nnmask_model_file = c.nnmask.c_str();
    if (!c.vad.empty()) cfg.vad_model_file = c.vad.c_str();
    cfg.alg_VAD_delay = c.vad_delay_ms;
    FrontEnd fe(cfg);
    ASSERT_NE(nullptr, fe.h);
    std::vector<int16_t> tap;
    const std::vector<int16_t> out = Feed(fe.h, mic, ref, &tap);
    if (c.lag_to_output < 0) {
      // (The first blocks are bypassed: the reference is delayed 100 ms.)
      EXPECT_EQ(0.0, Energy(tap, 20 * kBlock, n)) << c.name;
    } else {
      EXPECT_EQ(c.lag_to_output, BestLag(tap, out, from, 1000)) << c.name;
    }
  }
}

// Comfort noise (alg_AES_comfort) and the tap's exponent (alg_AES_beta_asr)
// reach the recognition tap only: the output stays bit for bit, and the
// comfort noise keeps the tap's background at the microphone's noise, far
// below the echo. Comfort levels out of range are refused.
TEST(FeChainTest, ComfortNoiseAndExponentOnTheRecognitionTap) {
  std::vector<int16_t> mic, ref;
  EchoWithNearEnd(400 * kBlock, &mic, &ref);
  // A microphone's own noise, 45 dB below the echo.
  const std::vector<int16_t> noise = Noise(mic.size(), 8, 13);
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<int16_t>(mic[i] + noise[i]);
  fe_config plain;
  convsdk::FeConversationConfig(convsdk::kFeAvatarMode, &plain);
  plain.aes_model_file = kShippedModel;
  plain.alg_AES_comfort = 0.0f;
  plain.alg_AES_beta_asr = -1.0f;  // the model's exponent: the comfort noise alone
  FrontEnd a(plain);
  ASSERT_NE(nullptr, a.h);
  std::vector<int16_t> tap_a;
  const std::vector<int16_t> out_a = Feed(a.h, mic, ref, &tap_a);
  // The echo alone, after the canceller's first second.
  const size_t from = 100 * kBlock + kLatency, to = 200 * kBlock;
  const double own_noise = Energy(noise, from - kLatency, to - kLatency);
  struct Case {
    float level;
    bool accepted;
  };
  const float nan = std::nanf("");
  for (const Case c : {Case{1.0f, true}, Case{0.01f, true}, Case{4.0f, true}, Case{0.005f, false},
                       Case{4.5f, false}, Case{-1.0f, false}, Case{nan, false}}) {
    SCOPED_TRACE(c.level);
    fe_config cfg = plain;
    cfg.alg_AES_comfort = c.level;
    FrontEnd b(cfg);
    ASSERT_EQ(c.accepted, b.h != nullptr);
    if (b.h == nullptr) continue;
    std::vector<int16_t> tap_b;
    EXPECT_EQ(out_a, Feed(b.h, mic, ref, &tap_b));
    EXPECT_NE(tap_a, tap_b);
    if (c.level == 1.0f) {
      // The background it adds lies at the level of what the mask's input
      // keeps between the echo's bursts: no echo comes back.
      EXPECT_LT(Energy(tap_b, from, to), 3.0 * own_noise);
    }
  }
  // The tap's exponent changes the tap alone.
  fe_config soft = plain;
  soft.alg_AES_beta_asr = 0.5f;
  FrontEnd c(soft);
  ASSERT_NE(nullptr, c.h);
  std::vector<int16_t> tap_c;
  EXPECT_EQ(out_a, Feed(c.h, mic, ref, &tap_c));
  EXPECT_NE(tap_a, tap_c);
}

// Output fades on a chain whose output is its microphone input: 10000 in,
// 10000 x gain out.
TEST(FeChainTest, OutputFades) {
  constexpr int kBlocks = 800;
  struct Phase {
    int from_block;
    int16_t ref;  // constant reference from this block on (0: silent)
  };
  struct Case {
    const char* name;
    int16_t mic;
    std::vector<Phase> phases;
    int scale_at;  // block before which fe_apply_scale(1000) is called, or -1
    std::vector<std::pair<int, int>> expected;  // (block, last sample of the block)
    int no_later_fade = 0;                      // alg_SCALE_noLaterFade
  };
  auto g = [](int k, int len) { return std::max(std::pow(k * 0.99 / len + 0.01, 5.0), 0.01); };
  const int m = 10000;
  const std::vector<Case> cases = {
      {"apply scale: 100 blocks of fade-in",
       m,
       {{0, 20000}},
       200,
       {{199, m}, {200, 100}, {250, int(m * g(50, 100))}, {299, int(m * g(99, 100))}, {300, m}}},
      {"first bypass exit: 400 blocks of fade-in",
       m,
       {{0, 0}, {200, 20000}},
       -1,
       {{199, m}, {200, 100}, {500, int(m * g(300, 400))}, {600, m}}},
      // Bypass at 0, first exit at 10 (its fade ends at 410), bypass again
      // after 100 silent blocks at 510, second exit at 600.
      {"later exit, near end active: 40-block fade at once",
       m,
       {{0, 0}, {10, 5000}, {410, 0}, {600, 5000}},
       -1,
       {{599, m}, {600, 100}, {639, int(m * g(39, 40))}, {640, m}}},
      {"later exit, far end only: the fade waits 40 blocks",
       m,
       {{0, 0}, {10, 20000}, {410, 0}, {600, 20000}},
       -1,
       {{600, m}, {638, m}, {639, 100}, {678, int(m * g(39, 40))}, {679, m}}},
      {"later exit, full-scale near and far end: fade at once",
       -32768,
       {{0, 0}, {10, -32768}, {410, 0}, {600, -32768}},
       -1,
       {{599, -32768}, {600, -327}, {640, -32768}}},
      {"later fades off: the first exit still fades in",
       m,
       {{0, 0}, {200, 20000}},
       -1,
       {{199, m}, {200, 100}, {500, int(m * g(300, 400))}, {600, m}},
       1},
      {"later fades off: a later exit does not",
       m,
       {{0, 0}, {10, 5000}, {410, 0}, {600, 5000}},
       -1,
       {{599, m}, {600, m}, {639, m}, {678, m}},
       1},
      {"later fades off: apply scale still fades in",
       m,
       {{0, 20000}},
       200,
       {{199, m}, {200, 100}, {250, int(m * g(50, 100))}, {300, m}},
       1},
  };
  for (const Case& c : cases) {
    fe_config cfg = Bare();
    cfg.alg_SCALE_noLaterFade = c.no_later_fade;
    FrontEnd fe(cfg);
    ASSERT_NE(nullptr, fe.h);
    const size_t n = kBlocks * kBlock;
    std::vector<int16_t> mic(n, c.mic), ref(n, 0);
    for (size_t p = 0; p < c.phases.size(); ++p) {
      const int end = p + 1 < c.phases.size() ? c.phases[p + 1].from_block : kBlocks;
      std::fill(ref.begin() + c.phases[p].from_block * kBlock, ref.begin() + end * kBlock,
                c.phases[p].ref);
    }
    const std::vector<int16_t> out = Feed(fe.h, mic, ref, nullptr, [&](int b) {
      if (b == c.scale_at) {
        EXPECT_EQ(FE_OK, fe_apply_scale(fe.h, 1000));
      }
    });
    for (const auto& [block, value] : c.expected) {
      EXPECT_EQ(value, out[block * kBlock + kBlock - 1]) << c.name << ", block " << block;
    }
  }
  fe_config bad = Bare();
  bad.alg_SCALE_noLaterFade = 2;  // neither of the flag's values
  FrontEnd refused(bad);
  EXPECT_EQ(nullptr, refused.h);
}

// The diagnostic hook sees what the mask is given: the cleaned signal (the
// "aec" tap), and the reference and the microphone two blocks late; the
// channels of a larger model beyond those stay zero. alg_AES_removed gives
// channel 2 or 3 what the canceller and suppressor took out of the
// microphone (the microphone less channel 0).
TEST(FeChainTest, MaskInputHookSeesTheMaskChannels) {
  // (channels, alg_AES_removed)
  const std::pair<int, int> runs[] = {{3, 0}, {4, 0}, {3, 2}, {4, 3}};
  for (const auto& [channels, removed] : runs) {
    SCOPED_TRACE(testing::Message() << channels << " channels, alg_AES_removed " << removed);
    convsdk::test::TempDir dir;
    const std::string model = fe_test::WritePassThroughModel(dir, "model.bin", channels, ":1,1\n");
    fe_config cfg = Shipped("aec");
    cfg.aes_model_file = model.c_str();
    cfg.alg_TDE_enable = 0;  // the reference as given
    cfg.alg_AES_removed = removed;
    FrontEnd fe(cfg);
    ASSERT_NE(nullptr, fe.h);
    struct Seen {
      int channels = 0;
      std::vector<int16_t> blocks;  // channels x 160 per block
      bool other_count = false;
    } seen;
    seen.channels = channels;
    fe_kws_set_mask_input_hook(
        fe_get_kws_handle(fe.h),
        [](void* user, const int16_t* input, int count) {
          Seen* s = static_cast<Seen*>(user);
          if (count != s->channels) s->other_count = true;
          s->blocks.insert(s->blocks.end(), input, input + s->channels * kBlock);
        },
        &seen);
    const size_t blocks = 200, n = blocks * kBlock;
    const std::vector<int16_t> mic = Noise(n, 3000, 8), ref = Noise(n, 3000, 9);
    std::vector<int16_t> tap;
    Feed(fe.h, mic, ref, &tap);
    ASSERT_FALSE(seen.other_count);
    ASSERT_EQ(channels * n, seen.blocks.size());
    for (size_t b = 152; b < blocks; ++b) {  // after the start ramp
      const int16_t* in = &seen.blocks[channels * kBlock * b];
      for (int i = 0; i < kBlock; ++i) {
        ASSERT_EQ(tap[b * kBlock + i], in[i]) << b;
        ASSERT_EQ(ref[(b - 2) * kBlock + i], in[kBlock + i]) << b;
        const int m = mic[(b - 2) * kBlock + i];
        const int taken = std::clamp(m - tap[b * kBlock + i], -32768, 32767);
        ASSERT_EQ(removed == 2 ? taken : m, in[2 * kBlock + i]) << b;
        if (removed == 3) {
          ASSERT_EQ(taken, in[3 * kBlock + i]) << b;
        }
      }
    }
    for (size_t b = 0; b < blocks; ++b) {
      for (int c = removed == 3 ? 4 : 3; c < channels; ++c) {
        for (int k = 0; k < kBlock; ++k) ASSERT_EQ(0, seen.blocks[(b * channels + c) * kBlock + k]);
      }
    }
    fe_kws_set_mask_input_hook(fe_get_kws_handle(fe.h), nullptr, nullptr);
    Feed(fe.h, mic, ref);
    EXPECT_EQ(channels * n, seen.blocks.size());
  }
  // Out of range, or channel 3 of the shipped model of three.
  for (int32_t bad : {-1, 1, 3, 4, INT32_MAX}) {
    fe_config cfg = Shipped();
    cfg.alg_AES_removed = bad;
    FrontEnd fe(cfg);
    EXPECT_EQ(nullptr, fe.h) << bad;
  }
}

TEST(FeChainTest, RampIsUndoneOnTheMaskMicrophoneChannel) {
  // Blocks of 10000 scaled as the start ramp scales them come back as about
  // 10000; a skip leaves its samples untouched.
  AesRec_T rec = {0, 0};
  int32_t skip = 0;
  for (int b = 0; b < 152; ++b) {
    const double gain = b < 150 ? b * 0.99 / 150 + 0.01 : 1.0;
    std::vector<int16_t> x(kBlock, static_cast<int16_t>(10000 * gain));
    recover_var_len(&rec, &skip, 150, x.data(), kBlock);
    for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(10000, x[i], 1 / gain + 1) << b << " " << i;
  }
  EXPECT_EQ(150 * kBlock, rec.ramp_undone);

  rec = {0, 0};
  skip = 200;  // one whole block and 40 samples
  std::vector<int16_t> x(kBlock, 100);
  recover_var_len(&rec, &skip, 150, x.data(), kBlock);
  EXPECT_EQ(40, skip);
  EXPECT_EQ(100, x[0]);
  recover_var_len(&rec, &skip, 150, x.data(), kBlock);
  EXPECT_EQ(0, skip);
  EXPECT_EQ(100, x[39]);
  EXPECT_EQ(10000, x[40]);
  EXPECT_EQ(120, rec.ramp_undone);
}

}  // namespace
