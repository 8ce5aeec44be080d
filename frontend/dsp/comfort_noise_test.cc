#include "frontend/dsp/comfort_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Deleter {
  void operator()(ComfortNoise* cn) const { ComfortNoise_free(cn); }
};
using ComfortNoisePtr = std::unique_ptr<ComfortNoise, Deleter>;

constexpr int kSize = 64;  // transform size: bins 1 .. 31
constexpr int kFrames = 10;

// A packed spectrum of complex Gaussian bins of mean power `power`.
std::vector<float> NoiseFrame(std::mt19937* gen, double power) {
  std::normal_distribution<float> d(0.0f, static_cast<float>(std::sqrt(power / 2.0)));
  std::vector<float> s(kSize);
  for (float& v : s) v = d(*gen);
  return s;
}

TEST(ComfortNoise, FloorFallsAtOnceAndRisesWithinTheWindow) {
  ComfortNoisePtr cn(ComfortNoise_init(kSize, 2, kFrames));
  ASSERT_NE(nullptr, cn);
  EXPECT_EQ(0.0f, ComfortNoise_floor(cn.get(), 5));
  std::mt19937 gen(7);
  const int window = (kComfortNoiseSubWindows + 1) * kFrames;
  auto run = [&](int frames, double power) {
    for (int f = 0; f < frames; ++f) ComfortNoise_track(cn.get(), NoiseFrame(&gen, power).data());
  };
  auto floor_db = [&](double power) {  // the mean over the bins, against `power`
    double sum = 0.0;
    for (int k = 1; k < kSize / 2; ++k) sum += ComfortNoise_floor(cn.get(), k);
    return 10.0 * std::log10(sum / (kSize / 2 - 1) / power);
  };
  run(3 * window, 1.0);
  EXPECT_NEAR(0.0, floor_db(1.0), 2.0);
  // 20 dB down: the floor follows as soon as the smoothing has (0.8 per
  // frame), and settles within the window.
  run(2 * kFrames, 0.01);
  EXPECT_LT(floor_db(0.01), 8.0);
  run(window, 0.01);
  EXPECT_NEAR(0.0, floor_db(0.01), 2.0);
  // 20 dB up: the quiet sub-windows hold the floor down until they have all
  // gone, then it follows.
  run((kComfortNoiseSubWindows - 1) * kFrames, 1.0);
  EXPECT_LT(floor_db(1.0), -15.0);
  run(window - (kComfortNoiseSubWindows - 1) * kFrames + kFrames, 1.0);
  EXPECT_NEAR(0.0, floor_db(1.0), 2.0);
  ComfortNoise_reset(cn.get());
  EXPECT_EQ(0.0f, ComfortNoise_floor(cn.get(), 5));
}

TEST(ComfortNoise, FillsOnlyWhatLiesBelowTheFloor) {
  ComfortNoisePtr cn(ComfortNoise_init(kSize, 1, kFrames));
  ASSERT_NE(nullptr, cn);
  std::mt19937 gen(9);
  for (int f = 0; f < 8 * kFrames; ++f) ComfortNoise_track(cn.get(), NoiseFrame(&gen, 1.0).data());
  const float floor5 = ComfortNoise_floor(cn.get(), 5);
  ASSERT_GT(floor5, 0.0f);
  // A loud bin stays as it is, DC and Nyquist too; silent bins get noise of
  // the floor's power on average (overlap 1), and level 0 adds nothing.
  double filled = 0.0;
  const int trials = 2000;
  for (int t = 0; t < trials; ++t) {
    std::vector<float> s(kSize, 0.0f);
    s[0] = 3.0f;
    s[1] = -2.0f;
    s[2 * 7] = 10.0f;
    s[2 * 7 + 1] = 0.0f;
    std::vector<float> none = s;
    ComfortNoise_fill(cn.get(), none.data(), 0.0f);
    ASSERT_EQ(s, none);
    ComfortNoise_fill(cn.get(), s.data(), 1.0f);
    ASSERT_EQ(3.0f, s[0]);
    ASSERT_EQ(-2.0f, s[1]);
    ASSERT_EQ(10.0f, s[2 * 7]);
    ASSERT_EQ(0.0f, s[2 * 7 + 1]);
    filled += s[10] * s[10] + s[11] * s[11];
  }
  EXPECT_NEAR(1.0, filled / trials / floor5, 0.1);
}

TEST(ComfortNoise, RefusesBadShapes) {
  EXPECT_EQ(nullptr, ComfortNoise_init(2, 2, 10));
  EXPECT_EQ(nullptr, ComfortNoise_init(65, 2, 10));
  EXPECT_EQ(nullptr, ComfortNoise_init(64, 0, 10));
  EXPECT_EQ(nullptr, ComfortNoise_init(64, 2, 0));
  ComfortNoise_free(nullptr);
  ComfortNoise_track(nullptr, nullptr);
  ComfortNoise_fill(nullptr, nullptr, 1.0f);
}

}  // namespace
