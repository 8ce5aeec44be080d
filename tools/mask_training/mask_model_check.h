// Comparison of a quantised mask model file with the float network it was
// trained as (used by the mask_verify program and its test).
#pragma once

#include <string>
#include <vector>

namespace mask_model_check {

struct Diff {
  int frames = 0;
  double max_abs = 0;   // largest |engine gain - float gain|
  double mean_abs = 0;  // over every gain of every frame
  double p99_abs = 0;   // 99th percentile
};

// Runs the model file over consecutive feature frames (frames x in_dim)
// from a fresh network, one frame per call as the mask does, and compares
// its outputs with `expected` (frames x out_dim). False with a message when
// the model does not load, the sizes do not fit or a frame yields no output.
bool Compare(const std::string& model_path, const std::vector<float>& features,
             const std::vector<float>& expected, Diff* diff, std::string* error);

}  // namespace mask_model_check
