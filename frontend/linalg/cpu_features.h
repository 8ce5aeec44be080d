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
