// Cost of the front end per 10 ms block, on real-looking input: the
// "linear, 40 ms" echo scenario of bench/echo_scenarios.h (speech-like far
// end, its echo through a reverberant room, double talk from 10 s to 16 s),
// streamed through fe_process with the conversation's configuration and the
// shipped mask model, 160 samples per call, round and round; beside it the
// two open-source cancellers of bench/support/peers.h on the same blocks.
//
//   BM_FeProcessBlock    one fe_process call per iteration: mean_us, p99_us
//                        and max_us of the calls, and allocs_per_block, the
//                        heap allocations of the calls; the benchmark fails
//                        when that is not 0.
//   BM_FeProcessBypass   the same stream with the reference silenced for
//                        1.2 s every 6 s, so that the chain enters its bypass
//                        (and resets its delay estimator) and leaves it again
//                        every 6 s: those blocks are counted in the figures.
//   BM_FeProcessStages   the same as BM_FeProcessBlock with the chain's
//                        per-stage clock on: mean microseconds per block of
//                        the delay estimation (and start ramp), the filter
//                        banks (with conversions and bypass input), the
//                        canceller, the suppressor, the mask and the rest
//                        (gate, bypass output, fades).
//   BM_FeKwsReset        fe_kws_reset alone (what a bypass entry does to
//                        the delay estimator).
//   BM_FeModelSize/H     the chain with a generated DFSMN mask of width H
//                        (the first mask's layout: 240 -> H -> memory
//                        block -> H -> memory block of stride 4 -> 321 gains,
//                        random int8 weights): H 128 (the first mask's size, about
//                        92 k multiply-accumulates per 20 ms frame), 240
//                        (200 k), 328 (302 k) and 400 (397 k), for the
//                        budget of a larger mask: mean, p99 and largest
//                        block, the mask's mean and macs_per_frame.
//   BM_FeModelDeep       the same with a deeper generated mask: 256 units,
//                        three memory blocks of orders 20, 20 and 16 and
//                        strides 1, 2 and 4 (about 289 k).
//   BM_PeerSpeex         speexdsp's echo canceller with its preprocessor's
//                        residual echo suppression, with the filter the
//                        echo-quality benchmark gives it for this scenario.
//   BM_PeerWebRtc        WebRTC's audio processing module 0.3, told the
//                        scenario's echo delay.
//
// After the run a table sets the chain's mean, p99 and largest block beside
// both references, with the ratios (chain / reference); a second table gives
// the same figures in the thread's processor time (CLOCK_THREAD_CPUTIME_ID),
// which leaves out the time the thread was not running: on a shared machine
// the wall-clock p99 and maximum mostly measure the other programs. Allocations are
// counted by replacing operator new and the C allocator of this program.
//
// The chain runs the conversation's configuration (fe_offline::ChainConfig);
// the front-end options of tools/fe_offline (--aec-taps N, --aec-mode M,
// --aec-forget F, --plain-canceller, --tde-fixed MS, --tde-auto MS) after
// the benchmark's own flags change it, e.g. to time the chain's own
// canceller.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/echo_scenarios.h"
#include "bench/support/counting_allocator.h"
#include "bench/support/peers.h"
#include "core/runtime/log.h"
#include "frontend/fe_api.h"
#include "frontend/fe_chain.h"
#include "tools/fe_offline/fe_offline.h"
#include "tools/model_writer/model_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlock = 160;

const echo_bench::Scenario& Input() {
  static const echo_bench::Scenario s =
      echo_bench::MakeScenario("linear, 40 ms", 40.0, false, false);
  return s;
}

// The scenario's reference with 1.2 s of silence every 6 s (the microphone
// keeps its echo: only the bypass decision matters here).
const std::vector<int16_t>& PausedReference() {
  static const std::vector<int16_t> ref = [] {
    std::vector<int16_t> r = Input().ref;
    const size_t period = 6 * echo_bench::kRate, pause = 12 * echo_bench::kRate / 10;
    for (size_t i = 0; i < r.size(); ++i) {
      if (i % period >= period - pause) r[i] = 0;
    }
    return r;
  }();
  return ref;
}

// Per-block figures of one benchmark, kept for the tables at the end.
struct Figures {
  double mean = 0, p99 = 0, max = 0;
};
struct RunFigures {
  Figures wall, cpu;
};
std::map<std::string, RunFigures>& Results() {
  static std::map<std::string, RunFigures> results;
  return results;
}

// This thread's processor time.
double ThreadCpuUs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

Figures Summarise(std::vector<double>& us, size_t count) {
  Figures f;
  if (count == 0) return f;
  std::sort(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(count));
  double sum = 0;
  for (size_t k = 0; k < count; ++k) sum += us[k];
  f.mean = sum / static_cast<double>(count);
  f.p99 = us[count * 99 / 100];
  f.max = us[count - 1];
  return f;
}

