#include "frontend/linalg/BLAS_simd.h"

#include "frontend/linalg/BLAS.h"
#include "frontend/linalg/linalg_assert.h"

#ifdef LINALG_AVX2_BUILD
#include <immintrin.h>
#endif

namespace {

// out = out + a_i * b_i for i = 0 ... rows - 1 per element, as
// BLAS_entryMultiplySumRows_cmcm computes it: re + (ar br - ai bi),
// im + (ar bi + ai br).
void SumRowsPortable(const ComplexMatrix* a, const ComplexMatrix* b, ComplexFloat* out, int n) {
  const int rows = a->numrows;
  for (int g = 0; g < n; g += kLinalgGroupSize) {
    float re[kLinalgGroupSize], im[kLinalgGroupSize];
    for (int l = 0; l < kLinalgGroupSize; ++l) {
      re[l] = out[g + l].real;
      im[l] = out[g + l].imag;
    }
    for (int i = 0; i < rows; ++i) {
      const ComplexFloat* x = a->data[i] + g;
      const ComplexFloat* y = b->data[i] + g;
      for (int l = 0; l < kLinalgGroupSize; ++l) {
        re[l] = re[l] + (x[l].real * y[l].real - x[l].imag * y[l].imag);
        im[l] = im[l] + (x[l].real * y[l].imag + x[l].imag * y[l].real);
      }
    }
    for (int l = 0; l < kLinalgGroupSize; ++l) out[g + l] = ComplexFloat{re[l], im[l]};
  }
}

#ifdef LINALG_AVX2_BUILD
// Four interleaved complex values per vector. The product's real lanes are
// x_re y_re - x_im y_im, its imaginary lanes x_im y_re + x_re y_im (addsub
// of the two products; the sum's order does not change its bits), then one
// add: the reference's operations, no fused multiply-add.
__attribute__((target("avx2"))) inline __m256 ProductAvx2(const ComplexFloat* a,
                                                          const ComplexFloat* b) {
  const __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(a));
  const __m256 y = _mm256_loadu_ps(reinterpret_cast<const float*>(b));
  const __m256 p1 = _mm256_mul_ps(x, _mm256_moveldup_ps(y));
  const __m256 p2 = _mm256_mul_ps(_mm256_permute_ps(x, 0xB1), _mm256_movehdup_ps(y));
  return _mm256_addsub_ps(p1, p2);
}

// Four groups (sixteen values) per pass over the rows where they fit, then
// one group at a time.
__attribute__((target("avx2"))) void SumRowsAvx2(const ComplexMatrix* a, const ComplexMatrix* b,
                                                 ComplexFloat* out, int n) {
  const int rows = a->numrows;
  int g = 0;
  for (; g + 4 * kLinalgGroupSize <= n; g += 4 * kLinalgGroupSize) {
    float* o = reinterpret_cast<float*>(out + g);
    __m256 acc0 = _mm256_loadu_ps(o);
    __m256 acc1 = _mm256_loadu_ps(o + 8);
    __m256 acc2 = _mm256_loadu_ps(o + 16);
    __m256 acc3 = _mm256_loadu_ps(o + 24);
    for (int i = 0; i < rows; ++i) {
      const ComplexFloat* x = a->data[i] + g;
      const ComplexFloat* y = b->data[i] + g;
      acc0 = _mm256_add_ps(acc0, ProductAvx2(x, y));
      acc1 = _mm256_add_ps(acc1, ProductAvx2(x + 4, y + 4));
      acc2 = _mm256_add_ps(acc2, ProductAvx2(x + 8, y + 8));
      acc3 = _mm256_add_ps(acc3, ProductAvx2(x + 12, y + 12));
    }
    _mm256_storeu_ps(o, acc0);
    _mm256_storeu_ps(o + 8, acc1);
    _mm256_storeu_ps(o + 16, acc2);
    _mm256_storeu_ps(o + 24, acc3);
  }
  for (; g < n; g += kLinalgGroupSize) {
    float* o = reinterpret_cast<float*>(out + g);
    __m256 acc = _mm256_loadu_ps(o);
    for (int i = 0; i < rows; ++i) {
      acc = _mm256_add_ps(acc, ProductAvx2(a->data[i] + g, b->data[i] + g));
    }
    _mm256_storeu_ps(o, acc);
  }
}
#endif

}  // namespace

void BLAS_entryMultiplySumRowsWith_cmcm(LinalgKernels kernels, const ComplexMatrix* a,
                                        const ComplexMatrix* b, ComplexVector* out) {
  LINALG_ASSERT(a->numrows == b->numrows);
  LINALG_ASSERT(a->numcols == out->size && b->numcols == out->size);
  const int n = out->neonSize * kLinalgGroupSize;
  switch (LinalgCpu_available(kernels)) {
    case LINALG_KERNELS_REFERENCE: BLAS_entryMultiplySumRows_cmcm(a, b, out); return;
#ifdef LINALG_AVX2_BUILD
    case LINALG_KERNELS_AVX2: SumRowsAvx2(a, b, out->data, n); return;
#endif
    default: SumRowsPortable(a, b, out->data, n); return;
  }
}
