/*
 * Runs the BLAS kernels on mostly random operands and compares the results with double-precision
 * loops or hand-worked numbers. The usual path is to fill containers, copy them with Snap, run the
 * kernel and check through Near; the copy comes first because kernels may overwrite an operand or
 * clear its padding. A table of cases drives the element-wise and update kernels over several
 * lengths, both into a separate output and in place. Standalone tests cover reductions, maximum
 * search, normalisation, contractions, filters and failed shape checks. The random containers
 * share one seeded generator, and the tests free them by hand.
 */
#include "frontend/linalg/BLAS.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using cd = std::complex<double>;

// One generator with a fixed seed serves the whole process, so a full run repeats the same
// numbers. The sequence depends on what ran before: a test run alone through a filter sees
// different operands than in the full run.
std::mt19937& Rng() {
  static std::mt19937 rng(12345);
  return rng;
}

// Draws from the half-open range [lo, hi). Building the distribution per call is enough because
// the state that matters lives in Rng().
float Uniform(float lo = -1.0f, float hi = 1.0f) {
  return std::uniform_real_distribution<float>(lo, hi)(Rng());
}

// Far outside the [-1, 1) range of ordinary elements, so a padding lane that leaks into a sum or a
// product shifts the result well past the tolerance of Near.
constexpr float kGarbage = 1234.5f;

// Owned containers filled with random values; padding lanes hold garbage so
// that nothing can rely on them being zero.
Vector* RandVector(int n, float lo = -1.0f, float hi = 1.0f) {
  // EXPECT_EQ is used because the ASSERT_ macros return void and cannot stand in a function that
  // returns a value. The caller owns the vector and frees it. For n = 5 the loop runs to the raw
  // size 8, so lanes 5 to 7 receive the garbage.
  Vector* v = nullptr;
  EXPECT_EQ(RET_OK, Vector_init(n, 0, &v));
  for (int i = 0; i < Vector_rawSize(v); ++i) v->data[i] = i < n ? Uniform(lo, hi) : kGarbage;
  return v;
}

// The real and imaginary garbage have opposite signs, so a kernel that mixes up the two parts of a
// padding lane does not get the same number from both.
ComplexVector* RandCVector(int n) {
  ComplexVector* v = nullptr;
  EXPECT_EQ(RET_OK, ComplexVector_init(n, 0, &v));
  for (int i = 0; i < v->neonSize * 4; ++i)
    v->data[i] = i < n ? ComplexFloat{Uniform(), Uniform()} : ComplexFloat{kGarbage, -kGarbage};
  return v;
}

// Fills through the row pointers, so the padding at the end of each row is covered, not just the
// tail of the buffer. With cols = 5, columns 5 to 7 of each row hold garbage.
Matrix* RandMatrix(int rows, int cols, float lo = -1.0f, float hi = 1.0f) {
  Matrix* m = nullptr;
  EXPECT_EQ(RET_OK, Matrix_init(rows, cols, 0, &m));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < m->numNeonColumns * 4; ++j)
      m->data[i][j] = j < cols ? Uniform(lo, hi) : kGarbage;
  return m;
}

// As in RandMatrix, the inner loop runs over whole groups of four and so reaches the padding of
// each row.
ComplexMatrix* RandCMatrix(int rows, int cols) {
  ComplexMatrix* m = nullptr;
  EXPECT_EQ(RET_OK, ComplexMatrix_init(rows, cols, 0, &m));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < m->numNeonColumns * 4; ++j)
      m->data[i][j] =
          j < cols ? ComplexFloat{Uniform(), Uniform()} : ComplexFloat{kGarbage, kGarbage};
  return m;
}

// Padding exists along the depth axis alone: rows and columns are walked to their exact counts,
// while k runs to neonDepth * 4.
ComplexTensor3* RandTensor(int rows, int cols, int depth) {
  ComplexTensor3* t = nullptr;
  EXPECT_EQ(RET_OK, ComplexTensor3_init(rows, cols, depth, 0, &t));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      for (int k = 0; k < t->neonDepth * 4; ++k)
        t->data[i][j][k] =
            k < depth ? ComplexFloat{Uniform(), Uniform()} : ComplexFloat{kGarbage, 0.0f};
  return t;
}

// Widens to double so that reference arithmetic uses the exact float inputs but rounds far less
// than the kernel does.
cd C(ComplexFloat z) { return cd(z.real, z.imag); }

// Plain copies of container contents, taken before a kernel runs.
std::vector<double> Snap(const Vector* v) {
  // Stops at size, so padding never enters a reference value. The copy is independent of the
  // vector, which lets a test compare against the inputs after an in-place kernel has overwritten
  // them.
  return std::vector<double>(v->data, v->data + v->size);
}
std::vector<cd> Snap(const ComplexVector* v) {
  std::vector<cd> out;
  for (int i = 0; i < v->size; ++i) out.push_back(C(v->data[i]));
  return out;
}
std::vector<std::vector<double>> Snap(const Matrix* m) {
  std::vector<std::vector<double>> out;
  // Goes through the row pointer table instead of the buffer, so it also works when rows are out
  // of storage order or point into other storage.
  for (int i = 0; i < m->numrows; ++i) out.emplace_back(m->data[i], m->data[i] + m->numcols);
  return out;
}
std::vector<std::vector<cd>> Snap(const ComplexMatrix* m) {
  std::vector<std::vector<cd>> out(m->numrows);
  for (int i = 0; i < m->numrows; ++i)
    for (int j = 0; j < m->numcols; ++j) out[i].push_back(C(m->data[i][j]));
  return out;
}
using Cube = std::vector<std::vector<std::vector<cd>>>;
// Indexed like the tensor itself, as [row][column][depth], with the depth padding left out.
Cube Snap(const ComplexTensor3* t) {
  Cube out(t->numrows, std::vector<std::vector<cd>>(t->numcols));
  for (int i = 0; i < t->numrows; ++i)
    for (int j = 0; j < t->numcols; ++j)
      for (int k = 0; k < t->depth; ++k) out[i][j].push_back(C(t->data[i][j][k]));
  return out;
}

