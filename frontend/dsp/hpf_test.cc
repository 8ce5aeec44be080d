#include "frontend/dsp/hpf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

struct Filter {
  HPF* h = nullptr;
  Filter(int numchs, int block, int power) { EXPECT_EQ(0, HPF_init(numchs, block, power, &h)); }
  ~Filter() { HPF_free(h); }
};

struct Mat {
  Matrix* m = nullptr;
  Mat(int rows, int cols) { Matrix_init(rows, cols, 0, &m); }
  ~Mat() { Matrix_free(m); }
};

// Filters channel signals block by block; in place when in_place is set.
std::vector<std::vector<float>> Filtered(int power, int block,
                                         const std::vector<std::vector<float>>& x, bool in_place) {
  const int chs = static_cast<int>(x.size());
  const int n = static_cast<int>(x[0].size());
  Filter f(chs, block, power);
  Mat in(chs, block), out(chs, block);
  std::vector<std::vector<float>> y(chs, std::vector<float>(n));
  for (int k = 0; k + block <= n; k += block) {
    for (int c = 0; c < chs; ++c)
      for (int i = 0; i < block; ++i) in.m->data[c][i] = x[c][k + i];
    Matrix* dst = in_place ? in.m : out.m;
    HPF_process(f.h, in.m, dst);
    for (int c = 0; c < chs; ++c)
      for (int i = 0; i < block; ++i) y[c][k + i] = dst->data[c][i];
  }
  return y;
}

std::vector<float> Sine(double f, int n) {
  std::vector<float> s(n);
  for (int i = 0; i < n; ++i) s[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * f * i / 16000));
  return s;
}

// Gain in dB of a steady sine after the filter has settled.
double GainDb(int power, double f) {
  const int n = 16000 * 3;
  const auto y = Filtered(power, 160, {Sine(f, n)}, false)[0];
  double e = 0;
  for (int i = n / 2; i < n; ++i) e += double(y[i]) * y[i];
  return 10 * std::log10(e / (n / 2) / (0.25 / 2));
}

}  // namespace

TEST(HPF, FiftyHertzTableMatchesTheDesign) {
  const float expected[8] = {0.98055625f, -2.94166875f, 2.94166875f, -0.98055625f,
                             1.0f,        -2.96073079f, 2.92222881f, -0.96149057f};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(expected[i], _HPF50[i], 1e-7) << i;
}

// Every cut-off is -3 dB within 0.1 dB; an octave below it the third-order
// slope gives about -18 dB, and 2 kHz passes unchanged.
TEST(HPF, MinusThreeDecibelsAtEachCutoff) {
  for (int power = 1; power <= 10; ++power) {
    const double fc = 25 + 25 * power;
    EXPECT_NEAR(-3.01, GainDb(power, fc), 0.1) << fc;
    EXPECT_NEAR(-18.1, GainDb(power, fc / 2), 0.5) << fc;
    EXPECT_NEAR(0.0, GainDb(power, 2000), 0.05) << fc;
  }
}

// Histories carry over blocks and channels are independent: block sizes 160
// and 7, two channels at once or one at a time, in place or not, all agree.
TEST(HPF, StateCarriesAcrossBlocksAndChannels) {
  std::mt19937 gen(11);
  std::normal_distribution<float> dist(0.0f, 0.3f);
  std::vector<float> a(1120), b(1120);
  for (auto& v : a) v = dist(gen);
  for (auto& v : b) v = dist(gen);
  const auto ref = Filtered(4, 160, {a, b}, false);
  const auto small = Filtered(4, 7, {a, b}, true);
  const auto alone = Filtered(4, 160, {b}, false);
  for (int i = 0; i < 1120; ++i) {
    ASSERT_FLOAT_EQ(ref[0][i], small[0][i]) << i;
    ASSERT_FLOAT_EQ(ref[1][i], small[1][i]) << i;
    ASSERT_FLOAT_EQ(ref[1][i], alone[0][i]) << i;
  }
  EXPECT_NE(a[500], ref[0][500]);
  const auto copy = Filtered(0, 160, {a}, false);
  EXPECT_EQ(a, copy[0]);
}

TEST(HPFDeathTest, PreconditionsNameTheExpression) {
  HPF* h = nullptr;
  EXPECT_DEATH(HPF_init(1, 160, 11, &h), "HPF_init: HPF:[0-9]+: .*hpfpower >= 0 && hpfpower <= 10");
  EXPECT_DEATH(HPF_init(0, 160, 1, &h), "numchs > 0");
  Filter f(2, 160, 1);
  Mat wrong(1, 160);
  EXPECT_DEATH(HPF_process(f.h, wrong.m, wrong.m),
               "datain->numrows == this1->numchs && datain->numcols == this1->blocksize");
}
