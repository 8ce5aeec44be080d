/*
 * Holds real matrices whose rows are reached through a pointer table and padded to whole groups,
 * with the same owner and view split as the complex types. Most matrix functions check shapes and
 * indices and then hand the work to shared templates. The conversions at the end link matrices to
 * interleaved sample streams, in which row r of column f is sample f * rows + r. Integer formats
 * are scaled to the range -1 to 1 on the way in, then scaled back, rounded and saturated on the
 * way out.
 */
#include "frontend/linalg/Matrix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "frontend/linalg/linalg_assert.h"
#include "frontend/linalg/linalg_memory.h"

using linalg_detail::linalg_copy;

namespace {

// Floats from one row start to the next in contiguous storage, padding included.
size_t row_stride(const Matrix* m) {
  return static_cast<size_t>(m->numNeonColumns) * kLinalgGroupSize;
}

// Rounds x half up and saturates to [lo, hi]; lower and upper are the
// thresholds below / above which the limits apply. NaN gives 0.
template <typename T>
T round_saturate(double x, double lower, double upper, T lo, T hi) {
  // NaN has to be caught first: it fails both comparisons below, and converting it to an integer
  // is undefined.
  if (std::isnan(x)) return 0;
  if (x < lower) return lo;
  if (x > upper) return hi;
  // Halves go towards positive infinity: 2.5 gives 3 and -2.5 gives -2.
  return static_cast<T>(std::floor(x + 0.5));
}

float clamp_unit(double x) {
  if (x < -1.0) return -1.0f;
  if (x > 1.0) return 1.0f;
  return static_cast<float>(x);
}

}  // namespace

int Matrix_init(int numrows, int numcols, int isView, Matrix** out) {
  LINALG_ASSERT(numrows > 0 && numcols > 0);
  return linalg_detail::linalg_matrix_init<Matrix, float>(numrows, numcols, isView, out);
}

void Matrix_free(Matrix* m) { linalg_detail::linalg_matrix_free(m); }

int Matrix_numRows(const Matrix* m) { return m->numrows; }
int Matrix_numColumns(const Matrix* m) { return m->numcols; }
int Matrix_numNeonColumns(const Matrix* m) { return m->numNeonColumns; }
int Matrix_rawSize(const Matrix* m) { return m->numrows * m->numNeonColumns * kLinalgGroupSize; }
float** Matrix_data(const Matrix* m) { return m->data; }

float* Matrix_value(const Matrix* m, int i, int j) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  return m->data[i] + j;
}

float Matrix_getValue(const Matrix* m, int i, int j) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  return m->data[i][j];
}

void Matrix_setValue(Matrix* m, int i, int j, float value) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  m->data[i][j] = value;
}

void Matrix_toView(Matrix* m) { linalg_detail::linalg_to_view(m); }

// p must hold numrows padded rows, not tightly packed ones. With 2 groups of four per row, row 3
// starts at p + 24. The memory stays the caller's.
void Matrix_setData(Matrix* m, float* p) {
  Matrix_toView(m);
  for (int i = 0; i < m->numrows; ++i) m->data[i] = p + static_cast<size_t>(i) * row_stride(m);
}

// v becomes a view of the row, so writing to it changes m; Matrix_getRow copies instead.
void Matrix_row(const Matrix* m, int i, Vector* v) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(v->size == m->numcols);
  Vector_setData(v, m->data[i]);
}

// The row count of sub sets how many rows are viewed, from i onwards.
void Matrix_rows(const Matrix* m, int i, Matrix* sub) {
  LINALG_ASSERT(i >= 0 && i + sub->numrows <= m->numrows);
  LINALG_ASSERT(sub->numcols == m->numcols);
  linalg_detail::linalg_matrix_view_rows(m, i, 0, sub->numrows, sub);
}

void Matrix_copy(const Matrix* src, Matrix* dst) {
  Matrix_checkSize(src, dst);
  linalg_detail::linalg_matrix_copy(src, dst);
}

void Matrix_getRow(const Matrix* m, int i, Vector* v) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(v->size == m->numcols);
  linalg_copy(v->data, m->data[i], m->numcols);
}

