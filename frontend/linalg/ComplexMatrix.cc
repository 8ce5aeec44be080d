#include "frontend/linalg/ComplexMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "frontend/linalg/linalg_assert.h"
#include "frontend/linalg/linalg_memory.h"

using linalg_detail::linalg_copy;
using linalg_detail::linalg_random_unit;
using linalg_detail::linalg_release;
using linalg_detail::linalg_shift_in_row;

int ComplexMatrix_init(int numrows, int numcols, int isView, ComplexMatrix** out) {
  LINALG_ASSERT(numrows > 0 && numcols > 0);
  return linalg_detail::linalg_matrix_init<ComplexMatrix, ComplexFloat>(numrows, numcols, isView, out);
}

void ComplexMatrix_free(ComplexMatrix* m) { linalg_detail::linalg_matrix_free(m); }

int ComplexMatrix_numRows(const ComplexMatrix* m) { return m->numrows; }
int ComplexMatrix_numColumns(const ComplexMatrix* m) { return m->numcols; }
int ComplexMatrix_numNeonColumns(const ComplexMatrix* m) { return m->numNeonColumns; }
ComplexFloat** ComplexMatrix_data(const ComplexMatrix* m) { return m->data; }

ComplexFloat* ComplexMatrix_value(const ComplexMatrix* m, int i, int j) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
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
  return z.real * z.real + z.imag * z.imag;
}

float ComplexMatrix_abs(const ComplexMatrix* m, int i, int j) {
  return std::sqrt(ComplexMatrix_absSquare(m, i, j));
}

void ComplexMatrix_toView(ComplexMatrix* m) {
  linalg_release(m->buffer);
  m->buffer = nullptr;
}

void ComplexMatrix_row(const ComplexMatrix* m, int i, ComplexVector* v) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(v->size == m->numcols);
  ComplexVector_setData(v, m->data[i]);
}

void ComplexMatrix_rows(const ComplexMatrix* m, int i, ComplexMatrix* sub) {
  LINALG_ASSERT(i >= 0 && i + sub->numrows <= m->numrows);
  LINALG_ASSERT(sub->numcols == m->numcols);
  ComplexMatrix_toView(sub);
  for (int r = 0; r < sub->numrows; ++r) sub->data[r] = m->data[i + r];
}

void ComplexMatrix_rows_var(const ComplexMatrix* m, int src_i, int dst_i, int n,
                            ComplexMatrix* sub) {
  LINALG_ASSERT(src_i >= 0 && dst_i >= 0 && n > 0);
  LINALG_ASSERT(src_i + n <= m->numrows && dst_i + n <= sub->numrows);
  LINALG_ASSERT(sub->numcols == m->numcols);
  ComplexMatrix_toView(sub);
  for (int r = 0; r < n; ++r) sub->data[dst_i + r] = m->data[src_i + r];
}

void ComplexMatrix_copy(const ComplexMatrix* src, ComplexMatrix* dst) {
  ComplexMatrix_checkSize(src, dst);
  for (int i = 0; i < src->numrows; ++i) linalg_copy(dst->data[i], src->data[i], src->numcols);
}

void ComplexMatrix_getRow(const ComplexMatrix* m, int i, ComplexVector* v) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(v->size == m->numcols);
  linalg_copy(v->data, m->data[i], m->numcols);
}

void ComplexMatrix_setRow(ComplexMatrix* m, int i, const ComplexVector* v) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(v->size == m->numcols);
  linalg_copy(m->data[i], v->data, m->numcols);
}

void ComplexMatrix_getColumn(const ComplexMatrix* m, int j, ComplexVector* v) {
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  LINALG_ASSERT(v->size == m->numrows);
  for (int i = 0; i < m->numrows; ++i) v->data[i] = m->data[i][j];
}

void ComplexMatrix_setColumn(ComplexMatrix* m, int j, const ComplexVector* v) {
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  LINALG_ASSERT(v->size == m->numrows);
  for (int i = 0; i < m->numrows; ++i) m->data[i][j] = v->data[i];
}

void ComplexMatrix_getSubmatrix(const ComplexMatrix* m, int i0, int j0, ComplexMatrix* sub) {
  LINALG_ASSERT(i0 >= 0 && i0 < m->numrows && j0 >= 0 && j0 < m->numcols);
  LINALG_ASSERT(i0 + sub->numrows <= m->numrows && j0 + sub->numcols <= m->numcols);
  for (int r = 0; r < sub->numrows; ++r) {
    linalg_copy(sub->data[r], m->data[i0 + r] + j0, sub->numcols);
  }
}

