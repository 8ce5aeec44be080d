// libFuzzer target: the detector's text model file, then the detector the
// front end builds from it, and the layer chain of its values.
//
//   [text model bytes ...]
//
// The bytes go to a scratch file, read as a model path is: by the detector
// (dtd_vad_ns_init, a few blocks of dtd_vad_ns), and by Model_loadParams
// followed by Model_initChecked for one input and one output row and a block
// through the chain.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/runtime/log.h"
#include "frontend/dsp/nn_dtd.h"
#include "frontend/linalg/Matrix.h"
#include "frontend/nn/layer_model.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Chains that would take long per block are left unrun.
constexpr int64_t kMaxValues = 2000000;

void RunChain(const char* path) {
  int count = 0;
  float* values = nullptr;
  if (Model_loadParams(path, &count, &values) != 0) return;
  Model* model = nullptr;
  if (count > 0 && count <= kMaxValues && Model_initChecked(1, 1, values, count, &model) == 0) {
    Matrix* in = nullptr;
    Matrix* out = nullptr;
    if (Model_dimIns(model) <= 65536 && Model_dimOuts(model) <= 65536 &&
        Matrix_init(Model_numIns(model), Model_dimIns(model), 0, &in) == 0 &&
        Matrix_init(Model_numOuts(model), Model_dimOuts(model), 0, &out) == 0) {
      float** rows = Matrix_data(in);
      for (int r = 0; r < Model_numIns(model); ++r) {
        for (int c = 0; c < Model_dimIns(model); ++c) rows[r][c] = std::sin(0.1f * c + r);
      }
      Model_process(model, in, out);
      Model_process(model, in, out);
      Model_clear(model);
      (void)Model_delayBlocks(model);
    }
    Matrix_free(in);
    Matrix_free(out);
    Model_free(model);
  }
  std::free(values);
}

void RunDetector(const char* path) {
  DtdVadNs* detector = dtd_vad_ns_init(path);
  if (detector == nullptr) return;
  std::vector<float> mic(DTD_VAD_NS_HALF), ref(DTD_VAD_NS_HALF);
  for (int b = 0; b < 8; ++b) {
    for (int i = 0; i < DTD_VAD_NS_HALF; ++i) {
      mic[i] = 0.3f * std::sin(0.2f * static_cast<float>(i + b * DTD_VAD_NS_HALF));
      ref[i] = b % 2 == 0 ? 0.0f : 0.5f * std::sin(0.07f * static_cast<float>(i));
    }
    const float gate = dtd_vad_ns(detector, mic.data(), ref.data());
    if (gate != 0.0f && gate != 1.0f) std::abort();
  }
  dtd_vad_ns_free(detector);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  convsdk::logsdk::Log::SetLogLevel(5);
  static fuzz::ScratchFile file("model.txt");
  const std::string& path = file.write(data, size);
  RunDetector(path.c_str());
  RunChain(path.c_str());
  return 0;
}
