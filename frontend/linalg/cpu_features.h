// The processor features the front end's kernels are chosen by at run time.
//
// Kernels with an AVX2 build are compiled twice: for the baseline instruction
// set and, where LINALG_AVX2_BUILD is defined (x86-64 with GCC or Clang),
// with __attribute__((target("avx2"))). The AVX2 build runs only where
// LinalgCpu_haveAvx2() says the processor has it.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LINALG_AVX2_BUILD 1
#endif

// True when this is an AVX2-capable build on a processor with AVX2 (asked
// once, then remembered).
bool LinalgCpu_haveAvx2();

// The code a kernel with several builds runs: the original scalar code
// (kept as the reference the others are tested against), its restructured
// form for the baseline instruction set, or that form with AVX2. Every one
// gives the same bits.
enum LinalgKernels : int {
  LINALG_KERNELS_REFERENCE = 0,
  LINALG_KERNELS_PORTABLE = 1,
  LINALG_KERNELS_AVX2 = 2,
};
// AVX2 where the processor has it, else the portable build.
LinalgKernels LinalgCpu_bestKernels();
// kernels, with AVX2 replaced by the portable build where the processor
// lacks it.
LinalgKernels LinalgCpu_available(LinalgKernels kernels);
