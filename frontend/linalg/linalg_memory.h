// Storage helpers of the containers: zero-filled blocks aligned for
// four-lane loads and stores, element copies and the random fill value.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "frontend/linalg/linalg_types.h"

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

// Creation and release shared by Matrix and ComplexMatrix (M with numrows,
// numcols, numNeonColumns, an element buffer and a row-pointer table of T*).
// The caller checks the shape first.
template <typename M, typename T>
int linalg_matrix_init(int numrows, int numcols, int isView, M** out) {
  M* m = static_cast<M*>(std::calloc(1, sizeof(M)));
  if (m == nullptr) return RET_NO_MEMORY;
  m->numrows = numrows;
  m->numcols = numcols;
  m->numNeonColumns = linalg_groups(numcols);
  m->data = linalg_table<T*>(static_cast<std::size_t>(numrows));
  if (m->data == nullptr) {
    std::free(m);
    return RET_NO_MEMORY;
  }
  if (!isView) {
    const std::size_t stride = static_cast<std::size_t>(m->numNeonColumns) * kLinalgGroupSize;
    m->buffer = static_cast<T*>(
        linalg_alloc_zeroed(sizeof(T) * static_cast<std::size_t>(numrows) * stride));
    if (m->buffer == nullptr) {
      std::free(m->data);
      std::free(m);
      return RET_NO_MEMORY;
    }
    for (int i = 0; i < numrows; ++i) m->data[i] = m->buffer + static_cast<std::size_t>(i) * stride;
  }
  *out = m;
  return RET_OK;
}

template <typename M>
void linalg_matrix_free(M* m) {
  if (m == nullptr) return;
  linalg_release(m->buffer);
  std::free(m->data);
  std::free(m);
}

}  // namespace linalg_detail
