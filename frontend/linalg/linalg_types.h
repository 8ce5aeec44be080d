// Element type, return codes and group arithmetic shared by the
// single-precision containers and their kernels.
#pragma once

// One complex element: real part first, then imaginary part, so that element
// k of a complex row occupies floats 2k and 2k+1.
struct ComplexFloat {
  float real;
  float imag;
};

// Return codes of the container initialisers.
enum LinalgRetCode : int {
  RET_OK = 0,
  RET_NO_MEMORY = -95,
  RET_INVALID_ARGUMENT = -97,
};

// Elements per group: storage is padded to whole groups of four.
constexpr int kLinalgGroupSize = 4;

// Number of four-element groups that hold n elements.
inline constexpr int linalg_groups(int n) {
  return (n % kLinalgGroupSize == 0) ? n / kLinalgGroupSize : n / kLinalgGroupSize + 1;
}
