// Cost of the front end per 10 ms block, on real-looking input: the
// "linear, 40 ms" echo scenario of bench/echo_scenarios.h (speech-like far
// end, its echo through a reverberant room, double talk from 10 s to 16 s),
// streamed through fe_process with the conversation's configuration and the
// shipped mask model, 160 samples per call, round and round.
//
//   BM_FeProcessBlock    one fe_process call per iteration: mean_us, p99_us
//                        and max_us of the calls, and allocs_per_block, the
//                        heap allocations of the calls that did not enter
//                        the bypass (there fe_kws_reset makes a new delay
//                        estimator); the benchmark fails when that is not 0.
//   BM_FeProcessStages   the same with the chain's per-stage clock on: mean
//                        microseconds per block of the delay estimation (and
//                        start ramp), the filter banks (with conversions and
//                        bypass input), the canceller, the suppressor, the
//                        mask and the rest (gate, bypass output, fades).
//   BM_FeKwsReset        fe_kws_reset alone (a new delay estimator).
//   BM_SpeexReference    speexdsp's echo canceller with its preprocessor's
//                        residual echo suppression, per 10 ms block, with
//                        the filter the echo-quality benchmark gives it for
//                        this scenario (310 ms): the comparison figure.
//
// Allocations are counted by replacing operator new and the C allocator of
// this program.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "bench/echo_scenarios.h"
#include "bench/support/counting_allocator.h"
#include "core/runtime/log.h"
#include "frontend/fe_api.h"
#include "frontend/fe_chain.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlock = 160;

const echo_bench::Scenario& Input() {
  static const echo_bench::Scenario s =
      echo_bench::MakeScenario("linear, 40 ms", 40.0, false, false);
  return s;
}

void* MakeFrontEnd() {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::kLogLevelError);
  static const std::string model = std::string(CONVSDK_RESOURCES_DIR) + "/mindaes.bin";
  fe_config cfg;
  fe_get_defaultParams(&cfg);
  cfg.alg_TDE_fixed = 30;  // as in a conversation
  cfg.aes_model_file = model.c_str();
  void* h = fe_init(&cfg);
  if (h != nullptr) fe_reset(h, FE_RESET_MODE_CHAIN);
  return h;
}

// Streams the scenario through fe_process, one block per iteration.
void RunFrontEnd(benchmark::State& state, bool stages) {
  const echo_bench::Scenario& s = Input();
  void* h = MakeFrontEnd();
  if (h == nullptr) {
    state.SkipWithError("fe_init failed");
    return;
  }
  FeStageTimes times = {};
  FeAecHandle* kws = fe_get_kws_handle(h);
  const size_t blocks = s.mic.size() / kBlock;
  char out[2 * kBlock], tap[2 * kBlock];
  int out_bytes = 0;
  size_t b = 0;
  auto block = [&] {
    const size_t i = b * kBlock;
    b = (b + 1) % blocks;
    return fe_process(h, reinterpret_cast<const char*>(&s.mic[i]),
                      reinterpret_cast<const char*>(&s.ref[i]), 2 * kBlock, out, tap, &out_bytes);
  };
  // Warm-up: the first second (start ramp, the bypass at the start).
  for (int k = 0; k < 100; ++k) block();
  fe_kws_set_stage_times(kws, &times);
  std::vector<double> us(1 << 22);
  size_t count = 0;
  long allocations = 0;
  for (auto _ : state) {
    const int64_t resets = times.resets;
    bench_support::StartCountingAllocations();
    const auto t0 = Clock::now();
    block();
    const auto t1 = Clock::now();
    const long block_allocations = bench_support::StopCountingAllocations();
    if (times.resets == resets) allocations += block_allocations;
    if (count < us.size()) us[count++] = std::chrono::duration<double, std::micro>(t1 - t0).count();
    benchmark::DoNotOptimize(out);
  }
  fe_kws_set_stage_times(kws, nullptr);
  std::sort(us.begin(), us.begin() + static_cast<long>(count));
  double sum = 0;
  for (size_t k = 0; k < count; ++k) sum += us[k];
  state.counters["mean_us"] = sum / static_cast<double>(std::max<size_t>(count, 1));
  state.counters["p99_us"] = count > 0 ? us[count * 99 / 100] : 0.0;
  state.counters["max_us"] = count > 0 ? us[count - 1] : 0.0;
  state.counters["allocs_per_block"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<size_t>(count, 1));
  state.counters["bypass_entries"] = static_cast<double>(times.resets);
  if (stages && times.blocks > 0) {
    const char* names[FE_STAGE_COUNT] = {"tde_us", "banks_us", "aec_us",
                                         "res_us", "mask_us",  "rest_us"};
    for (int k = 0; k < FE_STAGE_COUNT; ++k) {
      state.counters[names[k]] =
          static_cast<double>(times.ns[k]) / 1000.0 / static_cast<double>(times.blocks);
    }
  }
  fe_uninit(&h);
  if (allocations != 0) state.SkipWithError("a block allocated memory");
}

void BM_FeProcessBlock(benchmark::State& state) { RunFrontEnd(state, false); }
BENCHMARK(BM_FeProcessBlock)->MinTime(3.0);

void BM_FeProcessStages(benchmark::State& state) { RunFrontEnd(state, true); }
BENCHMARK(BM_FeProcessStages)->MinTime(3.0);

void BM_FeKwsReset(benchmark::State& state) {
  void* h = MakeFrontEnd();
  if (h == nullptr) {
    state.SkipWithError("fe_init failed");
    return;
  }
  FeAecHandle* kws = fe_get_kws_handle(h);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fe_kws_reset(kws));
  }
  fe_uninit(&h);
}
BENCHMARK(BM_FeKwsReset)->Unit(benchmark::kMicrosecond);

void BM_SpeexReference(benchmark::State& state) {
  const echo_bench::Scenario& s = Input();
  int filter = static_cast<int>(s.tail_ms * echo_bench::kRate / 1000.0);
  filter = (filter + kBlock - 1) / kBlock * kBlock;
  SpeexEchoState* echo = speex_echo_state_init(kBlock, filter);
  int rate = echo_bench::kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pp = speex_preprocess_state_init(kBlock, rate);
  speex_preprocess_ctl(pp, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  const size_t blocks = s.mic.size() / kBlock;
  spx_int16_t e[kBlock];
  size_t b = 0;
  std::vector<double> us(1 << 22);
  size_t count = 0;
  for (auto _ : state) {
    const size_t i = b * kBlock;
    b = (b + 1) % blocks;
    const auto t0 = Clock::now();
    speex_echo_cancellation(echo, &s.mic[i], &s.ref[i], e);
    speex_preprocess_run(pp, e);
    const auto t1 = Clock::now();
    if (count < us.size()) us[count++] = std::chrono::duration<double, std::micro>(t1 - t0).count();
    benchmark::DoNotOptimize(e);
  }
  double sum = 0;
  for (size_t k = 0; k < count; ++k) sum += us[k];
  state.counters["mean_us"] = sum / static_cast<double>(std::max<size_t>(count, 1));
  state.counters["filter_taps"] = filter;
  speex_preprocess_state_destroy(pp);
  speex_echo_state_destroy(echo);
}
BENCHMARK(BM_SpeexReference)->MinTime(3.0);

}  // namespace
