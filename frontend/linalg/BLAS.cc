/*
 * Does single-precision arithmetic on real and complex vectors, matrices and three-dimensional
 * tensors whose rows are padded to whole groups of four elements. Element-wise routines hand a
 * small lambda to map_groups or a cmap helper, which loads a whole group before storing it and so
 * also computes values in the padding lanes. Sums that run across whole groups therefore zero the
 * padding of their inputs first, which is why they take non-const arguments. Results go into
 * containers the caller has already sized. No routine keeps anything between calls: the two
 * filters at the end return a state value that the caller passes in with the next block.
 */
#include "frontend/linalg/BLAS.h"

#include <cmath>
#include <cstdio>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frontend/linalg/linalg_assert.h"

namespace {

// Fused multiply-add where the processor has one, else multiply then add.
inline float fmadd(float a, float b, float c) {
#if defined(__FP_FAST_FMAF)
  // The fused form rounds once and the plain form twice, so sums built on this can differ in their
  // last bits between processors. Exact comparisons of results across builds are not meaningful.
  return std::fma(a, b, c);
#else
  return a * b + c;
#endif
}

inline float cabs2(ComplexFloat a) { return a.real * a.real + a.imag * a.imag; }

// Runs op over whole four-element groups of n (a multiple of four) outputs:
// the four results of a group are computed from the inputs before any of
// them is stored, so outputs may be the same arrays as inputs.
template <typename T, typename Op>
inline void map_groups(T* out, int n, Op op) {
  for (int g = 0; g < n; g += kLinalgGroupSize) {
    // Holding the four results here is what lets a caller work in place. It covers identical
    // arrays, not shifted ones: with out four elements ahead of an input, the first group's store
    // would change what the second group reads.
    T r[kLinalgGroupSize];
    for (int l = 0; l < kLinalgGroupSize; ++l) r[l] = op(g + l);
    for (int l = 0; l < kLinalgGroupSize; ++l) out[g + l] = r[l];
  }
}

// Complex groups are de-interleaved into four real and four imaginary lanes
// on load and interleaved again on store.
inline void load_group(const ComplexFloat* p, float* re, float* im) {
  for (int l = 0; l < kLinalgGroupSize; ++l) {
    re[l] = p[l].real;
    im[l] = p[l].imag;
  }
}
inline void store_group(ComplexFloat* p, const float* re, const float* im) {
  for (int l = 0; l < kLinalgGroupSize; ++l) {
    p[l].real = re[l];
    p[l].imag = im[l];
  }
}

// Complex group maps over n (a multiple of four) outputs. op(k, inputs...,
// out_re, out_im) computes element k from the de-interleaved input lanes; all
// loads of a group precede its stores, so outputs may alias inputs.
template <typename Op>
inline void cmap1(const ComplexFloat* a, ComplexFloat* o, int n, Op op) {
  for (int g = 0; g < n; g += kLinalgGroupSize) {
    float ar[4], ai[4], rr[4], ri[4];
    load_group(a + g, ar, ai);
    // op returns its result through the last two references, so it must set both for every lane;
    // rr and ri are not initialised before the call.
    for (int l = 0; l < kLinalgGroupSize; ++l) op(g + l, ar[l], ai[l], rr[l], ri[l]);
    store_group(o + g, rr, ri);
  }
}

template <typename Op>
inline void cmap2(const ComplexFloat* a, const ComplexFloat* b, ComplexFloat* o, int n, Op op) {
  for (int g = 0; g < n; g += kLinalgGroupSize) {
    float ar[4], ai[4], br[4], bi[4], rr[4], ri[4];
    load_group(a + g, ar, ai);
    load_group(b + g, br, bi);
    for (int l = 0; l < kLinalgGroupSize; ++l) op(g + l, ar[l], ai[l], br[l], bi[l], rr[l], ri[l]);
    store_group(o + g, rr, ri);
  }
}

// The third input is what makes running sums possible: callers pass the output array as a as well,
// and op adds the product of b and c to it.
template <typename Op>
inline void cmap3(const ComplexFloat* a, const ComplexFloat* b, const ComplexFloat* c,
                  ComplexFloat* o, int n, Op op) {
  for (int g = 0; g < n; g += kLinalgGroupSize) {
    float ar[4], ai[4], br[4], bi[4], cr[4], ci[4], rr[4], ri[4];
    load_group(a + g, ar, ai);
    load_group(b + g, br, bi);
    load_group(c + g, cr, ci);
    for (int l = 0; l < kLinalgGroupSize; ++l) {
      op(g + l, ar[l], ai[l], br[l], bi[l], cr[l], ci[l], rr[l], ri[l]);
    }
    store_group(o + g, rr, ri);
  }
}

// Real output from one complex input: op(k, re, im) -> float.
template <typename Op>
inline void cmap_real(const ComplexFloat* a, float* o, int n, Op op) {
  for (int g = 0; g < n; g += kLinalgGroupSize) {
    float ar[4], ai[4], r[4];
    load_group(a + g, ar, ai);
    for (int l = 0; l < kLinalgGroupSize; ++l) r[l] = op(g + l, ar[l], ai[l]);
    for (int l = 0; l < kLinalgGroupSize; ++l) o[g + l] = r[l];
  }
}

// Length in elements including padding, not the logical size: a vector of 6 held in two groups
// gives 8. Every array used with such a count must have storage up to that length.
inline int raw(const Vector* v) { return v->neonSize * kLinalgGroupSize; }
inline int raw(const ComplexVector* v) { return v->neonSize * kLinalgGroupSize; }
inline int raw(const Matrix* m) { return m->numNeonColumns * kLinalgGroupSize; }
inline int raw(const ComplexMatrix* m) { return m->numNeonColumns * kLinalgGroupSize; }
inline int raw(const ComplexTensor3* t) { return t->neonDepth * kLinalgGroupSize; }

// Zeros the lanes from size to the end of the last group.
inline void clear_padding(float* x, int size) {
  // Example: with size 6 the last group ends at 8, so elements 6 and 7 become zero. A size that is
  // already a multiple of four leaves nothing to clear.
  const int end = linalg_groups(size) * kLinalgGroupSize;
  for (int i = size; i < end; ++i) x[i] = 0.0f;
}
inline void clear_padding(ComplexFloat* x, int size) {
  const int end = linalg_groups(size) * kLinalgGroupSize;
  for (int i = size; i < end; ++i) x[i] = ComplexFloat{0.0f, 0.0f};
}

// The pairing of the lanes, 0 with 2 and 1 with 3, is part of the numeric result, because float
// addition is not associative. Another order could change the last bits of every sum and norm
// built on it.
inline float combine_lanes(const float* acc) { return (acc[0] + acc[2]) + (acc[1] + acc[3]); }

// Four-lane sum of the first n (whole groups) values of x.
inline float lane_sum(const float* x, int n) {
  // Lane l collects elements l, l + 4, l + 8 and so on. The values 1 to 8 give the lanes 6, 8, 10
  // and 12, which combine to (6 + 10) + (8 + 12) = 36.
  float acc[kLinalgGroupSize] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int g = 0; g < n; g += kLinalgGroupSize) {
    for (int l = 0; l < kLinalgGroupSize; ++l) acc[l] += x[g + l];
  }
  return combine_lanes(acc);
}