void Matrix_setRow(Matrix* m, int i, const Vector* v) {
  LINALG_ASSERT(i >= 0 && i < m->numrows);
  LINALG_ASSERT(v->size == m->numcols);
  linalg_copy(m->data[i], v->data, m->numcols);
}

void Matrix_getColumn(const Matrix* m, int j, Vector* v) {
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  LINALG_ASSERT(v->size == m->numrows);
  linalg_detail::linalg_matrix_get_column(m, j, v);
}

void Matrix_setColumn(Matrix* m, int j, const Vector* v) {
  LINALG_ASSERT(j >= 0 && j < m->numcols);
  LINALG_ASSERT(v->size == m->numrows);
  linalg_detail::linalg_matrix_set_column(m, j, v);
}

// The size of sub selects the block, which must lie wholly inside m: from i0 = 2 in a matrix of 5
// rows, sub may have at most 3 rows.
void Matrix_getSubmatrix(const Matrix* m, int i0, int j0, Matrix* sub) {
  LINALG_ASSERT(i0 >= 0 && i0 < m->numrows && j0 >= 0 && j0 < m->numcols);
  LINALG_ASSERT(i0 + sub->numrows <= m->numrows && j0 + sub->numcols <= m->numcols);
  linalg_detail::linalg_matrix_get_submatrix(m, i0, j0, sub);
}

void Matrix_setSubmatrix(Matrix* m, int i0, int j0, const Matrix* sub) {
  LINALG_ASSERT(i0 >= 0 && i0 < m->numrows && j0 >= 0 && j0 < m->numcols);
  LINALG_ASSERT(i0 + sub->numrows <= m->numrows && j0 + sub->numcols <= m->numcols);
  linalg_detail::linalg_matrix_set_submatrix(m, i0, j0, sub);
}

void Matrix_checkSize(const Matrix* a, const Matrix* b) {
  LINALG_ASSERT(a->numrows == b->numrows && a->numcols == b->numcols);
}

void Matrix_fill(Matrix* m, float value) { linalg_detail::linalg_matrix_fill(m, value); }

void Matrix_setRandom(Matrix* m) { linalg_detail::linalg_matrix_set_random(m); }

void Matrix_print(const Matrix* m) { linalg_detail::linalg_matrix_print(m); }

void Matrix_circshift(Matrix* m, int code) { linalg_detail::linalg_matrix_circshift(m, code); }

// Only the data pointer of v is passed on, so its length must already fit the slice that code
// selects. A null v is passed as a null pointer.
void Matrix_shiftIn(Matrix* m, int code, const Vector* v) {
  linalg_detail::linalg_matrix_shift_in(m, code, (v != nullptr) ? v->data : nullptr);
}

// Only the dimension not being shifted has to agree: row counts for codes 0 and 1, column counts
// for 2 and 3.
void Matrix_shiftInAll(Matrix* m, const Matrix* s, int code) {
  if (code == 0 || code == 1) LINALG_ASSERT(s->numrows == m->numrows);
  if (code == 2 || code == 3) LINALG_ASSERT(s->numcols == m->numcols);
  linalg_detail::linalg_matrix_shift_in_all(m, s, code);
}

// With 2 rows, pcm[5] lands in row 1, column 2. The index is widened to size_t before the
// multiplication so that long streams do not overflow int.
void Matrix_pcm16ToMat(Matrix* m, const int16_t* pcm) {
  const int rows = m->numrows;
  for (int f = 0; f < m->numcols; ++f) {
    for (int r = 0; r < rows; ++r) {
      m->data[r][f] = clamp_unit(pcm[static_cast<size_t>(f) * rows + r] * (1.0 / 32768.0));
    }
  }
}

// Full scale is asymmetric: -1.0 becomes -32768, while 1.0 scales to 32768 and saturates to 32767.
// The upper threshold is 32766.5 because rounding already yields 32767 from there on.
void Matrix_matToPcm16(const Matrix* m, int16_t* pcm) {
  const int rows = m->numrows;
  for (int f = 0; f < m->numcols; ++f) {
    for (int r = 0; r < rows; ++r) {
      double x = static_cast<double>(m->data[r][f]) * 32768.0;
      pcm[static_cast<size_t>(f) * rows + r] =
          round_saturate<int16_t>(x, -32767.5, 32766.5, -32768, 32767);
    }
  }
}

