// Cost of the neural echo-suppression mask per 20 ms frame at 16 kHz
// (features of every input channel, inference, gains and overlap-add of the
// main and the recognition output), with a pass-through model, with the
// shipped (trained) model and with a larger DFSMN-sized int8 network. Reported per frame: mean and
// 99th percentile in microseconds, the network's multiply-accumulates per second, and the
// allocations made while frames run (must be 0).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/support/counting_allocator.h"
#include "frontend/nn_mask.h"
#include "tools/model_writer/model_writer.h"

namespace {

constexpr int kRate = 16000;
constexpr int kBlock = 160;

// 160 -> 256 int8 with ReLU, four memory blocks of 256 with 10 left taps and
// skip connections, 256 -> 321 int8 with sigmoid.
const char* kDfsmn = R"({
  "name": "dfsmn_bench", "in_dim": 160, "seed": 5,
  "layers": [
    {"type": "fc_i8_relu", "out": 256, "weights": {"random": {"min": -0.1, "max": 0.1}},
     "bias": {"random": {"min": -0.1, "max": 0.1}}},
    {"type": "skip_store"},
    {"type": "fsmn", "lorder": 10, "coefs": {"random": {"min": -0.1, "max": 0.1}}},
    {"type": "skip_add"},
    {"type": "skip_store"},
    {"type": "fsmn", "lorder": 10, "coefs": {"random": {"min": -0.1, "max": 0.1}}},
    {"type": "skip_add"},
    {"type": "skip_store"},
    {"type": "fsmn", "lorder": 10, "coefs": {"random": {"min": -0.1, "max": 0.1}}},
    {"type": "skip_add"},
    {"type": "skip_store"},
    {"type": "fsmn", "lorder": 10, "coefs": {"random": {"min": -0.1, "max": 0.1}}},
    {"type": "skip_add"},
    {"type": "fc_i8_sigmoid", "out": 321, "weights": {"random": {"min": -0.1, "max": 0.1}},
     "bias": {"random": {"min": -0.1, "max": 0.1}}}
  ]
})";

DaxOpt_Model* WriteAndRead(const char* json) {
  model_writer::ModelDesc desc;
  model_writer::RawModel raw;
  std::string error;
  if (!model_writer::ParseDescription(json, &desc, &error) ||
      !model_writer::Quantize(desc, &raw, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return nullptr;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                           "/nn_mask_bench_" + std::to_string(getpid()) + ".bin";
  if (!model_writer::WriteFile(path, model_writer::Serialize(raw), &error)) return nullptr;
  DaxOpt_Model* m = DaxOpt_CreateModelFromBin(path.c_str());
  std::remove(path.c_str());
  return m;
}

void RunMask(benchmark::State& state, DaxOpt_Model* model) {
  if (model == nullptr) {
    state.SkipWithError("no model");
    return;
  }
  Dax_NNmaskObj* mask = Dax_NNmaskInit(model, kRate);
  if (mask == nullptr) {
    DaxOpt_ReleaseModel(model);
    state.SkipWithError("mask refused the model");
    return;
  }
  // Every channel (signal, reference, microphone) one second of noise.
  Dax_NNmaskInfo info;
  Dax_NNmaskGetInfo(mask, &info);
  const int channels = info.channels;
  std::vector<int16_t> signal(static_cast<size_t>(channels) * kRate);
  unsigned seed = 1;
  for (auto& s : signal) {
    seed = seed * 1103515245u + 12345u;
    s = static_cast<int16_t>(static_cast<int>((seed >> 16) & 0x3fff) - 0x2000);
  }
  std::vector<int16_t> in(static_cast<size_t>(channels) * kBlock), out(kBlock), asr(kBlock);
  size_t pos = 0;
  auto frame = [&] {  // 20 ms: two blocks
    for (int b = 0; b < 2; ++b) {
      for (int c = 0; c < channels; ++c) {
        std::copy_n(signal.begin() + c * kRate + pos, kBlock, in.begin() + c * kBlock);
      }
      pos = (pos + kBlock) % (kRate - kBlock);
      Dax_NNmaskRunNs2Chs(mask, in.data(), out.data(), asr.data());
    }
  };
  for (int i = 0; i < 10; ++i) frame();  // past the start-up frames

  std::vector<double> us;
  us.reserve(1 << 20);
  bench_support::StartCountingAllocations();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    frame();
    const auto t1 = std::chrono::steady_clock::now();
    if (us.size() < us.capacity())
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(asr.data());
  }
  const long allocated = bench_support::StopCountingAllocations();
  if (!us.empty()) {
    double sum = 0.0;
    for (double v : us) sum += v;
    const double mean = sum / static_cast<double>(us.size());
    std::sort(us.begin(), us.end());
    const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["mean_us"] = mean;
    state.counters["p99_us"] = p99;
    state.counters["net_MACs_per_frame"] = static_cast<double>(DaxOpt_NnGetMacsPerFrame(model));
    state.counters["net_MMACs_per_s"] =
        static_cast<double>(DaxOpt_NnGetMacsPerFrame(model)) / mean;  // per us = M per s
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocated) / static_cast<double>(state.iterations());
  }
  Dax_NNmaskDeInit(mask);
  DaxOpt_ReleaseModel(model);
  if (allocated != 0) state.SkipWithError("the mask allocated memory while running frames");
}

// Two channels in, every gain 1 out (float weights).
const char* kPassThrough = R"({
  "name": "passthrough_bench", "in_dim": 160,
  "layers": [{"type": "fc_f32", "out": 321, "weights": {"fill": 0}, "bias": {"fill": 1}}]
})";

void BM_MaskFramePassThrough(benchmark::State& state) {
  RunMask(state, WriteAndRead(kPassThrough));
}
BENCHMARK(BM_MaskFramePassThrough)->Unit(benchmark::kMicrosecond);

void BM_MaskFrameShipped(benchmark::State& state) {
  RunMask(state, DaxOpt_CreateModelFromBin(CONVSDK_RESOURCES_DIR "/mindaes.bin"));
}
BENCHMARK(BM_MaskFrameShipped)->Unit(benchmark::kMicrosecond);

void BM_MaskFrameDfsmnInt8(benchmark::State& state) { RunMask(state, WriteAndRead(kDfsmn)); }
BENCHMARK(BM_MaskFrameDfsmnInt8)->Unit(benchmark::kMicrosecond);

}  // namespace