// Four-lane sum of squares (fused).
inline float lane_sum_squares(const float* x, int n) {
  float acc[kLinalgGroupSize] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int g = 0; g < n; g += kLinalgGroupSize) {
    for (int l = 0; l < kLinalgGroupSize; ++l) acc[l] = fmadd(x[g + l], x[g + l], acc[l]);
  }
  return combine_lanes(acc);
}

// Four-lane sum of |z|^2 (fused).
inline float lane_sum_abs2(const ComplexFloat* x, int n) {
  float acc[kLinalgGroupSize] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int g = 0; g < n; g += kLinalgGroupSize) {
    for (int l = 0; l < kLinalgGroupSize; ++l) {
      // The real and the imaginary square go into the same lane one after the other, each with its
      // own fused step, so one lane holds the energy of every fourth complex element.
      acc[l] = fmadd(x[g + l].real, x[g + l].real, acc[l]);
      acc[l] = fmadd(x[g + l].imag, x[g + l].imag, acc[l]);
    }
  }
  return combine_lanes(acc);
}

}  // namespace

// ---- Plain arrays --------------------------------------------------------

void BLAS_fill_fv(float* x, int n, float value) {
  for (int i = 0; i < n; ++i) x[i] = value;
}

void BLAS_print_iv(const int* x, int n) {
  for (int i = 0; i < n; ++i) std::printf("%d ", x[i]);
  std::printf("\n");
}

void BLAS_print_fv(const float* x, int n) {
  for (int i = 0; i < n; ++i) std::printf("%f ", x[i]);
  std::printf("\n");
}

// Finds the largest value and the index of its first occurrence; either output pointer may be
// null. An empty array, or one holding nothing but NaN, gives index -1 and the starting value. The
// vector path and the plain loop must agree on ties, NaN and that no-result case.
void BLAS_max_fv(const float* x, int n, int* index, float* value) {
  // The lowest finite float. The comparisons are strict, so an element equal to it, or negative
  // infinity, is not picked and leaves the index at -1.
  constexpr float kStart = -3.4028235e38f;
  float best = kStart;
  int best_index = -1;
#if defined(__SSE2__)
  // Two vector passes: the largest value (maxps keeps the running value for
  // a NaN input, as the comparison below does), then the first element equal
  // to it, which is the element the one-by-one search settles on.
  if (n >= 16) {
    __m128 m0 = _mm_set1_ps(kStart), m1 = m0;
    int i = 0;
    // Takes eight elements a turn as long as a full eight remain. For n = 21 it covers 0 to 15 and
    // leaves i at 16, where the one-by-one loop below goes on to 20.
    for (; i + 8 <= n; i += 8) {
      m0 = _mm_max_ps(_mm_loadu_ps(x + i), m0);
      m1 = _mm_max_ps(_mm_loadu_ps(x + i + 4), m1);
    }
    float lanes[8];
    _mm_storeu_ps(lanes, m0);
    _mm_storeu_ps(lanes + 4, m1);
    // The lanes cannot hold NaN here: both registers start from a number and keep their running
    // value when the loaded element is NaN.
    for (float v : lanes) {
      if (v > best) best = v;
    }
    for (; i < n; ++i) {
      if (x[i] > best) best = x[i];
    }
    // Without this test an array of NaN would match nothing in the second pass, and the search for
    // the tail element would run past the end. Once best has risen above the start, an equal
    // element is certain to exist.
    if (best > kStart) {
      const __m128 b = _mm_set1_ps(best);
      for (i = 0; i + 4 <= n; i += 4) {
        const int hits = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(x + i), b));
        if (hits != 0) {
          // Bit l of the mask stands for lane l, so the lowest set bit is the earliest match. With
          // i = 8 and hits = 0b1100, two trailing zeros move i to 10.
          i += __builtin_ctz(static_cast<unsigned>(hits));
          break;
        }
      }
      while (!(x[i] == best)) ++i;  // in the tail: the value is there
      best_index = i;
      // Positive and negative zero compare equal, so the first match may carry the other sign than
      // the value the vector pass kept. Reading the element back returns what the plain loop
      // would.
      best = x[i];
    }
    if (index != nullptr) *index = best_index;
    if (value != nullptr) *value = best;
    return;
  }
#endif
  for (int i = 0; i < n; ++i) {
    if (x[i] > best) {
      best = x[i];
      best_index = i;
    }
  }
  if (index != nullptr) *index = best_index;
  if (value != nullptr) *value = best;
}

int BLAS_sum_iv(const int* x, int n) {
  int sum = 0;
  for (int i = 0; i < n; ++i) sum += x[i];
  return sum;
}

float BLAS_sum_fv(const float* x, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += x[i];
  return sum;
}

// An empty array divides zero by zero and gives NaN, which BLAS_meanVar_fv then passes on as its
// mean.
float BLAS_mean_fv(const float* x, int n) { return BLAS_sum_fv(x, n) / static_cast<float>(n); }

// Takes two passes, since the deviations need the finished mean. The variance divides by n rather
// than n - 1: the values 1 and 3 give a mean of 2 and a variance of (1 + 1) / 2 = 1. Either output
// may be null, and without a variance pointer the second pass is skipped.
void BLAS_meanVar_fv(const float* x, int n, float* mean, float* variance) {
  const float m = BLAS_mean_fv(x, n);
  if (mean != nullptr) *mean = m;
  if (variance != nullptr) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += (x[i] - m) * (x[i] - m);
    *variance = sum / static_cast<float>(n);
  }
}

