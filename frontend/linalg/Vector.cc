#include "frontend/linalg/Vector.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/linalg/linalg_assert.h"
#include "frontend/linalg/linalg_memory.h"

using linalg_detail::linalg_alloc_zeroed;
using linalg_detail::linalg_random_unit;
using linalg_detail::linalg_release;

int Vector_init(int size, int isView, Vector** out) {
  LINALG_ASSERT(size > 0);
  Vector* v = static_cast<Vector*>(std::calloc(1, sizeof(Vector)));
  if (v == nullptr) return RET_NO_MEMORY;
  v->size = size;
  v->neonSize = linalg_groups(size);
  if (!isView) {
    v->buffer = static_cast<float*>(
        linalg_alloc_zeroed(sizeof(float) * static_cast<size_t>(v->neonSize) * kLinalgGroupSize));
    if (v->buffer == nullptr) {
      std::free(v);
      return RET_NO_MEMORY;
    }
    v->data = v->buffer;
  }
  *out = v;
  return RET_OK;
}

void Vector_free(Vector* v) {
  if (v == nullptr) return;
  linalg_release(v->buffer);
  std::free(v);
}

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

void Vector_toView(Vector* v) {
  linalg_release(v->buffer);
  v->buffer = nullptr;
}

void Vector_setData(Vector* v, float* p) {
  Vector_toView(v);
  v->data = p;
}

void Vector_copy(const Vector* src, Vector* dst) {
  Vector_checkSize(src, dst);
  if (src->data != dst->data) {
    std::memmove(dst->data, src->data, sizeof(float) * static_cast<size_t>(src->size));
  }
}

void Vector_checkSize(const Vector* a, const Vector* b) { LINALG_ASSERT(a->size == b->size); }

void Vector_fill(Vector* v, float value) { std::fill(v->data, v->data + v->size, value); }

void Vector_setRandom(Vector* v) {
  for (int i = 0; i < v->size; ++i) {
    v->data[i] = linalg_random_unit();
  }
}

void Vector_print(const Vector* v) {
  for (int i = 0; i < v->size; ++i) std::printf("%f ", v->data[i]);
  std::printf("\n");
}

void Vector_flip(Vector* v) { std::reverse(v->data, v->data + v->size); }

void Vector_circshift(Vector* v, int dir) {
  float* d = v->data;
  int n = v->size;
  if (dir != 0) {
    std::rotate(d, d + n - 1, d + n);
  } else {
    std::rotate(d, d + 1, d + n);
  }
}

void Vector_shiftIn(Vector* v, int dir, float value) {
  float* d = v->data;
  int n = v->size;
  if (dir != 0) {
    std::memmove(d + 1, d, sizeof(float) * static_cast<size_t>(n - 1));
    d[0] = value;
  } else {
    std::memmove(d, d + 1, sizeof(float) * static_cast<size_t>(n - 1));
    d[n - 1] = value;
  }
}
