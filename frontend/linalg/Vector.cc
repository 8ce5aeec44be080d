/*
 * Implements the real vector on top of the linalg_detail helpers, which take raw pointers and
 * element counts. Fill, flip, rotate and shift cover the size elements and leave the padding lanes
 * alone. Indexed access and copying assert their preconditions before touching storage.
 */
#include "frontend/linalg/Vector.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/linalg/linalg_assert.h"
#include "frontend/linalg/linalg_memory.h"

int Vector_init(int size, int isView, Vector** out) {
  LINALG_ASSERT(size > 0);
  return linalg_detail::linalg_vector_init<Vector, float>(size, isView, out);
}

void Vector_free(Vector* v) { linalg_detail::linalg_vector_free(v); }

int Vector_size(const Vector* v) { return v->size; }
int Vector_neonSize(const Vector* v) { return v->neonSize; }
int Vector_rawSize(const Vector* v) { return v->neonSize * kLinalgGroupSize; }
float* Vector_data(const Vector* v) { return v->data; }

float* Vector_value(const Vector* v, int i) {
  LINALG_ASSERT(i >= 0 && i < v->size);
  return v->data + i;
}

float Vector_getValue(const Vector* v, int i) {
  LINALG_ASSERT(i >= 0 && i < v->size);
  return v->data[i];
}

void Vector_setValue(Vector* v, int i, float value) {
  LINALG_ASSERT(i >= 0 && i < v->size);
  v->data[i] = value;
}

void Vector_toView(Vector* v) { linalg_detail::linalg_to_view(v); }

// Becoming a view has to come first: it gives up the owned storage while data still has its old
// value, and p then replaces that value. The vector does not own p.
void Vector_setData(Vector* v, float* p) {
  Vector_toView(v);
  v->data = p;
}

void Vector_copy(const Vector* src, Vector* dst) {
  Vector_checkSize(src, dst);
  linalg_detail::linalg_copy(dst->data, src->data, src->size);
}

void Vector_checkSize(const Vector* a, const Vector* b) { LINALG_ASSERT(a->size == b->size); }

void Vector_fill(Vector* v, float value) { std::fill(v->data, v->data + v->size, value); }

void Vector_setRandom(Vector* v) { linalg_detail::linalg_random_fill(v->data, v->size); }

void Vector_print(const Vector* v) {
  linalg_detail::linalg_print_row(v->data, v->size);
  std::printf("\n");
}

void Vector_flip(Vector* v) { std::reverse(v->data, v->data + v->size); }

// Any nonzero dir counts as right: [1, 2, 3] becomes [3, 1, 2], while dir 0 gives [2, 3, 1].
void Vector_circshift(Vector* v, int dir) {
  linalg_detail::linalg_rotate_one(v->data, v->size, dir != 0);
}

void Vector_shiftIn(Vector* v, int dir, float value) {
  linalg_detail::linalg_shift_in_one(v->data, v->size, value, dir != 0);
}
