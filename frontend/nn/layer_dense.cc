/*
 * Applies one weight matrix, an optional bias and an activation to each channel row. The layer
 * owns its activation and its view objects but not the memory they point at: Dense_setParams aims
 * the weights at the caller's array, and Dense_process aims the row views at the current matrices.
 * Parameters must therefore be set before processing. Nothing is remembered between blocks.
 */
#include "frontend/nn/layer_dense.h"

#include <cstdio>
#include <cstdlib>

#include "frontend/linalg/BLAS.h"
#include "frontend/linalg/linalg_assert.h"

int Dense_init(int numchs, int dimins, int dimouts, int hasbias, int act, Dense** out) {
  LINALG_ASSERT(numchs > 0);
  LINALG_ASSERT(dimins > 0);
  LINALG_ASSERT(dimouts > 0);
  Dense* this1 = static_cast<Dense*>(std::calloc(1, sizeof(Dense)));
  if (this1 == nullptr) return RET_NO_MEMORY;
  this1->numchs = numchs;
  this1->dimins = dimins;
  this1->dimouts = dimouts;
  this1->hasbias = hasbias != 0 ? 1 : 0;
  // Rows are padded to multiples of 4: 3 outputs from 5 inputs take 24 floats, and a bias adds 4,
  // making 28.
  int64_t n = Layer_matrixFloats(dimouts, dimins);
  if (this1->hasbias) n += Layer_vectorFloats(dimouts);
  this1->numparams = Layer_clampCount(n);
  // A bad activation code surfaces here as an error return, unlike the sizes, which are fatal.
  // Later steps are then skipped and the partly built layer is released below.
  int ret = Activation_init(act, &this1->act);
  if (ret == RET_OK) ret = Matrix_init(dimouts, dimins, 1, &this1->W);
  if (ret == RET_OK && this1->hasbias) ret = Vector_init(dimouts, 1, &this1->b);
  if (ret == RET_OK) ret = Vector_init(dimins, 1, &this1->xrow);
  if (ret == RET_OK) ret = Vector_init(dimouts, 1, &this1->yrow);
  if (ret != RET_OK) {
    Dense_free(this1);
    return ret;
  }
  *out = this1;
  return RET_OK;
}

void Dense_mount(Dense* layer, Layer* rec) { LAYER_MOUNT(Dense, layer, rec); }

void Dense_free(Dense* layer) {
  if (layer == nullptr) return;
  Activation_free(layer->act);
  Matrix_free(layer->W);
  Vector_free(layer->b);
  Vector_free(layer->xrow);
  Vector_free(layer->yrow);
  std::free(layer);
}

int Dense_type() { return LAYER_DENSE; }
int Dense_numIns(const Dense* layer) { return layer->numchs; }
int Dense_numOuts(const Dense* layer) { return layer->numchs; }
int Dense_dimIns(const Dense* layer) { return layer->dimins; }
int Dense_dimOuts(const Dense* layer) { return layer->dimouts; }
int Dense_delayBlocks(const Dense*) { return 0; }
int Dense_numParams(const Dense* layer) { return layer->numparams; }
float* Dense_params(const Dense* layer) { return layer->params; }

void Dense_setParams(Dense* layer, float* params) {
  layer->params = params;
  Matrix_setData(layer->W, params);
  if (layer->hasbias) {
    // The bias starts after the padded matrix, 24 floats on for 3 outputs and 5 inputs, not 15.
    Vector_setData(layer->b, params + Layer_matrixFloats(layer->dimouts, layer->dimins));
  }
}

void Dense_process(Dense* this1, Matrix* datain, Matrix* dataout) {
  LINALG_ASSERT(datain->numrows == this1->numchs && datain->numcols == this1->dimins);
  LINALG_ASSERT(dataout->numrows == this1->numchs && dataout->numcols == this1->dimouts);
  for (int k = 0; k < this1->numchs; ++k) {
    Matrix_row(datain, k, this1->xrow);
    // The view lets the product land directly in the output matrix without an intermediate copy.
    Matrix_row(dataout, k, this1->yrow);
    if (this1->hasbias) {
      BLAS_multiplyAdd_mvv(this1->W, this1->xrow, this1->b, this1->yrow);
    } else {
      BLAS_multiply_mv(this1->W, this1->xrow, this1->yrow);
    }
    // Works in place on one row, so a softmax normalises each channel separately.
    Activation_process(this1->act, this1->yrow);
  }
}

void Dense_printSummary(Dense* layer) {
  std::printf("Dense\n");
  std::printf("numchs = %d\n", layer->numchs);
  std::printf("dimins = %d\n", layer->dimins);
  std::printf("dimouts = %d\n", layer->dimouts);
  std::printf("hasbias = %d\n", layer->hasbias);
  std::printf("act = %d\n", Activation_type(layer->act));
  std::printf("numparams = %d\n", layer->numparams);
}

// There is no history to reset.
void Dense_clear(Dense*) {}