void Matrix_pcm24ToMat(Matrix* m, const uint8_t* pcm) {
  const int rows = m->numrows;
  for (int f = 0; f < m->numcols; ++f) {
    for (int r = 0; r < rows; ++r) {
      const uint8_t* b = pcm + (static_cast<size_t>(f) * rows + r) * 3;
      int32_t s = static_cast<int32_t>(b[0]) | (static_cast<int32_t>(b[1]) << 8) |
                  (static_cast<int32_t>(b[2]) << 16);
      // Extends the sign of the 24-bit value: bytes ff ff ff assemble to 0xffffff and become -1,
      // and 00 00 80 becomes -8388608, which scales to -1.0.
      if (s & 0x800000) s -= 0x1000000;
      m->data[r][f] = clamp_unit(s * (1.0 / 8388608.0));
    }
  }
}

void Matrix_matToPcm24(const Matrix* m, uint8_t* pcm) {
  const int rows = m->numrows;
  for (int f = 0; f < m->numcols; ++f) {
    for (int r = 0; r < rows; ++r) {
      double x = static_cast<double>(m->data[r][f]) * 8388608.0;
      int32_t s = round_saturate<int32_t>(x, -8388607.5, 8388606.5, -8388608, 8388607);
      // The unsigned form holds the two's complement bits, so the low three bytes can be taken by
      // shifting, lowest first; -1 is written as ff ff ff.
      uint32_t u = static_cast<uint32_t>(s);
      uint8_t* b = pcm + (static_cast<size_t>(f) * rows + r) * 3;
      b[0] = static_cast<uint8_t>(u & 0xff);
      b[1] = static_cast<uint8_t>((u >> 8) & 0xff);
      b[2] = static_cast<uint8_t>((u >> 16) & 0xff);
    }
  }
}

void Matrix_pcm32ToMat(Matrix* m, const int32_t* pcm) {
  const int rows = m->numrows;
  for (int f = 0; f < m->numcols; ++f) {
    for (int r = 0; r < rows; ++r) {
      // Scaling is done in double and narrowed to float last. A float cannot hold all 32-bit
      // samples exactly: 2147483647 becomes 1.0f, which Matrix_matToPcm32 saturates back to
      // 2147483647.
      m->data[r][f] = clamp_unit(pcm[static_cast<size_t>(f) * rows + r] * (1.0 / 2147483648.0));
    }
  }
}

void Matrix_matToPcm32(const Matrix* m, int32_t* pcm) {
  const int rows = m->numrows;
  for (int f = 0; f < m->numcols; ++f) {
    for (int r = 0; r < rows; ++r) {
      double x = static_cast<double>(m->data[r][f]) * 2147483648.0;
      int32_t out = 0;
      if (!std::isnan(x)) {
        // Limits the value, infinities included, before the cast, which is undefined outside the
        // int32_t range. The bound 2147483648 itself does not fit, so the next step catches it
        // after rounding.
        x = std::min(std::max(x, -2147483648.0), 2147483648.0);
        double y = std::floor(x + 0.5);
        out = (y >= 2147483647.0) ? 2147483647 : static_cast<int32_t>(y);
      }
      pcm[static_cast<size_t>(f) * rows + r] = out;
    }
  }
}

// Only rearranges interleaved floats into rows; unlike the integer conversions it neither scales
// nor clamps, so values beyond 1 pass through. Matrix_mat2pcm is the exact inverse.
void Matrix_pcm2mat(Matrix* m, const float* pcm) {
  const int rows = m->numrows;
  for (int f = 0; f < m->numcols; ++f) {
    for (int r = 0; r < rows; ++r) m->data[r][f] = pcm[static_cast<size_t>(f) * rows + r];
  }
}

void Matrix_mat2pcm(const Matrix* m, float* pcm) {
  const int rows = m->numrows;
  for (int f = 0; f < m->numcols; ++f) {
    for (int r = 0; r < rows; ++r) pcm[static_cast<size_t>(f) * rows + r] = m->data[r][f];
  }
}
