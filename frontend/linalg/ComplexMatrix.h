// Complex single-precision matrix (channels x bins in the front end): rows of
// numcols interleaved complex elements padded to whole groups of four,
// reached through a row pointer table.
#pragma once

#include "frontend/linalg/ComplexVector.h"

struct ComplexMatrix {
  int numrows;           // at least 1
  int numcols;           // at least 1
  int numNeonColumns;    // groups per row
  ComplexFloat* buffer;  // numrows * numNeonColumns * 4 elements; null for a view
  ComplexFloat** data;   // numrows row pointers
};

int ComplexMatrix_init(int numrows, int numcols, int isView, ComplexMatrix** out);
void ComplexMatrix_free(ComplexMatrix* m);

int ComplexMatrix_numRows(const ComplexMatrix* m);
int ComplexMatrix_numColumns(const ComplexMatrix* m);
int ComplexMatrix_numNeonColumns(const ComplexMatrix* m);
ComplexFloat** ComplexMatrix_data(const ComplexMatrix* m);

// Element access; fatal on an index out of range.
ComplexFloat* ComplexMatrix_value(const ComplexMatrix* m, int i, int j);
ComplexFloat ComplexMatrix_getValue(const ComplexMatrix* m, int i, int j);
void ComplexMatrix_setValue(ComplexMatrix* m, int i, int j, float real, float imag);
float ComplexMatrix_getReal(const ComplexMatrix* m, int i, int j);
void ComplexMatrix_setReal(ComplexMatrix* m, int i, int j, float real);
float ComplexMatrix_getImag(const ComplexMatrix* m, int i, int j);
void ComplexMatrix_setImag(ComplexMatrix* m, int i, int j, float imag);
float ComplexMatrix_absSquare(const ComplexMatrix* m, int i, int j);
float ComplexMatrix_abs(const ComplexMatrix* m, int i, int j);

// Views.
void ComplexMatrix_toView(ComplexMatrix* m);
void ComplexMatrix_row(const ComplexMatrix* m, int i, ComplexVector* v);
void ComplexMatrix_rows(const ComplexMatrix* m, int i, ComplexMatrix* sub);
// sub row dst_i + r = m row src_i + r for r < n; other rows of sub unchanged.
void ComplexMatrix_rows_var(const ComplexMatrix* m, int src_i, int dst_i, int n,
                            ComplexMatrix* sub);

// Copies.
void ComplexMatrix_copy(const ComplexMatrix* src, ComplexMatrix* dst);
void ComplexMatrix_getRow(const ComplexMatrix* m, int i, ComplexVector* v);
void ComplexMatrix_setRow(ComplexMatrix* m, int i, const ComplexVector* v);
void ComplexMatrix_getColumn(const ComplexMatrix* m, int j, ComplexVector* v);
void ComplexMatrix_setColumn(ComplexMatrix* m, int j, const ComplexVector* v);
void ComplexMatrix_getSubmatrix(const ComplexMatrix* m, int i0, int j0, ComplexMatrix* sub);
void ComplexMatrix_setSubmatrix(ComplexMatrix* m, int i0, int j0, const ComplexMatrix* sub);
void ComplexMatrix_checkSize(const ComplexMatrix* a, const ComplexMatrix* b);

// Whole-matrix operations.
void ComplexMatrix_fill(ComplexMatrix* m, float real, float imag);
void ComplexMatrix_conj(ComplexMatrix* m);
void ComplexMatrix_setRandom(ComplexMatrix* m);
void ComplexMatrix_print(const ComplexMatrix* m);
// Direction codes as for Matrix: 0 columns left, 1 right, 2 rows up, 3 down.
void ComplexMatrix_circshift(ComplexMatrix* m, int code);
void ComplexMatrix_shiftIn(ComplexMatrix* m, int code, const ComplexVector* v);
void ComplexMatrix_shiftInAll(ComplexMatrix* m, const ComplexMatrix* s, int code);
