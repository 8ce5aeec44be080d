// Cost of the double-talk detector's block wrapper per 10-ms call (every
// second call runs the high-pass filter, the 320-bin filter bank, the 40-band
// features, the layer model and the HMM), with the minimal one-layer model
// and with a recurrent model of a realistic size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "frontend/dsp/nn_dtd.h"

namespace {

// Appends a rows x cols matrix (rows padded to groups of four) of small
// random values.
void Append(std::vector<float>& v, int rows, int cols, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-0.1f, 0.1f);
  const int stride = (cols + 3) / 4 * 4;
  for (int i = 0; i < rows * stride; ++i) v.push_back(i % stride < cols ? u(rng) : 0.0f);
}

std::vector<float> Descriptor(std::vector<float> d) {
  d.resize(10, 0.0f);
  return d;
}

// Header, descriptors and stretches of Dense 80 -> 2 (softmax) or of
// Dense 80 -> 64 (tanh), GRU 64 -> 64, Dense 64 -> 2 (softmax).
std::vector<float> MakeModel(bool recurrent) {
  std::mt19937 rng(2);
  std::vector<float> v = {0, 0, 80, 2, recurrent ? 3.0f : 1.0f, 0, 0, 0, 0, 0};
  auto add = [&v](const std::vector<float>& d) { v.insert(v.end(), d.begin(), d.end()); };
  if (!recurrent) {
    add(Descriptor({1, 0, 80, 2, 1, 4}));
    Append(v, 2, 80, rng);
    Append(v, 1, 2, rng);
    return v;
  }
  add(Descriptor({1, 0, 80, 64, 1, 2}));
  add(Descriptor({2, 0, 64, 64, 2}));
  add(Descriptor({1, 0, 64, 2, 1, 4}));
  Append(v, 64, 80, rng);
  Append(v, 1, 64, rng);
  for (int k = 0; k < 6; ++k) Append(v, 64, 64, rng);
  for (int k = 0; k < 6; ++k) Append(v, 1, 64, rng);
  Append(v, 2, 64, rng);
  Append(v, 1, 2, rng);
  return v;
}

std::string WriteModel(const std::vector<float>& values) {
  std::string name = (std::filesystem::temp_directory_path() / "dtd_bench_XXXXXX").string();
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  const int fd = mkstemp(path.data());
  if (fd < 0) return "";
  std::FILE* f = fdopen(fd, "w");
  for (float x : values) {
    int32_t b;
    std::memcpy(&b, &x, sizeof(b));
    std::fprintf(f, "%d\n", static_cast<int>(b));
  }
  std::fclose(f);
  return std::string(path.data());
}

void BM_DtdVadNs(benchmark::State& state) {
  const std::string path = WriteModel(MakeModel(state.range(0) != 0));
  DtdVadNs* w = dtd_vad_ns_init(path.c_str());
  std::remove(path.c_str());
  if (w == nullptr) {
    state.SkipWithError("detector did not initialise");
    return;
  }
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0.0f, 0.1f);
  std::vector<float> mic(DTD_VAD_NS_HALF), ref(DTD_VAD_NS_HALF);
  for (int i = 0; i < DTD_VAD_NS_HALF; ++i) {
    mic[i] = n(rng);
    ref[i] = n(rng);
  }
  for (auto _ : state) benchmark::DoNotOptimize(dtd_vad_ns(w, mic.data(), ref.data()));
  dtd_vad_ns_free(w);
}
BENCHMARK(BM_DtdVadNs)->Arg(0)->Arg(1)->ArgName("recurrent");

}  // namespace
