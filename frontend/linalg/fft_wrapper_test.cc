#include "frontend/linalg/fft_wrapper.h"

#include <gtest/gtest.h>
#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<std::complex<double>> Dft(const std::vector<std::complex<double>>& x, int sign) {
  const int n = static_cast<int>(x.size());
  std::vector<std::complex<double>> out(n);
  for (int k = 0; k < n; ++k) {
    std::complex<double> acc = 0.0;
    for (int t = 0; t < n; ++t) acc += x[t] * std::polar(1.0, sign * 2.0 * M_PI * k * t / n);
    out[k] = acc;
  }
  return out;
}

struct Wrapper {
  FFTWrapper* w = nullptr;
  Wrapper(int r, int c) { EXPECT_EQ(0, FFTWrapper_init(r, c, &w)); }
  ~Wrapper() { FFTWrapper_free(w); }
};

struct RealVec {
  Vector* v = nullptr;
  explicit RealVec(int n) { Vector_init(n, 0, &v); }
  ~RealVec() { Vector_free(v); }
};

struct CplxVec {
  ComplexVector* v = nullptr;
  explicit CplxVec(int n) { ComplexVector_init(n, 0, &v); }
  ~CplxVec() { ComplexVector_free(v); }
};

float Noise() { return static_cast<float>(std::rand()) / RAND_MAX - 0.5f; }

}  // namespace

TEST(FFTWrapper, PacksDcAndNyquistIntoElementZero) {
  Wrapper fft(8, 0);
  RealVec x(8);
  const float samples[8] = {3, 5, 4, 1, 2, 7, 6, 9};
  for (int i = 0; i < 8; ++i) x.v->data[i] = samples[i];
  CplxVec fx(4);
  FFTWrapper_rfft(fft.w, x.v, fx.v);
  EXPECT_FLOAT_EQ(37.0f, fx.v->data[0].real);
  EXPECT_FLOAT_EQ(-7.0f, fx.v->data[0].imag);
  RealVec back(8);
  FFTWrapper_rifft(fft.w, fx.v, back.v);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(samples[i], back.v->data[i], 1e-5f) << i;
}

// The real transform against a direct DFT at the sizes the filter banks and
// the delay estimator use, and the inverse back to the input.
TEST(FFTWrapper, RealTransformMatchesDftAndInverts) {
  std::srand(3);
  for (int n : {2, 8, 320, 640, 1024}) {
    Wrapper fft(n, 0);
    RealVec x(n);
    std::vector<std::complex<double>> ref(n);
    for (int i = 0; i < n; ++i) ref[i] = x.v->data[i] = Noise();
    const auto spectrum = Dft(ref, -1);
    CplxVec fx(n / 2);
    FFTWrapper_rfft(fft.w, x.v, fx.v);
    const double tol = 1e-5 * n;
    EXPECT_NEAR(spectrum[0].real(), fx.v->data[0].real, tol) << n;
    EXPECT_NEAR(spectrum[n / 2].real(), fx.v->data[0].imag, tol) << n;
    for (int k = 1; k < n / 2; ++k) {
      ASSERT_NEAR(spectrum[k].real(), fx.v->data[k].real, tol) << n << " bin " << k;
      ASSERT_NEAR(spectrum[k].imag(), fx.v->data[k].imag, tol) << n << " bin " << k;
    }
    RealVec back(n);
    FFTWrapper_rifft(fft.w, fx.v, back.v);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(x.v->data[i], back.v->data[i], 1e-5f) << n << " " << i;
  }
}

