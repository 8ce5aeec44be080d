#include "frontend/linalg/ComplexVector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/linalg/linalg_assert.h"
#include "frontend/linalg/linalg_memory.h"

using linalg_detail::linalg_alloc_zeroed;
using linalg_detail::linalg_random_unit;
using linalg_detail::linalg_release;

int ComplexVector_init(int size, int isView, ComplexVector** out) {
  LINALG_ASSERT(size > 0);
  ComplexVector* v = static_cast<ComplexVector*>(std::calloc(1, sizeof(ComplexVector)));
  if (v == nullptr) return RET_NO_MEMORY;
  v->size = size;
  v->neonSize = linalg_groups(size);
  if (!isView) {
    v->buffer = static_cast<ComplexFloat*>(linalg_alloc_zeroed(
        sizeof(ComplexFloat) * static_cast<size_t>(v->neonSize) * kLinalgGroupSize));
    if (v->buffer == nullptr) {
      std::free(v);
      return RET_NO_MEMORY;
    }
    v->data = v->buffer;
  }
  *out = v;
  return RET_OK;
}

void ComplexVector_free(ComplexVector* v) {
  if (v == nullptr) return;
  linalg_release(v->buffer);
  std::free(v);
}

int ComplexVector_size(const ComplexVector* v) { return v->size; }
int ComplexVector_neonSize(const ComplexVector* v) { return v->neonSize; }
ComplexFloat* ComplexVector_data(const ComplexVector* v) { return v->data; }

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

void ComplexVector_toView(ComplexVector* v) {
  linalg_release(v->buffer);
  v->buffer = nullptr;
}

void ComplexVector_setData(ComplexVector* v, ComplexFloat* p) {
  ComplexVector_toView(v);
  v->data = p;
}

void ComplexVector_copy(const ComplexVector* src, ComplexVector* dst) {
  ComplexVector_checkSize(src, dst);
  if (src->data != dst->data) {
    std::memmove(dst->data, src->data, sizeof(ComplexFloat) * static_cast<size_t>(src->size));
  }
}

void ComplexVector_checkSize(const ComplexVector* a, const ComplexVector* b) {
  LINALG_ASSERT(a->size == b->size);
}

void ComplexVector_fill(ComplexVector* v, float real, float imag) {
  for (int i = 0; i < v->size; ++i) {
    v->data[i].real = real;
    v->data[i].imag = imag;
  }
}

void ComplexVector_conj(ComplexVector* v) {
  for (int i = 0; i < v->size; ++i) v->data[i].imag = -v->data[i].imag;
}

void ComplexVector_setRandom(ComplexVector* v) {
  for (int i = 0; i < v->size; ++i) {
    v->data[i].real = linalg_random_unit();
    v->data[i].imag = linalg_random_unit();
  }
}

void ComplexVector_print(const ComplexVector* v) {
  for (int i = 0; i < v->size; ++i) std::printf("(%f, %f) ", v->data[i].real, v->data[i].imag);
  std::printf("\n");
}

void ComplexVector_circshift(ComplexVector* v, int dir) {
  ComplexFloat* d = v->data;
  int n = v->size;
  if (dir != 0) {
    std::rotate(d, d + n - 1, d + n);
  } else {
    std::rotate(d, d + 1, d + n);
  }
}

void ComplexVector_shiftIn(ComplexVector* v, int dir, float real, float imag) {
  ComplexFloat* d = v->data;
  int n = v->size;
  if (dir != 0) {
    std::memmove(d + 1, d, sizeof(ComplexFloat) * static_cast<size_t>(n - 1));
    d[0] = ComplexFloat{real, imag};
  } else {
    std::memmove(d, d + 1, sizeof(ComplexFloat) * static_cast<size_t>(n - 1));
    d[n - 1] = ComplexFloat{real, imag};
  }
}
