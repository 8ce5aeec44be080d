// Storage helpers of the containers: zero-filled blocks aligned for
// four-lane loads and stores, element copies, the random fill value and the
// bodies that the real and complex containers share (views, copies, fills,
// rotations and shifts). The public functions check their arguments first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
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

// Per-element helpers of the real and complex element types.

// One random value per part, real part drawn first.
inline void linalg_random_element(float& x) { x = linalg_random_unit(); }
inline void linalg_random_element(ComplexFloat& z) {
  z.real = linalg_random_unit();
  z.imag = linalg_random_unit();
}

inline void linalg_print_element(float x) { std::printf("%f ", x); }
inline void linalg_print_element(const ComplexFloat& z) {
  std::printf("(%f, %f) ", z.real, z.imag);
}

template <typename T>
void linalg_random_fill(T* p, int n) {
  for (int i = 0; i < n; ++i) linalg_random_element(p[i]);
}

template <typename T>
void linalg_print_row(const T* p, int n) {
  for (int i = 0; i < n; ++i) linalg_print_element(p[i]);
}

inline void linalg_conj(ComplexFloat* p, int n) {
  for (int i = 0; i < n; ++i) p[i].imag = -p[i].imag;
}

// Copies n elements of src into dst, or zeros them when src is null.
template <typename T>
void linalg_copy_or_zero(T* dst, const T* src, int n) {
  if (src != nullptr) {
    linalg_copy(dst, src, n);
  } else {
    std::fill(dst, dst + n, T{});
  }
}

// Rotates the n elements of d by one: towards the end (the last one to 0)
// when right, towards the start otherwise.
template <typename T>
void linalg_rotate_one(T* d, int n, bool right) {
  if (right) {
    std::rotate(d, d + n - 1, d + n);
  } else {
    std::rotate(d, d + 1, d + n);
  }
}

// Moves the n elements of d by one (towards the end when at_start) and writes
// value into the element that became free.
template <typename T>
void linalg_shift_in_one(T* d, int n, const T& value, bool at_start) {
  if (at_start) {
    std::memmove(d + 1, d, sizeof(T) * static_cast<std::size_t>(n - 1));
    d[0] = value;
  } else {
    std::memmove(d, d + 1, sizeof(T) * static_cast<std::size_t>(n - 1));
    d[n - 1] = value;
  }
}

// Releases the owned storage of any container (it becomes a view).
template <typename C>
void linalg_to_view(C* c) {
  linalg_release(c->buffer);
  c->buffer = nullptr;
}

// Creation and release shared by Vector and ComplexVector (V with size,
// neonSize, buffer and data of T*). The caller checks the size first.
template <typename V, typename T>
int linalg_vector_init(int size, int isView, V** out) {
  V* v = static_cast<V*>(std::calloc(1, sizeof(V)));
  if (v == nullptr) return RET_NO_MEMORY;
  v->size = size;
  v->neonSize = linalg_groups(size);
  if (!isView) {
    v->buffer = static_cast<T*>(
        linalg_alloc_zeroed(sizeof(T) * static_cast<std::size_t>(v->neonSize) * kLinalgGroupSize));
    if (v->buffer == nullptr) {
      std::free(v);
      return RET_NO_MEMORY;
    }
    v->data = v->buffer;
  }
  *out = v;
  return RET_OK;
}

template <typename V>
void linalg_vector_free(V* v) {
  if (v == nullptr) return;
  linalg_release(v->buffer);
  std::free(v);
}

// Matrix bodies shared by Matrix and ComplexMatrix (and their vectors).

// Releases the storage of sub and aims its rows dst_i.. at rows src_i.. of m.
template <typename M>
void linalg_matrix_view_rows(const M* m, int src_i, int dst_i, int n, M* sub) {
  linalg_to_view(sub);
  for (int r = 0; r < n; ++r) sub->data[dst_i + r] = m->data[src_i + r];
}