::testing::AssertionResult Near(double got, double want, double rel = 2e-5) {
  // The bound mixes absolute and relative error: with the default rel, want = 0 allows 2e-5 and
  // want = 3 allows 8e-5. A NaN result fails, since a comparison with NaN is false. Passing rel =
  // 0 demands equality.
  if (std::fabs(got - want) <= rel * (1.0 + std::fabs(want))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}
::testing::AssertionResult Near(ComplexFloat got, cd want, double rel = 2e-5) {
  // Measures the distance in the complex plane, so an error in either part counts against the
  // magnitude of the whole value and not against that part alone.
  if (std::abs(C(got) - want) <= rel * (1.0 + std::abs(want))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got (" << got.real << ", " << got.imag << "), want " << want;
}

// ---- Element-wise and update kernels against a double reference ------------

// Each case runs one kernel on random operands of n elements (matrices:
// 3 rows of n, tensors: 2 x 2 x n), either into a separate output or in
// place (the output is the first input), and checks every element.
struct KernelCase {
  // Becomes part of the generated test name, so it must be unique in the table and consist of
  // letters, digits and underscores.
  const char* name;
  // Creates, checks and frees its own operands, so cases share no containers and can run in any
  // order.
  std::function<void(int n, bool in_place)> run;
};

// The weights are floats because the kernels take floats. The reference loops use these same
// rounded values, so the rounding of 0.9 to float does not show up as an error.
const float kAlpha = 0.9f;
const float kBeta = 0.25f;

const KernelCase kKernelCases[] = {
    {"add_vv",
     [](int n, bool in_place) {
       // With in_place set, out is the same pointer as a. Otherwise it starts with random
       // contents, so a kernel that skipped an element would leave a value that is very unlikely
       // to match.
       Vector *a = RandVector(n), *b = RandVector(n), *out = in_place ? a : RandVector(n);
       auto ra = Snap(a), rb = Snap(b);
       BLAS_add_vv(a, b, out);
       for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[k], ra[k] + rb[k])) << k;
       Vector_free(a), Vector_free(b);
       // In place, out was already freed as a; a second free of the same vector is what this
       // condition prevents. The other cases follow the same pattern.
       if (!in_place) Vector_free(out);
     }},
    {"multiply_sv",
     [](int n, bool in_place) {
       Vector *x = RandVector(n), *y = in_place ? x : RandVector(n);
       auto rx = Snap(x);
       BLAS_multiply_sv(x, y, -1.5f);
       for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(y->data[k], -1.5 * rx[k]));
       Vector_free(x);
       if (!in_place) Vector_free(y);
     }},
    {"entryMultiply_vv",
     [](int n, bool in_place) {
       Vector *a = RandVector(n), *b = RandVector(n), *out = in_place ? a : RandVector(n);
       auto ra = Snap(a), rb = Snap(b);
       BLAS_entryMultiply_vv(a, b, out);
       for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[k], ra[k] * rb[k]));
       Vector_free(a), Vector_free(b);
       if (!in_place) Vector_free(out);
     }},
    {"entryMultiplyAdd_vvv",
     [](int n, bool in_place) {
       Vector *a = RandVector(n), *b = RandVector(n), *e = RandVector(n),
              *out = in_place ? a : RandVector(n);
       auto ra = Snap(a), rb = Snap(b), re = Snap(e);
       BLAS_entryMultiplyAdd_vvv(a, b, e, out);
       for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[k], ra[k] + rb[k] * re[k]));
       Vector_free(a), Vector_free(b), Vector_free(e);
       if (!in_place) Vector_free(out);
     }},
    {"entryInv_v",
     [](int n, bool in_place) {
       // Inputs from [0.1, 2) plus the offset 0.01 keep the denominator at 0.11 or more, so the
       // reciprocal stays below about 9.1 and the relative check is meaningful.
       Vector *x = RandVector(n, 0.1f, 2.0f), *y = in_place ? x : RandVector(n);
       auto rx = Snap(x);
       BLAS_entryInv_v(x, y, 0.01f);
       // The offset is written as 0.01f here too, so the reference adds the very value the kernel
       // received and not the double 0.01.
       for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(y->data[k], 1.0 / (rx[k] + 0.01f)));
       Vector_free(x);
       if (!in_place) Vector_free(y);
     }},
    {"update_v",
     [](int n, bool in_place) {
       Vector *a = RandVector(n), *b = RandVector(n), *out = in_place ? a : RandVector(n);
       auto ra = Snap(a), rb = Snap(b);
       BLAS_update_v(a, b, out, kAlpha, kBeta);
       for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[k], kAlpha * ra[k] + kBeta * rb[k]));
       Vector_free(a), Vector_free(b);
       if (!in_place) Vector_free(out);
     }},
    {"update_vv",
     [](int n, bool in_place) {
       Vector *alpha = RandVector(n, 0.0f, 1.0f), *avg = RandVector(n), *beta = RandVector(n),
              *v = RandVector(n);
       auto ral = Snap(alpha), ravg = Snap(avg), rbe = Snap(beta), rv = Snap(v);
       // The in-place variant aliases avg, the running average, and not alpha, the first argument.
       // That is the natural use, where the average is updated where it stands.
       Vector* out = in_place ? avg : RandVector(n);
       BLAS_update_vv(alpha, avg, beta, v, out);
       for (int k = 0; k < n; ++k)
         EXPECT_TRUE(Near(out->data[k], ral[k] * ravg[k] + rbe[k] * rv[k]));
       Vector* out2 = in_place ? avg : out;
       // A fresh copy is needed because the first call has overwritten avg when running in place;
       // otherwise it equals the earlier one.
       auto ravg2 = Snap(avg);
       // With a null beta the weight of v becomes 1 - alpha: alpha = 0.25, avg = 2 and v = 4 give
       // 0.25 * 2 + 0.75 * 4 = 3.5.
       BLAS_update_vv(alpha, avg, nullptr, v, out2);
       for (int k = 0; k < n; ++k)
         EXPECT_TRUE(Near(out2->data[k], ral[k] * ravg2[k] + (1.0 - ral[k]) * rv[k]));
       Vector_free(alpha), Vector_free(avg), Vector_free(beta), Vector_free(v);
       if (!in_place) Vector_free(out);
     }},
    {"add_subtract_cvcv",
     [](int n, bool in_place) {
       ComplexVector *a = RandCVector(n), *b = RandCVector(n), *out = in_place ? a : RandCVector(n);
       auto ra = Snap(a), rb = Snap(b);
       BLAS_add_cvcv(a, b, out);
       for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[k], ra[k] + rb[k]));
       // The subtraction starts from the rounded sum that is really in out, so its reference is
       // taken from there and the error of the addition is not counted twice.
       auto rs = Snap(out);
       // Here out is both an operand and the result even when in_place is false, so the
       // subtraction is exercised with aliasing in both variants.
       BLAS_subtract_cvcv(out, b, out);
       for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[k], rs[k] - rb[k]));
       ComplexVector_free(a), ComplexVector_free(b);
       if (!in_place) ComplexVector_free(out);
     }},
    {"multiply_scv",
     [](int n, bool in_place) {
       ComplexVector *x = RandCVector(n), *y = in_place ? x : RandCVector(n);
       auto rx = Snap(x);
       BLAS_multiply_scv(x, y, 3.0f);
       for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(y->data[k], 3.0 * rx[k]));
       ComplexVector_free(x);
       if (!in_place) ComplexVector_free(y);
     }},
    {"entryMultiply_vcv",
     [](int n, bool in_place) {
       Vector* a = RandVector(n);
       // The first argument is a real vector and cannot hold a complex result, so the in-place
       // variant aliases the second operand.
       ComplexVector *b = RandCVector(n), *out = in_place ? b : RandCVector(n);
       auto ra = Snap(a);
       auto rb = Snap(b);
       BLAS_entryMultiply_vcv(a, b, out);
       for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[k], ra[k] * rb[k]));
       Vector_free(a), ComplexVector_free(b);
       if (!in_place) ComplexVector_free(out);
     }},
    {"entryMultiply_cvcv",
     [](int n, bool in_place) {
       ComplexVector *a = RandCVector(n), *b = RandCVector(n), *out = in_place ? a : RandCVector(n);
       auto ra = Snap(a), rb = Snap(b);
       BLAS_entryMultiply_cvcv(a, b, out);
       for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[k], ra[k] * rb[k]));
       ComplexVector_free(a), ComplexVector_free(b);
       if (!in_place) ComplexVector_free(out);
     }},
    {"entryMultiplyConj_cvcv",
     [](int n, bool in_place) {
       ComplexVector *a = RandCVector(n), *b = RandCVector(n), *out = in_place ? a : RandCVector(n);
       auto ra = Snap(a), rb = Snap(b);
       BLAS_entryMultiplyConj_cvcv(a, b, out);
       // The second operand is the conjugated one. For a = 1 + 2i and b = 3 + 4i the product is (1
       // + 2i)(3 - 4i) = 11 + 2i; conjugating a instead would give 11 - 2i.
       for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[k], ra[k] * std::conj(rb[k])));
       ComplexVector_free(a), ComplexVector_free(b);
       if (!in_place) ComplexVector_free(out);
     }},
    {"absSquare_cv",
     [](int n, bool) {
       // The output is real and the input complex, so they cannot be the same container. The flag
       // is ignored and both variants run the same steps.
       ComplexVector* x = RandCVector(n);
       Vector* out = RandVector(n);
       auto rx = Snap(x);
       BLAS_absSquare_cv(x, out);
       for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[k], std::norm(rx[k])));
       ComplexVector_free(x), Vector_free(out);
     }},
    {"updateCorr_cv",
     [](int n, bool in_place) {
       Vector *p = RandVector(n, 0.0f, 1.0f), *out = in_place ? p : RandVector(n);
       ComplexVector* x = RandCVector(n);
       auto rp = Snap(p);
       auto rx = Snap(x);
       BLAS_updateCorr_cv(p, x, out, kAlpha, kBeta);
       for (int k = 0; k < n; ++k)
         EXPECT_TRUE(Near(out->data[k], kAlpha * rp[k] + kBeta * std::norm(rx[k])));
       Vector_free(p), ComplexVector_free(x);
       if (!in_place) Vector_free(out);
     }},
    {"updateCorr_vcv",
     [](int n, bool in_place) {
       Vector *alpha = RandVector(n, 0.0f, 1.0f), *beta = RandVector(n, 0.0f, 1.0f),
              *p = RandVector(n, 0.0f, 1.0f), *out = in_place ? p : RandVector(n);
       ComplexVector* x = RandCVector(n);
       auto ra = Snap(alpha), rb = Snap(beta), rp = Snap(p);
       auto rx = Snap(x);
       BLAS_updateCorr_vcv(alpha, p, beta, x, out);
       for (int k = 0; k < n; ++k)
         EXPECT_TRUE(Near(out->data[k], ra[k] * rp[k] + rb[k] * std::norm(rx[k])));
       Vector_free(alpha), Vector_free(beta), Vector_free(p), ComplexVector_free(x);
       if (!in_place) Vector_free(out);
     }},
    {"updateCorr_cvcv",
     [](int n, bool in_place) {
       ComplexVector *p = RandCVector(n), *x = RandCVector(n), *y = RandCVector(n),
                     *out = in_place ? p : RandCVector(n);
       auto rp = Snap(p), rx = Snap(x), ry = Snap(y);
       BLAS_updateCorr_cvcv(p, x, y, out, kAlpha, kBeta);
       // The double casts are required: std::complex<double> has no operator* that takes a float
       // on the other side, as template deduction fails on mixed types.
       for (int k = 0; k < n; ++k)
         EXPECT_TRUE(
             Near(out->data[k], double(kAlpha) * rp[k] + double(kBeta) * rx[k] * std::conj(ry[k])));
       ComplexVector_free(p), ComplexVector_free(x), ComplexVector_free(y);
       if (!in_place) ComplexVector_free(out);
     }},
    {"matrix_elementwise",
     [](int n, bool in_place) {
       Matrix *a = RandMatrix(3, n, 0.5f, 1.5f), *b = RandMatrix(3, n),
              *out = in_place ? a : RandMatrix(3, n);
       Vector* v = RandVector(n);
       auto ra = Snap(a), rb = Snap(b);
       auto rv = Snap(v);
       BLAS_add_mm(a, b, out);
       for (int i = 0; i < 3; ++i)
         for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[i][k], ra[i][k] + rb[i][k]));
       // Loads b into out so that the update starts from a known operand. When running in place
       // this also overwrites a, since out is a.
       Matrix_copy(b, out);
       // The first operand and the output are both out. In place, a no longer holds its own
       // values, so b is passed as the second operand and the expected result is kAlpha * b +
       // kBeta * b; otherwise the second term uses a.
       BLAS_update_m(out, a == out ? b : a, out, kAlpha, kBeta);
       for (int i = 0; i < 3; ++i)
         for (int k = 0; k < n; ++k)
           EXPECT_TRUE(
               Near(out->data[i][k], kAlpha * rb[i][k] + kBeta * (in_place ? rb[i][k] : ra[i][k])));
       auto ro = Snap(out);
       BLAS_multiply_vm(v, out, out);
       for (int i = 0; i < 3; ++i)
         for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[i][k], rv[k] * ro[i][k]));
       ro = Snap(out);
       BLAS_multiply_sm(out, out, 2.0f);
       for (int i = 0; i < 3; ++i)
         for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[i][k], 2.0 * ro[i][k]));
       Matrix_copy(b, out);
       // Makes the entries at least 0.1, so with the offset 0.5 the denominators below are at
       // least 0.6 and cannot come near zero.
       for (int i = 0; i < 3; ++i)
         for (int k = 0; k < n; ++k) out->data[i][k] = std::fabs(out->data[i][k]) + 0.1f;
       ro = Snap(out);
       BLAS_entryInv_m(out, out, 0.5f);
       for (int i = 0; i < 3; ++i)
         for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[i][k], 1.0 / (ro[i][k] + 0.5f)));
       Matrix_free(a), Matrix_free(b), Vector_free(v);
       if (!in_place) Matrix_free(out);
     }},
    {"complex_matrix_elementwise",
     [](int n, bool in_place) {
       ComplexMatrix *a = RandCMatrix(3, n), *b = RandCMatrix(3, n),
                     *out = in_place ? a : RandCMatrix(3, n);
       Vector* v = RandVector(n);
       ComplexVector* cv = RandCVector(n);
       auto ra = Snap(a), rb = Snap(b);
       auto rv = Snap(v);
       auto rcv = Snap(cv);
       BLAS_add_cmcm(a, b, out);
       for (int i = 0; i < 3; ++i)
         for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[i][k], ra[i][k] + rb[i][k]));
       // Taking b away again must bring back a within the tolerance. The later references are
       // built on ra for that reason, though out has been through several kernels by then.
       BLAS_subtract_cmcm(out, b, out);
       for (int i = 0; i < 3; ++i)
         for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[i][k], ra[i][k]));
       BLAS_multiply_vcm(v, out, out);
       for (int i = 0; i < 3; ++i)
         for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[i][k], rv[k] * ra[i][k]));
       BLAS_multiply_cvcm(cv, out, out);
       for (int i = 0; i < 3; ++i)
         for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[i][k], rcv[k] * rv[k] * ra[i][k]));
       // Reads from b and overwrites out, which ends the chain of products above; the expected
       // value depends on b alone.
       BLAS_multiply_scm(b, out, -0.5f);
       for (int i = 0; i < 3; ++i)
         for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(out->data[i][k], -0.5 * rb[i][k]));
       Matrix* m = RandMatrix(3, n);
       BLAS_absSquare_cm(b, m);
       for (int i = 0; i < 3; ++i)
         for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(m->data[i][k], std::norm(rb[i][k])));
       ComplexMatrix_free(a), ComplexMatrix_free(b), Vector_free(v), ComplexVector_free(cv),
           Matrix_free(m);
       if (!in_place) ComplexMatrix_free(out);
     }},
    {"tensor_elementwise",
     [](int n, bool in_place) {
       ComplexTensor3 *a = RandTensor(2, 2, n), *b = RandTensor(2, 2, n),
                      *out = in_place ? a : RandTensor(2, 2, n);
       Vector* v = RandVector(n);
       auto ra = Snap(a), rb = Snap(b);
       auto rv = Snap(v);
       // Three kernels run in a chain and the result is checked once against 4 * v * (a - b), so a
       // failure here does not tell which of the three is at fault.
       BLAS_subtract_ctct(a, b, out);
       BLAS_multiply_vct(v, out, out);
       BLAS_multiply_sct(out, out, 4.0f);
       for (int i = 0; i < 2; ++i)
         for (int j = 0; j < 2; ++j)
           for (int k = 0; k < n; ++k)
             EXPECT_TRUE(Near(out->data[i][j][k], 4.0 * rv[k] * (ra[i][j][k] - rb[i][j][k])));
       ComplexTensor3_free(a), ComplexTensor3_free(b), Vector_free(v);
       if (!in_place) ComplexTensor3_free(out);
     }},
    {"updateCorr_cm_vcm",
     [](int n, bool in_place) {
       const int ch = 3;
       // All entries are independent random values, so r is not Hermitian. A kernel that took the
       // old value from the lower triangle, or kept the imaginary part of the diagonal, would miss
       // the reference.
       ComplexTensor3* r = RandTensor(ch, ch, n);
       ComplexMatrix* x = RandCMatrix(ch, n);
       Vector *alpha = RandVector(n, 0.0f, 1.0f), *beta = RandVector(n, 0.0f, 1.0f);
       ComplexTensor3* out = in_place ? r : RandTensor(ch, ch, n);
       auto rr = Snap(r);
       auto rx = Snap(x);
       auto ral = Snap(alpha), rbe = Snap(beta);
       BLAS_updateCorr_cm(r, x, out, kAlpha, kBeta);
       for (int i = 0; i < ch; ++i)
         for (int j = 0; j < ch; ++j)
           for (int k = 0; k < n; ++k) {
             // Upper triangle from r; the diagonal real; the lower the mirror.
             const int a = std::min(i, j), b = std::max(i, j);
             // a <= b picks the stored upper entry. For i = 2, j = 0 the value is computed at (0,
             // 2) and conjugated afterwards, which is what a Hermitian correlation matrix
             // requires.
             cd want =
                 double(kAlpha) * rr[a][b][k] + double(kBeta) * rx[a][k] * std::conj(rx[b][k]);
             if (a == b) want = cd(want.real(), 0.0);
             if (i > j) want = std::conj(want);
             EXPECT_TRUE(Near(out->data[i][j][k], want)) << i << j << k;
           }
       // The second kernel updates out in place in both variants, so its old values must be saved
       // here, after the first kernel has written them.
       auto rr2 = Snap(out);
       BLAS_updateCorr_vcm(alpha, out, beta, x, out);
       // Checks just j >= i, the upper triangle and the diagonal. Nothing is stated here about
       // what this kernel leaves below the diagonal.
       for (int i = 0; i < ch; ++i)
         for (int j = i; j < ch; ++j)
           for (int k = 0; k < n; ++k) {
             cd want = ral[k] * rr2[i][j][k] + rbe[k] * rx[i][k] * std::conj(rx[j][k]);
             if (i == j) want = cd(want.real(), 0.0);
             EXPECT_TRUE(Near(out->data[i][j][k], want)) << i << j << k;
           }
       ComplexTensor3_free(r), ComplexMatrix_free(x), Vector_free(alpha), Vector_free(beta);
       if (!in_place) ComplexTensor3_free(out);
     }},
    {"updateCorr_cmcm_vcmcm",
     [](int n, bool in_place) {
       // The shape 2 x 3 comes from correlating the 2 rows of x with the 3 rows of y. Such a
       // matrix has no mirrored half, so all entries are checked independently.
       ComplexTensor3* r = RandTensor(2, 3, n);
       ComplexMatrix *x = RandCMatrix(2, n), *y = RandCMatrix(3, n);
       Vector *alpha = RandVector(n, 0.0f, 1.0f), *beta = RandVector(n, 0.0f, 1.0f);
       ComplexTensor3* out = in_place ? r : RandTensor(2, 3, n);
       auto rr = Snap(r);
       auto rx = Snap(x), ry = Snap(y);
       auto ral = Snap(alpha), rbe = Snap(beta);
       BLAS_updateCorr_cmcm(r, x, y, out, kAlpha, kBeta);
       for (int i = 0; i < 2; ++i)
         for (int j = 0; j < 3; ++j)
           for (int k = 0; k < n; ++k)
             EXPECT_TRUE(Near(
                 out->data[i][j][k],
                 double(kAlpha) * rr[i][j][k] + double(kBeta) * rx[i][k] * std::conj(ry[j][k])));
       auto rr2 = Snap(out);
       BLAS_updateCorr_vcmcm(alpha, out, beta, x, y, out);
       for (int i = 0; i < 2; ++i)
         for (int j = 0; j < 3; ++j)
           for (int k = 0; k < n; ++k)
             EXPECT_TRUE(Near(out->data[i][j][k],
                              ral[k] * rr2[i][j][k] + rbe[k] * rx[i][k] * std::conj(ry[j][k])));
       ComplexTensor3_free(r), ComplexMatrix_free(x), ComplexMatrix_free(y), Vector_free(alpha),
           Vector_free(beta);
       if (!in_place) ComplexTensor3_free(out);
     }},
};

