// Tests of the per-bin matrix algebra and the adaptive updates, against
// double-precision references built from matrix inverses.

#include "frontend/linalg/BLAS_algebra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

namespace {

using cd = std::complex<double>;
using Mat = std::vector<std::vector<cd>>;

// A unique_ptr calls its deleter just for a non-null pointer, so the free functions below are
// never handed null by these wrappers. Ownership this way also releases containers when an ASSERT
// leaves a test early.
struct TensorFree {
  void operator()(ComplexTensor3* t) const { ComplexTensor3_free(t); }
};
struct CMatrixFree {
  void operator()(ComplexMatrix* m) const { ComplexMatrix_free(m); }
};
struct MatrixFree {
  void operator()(Matrix* m) const { Matrix_free(m); }
};
struct VectorFree {
  void operator()(Vector* v) const { Vector_free(v); }
};
using TensorPtr = std::unique_ptr<ComplexTensor3, TensorFree>;
using CMatrixPtr = std::unique_ptr<ComplexMatrix, CMatrixFree>;
using MatrixPtr = std::unique_ptr<Matrix, MatrixFree>;
using VectorPtr = std::unique_ptr<Vector, VectorFree>;

// The status is checked with EXPECT because ASSERT returns without a value and cannot be used in a
// function with a result. A failed init therefore marks the test as failed but lets it run on with
// whatever pointer was delivered; t starts as null for that case.
TensorPtr make_tensor(int rows, int cols, int depth) {
  ComplexTensor3* t = nullptr;
  EXPECT_EQ(RET_OK, ComplexTensor3_init(rows, cols, depth, 0, &t));
  return TensorPtr(t);
}
CMatrixPtr make_cmatrix(int rows, int cols) {
  ComplexMatrix* m = nullptr;
  EXPECT_EQ(RET_OK, ComplexMatrix_init(rows, cols, 0, &m));
  return CMatrixPtr(m);
}
MatrixPtr make_matrix(int rows, int cols) {
  Matrix* m = nullptr;
  EXPECT_EQ(RET_OK, Matrix_init(rows, cols, 0, &m));
  return MatrixPtr(m);
}
VectorPtr make_vector(int size) {
  Vector* v = nullptr;
  EXPECT_EQ(RET_OK, Vector_init(size, 0, &v));
  return VectorPtr(v);
}

// A Mat is indexed [row][column], matching data[row][column][bin] of the tensors, and holds a
// single bin.
Mat zeros(int rows, int cols) { return Mat(rows, std::vector<cd>(cols, cd(0.0, 0.0))); }
Mat identity(int n) {
  Mat m = zeros(n, n);
  for (int i = 0; i < n; ++i) m[i][i] = 1.0;
  return m;
}

// The result has the rows of a and the columns of b. b[0] is read for the width, so b must not be
// empty, and the columns of a must equal the rows of b; neither is checked.
Mat multiply(const Mat& a, const Mat& b) {
  Mat c = zeros(static_cast<int>(a.size()), static_cast<int>(b[0].size()));
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b[0].size(); ++j)
      for (size_t m = 0; m < b.size(); ++m) c[i][j] += a[i][m] * b[m][j];
  return c;
}

Mat hermitian_transpose(const Mat& a) {
  Mat c = zeros(static_cast<int>(a[0].size()), static_cast<int>(a.size()));
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[0].size(); ++j) c[j][i] = std::conj(a[i][j]);
  return c;
}

// Gauss-Jordan inverse with partial pivoting.
Mat inverse(Mat a) {
  // The argument is a by-value copy that is reduced to the identity while inv receives the same
  // row operations, so the caller's matrix is untouched. The input must be square and non-empty.
  const int n = static_cast<int>(a.size());
  Mat inv = identity(n);
  for (int c = 0; c < n; ++c) {
    // Picks the largest magnitude on or below the diagonal. For [[0, 1], [1, 0]] the diagonal
    // holds 0, row 1 wins and the swap gives a pivot of 1; without the swap the division below
    // would be by zero.
    int pivot = c;
    for (int r = c + 1; r < n; ++r)
      if (std::abs(a[r][c]) > std::abs(a[pivot][c])) pivot = r;
    std::swap(a[c], a[pivot]);
    std::swap(inv[c], inv[pivot]);
    // The pivot is copied because the loop overwrites a[c][c] at j == c; reading it from the
    // matrix would divide the later columns by 1. A singular input ends with a zero pivot here and
    // non-finite entries in the result, which max_diff then reports as infinite.
    const cd p = a[c][c];
    for (int j = 0; j < n; ++j) {
      a[c][j] /= p;
      inv[c][j] /= p;
    }
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      // Copied for the same reason as the pivot: a[r][c] becomes zero at j == c, and the remaining
      // columns of both matrices still need the old factor.
      const cd f = a[r][c];
      for (int j = 0; j < n; ++j) {
        a[r][j] -= f * a[c][j];
        inv[r][j] -= f * inv[c][j];
      }
    }
  }
  return inv;
}

// Serves as the scale for relative tolerances. The starting value 0 makes it 0 for an all-zero
// matrix, so callers whose reference may be zero combine it with a floor of 1.
double max_abs(const Mat& a) {
  double m = 0.0;
  for (const auto& row : a)
    for (const cd& z : row) m = std::max(m, std::abs(z));
  return m;
}

// Infinite when any difference is not finite, so NaN results fail the checks.
double max_diff(const Mat& a, const Mat& b) {
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[0].size(); ++j) {
      const double d = std::abs(a[i][j] - b[i][j]);
      // The early return is needed because std::max(m, d) keeps m when d is NaN, which would hide
      // the entry. Two infinities of the same sign also land here, as their difference is NaN.
      if (!std::isfinite(d)) return HUGE_VAL;
      m = std::max(m, d);
    }
  return m;
}

