/*
 * Elements are reached in two steps, first through a table of row pointers to a tube pointer and
 * then by an offset inside the tube, so a tube can be re-aimed without moving its samples. The
 * view functions use this by storing another tensor's tube addresses in a fiber, matrix or smaller
 * tensor, while the get/set functions copy elements. Circular shifts along rows or columns permute
 * only the pointers, and shifts along depth move the elements themselves. A view shares storage
 * with its source, so writes through either one show in both, and the source has to outlive the
 * view.
 */
#include "frontend/linalg/ComplexTensor3.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "frontend/linalg/linalg_assert.h"
#include "frontend/linalg/linalg_memory.h"

using linalg_detail::linalg_alloc_zeroed;
using linalg_detail::linalg_copy;
using linalg_detail::linalg_copy_or_zero;
using linalg_detail::linalg_random_unit;
using linalg_detail::linalg_release;
using linalg_detail::linalg_rotate_one;
using linalg_detail::linalg_table;

namespace {

// Distance in elements between neighbouring tubes of a fresh buffer, counted in whole groups. With
// groups of four, a depth of 5 takes 2 groups and gives a stride of 8, the last 3 elements being
// padding.
size_t tube_stride(const ComplexTensor3* t) {
  return static_cast<size_t>(t->neonDepth) * kLinalgGroupSize;
}

// Calls f(tube) for every tube, row by row.
template <typename F>
void for_each_tube(const ComplexTensor3* t, F f) {
  for (int i = 0; i < t->numrows; ++i) {
    for (int j = 0; j < t->numcols; ++j) f(t->data[i][j]);
  }
}

}  // namespace

// Builds the tensor in three allocations plus the sample buffer for an owner: the struct, the row
// table, and one tube table shared by all rows. *out is written only on success, so after
// RET_NO_MEMORY the caller's pointer is unchanged and there is nothing to free. A view gets its
// tables but no buffer, and its tubes must be aimed, for instance by ComplexTensor3_lateralSlices,
// before an element is touched.
int ComplexTensor3_init(int numrows, int numcols, int depth, int isView, ComplexTensor3** out) {
  LINALG_ASSERT(numrows > 0);
  LINALG_ASSERT(numcols > 0);
  LINALG_ASSERT(depth > 0);
  ComplexTensor3* t = static_cast<ComplexTensor3*>(std::calloc(1, sizeof(ComplexTensor3)));
  if (t == nullptr) return RET_NO_MEMORY;
  t->numrows = numrows;
  t->numcols = numcols;
  t->depth = depth;
  t->neonDepth = linalg_groups(depth);
  t->data = linalg_table<ComplexFloat**>(static_cast<size_t>(numrows));
  ComplexFloat** tubes =
      linalg_table<ComplexFloat*>(static_cast<size_t>(numrows) * static_cast<size_t>(numcols));
  if (t->data == nullptr || tubes == nullptr) {
    // Either table may be the one that failed; free accepts null, so one path serves both cases.
    std::free(tubes);
    std::free(t->data);
    std::free(t);
    return RET_NO_MEMORY;
  }
  // Each row's pointer list is a segment of the single tube table, so data[0] is also the address
  // that ComplexTensor3_free must pass to free.
  for (int i = 0; i < numrows; ++i) t->data[i] = tubes + static_cast<size_t>(i) * numcols;
  if (!isView) {
    const size_t tube_count = static_cast<size_t>(numrows) * static_cast<size_t>(numcols);
    t->buffer = static_cast<ComplexFloat*>(
        linalg_alloc_zeroed(sizeof(ComplexFloat) * tube_count * tube_stride(t)));
    if (t->buffer == nullptr) {
      std::free(tubes);
      std::free(t->data);
      std::free(t);
      return RET_NO_MEMORY;
    }
    // This is only the starting layout: with 2 rows, 3 columns and depth 5, tube (1, 2) is n = 5
    // and starts at buffer + 40. Shift codes 0 to 3 permute these pointers later, so code must go
    // through data[i][j] and not compute addresses from buffer.
    for (size_t n = 0; n < tube_count; ++n) tubes[n] = t->buffer + n * tube_stride(t);
  }
  *out = t;
  return RET_OK;
}

