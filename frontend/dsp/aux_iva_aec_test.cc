/*
 * Drives the per-bin echo path estimator through its init, process and free calls and checks it in
 * three ways: against a recursion kept here in double precision, against mixing gains known in
 * advance, and build against build. Results are read from the output matrices or straight from the
 * estimator's Q, P and H. Each process call changes the statistics the next one starts from, so a
 * path needed for a later comparison has to be copied out before that call.
 */
#include "frontend/dsp/aux_iva_aec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tests/support/frontend/complex_matrices.h"

namespace {

using aec_test::cf;
using aec_test::get;
using aec_test::make_cmatrix;
using aec_test::set;

// Indexes microphone, reference, bin. The value is a copy, so it outlives the next update of the
// tensor the estimator owns.
cf path_value(const AuxIVAAEC* est, int m, int r, int k) {
  const ComplexFloat z = AuxIVAAEC_echoPath(est)->data[m][r][k];
  return {z.real, z.imag};
}

TEST(AuxIVAAEC, OneReferenceFollowsTheRegularisedRatio) {
  // Two mics, one reference, three bins; after three updates (the last two
  // weighted) H = Q / (P + 0.001) with Q and P the forgetting-factor
  // averages.
  const float lambda = 0.7f;
  // Widening the float keeps the very factor the estimator is given: 0.7f is about 0.69999999, not
  // the double 0.7.
  const double lam = lambda;
  AuxIVAAEC* est = nullptr;
  ASSERT_EQ(0, AuxIVAAEC_init(nullptr, 2, 1, 3, 0, &est, lambda));
  auto mic = make_cmatrix(2, 3);
  auto ref = make_cmatrix(1, 3);
  std::mt19937 gen(3);
  std::complex<double> q[2][3] = {};
  double p[3] = {};
  // Step 0 goes through the unweighted call, so its entry has to be 1. At step 1 the new products
  // count 0.3 * (1 - 0.7) = 0.09 while the old average still decays by 0.7.
  const float weights[3] = {1.0f, 0.3f, 1.0f};
  for (int step = 0; step < 3; ++step) {
    aec_test::fill_random(mic.get(), gen, 1.0f);
    aec_test::fill_random(ref.get(), gen, 0.05f);  // small power: the loading matters
    const double w = weights[step] * (1.0 - lam);
    for (int k = 0; k < 3; ++k) {
      const std::complex<double> x = get(ref.get(), 0, k);
      p[k] = lam * p[k] + w * std::norm(x);
      for (int m = 0; m < 2; ++m) {
        // The conjugate falls on the reference, as in mic ref^H; without it the expected path
        // would have the wrong phase.
        q[m][k] = lam * q[m][k] + w * std::complex<double>(get(mic.get(), m, k)) * std::conj(x);
      }
    }
    if (step == 0) {
      AuxIVAAEC_process(est, mic.get(), ref.get(), nullptr, nullptr);
    } else {
      AuxIVAAEC_processWeighted(est, mic.get(), ref.get(), nullptr, nullptr, weights[step]);
    }
  }
  for (int m = 0; m < 2; ++m) {
    for (int k = 0; k < 3; ++k) {
      // The path depends only on the present Q and P, so one division after the last step is
      // enough. The tolerance scales with the magnitude of the whole value, so a part that happens
      // to be near zero is not held to its own tiny size.
      const std::complex<double> want = q[m][k] / (p[k] + 0.001);
      const cf got = path_value(est, m, 0, k);
      EXPECT_NEAR(want.real(), got.real(), 1e-4 * std::abs(want)) << m << "," << k;
      EXPECT_NEAR(want.imag(), got.imag(), 1e-4 * std::abs(want)) << m << "," << k;
    }
  }
  AuxIVAAEC_reset(est);
  EXPECT_EQ(cf(0, 0), path_value(est, 1, 0, 2));
  AuxIVAAEC_free(est);
}

TEST(AuxIVAAEC, OutputsUseThePathFromBeforeTheUpdate) {
  AuxIVAAEC* est = nullptr;
  ASSERT_EQ(0, AuxIVAAEC_init(nullptr, 1, 1, 4, 1, &est, 0.5f));
  auto mic = make_cmatrix(1, 4);
  auto ref = make_cmatrix(1, 4);
  auto nearend = make_cmatrix(1, 4);
  auto echo = make_cmatrix(1, 4);
  std::mt19937 gen(5);
  aec_test::fill_random(ref.get(), gen, 1.0f);
  aec_test::fill_random(mic.get(), gen, 1.0f);
  // First call: no path yet, so the microphone passes and the echo is zero.
  AuxIVAAEC_process(est, mic.get(), ref.get(), nearend.get(), echo.get());
  for (int k = 0; k < 4; ++k) {
    // Exact equality holds because the path is still zero: subtracting a zero echo leaves the
    // microphone value unchanged.
    EXPECT_EQ(get(mic.get(), 0, k), get(nearend.get(), 0, k));
    EXPECT_EQ(cf(0, 0), get(echo.get(), 0, k));
  }
  cf h[4];
  // Taken between the two calls, because the second one applies this path and then overwrites it.
  for (int k = 0; k < 4; ++k) h[k] = path_value(est, 0, 0, k);
  aec_test::fill_random(ref.get(), gen, 1.0f);
  aec_test::fill_random(mic.get(), gen, 1.0f);
  AuxIVAAEC_process(est, mic.get(), ref.get(), nearend.get(), echo.get());
  for (int k = 0; k < 4; ++k) {
    const cf want = h[k] * get(ref.get(), 0, k);
    EXPECT_NEAR(std::abs(want - get(echo.get(), 0, k)), 0.0f, 1e-5f);
    EXPECT_NEAR(std::abs(get(mic.get(), 0, k) - want - get(nearend.get(), 0, k)), 0.0f, 1e-5f);
  }
  AuxIVAAEC_free(est);
}

TEST(AuxIVAAEC, TwoReferencesSeparateTheirPathsAndSurviveASingularCorrelation) {
  // mic = a x1 + b x2 per bin; estimators made from a template share its
  // forgetting factor.
  AuxIVAAEC* first = nullptr;
  AuxIVAAEC* est = nullptr;
  ASSERT_EQ(0, AuxIVAAEC_init(nullptr, 1, 2, 5, 0, &first, 0.9f));
  // The 0.0f is ignored because a template is given. If it were used, only the latest frame would
  // count, its correlation would have rank one, and the two paths could not be told apart.
  ASSERT_EQ(0, AuxIVAAEC_init(first, 1, 2, 5, 0, &est, 0.0f));
  EXPECT_EQ(first->lambda, est->lambda);
  EXPECT_EQ(2, AuxIVAAEC_numRefs(est));
  auto mic = make_cmatrix(1, 5);
  auto ref = make_cmatrix(2, 5);
  const cf a(0.5f, -0.25f);
  const cf b(-0.75f, 0.1f);
  std::mt19937 gen(9);
  // With a factor of 0.9 the zero start has decayed to 0.9^200, about 7e-10, so what is left of
  // the error comes mainly from the loading.
  for (int step = 0; step < 200; ++step) {
    aec_test::fill_random(ref.get(), gen, 1.0f);
    for (int k = 0; k < 5; ++k) {
      set(mic.get(), 0, k, a * get(ref.get(), 0, k) + b * get(ref.get(), 1, k));
    }
    AuxIVAAEC_process(est, mic.get(), ref.get(), nullptr, nullptr);
  }
  for (int k = 0; k < 5; ++k) {
    EXPECT_LT(std::abs(path_value(est, 0, 0, k) - a), 0.01f);
    EXPECT_LT(std::abs(path_value(est, 0, 1, k) - b), 0.01f);
  }
  // Identical references from a fresh start: the loaded correlation is
  // singular in single precision; the path stays finite.
  AuxIVAAEC_reset(est);
  for (int step = 0; step < 50; ++step) {
    // An amplitude of 100 squares to 10^4, where neighbouring floats lie about 0.001 apart, so a
    // loading of 0.001 is almost lost in rounding.
    aec_test::fill_random(ref.get(), gen, 100.0f);
    for (int k = 0; k < 5; ++k) {
      set(ref.get(), 1, k, get(ref.get(), 0, k));
      set(mic.get(), 0, k, a * get(ref.get(), 0, k));
    }
    AuxIVAAEC_process(est, mic.get(), ref.get(), nullptr, nullptr);
    // Checked after every update: the path is derived afresh each time, so a non-finite value
    // could be gone again by the end of the loop.
    for (int k = 0; k < 5; ++k) {
      ASSERT_TRUE(std::isfinite(std::abs(path_value(est, 0, 0, k))));
      ASSERT_TRUE(std::isfinite(std::abs(path_value(est, 0, 1, k))));
    }
  }
  // The borrower goes first, since its forgetting vectors belong to the other estimator.
  AuxIVAAEC_free(est);
  AuxIVAAEC_free(first);
}

// Stricter than comparing floats: +0 and -0 differ here. Only the first n values are compared, so
// padding after the last bin does not count.
bool same_bits(const ComplexFloat* a, const ComplexFloat* b, int n) {
  return std::memcmp(a, b, sizeof(ComplexFloat) * n) == 0;
}

// With one reference the portable and AVX2 builds (every bin's update in one
// pass) give the reference build's bits: outputs, correlations, powers and
// echo paths, with and without outputs, one and two microphones, bin counts
// that are and are not a multiple of eight, and near-silent stretches whose
// powers fall below the normal range (flushed to zero).
TEST(AuxIVAAEC, EveryBuildGivesTheReferenceBits) {
  struct Case {
    int mics, bins, output;
    float forget;
  };
  // 13 bins leave 5 over after one group of eight, and 2 bins never fill a group.
  for (const Case c :
       {Case{1, 160, 1, 0.9f}, Case{1, 64, 0, 0.93f}, Case{2, 13, 1, 0.7f}, Case{1, 2, 0, 0.85f}}) {
    SCOPED_TRACE(c.bins);
    SCOPED_TRACE(c.mics);
    // The reference build has index 0, and the comparisons below run from index 1 against it.
    const LinalgKernels builds[3] = {LINALG_KERNELS_REFERENCE, LINALG_KERNELS_PORTABLE,
                                     LINALG_KERNELS_AVX2};
    AuxIVAAEC* est[3];
    for (int b = 0; b < 3; ++b) {
      ASSERT_EQ(0, AuxIVAAEC_init(nullptr, c.mics, 1, c.bins, c.output, &est[b], c.forget));
      AuxIVAAEC_setKernels(est[b], builds[b]);
    }
    auto mic = make_cmatrix(c.mics, c.bins);
    auto ref = make_cmatrix(1, c.bins);
    std::vector<aec_test::CMatrixPtr> nearend, echo;
    for (int b = 0; b < 3; ++b) {
      nearend.push_back(make_cmatrix(c.mics, c.bins));
      echo.push_back(make_cmatrix(c.mics, c.bins));
    }
    std::mt19937 gen(5);
    for (int call = 0; call < 60; ++call) {
      // Calls 15 to 19 of every twenty are quiet. 1e-19 squares to 1e-38, just under the smallest
      // normal float of about 1.18e-38. The loud calls that follow show whether the builds still
      // agree afterwards.
      const float amp = call % 20 >= 15 ? 1e-19f : 1.0f;
      aec_test::fill_random(mic.get(), gen, amp);
      aec_test::fill_random(ref.get(), gen, amp);
      // The period of 3 does not divide 20, so both weights also occur in the quiet stretches, for
      // example calls 15 and 16.
      const float weight = call % 3 == 1 ? 0.25f : 1.0f;
      for (int b = 0; b < 3; ++b) {
        AuxIVAAEC_processWeighted(est[b], mic.get(), ref.get(),
                                  c.output ? nearend[b].get() : nullptr,
                                  c.output ? echo[b].get() : nullptr, weight);
      }
      // Comparing after each call makes the printed number the first call at which the builds
      // part.
      for (int b = 1; b < 3; ++b) {
        for (int m = 0; m < c.mics; ++m) {
          if (c.output) {
            ASSERT_TRUE(same_bits(nearend[0]->data[m], nearend[b]->data[m], c.bins)) << call;
            ASSERT_TRUE(same_bits(echo[0]->data[m], echo[b]->data[m], c.bins)) << call;
          }
          ASSERT_TRUE(same_bits(est[0]->Q->data[m][0], est[b]->Q->data[m][0], c.bins)) << call;
          ASSERT_TRUE(same_bits(est[0]->H->data[m][0], est[b]->H->data[m][0], c.bins)) << call;
        }
        // P can be read because these estimators have one reference; with two, the power is
        // replaced by a correlation matrix.
        ASSERT_EQ(0, std::memcmp(est[0]->P->data, est[b]->P->data, sizeof(float) * c.bins));
      }
    }
    for (AuxIVAAEC* e : est) AuxIVAAEC_free(e);
  }
}

TEST(AuxIVAAECDeathTest, PreconditionsNameTheExpression) {
  AuxIVAAEC* est = nullptr;
  // The pattern is a regular expression, hence the escaped bars. The statement runs in a child
  // process, so est is still null here afterwards.
  EXPECT_DEATH(AuxIVAAEC_init(nullptr, 1, 3, 4, 0, &est, 0.5f), "numrefs == 1 \\|\\| numrefs == 2");
  EXPECT_DEATH(AuxIVAAEC_init(nullptr, 1, 1, 4, 0, &est, 1.5f), "forget >= 0.0f && forget <= 1.0f");
  ASSERT_EQ(0, AuxIVAAEC_init(nullptr, 1, 1, 4, 1, &est, 0.5f));
  auto mic = make_cmatrix(1, 4);
  auto ref = make_cmatrix(1, 3);
  auto out = make_cmatrix(1, 4);
  // The same 1 x 4 matrix serves for every argument, so the shapes fit and the weight is the only
  // thing wrong.
  EXPECT_DEATH(AuxIVAAEC_processWeighted(est, out.get(), out.get(), out.get(), out.get(), 1.5f),
               "weight >= 0.0f && weight <= 1.0f");
  // The reference has 3 columns for 4 bins; the microphone and output matrices fit.
  EXPECT_DEATH(AuxIVAAEC_process(est, mic.get(), ref.get(), out.get(), out.get()),
               "ref->numcols == this1->numbins");
  AuxIVAAEC_free(est);
}

}  // namespace