// ---- Reductions and norms ------------------------------------------------

float BLAS_sum_v(Vector* v) {
  // The element-wise routines leave arbitrary results in the padding; BLAS_entryInv_v, for
  // instance, turns a zero there into 1 / eps. Without this clearing, such values would enter the
  // sum below.
  clear_padding(v->data, v->size);
  return lane_sum(v->data, raw(v));
}

// Stops at numcols in each row, so the padding neither matters nor gets changed and the matrix can
// stay const. It adds one element after another, so its rounding can differ from that of the
// four-lane sums.
float BLAS_sum_m(const Matrix* m) {
  float sum = 0.0f;
  for (int i = 0; i < m->numrows; ++i) {
    for (int j = 0; j < m->numcols; ++j) sum += m->data[i][j];
  }
  return sum;
}

float BLAS_normL1_m(const Matrix* m) {
  float sum = 0.0f;
  for (int i = 0; i < m->numrows; ++i) {
    for (int j = 0; j < m->numcols; ++j) sum += std::fabs(m->data[i][j]);
  }
  return sum;
}

float BLAS_normSquare_cm(const ComplexMatrix* cm) {
  float sum = 0.0f;
  for (int i = 0; i < cm->numrows; ++i) {
    for (int j = 0; j < cm->numcols; ++j) sum += cabs2(cm->data[i][j]);
  }
  return sum;
}

float BLAS_rowNormL1_m(const Matrix* m, int i) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  float sum = 0.0f;
  for (int j = 0; j < m->numcols; ++j) sum += std::fabs(m->data[i][j]);
  return sum;
}

// Uses one running sum in column order, whereas BLAS_rowsNormSquare_m uses four lanes. For the
// same row the two can differ in the last bits.
float BLAS_rowNormSquare_m(const Matrix* m, int i) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  const float* row = m->data[i];
  float sum = 0.0f;
  for (int j = 0; j < m->numcols; ++j) sum = fmadd(row[j], row[j], sum);
  return sum;
}

float BLAS_rowNormSquare_cm(ComplexMatrix* cm, int i) {
  LINALG_ASSERT(i >= 0 && i < cm->numrows);
  clear_padding(cm->data[i], cm->numcols);
  return lane_sum_abs2(cm->data[i], raw(cm));
}

void BLAS_rowsNormL1_m(const Matrix* m, Vector* result) {
  LINALG_ASSERT(result->size == m->numrows);
  for (int i = 0; i < m->numrows; ++i) {
    float sum = 0.0f;
    for (int j = 0; j < m->numcols; ++j) sum += std::fabs(m->data[i][j]);
    result->data[i] = sum;
  }
}

// Gives one squared norm per row, so result needs room for numrows values. The matrix elements
// within numcols stay as they are, but the padding of each row is overwritten with zeros.
void BLAS_rowsNormSquare_m(Matrix* m, Vector* result) {
  for (int i = 0; i < m->numrows; ++i) {
    clear_padding(m->data[i], m->numcols);
    result->data[i] = lane_sum_squares(m->data[i], raw(m));
  }
}

void BLAS_rowsNormSquare_cm(ComplexMatrix* cm, Vector* result) {
  for (int i = 0; i < cm->numrows; ++i) {
    clear_padding(cm->data[i], cm->numcols);
    result->data[i] = lane_sum_abs2(cm->data[i], raw(cm));
  }
}

// Adds the rows to each other, which leaves one total per column: rows {1, 2} and {3, 4} give {4,
// 6}. The first row is copied rather than added, so earlier contents of result do not count, but
// the matrix must have at least one row.
void BLAS_sumRows_m(const Matrix* m, Vector* result) {
  const int n = raw(m);
  float* out = result->data;
  map_groups(out, n, [&](int j) { return m->data[0][j]; });
  for (int i = 1; i < m->numrows; ++i) {
    const float* row = m->data[i];
    map_groups(out, n, [&](int j) { return out[j] + row[j]; });
  }
}

// Adds along each row, which leaves one total per row: rows {1, 2} and {3, 4} give {3, 7}. It is
// the counterpart of BLAS_sumRows_m.
void BLAS_sumColumns_m(Matrix* m, Vector* result) {
  for (int i = 0; i < m->numrows; ++i) {
    clear_padding(m->data[i], m->numcols);
    result->data[i] = lane_sum(m->data[i], raw(m));
  }
}

// The length of a sets the range, so b must hold at least as many groups. The padding of both is
// zeroed first; otherwise a product of two leftover values could enter the result.
float BLAS_innerProduct_vv(Vector* a, Vector* b) {
  clear_padding(a->data, a->size);
  clear_padding(b->data, a->size);
  const int n = raw(a);
  const float* x = a->data;
  const float* y = b->data;
  float acc[kLinalgGroupSize] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int g = 0; g < n; g += kLinalgGroupSize) {
    for (int l = 0; l < kLinalgGroupSize; ++l) acc[l] = fmadd(x[g + l], y[g + l], acc[l]);
  }
  return combine_lanes(acc);
}

// ---- Spectra and normalisation -------------------------------------------

void BLAS_absSquare_cv(const ComplexVector* cv, Vector* v) {
  cmap_real(cv->data, v->data, raw(v), [](int, float re, float im) { return re * re + im * im; });
}

void BLAS_absSquare_cm(const ComplexMatrix* cm, Matrix* m) {
  for (int i = 0; i < m->numrows; ++i) {
    cmap_real(cm->data[i], m->data[i], raw(m),
              [](int, float re, float im) { return re * re + im * im; });
  }
}

void BLAS_absSquareRow_cm(const ComplexMatrix* cm, int i, Vector* v) {
  cmap_real(cm->data[i], v->data, raw(v),
            [](int, float re, float im) { return re * re + im * im; });
}

// Natural logarithm of the squared magnitude, not of the magnitude. A positive floor keeps a
// silent bin finite: with 1e-6 a zero bin gives about -13.8. The value returned is the last
// element of v, so the size must be at least 1.
float BLAS_logSpectrum_cv(const ComplexVector* cv, Vector* v, float floor) {
  LINALG_ASSERT(cv->size == v->size);
  for (int i = 0; i < v->size; ++i) v->data[i] = std::log(cabs2(cv->data[i]) + floor);
  return v->data[v->size - 1];
}