// The parameter is the tuple (index into kKernelCases, length n, in_place).
class KernelTable : public ::testing::TestWithParam<std::tuple<int, int, bool>> {};

TEST_P(KernelTable, MatchesDoubleReference) {
  const KernelCase& c = kKernelCases[std::get<0>(GetParam())];
  c.run(std::get<1>(GetParam()), std::get<2>(GetParam()));
}

// The index range comes from the size of the table, so a new case is picked up without changes
// here. The lengths leave partly filled last groups: 5 and 161 occupy one lane of the last group,
// 7 occupies three.
INSTANTIATE_TEST_SUITE_P(
    Linalg, KernelTable,
    ::testing::Combine(::testing::Range(0, static_cast<int>(sizeof(kKernelCases) /
                                                            sizeof(kKernelCases[0]))),
                       ::testing::Values(5, 7, 161), ::testing::Bool()),
    [](const ::testing::TestParamInfo<KernelTable::ParamType>& param_info) {
      // Builds names such as add_vv_n5_inplace. They have to be unique within the suite, which
      // holds because index, length and variant each change the text.
      return std::string(kKernelCases[std::get<0>(param_info.param)].name) + "_n" +
             std::to_string(std::get<1>(param_info.param)) +
             (std::get<2>(param_info.param) ? "_inplace" : "");
    });

}  // namespace