// Releases the buffer and the tensor's own tables, never the tubes one by one. Tubes that a view
// borrowed therefore stay with their owner. Null is accepted.
void ComplexTensor3_free(ComplexTensor3* t) {
  if (t == nullptr) return;
  linalg_release(t->buffer);
  // The row tables are never re-aimed: data[0] is the start of the tube table.
  std::free(t->data[0]);
  std::free(t->data);
  std::free(t);
}

int ComplexTensor3_numRows(const ComplexTensor3* t) { return t->numrows; }
int ComplexTensor3_numColumns(const ComplexTensor3* t) { return t->numcols; }
int ComplexTensor3_depth(const ComplexTensor3* t) { return t->depth; }
int ComplexTensor3_neonDepth(const ComplexTensor3* t) { return t->neonDepth; }
ComplexFloat*** ComplexTensor3_data(const ComplexTensor3* t) { return t->data; }

// k is checked against depth, not the padded length, so padding elements count as out of range.
// The do/while wrapper makes the three checks one statement, usable after an if without braces.
#define LINALG_CHECK_IJK(t, i, j, k)               \
  do {                                             \
    LINALG_ASSERT((i) >= 0 && (i) < (t)->numrows); \
    LINALG_ASSERT((j) >= 0 && (j) < (t)->numcols); \
    LINALG_ASSERT((k) >= 0 && (k) < (t)->depth);   \
  } while (0)

// The pointer may be advanced only to the end of this tube, that is by depth - k - 1 elements. The
// next tube need not follow in memory once the tensor is a view or has been shifted.
ComplexFloat* ComplexTensor3_value(const ComplexTensor3* t, int i, int j, int k) {
  LINALG_CHECK_IJK(t, i, j, k);
  return t->data[i][j] + k;
}

ComplexFloat ComplexTensor3_getValue(const ComplexTensor3* t, int i, int j, int k) {
  LINALG_CHECK_IJK(t, i, j, k);
  return t->data[i][j][k];
}

void ComplexTensor3_setValue(ComplexTensor3* t, int i, int j, int k, float real, float imag) {
  LINALG_CHECK_IJK(t, i, j, k);
  t->data[i][j][k] = ComplexFloat{real, imag};
}

float ComplexTensor3_getReal(const ComplexTensor3* t, int i, int j, int k) {
  LINALG_CHECK_IJK(t, i, j, k);
  return t->data[i][j][k].real;
}

void ComplexTensor3_setReal(ComplexTensor3* t, int i, int j, int k, float real) {
  LINALG_CHECK_IJK(t, i, j, k);
  t->data[i][j][k].real = real;
}

float ComplexTensor3_getImag(const ComplexTensor3* t, int i, int j, int k) {
  LINALG_CHECK_IJK(t, i, j, k);
  return t->data[i][j][k].imag;
}

void ComplexTensor3_setImag(ComplexTensor3* t, int i, int j, int k, float imag) {
  LINALG_CHECK_IJK(t, i, j, k);
  t->data[i][j][k].imag = imag;
}

float ComplexTensor3_absSquare(const ComplexTensor3* t, int i, int j, int k) {
  LINALG_CHECK_IJK(t, i, j, k);
  const ComplexFloat& z = t->data[i][j][k];
  return z.real * z.real + z.imag * z.imag;
}

// The index checks happen inside ComplexTensor3_absSquare.
float ComplexTensor3_abs(const ComplexTensor3* t, int i, int j, int k) {
  return std::sqrt(ComplexTensor3_absSquare(t, i, j, k));
}