void BLAS_logSpectrum_cm(const ComplexMatrix* cm, Matrix* m, float floor) {
  LINALG_ASSERT(cm->numrows == m->numrows && cm->numcols == m->numcols);
  for (int i = 0; i < m->numrows; ++i) {
    for (int j = 0; j < m->numcols; ++j) m->data[i][j] = std::log(cabs2(cm->data[i][j]) + floor);
  }
}

void BLAS_normalize_cv(const ComplexVector* v, ComplexVector* u) {
  LINALG_ASSERT(v->size == u->size);
  float sum = 0.0f;
  for (int i = 0; i < v->size; ++i) sum += cabs2(v->data[i]);
  const float norm = std::sqrt(sum);
  // Written as a negated comparison so that a NaN norm returns here too. In that case, or for a
  // norm below 1e-6, u keeps its earlier contents, so a caller cannot take it to have unit length
  // after every call.
  if (!(norm >= 1e-6f)) return;
  for (int i = 0; i < v->size; ++i) {
    u->data[i] = ComplexFloat{v->data[i].real / norm, v->data[i].imag / norm};
  }
}

void BLAS_normalizeColumns_cm(const ComplexMatrix* cm, ComplexMatrix* out) {
  for (int j = 0; j < cm->numcols; ++j) {
    float sum = 0.0f;
    for (int i = 0; i < cm->numrows; ++i) sum += cabs2(cm->data[i][j]);
    const float norm = std::sqrt(sum);
    const bool scale = std::isfinite(norm) && norm >= 1e-6f;
    for (int i = 0; i < cm->numrows; ++i) {
      const ComplexFloat z = cm->data[i][j];
      out->data[i][j] = scale ? ComplexFloat{z.real / norm, z.imag / norm} : z;
    }
  }
}

// Keeps the phase of each off-diagonal entry and brings its magnitude close to 1. It reads entries
// above the diagonal and derives the lower ones as their conjugates, so in may equal out. Where
// rows and columns differ in number, the smaller count bounds the square part that is filled.
void BLAS_phat_ct(const ComplexTensor3* in, ComplexTensor3* out, float eps) {
  const int n = in->numrows < in->numcols ? in->numrows : in->numcols;
  const int depth = raw(out);
  for (int i = 0; i < n; ++i) {
    map_groups(out->data[i][i], depth, [](int) { return ComplexFloat{1.0f, 0.0f}; });
    for (int j = i + 1; j < n; ++j) {
      const ComplexFloat* z = in->data[i][j];
      ComplexFloat* upper = out->data[i][j];
      ComplexFloat* lower = out->data[j][i];
      for (int g = 0; g < depth; g += kLinalgGroupSize) {
        float re[4], im[4], neg[4];
        load_group(z + g, re, im);
        for (int l = 0; l < kLinalgGroupSize; ++l) {
          // eps keeps a zero bin finite, so it comes out as zero instead of NaN, and it also pulls
          // weak bins below magnitude 1. With a negligible eps, 3 + 4i gives inv = 0.2, hence 0.6
          // + 0.8i above the diagonal and 0.6 - 0.8i below.
          const float inv = 1.0f / (eps + std::sqrt(re[l] * re[l] + im[l] * im[l]));
          re[l] *= inv;
          im[l] *= inv;
          neg[l] = -im[l];
        }
        store_group(upper + g, re, im);
        store_group(lower + g, re, neg);
      }
    }
  }
}

// ---- Element-wise arithmetic ---------------------------------------------

void BLAS_add_vv(const Vector* a, const Vector* b, Vector* out) {
  const float* x = a->data;
  const float* y = b->data;
  map_groups(out->data, raw(out), [&](int k) { return x[k] + y[k]; });
}

void BLAS_add_mm(const Matrix* a, const Matrix* b, Matrix* out) {
  LINALG_ASSERT(a->numrows == b->numrows && a->numcols == b->numcols);
  LINALG_ASSERT(a->numrows == out->numrows && a->numcols == out->numcols);
  for (int i = 0; i < out->numrows; ++i) {
    const float* x = a->data[i];
    const float* y = b->data[i];
    map_groups(out->data[i], raw(out), [&](int k) { return x[k] + y[k]; });
  }
}

void BLAS_add_cvcv(const ComplexVector* a, const ComplexVector* b, ComplexVector* out) {
  cmap2(a->data, b->data, out->data, raw(out),
        [](int, float ar, float ai, float br, float bi, float& rr, float& ri) {
          rr = ar + br;
          ri = ai + bi;
        });
}

void BLAS_add_cmcm(const ComplexMatrix* a, const ComplexMatrix* b, ComplexMatrix* out) {
  for (int i = 0; i < out->numrows; ++i) {
    cmap2(a->data[i], b->data[i], out->data[i], raw(out),
          [](int, float ar, float ai, float br, float bi, float& rr, float& ri) {
            rr = ar + br;
            ri = ai + bi;
          });
  }
}

void BLAS_subtract_cvcv(const ComplexVector* a, const ComplexVector* b, ComplexVector* out) {
  cmap2(a->data, b->data, out->data, raw(out),
        [](int, float ar, float ai, float br, float bi, float& rr, float& ri) {
          rr = ar - br;
          ri = ai - bi;
        });
}

void BLAS_subtract_cmcm(const ComplexMatrix* a, const ComplexMatrix* b, ComplexMatrix* out) {
  for (int i = 0; i < out->numrows; ++i) {
    cmap2(a->data[i], b->data[i], out->data[i], raw(out),
          [](int, float ar, float ai, float br, float bi, float& rr, float& ri) {
            rr = ar - br;
            ri = ai - bi;
          });
  }
}

void BLAS_subtract_ctct(const ComplexTensor3* a, const ComplexTensor3* b, ComplexTensor3* out) {
  for (int i = 0; i < out->numrows; ++i) {
    for (int j = 0; j < out->numcols; ++j) {
      cmap2(a->data[i][j], b->data[i][j], out->data[i][j], raw(out),
            [](int, float ar, float ai, float br, float bi, float& rr, float& ri) {
              rr = ar - br;
              ri = ai - bi;
            });
    }
  }
}