// Wall-clock and processor times of the blocks of one run.
class BlockTimes {
 public:
  BlockTimes() : wall_(1 << 22), cpu_(1 << 22) {}
  void Start() {
    cpu0_ = ThreadCpuUs();
    t0_ = Clock::now();
  }
  void Stop() {
    const auto t1 = Clock::now();
    const double cpu1 = ThreadCpuUs();
    if (count_ < wall_.size()) {
      wall_[count_] = std::chrono::duration<double, std::micro>(t1 - t0_).count();
      cpu_[count_] = cpu1 - cpu0_;
      ++count_;
    }
  }
  size_t count() const { return count_; }
  RunFigures Summarise() { return {::Summarise(wall_, count_), ::Summarise(cpu_, count_)}; }

 private:
  std::vector<double> wall_, cpu_;
  size_t count_ = 0;
  Clock::time_point t0_;
  double cpu0_ = 0;
};

void Report(benchmark::State& state, const std::string& name, BlockTimes& times) {
  const RunFigures f = times.Summarise();
  state.counters["mean_us"] = f.wall.mean;
  state.counters["p99_us"] = f.wall.p99;
  state.counters["max_us"] = f.wall.max;
  state.counters["cpu_mean_us"] = f.cpu.mean;
  state.counters["cpu_p99_us"] = f.cpu.p99;
  state.counters["cpu_max_us"] = f.cpu.max;
  Results()[name] = f;
}

// The front-end options of the command line.
fe_offline::ChainSettings& ChainOptions() {
  static fe_offline::ChainSettings settings;
  return settings;
}

const std::string& ShippedModel() {
  static const std::string model = std::string(CONVSDK_RESOURCES_DIR) + "/mindaes.bin";
  return model;
}

void* MakeFrontEnd(const std::string& model = ShippedModel()) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::kLogLevelError);
  fe_config cfg;
  fe_offline::ChainConfig(ChainOptions(), &cfg);
  cfg.aes_model_file = model.c_str();
  void* h = fe_init(&cfg);
  if (h != nullptr) fe_reset(h, FE_RESET_MODE_CHAIN);
  return h;
}

// Streams the scenario through fe_process, one block per iteration.
void RunFrontEnd(benchmark::State& state, const std::string& name, bool stages, bool pauses,
                 const std::string& model = ShippedModel()) {
  const echo_bench::Scenario& s = Input();
  const std::vector<int16_t>& ref = pauses ? PausedReference() : s.ref;
  void* h = MakeFrontEnd(model);
  if (h == nullptr) {
    state.SkipWithError("fe_init failed");
    return;
  }
  FeStageTimes stage_times = {};
  FeAecHandle* kws = fe_get_kws_handle(h);
  const size_t blocks = s.mic.size() / kBlock;
  char out[2 * kBlock], tap[2 * kBlock];
  int out_bytes = 0;
  size_t b = 0;
  auto block = [&] {
    const size_t i = b * kBlock;
    b = (b + 1) % blocks;
    return fe_process(h, reinterpret_cast<const char*>(&s.mic[i]),
                      reinterpret_cast<const char*>(&ref[i]), 2 * kBlock, out, tap, &out_bytes);
  };
  // Warm-up: the first second (start ramp, the bypass at the start).
  for (int k = 0; k < 100; ++k) block();
  fe_kws_set_stage_times(kws, &stage_times);
  BlockTimes times;
  long allocations = 0;
  // The blocks of a ten-block period (two mask frames of 20 ms, two cycles
  // of the delay estimator): the median processor time of each, which is
  // what the chain asks of every block, whatever else the machine runs.
  std::vector<std::vector<double>> phases(10);
  for (auto& p : phases) p.reserve(1 << 16);
  for (auto _ : state) {
    const size_t phase = b % 10;
    bench_support::StartCountingAllocations();
    const double cpu0 = ThreadCpuUs();
    times.Start();
    block();
    times.Stop();
    const double cpu1 = ThreadCpuUs();
    allocations += bench_support::StopCountingAllocations();
    if (phases[phase].size() < phases[phase].capacity()) phases[phase].push_back(cpu1 - cpu0);
    benchmark::DoNotOptimize(out);
  }
  fe_kws_set_stage_times(kws, nullptr);
  state.counters["allocs_per_block"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<size_t>(times.count(), 1));
  state.counters["bypass_entries"] = static_cast<double>(stage_times.resets);
  double heaviest = 0;
  for (size_t p = 0; p < phases.size(); ++p) {
    if (phases[p].empty()) continue;
    std::nth_element(phases[p].begin(), phases[p].begin() + phases[p].size() / 2, phases[p].end());
    const double median = phases[p][phases[p].size() / 2];
    if (!pauses) state.counters["block" + std::to_string(p) + "_us"] = median;
    heaviest = std::max(heaviest, median);
  }
  state.counters["heaviest_block_median_us"] = heaviest;
  if (stages && stage_times.blocks > 0) {
    const char* names[FE_STAGE_COUNT] = {"tde_us", "banks_us", "aec_us",
                                         "res_us", "mask_us",  "rest_us"};
    for (int k = 0; k < FE_STAGE_COUNT; ++k) {
      state.counters[names[k]] =
          static_cast<double>(stage_times.ns[k]) / 1000.0 / static_cast<double>(stage_times.blocks);
    }
  }
  Report(state, name, times);
  fe_uninit(&h);
  if (allocations != 0) state.SkipWithError("a block allocated memory");
}

