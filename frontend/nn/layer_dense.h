// Fully connected layer: every channel row x of the input becomes
// act(W x) or act(b + W x). Parameters: W (dimouts x dimins), then b when
// the layer has a bias.
#pragma once

#include "frontend/nn/layer.h"
#include "frontend/nn/layer_activations.h"

struct Dense {
  int numchs;
  int dimins;
  int dimouts;
  int hasbias;
  float* params;
  int numparams;
  Matrix* W;  // view
  Vector* b;  // view, null without bias
  Activation* act;
  Vector* xrow;  // input row view
  Vector* yrow;  // output row view
};

// 0, -95 or -97 (activation code); fatal unless numchs, dimins, dimouts > 0.
int Dense_init(int numchs, int dimins, int dimouts, int hasbias, int act, Dense** out);
void Dense_mount(Dense* layer, Layer* rec);

void Dense_free(Dense* layer);
int Dense_type();
int Dense_numIns(const Dense* layer);
int Dense_numOuts(const Dense* layer);
int Dense_dimIns(const Dense* layer);
int Dense_dimOuts(const Dense* layer);
int Dense_delayBlocks(const Dense* layer);
int Dense_numParams(const Dense* layer);
float* Dense_params(const Dense* layer);
void Dense_setParams(Dense* layer, float* params);
void Dense_process(Dense* layer, Matrix* datain, Matrix* dataout);
void Dense_printSummary(Dense* layer);
void Dense_clear(Dense* layer);