// The number of groups comes from the input here, while BLAS_add_vv and BLAS_multiply_scv take it
// from the output. y must have room for all of the groups of x.
void BLAS_multiply_sv(const Vector* x, Vector* y, float s) {
  const float* in = x->data;
  map_groups(y->data, raw(x), [&](int k) { return s * in[k]; });
}

void BLAS_multiply_sm(const Matrix* x, Matrix* y, float s) {
  for (int i = 0; i < x->numrows; ++i) {
    const float* in = x->data[i];
    map_groups(y->data[i], raw(x), [&](int k) { return s * in[k]; });
  }
}

void BLAS_multiply_scv(const ComplexVector* x, ComplexVector* y, float s) {
  cmap1(x->data, y->data, raw(y), [s](int, float ar, float ai, float& rr, float& ri) {
    rr = s * ar;
    ri = s * ai;
  });
}

void BLAS_multiply_scm(const ComplexMatrix* x, ComplexMatrix* y, float s) {
  for (int i = 0; i < y->numrows; ++i)
    cmap1(x->data[i], y->data[i], raw(y), [s](int, float ar, float ai, float& rr, float& ri) {
      rr = s * ar;
      ri = s * ai;
    });
}

void BLAS_multiply_sct(const ComplexTensor3* x, ComplexTensor3* y, float s) {
  for (int i = 0; i < x->numrows; ++i) {
    for (int j = 0; j < x->numcols; ++j)
      cmap1(x->data[i][j], y->data[i][j], raw(x),
            [s](int, float ar, float ai, float& rr, float& ri) {
              rr = s * ar;
              ri = s * ai;
            });
  }
}

void BLAS_entryMultiply_vv(const Vector* a, const Vector* b, Vector* out) {
  const float* x = a->data;
  const float* y = b->data;
  map_groups(out->data, raw(out), [&](int k) { return x[k] * y[k]; });
}

// Applies one real factor to both parts of each bin. The factor is fetched by index k inside the
// lambda because cmap1 splits up only its complex input.
void BLAS_entryMultiply_vcv(const Vector* a, const ComplexVector* b, ComplexVector* out) {
  const float* x = a->data;
  cmap1(b->data, out->data, raw(out), [x](int k, float br, float bi, float& rr, float& ri) {
    rr = x[k] * br;
    ri = x[k] * bi;
  });
}

void BLAS_entryMultiply_cvcv(const ComplexVector* a, const ComplexVector* b, ComplexVector* out) {
  cmap2(a->data, b->data, out->data, raw(out),
        [](int, float ar, float ai, float br, float bi, float& rr, float& ri) {
          rr = ar * br - ai * bi;
          ri = ar * bi + ai * br;
        });
}

// Multiplies a by the conjugate of b, so the argument order sets the sign of the imaginary part.
// For a = 1 + 2i and b = 3 + 4i the result is 11 + 2i; swapping them gives 11 - 2i. The plain
// product of the two is -5 + 10i.
void BLAS_entryMultiplyConj_cvcv(const ComplexVector* a, const ComplexVector* b,
                                 ComplexVector* out) {
  cmap2(a->data, b->data, out->data, raw(out),
        [](int, float ar, float ai, float br, float bi, float& rr, float& ri) {
          rr = ar * br + ai * bi;
          ri = ai * br - ar * bi;
        });
}

// The first argument is the addend and the other two are the factors: out = a + b * e. With a = 1,
// b = 2 and e = 3 an element becomes 7.
void BLAS_entryMultiplyAdd_vvv(const Vector* a, const Vector* b, const Vector* e, Vector* out) {
  const float* x = a->data;
  const float* y = b->data;
  const float* z = e->data;
  map_groups(out->data, raw(out), [&](int k) { return fmadd(y[k], z[k], x[k]); });
}

// eps is added to every element, not used as a lower limit, so it shifts large values slightly as
// well. A zero with eps = 0.01 gives 100. An element equal to -eps would still divide by zero.
void BLAS_entryInv_v(const Vector* x, Vector* y, float eps) {
  const float* in = x->data;
  map_groups(y->data, raw(y), [&](int k) { return 1.0f / (in[k] + eps); });
}

void BLAS_entryInv_m(const Matrix* x, Matrix* y, float eps) {
  for (int i = 0; i < y->numrows; ++i) {
    const float* in = x->data[i];
    map_groups(y->data[i], raw(y), [&](int k) { return 1.0f / (in[k] + eps); });
  }
}

void BLAS_update_v(const Vector* a, const Vector* b, Vector* out, float alpha, float beta) {
  const float* x = a->data;
  const float* y = b->data;
  map_groups(out->data, raw(out), [&](int k) { return alpha * x[k] + beta * y[k]; });
}

void BLAS_update_m(const Matrix* a, const Matrix* b, Matrix* out, float alpha, float beta) {
  for (int i = 0; i < out->numrows; ++i) {
    const float* x = a->data[i];
    const float* y = b->data[i];
    map_groups(out->data[i], raw(out), [&](int k) { return alpha * x[k] + beta * y[k]; });
  }
}

// Smooths each element with its own weight: alpha applies to the running average and beta to the
// new value. A null beta stands for 1 - alpha, so with alpha = 0.9 an average of 10 and a new
// value of 20 give 9 + 2 = 11. result may be the same vector as avgv.
void BLAS_update_vv(const Vector* alpha, const Vector* avgv, const Vector* beta, const Vector* v,
                    Vector* result) {
  LINALG_ASSERT(avgv->size == alpha->size);
  if (beta != nullptr) LINALG_ASSERT(beta->size == alpha->size);
  LINALG_ASSERT(v->size == alpha->size);
  LINALG_ASSERT(result->size == alpha->size);
  const float* a = alpha->data;
  const float* m = avgv->data;
  const float* x = v->data;
  if (beta != nullptr) {
    const float* b = beta->data;
    map_groups(result->data, raw(result), [&](int k) { return a[k] * m[k] + b[k] * x[k]; });
  } else {
    map_groups(result->data, raw(result),
               [&](int k) { return a[k] * m[k] + (1.0f - a[k]) * x[k]; });
  }
}

// ---- Broadcast products ----------------------------------------------------

void BLAS_multiply_vm(const Vector* v, const Matrix* m, Matrix* out) {
  const float* s = v->data;
  for (int i = 0; i < out->numrows; ++i) {
    const float* x = m->data[i];
    map_groups(out->data[i], raw(out), [&](int k) { return s[k] * x[k]; });
  }
}

