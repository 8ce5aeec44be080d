// Gated recurrent unit layer with one state row per channel.
//
// Parameters in this order: Wz, Wr, Wh (dimouts x dimins), Uz, Ur, Uh
// (dimouts x dimouts), bz, br, bh, cz, cr, ch (dimouts each). setParams
// folds the recurrent biases cz and cr into bz and br and zeroes them in the
// caller's array, so aiming a second layer at the same array changes
// nothing further.
#pragma once

#include "frontend/nn/layer.h"
#include "frontend/nn/layer_activations.h"

struct GRU {
  int numchs;
  int dimins;
  int dimouts;
  float* params;
  int numparams;
  Matrix* Wz;  // input weights (views)
  Matrix* Wr;
  Matrix* Wh;
  Matrix* Uz;  // recurrent weights (views)
  Matrix* Ur;
  Matrix* Uh;
  Vector* bz;  // input-side biases (views)
  Vector* br;
  Vector* bh;
  Vector* cz;  // recurrent-side biases (views)
  Vector* cr;
  Vector* ch;
  Activation* gate;  // sigmoid
  Activation* act;   // output activation
  Matrix* H;         // state, numchs x dimouts (owned)
  Vector* g;         // scratch (owned)
  Vector* g2;        // second scratch (owned)
  Vector* xrow;      // row views
  Vector* hrow;
  Vector* yrow;
};

// 0, -95 or -97 (activation code); fatal unless numchs, dimins, dimouts > 0.
int GRU_init(int numchs, int dimins, int dimouts, int act, GRU** out);
void GRU_mount(GRU* layer, Layer* rec);

void GRU_free(GRU* layer);
int GRU_type();
int GRU_numIns(const GRU* layer);
int GRU_numOuts(const GRU* layer);
int GRU_dimIns(const GRU* layer);
int GRU_dimOuts(const GRU* layer);
int GRU_delayBlocks(const GRU* layer);
int GRU_numParams(const GRU* layer);
float* GRU_params(const GRU* layer);
void GRU_setParams(GRU* layer, float* params);
void GRU_process(GRU* layer, Matrix* datain, Matrix* dataout);
void GRU_printSummary(GRU* layer);
void GRU_clear(GRU* layer);
