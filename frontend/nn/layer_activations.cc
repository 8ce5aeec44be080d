/*
 * Implements the in-place activations and the small object that selects one by code.
 * Activation_init stores a function pointer, and Activation_process just calls through it. Sigmoid
 * is built on the table tanh, and both softmax forms share exp_shifted, which leaves the shifted
 * exponentials in the vector and returns their sum.
 */
#include "frontend/nn/layer_activations.h"

#include <cmath>
#include <cstdlib>

#include "frontend/linalg/linalg_types.h"

namespace {

constexpr float kLowest = -3.4028235e38f;

// Shared first half of the two softmax forms: e_i = exp(x_i - max), returns
// the sum of the e_i.
float exp_shifted(Vector* v) {
  // Subtracting the maximum keeps exp from overflowing: {1000, 1000} becomes {1, 1} with sum 2.
  float* x = v->data;
  float m = kLowest;
  for (int i = 0; i < v->size; ++i) {
    if (x[i] > m) m = x[i];
  }
  float s = 0.0f;
  for (int i = 0; i < v->size; ++i) {
    x[i] = std::exp(x[i] - m);
    s += x[i];
  }
  return s;
}

}  // namespace

int Activation_init(int type, Activation** out) {
  // Indexed by type, so the order must follow the ActivationType codes.
  static void (*const kFunctions[])(Vector*) = {ActNone_process,    ReLU_process,
                                                TanhApprox_process, SigmoidApprox_process,
                                                Softmax_process,    LogSoftmax_process};
  if (type < ACT_NONE || type > ACT_LOG_SOFTMAX) return RET_INVALID_ARGUMENT;
  Activation* act = static_cast<Activation*>(std::calloc(1, sizeof(Activation)));
  if (act == nullptr) return RET_NO_MEMORY;
  act->type = type;
  act->process = kFunctions[type];
  *out = act;
  return RET_OK;
}

void Activation_free(Activation* act) { std::free(act); }

int Activation_type(const Activation* act) { return act->type; }

void Activation_process(const Activation* act, Vector* v) { act->process(v); }

void ActNone_process(Vector*) {}

void ReLU_process(Vector* v) {
  for (int i = 0; i < v->size; ++i) {
    if (v->data[i] < 0.0f) v->data[i] = 0.0f;
  }
}

float TanhApprox_tanh(float x) {
  if (!(x < 8.0f)) return 1.0f;  // also NaN
  if (x <= -8.0f) return -1.0f;
  const float a = std::fabs(x);
  // Nearest table entry: 0.05 gives k = 1 and r = 0.01. As a is below 8, k is at most 200, the
  // last entry.
  const int k = static_cast<int>(std::floor(25.0f * a + 0.5f));
  const float r = a - 0.04f * static_cast<float>(k);
  const float t = TANSIG_TABLE[k];
  const float y = t + r * (1.0f - t * t) * (1.0f - t * r);
  return x >= 0.0f ? y : -y;
}

void TanhApprox_process(Vector* v) {
  for (int i = 0; i < v->size; ++i) v->data[i] = TanhApprox_tanh(v->data[i]);
}

void SigmoidApprox_process(Vector* v) {
  // Uses sigmoid(x) = 0.5 + 0.5 tanh(x / 2), so it saturates at +-16.
  for (int i = 0; i < v->size; ++i) v->data[i] = 0.5f + 0.5f * TanhApprox_tanh(0.5f * v->data[i]);
}

void Softmax_process(Vector* v) {
  const float s = exp_shifted(v);
  // With finite inputs the largest term is 1, so this fails only for cases such as an empty
  // vector, all -infinity or NaN, where dividing would be meaningless.
  if (s >= 1e-6f) {
    const float inv = 1.0f / s;
    for (int i = 0; i < v->size; ++i) v->data[i] *= inv;
  }
}

void LogSoftmax_process(Vector* v) {
  const float s = exp_shifted(v);
  if (s >= 1e-6f) {
    const float inv = 1.0f / s;
    for (int i = 0; i < v->size; ++i) v->data[i] = std::log(inv * v->data[i]);
  }
}
