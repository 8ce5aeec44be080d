// Attention pooling over a window of recent feature rows.
//
// Every input row is scored with W2 tanh(W1 x + b1); the row and
// exp(score) enter a sliding window, and every output row is the
// score-weighted mean of its window. With one output the window collects
// all input channels (attwsize * numins rows), otherwise every channel has
// its own window of attwsize rows. Parameters: W1 (dimatt x dimfeat), b1
// (dimatt), W2 (1 x dimatt).
#pragma once

#include "frontend/nn/layer.h"
#include "frontend/nn/layer_activations.h"

struct AttentionWindow {
  Vector* weights;  // L weights, 1.0 at creation
  Matrix* feats;    // L x dimfeat rows, zero at creation
};

struct Attention {
  int numins;
  int numouts;
  int dimfeat;
  int dimatt;
  int winlen;  // L
  float* params;
  int numparams;
  Matrix* W1;  // views
  Vector* b1;
  Activation* tanhact;
  Vector* hidden;            // owned, dimatt
  Matrix* W2;                // view, 1 x dimatt
  Vector* score;             // owned, 1
  AttentionWindow* windows;  // numouts
  Vector* xrow;              // row views
  Vector* yrow;
};

// 0 or -95; fatal unless numins > 0, numouts == numins or 1, dimfeat,
// dimatt, attwsize > 0.
int Attention_init(int numins, int numouts, int dimfeat, int dimatt, int attwsize, Attention** out);
void Attention_mount(Attention* layer, Layer* rec);
// Weight vector of window n.
Vector* Attention_attentionWindow(const Attention* layer, int n);

void Attention_free(Attention* layer);
int Attention_type();
int Attention_numIns(const Attention* layer);
int Attention_numOuts(const Attention* layer);
int Attention_dimIns(const Attention* layer);
int Attention_dimOuts(const Attention* layer);
int Attention_delayBlocks(const Attention* layer);
int Attention_numParams(const Attention* layer);
float* Attention_params(const Attention* layer);
void Attention_setParams(Attention* layer, float* params);
void Attention_process(Attention* layer, Matrix* datain, Matrix* dataout);
void Attention_printSummary(Attention* layer);
void Attention_clear(Attention* layer);