// The own power-of-two real transforms (the delay estimator's sizes): the
// portable and the AVX2 kernels give the same bits, both match KISS FFT's
// real transform (the reference, in float: errors relative to the largest
// bin), and the inverse returns the input. Smaller and other sizes stay on
// KISS FFT.
TEST(FFTWrapper, OwnPowerOfTwoTransformMatchesKissAndBothKernelsAgree) {
  EXPECT_FALSE(FFTWrapper_ownRealTransform(512));
  EXPECT_FALSE(FFTWrapper_ownRealTransform(1920));
  std::srand(11);
  for (int n : {1024, 2048, 4096, 16384, 32768}) {
    ASSERT_TRUE(FFTWrapper_ownRealTransform(n)) << n;
    Wrapper fft(n, 0);
    RealVec x(n);
    for (int i = 0; i < n; ++i) x.v->data[i] = Noise() * (i % 7 == 0 ? 3.0f : 1.0f);
    kiss_fftr_cfg plan = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    std::vector<kiss_fft_cpx> ref(n / 2 + 1);
    kiss_fftr(plan, x.v->data, ref.data());
    kiss_fftr_free(plan);
    CplxVec portable(n / 2), avx2(n / 2), chosen(n / 2);
    FFTWrapper_rfftWith(fft.w, FFT_KERNELS_PORTABLE, x.v, portable.v);
    FFTWrapper_rfftWith(fft.w, FFT_KERNELS_AVX2, x.v, avx2.v);
    FFTWrapper_rfft(fft.w, x.v, chosen.v);
    EXPECT_EQ(0, std::memcmp(portable.v->data, avx2.v->data, n / 2 * sizeof(ComplexFloat))) << n;
    EXPECT_EQ(0, std::memcmp(portable.v->data, chosen.v->data, n / 2 * sizeof(ComplexFloat))) << n;
    double peak = 0, err = 0;
    auto compare = [&](double want, double got) {
      peak = std::max(peak, std::abs(want));
      err = std::max(err, std::abs(want - got));
    };
    compare(ref[0].r, portable.v->data[0].real);
    compare(ref[n / 2].r, portable.v->data[0].imag);
    for (int k = 1; k < n / 2; ++k) {
      compare(ref[k].r, portable.v->data[k].real);
      compare(ref[k].i, portable.v->data[k].imag);
    }
    EXPECT_LT(err, 2e-6 * peak) << n;
    RealVec back_portable(n), back_avx2(n);
    FFTWrapper_rifftWith(fft.w, FFT_KERNELS_PORTABLE, portable.v, back_portable.v);
    FFTWrapper_rifftWith(fft.w, FFT_KERNELS_AVX2, portable.v, back_avx2.v);
    EXPECT_EQ(0, std::memcmp(back_portable.v->data, back_avx2.v->data, n * sizeof(float))) << n;
    for (int i = 0; i < n; ++i) {
      ASSERT_NEAR(x.v->data[i], back_portable.v->data[i], 1e-5f) << n << " " << i;
    }
  }
}

// The inverse in steps gives the whole inverse's bits, also with another
// wrapper's transforms run between the steps; a KISS size has one step.
TEST(FFTWrapper, SteppedInverseGivesTheSameBits) {
  std::srand(13);
  for (int n : {1024, 16384}) {
    Wrapper fft(n, 0), other(n, 0);
    RealVec x(n), whole(n), stepped(n), scratch(n);
    for (int i = 0; i < n; ++i) x.v->data[i] = Noise();
    CplxVec fx(n / 2), junk(n / 2);
    FFTWrapper_rfft(fft.w, x.v, fx.v);
    FFTWrapper_rifft(fft.w, fx.v, whole.v);
    const int steps = FFTWrapper_rifftSteps(fft.w);
    EXPECT_GT(steps, 3) << n;
    for (int step = 0; step < steps; ++step) {
      FFTWrapper_rifftStep(fft.w, fx.v, stepped.v, step);
      FFTWrapper_rfft(other.w, x.v, junk.v);
      FFTWrapper_rifft(other.w, junk.v, scratch.v);
    }
    EXPECT_EQ(0, std::memcmp(whole.v->data, stepped.v->data, n * sizeof(float))) << n;
  }
  Wrapper kiss(320, 0);
  EXPECT_EQ(1, FFTWrapper_rifftSteps(kiss.w));
}

