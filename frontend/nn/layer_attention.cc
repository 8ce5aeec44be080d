/*
 * Pools feature rows into weighted means over a sliding window. Each block goes through two
 * phases: every input row is scored and pushed with its weight into a window, then each output is
 * averaged from its window's current contents. The windows carry the state from one block to the
 * next; the weight matrices and bias are views that Attention_setParams must aim before the first
 * Attention_process.
 */
#include "frontend/nn/layer_attention.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "frontend/linalg/BLAS.h"
#include "frontend/linalg/linalg_assert.h"

int Attention_init(int numins, int numouts, int dimfeat, int dimatt, int attwsize,
                   Attention** out) {
  LINALG_ASSERT(numins > 0);
  LINALG_ASSERT(numouts == numins || numouts == 1);
  LINALG_ASSERT(dimfeat > 0);
  LINALG_ASSERT(dimatt > 0);
  LINALG_ASSERT(attwsize > 0);
  Attention* this1 = static_cast<Attention*>(std::calloc(1, sizeof(Attention)));
  if (this1 == nullptr) return RET_NO_MEMORY;
  this1->numins = numins;
  this1->numouts = numouts;
  this1->dimfeat = dimfeat;
  this1->dimatt = dimatt;
  // A single output receives numins rows per block, so its window is that much longer to span the
  // same attwsize blocks: attwsize 10 with 4 channels gives 40 rows. The product is formed in 64
  // bits, and a length beyond int is rejected below as out of memory.
  const int64_t len = numouts == 1 ? static_cast<int64_t>(attwsize) * numins : attwsize;
  this1->winlen = Layer_clampCount(len);
  // Counts include row padding: dimatt 6 and dimfeat 10 take 72 for W1, 8 for b1 and 8 for W2, 88
  // in all.
  this1->numparams = Layer_clampCount(Layer_matrixFloats(dimatt, dimfeat) +
                                      Layer_vectorFloats(dimatt) + Layer_matrixFloats(1, dimatt));
  int ret = len > INT32_MAX ? RET_NO_MEMORY : RET_OK;
  if (ret == RET_OK) ret = Matrix_init(dimatt, dimfeat, 1, &this1->W1);
  if (ret == RET_OK) ret = Vector_init(dimatt, 1, &this1->b1);
  if (ret == RET_OK) ret = Activation_init(ACT_TANH, &this1->tanhact);
  if (ret == RET_OK) ret = Vector_init(dimatt, 0, &this1->hidden);
  if (ret == RET_OK) ret = Matrix_init(1, dimatt, 1, &this1->W2);
  if (ret == RET_OK) ret = Vector_init(1, 0, &this1->score);
  if (ret == RET_OK) {
    this1->windows = static_cast<AttentionWindow*>(std::calloc(numouts, sizeof(AttentionWindow)));
    if (this1->windows == nullptr) ret = RET_NO_MEMORY;
  }
  for (int o = 0; ret == RET_OK && o < numouts; ++o) {
    AttentionWindow* w = &this1->windows[o];
    ret = Vector_init(this1->winlen, 0, &w->weights);
    if (ret == RET_OK) {
      // Weights of 1 on zero rows make a window that is not yet full pull the mean towards zero.
      // With 4 rows and a first score of 0, the first output is a quarter of the input row.
      Vector_fill(w->weights, 1.0f);
      ret = Matrix_init(this1->winlen, dimfeat, 0, &w->feats);
    }
  }
  if (ret == RET_OK) ret = Vector_init(dimfeat, 1, &this1->xrow);
  if (ret == RET_OK) ret = Vector_init(dimfeat, 1, &this1->yrow);
  if (ret != RET_OK) {
    // The struct and the window array come from calloc, so members not yet created are still null
    // when the partly built layer is released.
    Attention_free(this1);
    return ret;
  }
  *out = this1;
  return RET_OK;
}

void Attention_mount(Attention* layer, Layer* rec) { LAYER_MOUNT(Attention, layer, rec); }

Vector* Attention_attentionWindow(const Attention* this1, int n) {
  // The returned vector still belongs to the layer, and its contents change with every processed
  // block.
  LINALG_ASSERT(n >= 0 && n < this1->numouts);
  return this1->windows[n].weights;
}

