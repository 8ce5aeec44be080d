/*
 * Runs a recurrent layer in which every channel shares the weights but keeps its own row of state
 * in H. For each channel, process computes the reset gate, then a candidate, then the update gate,
 * and blends the old state with the candidate into both H and the output. The weight matrices and
 * biases are views, so setParams must run before process, and clear is needed before an unrelated
 * sequence starts.
 */
#include "frontend/nn/layer_gru.h"

#include <cstdio>
#include <cstdlib>

#include "frontend/linalg/BLAS.h"
#include "frontend/linalg/linalg_assert.h"

int GRU_init(int numchs, int dimins, int dimouts, int act, GRU** out) {
  LINALG_ASSERT(numchs > 0);
  LINALG_ASSERT(dimins > 0);
  LINALG_ASSERT(dimouts > 0);
  GRU* this1 = static_cast<GRU*>(std::calloc(1, sizeof(GRU)));
  if (this1 == nullptr) return RET_NO_MEMORY;
  this1->numchs = numchs;
  this1->dimins = dimins;
  this1->dimouts = dimouts;
  this1->numparams =
      Layer_clampCount(3 * Layer_matrixFloats(dimouts, dimins) +
                       3 * Layer_matrixFloats(dimouts, dimouts) + 6 * Layer_vectorFloats(dimouts));
  int ret = Activation_init(ACT_SIGMOID, &this1->gate);
  if (ret == RET_OK) ret = Activation_init(act, &this1->act);
  Matrix** inputs[] = {&this1->Wz, &this1->Wr, &this1->Wh};
  Matrix** recurrent[] = {&this1->Uz, &this1->Ur, &this1->Uh};
  Vector** biases[] = {&this1->bz, &this1->br, &this1->bh, &this1->cz, &this1->cr, &this1->ch};
  // Once one step has failed, the guards skip the later ones, so the first error code is returned
  // and the remaining fields stay null from calloc.
  for (Matrix** m : inputs) {
    if (ret == RET_OK) ret = Matrix_init(dimouts, dimins, 1, m);
  }
  for (Matrix** m : recurrent) {
    if (ret == RET_OK) ret = Matrix_init(dimouts, dimouts, 1, m);
  }
  for (Vector** v : biases) {
    if (ret == RET_OK) ret = Vector_init(dimouts, 1, v);
  }
  if (ret == RET_OK) ret = Matrix_init(numchs, dimouts, 0, &this1->H);
  if (ret == RET_OK) ret = Vector_init(dimouts, 0, &this1->g);
  if (ret == RET_OK) ret = Vector_init(dimouts, 0, &this1->g2);
  if (ret == RET_OK) ret = Vector_init(dimins, 1, &this1->xrow);
  if (ret == RET_OK) ret = Vector_init(dimouts, 1, &this1->hrow);
  if (ret == RET_OK) ret = Vector_init(dimouts, 1, &this1->yrow);
  if (ret != RET_OK) {
    GRU_free(this1);
    return ret;
  }
  *out = this1;
  return RET_OK;
}

void GRU_mount(GRU* layer, Layer* rec) { LAYER_MOUNT(GRU, layer, rec); }

void GRU_free(GRU* layer) {
  if (layer == nullptr) return;
  Activation_free(layer->gate);
  Activation_free(layer->act);
  for (Matrix* m : {layer->Wz, layer->Wr, layer->Wh, layer->Uz, layer->Ur, layer->Uh, layer->H}) {
    Matrix_free(m);
  }
  for (Vector* v : {layer->bz, layer->br, layer->bh, layer->cz, layer->cr, layer->ch, layer->g,
                    layer->g2, layer->xrow, layer->hrow, layer->yrow}) {
    Vector_free(v);
  }
  std::free(layer);
}

int GRU_type() { return LAYER_GRU; }
int GRU_numIns(const GRU* layer) { return layer->numchs; }
int GRU_numOuts(const GRU* layer) { return layer->numchs; }
int GRU_dimIns(const GRU* layer) { return layer->dimins; }
int GRU_dimOuts(const GRU* layer) { return layer->dimouts; }
int GRU_delayBlocks(const GRU*) { return 0; }
int GRU_numParams(const GRU* layer) { return layer->numparams; }
float* GRU_params(const GRU* layer) { return layer->params; }