// Widening float to double is exact, so two slices compare equal with EXPECT_EQ exactly when the
// stored float values are equal.
Mat get_slice(const ComplexTensor3* t, int k) {
  Mat m = zeros(t->numrows, t->numcols);
  for (int i = 0; i < t->numrows; ++i)
    for (int j = 0; j < t->numcols; ++j) {
      const ComplexFloat z = t->data[i][j][k];
      m[i][j] = cd(z.real, z.imag);
    }
  return m;
}

// Rounds to float on the way in. A test whose reference must start from the stored values either
// rounds beforehand or reads the slice back with get_slice. The extents come from the tensor, so m
// must be at least that large.
void set_slice(ComplexTensor3* t, int k, const Mat& m) {
  for (int i = 0; i < t->numrows; ++i)
    for (int j = 0; j < t->numcols; ++j)
      t->data[i][j][k] = {static_cast<float>(m[i][j].real()), static_cast<float>(m[i][j].imag())};
}

std::vector<cd> get_column(const ComplexMatrix* m, int k) {
  std::vector<cd> c(m->numrows);
  for (int i = 0; i < m->numrows; ++i) c[i] = cd(m->data[i][k].real, m->data[i][k].imag);
  return c;
}

// The seed is fixed in each test, so a run repeats its data. The values form one sequence: adding
// or reordering a draw changes every matrix drawn after it.
class Rng {
 public:
  explicit Rng(unsigned seed) : gen_(seed), dist_(-1.0, 1.0) {}
  double real() { return dist_(gen_); }
  cd complex() {
    // The real part is drawn in its own statement because the evaluation order of function
    // arguments is unspecified; cd(real(), real()) could swap the two parts between compilers.
    const double re = real();
    return cd(re, real());
  }
  // Real and imaginary parts each lie within plus or minus scale, so an entry's magnitude is at
  // most scale times sqrt(2).
  Mat matrix(int rows, int cols, double scale = 1.0) {
    Mat m = zeros(rows, cols);
    for (auto& row : m)
      for (cd& z : row) z = scale * complex();
    return m;
  }
  // M M^H + n I, well conditioned; the values are rounded to float first so
  // that the stored tensor is exactly Hermitian.
  Mat hermitian_pd(int n) {
    const Mat m = matrix(n, n);
    Mat a = multiply(m, hermitian_transpose(m));
    for (int i = 0; i < n; ++i) a[i][i] += static_cast<double>(n);
    return round_hermitian(a);
  }
  // The upper triangle decides: its entries are rounded to float and the lower ones are their
  // conjugates, whatever a held there. The diagonal loses its imaginary part. A later set_slice
  // then stores these values without further change.
  static Mat round_hermitian(Mat a) {
    const int n = static_cast<int>(a.size());
    for (int i = 0; i < n; ++i) {
      a[i][i] = cd(static_cast<float>(a[i][i].real()), 0.0);
      for (int j = i + 1; j < n; ++j) {
        a[i][j] = cd(static_cast<float>(a[i][j].real()), static_cast<float>(a[i][j].imag()));
        a[j][i] = std::conj(a[i][j]);
      }
    }
    return a;
  }

 private:
  std::mt19937 gen_;
  std::uniform_real_distribution<double> dist_;
};

// Double-precision counterpart of the eps the kernels add to the diagonal. It works on a copy, so
// the unloaded slice can be reused for another eps.
Mat loaded(Mat a, double eps) {
  for (size_t i = 0; i < a.size(); ++i) a[i][i] += eps;
  return a;
}

// ---- 2 x 2 inverses -----------------------------------------------------

enum class Inv2Kernel { kHinv2, kHinv2Aec, kInv2 };

// One row of the table for the three 2 x 2 kernels. eps is not passed to kInv2, which takes none,
// and expected is overwritten by the test when expect_exact_inverse is set, so those rows leave it
// empty.
struct Inv2Case {
  const char* name;
  Inv2Kernel kernel;
  cd in[2][2];
  float eps;
  bool expect_exact_inverse;  // expected = inverse of the loaded input
  cd expected[2][2];
};