// ---- Group-wise kernels write whole groups -------------------------------------

TEST(LinalgBlas, ElementwiseKernelsWriteThePaddingLanes) {
  // Five elements occupy two groups, so lanes 5 to 7 are padding. Both inputs hold 1234.5 there
  // and the sum 2469 is exact in float, which allows the plain equality check.
  Vector *a = RandVector(5), *b = RandVector(5), *out = RandVector(5);
  BLAS_add_vv(a, b, out);
  for (int k = 5; k < 8; ++k) EXPECT_EQ(2 * kGarbage, out->data[k]);
  Vector_free(a), Vector_free(b), Vector_free(out);
}

// ---- Reductions -----------------------------------------------------------------

TEST(LinalgBlas, FourLaneReductionsClearPaddingAndCombineLanesInOrder) {
  // Covers a single element, one full group, and lengths whose last group is partly filled.
  for (int n : {1, 4, 5, 7, 161}) {
    SCOPED_TRACE(n);
    // Values of very different magnitude make the summation order visible.
    Vector* v = nullptr;
    ASSERT_EQ(RET_OK, Vector_init(n, 0, &v));
    // The exponent runs through -20 to 19 as i grows: i = 0 gives -20, i = 5 gives 15 and i = 6
    // wraps round to -18.
    for (int i = 0; i < Vector_rawSize(v); ++i)
      v->data[i] = i < n ? std::ldexp(Uniform(), (i * 7) % 40 - 20) : kGarbage;
    float lanes[4] = {0, 0, 0, 0};
    double exact = 0.0;
    for (int i = 0; i < n; ++i) {
      // Element i goes to lane i % 4, so for n = 5 elements 0 and 4 meet in lane 0. The lanes are
      // added in float to reproduce the rounding of the kernel.
      lanes[i % 4] += v->data[i];
      exact += v->data[i];
    }
    // The kernel must match this bit for bit, so the pairing of lanes 0 with 2 and 1 with 3 is
    // part of what is tested; another order may round differently.
    const float want = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
    EXPECT_EQ(want, BLAS_sum_v(v));
    // The reduction zeroes the padding of its input, so the operand is modified although its
    // elements are not. Code that relies on padding contents must not expect them to survive a
    // sum.
    for (int i = n; i < Vector_rawSize(v); ++i) EXPECT_EQ(0.0f, v->data[i]);
    EXPECT_TRUE(Near(BLAS_sum_v(v), exact, 1e-5));

    Matrix* m = nullptr;
    ASSERT_EQ(RET_OK, Matrix_init(2, n, 0, &m));
    Matrix_setData(m, nullptr);  // re-aim both rows at v's storage
    // Both rows share the storage of v, so the two sums must be equal to each other and to the
    // lane total above. v has to outlive this use of m.
    m->data[0] = v->data;
    m->data[1] = v->data;
    // The earlier sum cleared these lanes, so the garbage is put back to make the matrix kernel
    // deal with it as well.
    for (int i = n; i < Vector_rawSize(v); ++i) v->data[i] = kGarbage;
    Vector* sums = RandVector(2);
    // Adds along the columns of a row and so yields one sum per row; BLAS_sumRows_m further down
    // adds the rows together and yields one sum per column.
    BLAS_sumColumns_m(m, sums);
    EXPECT_EQ(want, sums->data[0]);
    EXPECT_EQ(want, sums->data[1]);
    Matrix_free(m);
    Vector_free(sums);
    Vector_free(v);
  }

  const int n = 161;
  Vector *a = RandVector(n), *b = RandVector(n);
  auto ra = Snap(a), rb = Snap(b);
  double dot = 0.0;
  for (int i = 0; i < n; ++i) dot += ra[i] * rb[i];
  EXPECT_TRUE(Near(BLAS_innerProduct_vv(a, b), dot, 1e-5));
  // The padding of both operands is cleared, not just that of the first: for 161 elements these
  // are lanes 161 to 163.
  for (int i = n; i < Vector_rawSize(a); ++i) {
    EXPECT_EQ(0.0f, a->data[i]);
    EXPECT_EQ(0.0f, b->data[i]);
  }
  Vector_free(a), Vector_free(b);

  ComplexMatrix* cm = RandCMatrix(3, n);
  Matrix* m = RandMatrix(3, n);
  auto rcm = Snap(cm);
  auto rm = Snap(m);
  Vector* rows = RandVector(3);
  BLAS_rowsNormSquare_cm(cm, rows);
  double total = 0.0;
  for (int i = 0; i < 3; ++i) {
    double s = 0.0;
    for (int k = 0; k < n; ++k) s += std::norm(rcm[i][k]);
    EXPECT_TRUE(Near(rows->data[i], s));
    EXPECT_TRUE(Near(BLAS_rowNormSquare_cm(cm, i), s));
    // Adding up the row results gives the reference for the whole-matrix norm, so the three
    // kernels are tied to the same numbers.
    total += s;
  }
  EXPECT_TRUE(Near(BLAS_normSquare_cm(cm), total));
  BLAS_rowsNormSquare_m(m, rows);
  for (int i = 0; i < 3; ++i) {
    double s = 0.0, l1 = 0.0;
    for (int k = 0; k < n; ++k) s += rm[i][k] * rm[i][k], l1 += std::fabs(rm[i][k]);
    EXPECT_TRUE(Near(rows->data[i], s));
    EXPECT_TRUE(Near(BLAS_rowNormSquare_m(m, i), s));
    EXPECT_TRUE(Near(BLAS_rowNormL1_m(m, i), l1));
  }
  Vector* cols = RandVector(n);
  BLAS_sumRows_m(m, cols);
  double sum_all = 0.0;
  for (int k = 0; k < n; ++k) {
    EXPECT_TRUE(Near(cols->data[k], rm[0][k] + rm[1][k] + rm[2][k]));
    sum_all += rm[0][k] + rm[1][k] + rm[2][k];
  }
  // The wider bound leaves room for the rounding of 3 * 161 = 483 float additions.
  EXPECT_TRUE(Near(BLAS_sum_m(m), sum_all, 1e-4));
  ComplexMatrix_free(cm), Matrix_free(m), Vector_free(rows), Vector_free(cols);
}

