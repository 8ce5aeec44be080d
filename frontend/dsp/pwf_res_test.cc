#include "frontend/dsp/pwf_res.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "tests/support/frontend/complex_matrices.h"

namespace {

using aec_test::cd;
using aec_test::cf;
using aec_test::CMatrixPtr;
using aec_test::get;
using aec_test::make_cmatrix;
using aec_test::set;

struct Suppressor {
  PWFRES* res = nullptr;
  CMatrixPtr nearend;
  CMatrixPtr echo;
  CMatrixPtr ref;
  Suppressor(int chs, int bins, int ns_power, float ns_level) {
    const PWFRES_Params p = {chs, 1, bins, ns_power, ns_level};
    EXPECT_EQ(0, PWFRES_init(&p, &res));
    nearend = make_cmatrix(chs, bins);
    echo = make_cmatrix(chs, bins);
    ref = make_cmatrix(1, bins);
  }
  ~Suppressor() { PWFRES_free(res); }
  void run() {
    const PWFRES_Data d = {nullptr, nearend.get(), ref.get(), echo.get()};
    PWFRES_process(res, &d);
  }
};

using Frame = std::vector<std::vector<cf>>;  // [channel][bin]

Frame snapshot(const ComplexMatrix* m) {
  Frame f(m->numrows);
  for (int i = 0; i < m->numrows; ++i) {
    for (int k = 0; k < m->numcols; ++k) f[i].push_back(get(m, i, k));
  }
  return f;
}

TEST(PWFRES, SilentEchoLeavesTheSignalUntouched) {
  Suppressor s(1, 160, 2, 0.2f);
  std::mt19937 gen(1);
  for (int block = 0; block < 5; ++block) {
    aec_test::fill_random(s.nearend.get(), gen, 1.0f);
    const Frame before = snapshot(s.nearend.get());
    s.run();  // echo all zero
    EXPECT_EQ(before, snapshot(s.nearend.get()));
  }
}

// Six blocks of a near end that is sqrt(r) times the echo (random phases,
// seeded by `seed`): the output is factor(block) times the input in every
// bin.
template <typename Factor>
void ExpectProportionalGain(Suppressor& s, float r, unsigned seed, Factor factor) {
  std::mt19937 gen(seed);
  for (int block = 0; block < 6; ++block) {
    aec_test::fill_phases(s.echo.get(), gen, 10.0f);
    for (int k = 0; k < 160; ++k) {
      set(s.nearend.get(), 0, k, std::sqrt(r) * get(s.echo.get(), 0, k));
    }
    const Frame in = snapshot(s.nearend.get());
    s.run();
    const float f = factor(block);
    for (int k = 0; k < 160; ++k) {
      ASSERT_LT(std::abs(get(s.nearend.get(), 0, k) - f * in[0][k]), 1e-4f * std::abs(in[0][k]))
          << "r " << r << " block " << block << " bin " << k;
    }
  }
}

TEST(PWFRES, ProportionalCorrelationsGiveTheWienerGain) {
  // nearend = s * echo, so Rx = r Ry with r = s^2. The first block has one
  // frame of history: W = diag(r, 0), trace r, output r / (0.2 + r) of the
  // input. From then on W = r I, w = [r, 0], trace 2r: output r / (0.2 + 2r).
  // r = 1 is the plain case (1 / 1.2, then 1 / 2.2); with r = 0.8 the first
  // trace is 0.8 and the gain factor exactly 1.
  for (const float r : {1.0f, 0.8f}) {
    Suppressor s(1, 160, 2, 0.2f);
    ExpectProportionalGain(
        s, r, 2, [r](int block) { return block == 0 ? r / (0.2f + r) : r / (0.2f + 2.0f * r); });
  }
}

TEST(PWFRES, OneFrameGivesTheScalarWienerGain) {
  // P = 1: W = Rx / Ry = r from the first block on (the inverse starts at
  // 100000 and the inversion lemma's update is exact for one frame), so the
  // output is r / (level + r) of the input in every block.
  for (const float level : {0.2f, 0.02f}) {
    for (const float r : {1.0f, 0.05f}) {
      SCOPED_TRACE(testing::Message() << "level " << level);
      Suppressor s(1, 160, 1, level);
      ExpectProportionalGain(s, r, 4, [r, level](int) { return r / (level + r); });
    }
  }
}

TEST(PWFRES, ZeroDepthBehavesAsTwo) {
  Suppressor a(1, 37, 0, 0.2f);
  Suppressor b(1, 37, 2, 0.2f);
  std::mt19937 gen(3);
  for (int block = 0; block < 20; ++block) {
    aec_test::fill_random(a.nearend.get(), gen, 1.0f);
    aec_test::fill_random(a.echo.get(), gen, 0.7f);
    ComplexMatrix_copy(a.nearend.get(), b.nearend.get());
    ComplexMatrix_copy(a.echo.get(), b.echo.get());
    a.run();
    b.run();
    ASSERT_EQ(snapshot(a.nearend.get()), snapshot(b.nearend.get())) << block;
  }
}

// Inverse of a small Hermitian matrix by Gauss-Jordan elimination.
std::vector<std::vector<cd>> invert(std::vector<std::vector<cd>> a) {
  const int n = static_cast<int>(a.size());
  std::vector<std::vector<cd>> inv(n, std::vector<cd>(n, 0.0));
  for (int i = 0; i < n; ++i) inv[i][i] = 1.0;
  for (int c = 0; c < n; ++c) {
    const cd piv = a[c][c];
    for (int j = 0; j < n; ++j) {
      a[c][j] /= piv;
      inv[c][j] /= piv;
    }
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      const cd f = a[r][c];
      for (int j = 0; j < n; ++j) {
        a[r][j] -= f * a[c][j];
        inv[r][j] -= f * inv[c][j];
      }
    }
  }
  return inv;
}