template <typename M>
void linalg_matrix_copy(const M* src, M* dst) {
  for (int i = 0; i < src->numrows; ++i) linalg_copy(dst->data[i], src->data[i], src->numcols);
}

template <typename M, typename V>
void linalg_matrix_get_column(const M* m, int j, V* v) {
  for (int i = 0; i < m->numrows; ++i) v->data[i] = m->data[i][j];
}

template <typename M, typename V>
void linalg_matrix_set_column(M* m, int j, const V* v) {
  for (int i = 0; i < m->numrows; ++i) m->data[i][j] = v->data[i];
}

template <typename M>
void linalg_matrix_get_submatrix(const M* m, int i0, int j0, M* sub) {
  for (int r = 0; r < sub->numrows; ++r) {
    linalg_copy(sub->data[r], m->data[i0 + r] + j0, sub->numcols);
  }
}

template <typename M>
void linalg_matrix_set_submatrix(M* m, int i0, int j0, const M* sub) {
  for (int r = 0; r < sub->numrows; ++r) {
    linalg_copy(m->data[i0 + r] + j0, sub->data[r], sub->numcols);
  }
}

template <typename M, typename T>
void linalg_matrix_fill(M* m, const T& value) {
  for (int i = 0; i < m->numrows; ++i) std::fill(m->data[i], m->data[i] + m->numcols, value);
}

// Row by row, element by element (the order of the random draws).
template <typename M>
void linalg_matrix_set_random(M* m) {
  for (int i = 0; i < m->numrows; ++i) linalg_random_fill(m->data[i], m->numcols);
}

template <typename M>
void linalg_matrix_print(const M* m) {
  for (int i = 0; i < m->numrows; ++i) {
    linalg_print_row(m->data[i], m->numcols);
    std::printf("\n");
  }
}

// Direction codes: 0 columns left, 1 columns right, 2 rows up, 3 rows down;
// other codes do nothing.
template <typename M>
void linalg_matrix_circshift(M* m, int code) {
  switch (code) {
    case 0:
    case 1:
      for (int i = 0; i < m->numrows; ++i) linalg_rotate_one(m->data[i], m->numcols, code == 1);
      break;
    case 2:
    case 3: linalg_rotate_one(m->data, m->numrows, code == 3); break;
    default: break;
  }
}

// Rotates as circshift, then writes v (numrows elements for a column,
// numcols for a row; zeros for null) into the column or row that entered.
template <typename M, typename T>
void linalg_matrix_shift_in(M* m, int code, const T* v) {
  if (code < 0 || code > 3) return;
  linalg_matrix_circshift(m, code);
  if (code == 0 || code == 1) {
    const int j = (code == 0) ? m->numcols - 1 : 0;
    for (int i = 0; i < m->numrows; ++i) m->data[i][j] = (v != nullptr) ? v[i] : T{};
  } else {
    linalg_copy_or_zero((code == 2) ? m->data[m->numrows - 1] : m->data[0], v, m->numcols);
  }
}

// The columns (codes 0, 1) or rows (codes 2, 3) of s enter in their own
// order; the caller checks the matching dimension.
template <typename M>
void linalg_matrix_shift_in_all(M* m, const M* s, int code) {
  switch (code) {
    case 0:
    case 1:
      for (int i = 0; i < m->numrows; ++i) {
        linalg_shift_in_row(m->data[i], m->numcols, s->data[i], s->numcols, code == 0);
      }
      break;
    case 2:
      for (int r = 0; r < s->numrows; ++r) {
        linalg_matrix_circshift(m, 2);
        linalg_copy(m->data[m->numrows - 1], s->data[r], m->numcols);
      }
      break;
    case 3:
      for (int r = s->numrows - 1; r >= 0; --r) {
        linalg_matrix_circshift(m, 3);
        linalg_copy(m->data[0], s->data[r], m->numcols);
      }
      break;
    default: break;
  }
}

}  // namespace linalg_detail
