// Deep memory-block stack: numstacks units of expanding Dense (with bias,
// ReLU), projecting Dense (no bias, linear) and FSMN, each unit whose input
// already has dimouts columns adding that input back (delayed by rorder
// blocks to line up with the memory block's look-ahead). Parameters, unit
// by unit: expanding Dense, projecting Dense, FSMN.
#pragma once

#include "frontend/nn/layer.h"
#include "frontend/nn/layer_dense.h"
#include "frontend/nn/layer_fsmn.h"

struct DFSMNUnit {
  Dense* expand;
  Dense* project;
  FSMN* memory;
  Matrix** skip;  // rorder delayed unit inputs (owned), null without a delayed residual
};

struct DFSMN {
  int numchs;
  int dimins;
  int dimexpand;
  int dimouts;
  int lorder;
  int rorder;
  int numstacks;
  float* params;
  int numparams;
  DFSMNUnit* units;
  Matrix* expandbuf;  // numchs x dimexpand
  Matrix* projbuf;    // numchs x dimouts
  Matrix* inputcopy;  // numchs x dimouts
};

// 0 or -95; fatal unless numchs, dimins, dimexpand, dimouts, lorder > 0,
// rorder >= 0, numstacks > 0.
int DFSMN_init(int numchs, int dimins, int dimexpand, int dimouts, int lorder, int rorder,
               int numstacks, DFSMN** out);
void DFSMN_mount(DFSMN* layer, Layer* rec);

void DFSMN_free(DFSMN* layer);
int DFSMN_type();
int DFSMN_numIns(const DFSMN* layer);
int DFSMN_numOuts(const DFSMN* layer);
int DFSMN_dimIns(const DFSMN* layer);
int DFSMN_dimOuts(const DFSMN* layer);
int DFSMN_delayBlocks(const DFSMN* layer);
int DFSMN_numParams(const DFSMN* layer);
float* DFSMN_params(const DFSMN* layer);
void DFSMN_setParams(DFSMN* layer, float* params);
void DFSMN_process(DFSMN* layer, Matrix* datain, Matrix* dataout);
void DFSMN_printSummary(DFSMN* layer);
void DFSMN_clear(DFSMN* layer);
