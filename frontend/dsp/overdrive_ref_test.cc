#include "frontend/dsp/overdrive_ref.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Noise with a speech-like envelope (a syllable rate of 4 Hz), 10 ms blocks.
std::vector<float> Talk(int blocks, float level, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(blocks) * 160);
  for (size_t i = 0; i < x.size(); ++i) {
    const double envelope = 0.2 + std::fabs(std::sin(2.0 * M_PI * 4.0 * i / 16000.0));
    x[i] = static_cast<float>(level * envelope * d(gen));
  }
  return x;
}

std::vector<float> Overdrive(const std::vector<float>& x) {
  OverdriveRef od;
  OverdriveRef_init(&od);
  std::vector<float> y(x.size());
  for (size_t i = 0; i + 160 <= x.size(); i += 160) OverdriveRef_process(&od, &x[i], &y[i], 160);
  return y;
}

TEST(OverdriveRef, CarriesWhatALinearFilterDoesNot) {
  // After the running averages have settled: the reference is not
  // correlated with the signal, yet not small (the peaks bend), and it
  // scales with the signal, so that its shape is the same at every level.
  const std::vector<float> x = Talk(1000, 0.05f, 3);
  const std::vector<float> y = Overdrive(x);
  double xy = 0.0, xx = 0.0, yy = 0.0;
  for (size_t i = 300 * 160; i < x.size(); ++i) {
    xy += static_cast<double>(x[i]) * y[i];
    xx += static_cast<double>(x[i]) * x[i];
    yy += static_cast<double>(y[i]) * y[i];
  }
  EXPECT_LT(std::fabs(xy) / std::sqrt(xx * yy), 0.05);
  const double db = 10.0 * std::log10(yy / xx);
  EXPECT_GT(db, -40.0);
  EXPECT_LT(db, -10.0);
  std::vector<float> louder(x);
  for (float& v : louder) v *= 8.0f;
  const std::vector<float> z = Overdrive(louder);
  for (size_t i = 0; i < x.size(); i += 997) EXPECT_NEAR(8.0f * y[i], z[i], 1e-5f) << i;
}

TEST(OverdriveRef, SilenceGivesSilence) {
  // Before the first active block, and in a pause after talk.
  std::vector<float> x(300 * 160, 0.0f);
  const std::vector<float> talk = Talk(100, 0.05f, 4);
  std::copy(talk.begin(), talk.end(), x.begin() + 100 * 160);
  const std::vector<float> y = Overdrive(x);
  for (size_t i = 0; i < 100 * 160; ++i) ASSERT_EQ(0.0f, y[i]) << i;
  for (size_t i = 200 * 160; i < x.size(); ++i) ASSERT_EQ(0.0f, y[i]) << i;
}

}  // namespace
