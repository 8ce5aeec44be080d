// Test support: owned matrices from row lists (padding lanes hold NaN, so
// reading them shows up in results) and a row-by-row comparison.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "frontend/linalg/Matrix.h"

namespace testmat {

using Rows = std::vector<std::vector<float>>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct MatrixDeleter {
  void operator()(Matrix* m) const { Matrix_free(m); }
};
using MatrixPtr = std::unique_ptr<Matrix, MatrixDeleter>;

// The first row sets the column count, so there must be at least one row, and no row may be
// shorter than the first.
inline MatrixPtr MakeMatrix(const Rows& rows) {
  Matrix* m = nullptr;
  EXPECT_EQ(0, Matrix_init(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()), 0, &m));
  // The inner loop runs over whole groups of four: with 5 columns in 2 groups, lanes 5 to 7 get
  // NaN.
  for (int i = 0; i < m->numrows; ++i)
    for (int j = 0; j < m->numNeonColumns * 4; ++j)
      m->data[i][j] = j < m->numcols ? rows[i][j] : kNaN;
  return MatrixPtr(m);
}

// Goes through MakeMatrix, so the padding is NaN here too, not zero.
inline MatrixPtr Zeros(int rows, int cols) {
  return MakeMatrix(Rows(rows, std::vector<float>(cols, 0.0f)));
}

inline Rows RowsOf(const Matrix* m) {
  Rows r(m->numrows);
  for (int i = 0; i < m->numrows; ++i) r[i].assign(m->data[i], m->data[i] + m->numcols);
  return r;
}

// The ASSERT checks leave only this function; the calling test runs on. A NaN in the matrix fails
// the comparison at any tolerance.
inline void ExpectRows(const Matrix* m, const Rows& want, float tol = 1e-6f) {
  ASSERT_EQ(m->numrows, static_cast<int>(want.size()));
  for (int i = 0; i < m->numrows; ++i) {
    ASSERT_EQ(m->numcols, static_cast<int>(want[i].size()));
    for (int j = 0; j < m->numcols; ++j)
      EXPECT_NEAR(m->data[i][j], want[i][j], tol) << "row " << i << " col " << j;
  }
}

}  // namespace testmat