void BLAS_multiply_vcm(const Vector* v, const ComplexMatrix* cm, ComplexMatrix* out) {
  const float* s = v->data;
  for (int i = 0; i < out->numrows; ++i) {
    cmap1(cm->data[i], out->data[i], raw(out),
          [s](int k, float ar, float ai, float& rr, float& ri) {
            rr = s[k] * ar;
            ri = s[k] * ai;
          });
  }
}

void BLAS_multiply_cvcm(const ComplexVector* cv, const ComplexMatrix* cm, ComplexMatrix* out) {
  for (int i = 0; i < out->numrows; ++i) {
    cmap2(cv->data, cm->data[i], out->data[i], raw(out),
          [](int, float ar, float ai, float br, float bi, float& rr, float& ri) {
            rr = ar * br - ai * bi;
            ri = ar * bi + ai * br;
          });
  }
}

void BLAS_multiply_vct(const Vector* v, const ComplexTensor3* ct, ComplexTensor3* out) {
  const float* s = v->data;
  for (int i = 0; i < out->numrows; ++i) {
    for (int j = 0; j < out->numcols; ++j) {
      cmap1(ct->data[i][j], out->data[i][j], raw(out),
            [s](int k, float ar, float ai, float& rr, float& ri) {
              rr = s[k] * ar;
              ri = s[k] * ai;
            });
    }
  }
}

// ---- Contractions ----------------------------------------------------------

void BLAS_multiply_mv(const Matrix* w, const Vector* x, Vector* y) {
  LINALG_ASSERT(w->numrows == y->size && w->numcols == x->size);
  for (int i = 0; i < w->numrows; ++i) {
    const float* row = w->data[i];
    float acc = 0.0f;
    for (int j = 0; j < w->numcols; ++j) acc = fmadd(row[j], x->data[j], acc);
    y->data[i] = acc;
  }
}

void BLAS_multiplyAdd_mvv(const Matrix* w, const Vector* x, const Vector* b, Vector* y) {
  LINALG_ASSERT(w->numrows == y->size && w->numcols == x->size);
  LINALG_ASSERT(b->size == y->size);
  for (int i = 0; i < w->numrows; ++i) {
    const float* row = w->data[i];
    // The sum starts from the offset instead of adding it at the end, so it takes part in the
    // fused steps. b[i] is read before y[i] is written, which allows b and y to be the same
    // vector; x and y still have to differ.
    float acc = b->data[i];
    for (int j = 0; j < w->numcols; ++j) acc = fmadd(row[j], x->data[j], acc);
    y->data[i] = acc;
  }
}

namespace {

// r = a * b
inline void complex_product(int, float ar, float ai, float br, float bi, float& rr, float& ri) {
  rr = ar * br - ai * bi;
  ri = ar * bi + ai * br;
}

// r = o + a * b
inline void complex_product_add(int, float orr, float oi, float ar, float ai, float br, float bi,
                                float& rr, float& ri) {
  rr = orr + (ar * br - ai * bi);
  ri = oi + (ar * bi + ai * br);
}

// acc += sum_j a_j[g..g+3] * b_j[g..g+3] over the given pointer pairs.
template <typename A, typename B>
inline void accumulate_products(int count, A a_at, B b_at, int g, float* acc_re, float* acc_im) {
  // Clears both accumulators itself, so a caller can pass uninitialised arrays and gets the sum of
  // this one group and nothing carried over from the group before.
  for (int l = 0; l < kLinalgGroupSize; ++l) acc_re[l] = acc_im[l] = 0.0f;
  for (int j = 0; j < count; ++j) {
    float ar[4], ai[4], br[4], bi[4];
    load_group(a_at(j) + g, ar, ai);
    load_group(b_at(j) + g, br, bi);
    for (int l = 0; l < kLinalgGroupSize; ++l) {
      acc_re[l] += ar[l] * br[l] - ai[l] * bi[l];
      acc_im[l] += ar[l] * bi[l] + ai[l] * br[l];
    }
  }
}

}  // namespace

void BLAS_multiply_ctcm(const ComplexTensor3* t, const ComplexMatrix* x, ComplexMatrix* y) {
  // Streams over the bins: the first product initialises row i of y, the
  // others accumulate into it (y is distinct from t and x).
  const int depth = raw(t);
  // For each bin k this is a matrix-vector product, y[i][k] being the sum over j of t[i][j][k] *
  // x[j][k], without conjugation. The first product needs column 0 to exist, so t must have at
  // least one column.
  for (int i = 0; i < t->numrows; ++i) {
    ComplexFloat* out = y->data[i];
    cmap2(t->data[i][0], x->data[0], out, depth, complex_product);
    for (int j = 1; j < t->numcols; ++j) {
      cmap3(out, t->data[i][j], x->data[j], out, depth, complex_product_add);
    }
  }
}

// Multiplies the matrices of each bin independently, without conjugating either. out must be
// distinct from a and b, because its finished entries would otherwise replace factors that later
// entries still need. a needs at least one column, since the product with m = 0 initialises the
// sum.
void BLAS_multiply_ctct(const ComplexTensor3* a, const ComplexTensor3* b, ComplexTensor3* out) {
  const int depth = raw(out);
  for (int i = 0; i < out->numrows; ++i) {
    for (int j = 0; j < out->numcols; ++j) {
      ComplexFloat* o = out->data[i][j];
      cmap2(a->data[i][0], b->data[0][j], o, depth, complex_product);
      for (int m = 1; m < a->numcols; ++m) {
        cmap3(o, a->data[i][m], b->data[m][j], o, depth, complex_product_add);
      }
    }
  }
}

void BLAS_multiplySquare_ctcm(const ComplexTensor3* t, const ComplexMatrix* x, Matrix* y) {
  const int depth = raw(t);
  for (int i = 0; i < t->numrows; ++i) {
    ComplexFloat* const* row = t->data[i];
    float* out = y->data[i];
    // Goes group by group instead of streaming over the bins as BLAS_multiply_ctcm does: the
    // squared magnitude needs the complete complex sum, and the real output has no room for a
    // partial one.
    for (int g = 0; g < depth; g += kLinalgGroupSize) {
      float re[4], im[4];
      accumulate_products(
          t->numcols, [row](int j) { return row[j]; }, [x](int j) { return x->data[j]; }, g, re,
          im);
      for (int l = 0; l < kLinalgGroupSize; ++l) out[g + l] = re[l] * re[l] + im[l] * im[l];
    }
  }
}