void ComplexTensor3_toView(ComplexTensor3* t) { linalg_detail::linalg_to_view(t); }

// Aims v at the tube without copying, so writes through v change the tensor even though t is const
// here. Use ComplexTensor3_getTubeFiber for an independent copy.
void ComplexTensor3_tubeFiber(const ComplexTensor3* t, int i, int j, ComplexVector* v) {
  LINALG_ASSERT(i >= 0 && i < t->numrows);
  LINALG_ASSERT(j >= 0 && j < t->numcols);
  LINALG_ASSERT(v->size == t->depth);
  ComplexVector_setData(v, t->data[i][j]);
}

// Row i of m becomes tube (i, j), with no samples copied. m needs the right shape beforehand
// because only its row pointers are changed.
void ComplexTensor3_lateralSlice(const ComplexTensor3* t, int j, ComplexMatrix* m) {
  LINALG_ASSERT(j >= 0 && j < t->numcols);
  LINALG_ASSERT(m->numrows == t->numrows && m->numcols == t->depth);
  // The matrix becomes a view before its row pointers are overwritten, so that it no longer counts
  // as the owner of storage its rows have left.
  ComplexMatrix_toView(m);
  for (int i = 0; i < t->numrows; ++i) m->data[i] = t->data[i][j];
}

// Like ComplexTensor3_lateralSlice, but i is fixed and row j of m is tube (i, j).
void ComplexTensor3_horizontalSlice(const ComplexTensor3* t, int i, ComplexMatrix* m) {
  LINALG_ASSERT(i >= 0 && i < t->numrows);
  LINALG_ASSERT(m->numrows == t->numcols && m->numcols == t->depth);
  ComplexMatrix_toView(m);
  for (int j = 0; j < t->numcols; ++j) m->data[j] = t->data[i][j];
}

// The width of sub decides how many columns are viewed. With 6 columns in t, j = 4 and a sub 2
// columns wide, sub sees columns 4 and 5; a width of 3 would fail the range check. The tube
// addresses are taken as they are now, so a later shift of t by codes 0 to 3 does not re-aim sub.
void ComplexTensor3_lateralSlices(const ComplexTensor3* t, int j, ComplexTensor3* sub) {
  LINALG_ASSERT(sub->numrows == t->numrows && sub->depth == t->depth);
  LINALG_ASSERT(j >= 0 && j + sub->numcols <= t->numcols);
  ComplexTensor3_toView(sub);
  for (int i = 0; i < sub->numrows; ++i) {
    for (int m = 0; m < sub->numcols; ++m) sub->data[i][m] = t->data[i][j + m];
  }
}

// The row counterpart of ComplexTensor3_lateralSlices: the row count of sub sets how many rows are
// viewed, starting at i.
void ComplexTensor3_horizontalSlices(const ComplexTensor3* t, int i, ComplexTensor3* sub) {
  LINALG_ASSERT(sub->numcols == t->numcols && sub->depth == t->depth);
  LINALG_ASSERT(i >= 0 && i + sub->numrows <= t->numrows);
  ComplexTensor3_toView(sub);
  for (int r = 0; r < sub->numrows; ++r) {
    for (int j = 0; j < sub->numcols; ++j) sub->data[r][j] = t->data[i + r][j];
  }
}

// Works tube by tube because either side may be a view or have permuted tubes, so the two buffers
// cannot be assumed to share a layout. dst keeps its own pointers and receives only values.
void ComplexTensor3_copy(const ComplexTensor3* src, ComplexTensor3* dst) {
  ComplexTensor3_checkSize(src, dst);
  for (int i = 0; i < src->numrows; ++i) {
    for (int j = 0; j < src->numcols; ++j)
      linalg_copy(dst->data[i][j], src->data[i][j], src->depth);
  }
}