// The vector search of long arrays settles on the element the one-by-one
// search finds: the first of equal maxima (also -0 before +0), NaN skipped,
// nothing above the start value gives index -1.
TEST(LinalgBlas, MaxOfLongArraysIsTheFirstLargest) {
  // The strict comparison carries the rules: an equal later element does not replace the first,
  // and NaN compares false and is passed over. The start value is the lowest finite float, so an
  // element equal to it leaves the index at -1.
  auto scalar = [](const std::vector<float>& x, int* index, float* value) {
    float best = -3.4028235e38f;
    int at = -1;
    for (size_t i = 0; i < x.size(); ++i) {
      if (x[i] > best) best = x[i], at = static_cast<int>(i);
    }
    *index = at;
    *value = best;
  };
  // These cases draw on rand() and not on Rng(), so the seed set here makes them independent of
  // the tests that ran before.
  std::srand(21);
  const float nan = std::nanf("");
  std::vector<std::vector<float>> cases;
  for (int n : {16, 17, 23, 100, 16384}) {
    std::vector<float> x(n);
    for (float& v : x) v = static_cast<float>(std::rand() % 50) - 25.0f;  // many ties
    cases.push_back(x);
    // Plants two equal maxima. For n = 16 they sit at 5 and 15 and the answer must be 5; the NaN
    // at index 1 lies before both and must not stop the search.
    x[n / 3] = 1000.0f;
    x[n - 1] = 1000.0f;
    x[1] = nan;
    cases.push_back(x);
  }
  // No element exceeds the start value, so the expected index is -1 with the start value as
  // maximum.
  cases.push_back(std::vector<float>(40, -3.4028235e38f));
  std::vector<float> zeros(33, 0.0f);
  // After the loop below, -0 at index 5 is the first of the largest elements, followed by +0. As
  // +0 > -0 is false, the answer stays at index 5 with the sign bit set.
  zeros[5] = -0.0f;
  for (int i = 0; i < 5; ++i) zeros[i] = -1.0f;
  cases.push_back(zeros);
  std::vector<float> nans(20, nan);
  // The one number comes last, at index 19, so a search that lets NaN into its running maximum
  // loses it.
  nans[19] = -5.0f;
  cases.push_back(nans);
  for (size_t c = 0; c < cases.size(); ++c) {
    int want_index = 0, got_index = 0;
    float want = 0, got = 0;
    scalar(cases[c], &want_index, &want);
    BLAS_max_fv(cases[c].data(), static_cast<int>(cases[c].size()), &got_index, &got);
    EXPECT_EQ(want_index, got_index) << "case " << c;
    // Compares the bytes because == treats -0 and +0 as equal and would hide a wrong choice
    // between them.
    EXPECT_EQ(0, std::memcmp(&want, &got, sizeof(float))) << "case " << c;
  }
}