// The fallback rows fail in different ways. Loaded by 1, {{3, 2+2i}, {2-2i, 1}} has determinant 4
// * 2 - 8 = 0, so 1 / 4 remains. With 3e38 and 1e-39 the determinant is a harmless 0.3, but the
// element 3e38 / 0.3 = 1e39 exceeds the float range. An infinite second diagonal gives inf / inf,
// a NaN. The general row has determinant 3 + 2.5i, whose square 15.25 is far above the 1e-6 limit
// of the unloaded kernel.
const Inv2Case kInv2Cases[] = {
    {"hinv2_identity", Inv2Kernel::kHinv2, {{1, 0}, {0, 1}}, 0.0f, false, {{1, 0}, {0, 1}}},
    {"hinv2_identity_eps1",
     Inv2Kernel::kHinv2,
     {{1, 0}, {0, 1}},
     1.0f,
     false,
     {{0.5, 0}, {0, 0.5}}},
    {"hinv2_hermitian", Inv2Kernel::kHinv2, {{2, cd(1, 1)}, {cd(1, -1), 3}}, 0.5f, true, {}},
    {"hinv2aec_identity", Inv2Kernel::kHinv2Aec, {{1, 0}, {0, 1}}, 0.0f, false, {{1, 0}, {0, 1}}},
    {"hinv2aec_hermitian", Inv2Kernel::kHinv2Aec, {{2, cd(1, 1)}, {cd(1, -1), 3}}, 0.0f, true, {}},
    {"hinv2aec_singular_fallback",
     Inv2Kernel::kHinv2Aec,
     {{1, 1}, {1, 1}},
     0.0f,
     false,
     {{1, 0}, {0, 0}}},
    {"hinv2aec_singular_loaded",
     Inv2Kernel::kHinv2Aec,
     {{3, cd(2, 2)}, {cd(2, -2), 1}},
     1.0f,
     false,
     {{0.25, 0}, {0, 0}}},
    {"hinv2aec_overflowing_entry",
     Inv2Kernel::kHinv2Aec,
     {{3e38, 0}, {0, 1e-39}},
     0.0f,
     false,
     {{1.0 / 3e38, 0}, {0, 0}}},
    {"hinv2aec_infinite_second_diagonal",
     Inv2Kernel::kHinv2Aec,
     {{2, 0}, {0, HUGE_VAL}},
     0.0f,
     false,
     {{0.5, 0}, {0, 0}}},
    {"inv2_identity", Inv2Kernel::kInv2, {{1, 0}, {0, 1}}, 0.0f, false, {{1, 0}, {0, 1}}},
    {"inv2_zero_slice", Inv2Kernel::kInv2, {{0, 0}, {0, 0}}, 0.0f, false, {{0, 0}, {0, 0}}},
    {"inv2_general",
     Inv2Kernel::kInv2,
     {{cd(1, 1), 2}, {cd(0.5, -0.25), cd(3, -1)}},
     0.0f,
     true,
     {}},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages; without it the struct would appear as raw bytes.
void PrintTo(const Inv2Case& c, std::ostream* os) { *os << c.name; }

// Empty fixture that ties the parameter type to the test, as TEST_P requires.
class Inverse2Test : public ::testing::TestWithParam<Inv2Case> {};

// Gives the three kernels one call shape. eps is dropped for kInv2, which is why the test also
// builds that kernel's references from unloaded slices.
void run_inv2(Inv2Kernel kernel, const ComplexTensor3* in, ComplexTensor3* out, float eps) {
  switch (kernel) {
    case Inv2Kernel::kHinv2: BLAS_hinv2_ct(in, out, eps); break;
    case Inv2Kernel::kHinv2Aec: BLAS_hinv2AEC_ct(in, out, eps); break;
    case Inv2Kernel::kInv2: BLAS_inv2_ct(in, out); break;
  }
}

// The case's slice sits in bin 2 of 6; the other bins hold a regular
// Hermitian slice, so a fallback or a stray write into a neighbour shows.
TEST_P(Inverse2Test, InvertsTheCaseBinAndLeavesTheOthers) {
  const Inv2Case& c = GetParam();
  // Six bins make one full group of four and a partial group of two, so a kernel working in groups
  // is checked at its tail as well. The case bin lies inside the full group, with regular
  // neighbours on both sides.
  const int depth = 6;
  const int case_bin = 2;
  Mat in = zeros(2, 2);
  Mat expected = zeros(2, 2);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      in[i][j] = c.in[i][j];
      expected[i][j] = c.expected[i][j];
    }
  // The reference inverts the slice the kernel effectively sees: loaded with eps for the two
  // Hermitian kernels, as given for kInv2.
  if (c.expect_exact_inverse) {
    expected = inverse(c.kernel == Inv2Kernel::kInv2 ? in : loaded(in, c.eps));
  }
  // Hermitian, so it is valid input for all three kernels, and regular: the unloaded determinant
  // is 8 - 1.25 = 6.75.
  const Mat other = {{4, cd(0.5, -1)}, {cd(0.5, 1), 2}};
  const Mat other_inv = inverse(c.kernel == Inv2Kernel::kInv2 ? other : loaded(other, c.eps));

  // Running in place exposes a kernel that writes an output element before it has read the input
  // it still needs. The tensors are rebuilt on each pass, so the second pass does not start from
  // results of the first.
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "separate output");
    TensorPtr t = make_tensor(2, 2, depth);
    for (int k = 0; k < depth; ++k) set_slice(t.get(), k, k == case_bin ? in : other);
    TensorPtr separate = make_tensor(2, 2, depth);
    ComplexTensor3* out = in_place ? t.get() : separate.get();
    run_inv2(c.kernel, t.get(), out, c.eps);
    for (int k = 0; k < depth; ++k) {
      const Mat& want = k == case_bin ? expected : other_inv;
      // The bound is relative for references larger than 1 and absolute below that, so a zero
      // reference still has a usable tolerance.
      EXPECT_LT(max_diff(get_slice(out, k), want), 1e-5 * std::max(1.0, max_abs(want)))
          << "bin " << k;
    }
  }
}

// The case name becomes part of the test name, so a new row needs a unique name made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(BlasAlgebra, Inverse2Test, ::testing::ValuesIn(kInv2Cases),
                         [](const ::testing::TestParamInfo<Inv2Case>& param_info) {
                           return std::string(param_info.param.name);
                         });

// ---- LDL and Hermitian inverse -------------------------------------------

