// Owning wrappers and small helpers for the echo-canceller tests.
#pragma once

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <random>

#include "frontend/linalg/ComplexMatrix.h"
#include "frontend/linalg/ComplexTensor3.h"

namespace aec_test {

using cf = std::complex<float>;
using cd = std::complex<double>;

// unique_ptr calls its deleter only for a non-null pointer, so ComplexMatrix_free never gets null
// from here.
struct CMatrixFree {
  void operator()(ComplexMatrix* m) const { ComplexMatrix_free(m); }
};
using CMatrixPtr = std::unique_ptr<ComplexMatrix, CMatrixFree>;

// A failed init is recorded by EXPECT_EQ but does not stop the test; the caller then gets whatever
// m holds.
inline CMatrixPtr make_cmatrix(int rows, int cols) {
  ComplexMatrix* m = nullptr;
  EXPECT_EQ(0, ComplexMatrix_init(rows, cols, 0, &m));
  return CMatrixPtr(m);
}

inline cf get(const ComplexMatrix* m, int i, int k) {
  return {m->data[i][k].real, m->data[i][k].imag};
}
inline void set(ComplexMatrix* m, int i, int k, cf z) {
  m->data[i][k].real = z.real();
  m->data[i][k].imag = z.imag();
}

// Unit-power complex Gaussian values scaled by amp.
inline void fill_random(ComplexMatrix* m, std::mt19937& gen, float amp) {
  // Each part has a standard deviation of amp / sqrt(2), so the two variances add up to a mean
  // power of amp squared: amp 2 gives about 1.414 per part and power 4.
  std::normal_distribution<float> dist(0.0f, amp * 0.70710678f);
  for (int i = 0; i < m->numrows; ++i) {
    for (int k = 0; k < m->numcols; ++k) set(m, i, k, cf(dist(gen), dist(gen)));
  }
}

// Values of magnitude amp with random phases.
inline void fill_phases(ComplexMatrix* m, std::mt19937& gen, float amp) {
  // The range is one full turn, so only the direction varies.
  std::uniform_real_distribution<float> phase(0.0f, 6.2831853f);
  for (int i = 0; i < m->numrows; ++i) {
    for (int k = 0; k < m->numcols; ++k) set(m, i, k, std::polar(amp, phase(gen)));
  }
}

}  // namespace aec_test