TEST(LinalgBlas, PlainArrayStatistics) {
  const float three[] = {1, 3, 3};
  int index = 7;
  float value = 0;
  BLAS_max_fv(three, 3, &index, &value);
  EXPECT_EQ(1, index);
  EXPECT_EQ(3.0f, value);
  // A count of zero still writes both outputs: index -1 replaces the earlier 1, and the value is
  // the start value of the search.
  BLAS_max_fv(three, 0, &index, &value);
  EXPECT_EQ(-1, index);
  EXPECT_EQ(-3.4028235e38f, value);
  // Both output pointers may be null; the check is simply that the call returns.
  BLAS_max_fv(three, 3, nullptr, nullptr);

  const float four[] = {1, 2, 3, 4};
  float mean = 0, var = 0;
  // The mean is 10 / 4 = 2.5. The squared deviations 2.25 + 0.25 + 0.25 + 2.25 add up to 5, and 5
  // / 4 = 1.25 shows that the variance divides by the count and not by the count less one.
  BLAS_meanVar_fv(four, 4, &mean, &var);
  EXPECT_EQ(2.5f, mean);
  EXPECT_EQ(1.25f, var);
  BLAS_meanVar_fv(four, 4, nullptr, &var);
  EXPECT_EQ(10.0f, BLAS_sum_fv(four, 4));
  const int ints[] = {4, -1, 9};
  EXPECT_EQ(12, BLAS_sum_iv(ints, 3));
  float filled[3];
  BLAS_fill_fv(filled, 3, 0.5f);
  EXPECT_EQ(0.5f, filled[2]);
}

// ---- Spectra and normalisation --------------------------------------------------

TEST(LinalgBlas, SpectraAndNormalisation) {
  const int n = 7;
  ComplexVector* x = RandCVector(n);
  auto rx = Snap(x);
  Vector* logs = RandVector(n);
  // The offset is added to the power before the logarithm, so a silent bin gives log(1e-3), about
  // -6.9, and not minus infinity. The return value is the last element written.
  const float last = BLAS_logSpectrum_cv(x, logs, 1e-3f);
  for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(logs->data[k], std::log(std::norm(rx[k]) + 1e-3)));
  EXPECT_EQ(logs->data[n - 1], last);

  ComplexVector* u = RandCVector(n);
  BLAS_normalize_cv(x, u);
  double norm = 0.0;
  // The divisor is the Euclidean norm over the whole vector, padding excluded, so u has length 1.
  for (int k = 0; k < n; ++k) norm += std::norm(rx[k]);
  norm = std::sqrt(norm);
  for (int k = 0; k < n; ++k) EXPECT_TRUE(Near(u->data[k], rx[k] / norm));

  // All-zero input leaves the output exactly as it was.
  ComplexVector_fill(x, 0.0f, 0.0f);
  auto before = Snap(u);
  BLAS_normalize_cv(x, u);
  EXPECT_EQ(before, Snap(u));
  ComplexVector_free(x), ComplexVector_free(u), Vector_free(logs);

  ComplexMatrix* cm = RandCMatrix(3, 2);
  ComplexMatrix_setValue(cm, 0, 1, 0, 0);
  // Column 1 has the norm 1e-8. Dividing by it would turn this entry into 1, so the exact
  // comparison below shows that such a small column is copied as it stands.
  ComplexMatrix_setValue(cm, 1, 1, 1e-8f, 0);
  ComplexMatrix_setValue(cm, 2, 1, 0, 0);
  auto rcm = Snap(cm);
  ComplexMatrix* out = RandCMatrix(3, 2);
  BLAS_normalizeColumns_cm(cm, out);
  const double col0 = std::sqrt(std::norm(rcm[0][0]) + std::norm(rcm[1][0]) + std::norm(rcm[2][0]));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Near(out->data[i][0], rcm[i][0] / col0));
    EXPECT_TRUE(Near(out->data[i][1], rcm[i][1], 0.0));  // below 1e-6: unscaled copy
  }
  ComplexMatrix_free(cm), ComplexMatrix_free(out);

  ComplexTensor3* in = RandTensor(3, 3, 5);
  auto rin = Snap(in);
  ComplexTensor3* phat = RandTensor(3, 3, 5);
  BLAS_phat_ct(in, phat, 1e-3f);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 5; ++k) {
        // The diagonal is 1 whatever the input holds. Off the diagonal the magnitude is nearly
        // removed: an entry of magnitude 1 becomes 1 / 1.001, about 0.999, with its phase kept.
        // The lower half mirrors the upper one, whose index pair min and max select.
        cd want = i == j ? cd(1.0, 0.0)
                         : rin[std::min(i, j)][std::max(i, j)][k] /
                               (1e-3 + std::abs(rin[std::min(i, j)][std::max(i, j)][k]));
        if (i > j) want = std::conj(want);
        EXPECT_TRUE(Near(phat->data[i][j][k], want));
      }
  ComplexTensor3_free(in), ComplexTensor3_free(phat);
}

