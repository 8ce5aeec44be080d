/*
 * Runs each block through a widening layer, a narrowing layer, a memory block and a second
 * widening layer, and can then merge the channels into one row. Matrices A and B carry the values
 * between the steps and are overwritten in every call, while the FSMN histories carry over from
 * one block to the next. The parameters must be set before the first process call, because
 * setParams hands each sub-layer its own part of one shared array.
 */
#include "frontend/nn/layer_fsmn_sele.h"

#include <cstdio>
#include <cstdlib>

#include "frontend/linalg/linalg_assert.h"
#include "frontend/nn/layer_pooling.h"

int FSMNSele_init(int numins, int numouts, int dimins, int dimlinear, int dimproj, int lorder,
                  int rorder, FSMNSele** out) {
  LINALG_ASSERT(numins > 0);
  // With numins 1 both conditions hold, and process then takes the selection path.
  LINALG_ASSERT(numouts == numins || numouts == 1);
  LINALG_ASSERT(dimins > 0);
  LINALG_ASSERT(dimlinear > 0);
  LINALG_ASSERT(dimproj > 0);
  LINALG_ASSERT(lorder > 0);
  LINALG_ASSERT(rorder >= 0);
  FSMNSele* this1 = static_cast<FSMNSele*>(std::calloc(1, sizeof(FSMNSele)));
  if (this1 == nullptr) return RET_NO_MEMORY;
  this1->numins = numins;
  this1->numouts = numouts;
  this1->dimins = dimins;
  this1->dimlinear = dimlinear;
  this1->dimproj = dimproj;
  int ret = Dense_init(numins, dimins, dimlinear, 1, ACT_RELU, &this1->dense1);
  if (ret == RET_OK) ret = Dense_init(numins, dimlinear, dimproj, 0, ACT_NONE, &this1->dense2);
  if (ret == RET_OK) ret = FSMN_init(numins, dimproj, lorder, rorder, &this1->memory);
  if (ret == RET_OK) ret = Dense_init(numins, dimproj, dimlinear, 1, ACT_RELU, &this1->dense3);
  if (ret == RET_OK) {
    // The counts come from the sub-layers, so this waits until all four exist; the cast makes the
    // additions run in 64 bits before the result is narrowed.
    this1->numparams = Layer_clampCount(
        static_cast<int64_t>(Dense_numParams(this1->dense1)) + Dense_numParams(this1->dense2) +
        FSMN_numParams(this1->memory) + Dense_numParams(this1->dense3));
  }
  if (ret == RET_OK) ret = Matrix_init(numins, dimlinear, 0, &this1->A);
  if (ret == RET_OK) ret = Matrix_init(numins, dimproj, 0, &this1->B);
  if (ret == RET_OK) ret = Vector_init(numins, 0, &this1->weights);
  if (ret != RET_OK) {
    FSMNSele_free(this1);
    return ret;
  }
  *out = this1;
  return RET_OK;
}

void FSMNSele_mount(FSMNSele* layer, Layer* rec) { LAYER_MOUNT(FSMNSele, layer, rec); }

// The vector belongs to the layer and is freed with it. Process fills it only when numouts is 1,
// so with several outputs it holds no result.
Vector* FSMNSele_channelWeight(const FSMNSele* layer) { return layer->weights; }

void FSMNSele_free(FSMNSele* layer) {
  if (layer == nullptr) return;
  Dense_free(layer->dense1);
  Dense_free(layer->dense2);
  FSMN_free(layer->memory);
  Dense_free(layer->dense3);
  Matrix_free(layer->A);
  Matrix_free(layer->B);
  Vector_free(layer->weights);
  std::free(layer);
}

int FSMNSele_type() { return LAYER_FSMN_SELE; }
int FSMNSele_numIns(const FSMNSele* layer) { return layer->numins; }
int FSMNSele_numOuts(const FSMNSele* layer) { return layer->numouts; }
int FSMNSele_dimIns(const FSMNSele* layer) { return layer->dimins; }
// The output is as wide as the last Dense layer, not as the narrower or wider dimproj used around
// the memory block.
int FSMNSele_dimOuts(const FSMNSele* layer) { return layer->dimlinear; }
int FSMNSele_delayBlocks(const FSMNSele* layer) { return FSMN_delayBlocks(layer->memory); }
int FSMNSele_numParams(const FSMNSele* layer) { return layer->numparams; }
float* FSMNSele_params(const FSMNSele* layer) { return layer->params; }

void FSMNSele_setParams(FSMNSele* layer, float* params) {
  layer->params = params;
  // Each step advances by the sub-layer's own count, so this order has to stay the same as the
  // layout of the parameter array.
  float* p = params;
  Dense_setParams(layer->dense1, p);
  p += Dense_numParams(layer->dense1);
  Dense_setParams(layer->dense2, p);
  p += Dense_numParams(layer->dense2);
  FSMN_setParams(layer->memory, p);
  p += FSMN_numParams(layer->memory);
  Dense_setParams(layer->dense3, p);
}

void FSMNSele_process(FSMNSele* this1, Matrix* datain, Matrix* dataout) {
  LINALG_ASSERT(dataout->numrows == this1->numouts && dataout->numcols == this1->dimlinear);
  Dense_process(this1->dense1, datain, this1->A);
  Dense_process(this1->dense2, this1->A, this1->B);
  // Passing B twice relies on FSMN_process storing each input row before it writes the output row.
  FSMN_process(this1->memory, this1->B, this1->B);
  // One output row: reduce the channels by selection (also for a single
  // channel, so that its weight tells whether any column is positive).
  if (this1->numouts == 1) {
    // A is free for reuse here because dense2 has already consumed it. For one channel with the
    // row [3, 0] the selection returns that row and weight 1, while a row of zeros gives weight 0.
    Dense_process(this1->dense3, this1->B, this1->A);
    ChannelSelection_process(this1->A, this1->numins, this1->dimlinear, dataout->data[0],
                             this1->weights);
  } else {
    Dense_process(this1->dense3, this1->B, dataout);
  }
}

void FSMNSele_printSummary(FSMNSele* layer) {
  std::printf("FSMNSele\n");
  std::printf("numins = %d\n", layer->numins);
  std::printf("numouts = %d\n", layer->numouts);
  std::printf("dimins = %d\n", layer->dimins);
  std::printf("dimouts = %d\n", layer->dimlinear);
  std::printf("lorder = %d\n", FSMN_lorder(layer->memory));
  std::printf("rorder = %d\n", FSMN_rorder(layer->memory));
  std::printf("numparams = %d\n", layer->numparams);
}

// Only the memory block needs clearing, since A and B are rewritten before they are read.
void FSMNSele_clear(FSMNSele* layer) { FSMN_clear(layer->memory); }
