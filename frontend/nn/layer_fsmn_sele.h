// One memory-block unit with channel selection: Dense (with bias, ReLU)
// into dimlinear, linear Dense into dimproj, FSMN in place, Dense (with
// bias, ReLU) back to dimlinear; with one output the channels are then
// reduced to one row by channel selection. Parameters: the three Dense
// layers and the FSMN in processing order.
#pragma once

#include "frontend/nn/layer.h"
#include "frontend/nn/layer_dense.h"
#include "frontend/nn/layer_fsmn.h"

struct FSMNSele {
  int numins;
  int numouts;
  int dimins;
  int dimlinear;
  int dimproj;
  float* params;
  int numparams;
  Dense* dense1;
  Dense* dense2;
  FSMN* memory;
  Dense* dense3;
  Matrix* A;        // numins x dimlinear
  Matrix* B;        // numins x dimproj
  Vector* weights;  // channel weights (owned)
};

// 0 or -95; fatal unless numins > 0, numouts == numins or 1, dimins,
// dimlinear, dimproj, lorder > 0, rorder >= 0.
int FSMNSele_init(int numins, int numouts, int dimins, int dimlinear, int dimproj, int lorder,
                  int rorder, FSMNSele** out);
void FSMNSele_mount(FSMNSele* layer, Layer* rec);
Vector* FSMNSele_channelWeight(const FSMNSele* layer);

void FSMNSele_free(FSMNSele* layer);
int FSMNSele_type();
int FSMNSele_numIns(const FSMNSele* layer);
int FSMNSele_numOuts(const FSMNSele* layer);
int FSMNSele_dimIns(const FSMNSele* layer);
int FSMNSele_dimOuts(const FSMNSele* layer);
int FSMNSele_delayBlocks(const FSMNSele* layer);
int FSMNSele_numParams(const FSMNSele* layer);
float* FSMNSele_params(const FSMNSele* layer);
void FSMNSele_setParams(FSMNSele* layer, float* params);
void FSMNSele_process(FSMNSele* layer, Matrix* datain, Matrix* dataout);
void FSMNSele_printSummary(FSMNSele* layer);
void FSMNSele_clear(FSMNSele* layer);
