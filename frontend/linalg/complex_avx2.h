// Moves of eight interleaved complex values into eight real and eight
// imaginary parts and back, for the AVX2 builds of the front end's kernels
// (callable from functions compiled with target("avx2") only). No
// arithmetic: the values keep their bits.
#pragma once

#include "frontend/linalg/cpu_features.h"
#include "frontend/linalg/linalg_types.h"

#ifdef LINALG_AVX2_BUILD
#include <immintrin.h>

__attribute__((target("avx2"))) inline void LinalgAvx2_split8(const ComplexFloat* z, __m256& re,
                                                              __m256& im) {
  const __m256 v0 = _mm256_loadu_ps(reinterpret_cast<const float*>(z));
  const __m256 v1 = _mm256_loadu_ps(reinterpret_cast<const float*>(z + 4));
  const __m256 r = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 i = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
  re = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), _MM_SHUFFLE(3, 1, 2, 0)));
  im = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(i), _MM_SHUFFLE(3, 1, 2, 0)));
}

__attribute__((target("avx2"))) inline void LinalgAvx2_join8(ComplexFloat* z, __m256 re,
                                                             __m256 im) {
  const __m256 lo = _mm256_unpacklo_ps(re, im);
  const __m256 hi = _mm256_unpackhi_ps(re, im);
  _mm256_storeu_ps(reinterpret_cast<float*>(z), _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(reinterpret_cast<float*>(z + 4), _mm256_permute2f128_ps(lo, hi, 0x31));
}
#endif