void GRU_setParams(GRU* layer, float* params) {
  layer->params = params;
  float* p = params;
  // The three loops walk the array in its stored order; reordering a list would attach weights to
  // the wrong gate without any size error.
  for (Matrix* m : {layer->Wz, layer->Wr, layer->Wh}) {
    Matrix_setData(m, p);
    p += Layer_matrixFloats(layer->dimouts, layer->dimins);
  }
  for (Matrix* m : {layer->Uz, layer->Ur, layer->Uh}) {
    Matrix_setData(m, p);
    p += Layer_matrixFloats(layer->dimouts, layer->dimouts);
  }
  for (Vector* v : {layer->bz, layer->br, layer->bh, layer->cz, layer->cr, layer->ch}) {
    Vector_setData(v, p);
    p += Layer_vectorFloats(layer->dimouts);
  }
  for (int i = 0; i < layer->dimouts; ++i) {
    // Each gate adds both biases outside any product, so one sum can replace them and process
    // reads only bz and br. For example, bz 0.5 and cz 0.25 become 0.75 and 0, and a second call
    // leaves 0.75. The bias ch stays separate because the reset gate scales it. The array must be
    // writable.
    layer->bz->data[i] += layer->cz->data[i];
    layer->cz->data[i] = 0.0f;
    layer->br->data[i] += layer->cr->data[i];
    layer->cr->data[i] = 0.0f;
  }
}

void GRU_process(GRU* this1, Matrix* datain, Matrix* dataout) {
  LINALG_ASSERT(datain->numrows == this1->numchs && datain->numcols == this1->dimins);
  LINALG_ASSERT(dataout->numrows == this1->numchs && dataout->numcols == this1->dimouts);
  Vector* x = this1->xrow;
  Vector* h = this1->hrow;
  Vector* y = this1->yrow;
  Vector* g = this1->g;
  Vector* g2 = this1->g2;
  for (int k = 0; k < this1->numchs; ++k) {
    Matrix_row(datain, k, x);
    Matrix_row(this1->H, k, h);
    // The output row doubles as working space for the candidate, while x is read again later for
    // the update gate. The input and output must therefore not share memory, unlike in
    // FSMN_process.
    Matrix_row(dataout, k, y);
    // Reset gate r (in g).
    BLAS_multiplyAdd_mvv(this1->Wr, x, this1->br, g);
    BLAS_multiply_mv(this1->Ur, h, g2);
    BLAS_add_vv(g, g2, g);
    Activation_process(this1->gate, g);
    // Candidate (in y) = act(Wh x + bh + r .* (Uh h + ch)).
    BLAS_multiplyAdd_mvv(this1->Uh, h, this1->ch, g2);
    // The reset gate scales the finished product and ch, not the state before the multiplication,
    // so weights trained for that other form would give different results. With r = 0 the
    // candidate depends on the input and bh alone.
    BLAS_entryMultiply_vv(g, g2, g2);
    BLAS_multiplyAdd_mvv(this1->Wh, x, this1->bh, y);
    BLAS_add_vv(y, g2, y);
    Activation_process(this1->act, y);
    // Update gate z (in g).
    BLAS_multiplyAdd_mvv(this1->Wz, x, this1->bz, g);
    BLAS_multiply_mv(this1->Uz, h, g2);
    BLAS_add_vv(g, g2, g);
    Activation_process(this1->gate, g);
    // h = z .* h + (1 - z) .* candidate; the output is the new state.
    BLAS_update_vv(g, h, nullptr, y, h);
    Vector_copy(h, y);
  }
}

void GRU_printSummary(GRU* layer) {
  std::printf("GRU\n");
  std::printf("numchs = %d\n", layer->numchs);
  std::printf("dimins = %d\n", layer->dimins);
  std::printf("dimouts = %d\n", layer->dimouts);
  std::printf("act = %d\n", Activation_type(layer->act));
  std::printf("numparams = %d\n", layer->numparams);
}

// H is the only data carried between calls; g and g2 are rewritten for each channel before use.
void GRU_clear(GRU* layer) { Matrix_fill(layer->H, 0.0f); }
