/*
 * Exercises the linalg containers from creation to release: padding, views, shifts, copies,
 * traces, random fills, PCM conversion and the messages of failed assertions. Tests create a
 * container with its init call, whose flag before the output pointer is 0 for owned storage and 1
 * for a view, work on it in place, then free it. The indexed helpers encode an element's position
 * in its value, so 134 can only have come from element (1, 3, 4). Results are mostly read through
 * the data pointers rather than the buffer, because some shifts reorder pointers and leave the
 * storage where it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/linalg/ComplexMatrix.h"
#include "frontend/linalg/ComplexTensor3.h"
#include "frontend/linalg/ComplexVector.h"
#include "frontend/linalg/Matrix.h"
#include "frontend/linalg/Vector.h"
#include "frontend/linalg/linalg_assert.h"

namespace {

// Returns an owning vector that the caller must release with Vector_free. The list must not be
// empty, because Vector_init asserts size > 0.
Vector* MakeVector(std::vector<float> values) {
  Vector* v = nullptr;
  // EXPECT rather than ASSERT, since the ASSERT macros return without a value and so compile only
  // in functions returning void.
  EXPECT_EQ(RET_OK, Vector_init(static_cast<int>(values.size()), 0, &v));
  for (size_t i = 0; i < values.size(); ++i) v->data[i] = values[i];
  return v;
}

// Copies just the first size elements, so comparisons ignore the padding: a vector of 5 yields 5
// values although 8 are stored.
std::vector<float> Elements(const Vector* v) {
  return std::vector<float>(v->data, v->data + v->size);
}

// Matrix whose element (i, j) is 10 * i + j.
Matrix* MakeIndexedMatrix(int rows, int cols) {
  Matrix* m = nullptr;
  EXPECT_EQ(RET_OK, Matrix_init(rows, cols, 0, &m));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) m->data[i][j] = static_cast<float>(10 * i + j);
  return m;
}

// Reads each row through the pointer table, so the result shows the logical row order even after a
// rotation that left the buffer untouched. Padding columns are skipped.
std::vector<std::vector<float>> Rows(const Matrix* m) {
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < m->numrows; ++i) rows.emplace_back(m->data[i], m->data[i] + m->numcols);
  return rows;
}

// Tensor whose element (i, j, k) has real part 100 i + 10 j + k, imaginary -k.
ComplexTensor3* MakeIndexedTensor(int rows, int cols, int depth) {
  ComplexTensor3* t = nullptr;
  EXPECT_EQ(RET_OK, ComplexTensor3_init(rows, cols, depth, 0, &t));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      for (int k = 0; k < depth; ++k)
        t->data[i][j][k] =
            ComplexFloat{static_cast<float>(100 * i + 10 * j + k), static_cast<float>(-k)};
  // The caller owns the tensor and must free it. Indexes need to stay below 10 for the values to
  // remain readable as positions.
  return t;
}

float RealAt(const ComplexTensor3* t, int i, int j, int k) { return t->data[i][j][k].real; }

}  // namespace

// ---- Creation and padding ---------------------------------------------------

TEST(LinalgContainers, PaddingIsWholeGroupsAndZeroAtCreation) {
  struct Case {
    int size;
    int groups;
  };
  // The group count is the size divided by four, rounded up. The sizes cover a part-filled group,
  // an exact one, one element too many (5 needs 2 groups, 8 lanes) and two exact groups.
  const Case cases[] = {{1, 1}, {4, 1}, {5, 2}, {8, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Vector* v = nullptr;
    ASSERT_EQ(RET_OK, Vector_init(c.size, 0, &v));
    EXPECT_EQ(c.groups, Vector_neonSize(v));
    EXPECT_EQ(c.groups * 4, Vector_rawSize(v));
    EXPECT_EQ(v->buffer, v->data);
    // Runs over the raw size, not the size, so for 5 elements the three padding lanes are checked
    // for zero as well.
    for (int i = 0; i < Vector_rawSize(v); ++i) EXPECT_EQ(0.0f, v->buffer[i]);
    // Groups are 16-byte aligned for four-lane loads.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(v->data) % 16);
    Vector_free(v);

    ComplexMatrix* cm = nullptr;
    ASSERT_EQ(RET_OK, ComplexMatrix_init(3, c.size, 0, &cm));
    EXPECT_EQ(c.groups, ComplexMatrix_numNeonColumns(cm));
    for (int i = 0; i < 3; ++i) {
      // Rows lie one padded row apart: with 5 columns, row 1 starts at complex element 8 of the
      // buffer, not at 5.
      EXPECT_EQ(cm->buffer + i * c.groups * 4, cm->data[i]);
      for (int j = 0; j < c.groups * 4; ++j) {
        EXPECT_EQ(0.0f, cm->data[i][j].real);
        EXPECT_EQ(0.0f, cm->data[i][j].imag);
      }
    }
    ComplexMatrix_free(cm);

    ComplexTensor3* t = nullptr;
    ASSERT_EQ(RET_OK, ComplexTensor3_init(2, 3, c.size, 0, &t));
    EXPECT_EQ(c.groups, ComplexTensor3_neonDepth(t));
    // Tubes are stored with j running faster than i and are padded one by one. For depth 5, tube
    // (1, 2) starts at (1 * 3 + 2) * 8 = 40.
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(t->buffer + (i * 3 + j) * c.groups * 4, t->data[i][j]);
    ComplexTensor3_free(t);
  }
  Matrix* m = nullptr;
  ASSERT_EQ(RET_OK, Matrix_init(3, 5, 0, &m));
  EXPECT_EQ(2, Matrix_numNeonColumns(m));
  // 3 rows of 5 columns, each padded to 8 floats, give 24.
  EXPECT_EQ(24, Matrix_rawSize(m));
  Matrix_free(m);
}

TEST(LinalgContainers, ViewsHaveTablesButNoStorage) {
  Matrix* m = nullptr;
  // The flag 1 asks for a view: the row table exists and can be indexed, but its entries stay null
  // until the view is aimed at another container's storage.
  ASSERT_EQ(RET_OK, Matrix_init(3, 4, 1, &m));
  EXPECT_EQ(nullptr, m->buffer);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nullptr, m->data[i]);
  Matrix_free(m);

  ComplexTensor3* t = nullptr;
  ASSERT_EQ(RET_OK, ComplexTensor3_init(2, 3, 4, 1, &t));
  EXPECT_EQ(nullptr, t->buffer);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(nullptr, t->data[i][j]);
  ComplexTensor3_free(t);

  Vector* v = nullptr;
  ASSERT_EQ(RET_OK, Vector_init(3, 1, &v));
  EXPECT_EQ(nullptr, v->buffer);
  Vector_free(v);
}

// ---- Element access -----------------------------------------------------------

TEST(LinalgContainers, ComplexElementAccess) {
  ComplexTensor3* t = nullptr;
  ASSERT_EQ(RET_OK, ComplexTensor3_init(2, 2, 3, 0, &t));
  ComplexTensor3_setValue(t, 1, 0, 2, 3.0f, -4.0f);
  EXPECT_EQ(3.0f, ComplexTensor3_getReal(t, 1, 0, 2));
  EXPECT_EQ(-4.0f, ComplexTensor3_getImag(t, 1, 0, 2));
  // 3 * 3 + 4 * 4 = 25, whose root is exactly 5, so exact comparison works for both results.
  EXPECT_EQ(25.0f, ComplexTensor3_absSquare(t, 1, 0, 2));
  EXPECT_EQ(5.0f, ComplexTensor3_abs(t, 1, 0, 2));
  // Replaces the imaginary part alone; the float check below still finds the real part 3 next to
  // the new 1.
  ComplexTensor3_setImag(t, 1, 0, 2, 1.0f);
  EXPECT_EQ(1.0f, ComplexTensor3_value(t, 1, 0, 2)->imag);
  // Interleaved storage: element k of a tube occupies floats 2k and 2k+1.
  const float* floats = reinterpret_cast<const float*>(t->data[1][0]);
  // Element k = 2 lies at floats 4 and 5.
  EXPECT_EQ(3.0f, floats[4]);
  EXPECT_EQ(1.0f, floats[5]);
  ComplexTensor3_free(t);

  ComplexMatrix* m = nullptr;
  ASSERT_EQ(RET_OK, ComplexMatrix_init(2, 2, 0, &m));
  ComplexMatrix_setValue(m, 1, 1, -1.0f, 2.0f);
  ComplexMatrix_conj(m);
  ComplexFloat z = ComplexMatrix_getValue(m, 1, 1);
  EXPECT_EQ(-1.0f, z.real);
  EXPECT_EQ(-2.0f, z.imag);
  ComplexMatrix_free(m);
}

// ---- Shifts and rotations -----------------------------------------------------

TEST(LinalgContainers, VectorShiftTable) {
  struct Case {
    std::vector<float> in;
    int op;  // 0 circshift, 1 shiftIn with value 9
    // 1 moves elements towards higher indexes, 0 towards lower ones.
    int dir;
    std::vector<float> out;
  };
  // Five elements spill into a second group of four, so the wrap must happen at the size and not
  // at the padded length of 8. With one element a rotation changes nothing, while shiftIn replaces
  // the element.
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 0, 1, {5, 1, 2, 3, 4}},
      {{1, 2, 3, 4, 5}, 0, 0, {2, 3, 4, 5, 1}},
      {{1, 2, 3, 4, 5}, 1, 1, {9, 1, 2, 3, 4}},
      {{1, 2, 3, 4, 5}, 1, 0, {2, 3, 4, 5, 9}},
      {{7}, 0, 1, {7}},
      {{7}, 0, 0, {7}},
      {{7}, 1, 1, {9}},
      {{7}, 1, 0, {9}},
  };
  for (const Case& c : cases) {
    Vector* v = MakeVector(c.in);
    if (c.op == 0) {
      Vector_circshift(v, c.dir);
    } else {
      Vector_shiftIn(v, c.dir, 9.0f);
    }
    EXPECT_EQ(c.out, Elements(v)) << "op " << c.op << " dir " << c.dir << " size " << c.in.size();
    Vector_free(v);
  }

  ComplexVector* cv = nullptr;
  ASSERT_EQ(RET_OK, ComplexVector_init(3, 0, &cv));
  for (int i = 0; i < 3; ++i)
    ComplexVector_setValue(cv, i, static_cast<float>(i), static_cast<float>(-i));
  // The content 0, 1-i, 2-2i becomes 5+6i, 0, 1-i: the last element drops out. The rotation
  // towards lower indexes below then carries 5+6i from the front to the end.
  ComplexVector_shiftIn(cv, 1, 5.0f, 6.0f);
  EXPECT_EQ(5.0f, cv->data[0].real);
  EXPECT_EQ(6.0f, cv->data[0].imag);
  EXPECT_EQ(1.0f, cv->data[2].real);
  ComplexVector_circshift(cv, 0);
  EXPECT_EQ(5.0f, cv->data[2].real);
  ComplexVector_free(cv);
}

TEST(LinalgContainers, VectorFlip) {
  // Odd and even lengths, with and without a middle element, and one that runs past a group of
  // four.
  const std::vector<std::vector<float>> inputs = {{1}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4, 5, 6}};
  for (const auto& in : inputs) {
    Vector* v = MakeVector(in);
    Vector_flip(v);
    EXPECT_EQ(std::vector<float>(in.rbegin(), in.rend()), Elements(v));
    Vector_free(v);
  }
}

TEST(LinalgContainers, MatrixShiftTable) {
  using Rows2 = std::vector<std::vector<float>>;
  struct Case {
    // 0 moves columns left, 1 moves them right, 2 moves rows up, 3 moves rows down. The 5 in the
    // table is none of these and leaves the matrix unchanged.
    int code;
    bool shift_in;  // shiftIn with {7, 8} / {7, 8, 9} instead of circshift
    Rows2 out;
  };
  // Source: 2 x 3, element 10 i + j.
  const Case cases[] = {
      {0, false, {{1, 2, 0}, {11, 12, 10}}}, {1, false, {{2, 0, 1}, {12, 10, 11}}},
      {2, false, {{10, 11, 12}, {0, 1, 2}}}, {3, false, {{10, 11, 12}, {0, 1, 2}}},
      {5, false, {{0, 1, 2}, {10, 11, 12}}}, {0, true, {{1, 2, 7}, {11, 12, 8}}},
      {1, true, {{7, 0, 1}, {8, 10, 11}}},   {2, true, {{10, 11, 12}, {7, 8, 9}}},
      {3, true, {{7, 8, 9}, {0, 1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " shiftIn " << c.shift_in);
    Matrix* m = MakeIndexedMatrix(2, 3);
    // Row pointers as they were before the shift, to tell a reordered table from copied elements.
    std::vector<float*> before(m->data, m->data + 2);
    if (c.shift_in) {
      // The vector fills the line that enters: a column for codes 0 and 1, hence one value per row
      // (2), and a row for codes 2 and 3, hence one value per column (3).
      Vector* v = MakeVector(c.code < 2 ? std::vector<float>{7, 8} : std::vector<float>{7, 8, 9});
      Matrix_shiftIn(m, c.code, v);
      Vector_free(v);
    } else {
      Matrix_circshift(m, c.code);
    }
    EXPECT_EQ(c.out, Rows(m));
    // This holds for shiftIn too: the row that falls off the edge is reused as storage for the one
    // that enters. Raw row pointers taken before such a call therefore name a different logical
    // row afterwards.
    if (c.code == 2 || c.code == 3) {
      // Row rotations permute the pointer table only.
      EXPECT_EQ(before[1], m->data[0]);
      EXPECT_EQ(before[0], m->data[1]);
    }
    Matrix_free(m);
  }

  // Null vector zeroes what entered; a one-row matrix has its only row replaced.
  Matrix* m = MakeIndexedMatrix(2, 3);
  Matrix_shiftIn(m, 0, nullptr);
  EXPECT_EQ((Rows2{{1, 2, 0}, {11, 12, 0}}), Rows(m));
  // Works on the result of the previous shift: {1, 2, 0} moves down to row 1, {11, 12, 0} drops
  // out and row 0 is zeroed.
  Matrix_shiftIn(m, 3, nullptr);
  EXPECT_EQ((Rows2{{0, 0, 0}, {1, 2, 0}}), Rows(m));
  Matrix_free(m);
  Matrix* one = MakeIndexedMatrix(1, 3);
  Vector* v = MakeVector({4, 5, 6});
  Matrix_shiftIn(one, 2, v);
  EXPECT_EQ((Rows2{{4, 5, 6}}), Rows(one));
  Vector_free(v);
  Matrix_free(one);
}

TEST(LinalgContainers, MatrixShiftInAllTable) {
  using Rows2 = std::vector<std::vector<float>>;
  struct Case {
    int code;
    Rows2 dst;
    Rows2 src;
    Rows2 out;
  };
  // The result is a window of dst's own size over both matrices laid end to end. Codes 0 and 2
  // keep the end of dst followed by src, codes 1 and 3 the start of src followed by dst. With a
  // src wider than dst nothing of dst survives: {1, 2} and {-1, -2, -3} give {-2, -3} for code 0
  // and {-1, -2} for code 1.
  const Case cases[] = {
      {1, {{1, 2, 3, 4}}, {{-1, -2}}, {{-1, -2, 1, 2}}},
      {0, {{1, 2, 3, 4}}, {{-1, -2}}, {{3, 4, -1, -2}}},
      {0, {{1, 2}}, {{-1, -2, -3}}, {{-2, -3}}},
      {1, {{1, 2}}, {{-1, -2, -3}}, {{-1, -2}}},
      {2, {{1}, {2}, {3}}, {{-1}, {-2}}, {{3}, {-1}, {-2}}},
      {3, {{1}, {2}, {3}}, {{-1}, {-2}}, {{-1}, {-2}, {1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Takes the column count from the first row, so the list needs at least one row and rows of
    // equal length.
    auto make = [](const Rows2& rows) {
      Matrix* m = nullptr;
      EXPECT_EQ(RET_OK, Matrix_init(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()),
                                    0, &m));
      for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = 0; j < rows[i].size(); ++j) m->data[i][j] = rows[i][j];
      return m;
    };
    Matrix* dst = make(c.dst);
    Matrix* src = make(c.src);
    Matrix_shiftInAll(dst, src, c.code);
    EXPECT_EQ(c.out, Rows(dst));
    Matrix_free(dst);
    Matrix_free(src);
  }

  ComplexMatrix* dst = nullptr;
  ComplexMatrix* src = nullptr;
  ASSERT_EQ(RET_OK, ComplexMatrix_init(1, 4, 0, &dst));
  ASSERT_EQ(RET_OK, ComplexMatrix_init(1, 2, 0, &src));
  for (int j = 0; j < 4; ++j) ComplexMatrix_setValue(dst, 0, j, static_cast<float>(j + 1), 0.0f);
  ComplexMatrix_setValue(src, 0, 0, -1.0f, 1.0f);
  ComplexMatrix_setValue(src, 0, 1, -2.0f, 2.0f);
  // Same window as code 1 in the table above. The imaginary part checked below shows that both
  // halves of a value move together.
  ComplexMatrix_shiftInAll(dst, src, 1);
  const float expected[] = {-1, -2, 1, 2};
  for (int j = 0; j < 4; ++j) EXPECT_EQ(expected[j], dst->data[0][j].real);
  EXPECT_EQ(2.0f, dst->data[0][1].imag);
  ComplexMatrix_free(dst);
  ComplexMatrix_free(src);
}

TEST(LinalgContainers, TensorShiftTable) {
  // 2 x 3 x 3 tensor; for each code the expected real part of a few elements
  // after circshift and after shiftIn of a matrix filled with -1.
  struct Probe {
    int i, j, k;
    float after_circshift;
    float after_shift_in;
  };
  struct Case {
    // 0 and 1 shift along j, 2 and 3 along i, 4 and 5 along k, the even code towards index 0 and
    // the odd one away from it. 6 leaves the tensor unchanged.
    int code;
    // The matrix covers the face that enters, so it has the two dimensions that are not shifted: 2
    // x 3 for shifts along j or k, 3 x 3 for shifts along i.
    int fill_rows, fill_cols;  // shape of the matrix given to shiftIn
    std::vector<Probe> probes;
  };
  // Example for code 0: element (0, 2, 1) receives the wrapped (0, 0, 1), value 1, after
  // circshift, but the fill value -1 after shiftIn. Probes away from the entering face expect the
  // same value from both calls.
  const Case cases[] = {
      {0, 2, 3, {{0, 0, 0, 10, 10}, {0, 2, 1, 1, -1}, {1, 2, 2, 102, -1}}},
      {1, 2, 3, {{0, 0, 0, 20, -1}, {0, 1, 1, 1, 1}, {1, 0, 2, 122, -1}}},
      {2, 3, 3, {{0, 0, 0, 100, 100}, {1, 1, 1, 11, -1}}},
      {3, 3, 3, {{0, 0, 0, 100, -1}, {1, 2, 2, 22, 22}}},
      {4, 2, 3, {{0, 0, 0, 1, 1}, {0, 0, 2, 0, -1}, {1, 2, 1, 122, 122}}},
      {5, 2, 3, {{0, 0, 0, 2, -1}, {0, 0, 1, 0, 0}, {1, 2, 2, 121, 121}}},
      {6, 2, 3, {{0, 0, 0, 0, 0}, {1, 2, 2, 122, 122}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Both calls change the tensor in place, so each one gets its own fresh copy of the source.
    ComplexTensor3* a = MakeIndexedTensor(2, 3, 3);
    ComplexTensor3* b = MakeIndexedTensor(2, 3, 3);
    ComplexMatrix* fill = nullptr;
    ASSERT_EQ(RET_OK, ComplexMatrix_init(c.fill_rows, c.fill_cols, 0, &fill));
    ComplexMatrix_fill(fill, -1.0f, 0.0f);
    ComplexTensor3_circshift(a, c.code);
    ComplexTensor3_shiftIn(b, c.code, fill);
    for (const Probe& p : c.probes) {
      EXPECT_EQ(p.after_circshift, RealAt(a, p.i, p.j, p.k)) << p.i << p.j << p.k;
      EXPECT_EQ(p.after_shift_in, RealAt(b, p.i, p.j, p.k)) << p.i << p.j << p.k;
    }
    ComplexMatrix_free(fill);
    ComplexTensor3_free(a);
    ComplexTensor3_free(b);
  }

  // Null shiftIn with code 4 zeroes only the last element of each tube.
  ComplexTensor3* t = MakeIndexedTensor(2, 2, 3);
  // Tube (1, 1) goes from 110, 111, 112 to 111, 112, 0.
  ComplexTensor3_shiftIn(t, 4, nullptr);
  EXPECT_EQ(0.0f, RealAt(t, 1, 1, 2));
  EXPECT_EQ(112.0f, RealAt(t, 1, 1, 1));
  ComplexTensor3_shiftIn(t, 1, nullptr);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(0.0f, RealAt(t, 1, 0, k));
  ComplexTensor3_free(t);

  // Code 2 then code 3 restores the pointer order.
  t = MakeIndexedTensor(3, 2, 4);
  std::vector<ComplexFloat*> before;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) before.push_back(t->data[i][j]);
  ComplexTensor3_circshift(t, 2);
  EXPECT_NE(before[0], t->data[0][0]);
  ComplexTensor3_circshift(t, 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_EQ(before[i * 2 + j], t->data[i][j]);
  ComplexTensor3_free(t);
}

// ---- Views --------------------------------------------------------------------

TEST(LinalgContainers, ViewsWriteThroughAndFreeingLeavesSource) {
  Matrix* m = MakeIndexedMatrix(3, 5);
  Vector* row = nullptr;
  ASSERT_EQ(RET_OK, Vector_init(5, 1, &row));
  // Aims the view at row 1 of m without copying, which is why the write through it below shows up
  // in the matrix. The sizes must match: 5 columns, 5 elements.
  Matrix_row(m, 1, row);
  EXPECT_EQ(12.0f, Vector_getValue(row, 2));
  Vector_setValue(row, 2, -7.0f);
  EXPECT_EQ(-7.0f, m->data[1][2]);
  Vector_free(row);
  EXPECT_EQ(-7.0f, Matrix_getValue(m, 1, 2));

  // An owning vector turned into a view releases its storage (ASan checks the leak).
  Vector* owned = nullptr;
  ASSERT_EQ(RET_OK, Vector_init(5, 0, &owned));
  Matrix_row(m, 2, owned);
  EXPECT_EQ(nullptr, owned->buffer);
  EXPECT_EQ(m->data[2], owned->data);
  Vector_free(owned);

  Matrix* sub = nullptr;
  ASSERT_EQ(RET_OK, Matrix_init(2, 5, 1, &sub));
  // The view has two rows, so it covers rows 1 and 2 of m, and its element (1, 4) is m's (2, 4).
  Matrix_rows(m, 1, sub);
  Matrix_setValue(sub, 1, 4, 99.0f);
  EXPECT_EQ(99.0f, m->data[2][4]);
  Matrix_free(sub);

  Matrix* flat = nullptr;
  ASSERT_EQ(RET_OK, Matrix_init(2, 5, 1, &flat));
  Matrix_setData(flat, m->buffer);
  // setData spaces the rows by the padded width, so with 5 columns row 1 starts at float 8.
  // Storage handed to it must be laid out that way.
  EXPECT_EQ(m->buffer + 8, flat->data[1]);
  Matrix_free(flat);
  EXPECT_EQ(20.0f, m->data[2][0]);
  Matrix_free(m);

  ComplexTensor3* t = MakeIndexedTensor(3, 4, 5);
  ComplexVector* tube = nullptr;
  ASSERT_EQ(RET_OK, ComplexVector_init(5, 1, &tube));
  // The fiber fixes i = 2 and j = 3 and runs along k, so its element 4 is 200 + 30 + 4 = 234.
  ComplexTensor3_tubeFiber(t, 2, 3, tube);
  EXPECT_EQ(234.0f, ComplexVector_getReal(tube, 4));
  ComplexVector_setReal(tube, 0, -1.0f);
  EXPECT_EQ(-1.0f, RealAt(t, 2, 3, 0));
  ComplexVector_free(tube);

  ComplexMatrix* lateral = nullptr;
  ASSERT_EQ(RET_OK, ComplexMatrix_init(3, 5, 1, &lateral));
  // Fixes j = 1, leaving i as the row and k as the column: (2, 3) of the slice is t's (2, 1, 3),
  // or 213.
  ComplexTensor3_lateralSlice(t, 1, lateral);
  EXPECT_EQ(213.0f, ComplexMatrix_getReal(lateral, 2, 3));
  ComplexMatrix* horizontal = nullptr;
  ASSERT_EQ(RET_OK, ComplexMatrix_init(4, 5, 1, &horizontal));
  ComplexTensor3_horizontalSlice(t, 1, horizontal);
  ComplexMatrix_setReal(horizontal, 3, 2, 5.5f);
  EXPECT_EQ(5.5f, RealAt(t, 1, 3, 2));
  ComplexMatrix_free(lateral);
  ComplexMatrix_free(horizontal);

  ComplexTensor3* lat = nullptr;
  ASSERT_EQ(RET_OK, ComplexTensor3_init(3, 2, 5, 1, &lat));
  // Takes consecutive j positions starting at 2, as many as the view has columns, so (1, 1, 4) of
  // the view is t's (1, 3, 4).
  ComplexTensor3_lateralSlices(t, 2, lat);
  EXPECT_EQ(134.0f, RealAt(lat, 1, 1, 4));
  ComplexTensor3* hor = nullptr;
  // Created with its own storage on purpose: aiming it at t has to release that storage, which the
  // null buffer below confirms.
  ASSERT_EQ(RET_OK, ComplexTensor3_init(2, 4, 5, 0, &hor));
  ComplexTensor3_horizontalSlices(t, 1, hor);
  EXPECT_EQ(nullptr, hor->buffer);
  EXPECT_EQ(231.0f, RealAt(hor, 1, 3, 1));
  ComplexTensor3_free(lat);
  ComplexTensor3_free(hor);

  // rows_var re-aims only the named rows.
  ComplexMatrix* cm = nullptr;
  ASSERT_EQ(RET_OK, ComplexMatrix_init(4, 3, 0, &cm));
  ComplexMatrix* var = nullptr;
  ASSERT_EQ(RET_OK, ComplexMatrix_init(3, 3, 1, &var));
  // Rows 1 and 2 of var now point at rows 2 and 3 of cm. Row 0 was not named and keeps the null
  // from its creation, so it must not be read.
  ComplexMatrix_rows_var(cm, 2, 1, 2, var);
  EXPECT_EQ(nullptr, var->data[0]);
  EXPECT_EQ(cm->data[2], var->data[1]);
  EXPECT_EQ(cm->data[3], var->data[2]);
  ComplexMatrix_free(var);
  ComplexMatrix_free(cm);

  // The views aimed at t have been freed by now, and its storage is still intact.
  EXPECT_EQ(111.0f, RealAt(t, 1, 1, 1));
  ComplexTensor3_free(t);
}

// ---- Copies -------------------------------------------------------------------

TEST(LinalgContainers, TensorFiberAndSliceCopies) {
  ComplexTensor3* t = MakeIndexedTensor(2, 3, 4);
  ComplexVector* v = nullptr;
  ASSERT_EQ(RET_OK, ComplexVector_init(3, 0, &v));
  // A row fiber fixes i and k and runs along j, so the vector needs 3 elements, one per column.
  ComplexTensor3_getRowFiber(t, 1, 2, v);
  EXPECT_EQ(122.0f, v->data[2].real);
  EXPECT_EQ(-2.0f, v->data[2].imag);
  ComplexVector_free(v);
  ASSERT_EQ(RET_OK, ComplexVector_init(2, 0, &v));
  // A column fiber fixes j and k and runs along i, hence the vector of 2. Element 1 is t's (1, 2,
  // 3), or 123.
  ComplexTensor3_getColumnFiber(t, 2, 3, v);
  EXPECT_EQ(123.0f, v->data[1].real);
  ComplexVector_fill(v, 8.0f, 0.0f);
  ComplexTensor3_setColumnFiber(t, 0, 1, v);
  EXPECT_EQ(8.0f, RealAt(t, 1, 0, 1));
  ComplexVector_free(v);

  ComplexMatrix* front = nullptr;
  ASSERT_EQ(RET_OK, ComplexMatrix_init(2, 3, 0, &front));
  ComplexTensor3_getFrontalSlice(t, 3, front);
  EXPECT_EQ(113.0f, front->data[1][1].real);
  ComplexMatrix_fill(front, -3.0f, 1.0f);
  // Overwrites depth index 0 only; the check of (1, 2, 1) below shows that the neighbouring depth
  // keeps its 121.
  ComplexTensor3_setFrontalSlice(t, 0, front);
  EXPECT_EQ(-3.0f, RealAt(t, 1, 2, 0));
  EXPECT_EQ(121.0f, RealAt(t, 1, 2, 1));
  ComplexMatrix_free(front);

  ComplexMatrix* horizontal = nullptr;
  ASSERT_EQ(RET_OK, ComplexMatrix_init(3, 4, 0, &horizontal));
  ComplexTensor3_getHorizontalSlice(t, 1, horizontal);
  EXPECT_EQ(123.0f, horizontal->data[2][3].real);
  // The get form copies, so the rows have different addresses, unlike the view that
  // ComplexTensor3_horizontalSlice sets up.
  EXPECT_NE(t->data[1][2], horizontal->data[2]);
  ComplexMatrix_free(horizontal);

  ComplexTensor3* copy = nullptr;
  ASSERT_EQ(RET_OK, ComplexTensor3_init(2, 3, 4, 0, &copy));
  ComplexTensor3_copy(t, copy);
  EXPECT_EQ(RealAt(t, 1, 2, 3), RealAt(copy, 1, 2, 3));
  ComplexTensor3_free(copy);
  ComplexTensor3_free(t);

  Matrix* m = MakeIndexedMatrix(3, 4);
  Matrix* sub = nullptr;
  ASSERT_EQ(RET_OK, Matrix_init(2, 2, 0, &sub));
  Matrix_getSubmatrix(m, 1, 2, sub);
  EXPECT_EQ((std::vector<std::vector<float>>{{12, 13}, {22, 23}}), Rows(sub));
  Matrix_fill(sub, 0.5f);
  // Covers rows 0 and 1 of columns 0 and 1, so (0, 2) just outside the block keeps its 2.
  Matrix_setSubmatrix(m, 0, 0, sub);
  EXPECT_EQ(0.5f, m->data[1][1]);
  EXPECT_EQ(2.0f, m->data[0][2]);
  Vector* col = nullptr;
  ASSERT_EQ(RET_OK, Vector_init(3, 0, &col));
  Matrix_getColumn(m, 3, col);
  EXPECT_EQ((std::vector<float>{3, 13, 23}), Elements(col));
  Vector_free(col);
  Matrix_free(sub);
  Matrix_free(m);
}

// ---- Traces and random fills --------------------------------------------------

TEST(LinalgContainers, RealTraceUsesTheSquarePart) {
  ComplexTensor3* t = MakeIndexedTensor(2, 3, 4);
  // Elements [0][0][k] and [1][1][k] only: k + (110 + k).
  EXPECT_EQ(110.0f + 2 * 3, ComplexTensor3_realTrace(t, 3));
  Vector* traces = nullptr;
  ASSERT_EQ(RET_OK, Vector_init(4, 0, &traces));
  // Needs one output element per depth index, here 4. Each step in k adds 1 to both diagonal
  // elements, so the traces rise by 2: 110, 112, 114, 116.
  ComplexTensor3_realTraces(t, traces);
  EXPECT_EQ((std::vector<float>{110, 112, 114, 116}), Elements(traces));
  Vector_free(traces);
  ComplexTensor3_free(t);
}

TEST(LinalgContainers, RandomFillsFollowTheDrawOrder) {
  ComplexTensor3* t = nullptr;
  ASSERT_EQ(RET_OK, ComplexTensor3_init(3, 3, 2, 0, &t));
  std::srand(7);
  ComplexTensor3_setRandomHermitian(t);
  // Reseeding with the same value replays the sequence, so the loop below must call rand() in
  // exactly the order the fill did: depth by depth, the diagonal element first, then the rest of
  // its row to the right. A 3 x 3 slice takes 3 + 3 * 2 = 9 draws.
  std::srand(7);
  const float scale = 1.0f / 2147483648.0f;
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(std::rand() * scale, t->data[i][i][k].real);
      EXPECT_EQ(0.0f, t->data[i][i][k].imag);
      for (int m = i + 1; m < 3; ++m) {
        // Separate statements keep the real draw ahead of the imaginary one; inside one expression
        // the order of the two calls could be unspecified.
        const float re = std::rand() * scale;
        const float im = std::rand() * scale;
        EXPECT_EQ(re, t->data[i][m][k].real);
        EXPECT_EQ(im, t->data[i][m][k].imag);
        // The lower triangle uses no draws of its own; it mirrors the upper one with the imaginary
        // sign flipped.
        EXPECT_EQ(re, t->data[m][i][k].real);
        EXPECT_EQ(-im, t->data[m][i][k].imag);
      }
    }
  }
  ComplexTensor3_free(t);

  ComplexVector* v = nullptr;
  ASSERT_EQ(RET_OK, ComplexVector_init(2, 0, &v));
  std::srand(3);
  ComplexVector_setRandom(v);
  std::srand(3);
  EXPECT_EQ(std::rand() * scale, v->data[0].real);
  EXPECT_EQ(std::rand() * scale, v->data[0].imag);
  EXPECT_EQ(std::rand() * scale, v->data[1].real);
  EXPECT_GE(v->data[1].imag, 0.0f);
  // The upper bound is inclusive because an int just below 2^31 can round up to 2^31 when
  // converted to float, which scales to exactly 1.
  EXPECT_LE(v->data[1].imag, 1.0f);
  ComplexVector_free(v);
}

// ---- PCM conversion -----------------------------------------------------------

TEST(LinalgContainers, Pcm16BoundariesAndRounding) {
  struct Case {
    float value;
    int16_t pcm;
  };
  // Values are scaled by 32768 and rounded to nearest, with halves going up: 2.5 gives 3, but -2.5
  // gives -2 and -32767.5 gives -32767. Results beyond the 16-bit range saturate, so 1.0 (32768)
  // becomes 32767, and NaN becomes 0.
  const Case cases[] = {
      {1.0f, 32767},
      {-1.0f, -32768},
      {2.5f / 32768, 3},
      {-2.5f / 32768, -2},
      {1.5f, 32767},
      {-1.5f, -32768},
      {32766.5f / 32768, 32767},
      {32766.4f / 32768, 32766},
      {-32767.5f / 32768, -32767},
      {-32767.6f / 32768, -32768},
      {0.0f, 0},
      {NAN, 0},
  };
  const int n = static_cast<int>(sizeof(cases) / sizeof(cases[0]));
  Matrix* m = nullptr;
  ASSERT_EQ(RET_OK, Matrix_init(1, n, 0, &m));
  for (int f = 0; f < n; ++f) m->data[0][f] = cases[f].value;
  std::vector<int16_t> pcm(n);
  Matrix_matToPcm16(m, pcm.data());
  for (int f = 0; f < n; ++f) EXPECT_EQ(cases[f].pcm, pcm[f]) << "value " << cases[f].value;
  Matrix_free(m);

  // Interleaving: frame f, channel r at f * numrows + r.
  const int16_t in[] = {-32768, 16384, 32767, -1, 0, 1};
  ASSERT_EQ(RET_OK, Matrix_init(2, 3, 0, &m));
  // Two channels by three frames: in[2] is frame 1 of channel 0 and in[5] is frame 2 of channel 1.
  Matrix_pcm16ToMat(m, in);
  EXPECT_EQ(-1.0f, m->data[0][0]);
  EXPECT_EQ(0.5f, m->data[1][0]);
  EXPECT_EQ(32767.0f / 32768, m->data[0][1]);
  EXPECT_EQ(1.0f / 32768, m->data[1][2]);
  int16_t back[6];
  // The round trip is exact because a float holds any 16-bit sample divided by a power of two
  // without loss.
  Matrix_matToPcm16(m, back);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(in[i], back[i]);
  Matrix_free(m);
}

TEST(LinalgContainers, Pcm24And32Boundaries) {
  Matrix* m = nullptr;
  ASSERT_EQ(RET_OK, Matrix_init(1, 4, 0, &m));
  // Little-endian 3-byte samples, top byte sign-extended.
  const uint8_t in24[] = {0x00, 0x00, 0x80, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0x00, 0x00, 0x40};
  // The bytes 00 00 80 are -2^23 and give -1, ff ff ff is -1 and gives -1 / 2^23, and 00 00 40 is
  // 2^22 and gives 0.5.
  Matrix_pcm24ToMat(m, in24);
  EXPECT_EQ(-1.0f, m->data[0][0]);
  EXPECT_FLOAT_EQ(8388607.0f / 8388608, m->data[0][1]);
  EXPECT_EQ(-1.0f / 8388608, m->data[0][2]);
  EXPECT_EQ(0.5f, m->data[0][3]);
  uint8_t out24[12];
  Matrix_matToPcm24(m, out24);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(in24[i], out24[i]) << i;
  m->data[0][0] = 2.0f;
  m->data[0][1] = -2.0f;
  m->data[0][2] = 2.5f / 8388608;
  m->data[0][3] = -2.5f / 8388608;
  Matrix_matToPcm24(m, out24);
  // 2.0 and -2.0 saturate to 7fffff and 800000. 2.5 steps round up to 3 and -2.5 steps to -2,
  // which is fffffe and so starts with the byte fe.
  const uint8_t sat24[] = {0xff, 0xff, 0x7f, 0x00, 0x00, 0x80, 0x03, 0x00, 0x00, 0xfe, 0xff, 0xff};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(sat24[i], out24[i]) << i;

  const int32_t in32[] = {INT32_MIN, INT32_MAX, 1 << 30, -1};
  Matrix_pcm32ToMat(m, in32);
  EXPECT_EQ(-1.0f, m->data[0][0]);
  // INT32_MAX does not fit a float's 24-bit significand and rounds to 2^31, so it reads as exactly
  // 1.0. Converting back has to saturate instead of overflowing.
  EXPECT_EQ(1.0f, m->data[0][1]);
  EXPECT_EQ(0.5f, m->data[0][2]);
  int32_t out32[4];
  // Replaces the fourth sample to drive the conversion past its lower limit.
  m->data[0][3] = -3.0f;
  Matrix_matToPcm32(m, out32);
  EXPECT_EQ(INT32_MIN, out32[0]);
  EXPECT_EQ(INT32_MAX, out32[1]);  // 2^31 saturates
  EXPECT_EQ(1 << 30, out32[2]);
  EXPECT_EQ(INT32_MIN, out32[3]);

  const float in_f[] = {0.25f, -7.0f, 3.0f, 1e-9f};
  // Float samples pass through with no scaling or clipping, so -7 and 3 survive both directions.
  Matrix_pcm2mat(m, in_f);
  EXPECT_EQ(-7.0f, m->data[0][1]);
  float out_f[4];
  Matrix_mat2pcm(m, out_f);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(in_f[i], out_f[i]);
  Matrix_free(m);
}

// ---- Fatal preconditions ------------------------------------------------------

TEST(LinalgContainersDeathTest, IndexOutOfRangeNamesFunctionModuleAndExpression) {
  // Runs the dying statement in a freshly started copy of the test program instead of a plain
  // fork, which stays reliable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Matrix* m = MakeIndexedMatrix(2, 3);
  // Column 3 exists in storage as padding, since 3 columns are padded to 4, yet the check goes by
  // numcols and rejects it. The number is matched by a pattern so that edits to the source do not
  // break the test.
  EXPECT_DEATH(Matrix_getValue(m, 0, 3),
               "Matrix_getValue: Matrix:[0-9]+: assertion failed: j >= 0 && j < m->numcols");
  Vector* v = nullptr;
  ASSERT_EQ(RET_OK, Vector_init(4, 1, &v));
  EXPECT_DEATH(Matrix_row(m, 1, v), "Matrix_row: .*v->size == m->numcols");
  Vector_free(v);
  Matrix_free(m);
  Vector* none = nullptr;
  // The call dies in the child process, so none stays null here and there is nothing to free.
  EXPECT_DEATH(Vector_init(0, 0, &none), "Vector_init: Vector:[0-9]+: assertion failed: size > 0");
}

// Assertion messages name the module, not the file that holds it; a file
// with two modules names the one the function belongs to.
TEST(LinalgAssert, MessagesNameTheModule) {
  struct Case {
    const char* path;
    const char* function;
    const char* module;
  };
  // A function prefix that names a module held by the file wins, as for DelayedBuffer in tde.cc.
  // Otherwise the file's main module is used, as for helper in hmm_epd.cc. A path with no special
  // name, such as new_module.cc, yields its base name without directory and extension.
  const Case cases[] = {
      {"/src/frontend/dsp/tde.cc", "TDE_init", "TDE"},
      {"/src/frontend/dsp/tde.cc", "DelayedBuffer_setDelay", "DelayedBuffer"},
      {"frontend/dsp/hmm_epd.cc", "HMMEPD_update", "HMMEPD"},
      {"frontend/dsp/hmm_epd.cc", "HMMTran_init", "HMMTran"},
      {"frontend/dsp/hmm_epd.cc", "helper", "HMMEPD"},
      {"frontend/dsp/nn_dtd.cc", "NNDTD_update", "NNDTD"},
      {"frontend/nn/layer_dense.cc", "Dense_process", "Dense"},
      {"frontend/nn/layer_pooling.cc", "ChannelSelection_process", "MaxPooling"},
      {"frontend/nn/layer_fsmn_sele.cc", "FSMNSele_process", "FSMNSele"},
      {"frontend/nn/feat_fbank.cc", "FeatFBank_process", "FeatFBank"},
      {"frontend/linalg/BLAS_algebra.cc", "BLAS_inverse_ctcm", "BLAS"},
      {"frontend/linalg/BLAS.cc", "BLAS_add_mm", "BLAS"},
      {"frontend/linalg/Matrix.cc", "Matrix_getValue", "Matrix"},
      {"ComplexTensor3.cc", "ComplexTensor3_init", "ComplexTensor3"},
      {"frontend/other/new_module.cc", "f", "new_module"},
  };
  for (const Case& c : cases) {
    // The name comes back as a pointer plus a length, so the string is built from both rather than
    // relying on a terminator at the end of the name.
    int length = -1;
    const char* name = linalg_detail::linalg_module_name(c.path, c.function, &length);
    EXPECT_EQ(c.module, std::string(name, length)) << c.path << " " << c.function;
  }
}
