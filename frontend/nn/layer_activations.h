// Activation functions of the float layer library.
//
// Codes: 0 none, 1 ReLU, 2 tanh (table approximation), 3 sigmoid (from the
// tanh approximation), 4 softmax, 5 log-softmax. Every function works in
// place over the vector's size elements (padding lanes are left alone).
#pragma once

#include "frontend/linalg/Vector.h"

enum ActivationType : int {
  ACT_NONE = 0,
  ACT_RELU = 1,
  ACT_TANH = 2,
  ACT_SIGMOID = 3,
  ACT_SOFTMAX = 4,
  ACT_LOG_SOFTMAX = 5,
};

struct Activation {
  int type;
  void (*process)(Vector* v);
};

// 0, or -97 for a code outside 0 ... 5, -95 out of memory (*out untouched).
int Activation_init(int type, Activation** out);
void Activation_free(Activation* act);
int Activation_type(const Activation* act);
void Activation_process(const Activation* act, Vector* v);

void ActNone_process(Vector* v);
void ReLU_process(Vector* v);
void TanhApprox_process(Vector* v);
void SigmoidApprox_process(Vector* v);
void Softmax_process(Vector* v);
void LogSoftmax_process(Vector* v);

// tanh through the table: entry k holds tanh(0.04 k); between entries a
// second-order expansion around the nearest one. Saturates at +-8 (and
// gives 1 for NaN).
float TanhApprox_tanh(float x);

constexpr int TANSIG_TABLE_SIZE = 201;
extern const float TANSIG_TABLE[TANSIG_TABLE_SIZE];