TEST(BlasAlgebraHinv, InverseTimesInputIsIdentityOnHermitianPositiveDefinite) {
  const int n = 3;
  // One full group of four bins and a partial group of three.
  const int depth = 7;
  Rng rng(11);
  for (float eps : {0.0f, 0.5f}) {
    SCOPED_TRACE(eps);
    std::vector<Mat> slices;
    TensorPtr t = make_tensor(n, n, depth);
    TensorPtr l = make_tensor(n, n, depth);
    TensorPtr out = make_tensor(n, n, depth);
    // Fills the work tensor with junk so that the later check for exact zeros below the diagonal
    // proves the kernel wrote them, and so that any use of old contents would disturb the inverse.
    ComplexTensor3_fill(l.get(), 9.0f, -9.0f);
    for (int k = 0; k < depth; ++k) {
      slices.push_back(rng.hermitian_pd(n));
      set_slice(t.get(), k, slices.back());
    }
    BLAS_hinv_ct(t.get(), l.get(), out.get(), eps);
    for (int k = 0; k < depth; ++k) {
      const Mat inv = get_slice(out.get(), k);
      EXPECT_LT(max_diff(multiply(inv, loaded(slices[k], eps)), identity(n)), 1e-5) << "bin " << k;
      for (int i = 0; i < n; ++i) {
        // Exact comparison is intended: the lower triangle has to be the conjugate of the upper
        // one and the diagonal purely real, not merely close to it.
        EXPECT_EQ(0.0, inv[i][i].imag());
        for (int j = i + 1; j < n; ++j) EXPECT_EQ(std::conj(inv[i][j]), inv[j][i]);
      }
      // The work tensor holds D and U with t + eps I = U^H D U.
      const Mat ld = get_slice(l.get(), k);
      // U starts as the identity because its unit diagonal is not stored; that place in the work
      // tensor holds D.
      Mat u = identity(n);
      Mat d = zeros(n, n);
      for (int i = 0; i < n; ++i) {
        d[i][i] = ld[i][i];
        for (int j = 0; j < i; ++j) EXPECT_EQ(cd(0.0, 0.0), ld[i][j]);
        for (int j = i + 1; j < n; ++j) u[i][j] = ld[i][j];
      }
      EXPECT_LT(max_diff(multiply(hermitian_transpose(u), multiply(d, u)), loaded(slices[k], eps)),
                1e-4);
    }
    // The input may double as the output.
    BLAS_hinv_ct(t.get(), l.get(), t.get(), eps);
    // t now holds its own inverse and the input survives only in slices, so this pass has to come
    // after the checks that use the separate output.
    for (int k = 0; k < depth; ++k) {
      EXPECT_LT(max_diff(get_slice(t.get(), k), get_slice(out.get(), k)), 1e-6) << "bin " << k;
    }
  }
}

// ---- Inverse-correlation and RLS updates ---------------------------------

TEST(BlasAlgebraUpdateInvCorr, MatchesHinvOfTheUpdatedCorrelation) {
  // Reaches the same matrix by two routes: inverting alpha R + beta x x^H with BLAS_hinv_ct, and
  // updating P = R^-1 directly. With scalars P = 1 and x = 1, g = 0.25 / (0.9 + 0.25) = 0.2174 and
  // (1 - 0.2174) / 0.9 = 0.8696, which is 1 / 1.15.
  const int n = 3;
  const int depth = 7;
  const float alpha = 0.9f;
  const float beta = 0.25f;
  Rng rng(5);
  TensorPtr r_new = make_tensor(n, n, depth);
  TensorPtr p = make_tensor(n, n, depth);
  CMatrixPtr x = make_cmatrix(n, depth);
  for (int k = 0; k < depth; ++k) {
    const Mat r = rng.hermitian_pd(n);
    set_slice(p.get(), k, Rng::round_hermitian(inverse(r)));
    const Mat xk = rng.matrix(n, 1);
    for (int i = 0; i < n; ++i) {
      x->data[i][k] = {static_cast<float>(xk[i][0].real()), static_cast<float>(xk[i][0].imag())};
    }
    // Correlation of the stored (float) values, so that both routes start
    // from the same data.
    const Mat xs = [&] {
      Mat c = zeros(n, 1);
      for (int i = 0; i < n; ++i) c[i][0] = cd(x->data[i][k].real, x->data[i][k].imag);
      return c;
    }();
    // Inverts the stored p instead of reusing r, because rounding p to float has already moved it
    // away from the exact inverse of r.
    Mat updated = inverse(get_slice(p.get(), k));
    const Mat outer = multiply(xs, hermitian_transpose(xs));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        updated[i][j] =
            static_cast<double>(alpha) * updated[i][j] + static_cast<double>(beta) * outer[i][j];
    // Rounding with a mirrored lower triangle gives BLAS_hinv_ct an exactly Hermitian input with a
    // real diagonal.
    set_slice(r_new.get(), k, Rng::round_hermitian(updated));
  }
  TensorPtr l = make_tensor(n, n, depth);
  TensorPtr want = make_tensor(n, n, depth);
  BLAS_hinv_ct(r_new.get(), l.get(), want.get(), 0.0f);

  TensorPtr out = make_tensor(n, n, depth);
  // The separate-output call has to come first, since the in-place call below destroys p.
  BLAS_updateInvCorr_cm(p.get(), x.get(), out.get(), alpha, beta);
  BLAS_updateInvCorr_cm(p.get(), x.get(), p.get(), alpha, beta);  // in place
  for (int k = 0; k < depth; ++k) {
    const Mat w = get_slice(want.get(), k);
    const Mat got = get_slice(out.get(), k);
    EXPECT_LT(max_diff(got, w), 1e-4 * max_abs(w)) << "bin " << k;
    // Exact equality: running in place must not change a single value, so the kernel may not read
    // an element of p that it has already replaced.
    EXPECT_EQ(got, get_slice(p.get(), k)) << "in place, bin " << k;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(0.0, got[i][i].imag());
      for (int j = i + 1; j < n; ++j) EXPECT_EQ(std::conj(got[i][j]), got[j][i]);
    }
  }
}