// Picks element k from each tube of row i. These elements lie in different tubes, so they are
// gathered one at a time and cannot be viewed as a contiguous vector.
void ComplexTensor3_getRowFiber(const ComplexTensor3* t, int i, int k, ComplexVector* v) {
  LINALG_ASSERT(i >= 0 && i < t->numrows && k >= 0 && k < t->depth);
  LINALG_ASSERT(v->size == t->numcols);
  for (int j = 0; j < t->numcols; ++j) v->data[j] = t->data[i][j][k];
}

void ComplexTensor3_setRowFiber(ComplexTensor3* t, int i, int k, const ComplexVector* v) {
  LINALG_ASSERT(i >= 0 && i < t->numrows && k >= 0 && k < t->depth);
  LINALG_ASSERT(v->size == t->numcols);
  for (int j = 0; j < t->numcols; ++j) t->data[i][j][k] = v->data[j];
}

void ComplexTensor3_getColumnFiber(const ComplexTensor3* t, int j, int k, ComplexVector* v) {
  LINALG_ASSERT(j >= 0 && j < t->numcols && k >= 0 && k < t->depth);
  LINALG_ASSERT(v->size == t->numrows);
  for (int i = 0; i < t->numrows; ++i) v->data[i] = t->data[i][j][k];
}

void ComplexTensor3_setColumnFiber(ComplexTensor3* t, int j, int k, const ComplexVector* v) {
  LINALG_ASSERT(j >= 0 && j < t->numcols && k >= 0 && k < t->depth);
  LINALG_ASSERT(v->size == t->numrows);
  for (int i = 0; i < t->numrows; ++i) t->data[i][j][k] = v->data[i];
}

// Copies into the storage v already has, so later changes to either side do not reach the other,
// unlike with ComplexTensor3_tubeFiber.
void ComplexTensor3_getTubeFiber(const ComplexTensor3* t, int i, int j, ComplexVector* v) {
  LINALG_ASSERT(i >= 0 && i < t->numrows && j >= 0 && j < t->numcols);
  LINALG_ASSERT(v->size == t->depth);
  linalg_copy(v->data, t->data[i][j], t->depth);
}

void ComplexTensor3_setTubeFiber(ComplexTensor3* t, int i, int j, const ComplexVector* v) {
  LINALG_ASSERT(i >= 0 && i < t->numrows && j >= 0 && j < t->numcols);
  LINALG_ASSERT(v->size == t->depth);
  linalg_copy(t->data[i][j], v->data, t->depth);
}

// Neighbouring entries of a frontal slice sit in different tubes, so no row pointer could describe
// them; the slice is exchanged by copying, and there is no view form.
void ComplexTensor3_getFrontalSlice(const ComplexTensor3* t, int k, ComplexMatrix* m) {
  LINALG_ASSERT(k >= 0 && k < t->depth);
  LINALG_ASSERT(m->numrows == t->numrows && m->numcols == t->numcols);
  for (int i = 0; i < t->numrows; ++i) {
    for (int j = 0; j < t->numcols; ++j) m->data[i][j] = t->data[i][j][k];
  }
}

void ComplexTensor3_setFrontalSlice(ComplexTensor3* t, int k, const ComplexMatrix* m) {
  LINALG_ASSERT(k >= 0 && k < t->depth);
  LINALG_ASSERT(m->numrows == t->numrows && m->numcols == t->numcols);
  for (int i = 0; i < t->numrows; ++i) {
    for (int j = 0; j < t->numcols; ++j) t->data[i][j][k] = m->data[i][j];
  }
}

void ComplexTensor3_getLateralSlice(const ComplexTensor3* t, int j, ComplexMatrix* m) {
  LINALG_ASSERT(j >= 0 && j < t->numcols);
  LINALG_ASSERT(m->numrows == t->numrows && m->numcols == t->depth);
  for (int i = 0; i < t->numrows; ++i) linalg_copy(m->data[i], t->data[i][j], t->depth);
}