void BM_FeProcessBlock(benchmark::State& state) { RunFrontEnd(state, "chain", false, false); }
BENCHMARK(BM_FeProcessBlock)->MinTime(3.0);

void BM_FeProcessBypass(benchmark::State& state) {
  RunFrontEnd(state, "chain, bypass every 6 s", false, true);
}
BENCHMARK(BM_FeProcessBypass)->MinTime(3.0);

void BM_FeProcessStages(benchmark::State& state) {
  RunFrontEnd(state, "chain, stage clock on", true, false);
}
BENCHMARK(BM_FeProcessStages)->MinTime(3.0);

// A generated DFSMN mask, random int8 weights: `blocks` memory blocks of
// width h (240 -> h -> memory block -> [h -> memory block, skip] ...
// -> 321 gains), the memory blocks' strides and orders given; its path (in
// the temporary folder) and its multiply-accumulates per frame.
struct MaskLayout {
  const char* name;
  int h;
  std::vector<int> strides, orders;
};

std::string WriteMaskModel(const MaskLayout& layout, int64_t* macs) {
  using model_writer::LayerDesc;
  const int h = layout.h;
  uint32_t state = 12345u + static_cast<uint32_t>(h);
  auto random = [&](size_t n, float scale) {
    std::vector<float> v(n);
    for (float& x : v) {
      state = state * 1664525u + 1013904223u;
      x = scale * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return v;
  };
  model_writer::ModelDesc desc;
  desc.name = std::string(layout.name) + "_" + std::to_string(h);
  desc.in_dim = 240;
  auto fc = [&](int code, int in, int out) {
    LayerDesc l;
    l.code = code;
    l.out = out;
    l.weights = random(static_cast<size_t>(in) * out, 1.0f / std::sqrt(static_cast<float>(in)));
    l.bias = random(static_cast<size_t>(out), 0.1f);
    *macs += static_cast<int64_t>(in) * out;
    return l;
  };
  auto fsmn = [&](int lstride, int lorder) {
    LayerDesc l;
    l.code = model_writer::kFsmn;
    l.out = h;
    l.lstride = lstride;
    l.lorder = lorder;
    l.coefs = random(static_cast<size_t>(lorder) * h, 0.1f);
    *macs += static_cast<int64_t>(lorder) * h;
    return l;
  };
  auto plain = [](int code) {
    LayerDesc l;
    l.code = code;
    return l;
  };
  *macs = 0;
  desc.layers = {fc(model_writer::kFcI8Relu, 240, h), fsmn(layout.strides[0], layout.orders[0])};
  for (size_t b = 1; b < layout.strides.size(); ++b) {
    desc.layers.push_back(plain(model_writer::kSkipStore));
    desc.layers.push_back(fc(model_writer::kFcI8Relu, h, h));
    desc.layers.push_back(fsmn(layout.strides[b], layout.orders[b]));
    desc.layers.push_back(plain(model_writer::kSkipAdd));
  }
  desc.layers.push_back(fc(model_writer::kFcI8Sigmoid, h, 321));
  model_writer::RawModel raw;
  std::string error;
  const std::string path =
      (std::filesystem::temp_directory_path() /
       ("fe_process_bench_" + std::string(layout.name) + "_" + std::to_string(h) + ".bin"))
          .string();
  if (!model_writer::Quantize(desc, &raw, &error) ||
      !model_writer::WriteFile(path, model_writer::Serialize(raw), &error)) {
    return std::string();
  }
  return path;
}

void RunMaskModel(benchmark::State& state, const MaskLayout& layout) {
  int64_t macs = 0;
  const std::string path = WriteMaskModel(layout, &macs);
  if (path.empty()) {
    state.SkipWithError("the model was not written");
    return;
  }
  state.counters["macs_per_frame"] = static_cast<double>(macs);
  RunFrontEnd(
      state,
      std::string("chain, ") + layout.name + " " + std::to_string((macs + 500) / 1000) + " k MAC",
      true, false, path);
  std::remove(path.c_str());
}

// The shipped layout: two memory blocks (stride 1, then 4; order 16).
void BM_FeModelSize(benchmark::State& state) {
  RunMaskModel(state, {"mask", static_cast<int>(state.range(0)), {1, 4}, {16, 16}});
}
BENCHMARK(BM_FeModelSize)->Arg(128)->Arg(240)->Arg(328)->Arg(400)->MinTime(2.0);

// A deeper layout: 256 units, three memory blocks (strides 1, 2, 4; orders
// 20, 20, 16), about 289 k multiply-accumulates per frame.
void BM_FeModelDeep(benchmark::State& state) {
  RunMaskModel(state, {"deep mask", 256, {1, 2, 4}, {20, 20, 16}});
}
BENCHMARK(BM_FeModelDeep)->MinTime(2.0);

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

void RunPeer(benchmark::State& state, std::unique_ptr<convsdk::bench::EchoPeer> peer) {
  if (peer == nullptr) {
    state.SkipWithError("the peer did not start");
    return;
  }
  const echo_bench::Scenario& s = Input();
  const size_t blocks = s.mic.size() / kBlock;
  int16_t e[kBlock];
  size_t b = 0;
  BlockTimes times;
  for (auto _ : state) {
    const size_t i = b * kBlock;
    b = (b + 1) % blocks;
    times.Start();
    peer->Process(&s.mic[i], &s.ref[i], e);
    times.Stop();
    benchmark::DoNotOptimize(e);
  }
  Report(state, peer->Name(), times);
}

void BM_PeerSpeex(benchmark::State& state) {
  const int filter_ms = static_cast<int>(std::ceil(Input().tail_ms));
  state.counters["filter_ms"] = filter_ms;
  RunPeer(state, convsdk::bench::MakeSpeexPeer(filter_ms));
}
BENCHMARK(BM_PeerSpeex)->MinTime(3.0);

void BM_PeerWebRtc(benchmark::State& state) {
  RunPeer(state, convsdk::bench::MakeWebRtcPeer(static_cast<int>(Input().bulk_ms)));
}
BENCHMARK(BM_PeerWebRtc)->MinTime(3.0);

// The chain's rows beside both references, in one kind of time.
void PrintTable(const char* title, Figures RunFigures::*kind) {
  const std::map<std::string, RunFigures>& r = Results();
  auto speex = r.find("speexdsp"), webrtc = r.find("WebRTC APM");
  std::printf("\n%s (ratios: chain / reference)\n", title);
  std::printf("%-26s %8s %8s %8s | %-20s | %-20s\n", "", "mean", "p99", "max",
              "/ speexdsp mean p99 max", "/ WebRTC mean p99 max");
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (const auto& [name, figures] : r) {
    const Figures& f = figures.*kind;
    std::printf("%-26s %8.1f %8.1f %8.1f", name.c_str(), f.mean, f.p99, f.max);
    if (name.rfind("chain", 0) == 0) {
      for (auto ref : {speex, webrtc}) {
        if (ref == r.end()) {
          std::printf(" | %20s", "-");
          continue;
        }
        const Figures& g = ref->second.*kind;
        std::printf(" | %6.2f %6.2f %6.2f", ratio(f.mean, g.mean), ratio(f.p99, g.p99),
                    ratio(f.max, g.max));
      }
    }
    std::printf("\n");
  }
  auto chain = r.find("chain");
  if (chain != r.end()) {
    const Figures& c = chain->second.*kind;
    auto bypass = r.find("chain, bypass every 6 s");
    std::printf("chain p99 / mean %.2f; largest block %.1f us (with bypass entries: %.1f us)\n",
                ratio(c.p99, c.mean), c.max, bypass != r.end() ? (bypass->second.*kind).max : 0.0);
  }
}

void PrintComparison() {
  PrintTable("Microseconds per 10 ms block, wall clock", &RunFigures::wall);
  PrintTable("Microseconds per 10 ms block, processor time of the thread", &RunFigures::cpu);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The front-end options are taken out before the check for unknown flags.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string error;
    const int taken = fe_offline::ParseChainOption(argc, argv, &i, &ChainOptions(), &error);
    if (taken < 0) {
      std::fprintf(stderr, "fe_process_bench: %s\n", error.c_str());
      return 1;
    }
    if (taken == 0) argv[kept++] = argv[i];
  }
  argc = kept;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintComparison();
  return 0;
}
