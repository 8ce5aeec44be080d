// Complex single-precision vector (interleaved real, imaginary) with storage
// padded to whole groups of four elements.
#pragma once

#include "frontend/linalg/linalg_types.h"

struct ComplexVector {
  int size;              // number of elements, at least 1
  int neonSize;          // number of four-element groups
  ComplexFloat* buffer;  // owned storage of neonSize * 4 elements; null for a view
  ComplexFloat* data;    // element 0 (equal to buffer when owned)
};

int ComplexVector_init(int size, int isView, ComplexVector** out);
void ComplexVector_free(ComplexVector* v);

int ComplexVector_size(const ComplexVector* v);
int ComplexVector_neonSize(const ComplexVector* v);
ComplexFloat* ComplexVector_data(const ComplexVector* v);

// Element access; fatal on an index out of range.
ComplexFloat* ComplexVector_value(const ComplexVector* v, int i);
ComplexFloat ComplexVector_getValue(const ComplexVector* v, int i);
void ComplexVector_setValue(ComplexVector* v, int i, float real, float imag);
float ComplexVector_getReal(const ComplexVector* v, int i);
void ComplexVector_setReal(ComplexVector* v, int i, float real);
float ComplexVector_getImag(const ComplexVector* v, int i);
void ComplexVector_setImag(ComplexVector* v, int i, float imag);
float ComplexVector_absSquare(const ComplexVector* v, int i);
float ComplexVector_abs(const ComplexVector* v, int i);

void ComplexVector_toView(ComplexVector* v);
void ComplexVector_setData(ComplexVector* v, ComplexFloat* p);

void ComplexVector_copy(const ComplexVector* src, ComplexVector* dst);
void ComplexVector_checkSize(const ComplexVector* a, const ComplexVector* b);

void ComplexVector_fill(ComplexVector* v, float real, float imag);
void ComplexVector_conj(ComplexVector* v);
void ComplexVector_setRandom(ComplexVector* v);  // real part drawn first
void ComplexVector_print(const ComplexVector* v);
void ComplexVector_circshift(ComplexVector* v, int dir);
void ComplexVector_shiftIn(ComplexVector* v, int dir, float real, float imag);