TEST(PWFRES, ThreeFrameFilterMatchesAnExplicitInverse) {
  // P = 3 updates the inverse of Ry by the inversion lemma; compare with a
  // double-precision model that keeps Ry itself (starting at 1e-5 I, the
  // inverse's 100000 I) and inverts it every block.
  const int bins = 9;
  const int n = 3;
  const float ns = 0.2f;
  Suppressor s(1, bins, n, ns);
  using Mat = std::vector<std::vector<cd>>;
  std::vector<Mat> rx(bins, Mat(n, std::vector<cd>(n, 0.0)));
  std::vector<Mat> ry(bins, Mat(n, std::vector<cd>(n, 0.0)));
  for (int k = 0; k < bins; ++k) {
    for (int p = 0; p < n; ++p) ry[k][p][p] = 1e-5;
  }
  std::vector<std::vector<cd>> xh(n, std::vector<cd>(bins)), yh(n, std::vector<cd>(bins));
  std::mt19937 gen(4);
  for (int block = 0; block < 40; ++block) {
    aec_test::fill_random(s.nearend.get(), gen, 1.0f);
    aec_test::fill_random(s.echo.get(), gen, 1.0f);
    for (int p = n - 1; p > 0; --p) {
      xh[p] = xh[p - 1];
      yh[p] = yh[p - 1];
    }
    for (int k = 0; k < bins; ++k) {
      xh[0][k] = cd(get(s.nearend.get(), 0, k));
      yh[0][k] = cd(get(s.echo.get(), 0, k));
    }
    s.run();
    for (int k = 0; k < bins; ++k) {
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          rx[k][i][j] = 0.25 * rx[k][i][j] + 0.75 * xh[i][k] * std::conj(xh[j][k]);
          ry[k][i][j] = 0.25 * ry[k][i][j] + 0.75 * yh[i][k] * std::conj(yh[j][k]);
        }
      }
      if (block < 20) continue;  // the start-up rescaling has died out by then
      const Mat inv = invert(ry[k]);
      // w = first column of W = Ry^-1 Rx; trace = re tr W.
      std::vector<cd> w(n, 0.0);
      double trace = 0.0;
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          w[i] += inv[i][j] * rx[k][j][0];
          trace += (inv[i][j] * rx[k][j][i]).real();
        }
      }
      const double gain = ns + trace >= 1e-6 ? 1.0 / (ns + trace) : 1.0;
      cd want = 0.0;
      for (int p = 0; p < n; ++p) want += std::conj(w[p] * gain) * xh[p][k];
      const cd got(get(s.nearend.get(), 0, k));
      EXPECT_LT(std::abs(want - got), 2e-3 * (1.0 + std::abs(want))) << block << " " << k;
    }
  }
}