void ComplexMatrix_setSubmatrix(ComplexMatrix* m, int i0, int j0, const ComplexMatrix* sub) {
  LINALG_ASSERT(i0 >= 0 && i0 < m->numrows && j0 >= 0 && j0 < m->numcols);
  LINALG_ASSERT(i0 + sub->numrows <= m->numrows && j0 + sub->numcols <= m->numcols);
  for (int r = 0; r < sub->numrows; ++r) {
    linalg_copy(m->data[i0 + r] + j0, sub->data[r], sub->numcols);
  }
}

void ComplexMatrix_checkSize(const ComplexMatrix* a, const ComplexMatrix* b) {
  LINALG_ASSERT(a->numrows == b->numrows && a->numcols == b->numcols);
}

void ComplexMatrix_fill(ComplexMatrix* m, float real, float imag) {
  for (int i = 0; i < m->numrows; ++i) {
    std::fill(m->data[i], m->data[i] + m->numcols, ComplexFloat{real, imag});
  }
}

void ComplexMatrix_conj(ComplexMatrix* m) {
  for (int i = 0; i < m->numrows; ++i) {
    for (int j = 0; j < m->numcols; ++j) m->data[i][j].imag = -m->data[i][j].imag;
  }
}

void ComplexMatrix_setRandom(ComplexMatrix* m) {
  for (int i = 0; i < m->numrows; ++i) {
    for (int j = 0; j < m->numcols; ++j) {
      m->data[i][j].real = linalg_random_unit();
      m->data[i][j].imag = linalg_random_unit();
    }
  }
}

void ComplexMatrix_print(const ComplexMatrix* m) {
  for (int i = 0; i < m->numrows; ++i) {
    for (int j = 0; j < m->numcols; ++j) {
      std::printf("(%f, %f) ", m->data[i][j].real, m->data[i][j].imag);
    }
    std::printf("\n");
  }
}

void ComplexMatrix_circshift(ComplexMatrix* m, int code) {
  const int n = m->numcols;
  switch (code) {
    case 0:
      for (int i = 0; i < m->numrows; ++i) std::rotate(m->data[i], m->data[i] + 1, m->data[i] + n);
      break;
    case 1:
      for (int i = 0; i < m->numrows; ++i) std::rotate(m->data[i], m->data[i] + n - 1, m->data[i] + n);
      break;
    case 2:
      std::rotate(m->data, m->data + 1, m->data + m->numrows);
      break;
    case 3:
      std::rotate(m->data, m->data + m->numrows - 1, m->data + m->numrows);
      break;
    default:
      break;
  }
}

void ComplexMatrix_shiftIn(ComplexMatrix* m, int code, const ComplexVector* v) {
  if (code < 0 || code > 3) return;
  ComplexMatrix_circshift(m, code);
  const ComplexFloat zero{0.0f, 0.0f};
  switch (code) {
    case 0:
    case 1: {
      const int j = (code == 0) ? m->numcols - 1 : 0;
      for (int i = 0; i < m->numrows; ++i) m->data[i][j] = (v != nullptr) ? v->data[i] : zero;
      break;
    }
    default: {
      ComplexFloat* row = (code == 2) ? m->data[m->numrows - 1] : m->data[0];
      if (v != nullptr) {
        linalg_copy(row, v->data, m->numcols);
      } else {
        std::fill(row, row + m->numcols, zero);
      }
      break;
    }
  }
}

void ComplexMatrix_shiftInAll(ComplexMatrix* m, const ComplexMatrix* s, int code) {
  switch (code) {
    case 0:
    case 1: {
      LINALG_ASSERT(s->numrows == m->numrows);
      const int n = m->numcols;
      const int k = s->numcols;
      for (int i = 0; i < m->numrows; ++i) {
        linalg_shift_in_row(m->data[i], n, s->data[i], k, code == 0);
      }
      break;
    }
    case 2:
      LINALG_ASSERT(s->numcols == m->numcols);
      for (int r = 0; r < s->numrows; ++r) {
        ComplexMatrix_circshift(m, 2);
        linalg_copy(m->data[m->numrows - 1], s->data[r], m->numcols);
      }
      break;
    case 3:
      LINALG_ASSERT(s->numcols == m->numcols);
      for (int r = s->numrows - 1; r >= 0; --r) {
        ComplexMatrix_circshift(m, 3);
        linalg_copy(m->data[0], s->data[r], m->numcols);
      }
      break;
    default:
      break;
  }
}