// The forward transform in steps gives the whole transform's bits with
// either kernel (AVX2 where the processor has it), with another wrapper's
// transforms run between the steps, the input overwritten after step 0 and
// the output untouched before the last step; a KISS size has one step.
TEST(FFTWrapper, SteppedForwardGivesTheSameBits) {
  std::srand(17);
  std::vector<FFTWrapperKernels> kernels = {FFT_KERNELS_PORTABLE};
  if (FFTWrapper_bestKernels() == FFT_KERNELS_AVX2) kernels.push_back(FFT_KERNELS_AVX2);
  for (int n : {1024, 2048, 16384, 32768}) {
    Wrapper fft(n, 0), other(n, 0);
    RealVec x(n), input(n), scratch(n);
    for (int i = 0; i < n; ++i) x.v->data[i] = Noise();
    CplxVec whole(n / 2), stepped(n / 2), junk(n / 2);
    const int steps = FFTWrapper_rfftSteps(fft.w);
    EXPECT_GT(steps, 3) << n;
    for (FFTWrapperKernels k : kernels) {
      FFTWrapper_rfftWith(fft.w, k, x.v, whole.v);
      std::memcpy(input.v->data, x.v->data, n * sizeof(float));
      std::memset(stepped.v->data, 0xA5, n / 2 * sizeof(ComplexFloat));
      const std::vector<ComplexFloat> untouched(stepped.v->data, stepped.v->data + n / 2);
      for (int step = 0; step < steps; ++step) {
        if (step + 1 == steps) {
          EXPECT_EQ(0, std::memcmp(untouched.data(), stepped.v->data, n / 2 * sizeof(ComplexFloat)))
              << n << " kernels " << k;
        }
        FFTWrapper_rfftStepWith(fft.w, k, input.v, stepped.v, step);
        for (int i = 0; i < n; ++i) input.v->data[i] = Noise();
        FFTWrapper_rfft(other.w, input.v, junk.v);
        FFTWrapper_rifft(other.w, junk.v, scratch.v);
      }
      EXPECT_EQ(0, std::memcmp(whole.v->data, stepped.v->data, n / 2 * sizeof(ComplexFloat)))
          << n << " kernels " << k;
    }
    // The kernels FFTWrapper_init picked.
    FFTWrapper_rfft(fft.w, x.v, whole.v);
    for (int step = 0; step < steps; ++step) FFTWrapper_rfftStep(fft.w, x.v, stepped.v, step);
    EXPECT_EQ(0, std::memcmp(whole.v->data, stepped.v->data, n / 2 * sizeof(ComplexFloat))) << n;
  }
  Wrapper kiss(320, 0);
  ASSERT_EQ(1, FFTWrapper_rfftSteps(kiss.w));
  RealVec x(320);
  for (int i = 0; i < 320; ++i) x.v->data[i] = Noise();
  CplxVec whole(160), stepped(160);
  FFTWrapper_rfft(kiss.w, x.v, whole.v);
  FFTWrapper_rfftStep(kiss.w, x.v, stepped.v, 0);
  EXPECT_EQ(0, std::memcmp(whole.v->data, stepped.v->data, 160 * sizeof(ComplexFloat)));
}

// Forward unscaled, inverse scaled by 1/N, also in place; sizes include the
// two-point transform of the echo canceller and a non-power of two.
TEST(FFTWrapper, ComplexTransformMatchesDftAndRunsInPlace) {
  std::srand(5);
  for (int n : {2, 5, 32, 320}) {
    Wrapper fft(0, n);
    CplxVec x(n);
    std::vector<std::complex<double>> ref(n);
    for (int i = 0; i < n; ++i) {
      x.v->data[i] = ComplexFloat{Noise(), Noise()};
      ref[i] = {x.v->data[i].real, x.v->data[i].imag};
    }
    const auto spectrum = Dft(ref, -1);
    CplxVec fx(n);
    FFTWrapper_cfft(fft.w, x.v, fx.v);
    for (int k = 0; k < n; ++k) {
      ASSERT_NEAR(spectrum[k].real(), fx.v->data[k].real, 1e-5 * n) << n << " " << k;
      ASSERT_NEAR(spectrum[k].imag(), fx.v->data[k].imag, 1e-5 * n) << n << " " << k;
    }
    FFTWrapper_cifft(fft.w, fx.v, fx.v);  // in place
    for (int i = 0; i < n; ++i) {
      ASSERT_NEAR(ref[i].real(), fx.v->data[i].real, 1e-5) << n << " " << i;
      ASSERT_NEAR(ref[i].imag(), fx.v->data[i].imag, 1e-5) << n << " " << i;
    }
    FFTWrapper_cfft(fft.w, fx.v, fx.v);  // in place
    EXPECT_NEAR(spectrum[n - 1].real(), fx.v->data[n - 1].real, 1e-5 * n) << n;
  }
}

// The two-point complex transform (written out) gives KISS FFT's bits, signed
// zeros included, forward and inverse.
TEST(FFTWrapper, TwoPointTransformGivesKissBits) {
  kiss_fft_cfg fwd = kiss_fft_alloc(2, 0, nullptr, nullptr);
  kiss_fft_cfg inv = kiss_fft_alloc(2, 1, nullptr, nullptr);
  Wrapper fft(0, 2);
  CplxVec x(2), fx(2), back(2);
  std::srand(9);
  const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e-38f, 3.4e38f};
  for (int t = 0; t < 400; ++t) {
    for (int i = 0; i < 2; ++i) {
      x.v->data[i].real = t < 36 ? specials[(t / 6 + i) % 6] : Noise();
      x.v->data[i].imag = t < 36 ? specials[(t + i) % 6] : Noise();
    }
    kiss_fft_cpx want[2], want_back[2];
    kiss_fft(fwd, reinterpret_cast<const kiss_fft_cpx*>(x.v->data), want);
    FFTWrapper_cfft(fft.w, x.v, fx.v);
    ASSERT_EQ(0, std::memcmp(want, fx.v->data, sizeof(want))) << t;
    kiss_fft(inv, want, want_back);
    FFTWrapper_cifft(fft.w, fx.v, back.v);
    for (int i = 0; i < 2; ++i) {
      want_back[i].r *= 0.5f;
      want_back[i].i *= 0.5f;
    }
    ASSERT_EQ(0, std::memcmp(want_back, back.v->data, sizeof(want_back))) << t;
  }
  kiss_fft_free(fwd);
  kiss_fft_free(inv);
}

