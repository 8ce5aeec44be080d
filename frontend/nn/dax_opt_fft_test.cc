/*
 * Checks each supported transform size against a discrete Fourier transform computed directly in
 * double precision, then checks that the inverse returns the input. A table pairs each size with
 * its named entry points, and one seeded generator supplies the samples for all sizes in turn. The
 * separate-buffer results then serve as the reference for the in-place runs.
 */
#include "frontend/nn/dax_opt_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

struct Size {
  int n;
  DaxOpt_RealFftFn forward;
  DaxOpt_RealFftFn inverse;  // null: only the generic inverse
};

const Size kSizes[] = {
    {512, DaxOpt_RFFT512_f32, nullptr},   {640, DaxOpt_RFFT640_f32, DaxOpt_RIFFT640_f32},
    {1024, DaxOpt_RFFT1024_f32, nullptr}, {1920, DaxOpt_RFFT1920_f32, DaxOpt_RIFFT1920_f32},
    {2048, DaxOpt_RFFT2048_f32, nullptr},
};

TEST(DaxOptFft, EverySizeMatchesADftAndInvertsItself) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
  for (const Size& s : kSizes) {
    const int n = s.n;
    DaxOpt_RealFft* plan = DaxOpt_RealFftCreate(n);
    ASSERT_NE(nullptr, plan) << n;
    EXPECT_EQ(n, DaxOpt_RealFftSize(plan));
    std::vector<float> x(n), spectrum(n), back(n);
    for (float& v : x) v = d(rng);
    s.forward(plan, x.data(), spectrum.data());
    // Packed: X[0], X[N/2], then re/im of bins 1 .. N/2 - 1.
    double max_err = 0.0, scale = 0.0;
    for (int k = 0; k <= n / 2; ++k) {
      double re = 0.0, im = 0.0;
      for (int t = 0; t < n; ++t) {
        // The sum is evaluated straight from its definition, n steps for each bin, so it shares no
        // code with the transforms under test.
        const double a = -2.0 * M_PI * static_cast<double>(k) * t / n;
        re += x[t] * std::cos(a);
        im += x[t] * std::sin(a);
      }
      const double got_re = k == 0 ? spectrum[0] : k == n / 2 ? spectrum[1] : spectrum[2 * k];
      const double got_im = (k == 0 || k == n / 2) ? 0.0 : spectrum[2 * k + 1];
      if (k == 0 || k == n / 2) {
        EXPECT_NEAR(0.0, im, 1e-6 * n * 1000);
      }
      // Errors are gathered over all bins and judged against the largest magnitude, since a small
      // bin carries rounding error from the large ones.
      max_err = std::max({max_err, std::fabs(got_re - re), std::fabs(got_im - im)});
      scale = std::max(scale, std::hypot(re, im));
    }
    EXPECT_LT(max_err, 1e-5 * scale) << n;
    (s.inverse != nullptr ? s.inverse : DaxOpt_RealFftInverse)(plan, spectrum.data(), back.data());
    for (int t = 0; t < n; ++t) ASSERT_NEAR(x[t], back[t], 1e-2) << n << " at " << t;
    // In place both ways.
    std::vector<float> y = x;
    DaxOpt_RealFftForward(plan, y.data(), y.data());
    // Exact equality is intended here: the in-place run must give the same bits as the run with
    // separate buffers.
    EXPECT_EQ(spectrum, y);
    DaxOpt_RealFftInverse(plan, y.data(), y.data());
    EXPECT_EQ(back, y);
    DaxOpt_RealFftFree(plan);
  }
  // An unlisted size, even a plausible one, must give null rather than a plan.
  EXPECT_EQ(nullptr, DaxOpt_RealFftCreate(320));
  EXPECT_EQ(nullptr, DaxOpt_RealFftCreate(0));
}

}  // namespace
