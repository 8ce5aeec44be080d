// Storage helpers of the containers: zero-filled blocks aligned for
// four-lane loads and stores, element copies and the random fill value.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace linalg_detail {

constexpr std::size_t kLinalgAlignment = 32;  // one complex group

// Zero-filled block of at least bytes bytes, or null when memory runs out.
inline void* linalg_alloc_zeroed(std::size_t bytes) {
  std::size_t rounded = (bytes + kLinalgAlignment - 1) / kLinalgAlignment * kLinalgAlignment;
  if (rounded == 0) rounded = kLinalgAlignment;
  void* p = std::aligned_alloc(kLinalgAlignment, rounded);
  if (p != nullptr) std::memset(p, 0, rounded);
  return p;
}

inline void linalg_release(void* p) { std::free(p); }

// Zero-filled pointer table (ordinary allocation).
template <typename T>
T* linalg_table(std::size_t count) {
  return static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)));
}

// Copies n elements; the ranges may overlap (or be the same).
template <typename T>
void linalg_copy(T* dst, const T* src, int n) {
  if (dst != src) std::memmove(dst, src, sizeof(T) * static_cast<std::size_t>(n));
}

// Shifts the k elements of src into a row of n. At the end: the row moves
// towards its start and src fills its end (only the last n of src remain
// when k >= n). Otherwise the row moves towards its end and src fills its
// start (only the first n of src remain).
template <typename T>
void linalg_shift_in_row(T* row, int n, const T* src, int k, bool at_end) {
  if (k >= n) {
    linalg_copy(row, at_end ? src + (k - n) : src, n);
  } else if (at_end) {
    linalg_copy(row, row + k, n - k);
    linalg_copy(row + (n - k), src, k);
  } else {
    linalg_copy(row + k, row, n - k);
    linalg_copy(row, src, k);
  }
}

// A value in [0, 1) from std::rand (the random fills of the containers).
inline float linalg_random_unit() {
  return static_cast<float>(std::rand()) * (1.0f / 2147483648.0f);
}

}  // namespace linalg_detail
