/*
 * Checks the arguments of complex matrix operations, then either works on the row pointer table
 * directly or hands over to the linalg_detail helpers. Elements are reached here through data[i]
 * and not through buffer, so the same code serves a matrix with its own storage and a view, whose
 * buffer is null. The row and rows functions hand out row pointers, while the get, set and copy
 * functions move values. Indices and sizes are tested against numrows and numcols, so the padding
 * at the end of a row is not addressable through the element accessors.
 */
#include "frontend/linalg/ComplexMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "frontend/linalg/linalg_assert.h"
#include "frontend/linalg/linalg_memory.h"

using linalg_detail::linalg_copy;

int ComplexMatrix_init(int numrows, int numcols, int isView, ComplexMatrix** out) {
  // Zero is refused as well as negative sizes, which keeps the struct's rule of at least one row
  // and one column.
  LINALG_ASSERT(numrows > 0 && numcols > 0);
  return linalg_detail::linalg_matrix_init<ComplexMatrix, ComplexFloat>(numrows, numcols, isView,
                                                                        out);
}

void ComplexMatrix_free(ComplexMatrix* m) { linalg_detail::linalg_matrix_free(m); }

int ComplexMatrix_numRows(const ComplexMatrix* m) { return m->numrows; }
int ComplexMatrix_numColumns(const ComplexMatrix* m) { return m->numcols; }
int ComplexMatrix_numNeonColumns(const ComplexMatrix* m) { return m->numNeonColumns; }
ComplexFloat** ComplexMatrix_data(const ComplexMatrix* m) { return m->data; }

ComplexFloat* ComplexMatrix_value(const ComplexMatrix* m, int i, int j) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  // The limit is numcols, not the padded width: with 5 columns a row holds two groups, 8 elements,
  // yet j = 5 to 7 is fatal.
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  return m->data[i] + j;
}

ComplexFloat ComplexMatrix_getValue(const ComplexMatrix* m, int i, int j) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  return m->data[i][j];
}

void ComplexMatrix_setValue(ComplexMatrix* m, int i, int j, float real, float imag) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  m->data[i][j] = ComplexFloat{real, imag};
}

float ComplexMatrix_getReal(const ComplexMatrix* m, int i, int j) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  return m->data[i][j].real;
}

void ComplexMatrix_setReal(ComplexMatrix* m, int i, int j, float real) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  m->data[i][j].real = real;
}

float ComplexMatrix_getImag(const ComplexMatrix* m, int i, int j) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  return m->data[i][j].imag;
}

void ComplexMatrix_setImag(ComplexMatrix* m, int i, int j, float imag) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  m->data[i][j].imag = imag;
}

float ComplexMatrix_absSquare(const ComplexMatrix* m, int i, int j) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  const ComplexFloat& z = m->data[i][j];
  // For 3 + 4i this gives 9 + 16 = 25, with no square root.
  return z.real * z.real + z.imag * z.imag;
}

float ComplexMatrix_abs(const ComplexMatrix* m, int i, int j) {
  // The index checks happen in ComplexMatrix_absSquare. Since the square is formed first, a part
  // near 1e20 already gives infinity, although the magnitude itself would fit a float.
  return std::sqrt(ComplexMatrix_absSquare(m, i, j));
}

void ComplexMatrix_toView(ComplexMatrix* m) { linalg_detail::linalg_to_view(m); }

void ComplexMatrix_row(const ComplexMatrix* m, int i, ComplexVector* v) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(v->size == m->numcols);
  // Passes the row pointer itself, where ComplexMatrix_getRow copies the elements.
  ComplexVector_setData(v, m->data[i]);
}

void ComplexMatrix_rows(const ComplexMatrix* m, int i, ComplexMatrix* sub) {
  // The row count comes from sub: with 10 rows in m and 4 in sub, i may be 0 to 6.
  LINALG_ASSERT(i >= 0 && i + sub->numrows <= m->numrows);
  LINALG_ASSERT(sub->numcols == m->numcols);
  linalg_detail::linalg_matrix_view_rows(m, i, 0, sub->numrows, sub);
}

void ComplexMatrix_rows_var(const ComplexMatrix* m, int src_i, int dst_i, int n,
                            ComplexMatrix* sub) {
  LINALG_ASSERT(src_i >= 0 && dst_i >= 0 && n > 0);
  // Both ranges must fit: with src_i = 6, dst_i = 1 and n = 3, m needs at least 9 rows and sub at
  // least 4.
  LINALG_ASSERT(src_i + n <= m->numrows && dst_i + n <= sub->numrows);
  LINALG_ASSERT(sub->numcols == m->numcols);
  linalg_detail::linalg_matrix_view_rows(m, src_i, dst_i, n, sub);
}