// ---- Contractions ----------------------------------------------------------------

TEST(LinalgBlas, ContractionsMatchDoubleReference) {
  const int bins = 161;
  // One, two and three channels are run in turn; the second factor keeps 2 columns throughout, so
  // the product is not square for ch = 1 and ch = 3.
  for (int ch : {1, 2, 3}) {
    SCOPED_TRACE(ch);
    ComplexTensor3 *a = RandTensor(ch, ch, bins), *b = RandTensor(ch, 2, bins);
    ComplexTensor3* prod = RandTensor(ch, 2, bins);
    ComplexMatrix* x = RandCMatrix(ch, bins);
    ComplexMatrix* y = RandCMatrix(ch, bins);
    Matrix* ys = RandMatrix(ch, bins);
    Vector* q = RandVector(bins);
    auto ra = Snap(a), rb = Snap(b);
    auto rx = Snap(x);
    BLAS_multiply_ctct(a, b, prod);
    // The outputs start with random contents, so the products must overwrite them and not add to
    // them.
    BLAS_multiply_ctcm(a, x, y);
    BLAS_multiplySquare_ctcm(a, x, ys);
    BLAS_quadraticForm_ctcm(a, x, q);
    for (int k = 0; k < bins; ++k) {
      double quad = 0.0;
      for (int i = 0; i < ch; ++i) {
        for (int j = 0; j < 2; ++j) {
          cd s = 0.0;
          for (int m = 0; m < ch; ++m) s += ra[i][m][k] * rb[m][j][k];
          EXPECT_TRUE(Near(prod->data[i][j][k], s, 5e-5));
        }
        cd s = 0.0;
        for (int j = 0; j < ch; ++j) s += ra[i][j][k] * rx[j][k];
        EXPECT_TRUE(Near(y->data[i][k], s, 5e-5));
        EXPECT_TRUE(Near(ys->data[i][k], std::norm(s), 5e-5));
        // The quadratic form uses the real part of the diagonal and the upper triangle, where
        // twice the real part stands for an entry and its mirror. Since a is random and not
        // Hermitian, summing over all entries would give a different value.
        quad += std::norm(rx[i][k]) * ra[i][i][k].real();
        for (int j = i + 1; j < ch; ++j)
          quad += 2.0 * (ra[i][j][k] * std::conj(rx[i][k]) * rx[j][k]).real();
      }
      EXPECT_TRUE(Near(q->data[k], quad, 5e-5)) << k;
    }
    ComplexTensor3_free(a), ComplexTensor3_free(b), ComplexTensor3_free(prod);
    ComplexMatrix_free(x), ComplexMatrix_free(y), Matrix_free(ys), Vector_free(q);
  }

  // Identity per bin: q = sum |w_i|^2.
  ComplexTensor3* eye = nullptr;
  ASSERT_EQ(RET_OK, ComplexTensor3_init(2, 2, 5, 0, &eye));
  // The imaginary parts and the remaining entries stay as initialisation left them; the test needs
  // them to be zero for this to be an identity.
  for (int k = 0; k < 5; ++k) eye->data[0][0][k].real = eye->data[1][1][k].real = 1.0f;
  eye->data[1][0][2] = ComplexFloat{50.0f, 50.0f};  // the lower triangle is not read
  ComplexMatrix* w = RandCMatrix(2, 5);
  Vector* q = RandVector(5);
  BLAS_quadraticForm_ctcm(eye, w, q);
  for (int k = 0; k < 5; ++k)
    EXPECT_TRUE(Near(q->data[k], std::norm(C(w->data[0][k])) + std::norm(C(w->data[1][k]))));
  ComplexTensor3_free(eye), ComplexMatrix_free(w), Vector_free(q);
}

TEST(LinalgBlas, MatrixVectorProductsAndAccumulatingSums) {
  // With 5 rows and 7 columns, neither dimension is a multiple of four, so leftover rows and
  // leftover columns both occur.
  Matrix* w = RandMatrix(5, 7);
  Vector *x = RandVector(7), *b = RandVector(5), *y = RandVector(5);
  auto rw = Snap(w);
  auto rx = Snap(x), rb = Snap(b);
  BLAS_multiply_mv(w, x, y);
  for (int i = 0; i < 5; ++i) {
    double s = 0.0;
    for (int j = 0; j < 7; ++j) s += rw[i][j] * rx[j];
    EXPECT_TRUE(Near(y->data[i], s));
  }
  // y still holds the previous product. The expected value is b plus the product alone, so the
  // kernel must overwrite y.
  BLAS_multiplyAdd_mvv(w, x, b, y);
  for (int i = 0; i < 5; ++i) {
    double s = rb[i];
    for (int j = 0; j < 7; ++j) s += rw[i][j] * rx[j];
    EXPECT_TRUE(Near(y->data[i], s));
  }
  Matrix_free(w), Vector_free(x), Vector_free(b), Vector_free(y);

  // Called twice without clearing, the sums double.
  Matrix *ma = RandMatrix(3, 7), *mb = RandMatrix(3, 7);
  // A new owned vector starts at zero, which the first comparison needs: one call gives s and the
  // second brings it to 2 * s.
  Vector* c = nullptr;
  ASSERT_EQ(RET_OK, Vector_init(7, 0, &c));
  BLAS_entryMultiplySumRows_mm(ma, mb, c);
  auto once = Snap(c);
  BLAS_entryMultiplySumRows_mm(ma, mb, c);
  auto rma = Snap(ma), rmb = Snap(mb);
  for (int j = 0; j < 7; ++j) {
    const double s = rma[0][j] * rmb[0][j] + rma[1][j] * rmb[1][j] + rma[2][j] * rmb[2][j];
    EXPECT_TRUE(Near(once[j], s));
    EXPECT_TRUE(Near(c->data[j], 2 * s));
  }
  Matrix_free(ma), Matrix_free(mb), Vector_free(c);

  const int bins = 161;
  ComplexMatrix *ca = RandCMatrix(3, bins), *cb = RandCMatrix(3, bins);
  // The accumulator starts from random values this time, so the reference includes them and a
  // kernel that cleared its output would fail.
  ComplexVector* acc = RandCVector(bins);
  auto rca = Snap(ca), rcb = Snap(cb);
  auto racc = Snap(acc);
  // Neither factor is conjugated: the terms are plain products, unlike those of the correlation
  // updates.
  BLAS_entryMultiplySumRows_cmcm(ca, cb, acc);
  for (int k = 0; k < bins; ++k)
    EXPECT_TRUE(Near(acc->data[k], racc[k] + rca[0][k] * rcb[0][k] + rca[1][k] * rcb[1][k] +
                                       rca[2][k] * rcb[2][k]));
  ComplexMatrix_free(ca), ComplexMatrix_free(cb), ComplexVector_free(acc);

  ComplexTensor3 *ta = RandTensor(2, 3, bins), *tb = RandTensor(2, 3, bins);
  ComplexMatrix* out = RandCMatrix(3, bins);
  auto rta = Snap(ta), rtb = Snap(tb);
  auto rout = Snap(out);
  // The sum runs over the first tensor index, so two 2 x 3 x bins tensors collapse to 3 x bins.
  BLAS_entryMultiplySumRows_ctct(ta, tb, out);
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < bins; ++k)
      EXPECT_TRUE(Near(out->data[j][k],
                       rout[j][k] + rta[0][j][k] * rtb[0][j][k] + rta[1][j][k] * rtb[1][j][k]));
  ComplexTensor3_free(ta), ComplexTensor3_free(tb), ComplexMatrix_free(out);
}

