/*
 * Reduces several channels to one by taking the largest value in each column, and records how
 * often each channel supplied it. MaxPooling wraps this as a chain layer without parameters or
 * delay and owns the weight vector, which is rewritten for every block.
 */
#include "frontend/nn/layer_pooling.h"

#include <cstdio>
#include <cstdlib>

#include "frontend/linalg/linalg_assert.h"

// Rows (1, 5, -2) and (3, 2, -1) give out = (3, 5, -1). The last maximum is not positive and casts
// no vote, so the weights are 1/2 and 1/2.
void ChannelSelection_process(const Matrix* datain, int numrows, int numcols, float* out,
                              Vector* weights) {
  LINALG_ASSERT(numrows <= datain->numrows && numcols <= datain->numcols);
  LINALG_ASSERT(weights->size == numrows);
  float* w = weights->data;
  for (int i = 0; i < numrows; ++i) w[i] = 0.0f;
  int counter = 0;
  for (int j = 0; j < numcols; ++j) {
    // The lowest finite float, so negative columns work too. The strict comparison gives a tie to
    // the lower channel, and NaN never wins.
    float best = -3.4028235e38f;
    int winner = 0;
    for (int i = 0; i < numrows; ++i) {
      if (datain->data[i][j] > best) {
        best = datain->data[i][j];
        winner = i;
      }
    }
    out[j] = best;
    if (best > 0.0f) {
      w[winner] += 1.0f;
      ++counter;
    }
  }
  // Without a positive maximum the weights stay zero, and the division by zero is avoided.
  if (counter > 0) {
    const float inv = 1.0f / static_cast<float>(counter);
    for (int i = 0; i < numrows; ++i) w[i] *= inv;
  }
}

int MaxPooling_init(int numins, int dims, MaxPooling** out) {
  LINALG_ASSERT(numins > 0);
  LINALG_ASSERT(dims > 0);
  MaxPooling* this1 = static_cast<MaxPooling*>(std::calloc(1, sizeof(MaxPooling)));
  if (this1 == nullptr) return RET_NO_MEMORY;
  this1->numins = numins;
  this1->dims = dims;
  if (Vector_init(numins, 0, &this1->weights) != RET_OK) {
    std::free(this1);
    return RET_NO_MEMORY;
  }
  *out = this1;
  return RET_OK;
}

void MaxPooling_mount(MaxPooling* layer, Layer* rec) { LAYER_MOUNT(MaxPooling, layer, rec); }

Vector* MaxPooling_channelWeight(const MaxPooling* layer) { return layer->weights; }

void MaxPooling_free(MaxPooling* layer) {
  if (layer == nullptr) return;
  Vector_free(layer->weights);
  std::free(layer);
}

int MaxPooling_type() { return LAYER_MAX_POOLING; }
int MaxPooling_numIns(const MaxPooling* layer) { return layer->numins; }
int MaxPooling_numOuts(const MaxPooling*) { return 1; }
int MaxPooling_dimIns(const MaxPooling* layer) { return layer->dims; }
int MaxPooling_dimOuts(const MaxPooling* layer) { return layer->dims; }
int MaxPooling_delayBlocks(const MaxPooling*) { return 0; }
int MaxPooling_numParams(const MaxPooling*) { return 0; }
float* MaxPooling_params(const MaxPooling*) { return nullptr; }
// Nothing to aim: with zero parameters the next layer starts at the same array position.
void MaxPooling_setParams(MaxPooling*, float*) {}

void MaxPooling_process(MaxPooling* this1, Matrix* datain, Matrix* dataout) {
  LINALG_ASSERT(datain->numrows == this1->numins);
  LINALG_ASSERT(dataout->numrows == 1 && dataout->numcols == datain->numcols);
  ChannelSelection_process(datain, datain->numrows, datain->numcols, dataout->data[0],
                           this1->weights);
}

void MaxPooling_printSummary(MaxPooling* layer) {
  std::printf("MaxPooling\n");
  std::printf("numins = %d\n", layer->numins);
  std::printf("dims = %d\n", layer->dims);
}

// The weights are recomputed in each process call, so no state has to be reset.
void MaxPooling_clear(MaxPooling*) {}
