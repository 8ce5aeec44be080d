// Complex three-way tensor (channels x channels x bins in the front end).
// Element [i][j][k] lies in tube (i, j), whose depth elements are contiguous
// and padded to whole groups of four; tubes are reached through numrows
// tables of numcols pointers.
#pragma once

#include "frontend/linalg/ComplexMatrix.h"
#include "frontend/linalg/Vector.h"

struct ComplexTensor3 {
  int numrows;           // first dimension, at least 1
  int numcols;           // second dimension, at least 1
  int depth;             // third dimension, at least 1
  int neonDepth;         // groups per tube
  ComplexFloat* buffer;  // numrows * numcols * neonDepth * 4 elements; null for a view
  ComplexFloat*** data;  // data[i][j] = tube (i, j)
};

int ComplexTensor3_init(int numrows, int numcols, int depth, int isView, ComplexTensor3** out);
void ComplexTensor3_free(ComplexTensor3* t);

int ComplexTensor3_numRows(const ComplexTensor3* t);
int ComplexTensor3_numColumns(const ComplexTensor3* t);
int ComplexTensor3_depth(const ComplexTensor3* t);
int ComplexTensor3_neonDepth(const ComplexTensor3* t);
ComplexFloat*** ComplexTensor3_data(const ComplexTensor3* t);

// Element access; fatal on an index out of range (i, then j, then k).
ComplexFloat* ComplexTensor3_value(const ComplexTensor3* t, int i, int j, int k);
ComplexFloat ComplexTensor3_getValue(const ComplexTensor3* t, int i, int j, int k);
void ComplexTensor3_setValue(ComplexTensor3* t, int i, int j, int k, float real, float imag);
float ComplexTensor3_getReal(const ComplexTensor3* t, int i, int j, int k);
void ComplexTensor3_setReal(ComplexTensor3* t, int i, int j, int k, float real);
float ComplexTensor3_getImag(const ComplexTensor3* t, int i, int j, int k);
void ComplexTensor3_setImag(ComplexTensor3* t, int i, int j, int k, float imag);
float ComplexTensor3_absSquare(const ComplexTensor3* t, int i, int j, int k);
float ComplexTensor3_abs(const ComplexTensor3* t, int i, int j, int k);

// Views.
void ComplexTensor3_toView(ComplexTensor3* t);
void ComplexTensor3_tubeFiber(const ComplexTensor3* t, int i, int j, ComplexVector* v);
void ComplexTensor3_lateralSlice(const ComplexTensor3* t, int j, ComplexMatrix* m);
void ComplexTensor3_horizontalSlice(const ComplexTensor3* t, int i, ComplexMatrix* m);
void ComplexTensor3_lateralSlices(const ComplexTensor3* t, int j, ComplexTensor3* sub);
void ComplexTensor3_horizontalSlices(const ComplexTensor3* t, int i, ComplexTensor3* sub);

// Copies.
void ComplexTensor3_copy(const ComplexTensor3* src, ComplexTensor3* dst);
void ComplexTensor3_getRowFiber(const ComplexTensor3* t, int i, int k, ComplexVector* v);
void ComplexTensor3_setRowFiber(ComplexTensor3* t, int i, int k, const ComplexVector* v);
void ComplexTensor3_getColumnFiber(const ComplexTensor3* t, int j, int k, ComplexVector* v);
void ComplexTensor3_setColumnFiber(ComplexTensor3* t, int j, int k, const ComplexVector* v);
void ComplexTensor3_getTubeFiber(const ComplexTensor3* t, int i, int j, ComplexVector* v);
void ComplexTensor3_setTubeFiber(ComplexTensor3* t, int i, int j, const ComplexVector* v);
void ComplexTensor3_getFrontalSlice(const ComplexTensor3* t, int k, ComplexMatrix* m);
void ComplexTensor3_setFrontalSlice(ComplexTensor3* t, int k, const ComplexMatrix* m);
void ComplexTensor3_getLateralSlice(const ComplexTensor3* t, int j, ComplexMatrix* m);
void ComplexTensor3_setLateralSlice(ComplexTensor3* t, int j, const ComplexMatrix* m);
void ComplexTensor3_getHorizontalSlice(const ComplexTensor3* t, int i, ComplexMatrix* m);
void ComplexTensor3_setHorizontalSlice(ComplexTensor3* t, int i, const ComplexMatrix* m);
void ComplexTensor3_checkSize(const ComplexTensor3* a, const ComplexTensor3* b);

// Whole-tensor operations.
void ComplexTensor3_fill(ComplexTensor3* t, float real, float imag);
void ComplexTensor3_conj(ComplexTensor3* t);
void ComplexTensor3_setRandom(ComplexTensor3* t);
// Random Hermitian frontal slices (square tensor).
void ComplexTensor3_setRandomHermitian(ComplexTensor3* t);
float ComplexTensor3_realTrace(const ComplexTensor3* t, int k);
void ComplexTensor3_realTraces(const ComplexTensor3* t, Vector* v);
void ComplexTensor3_print(const ComplexTensor3* t);
// Direction codes: 0 tubes left along the columns, 1 right, 2 up along the
// rows, 3 down, 4 every tube left by one element, 5 right; others do nothing.
void ComplexTensor3_circshift(ComplexTensor3* t, int code);
// Rotates as circshift, then copies m (or zeros for null) into the slice that
// entered: lateral slice for codes 0/1, horizontal for 2/3, frontal for 4/5.
void ComplexTensor3_shiftIn(ComplexTensor3* t, int code, const ComplexMatrix* m);
