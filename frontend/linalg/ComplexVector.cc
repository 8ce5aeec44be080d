/*
 * Provides one-dimensional complex storage that either owns its buffer or views elements held
 * elsewhere, such as a tensor tube. Access goes through the data pointer, so the same functions
 * serve both kinds, and changing a view changes the memory it is aimed at. Shared templates and
 * helpers do the allocation, rotation and copying, while the functions here add the size and index
 * checks.
 */
#include "frontend/linalg/ComplexVector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/linalg/linalg_assert.h"
#include "frontend/linalg/linalg_memory.h"

// A vector made as a view has to be aimed with ComplexVector_setData before its elements are used.
int ComplexVector_init(int size, int isView, ComplexVector** out) {
  LINALG_ASSERT(size > 0);
  return linalg_detail::linalg_vector_init<ComplexVector, ComplexFloat>(size, isView, out);
}

void ComplexVector_free(ComplexVector* v) { linalg_detail::linalg_vector_free(v); }

int ComplexVector_size(const ComplexVector* v) { return v->size; }
int ComplexVector_neonSize(const ComplexVector* v) { return v->neonSize; }
ComplexFloat* ComplexVector_data(const ComplexVector* v) { return v->data; }

// Checked against size, not the padded length, so padding cannot be addressed this way.
ComplexFloat* ComplexVector_value(const ComplexVector* v, int i) {
  LINALG_ASSERT(i >= 0 && i < v->size);
  return v->data + i;
}

ComplexFloat ComplexVector_getValue(const ComplexVector* v, int i) {
  LINALG_ASSERT(i >= 0 && i < v->size);
  return v->data[i];
}

void ComplexVector_setValue(ComplexVector* v, int i, float real, float imag) {
  LINALG_ASSERT(i >= 0 && i < v->size);
  v->data[i].real = real;
  v->data[i].imag = imag;
}

float ComplexVector_getReal(const ComplexVector* v, int i) {
  LINALG_ASSERT(i >= 0 && i < v->size);
  return v->data[i].real;
}

void ComplexVector_setReal(ComplexVector* v, int i, float real) {
  LINALG_ASSERT(i >= 0 && i < v->size);
  v->data[i].real = real;
}

float ComplexVector_getImag(const ComplexVector* v, int i) {
  LINALG_ASSERT(i >= 0 && i < v->size);
  return v->data[i].imag;
}

void ComplexVector_setImag(ComplexVector* v, int i, float imag) {
  LINALG_ASSERT(i >= 0 && i < v->size);
  v->data[i].imag = imag;
}

float ComplexVector_absSquare(const ComplexVector* v, int i) {
  LINALG_ASSERT(i >= 0 && i < v->size);
  const ComplexFloat& z = v->data[i];
  return z.real * z.real + z.imag * z.imag;
}

float ComplexVector_abs(const ComplexVector* v, int i) {
  return std::sqrt(ComplexVector_absSquare(v, i));
}

void ComplexVector_toView(ComplexVector* v) { linalg_detail::linalg_to_view(v); }

// Only the address is stored: p must offer at least size elements and stay valid as long as v is
// used. Becoming a view comes first, so v does not remain the owner of a buffer that data no
// longer points to.
void ComplexVector_setData(ComplexVector* v, ComplexFloat* p) {
  ComplexVector_toView(v);
  v->data = p;
}

void ComplexVector_copy(const ComplexVector* src, ComplexVector* dst) {
  ComplexVector_checkSize(src, dst);
  linalg_detail::linalg_copy(dst->data, src->data, src->size);
}

void ComplexVector_checkSize(const ComplexVector* a, const ComplexVector* b) {
  LINALG_ASSERT(a->size == b->size);
}

// Writes size elements and leaves the padding alone.
void ComplexVector_fill(ComplexVector* v, float real, float imag) {
  std::fill(v->data, v->data + v->size, ComplexFloat{real, imag});
}

void ComplexVector_conj(ComplexVector* v) { linalg_detail::linalg_conj(v->data, v->size); }

void ComplexVector_setRandom(ComplexVector* v) {
  linalg_detail::linalg_random_fill(v->data, v->size);
}

void ComplexVector_print(const ComplexVector* v) {
  linalg_detail::linalg_print_row(v->data, v->size);
  std::printf("\n");
}

// Any nonzero dir rotates right, turning a, b, c into c, a, b; zero rotates left and gives b, c,
// a.
void ComplexVector_circshift(ComplexVector* v, int dir) {
  linalg_detail::linalg_rotate_one(v->data, v->size, dir != 0);
}

// Takes dir as ComplexVector_circshift does, but the new value enters in place of the element that
// would wrap round.
void ComplexVector_shiftIn(ComplexVector* v, int dir, float real, float imag) {
  linalg_detail::linalg_shift_in_one(v->data, v->size, ComplexFloat{real, imag}, dir != 0);
}
