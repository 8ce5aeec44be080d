/*
 * Measures how far the engine's gains lie from a reference set. Compare loads the model, checks
 * both vectors against its dimensions, then feeds one frame per call through a single network, so
 * earlier frames can influence later ones. It collects one absolute error per gain and fills Diff
 * only after every frame has succeeded.
 */
#include "tools/mask_training/mask_model_check.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "frontend/nn/dax_nn_engine.h"

namespace mask_model_check {

namespace {

bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

}  // namespace

bool Compare(const std::string& model_path, const std::vector<float>& features,
             const std::vector<float>& expected, Diff* diff, std::string* error) {
  DaxOpt_Model* model = DaxOpt_CreateModelFromBin(model_path.c_str());
  if (model == nullptr) return Fail(error, "model " + model_path + " not read");
  const size_t in_dim = static_cast<size_t>(DaxOpt_NnGetInDim(model));
  const size_t out_dim = static_cast<size_t>(DaxOpt_NnGetOutDim(model));
  const size_t frames = in_dim > 0 ? features.size() / in_dim : 0;
  // The division drops a partial frame, so the product is compared with the size again: 479 values
  // at in_dim 240 give 1 frame, and 240 != 479.
  if (frames == 0 || features.size() != frames * in_dim || expected.size() != frames * out_dim) {
    DaxOpt_ReleaseModel(model);
    return Fail(error, "feature or gain count does not fit the model's " + std::to_string(in_dim) +
                           " inputs and " + std::to_string(out_dim) + " outputs");
  }
  std::vector<unsigned char> obj(DaxOpt_NnGetObjMemSize(model, 1, 1));
  std::vector<unsigned char> tmp(DaxOpt_NnGetTmpMemSize(model, 1, 1));
  DaxOpt_Net* net = nullptr;
  // The && chain keeps net from being used before init has succeeded.
  bool ok = !obj.empty() && !tmp.empty() &&
            DaxOpt_NnSetObjMemAndInit(&net, model, obj.data(), 1, 1) != nullptr &&
            DaxOpt_NnSetTmpMem(net, model, tmp.data()) == 0;
  std::vector<double> errs;
  errs.reserve(frames * out_dim);
  for (size_t f = 0; ok && f < frames; ++f) {
    DaxOpt_NnResult r;
    if (DaxOpt_NnInference(net, &features[f * in_dim], 0, DAXOPT_NN_INPUT_FLOAT, 1, &r) != 0 ||
        r.frames != 1) {
      ok = Fail(error, "frame " + std::to_string(f) + " gave no output");
      break;
    }
    for (size_t k = 0; k < out_dim; ++k) {
      // One exponent serves the whole frame: 16384 with exponent 15 reads as 0.5.
      const double g = std::ldexp(static_cast<double>(r.out[k]), -r.exp[0]);
      errs.push_back(std::fabs(g - expected[f * out_dim + k]));
    }
  }
  DaxOpt_ReleaseModel(model);
  if (!ok) return false;
  diff->frames = static_cast<int>(frames);
  diff->max_abs = *std::max_element(errs.begin(), errs.end());
  double sum = 0;
  for (double e : errs) sum += e;
  diff->mean_abs = sum / static_cast<double>(errs.size());
  // 1000 errors give index 990; nth_element places that rank without a full sort.
  const size_t at = errs.size() * 99 / 100;
  std::nth_element(errs.begin(), errs.begin() + static_cast<long>(at), errs.end());
  diff->p99_abs = errs[at];
  return true;
}

}  // namespace mask_model_check
