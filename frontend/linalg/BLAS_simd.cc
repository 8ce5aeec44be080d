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
__attribute__((target("avx2"))) void SumRowsAvx2(const ComplexMatrix* a, const ComplexMatrix* b,
                                                 ComplexFloat* out, int n) {
  const int rows = a->numrows;
  for (int g = 0; g < n; g += kLinalgGroupSize) {
    float* o = reinterpret_cast<float*>(out + g);
    __m256 acc = _mm256_loadu_ps(o);
    for (int i = 0; i < rows; ++i) {
      const __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(a->data[i] + g));
      const __m256 y = _mm256_loadu_ps(reinterpret_cast<const float*>(b->data[i] + g));
      const __m256 p1 = _mm256_mul_ps(x, _mm256_moveldup_ps(y));
      const __m256 p2 = _mm256_mul_ps(_mm256_permute_ps(x, 0xB1), _mm256_movehdup_ps(y));
      acc = _mm256_add_ps(acc, _mm256_addsub_ps(p1, p2));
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
