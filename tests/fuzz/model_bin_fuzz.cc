// libFuzzer target: the binary model file of the inference engine, then a
// few frames of inference and, when the model fits the echo-suppression
// mask, a few blocks of the mask.
//
//   [model file bytes ...]
//
// The bytes go to a scratch file and are read by DaxOpt_CreateModelFromBin,
// as a model path is. Frames are fed a fixed signal.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/runtime/log.h"
#include "frontend/nn/dax_nn_engine.h"
#include "frontend/nn_mask.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Far above the shipped model; what lies beyond would only be slow.
constexpr size_t kMaxArena = 64u << 20;
constexpr int64_t kMaxMacs = 20000000;
constexpr int kFrames = 3;

void RunInference(const DaxOpt_Model* model) {
  const int in_dim = DaxOpt_NnGetInDim(model);
  if (in_dim <= 0 || DaxOpt_NnGetMacsPerFrame(model) > kMaxMacs) return;
  const size_t obj = DaxOpt_NnGetObjMemSize(model, kFrames, 1);
  const size_t tmp = DaxOpt_NnGetTmpMemSize(model, kFrames, 1);
  if (obj == 0 || obj > kMaxArena || tmp > kMaxArena) return;
  std::vector<char> obj_mem(obj + 64), tmp_mem(tmp + 64);
  DaxOpt_Net* net = nullptr;
  if (DaxOpt_NnSetObjMemAndInit(&net, model, obj_mem.data(), kFrames, 1) == nullptr) return;
  if (net == nullptr || DaxOpt_NnSetTmpMem(net, model, tmp_mem.data()) != DAXOPT_NN_OK) return;
  std::vector<float> input(static_cast<size_t>(in_dim) * kFrames);
  for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * static_cast<float>(i));
  for (int frames = 1; frames <= kFrames; ++frames) {
    DaxOpt_NnResult result{};
    DaxOpt_NnInference(net, input.data(), 0, DAXOPT_NN_INPUT_FLOAT, frames, &result);
  }
  DaxOpt_NnReset(net);
  std::vector<int32_t> ints(input.size(), 1000);
  DaxOpt_NnResult result{};
  DaxOpt_NnInference(net, ints.data(), 10, DAXOPT_NN_INPUT_INT32, 1, &result);
}

void RunMask(const DaxOpt_Model* model) {
  if (DaxOpt_NnGetMacsPerFrame(model) > kMaxMacs) return;
  Dax_NNmaskObj* mask = Dax_NNmaskInit(model, 16000);
  if (mask == nullptr) return;
  Dax_NNmaskFbankCfg feat;
  feat.low_freq = 20;
  feat.win_ms = 40;
  feat.shift_ms = 20;
  feat.dither = 0;
  feat.preemph = 0.97f;
  feat.num_mel = 80;
  feat.delta_order = 0;
  feat.delta_win = 0;
  feat.log_floor = 1.1921e-7f;
  Dax_NNmaskInfo info;
  if (Dax_NNmaskSetFeat(mask, &feat) == 0 && Dax_NNmaskSetBeta(mask, 0.8f, 1.2f) == 0 &&
      Dax_NNmaskGetInfo(mask, &info) == 0 && info.block > 0 && info.channels > 0 &&
      info.block <= 4096) {
    const size_t block = static_cast<size_t>(info.block);
    std::vector<int16_t> in(block * static_cast<size_t>(info.channels)), out(block), asr(block);
    for (size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<int16_t>(8000 * std::sin(0.05 * static_cast<double>(i)));
    }
    for (int b = 0; b < 6; ++b) Dax_NNmaskRunNs2Chs(mask, in.data(), out.data(), asr.data());
    Dax_NNmaskRunNs(mask, in.data(), out.data());
  }
  Dax_NNmaskDeInit(mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  convsdk::logsdk::Log::SetLogLevel(5);  // no console output
  static fuzz::ScratchFile file("model.bin");
  DaxOpt_Model* model = DaxOpt_CreateModelFromBin(file.write(data, size).c_str());
  if (model == nullptr) return 0;
  (void)DaxOpt_GetModelVersion(model);
  (void)DaxOpt_GetModelName(model);
  (void)DaxOpt_NnGetOutDim(model);
  RunInference(model);
  RunMask(model);
  DaxOpt_ReleaseModel(model);
  return 0;
}
