// Stack of linear Dense -> FSMN -> Dense (with bias, ReLU) units on
// dimlinear-wide rows. With 0 <= fusionlayer < numstacks the channels are
// fused after that stack by channel selection and the later stacks run on
// one row; the stacks up to the fusion work in place on the layer's input
// matrix, which is overwritten. Parameters, stack by stack: linear Dense,
// FSMN, output Dense.
#pragma once

#include "frontend/nn/layer.h"
#include "frontend/nn/layer_dense.h"
#include "frontend/nn/layer_fsmn.h"

struct SequentialFSMNStack {
  Dense* linear;
  FSMN* memory;
  Dense* output;
};

struct SequentialFSMN {
  int numins;
  int dimlinear;
  int dimproj;
  int lorder;
  int rorder;
  int numstacks;
  int fusionlayer;
  float* params;
  int numparams;
  SequentialFSMNStack* stacks;
  Matrix* A;        // numins x dimproj
  Matrix* B;        // numins x dimproj
  Matrix* A1;       // first row of A (view), with fusion
  Matrix* B1;       // first row of B (view), with fusion
  Vector* weights;  // channel weights (owned), with fusion
};

// 0 or -95; fatal unless numins, dimlinear, dimproj, lorder > 0,
// rorder >= 0, numstacks > 0 (fusionlayer is not checked).
int SequentialFSMN_init(int numins, int dimlinear, int dimproj, int lorder, int rorder,
                        int numstacks, int fusionlayer, SequentialFSMN** out);
void SequentialFSMN_mount(SequentialFSMN* layer, Layer* rec);
int SequentialFSMN_lorder(const SequentialFSMN* layer);
int SequentialFSMN_rorder(const SequentialFSMN* layer);
int SequentialFSMN_numStacks(const SequentialFSMN* layer);
// Null without fusion.
Vector* SequentialFSMN_channelWeight(const SequentialFSMN* layer);

void SequentialFSMN_free(SequentialFSMN* layer);
int SequentialFSMN_type();
int SequentialFSMN_numIns(const SequentialFSMN* layer);
int SequentialFSMN_numOuts(const SequentialFSMN* layer);
int SequentialFSMN_dimIns(const SequentialFSMN* layer);
int SequentialFSMN_dimOuts(const SequentialFSMN* layer);
int SequentialFSMN_delayBlocks(const SequentialFSMN* layer);
int SequentialFSMN_numParams(const SequentialFSMN* layer);
float* SequentialFSMN_params(const SequentialFSMN* layer);
void SequentialFSMN_setParams(SequentialFSMN* layer, float* params);
void SequentialFSMN_process(SequentialFSMN* layer, Matrix* datain, Matrix* dataout);
void SequentialFSMN_printSummary(SequentialFSMN* layer);
void SequentialFSMN_clear(SequentialFSMN* layer);
