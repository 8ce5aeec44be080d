// Scoped flush-to-zero of subnormal floats on the calling thread.
//
// The recursive estimators of the echo canceller and the residual suppressor
// decay geometrically in silence; once their state reaches the subnormal
// range every operation on it becomes very slow on most processors. A
// FlushDenormals object switches the floating-point unit to treat subnormal
// inputs and results as zero for its lifetime and restores the previous mode
// when it goes out of scope, so the caller's thread is left as it was.
#pragma once

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

class FlushDenormals {
 public:
  FlushDenormals() {
#if defined(__SSE__) || defined(__x86_64__)
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
#elif defined(__aarch64__)
    std::uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    saved_ = fpcr;
    fpcr |= kFlushToZeroArm;
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#endif
  }
  ~FlushDenormals() {
#if defined(__SSE__) || defined(__x86_64__)
    _mm_setcsr(static_cast<unsigned int>(saved_));
#elif defined(__aarch64__)
    std::uint64_t fpcr = saved_;
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#endif
  }
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;

 private:
  static constexpr unsigned int kFlushToZero = 0x8000;        // MXCSR.FTZ
  static constexpr unsigned int kDenormalsAreZero = 0x0040;   // MXCSR.DAZ
  static constexpr std::uint64_t kFlushToZeroArm = 1u << 24;  // FPCR.FZ
  std::uint64_t saved_ = 0;
};