void BLAS_entryMultiplySumRows_mm(const Matrix* a, const Matrix* b, Vector* c) {
  LINALG_ASSERT(a->numrows == b->numrows && a->numcols == b->numcols);
  LINALG_ASSERT(c->size == a->numcols);
  float* out = c->data;
  for (int i = 0; i < a->numrows; ++i) {
    const float* x = a->data[i];
    const float* y = b->data[i];
    // Adds to what c already holds. The caller must zero c to get a plain sum over the rows, or
    // can leave it to continue a sum over several calls.
    map_groups(out, raw(c), [&](int k) { return fmadd(x[k], y[k], out[k]); });
  }
}

// Accumulates the plain products, without conjugation, into out, which like the vector of
// BLAS_entryMultiplySumRows_mm is not cleared here.
void BLAS_entryMultiplySumRows_cmcm(const ComplexMatrix* a, const ComplexMatrix* b,
                                    ComplexVector* out) {
  for (int i = 0; i < a->numrows; ++i) {
    cmap3(
        out->data, a->data[i], b->data[i], out->data, raw(out),
        [](int, float orr, float oi, float xr, float xi, float yr, float yi, float& rr, float& ri) {
          rr = orr + (xr * yr - xi * yi);
          ri = oi + (xr * yi + xi * yr);
        });
  }
}

void BLAS_entryMultiplySumRows_ctct(const ComplexTensor3* a, const ComplexTensor3* b,
                                    ComplexMatrix* out) {
  // The sum runs over the first index i, and the second index j selects the output row. Each
  // result is added to the value already in out.
  for (int j = 0; j < a->numcols; ++j) {
    ComplexFloat* o = out->data[j];
    for (int i = 0; i < a->numrows; ++i) {
      cmap3(o, a->data[i][j], b->data[i][j], o, raw(out),
            [](int, float orr, float oi, float xr, float xi, float yr, float yi, float& rr,
               float& ri) {
              rr = orr + (xr * yr - xi * yi);
              ri = oi + (xr * yi + xi * yr);
            });
    }
  }
}

// Computes w^H * T * w for each bin, taking T to be Hermitian so that the result is real. Only the
// upper triangle and the real part of the diagonal are read. The sum for a group stays in local
// lanes until all pairs are in, so q is overwritten, not accumulated.
void BLAS_quadraticForm_ctcm(const ComplexTensor3* tc, const ComplexMatrix* mw, Vector* q) {
  LINALG_ASSERT(tc->numrows == tc->numcols);
  LINALG_ASSERT(tc->numrows == mw->numrows);
  LINALG_ASSERT(tc->depth == mw->numcols);
  LINALG_ASSERT(tc->depth == q->size);
  const int n = tc->numrows;
  const int depth = raw(q);
  for (int g = 0; g < depth; g += kLinalgGroupSize) {
    float acc[kLinalgGroupSize] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < n; ++i) {
      float wr[4], wi[4], tr[4], ti[4];
      load_group(mw->data[i] + g, wr, wi);
      load_group(tc->data[i][i] + g, tr, ti);
      for (int l = 0; l < kLinalgGroupSize; ++l)
        acc[l] = fmadd(wr[l] * wr[l] + wi[l] * wi[l], tr[l], acc[l]);
      // The entries ij and ji of a Hermitian matrix contribute conjugate terms, so one visit with
      // factor 2 covers both. With w = (1, i), a diagonal of ones and t_01 = 0.5i, p is i, the
      // term is -0.5, and the total is 1 + 1 - 2 * 0.5 = 1.
      for (int j = i + 1; j < n; ++j) {
        float vr[4], vi[4];
        load_group(mw->data[j] + g, vr, vi);
        load_group(tc->data[i][j] + g, tr, ti);
        for (int l = 0; l < kLinalgGroupSize; ++l) {
          // p = conj(w_i) * w_j; term = re(tc_ij * p)
          const float pr = wr[l] * vr[l] + wi[l] * vi[l];
          const float pi = wr[l] * vi[l] - wi[l] * vr[l];
          acc[l] = fmadd(2.0f, tr[l] * pr - ti[l] * pi, acc[l]);
        }
      }
    }
    for (int l = 0; l < kLinalgGroupSize; ++l) q->data[g + l] = acc[l];
  }
}

// ---- Recursive correlation updates ---------------------------------------

void BLAS_updateCorr_cv(const Vector* p, const ComplexVector* x, Vector* out, float alpha,
                        float beta) {
  const float* r = p->data;
  cmap_real(x->data, out->data, raw(out),
            [=](int k, float re, float im) { return alpha * r[k] + beta * (re * re + im * im); });
}

void BLAS_updateCorr_vcv(const Vector* alpha, const Vector* p, const Vector* beta,
                         const ComplexVector* x, Vector* out) {
  const float* a = alpha->data;
  const float* b = beta->data;
  const float* r = p->data;
  cmap_real(x->data, out->data, raw(out),
            [=](int k, float re, float im) { return a[k] * r[k] + b[k] * (re * re + im * im); });
}

// Smooths the cross term x * conj(y), so the phase of the estimate is that of x relative to y.
// Exchanging x and y would give conjugate new terms that no longer match the history in p.
void BLAS_updateCorr_cvcv(const ComplexVector* p, const ComplexVector* x, const ComplexVector* y,
                          ComplexVector* out, float alpha, float beta) {
  cmap3(p->data, x->data, y->data, out->data, raw(out),
        [=](int, float pr, float pi, float xr, float xi, float yr, float yi, float& rr, float& ri) {
          rr = alpha * pr + beta * (xr * yr + xi * yi);
          ri = alpha * pi + beta * (xi * yr - xr * yi);
        });
}