// ---- Filters across blocks ----------------------------------------------------------

TEST(LinalgBlas, EmphasisFiltersCarryStateAcrossCalls) {
  // Two blocks through the kernels equal one long block through a scalar filter.
  for (int n : {1, 4, 5, 7, 161}) {
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(testing::Message() << n << (in_place ? " in place" : ""));
      Vector *x1 = RandVector(n), *x2 = RandVector(n);
      // Both blocks are joined before any filtering, because the in-place runs overwrite x1 and
      // x2.
      std::vector<double> input = Snap(x1);
      auto second = Snap(x2);
      input.insert(input.end(), second.begin(), second.end());
      const float coef = 0.97f;
      Vector* y1 = in_place ? x1 : RandVector(n);
      Vector* y2 = in_place ? x2 : RandVector(n);
      float state = BLAS_preemphasis(x1, y1, coef, 0.25f);
      // The state handed on is the last input sample, not the last output. In place, the kernel
      // has to save that sample before it is overwritten. For n = 1 it is the sole sample.
      EXPECT_EQ(static_cast<float>(input[n - 1]), state);
      state = BLAS_preemphasis(x2, y2, coef, state);
      EXPECT_EQ(static_cast<float>(input[2 * n - 1]), state);
      for (int i = 0; i < 2 * n; ++i) {
        // Sample 0 uses the initial state 0.25. Sample n takes its predecessor from the first
        // block, so a state lost between the two calls shows up there.
        const double prev = i == 0 ? 0.25 : input[i - 1];
        const float got = i < n ? y1->data[i] : y2->data[i - n];
        EXPECT_TRUE(Near(got, input[i] - coef * prev)) << i;
      }
      // De-emphasis inverts pre-emphasis when its state follows the output.
      float de = BLAS_deemphasis(y1, y1, coef, 0.25f);
      // De-emphasis returns its last output, because each sample is built on the restored one
      // before it. The call also runs in place, with the same initial state 0.25 as the forward
      // filter.
      EXPECT_EQ(y1->data[n - 1], de);
      de = BLAS_deemphasis(y2, y2, coef, de);
      for (int i = 0; i < 2 * n; ++i) {
        const float got = i < n ? y1->data[i] : y2->data[i - n];
        // The bound is wider than for the forward filter, as rounding errors feed back through the
        // recursion and add up.
        EXPECT_TRUE(Near(got, input[i], 1e-4)) << i;
      }
      Vector_free(x1), Vector_free(x2);
      if (!in_place) Vector_free(y1), Vector_free(y2);
    }
  }
  Vector* v = nullptr;
  ASSERT_EQ(RET_OK, Vector_init(4, 0, &v));
  Vector_fill(v, 1.0f);
  // The first output is 1 - 0.97 * 0 = 1 and the later ones are 1 - 0.97 = 0.03. The returned
  // state is the last input, still 1 although the vector has been overwritten.
  EXPECT_EQ(1.0f, BLAS_preemphasis(v, v, 0.97f, 0.0f));
  EXPECT_EQ(1.0f, v->data[0]);
  for (int i = 1; i < 4; ++i) EXPECT_NEAR(0.03f, v->data[i], 1e-6);  // 1 - 0.97f in float
  Vector_free(v);
  ASSERT_EQ(RET_OK, Vector_init(3, 0, &v));
  // The other two elements are zero from initialisation, so this is an impulse: with coefficient
  // 0.5 the output is 1, 0.5, 0.25 and the last value is returned.
  v->data[0] = 1.0f;
  EXPECT_EQ(0.25f, BLAS_deemphasis(v, v, 0.5f, 0.0f));
  EXPECT_EQ(0.5f, v->data[1]);
  Vector_free(v);
}

// ---- Fatal preconditions -------------------------------------------------------------

TEST(LinalgBlasDeathTest, ShapePreconditionsNameKernelFileAndExpression) {
  // In this style the child process starts the test binary afresh instead of continuing from a
  // bare fork, which keeps it reliable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Matrix* w = RandMatrix(3, 4);
  Vector *x = RandVector(4), *y = RandVector(2);
  // y has 2 elements for 3 rows. The message repeats the asserted expression, so renaming a kernel
  // parameter means changing the pattern; the line number is matched loosely and may move.
  EXPECT_DEATH(BLAS_multiply_mv(w, x, y),
               "BLAS_multiply_mv: BLAS:[0-9]+: assertion failed: "
               "w->numrows == y->size && w->numcols == x->size");
  // The row counts agree and 4 columns meet 5, so the column check is the one that fires.
  Matrix* other = RandMatrix(3, 5);
  EXPECT_DEATH(BLAS_add_mm(w, other, w), "BLAS_add_mm: BLAS:[0-9]+: .*a->numcols == b->numcols");
  Vector* avg = RandVector(3);
  // alpha and v have 4 elements and avg has 3. The call dies in a child process, so the containers
  // remain usable here and are freed below.
  EXPECT_DEATH(BLAS_update_vv(x, avg, nullptr, x, x),
               "BLAS_update_vv: .*avgv->size == alpha->size");
  Matrix_free(w), Matrix_free(other), Vector_free(x), Vector_free(y), Vector_free(avg);
}