TEST(FFTWrapper, InitCodesAndSizes) {
  FFTWrapper* w = nullptr;
  EXPECT_EQ(FFT_RET_PLAN_FAILED, FFTWrapper_init(7, 0, &w));
  EXPECT_EQ(nullptr, w);
  ASSERT_EQ(0, FFTWrapper_init(320, 0, &w));
  EXPECT_EQ(320, FFTWrapper_rfftSize(w));
  EXPECT_EQ(0, FFTWrapper_cfftSize(w));
  FFTWrapper_free(w);
  ASSERT_EQ(0, FFTWrapper_init(0, 2, &w));
  EXPECT_EQ(0, FFTWrapper_rfftSize(w));
  EXPECT_EQ(2, FFTWrapper_cfftSize(w));
  FFTWrapper_free(w);
}

TEST(FFTWrapperDeathTest, SizeMismatchNamesTheExpression) {
  Wrapper fft(8, 4);
  RealVec x(8);
  CplxVec wrong(8);
  EXPECT_DEATH(FFTWrapper_rfft(fft.w, x.v, wrong.v),
               "FFTWrapper_rfft: FFTWrapper:[0-9]+: .*fx->size == this1->rfftsize / 2");
  EXPECT_DEATH(FFTWrapper_cifft(fft.w, wrong.v, wrong.v), "fx->size == this1->cfftsize");
}

TEST(WindowSqrtHann, PeriodicWindow) {
  RealVec v(4);
  Window_sqrtHann(v.v);
  EXPECT_NEAR(0.0f, v.v->data[0], 1e-7f);
  EXPECT_NEAR(0.70710678f, v.v->data[1], 1e-6f);
  EXPECT_NEAR(1.0f, v.v->data[2], 1e-7f);
  EXPECT_NEAR(0.70710678f, v.v->data[3], 1e-6f);
}

// Every lane of the transforms across lanes gives KISS FFT's bits (signed
// zeros and large values included), forward and inverse, at the vectorised
// sizes (the powers of two: the written-out two-point butterfly, radix-4
// stages and a last radix-2 stage for the odd powers) and at sizes that run
// lane by lane, with both instruction sets.
TEST(FFTWrapper, TransformsAcrossLanesGiveKissBitsPerLane) {
  std::srand(11);
  const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e-38f, 3.4e38f, -2.5e37f};
  for (int n : {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 6, 20}) {
    kiss_fft_cfg plans[2] = {kiss_fft_alloc(n, 0, nullptr, nullptr),
                             kiss_fft_alloc(n, 1, nullptr, nullptr)};
    Wrapper fft(0, n);
    for (FFTWrapperKernels kernels : {FFT_KERNELS_PORTABLE, FFT_KERNELS_AVX2}) {
      for (int inverse = 0; inverse < 2; ++inverse) {
        for (int trial = 0; trial < (n <= 64 ? 40 : 3); ++trial) {
          std::vector<float> re(n * kFFTLanes), im(n * kFFTLanes);
          for (size_t i = 0; i < re.size(); ++i) {
            re[i] = trial == 0 && i % 5 == 0 ? specials[i % 7] : Noise();
            im[i] = trial == 0 && i % 3 == 0 ? specials[(i / 3) % 7] : Noise();
          }
          std::vector<kiss_fft_cpx> in(n), want(n);
          std::vector<std::vector<kiss_fft_cpx>> wants;
          for (int l = 0; l < kFFTLanes; ++l) {
            for (int t = 0; t < n; ++t) in[t] = {re[t * kFFTLanes + l], im[t * kFFTLanes + l]};
            kiss_fft(plans[inverse], in.data(), want.data());
            wants.push_back(want);
          }
          FFTWrapper_cfftLanes(fft.w, kernels, re.data(), im.data(), inverse);
          for (int l = 0; l < kFFTLanes; ++l) {
            for (int t = 0; t < n; ++t) {
              const float got[2] = {re[t * kFFTLanes + l], im[t * kFFTLanes + l]};
              ASSERT_EQ(0, std::memcmp(&wants[l][t], got, sizeof(got)))
                  << "n " << n << " kernels " << kernels << " inverse " << inverse << " lane " << l
                  << " element " << t;
            }
          }
        }
      }
    }
    kiss_fft_free(plans[0]);
    kiss_fft_free(plans[1]);
  }
}