// With x = 0 both v and s vanish, so the correction term is zero for any g and out = p / 0.5,
// twice the input.
TEST(BlasAlgebraUpdateInvCorr, ZeroInputDividesByAlpha) {
  const int n = 2;
  const int depth = 5;
  Rng rng(8);
  TensorPtr p = make_tensor(n, n, depth);
  for (int k = 0; k < depth; ++k) set_slice(p.get(), k, rng.hermitian_pd(n));
  // x is never filled, so this test depends on ComplexMatrix_init delivering zeros.
  CMatrixPtr x = make_cmatrix(n, depth);
  TensorPtr out = make_tensor(n, n, depth);
  BLAS_updateInvCorr_cm(p.get(), x.get(), out.get(), 0.5f, 1.0f);
  for (int k = 0; k < depth; ++k) {
    Mat want = get_slice(p.get(), k);
    for (auto& row : want)
      for (cd& z : row) z *= 2.0;
    EXPECT_LT(max_diff(get_slice(out.get(), k), want), 1e-6) << "bin " << k;
  }
}

// After one step p is the inverse of lambda R + beta x x^H and every filter
// row moves by e_m k^H with the gain k = beta p_new x.
TEST(BlasAlgebraUpdateRLS, UpdatesInverseCorrelationAndFilter) {
  const int n = 3;
  // Fewer microphones than filter taps, so confusing the two extents of w would show.
  const int mics = 2;
  const int depth = 6;
  Rng rng(21);
  VectorPtr lambda = make_vector(depth);
  VectorPtr beta = make_vector(depth);
  TensorPtr p = make_tensor(n, n, depth);
  TensorPtr w = make_tensor(mics, n, depth);
  CMatrixPtr x = make_cmatrix(n, depth);
  CMatrixPtr e = make_cmatrix(mics, depth);
  std::vector<Mat> p0;
  std::vector<Mat> w0;
  for (int k = 0; k < depth; ++k) {
    // The weights differ in every bin, lambda running from 0.8 to 0.95 and beta from 1.0 down to
    // 0.5, so a kernel that applied one bin's weights to another would fail.
    lambda->data[k] = 0.8f + 0.03f * static_cast<float>(k);
    beta->data[k] = 1.0f - 0.1f * static_cast<float>(k);
    // p0 is rounded before it is stored and so equals the tensor contents. w0 is not, which is why
    // it is read back after set_slice.
    p0.push_back(Rng::round_hermitian(inverse(rng.hermitian_pd(n))));
    set_slice(p.get(), k, p0.back());
    w0.push_back(rng.matrix(mics, n));
    set_slice(w.get(), k, w0.back());
    w0.back() = get_slice(w.get(), k);
    for (int i = 0; i < n; ++i) {
      const cd z = rng.complex();
      x->data[i][k] = {static_cast<float>(z.real()), static_cast<float>(z.imag())};
    }
    for (int m = 0; m < mics; ++m) {
      const cd z = rng.complex();
      e->data[m][k] = {static_cast<float>(z.real()), static_cast<float>(z.imag())};
    }
  }
  BLAS_updateRLS(lambda.get(), p.get(), w.get(), beta.get(), x.get(), e.get());
  for (int k = 0; k < depth; ++k) {
    SCOPED_TRACE(k);
    const double lam = lambda->data[k];
    const double bet = beta->data[k];
    const std::vector<cd> xk = get_column(x.get(), k);
    const std::vector<cd> ek = get_column(e.get(), k);
    // Reference in correlation form: R = P^-1 is weighted by lambda, gains the outer product of x,
    // and is inverted again.
    Mat r = inverse(p0[k]);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) r[i][j] = lam * r[i][j] + bet * xk[i] * std::conj(xk[j]);
    const Mat p_new = inverse(r);
    EXPECT_LT(max_diff(get_slice(p.get(), k), p_new), 1e-4 * max_abs(p_new));
    // beta P_new x equals the g v of the kernel, although it uses the updated matrix. With scalars
    // P = 1, x = 1, lambda = 0.8 and beta = 1, g v = 1 / 1.8 = 0.556, and P_new = 1 / 1.8 gives
    // the same gain.
    std::vector<cd> gain(n, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) gain[i] += bet * p_new[i][j] * xk[j];
    Mat w_new = w0[k];
    for (int m = 0; m < mics; ++m)
      for (int j = 0; j < n; ++j) w_new[m][j] += ek[m] * std::conj(gain[j]);
    EXPECT_LT(max_diff(get_slice(w.get(), k), w_new), 1e-5);
  }
}

// ---- Inverse-QR RLS --------------------------------------------------------