void ComplexMatrix_copy(const ComplexMatrix* src, ComplexMatrix* dst) {
  // Shapes must match exactly; dst is not resized.
  ComplexMatrix_checkSize(src, dst);
  linalg_detail::linalg_matrix_copy(src, dst);
}

void ComplexMatrix_getRow(const ComplexMatrix* m, int i, ComplexVector* v) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(v->size == m->numcols);
  // The count is numcols, so the padding lanes of v are not part of this copy.
  linalg_copy(v->data, m->data[i], m->numcols);
}

void ComplexMatrix_setRow(ComplexMatrix* m, int i, const ComplexVector* v) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(v->size == m->numcols);
  linalg_copy(m->data[i], v->data, m->numcols);
}

void ComplexMatrix_getColumn(const ComplexMatrix* m, int j, ComplexVector* v) {
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  // A column has one element per row, so v is sized by numrows here, not by numcols as for a row.
  LINALG_ASSERT(v->size == m->numrows);
  linalg_detail::linalg_matrix_get_column(m, j, v);
}

void ComplexMatrix_setColumn(ComplexMatrix* m, int j, const ComplexVector* v) {
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  LINALG_ASSERT(v->size == m->numrows);
  linalg_detail::linalg_matrix_set_column(m, j, v);
}

void ComplexMatrix_getSubmatrix(const ComplexMatrix* m, int i0, int j0, ComplexMatrix* sub) {
  LINALG_ASSERT(i0 >= 0 && i0 < m->numrows && j0 >= 0 && j0 < m->numcols);
  // The block's size is taken from sub. A 2 x 2 block at (3, 4) just fits a 5 x 6 matrix, as 3 + 2
  // = 5 and 4 + 2 = 6.
  LINALG_ASSERT(i0 + sub->numrows <= m->numrows && j0 + sub->numcols <= m->numcols);
  linalg_detail::linalg_matrix_get_submatrix(m, i0, j0, sub);
}

void ComplexMatrix_setSubmatrix(ComplexMatrix* m, int i0, int j0, const ComplexMatrix* sub) {
  LINALG_ASSERT(i0 >= 0 && i0 < m->numrows && j0 >= 0 && j0 < m->numcols);
  LINALG_ASSERT(i0 + sub->numrows <= m->numrows && j0 + sub->numcols <= m->numcols);
  linalg_detail::linalg_matrix_set_submatrix(m, i0, j0, sub);
}

void ComplexMatrix_checkSize(const ComplexMatrix* a, const ComplexMatrix* b) {
  LINALG_ASSERT(a->numrows == b->numrows && a->numcols == b->numcols);
}

void ComplexMatrix_fill(ComplexMatrix* m, float real, float imag) {
  linalg_detail::linalg_matrix_fill(m, ComplexFloat{real, imag});
}

void ComplexMatrix_conj(ComplexMatrix* m) {
  // Goes row by row because the rows of a view need not follow one another in memory.
  for (int i = 0; i < m->numrows; ++i) linalg_detail::linalg_conj(m->data[i], m->numcols);
}

void ComplexMatrix_setRandom(ComplexMatrix* m) { linalg_detail::linalg_matrix_set_random(m); }

void ComplexMatrix_print(const ComplexMatrix* m) { linalg_detail::linalg_matrix_print(m); }

void ComplexMatrix_circshift(ComplexMatrix* m, int code) {
  linalg_detail::linalg_matrix_circshift(m, code);
}

void ComplexMatrix_shiftIn(ComplexMatrix* m, int code, const ComplexVector* v) {
  // A null v is allowed and reaches the helper as a null data pointer; the test keeps v from being
  // dereferenced.
  linalg_detail::linalg_matrix_shift_in(m, code, (v != nullptr) ? v->data : nullptr);
}

void ComplexMatrix_shiftInAll(ComplexMatrix* m, const ComplexMatrix* s, int code) {
  // Only the dimension across the shift has to agree: a 4 x 10 matrix takes a 4 x 3 s for codes 0
  // and 1, and s needs 10 columns for codes 2 and 3. Other codes pass both checks and go to the
  // helper as they are.
  if (code == 0 || code == 1) LINALG_ASSERT(s->numrows == m->numrows);
  if (code == 2 || code == 3) LINALG_ASSERT(s->numcols == m->numcols);
  linalg_detail::linalg_matrix_shift_in_all(m, s, code);
}
