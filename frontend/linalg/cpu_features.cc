/*
 * Detects AVX2 at run time and keeps kernel choices to what the processor runs.
 */
#include "frontend/linalg/cpu_features.h"

bool LinalgCpu_haveAvx2() {
#ifdef LINALG_AVX2_BUILD
  // Initialised on the first call, thread-safely under C++11 rules.
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
#else
  return false;
#endif
}

LinalgKernels LinalgCpu_bestKernels() {
  return LinalgCpu_haveAvx2() ? LINALG_KERNELS_AVX2 : LINALG_KERNELS_PORTABLE;
}

LinalgKernels LinalgCpu_available(LinalgKernels kernels) {
  if (kernels == LINALG_KERNELS_AVX2 && !LinalgCpu_haveAvx2()) return LINALG_KERNELS_PORTABLE;
  return kernels;
}
