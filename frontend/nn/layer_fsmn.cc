/*
 * Gives each channel a short memory by keeping its recent rows in history matrices and adding
 * tapped sums of them to the current row. Init creates the tap matrices as views without data, so
 * setParams must aim them at the parameters before process runs. Each process call advances every
 * history by one row, so results depend on call order until clear zeroes the histories.
 */
#include "frontend/nn/layer_fsmn.h"

#include <cstdio>
#include <cstdlib>

#include "frontend/linalg/BLAS.h"
#include "frontend/linalg/linalg_assert.h"

namespace {

void free_histories(Matrix** h, int n) {
  if (h == nullptr) return;
  for (int k = 0; k < n; ++k) Matrix_free(h[k]);
  std::free(h);
}

// Writes out only on success, so after a failure the caller's field is still null and FSMN_free
// does not release the same matrices twice.
int make_histories(int n, int rows, int cols, Matrix*** out) {
  Matrix** h = static_cast<Matrix**>(std::calloc(n, sizeof(Matrix*)));
  if (h == nullptr) return RET_NO_MEMORY;
  for (int k = 0; k < n; ++k) {
    if (Matrix_init(rows, cols, 0, &h[k]) != RET_OK) {
      free_histories(h, n);
      return RET_NO_MEMORY;
    }
  }
  *out = h;
  return RET_OK;
}

}  // namespace

int FSMN_init(int numchs, int dims, int lorder, int rorder, FSMN** out) {
  LINALG_ASSERT(numchs > 0);
  LINALG_ASSERT(dims > 0);
  LINALG_ASSERT(lorder > 0);
  LINALG_ASSERT(rorder >= 0);
  FSMN* this1 = static_cast<FSMN*>(std::calloc(1, sizeof(FSMN)));
  if (this1 == nullptr) return RET_NO_MEMORY;
  this1->numchs = numchs;
  this1->dims = dims;
  this1->lorder = lorder;
  this1->rorder = rorder;
  int64_t n = Layer_matrixFloats(lorder, dims);
  if (rorder > 0) n += Layer_matrixFloats(rorder, dims);
  this1->numparams = Layer_clampCount(n);
  int ret = make_histories(numchs, lorder, dims, &this1->left);
  if (ret == RET_OK && rorder > 0) ret = make_histories(numchs, rorder, dims, &this1->right);
  if (ret == RET_OK) ret = Matrix_init(lorder, dims, 1, &this1->convleft);
  if (ret == RET_OK && rorder > 0) ret = Matrix_init(rorder, dims, 1, &this1->convright);
  if (ret == RET_OK) ret = Vector_init(dims, 1, &this1->row);
  if (ret != RET_OK) {
    FSMN_free(this1);
    return ret;
  }
  *out = this1;
  return RET_OK;
}

void FSMN_mount(FSMN* layer, Layer* rec) { LAYER_MOUNT(FSMN, layer, rec); }

int FSMN_lorder(const FSMN* layer) { return layer->lorder; }
int FSMN_rorder(const FSMN* layer) { return layer->right != nullptr ? layer->rorder : 0; }

void FSMN_free(FSMN* layer) {
  if (layer == nullptr) return;
  free_histories(layer->left, layer->numchs);
  free_histories(layer->right, layer->numchs);
  Matrix_free(layer->convleft);
  Matrix_free(layer->convright);
  Vector_free(layer->row);
  std::free(layer);
}

int FSMN_type() { return LAYER_FSMN; }
int FSMN_numIns(const FSMN* layer) { return layer->numchs; }
int FSMN_numOuts(const FSMN* layer) { return layer->numchs; }
int FSMN_dimIns(const FSMN* layer) { return layer->dims; }
int FSMN_dimOuts(const FSMN* layer) { return layer->dims; }
int FSMN_delayBlocks(const FSMN* layer) { return layer->rorder; }
int FSMN_numParams(const FSMN* layer) { return layer->numparams; }
float* FSMN_params(const FSMN* layer) { return layer->params; }

void FSMN_setParams(FSMN* layer, float* params) {
  layer->params = params;
  Matrix_setData(layer->convleft, params);
  if (layer->convright != nullptr) {
    // The right taps begin where the left ones end, so this offset must match the first term of
    // the count in FSMN_init.
    Matrix_setData(layer->convright, params + Layer_matrixFloats(layer->lorder, layer->dims));
  }
}

void FSMN_process(FSMN* this1, Matrix* datain, Matrix* dataout) {
  LINALG_ASSERT(datain->numrows == this1->numchs && datain->numcols == this1->dims);
  LINALG_ASSERT(dataout->numrows == this1->numchs && dataout->numcols == this1->dims);
  for (int k = 0; k < this1->numchs; ++k) {
    Matrix* left = this1->left[k];
    Matrix_row(datain, k, this1->row);
    if (this1->right != nullptr) {
      Matrix* right = this1->right[k];
      // The oldest look-ahead frame becomes the current one.
      Matrix_shiftIn(left, 2, nullptr);
      // This copy must precede the shift of right, which drops row 0. With lorder 1, rorder 2 and
      // inputs 1, 2, 3, the third block finds right as [1, 2], moves 1 into left and leaves right
      // as [2, 3]; taps 10 and 100, 1000 then give 1 + 10 + 200 + 3000 = 3211.
      for (int j = 0; j < this1->dims; ++j) left->data[left->numrows - 1][j] = right->data[0][j];
      Matrix_shiftIn(right, 2, this1->row);
    } else {
      Matrix_shiftIn(left, 2, this1->row);
    }
    // The view may move to the output row only now that the input row is stored in a history.
    Matrix_row(dataout, k, this1->row);
    // Seeds the sum with the current frame, so zero taps pass it through unchanged.
    for (int j = 0; j < this1->dims; ++j) this1->row->data[j] = left->data[left->numrows - 1][j];
    BLAS_entryMultiplySumRows_mm(this1->convleft, left, this1->row);
    if (this1->right != nullptr) {
      BLAS_entryMultiplySumRows_mm(this1->convright, this1->right[k], this1->row);
    }
  }
}

void FSMN_printSummary(FSMN* layer) {
  std::printf("FSMN\n");
  std::printf("numchs = %d\n", layer->numchs);
  std::printf("dims = %d\n", layer->dims);
  std::printf("lorder = %d\n", layer->lorder);
  std::printf("rorder = %d\n", FSMN_rorder(layer));
  std::printf("numparams = %d\n", layer->numparams);
}

// With rorder 2, the first two outputs after a clear still have a zero row as their current frame.
void FSMN_clear(FSMN* layer) {
  for (int k = 0; k < layer->numchs; ++k) {
    Matrix_fill(layer->left[k], 0.0f);
    if (layer->right != nullptr) Matrix_fill(layer->right[k], 0.0f);
  }
}