void Attention_free(Attention* layer) {
  if (layer == nullptr) return;
  Matrix_free(layer->W1);
  Vector_free(layer->b1);
  Activation_free(layer->tanhact);
  Vector_free(layer->hidden);
  Matrix_free(layer->W2);
  Vector_free(layer->score);
  if (layer->windows != nullptr) {
    for (int o = 0; o < layer->numouts; ++o) {
      Vector_free(layer->windows[o].weights);
      Matrix_free(layer->windows[o].feats);
    }
    std::free(layer->windows);
  }
  Vector_free(layer->xrow);
  Vector_free(layer->yrow);
  std::free(layer);
}

int Attention_type() { return LAYER_ATTENTION; }
int Attention_numIns(const Attention* layer) { return layer->numins; }
int Attention_numOuts(const Attention* layer) { return layer->numouts; }
int Attention_dimIns(const Attention* layer) { return layer->dimfeat; }
int Attention_dimOuts(const Attention* layer) { return layer->dimfeat; }
int Attention_delayBlocks(const Attention*) { return 0; }
int Attention_numParams(const Attention* layer) { return layer->numparams; }
float* Attention_params(const Attention* layer) { return layer->params; }

// The order W1, b1, W2 and the padded sizes must match the count in Attention_init, or the weights
// are read from the wrong place.
void Attention_setParams(Attention* layer, float* params) {
  layer->params = params;
  float* p = params;
  Matrix_setData(layer->W1, p);
  p += Layer_matrixFloats(layer->dimatt, layer->dimfeat);
  Vector_setData(layer->b1, p);
  p += Layer_vectorFloats(layer->dimatt);
  Matrix_setData(layer->W2, p);
}

void Attention_process(Attention* this1, Matrix* datain, Matrix* dataout) {
  LINALG_ASSERT(datain->numrows == this1->numins && datain->numcols == this1->dimfeat);
  LINALG_ASSERT(dataout->numrows == this1->numouts && dataout->numcols == this1->dimfeat);
  for (int i = 0; i < this1->numins; ++i) {
    // With one output all channels feed window 0 in channel order; otherwise channel i has window
    // i.
    AttentionWindow* w = &this1->windows[this1->numouts == 1 ? 0 : i];
    Matrix_row(datain, i, this1->xrow);
    // The row and its weight must enter their buffers at the same end, because the averaging pairs
    // weight k with row k.
    Matrix_shiftIn(w->feats, 2, this1->xrow);
    BLAS_multiplyAdd_mvv(this1->W1, this1->xrow, this1->b1, this1->hidden);
    Activation_process(this1->tanhact, this1->hidden);
    BLAS_multiply_mv(this1->W2, this1->hidden, this1->score);
    // The exponential makes the weight positive; dividing by the window total later turns the
    // scores into a softmax over the window.
    Vector_shiftIn(w->weights, 0, std::exp(this1->score->data[0]));
  }
  // Runs only after all channels are pushed, so a shared window already holds the whole block. The
  // total is summed afresh each time, so no rounding error builds up across blocks.
  for (int o = 0; o < this1->numouts; ++o) {
    const AttentionWindow* w = &this1->windows[o];
    float* y = dataout->data[o];
    float total = 0.0f;
    for (int k = 0; k < this1->winlen; ++k) total += w->weights->data[k];
    for (int j = 0; j < this1->dimfeat; ++j) {
      float acc = 0.0f;
      for (int k = 0; k < this1->winlen; ++k) acc += w->weights->data[k] * w->feats->data[k][j];
      // Weights 1 and 3 on feature values 2 and 6 give (2 + 18) / 4 = 5.
      y[j] = acc / total;
    }
  }
}

void Attention_printSummary(Attention* layer) {
  std::printf("Attention\n");
  std::printf("numins = %d\n", layer->numins);
  std::printf("numouts = %d\n", layer->numouts);
  std::printf("dimfeat = %d\n", layer->dimfeat);
  std::printf("dimatt = %d\n", layer->dimatt);
  std::printf("attwsize = %d\n", layer->winlen);
  std::printf("numparams = %d\n", layer->numparams);
}

void Attention_clear(Attention*) {}