TEST(PWFRES, EnergyGateLooksAtChannelZeroOnly) {
  struct Case {
    float echo0;
    float echo1;
    bool filtered;
  };
  for (const Case c : {Case{0.0f, 1.0f, false}, Case{1.0f, 0.0f, true}}) {
    Suppressor s(2, 16, 2, 0.2f);
    std::mt19937 gen(5);
    aec_test::fill_random(s.nearend.get(), gen, 1.0f);
    aec_test::fill_random(s.echo.get(), gen, 1.0f);
    for (int k = 0; k < 16; ++k) {
      set(s.echo.get(), 0, k, c.echo0 * get(s.echo.get(), 0, k));
      set(s.echo.get(), 1, k, c.echo1 * get(s.echo.get(), 1, k));
    }
    const Frame in = snapshot(s.nearend.get());
    s.run();
    const Frame out = snapshot(s.nearend.get());
    for (int ch = 0; ch < 2; ++ch) {
      EXPECT_EQ(!c.filtered, in[ch] == out[ch]) << "channel " << ch;
    }
    if (c.filtered) {
      // Channel 1 has no echo of its own: Ry is only the loading, so W is
      // huge and the channel is all but passed (gain -> conj(w)/tr W).
      for (int k = 0; k < 16; ++k) EXPECT_TRUE(std::isfinite(std::abs(out[1][k])));
    }
  }
}

TEST(PWFRES, LoudRankOneEchoNeverAmplifies) {
  // A loud stationary tone per bin: each new echo frame is the previous one
  // turned by a fixed phase, so every update of Ry is the same rank-one
  // matrix and only the tiny loading keeps it invertible. The residual is
  // half the tone plus a small constant. With W = Ry^-1 Rx formed exactly,
  // the trace is not negative and the output of a bin stays within about
  // the largest of its recent inputs; in single precision the rounding of
  // the correlations along the unexcited direction is blown up by the
  // inverse (det of the loaded 2 x 2 correlation near zero or below) into
  // gains and outputs many times the input.
  const int bins = 160;
  Suppressor s(1, bins, 2, 0.2f);
  std::mt19937 gen(6);
  std::uniform_real_distribution<float> phase(0.0f, 6.2831853f);
  std::vector<cf> e(bins), turn(bins);
  for (int k = 0; k < bins; ++k) {
    e[k] = std::polar(3000.0f, phase(gen));
    turn[k] = std::polar(1.0f, phase(gen));
  }
  double in_energy = 0.0;
  double out_energy = 0.0;
  std::vector<float> peak(bins, 0.0f);
  for (int block = 0; block < 200; ++block) {
    for (int k = 0; k < bins; ++k) {
      e[k] *= turn[k];
      set(s.echo.get(), 0, k, e[k]);
      const cf x = 0.5f * e[k] + cf(0.01f * static_cast<float>(k % 3), 0.0f);
      set(s.nearend.get(), 0, k, x);
      peak[k] = std::max(peak[k], std::abs(x));
      in_energy += std::norm(x);
    }
    s.run();
    for (int k = 0; k < bins; ++k) {
      const cf y = get(s.nearend.get(), 0, k);
      ASSERT_TRUE(std::isfinite(y.real()) && std::isfinite(y.imag())) << block << " " << k;
      ASSERT_LE(std::abs(y), 1.2f * peak[k]) << "block " << block << " bin " << k;
      out_energy += std::norm(y);
    }
  }
  EXPECT_LT(out_energy, in_energy);
}

TEST(PWFRESDeathTest, PreconditionsNameTheExpression) {
  PWFRES* res = nullptr;
  const PWFRES_Params bad = {1, 1, 16, -1, 0.2f};
  EXPECT_DEATH(PWFRES_init(&bad, &res), "params->ns_power >= 0");
  const PWFRES_Params good = {1, 1, 16, 2, 0.2f};
  ASSERT_EQ(0, PWFRES_init(&good, &res));
  EXPECT_EQ(0, PWFRES_delayBlocks(res));
  auto nearend = make_cmatrix(1, 16);
  auto echo = make_cmatrix(2, 16);
  const PWFRES_Data d = {nullptr, nearend.get(), nullptr, echo.get()};
  EXPECT_DEATH(PWFRES_process(res, &d),
               "echo->numrows == this1->numchs && echo->numcols == this1->numbins");
  PWFRES_free(res);
}

}  // namespace
