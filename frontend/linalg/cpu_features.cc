#include "frontend/linalg/cpu_features.h"

bool LinalgCpu_haveAvx2() {
#ifdef LINALG_AVX2_BUILD
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
#else
  return false;
#endif
}