namespace {

// Shared body of updateCorr_cm / updateCorr_vcm: weights per bin from
// alpha_at(k) and beta_at(k). Reads only the upper triangle of r and writes
// both triangles, so r and out may be the same tensor.
template <typename Alpha, typename Beta>
void update_corr_hermitian(const ComplexTensor3* r, const ComplexMatrix* x, ComplexTensor3* out,
                           Alpha alpha_at, Beta beta_at) {
  const int n = x->numrows;
  const int depth = raw(out);
  for (int i = 0; i < n; ++i) {
    const ComplexFloat* xi = x->data[i];
    cmap2(r->data[i][i], xi, out->data[i][i], depth,
          [&](int k, float pr, float, float ur, float ui, float& rr, float& ri) {
            rr = alpha_at(k) * pr + beta_at(k) * (ur * ur + ui * ui);
            // The imaginary part is set to zero rather than smoothed, so whatever stood there in r
            // is dropped and the diagonal stays exactly real from one block to the next.
            ri = 0.0f;
          });
    for (int j = i + 1; j < n; ++j) {
      const ComplexFloat* xj = x->data[j];
      const ComplexFloat* rij = r->data[i][j];
      ComplexFloat* upper = out->data[i][j];
      ComplexFloat* lower = out->data[j][i];
      for (int g = 0; g < depth; g += kLinalgGroupSize) {
        float pr[4], pi[4], ur[4], ui[4], vr[4], vi[4], re[4], im[4], neg[4];
        load_group(rij + g, pr, pi);
        load_group(xi + g, ur, ui);
        load_group(xj + g, vr, vi);
        for (int l = 0; l < kLinalgGroupSize; ++l) {
          const float a = alpha_at(g + l);
          const float b = beta_at(g + l);
          // Adds x_i * conj(x_j) to the history. With an old value of 10, weights 0.9 and 0.1, x_i
          // = 1 + 2i and x_j = 3 + 4i, the upper entry becomes 9 + 0.1 * (11 + 2i) = 10.1 + 0.2i,
          // and the lower one 10.1 - 0.2i.
          re[l] = a * pr[l] + b * (ur[l] * vr[l] + ui[l] * vi[l]);
          im[l] = a * pi[l] + b * (ui[l] * vr[l] - ur[l] * vi[l]);
          neg[l] = -im[l];
        }
        store_group(upper + g, re, im);
        store_group(lower + g, re, neg);
      }
    }
  }
}

// Counterpart of update_corr_hermitian for two different signals: entry ij tracks x_i * conj(y_j).
// There is no symmetry to use, so every entry is computed from its own history, and the tensor
// need not be square. r and out may be the same tensor.
template <typename Alpha, typename Beta>
void update_corr_cross(const ComplexTensor3* r, const ComplexMatrix* x, const ComplexMatrix* y,
                       ComplexTensor3* out, Alpha alpha_at, Beta beta_at) {
  const int depth = raw(out);
  for (int i = 0; i < r->numrows; ++i) {
    for (int j = 0; j < r->numcols; ++j) {
      cmap3(r->data[i][j], x->data[i], y->data[j], out->data[i][j], depth,
            [&](int k, float pr, float pi, float ur, float ui, float vr, float vi, float& rr,
                float& ri) {
              const float a = alpha_at(k);
              const float b = beta_at(k);
              rr = a * pr + b * (ur * vr + ui * vi);
              ri = a * pi + b * (ui * vr - ur * vi);
            });
    }
  }
}

}  // namespace

void BLAS_updateCorr_cm(const ComplexTensor3* r, const ComplexMatrix* x, ComplexTensor3* out,
                        float alpha, float beta) {
  update_corr_hermitian(
      r, x, out, [alpha](int) { return alpha; }, [beta](int) { return beta; });
}

void BLAS_updateCorr_vcm(const Vector* alpha, const ComplexTensor3* r, const Vector* beta,
                         const ComplexMatrix* x, ComplexTensor3* out) {
  // The weights are looked up per bin, so each bin can have its own time constant. Both vectors
  // must hold as many groups as the depth of out, because the padding lanes read them too.
  const float* a = alpha->data;
  const float* b = beta->data;
  update_corr_hermitian(
      r, x, out, [a](int k) { return a[k]; }, [b](int k) { return b[k]; });
}

void BLAS_updateCorr_cmcm(const ComplexTensor3* r, const ComplexMatrix* x, const ComplexMatrix* y,
                          ComplexTensor3* out, float alpha, float beta) {
  update_corr_cross(
      r, x, y, out, [alpha](int) { return alpha; }, [beta](int) { return beta; });
}

void BLAS_updateCorr_vcmcm(const Vector* alpha, const ComplexTensor3* r, const Vector* beta,
                           const ComplexMatrix* x, const ComplexMatrix* y, ComplexTensor3* out) {
  const float* a = alpha->data;
  const float* b = beta->data;
  update_corr_cross(
      r, x, y, out, [a](int k) { return a[k]; }, [b](int k) { return b[k]; });
}

// ---- Filters across blocks -----------------------------------------------

float BLAS_preemphasis(const Vector* x, Vector* y, float coef, float state) {
  const float* in = x->data;
  float* out = y->data;
  // Read before any store, since an in-place call overwrites it. The index is taken from the
  // logical size rather than the padded one, so the block must not be empty.
  const float last = in[x->size - 1];
  // From the last group down, each group reading the element before it, so
  // that x and y may be the same vector.
  for (int g = raw(x) - kLinalgGroupSize; g > 0; g -= kLinalgGroupSize) {
    float r[kLinalgGroupSize];
    for (int l = 0; l < kLinalgGroupSize; ++l) r[l] = in[g + l] - coef * in[g + l - 1];
    for (int l = 0; l < kLinalgGroupSize; ++l) out[g + l] = r[l];
  }
  // The first group is done separately because its first element needs state instead of an array
  // read. Going down from 3 to 1 keeps in[l - 1] unchanged until it has been used, even when in
  // and out are the same.
  for (int l = kLinalgGroupSize - 1; l > 0; --l) out[l] = in[l] - coef * in[l - 1];
  out[0] = in[0] - coef * state;
  return last;
}

// Undoes BLAS_preemphasis for the same coef: {1, 1.5, 2} with 0.5 and state 0 gives back {1, 2,
// 3}. Each output depends on the one before, so it runs element by element and stays within the
// logical size. The state here is the last output, not the last input, so the two filters need
// separate state values.
float BLAS_deemphasis(const Vector* x, Vector* y, float coef, float state) {
  LINALG_ASSERT(x->size == y->size);
  float prev = state;
  for (int n = 0; n < x->size; ++n) {
    prev = x->data[n] + coef * prev;
    y->data[n] = prev;
  }
  return prev;
}