// iu is the lower triangular factor of P = iu^H iu. One step gives the factor
// of (gain^-2 R + sqrtbeta^2 x x^H)^-1 and moves every echo-path row by
// nearend_m k^H with k = sqrtbeta^2 P_new x.
TEST(BlasAlgebraUpdateIQRDRLS, TracksInverseCorrelationAndEchoPath) {
  const int fsize = 3;
  const int mics = 2;
  const int bins = 5;
  // The old correlation is weighted by gain^-2 = 1 / 1.1025, about 0.907, so a gain above 1 makes
  // the filter forget.
  const float gain = 1.05f;
  Rng rng(33);
  TensorPtr iu = make_tensor(fsize, fsize, bins);
  VectorPtr sqrtbeta = make_vector(bins);
  CMatrixPtr bufref = make_cmatrix(fsize, bins);
  CMatrixPtr nearend = make_cmatrix(mics, bins);
  TensorPtr echopath = make_tensor(mics, fsize, bins);
  std::vector<Mat> iu0;
  std::vector<Mat> h0;
  for (int k = 0; k < bins; ++k) {
    Mat f = zeros(fsize, fsize);
    // Builds a lower triangular factor with a real diagonal between 0.8 and 1.3, which keeps it
    // invertible; the entries above the diagonal stay zero, as the kernel's input format demands.
    for (int j = 0; j < fsize; ++j) {
      f[j][j] = 0.8 + 0.5 * std::abs(rng.real());
      for (int i = 0; i < j; ++i) f[j][i] = 0.3 * rng.complex();
    }
    set_slice(iu.get(), k, f);
    // The reference keeps the factor as stored in float; the echo path below is read back for the
    // same reason.
    iu0.push_back(get_slice(iu.get(), k));
    set_slice(echopath.get(), k, rng.matrix(mics, fsize));
    h0.push_back(get_slice(echopath.get(), k));
    sqrtbeta->data[k] = 0.5f + 0.1f * static_cast<float>(k);
    for (int i = 0; i < fsize; ++i) {
      const cd z = rng.complex();
      bufref->data[i][k] = {static_cast<float>(z.real()), static_cast<float>(z.imag())};
    }
    for (int m = 0; m < mics; ++m) {
      const cd z = rng.complex();
      nearend->data[m][k] = {static_cast<float>(z.real()), static_cast<float>(z.imag())};
    }
  }
  BLAS_updateIQRDRLS(iu.get(), sqrtbeta.get(), bufref.get(), nearend.get(), echopath.get(), gain);
  for (int k = 0; k < bins; ++k) {
    SCOPED_TRACE(k);
    // The weight enters squared: 0.5 in bin 0 counts as 0.25. One operand is widened first so that
    // the product is formed in double.
    const double sb2 = static_cast<double>(sqrtbeta->data[k]) * sqrtbeta->data[k];
    const std::vector<cd> xk = get_column(bufref.get(), k);
    const std::vector<cd> ne = get_column(nearend.get(), k);
    // The factor describes the inverse correlation, so iu^H iu has to be inverted to obtain the R
    // that the step scales and extends.
    Mat r = inverse(multiply(hermitian_transpose(iu0[k]), iu0[k]));
    for (int i = 0; i < fsize; ++i)
      for (int j = 0; j < fsize; ++j)
        r[i][j] = r[i][j] / (static_cast<double>(gain) * gain) + sb2 * xk[i] * std::conj(xk[j]);
    const Mat p_new = inverse(r);

    const Mat f = get_slice(iu.get(), k);
    for (int j = 0; j < fsize; ++j) {
      EXPECT_EQ(0.0, f[j][j].imag());
      for (int i = j + 1; i < fsize; ++i) EXPECT_EQ(cd(0.0, 0.0), f[j][i]);
    }
    // Compares the product f^H f and not f itself, because negating a whole row of f leaves the
    // product unchanged; the factor is not unique, the inverse correlation is.
    EXPECT_LT(max_diff(multiply(hermitian_transpose(f), f), p_new), 1e-5 * max_abs(p_new));

    // The gain uses the updated inverse correlation, matching the order of the step: P first, then
    // the echo path.
    std::vector<cd> kg(fsize, 0.0);
    for (int i = 0; i < fsize; ++i)
      for (int j = 0; j < fsize; ++j) kg[i] += sb2 * p_new[i][j] * xk[j];
    Mat h_new = h0[k];
    for (int m = 0; m < mics; ++m)
      for (int i = 0; i < fsize; ++i) h_new[m][i] += ne[m] * std::conj(kg[i]);
    EXPECT_LT(max_diff(get_slice(echopath.get(), k), h_new), 1e-5);
  }
}

// ---- Mixing-matrix update -------------------------------------------------

// With ma0 = A^-1 the update gives (A + e_j dw^H)^-1.
TEST(BlasAlgebraUpdateMixing, IsTheInverseOfTheRankOneUpdatedMatrix) {
  const int n = 3;
  const int bins = 5;
  const int column = 1;
  Rng rng(44);
  TensorPtr ma0 = make_tensor(n, n, bins);
  CMatrixPtr dw = make_cmatrix(n, bins);
  std::vector<Mat> a;
  for (int k = 0; k < bins; ++k) {
    // Parts of at most 0.5 plus 2 on the diagonal make the matrix strictly diagonally dominant: a
    // diagonal entry has magnitude at least 1.5, while the two others in its row sum to at most 2
    // * 0.707 = 1.414. It is therefore always invertible.
    Mat ak = rng.matrix(n, n, 0.5);
    for (int i = 0; i < n; ++i) ak[i][i] += 2.0;
    set_slice(ma0.get(), k, inverse(ak));
    // A is recovered from the stored ma0, not taken from ak, so rounding ma0 to float does not
    // count as an error of the update.
    a.push_back(inverse(get_slice(ma0.get(), k)));
    for (int r = 0; r < n; ++r) {
      // Kept small beside the diagonal of A because the update divides by 1 + u_j, which must not
      // come near zero.
      const cd z = 0.3 * rng.complex();
      dw->data[r][k] = {static_cast<float>(z.real()), static_cast<float>(z.imag())};
    }
  }
  TensorPtr ma1 = make_tensor(n, n, bins);
  BLAS_updateMixing_cm(ma0.get(), column, dw.get(), ma1.get());
  for (int k = 0; k < bins; ++k) {
    Mat updated = a[k];
    const std::vector<cd> d = get_column(dw.get(), k);
    // e_j dw^H has a single nonzero row, so just row j of A changes, by the conjugates of dw. The
    // same index selects a column in ma0, its inverse.
    for (int m = 0; m < n; ++m) updated[column][m] += std::conj(d[m]);
    EXPECT_LT(max_diff(multiply(get_slice(ma1.get(), k), updated), identity(n)), 1e-5)
        << "bin " << k;
  }
  // The column factor is read before each row is written, so ma0 may also
  // receive the result.
  BLAS_updateMixing_cm(ma0.get(), column, dw.get(), ma0.get());
  // ma1 was computed before ma0 was overwritten, so it can serve as the exact reference here.
  for (int k = 0; k < bins; ++k) {
    EXPECT_EQ(get_slice(ma1.get(), k), get_slice(ma0.get(), k)) << "bin " << k;
  }
}

