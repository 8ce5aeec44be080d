// Feedforward sequential memory block: per channel, every output frame is
// the current frame (delayed by rorder blocks when there are look-ahead
// taps) plus learned element-wise taps over the lorder frames ending there
// and, with rorder > 0, over the rorder frames after it. Parameters: the
// left taps (lorder x dims), then the right taps (rorder x dims). The input
// row is consumed before the output row is written, so the layer may run
// in place.
#pragma once

#include "frontend/nn/layer.h"

struct FSMN {
  int numchs;
  int dims;
  int lorder;
  int rorder;
  float* params;
  int numparams;
  Matrix** left;      // numchs histories of lorder x dims (owned)
  Matrix** right;     // numchs histories of rorder x dims (owned), null without right taps
  Matrix* convleft;   // lorder x dims (view)
  Matrix* convright;  // rorder x dims (view), null without right taps
  Vector* row;        // row view
};

// 0 or -95; fatal unless numchs, dims, lorder > 0 and rorder >= 0.
int FSMN_init(int numchs, int dims, int lorder, int rorder, FSMN** out);
void FSMN_mount(FSMN* layer, Layer* rec);
int FSMN_lorder(const FSMN* layer);
int FSMN_rorder(const FSMN* layer);

void FSMN_free(FSMN* layer);
int FSMN_type();
int FSMN_numIns(const FSMN* layer);
int FSMN_numOuts(const FSMN* layer);
int FSMN_dimIns(const FSMN* layer);
int FSMN_dimOuts(const FSMN* layer);
int FSMN_delayBlocks(const FSMN* layer);
int FSMN_numParams(const FSMN* layer);
float* FSMN_params(const FSMN* layer);
void FSMN_setParams(FSMN* layer, float* params);
void FSMN_process(FSMN* layer, Matrix* datain, Matrix* dataout);
void FSMN_printSummary(FSMN* layer);
void FSMN_clear(FSMN* layer);
