// Real single-precision matrix: rows of numcols elements padded to whole
// groups of four, reached through a row pointer table. Rows need not lie in
// storage order (row rotations permute the table, views re-aim it).
#pragma once

#include <cstdint>

#include "frontend/linalg/Vector.h"

struct Matrix {
  int numrows;         // at least 1
  int numcols;         // at least 1
  int numNeonColumns;  // groups per row
  float* buffer;       // numrows * numNeonColumns * 4 floats; null for a view
  float** data;        // numrows row pointers
};

int Matrix_init(int numrows, int numcols, int isView, Matrix** out);
void Matrix_free(Matrix* m);

int Matrix_numRows(const Matrix* m);
int Matrix_numColumns(const Matrix* m);
int Matrix_numNeonColumns(const Matrix* m);
int Matrix_rawSize(const Matrix* m);  // numrows * numNeonColumns * 4
float** Matrix_data(const Matrix* m);

// Element access; fatal on an index out of range.
float* Matrix_value(const Matrix* m, int i, int j);
float Matrix_getValue(const Matrix* m, int i, int j);
void Matrix_setValue(Matrix* m, int i, int j, float value);

// Views.
void Matrix_toView(Matrix* m);
void Matrix_setData(Matrix* m, float* p);  // row i = p + i * numNeonColumns * 4
void Matrix_row(const Matrix* m, int i, Vector* v);
void Matrix_rows(const Matrix* m, int i, Matrix* sub);

// Copies (the destination keeps its own storage).
void Matrix_copy(const Matrix* src, Matrix* dst);
void Matrix_getRow(const Matrix* m, int i, Vector* v);
void Matrix_setRow(Matrix* m, int i, const Vector* v);
void Matrix_getColumn(const Matrix* m, int j, Vector* v);
void Matrix_setColumn(Matrix* m, int j, const Vector* v);
void Matrix_getSubmatrix(const Matrix* m, int i0, int j0, Matrix* sub);
void Matrix_setSubmatrix(Matrix* m, int i0, int j0, const Matrix* sub);
void Matrix_checkSize(const Matrix* a, const Matrix* b);

// Whole-matrix operations.
void Matrix_fill(Matrix* m, float value);
void Matrix_setRandom(Matrix* m);
void Matrix_print(const Matrix* m);
// Direction codes: 0 columns left, 1 columns right, 2 rows up, 3 rows down;
// other codes do nothing.
void Matrix_circshift(Matrix* m, int code);
// Rotates as circshift, then writes v (or zeros for null) into the column or
// row that entered.
void Matrix_shiftIn(Matrix* m, int code, const Vector* v);
// The columns (codes 0, 1) or rows (codes 2, 3) of s enter in their own order.
void Matrix_shiftInAll(Matrix* m, const Matrix* s, int code);

// PCM conversion: one row per channel, one column per frame; the buffer is
// interleaved (frame f, channel r at f * numrows + r) and holds exactly
// numrows * numcols samples.
void Matrix_pcm16ToMat(Matrix* m, const int16_t* pcm);
void Matrix_matToPcm16(const Matrix* m, int16_t* pcm);
void Matrix_pcm24ToMat(Matrix* m, const uint8_t* pcm);  // 3 bytes per sample, low first
void Matrix_matToPcm24(const Matrix* m, uint8_t* pcm);
void Matrix_pcm32ToMat(Matrix* m, const int32_t* pcm);
void Matrix_matToPcm32(const Matrix* m, int32_t* pcm);
void Matrix_pcm2mat(Matrix* m, const float* pcm);
void Matrix_mat2pcm(const Matrix* m, float* pcm);