void ComplexTensor3_setLateralSlice(ComplexTensor3* t, int j, const ComplexMatrix* m) {
  LINALG_ASSERT(j >= 0 && j < t->numcols);
  LINALG_ASSERT(m->numrows == t->numrows && m->numcols == t->depth);
  for (int i = 0; i < t->numrows; ++i) linalg_copy(t->data[i][j], m->data[i], t->depth);
}

void ComplexTensor3_getHorizontalSlice(const ComplexTensor3* t, int i, ComplexMatrix* m) {
  LINALG_ASSERT(i >= 0 && i < t->numrows);
  LINALG_ASSERT(m->numrows == t->numcols && m->numcols == t->depth);
  for (int j = 0; j < t->numcols; ++j) linalg_copy(m->data[j], t->data[i][j], t->depth);
}

void ComplexTensor3_setHorizontalSlice(ComplexTensor3* t, int i, const ComplexMatrix* m) {
  LINALG_ASSERT(i >= 0 && i < t->numrows);
  LINALG_ASSERT(m->numrows == t->numcols && m->numcols == t->depth);
  for (int j = 0; j < t->numcols; ++j) linalg_copy(t->data[i][j], m->data[j], t->depth);
}

// neonDepth needs no comparison because init derives it from depth.
void ComplexTensor3_checkSize(const ComplexTensor3* a, const ComplexTensor3* b) {
  LINALG_ASSERT(a->numrows == b->numrows && a->numcols == b->numcols && a->depth == b->depth);
}

// Stops at depth, so the padding behind each tube keeps its former contents.
void ComplexTensor3_fill(ComplexTensor3* t, float real, float imag) {
  const ComplexFloat value{real, imag};
  for_each_tube(t, [&](ComplexFloat* tube) { std::fill(tube, tube + t->depth, value); });
}

void ComplexTensor3_conj(ComplexTensor3* t) {
  for_each_tube(t, [&](ComplexFloat* tube) { linalg_detail::linalg_conj(tube, t->depth); });
}

void ComplexTensor3_setRandom(ComplexTensor3* t) {
  for_each_tube(t, [&](ComplexFloat* tube) { linalg_detail::linalg_random_fill(tube, t->depth); });
}

// Draws each entry above the diagonal once and mirrors its conjugate below, which makes every
// frontal slice Hermitian; the diagonal is real because it must equal its own conjugate. An n by n
// slice uses n * n draws: for n = 3, 3 on the diagonal and 2 for each of 3 pairs, 9 in total.
// Changing the loop or draw order changes the tensor produced from a given random sequence.
void ComplexTensor3_setRandomHermitian(ComplexTensor3* t) {
  LINALG_ASSERT(t->numrows == t->numcols);
  for (int k = 0; k < t->depth; ++k) {
    for (int i = 0; i < t->numrows; ++i) {
      t->data[i][i][k] = ComplexFloat{linalg_random_unit(), 0.0f};
      for (int m = i + 1; m < t->numcols; ++m) {
        const float re = linalg_random_unit();
        const float im = linalg_random_unit();
        t->data[i][m][k] = ComplexFloat{re, im};
        t->data[m][i][k] = ComplexFloat{re, -im};
      }
    }
  }
}

// Sums the real parts along the main diagonal of slice k. The slice need not be square: a 2 by 4
// slice adds entries (0, 0) and (1, 1).
float ComplexTensor3_realTrace(const ComplexTensor3* t, int k) {
  LINALG_ASSERT(k >= 0 && k < t->depth);
  const int n = std::min(t->numrows, t->numcols);
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += t->data[i][i][k].real;
  return sum;
}

void ComplexTensor3_realTraces(const ComplexTensor3* t, Vector* v) {
  LINALG_ASSERT(v->size == t->depth);
  for (int k = 0; k < t->depth; ++k) v->data[k] = ComplexTensor3_realTrace(t, k);
}