// ---- Generalised 2 x 2 eigenproblem --------------------------------------

// Row r of v is a conjugated eigenvector of root r in every mode: (A - l_r B)
// v_r^H = 0. Modes 0 and 1 scale the unscaled rows by entries of their
// inverse: mode 0 by the diagonal, mode 1 by the larger one of each column.
TEST(BlasAlgebraHeig2, SolvesTheGeneralisedEigenproblemInEveryMode) {
  const int bins = 6;
  Rng rng(55);
  TensorPtr a = make_tensor(2, 2, bins);
  TensorPtr b = make_tensor(2, 2, bins);
  std::vector<Mat> as;
  std::vector<Mat> bs;
  // hermitian_pd returns values already rounded to float, so the copies in as and bs match the
  // tensors exactly.
  for (int k = 0; k < bins; ++k) {
    as.push_back(rng.hermitian_pd(2));
    bs.push_back(rng.hermitian_pd(2));
    set_slice(a.get(), k, as.back());
    set_slice(b.get(), k, bs.back());
  }
  for (float eps : {0.0f, 0.1f}) {
    SCOPED_TRACE(eps);
    MatrixPtr lambda = make_matrix(2, bins);
    // The unscaled rows of mode 2 are the reference from which the expected rows of modes 0 and 1
    // are derived below.
    TensorPtr v2 = make_tensor(2, 2, bins);
    BLAS_heig2_ctct(2, a.get(), b.get(), lambda.get(), v2.get(), eps);
    for (int mode : {0, 1, 2}) {
      SCOPED_TRACE(mode);
      TensorPtr v = make_tensor(2, 2, bins);
      BLAS_heig2_ctct(mode, a.get(), b.get(), lambda.get(), v.get(), eps);
      for (int k = 0; k < bins; ++k) {
        SCOPED_TRACE(k);
        const Mat ak = loaded(as[k], eps);
        const Mat bk = loaded(bs[k], eps);
        const Mat vk = get_slice(v.get(), k);
        for (int r = 0; r < 2; ++r) {
          const double lr = lambda->data[r][k];
          // Dividing out the size of the matrices and of the row makes the residual bound
          // independent of the scaling, which differs between modes.
          const double norm = max_abs(ak) + std::abs(lr) * max_abs(bk);
          const double vnorm = std::abs(vk[r][0]) + std::abs(vk[r][1]);
          // A zero row would satisfy the equation trivially, so it is ruled out before the
          // residual is checked.
          ASSERT_GT(vnorm, 0.0);
          for (int i = 0; i < 2; ++i) {
            const cd res = (ak[i][0] - lr * bk[i][0]) * std::conj(vk[r][0]) +
                           (ak[i][1] - lr * bk[i][1]) * std::conj(vk[r][1]);
            EXPECT_LT(std::abs(res), 1e-4 * norm * vnorm) << "row " << r << ", equation " << i;
          }
        }
        const Mat e = get_slice(v2.get(), k);
        // For a 2 x 2 matrix the diagonal of the inverse is the other diagonal element over the
        // determinant, which is the scale factor of mode 0. Column r of the inverse holds the
        // candidates for row r.
        const Mat winv = inverse(e);
        cd f0 = winv[0][0];
        cd f1 = winv[1][1];
        if (mode == 1) {
          // Mode 1 compares squared magnitudes within the column, and a tie goes to the
          // off-diagonal entry.
          if (std::norm(winv[1][0]) >= std::norm(winv[0][0])) f0 = winv[1][0];
          if (std::norm(winv[0][1]) >= std::norm(winv[1][1])) f1 = winv[0][1];
        }
        if (mode == 2) {
          // Unscaled: the diagonal is the real a11 - l1 b11 and a00 - l2 b00.
          const double l1 = lambda->data[0][k];
          const double l2 = lambda->data[1][k];
          EXPECT_LT(std::abs(vk[0][0] - (ak[1][1] - l1 * bk[1][1])), 1e-5 * max_abs(ak));
          EXPECT_LT(std::abs(vk[1][1] - (ak[0][0] - l2 * bk[0][0])), 1e-5 * max_abs(ak));
          EXPECT_EQ(0.0, vk[0][0].imag());
          EXPECT_EQ(0.0, vk[1][1].imag());
          // Mode 2 applies no scaling, so the factors taken from the inverse are replaced by 1
          // before the common comparison.
          f0 = f1 = 1.0;
        }
        const Mat want = {{e[0][0] * f0, e[0][1] * f0}, {e[1][0] * f1, e[1][1] * f1}};
        EXPECT_LT(max_diff(vk, want), 1e-4 * max_abs(want));
      }
    }
  }
  // The larger root comes first when b is positive definite.
  MatrixPtr lambda = make_matrix(2, bins);
  TensorPtr v = make_tensor(2, 2, bins);
  BLAS_heig2_ctct(0, a.get(), b.get(), lambda.get(), v.get(), 0.0f);
  // With a Hermitian and b positive definite both roots are real and can be ordered; equal roots
  // are accepted.
  for (int k = 0; k < bins; ++k) EXPECT_GE(lambda->data[0][k], lambda->data[1][k]);
}

