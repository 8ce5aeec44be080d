// Max pooling over channels, and the channel selection it shares with the
// memory-block layers: every output column is the maximum over the channel
// rows (the lowest channel wins ties); a channel earns one vote for every
// column it wins with a positive value, and the votes are normalised into
// channel weights that sum to 1 (all 0 when no column is positive).
#pragma once

#include "frontend/nn/layer.h"

// Channel selection over the numrows x numcols block of datain into out
// (numcols floats) and weights (numrows elements).
void ChannelSelection_process(const Matrix* datain, int numrows, int numcols, float* out,
                              Vector* weights);

struct MaxPooling {
  int numins;
  int dims;
  Vector* weights;  // owned, numins
};

// 0 or -95; fatal unless numins, dims > 0. No parameters.
int MaxPooling_init(int numins, int dims, MaxPooling** out);
void MaxPooling_mount(MaxPooling* layer, Layer* rec);
Vector* MaxPooling_channelWeight(const MaxPooling* layer);

void MaxPooling_free(MaxPooling* layer);
int MaxPooling_type();
int MaxPooling_numIns(const MaxPooling* layer);
int MaxPooling_numOuts(const MaxPooling* layer);
int MaxPooling_dimIns(const MaxPooling* layer);
int MaxPooling_dimOuts(const MaxPooling* layer);
int MaxPooling_delayBlocks(const MaxPooling* layer);
int MaxPooling_numParams(const MaxPooling* layer);
float* MaxPooling_params(const MaxPooling* layer);
void MaxPooling_setParams(MaxPooling* layer, float* params);
void MaxPooling_process(MaxPooling* layer, Matrix* datain, Matrix* dataout);
void MaxPooling_printSummary(MaxPooling* layer);
void MaxPooling_clear(MaxPooling* layer);