// Prints one frontal slice after another, so the depth index is outermost although it is the
// contiguous one in memory.
void ComplexTensor3_print(const ComplexTensor3* t) {
  for (int k = 0; k < t->depth; ++k) {
    std::printf("Slice %d:\n", k);
    for (int i = 0; i < t->numrows; ++i) {
      for (int j = 0; j < t->numcols; ++j) {
        std::printf("(%f, %f) ", t->data[i][j][k].real, t->data[i][j][k].imag);
      }
      std::printf("\n");
    }
    std::printf("\n");
  }
}

// Codes 0 to 3 move tube pointers and leave every sample where it is, so pointers and views taken
// earlier keep their samples, which now answer to other indices. Codes 4 and 5 rewrite the
// samples, and everything sharing those tubes sees the change.
void ComplexTensor3_circshift(ComplexTensor3* t, int code) {
  const int rows = t->numrows;
  const int cols = t->numcols;
  switch (code) {
    case 0:
    case 1:
      for (int i = 0; i < rows; ++i) linalg_rotate_one(t->data[i], cols, code == 1);
      break;
    // Pointers are moved inside each column instead of swapping the row table entries, since
    // data[0] must remain the start of the tube table for ComplexTensor3_free. Tubes A, B, C from
    // top to bottom become B, C, A.
    case 2:
      for (int j = 0; j < cols; ++j) {
        ComplexFloat* first = t->data[0][j];
        for (int i = 0; i + 1 < rows; ++i) t->data[i][j] = t->data[i + 1][j];
        t->data[rows - 1][j] = first;
      }
      break;
    case 3:
      for (int j = 0; j < cols; ++j) {
        ComplexFloat* last = t->data[rows - 1][j];
        // Runs from the bottom up so that each pointer is read before it is overwritten: A, B, C
        // become C, A, B.
        for (int i = rows - 1; i > 0; --i) t->data[i][j] = t->data[i - 1][j];
        t->data[0][j] = last;
      }
      break;
    case 4:
    case 5:
      for_each_tube(t, [&](ComplexFloat* tube) { linalg_rotate_one(tube, t->depth, code == 5); });
      break;
    default: break;
  }
}

// The rotation brings the oldest slice round to the entering edge, where it is overwritten, so no
// storage is allocated. m must be numrows by depth for codes 0 and 1, numcols by depth for 2 and
// 3, and numrows by numcols for 4 and 5.
void ComplexTensor3_shiftIn(ComplexTensor3* t, int code, const ComplexMatrix* m) {
  // Unknown codes must leave here, because the default branch below would treat them as a shift
  // along depth.
  if (code < 0 || code > 5) return;
  ComplexTensor3_circshift(t, code);
  switch (code) {
    case 0:
    case 1: {
      // After a left rotation the wrapped tubes stand in the last column, after a right rotation
      // in column 0; those are the ones to replace.
      const int j = (code == 0) ? t->numcols - 1 : 0;
      for (int i = 0; i < t->numrows; ++i) {
        linalg_copy_or_zero(t->data[i][j], (m != nullptr) ? m->data[i] : nullptr, t->depth);
      }
      break;
    }
    case 2:
    case 3: {
      const int i = (code == 2) ? t->numrows - 1 : 0;
      for (int j = 0; j < t->numcols; ++j) {
        linalg_copy_or_zero(t->data[i][j], (m != nullptr) ? m->data[j] : nullptr, t->depth);
      }
      break;
    }
    default: {
      const ComplexFloat zero{0.0f, 0.0f};
      // Code 4 turns a tube a, b, c, d into b, c, d, a, and the a at depth - 1 is then replaced;
      // code 5 replaces element 0.
      const int k = (code == 4) ? t->depth - 1 : 0;
      for (int i = 0; i < t->numrows; ++i) {
        for (int j = 0; j < t->numcols; ++j)
          t->data[i][j][k] = (m != nullptr) ? m->data[i][j] : zero;
      }
      break;
    }
  }
}