// ---- Diagonal loading and rescaling ---------------------------------------

TEST(BlasAlgebraDiagload, LoadsTheLeadingDiagonalOfARectangularTensor) {
  const int depth = 5;
  // With 2 rows and 3 columns the loaded diagonal has min(2, 3) = 2 elements, and the third column
  // must stay as it was.
  TensorPtr t = make_tensor(2, 3, depth);
  ComplexTensor3_fill(t.get(), 1.0f, 2.0f);
  BLAS_diagload_ct(t.get(), 0.5f);
  for (int k = 0; k < depth; ++k)
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) {
        const ComplexFloat z = t->data[i][j][k];
        EXPECT_EQ(i == j ? 1.5f : 1.0f, z.real) << i << j << k;
        EXPECT_EQ(2.0f, z.imag) << i << j << k;
      }
}

// The first group of bins mixes a trace equal to the threshold, traces above
// and below it; every bin of the second group is above it. The lower triangle
// is deliberately not the conjugate of the upper one, so any write into an
// unchanged bin shows.
TEST(BlasAlgebraRescale, ScalesOnlyBinsAboveTheThresholdAndMirrorsTheUpperTriangle) {
  const int n = 3;
  const float threshold = 6.0f;
  const float factor = 0.5f;
  // Bin 0 equals the threshold and must stay unchanged, as must bin 2; bins 1 and 3 are scaled, so
  // one group of four needs both outcomes at once.
  const double traces[] = {6.0, 9.0, 3.0, 6.5, 9.0, 7.5, 12.0, 6.25};
  const int depth = 8;
  TensorPtr t = make_tensor(n, n, depth);
  std::vector<Mat> before;
  for (int k = 0; k < depth; ++k) {
    Mat m = zeros(n, n);
    for (int i = 0; i < n; ++i) {
      // The imaginary part is nonzero on purpose, to show that scaling touches just the real part
      // of the diagonal.
      m[i][i] = cd(traces[k] / n, 0.25 * (i + 1));
      for (int j = i + 1; j < n; ++j) {
        m[i][j] = cd(i + 1, j + 2 + k);
        m[j][i] = cd(-7.0, 3.0);
      }
    }
    set_slice(t.get(), k, m);
    before.push_back(get_slice(t.get(), k));
  }
  BLAS_rescale_ct(t.get(), threshold, factor);
  for (int k = 0; k < depth; ++k) {
    SCOPED_TRACE(k);
    const Mat got = get_slice(t.get(), k);
    double trace = 0.0;
    for (int i = 0; i < n; ++i) trace += before[k][i][i].real();
    // The trace is summed from the stored values and narrowed to float before the strict
    // comparison, so bin 0, with 2 + 2 + 2 = 6, counts as not above the threshold.
    if (!(static_cast<float>(trace) > threshold)) {
      EXPECT_EQ(before[k], got);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // Exact comparison works because halving is exact in float. In bin 1 the first diagonal
      // entry 3 + 0.25i becomes 1.5 + 0.25i, while element [0][1], 1 + 4i, becomes 0.5 + 2i and
      // its mirror 0.5 - 2i.
      EXPECT_EQ(cd(before[k][i][i].real() * factor, before[k][i][i].imag()), got[i][i]);
      for (int j = i + 1; j < n; ++j) {
        EXPECT_EQ(before[k][i][j] * static_cast<double>(factor), got[i][j]);
        EXPECT_EQ(std::conj(got[i][j]), got[j][i]);
      }
    }
  }
}

// ---- Fatal preconditions ---------------------------------------------------

TEST(BlasAlgebraDeathTest, CheckedPreconditionsStopTheProcess) {
  // The threadsafe style starts the test binary again for each death check and runs this test up
  // to that statement, so the setup code is executed more than once.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both tensors are 1 x 2, so the check for equal shapes passes and the size check after it is
  // the one that fires.
  TensorPtr narrow = make_tensor(1, 2, 4);
  TensorPtr narrow_out = make_tensor(1, 2, 4);
  // The pattern is matched against the child's error output and names both the kernel and the
  // failed condition, so rewording a condition in the kernel means changing it here too.
  EXPECT_DEATH(BLAS_inv2_ct(narrow.get(), narrow_out.get()),
               "BLAS_inv2_ct.*tensor->numrows >= 2 && tensor->numcols >= 2");

  TensorPtr ma0 = make_tensor(2, 3, 4);
  TensorPtr ma1 = make_tensor(2, 3, 4);
  CMatrixPtr dw = make_cmatrix(2, 4);
  // Column 3 is one past the last valid index of a 2 x 3 slice. The shapes agree, so the earlier
  // checks pass.
  EXPECT_DEATH(BLAS_updateMixing_cm(ma0.get(), 3, dw.get(), ma1.get()),
               "BLAS_updateMixing_cm.*j >= 0 && j < ma0->numcols");

  TensorPtr iu = make_tensor(3, 3, 4);
  // Five weights against four bins is the sole mismatch; iu is square, so the run gets past the
  // first check and stops at this one.
  VectorPtr sqrtbeta = make_vector(5);
  CMatrixPtr bufref = make_cmatrix(3, 4);
  CMatrixPtr nearend = make_cmatrix(1, 4);
  TensorPtr echopath = make_tensor(1, 3, 4);
  EXPECT_DEATH(BLAS_updateIQRDRLS(iu.get(), sqrtbeta.get(), bufref.get(), nearend.get(),
                                  echopath.get(), 1.0f),
               "BLAS_updateIQRDRLS.*sqrtbeta->size == numbins");
}

}  // namespace
