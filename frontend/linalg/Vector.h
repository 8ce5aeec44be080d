// Real single-precision vector with storage padded to whole groups of four.
//
// A vector either owns its storage (zero-filled at creation, padding
// included) or is a view whose data pointer is aimed into another
// container's storage.
#pragma once

#include "frontend/linalg/linalg_types.h"

struct Vector {
  int size;       // number of elements, at least 1
  int neonSize;   // number of four-element groups
  float* buffer;  // owned storage of neonSize * 4 floats; null for a view
  float* data;    // element 0 (equal to buffer when owned)
};

// Creation and release. Returns RET_OK and stores the vector in *out, or
// RET_NO_MEMORY (nothing allocated, *out untouched). Fatal unless size > 0.
int Vector_init(int size, int isView, Vector** out);
void Vector_free(Vector* v);

// Sizes and storage.
int Vector_size(const Vector* v);
int Vector_neonSize(const Vector* v);
int Vector_rawSize(const Vector* v);  // neonSize * 4
float* Vector_data(const Vector* v);

// Element access; fatal on an index out of range.
float* Vector_value(const Vector* v, int i);
float Vector_getValue(const Vector* v, int i);
void Vector_setValue(Vector* v, int i, float value);

// Views: toView releases the owned storage (data keeps its old value and must
// be re-aimed before use); setData aims the vector at p (releasing owned
// storage first).
void Vector_toView(Vector* v);
void Vector_setData(Vector* v, float* p);

// dst = src element by element; fatal unless the sizes are equal.
void Vector_copy(const Vector* src, Vector* dst);
void Vector_checkSize(const Vector* a, const Vector* b);

// Whole-vector operations.
void Vector_fill(Vector* v, float value);
void Vector_setRandom(Vector* v);  // rand() * 2^-31 per element
void Vector_print(const Vector* v);
void Vector_flip(Vector* v);
// dir != 0: rotate right by one (last element to 0); dir == 0: rotate left.
void Vector_circshift(Vector* v, int dir);
// dir != 0: move up by one and write value at 0; dir == 0: move down by one
// and write value at size - 1.
void Vector_shiftIn(Vector* v, int dir, float value);
