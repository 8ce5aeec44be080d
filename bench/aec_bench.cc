// Cost per 10-ms block of the subband echo canceller and the residual echo
// suppressor, at 160 bins:
//
//   BM_TwoLevelAEC/front_end     aec_power 1, two levels (U 2, F 2, all bins
//                                re-estimated every block): the front end's
//                                set-up.
//   BM_TwoLevelAEC/general       aec_power 0, two levels, every bin every
//                                block (U 32, F 17): the multi-tap path.
//   BM_TwoLevelAEC/general_i20   aec_power 0, mode 0 (116): 8 bins per block.
//   BM_TwoLevelAEC/taps25_i20    aec_power 24, mode 16, forget 0.93 (U 64,
//                                F 25, one level): 8 bins re-estimated per
//                                block, 25 taps filtered in every bin.
//   BM_TwoLevelAEC/taps25_i20_two_levels  the same with mode 116 (two
//                                levels).
//   BM_PWFRES/front_end          two frames per bin (P 2), one channel.
//   BM_PWFRES/three_frames       P 3: the inversion-lemma path.
//
// Each reports, besides Google Benchmark's own time, the mean and the 99th
// percentile of the block time in microseconds (mean_us, p99_us) and the
// number of heap allocations per block after initialisation
// (allocs_per_block), counted by replacing operator new and the C allocator
// of this program.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "bench/support/counting_allocator.h"
#include "frontend/dsp/pwf_res.h"
#include "frontend/dsp/two_level_aec.h"

// ---- Fixtures ----------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBins = 160;
constexpr int kFrames = 64;  // distinct input frames, cycled

// Random spectra: kFrames reference frames and microphone frames holding an
// echo of them (two taps per bin) plus some near end.
struct Spectra {
  std::vector<ComplexMatrix*> ref, mic;
  Spectra(int chs, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<std::complex<float>> h0(kBins), h1(kBins);
    for (int k = 0; k < kBins; ++k) {
      h0[k] = {0.5f * d(gen), 0.5f * d(gen)};
      h1[k] = {0.2f * d(gen), 0.2f * d(gen)};
    }
    for (int f = 0; f < kFrames; ++f) {
      ComplexMatrix* r = nullptr;
      ComplexMatrix* m = nullptr;
      ComplexMatrix_init(chs, kBins, 0, &r);
      ComplexMatrix_init(chs, kBins, 0, &m);
      for (int c = 0; c < chs; ++c) {
        for (int k = 0; k < kBins; ++k) r->data[c][k] = {d(gen), d(gen)};
      }
      ref.push_back(r);
      mic.push_back(m);
    }
    for (int f = 0; f < kFrames; ++f) {
      const ComplexMatrix* prev = ref[(f + kFrames - 1) % kFrames];
      for (int c = 0; c < chs; ++c) {
        for (int k = 0; k < kBins; ++k) {
          const std::complex<float> x(ref[f]->data[c][k].real, ref[f]->data[c][k].imag);
          const std::complex<float> xp(prev->data[c][k].real, prev->data[c][k].imag);
          const std::complex<float> y =
              h0[k] * x + h1[k] * xp + 0.1f * std::complex<float>(d(gen), d(gen));
          mic[f]->data[c][k] = {y.real(), y.imag()};
        }
      }
    }
  }
  ~Spectra() {
    for (ComplexMatrix* m : ref) ComplexMatrix_free(m);
    for (ComplexMatrix* m : mic) ComplexMatrix_free(m);
  }
};

// Times `block(i)` per iteration and reports mean, p99 and allocations.
template <typename Block>
void RunBlocks(benchmark::State& state, Block block) {
  for (int i = 0; i < 200; ++i) block(i);  // converge and warm up
  std::vector<double> us;
  us.reserve(1 << 16);
  int i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    block(i++);
    const auto t1 = Clock::now();
    if (us.size() < us.capacity()) {
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  bench_support::StartCountingAllocations();
  for (int n = 0; n < 100; ++n) block(i++);
  const long allocations = bench_support::StopCountingAllocations();
  std::sort(us.begin(), us.end());
  double sum = 0.0;
  for (double v : us) sum += v;
  state.counters["mean_us"] = us.empty() ? 0.0 : sum / static_cast<double>(us.size());
  state.counters["p99_us"] = us.empty() ? 0.0 : us[(us.size() - 1) * 99 / 100];
  state.counters["allocs_per_block"] = static_cast<double>(allocations) / 100.0;
}

void BM_TwoLevelAEC(benchmark::State& state, int aec_power, float mode, float forget) {
  const TwoLevelAEC_Params p = {1, 1, kBins, aec_power, mode, forget, 0.0f};
  TwoLevelAEC* aec = nullptr;
  if (TwoLevelAEC_init(&p, &aec) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  Spectra s(1, 1);
  ComplexMatrix* nearend = nullptr;
  ComplexMatrix* echo = nullptr;
  ComplexMatrix_init(1, kBins, 0, &nearend);
  ComplexMatrix_init(1, kBins, 0, &echo);
  RunBlocks(state, [&](int i) {
    const TwoLevelAEC_Data d = {s.mic[i % kFrames], s.ref[i % kFrames], nearend, echo};
    TwoLevelAEC_process(aec, &d);
    benchmark::DoNotOptimize(nearend->data[0]);
  });
  ComplexMatrix_free(nearend);
  ComplexMatrix_free(echo);
  TwoLevelAEC_free(aec);
}
BENCHMARK_CAPTURE(BM_TwoLevelAEC, front_end, 1, 101.0f, 0.0f);
BENCHMARK_CAPTURE(BM_TwoLevelAEC, general, 0, 101.0f, 0.0f);
BENCHMARK_CAPTURE(BM_TwoLevelAEC, general_i20, 0, 0.0f, 0.0f);
BENCHMARK_CAPTURE(BM_TwoLevelAEC, taps25_i20, 24, 16.0f, 0.93f);
BENCHMARK_CAPTURE(BM_TwoLevelAEC, taps25_i20_two_levels, 24, 116.0f, 0.93f);

void BM_PWFRES(benchmark::State& state, int ns_power) {
  const PWFRES_Params p = {1, 1, kBins, ns_power, 0.2f};
  PWFRES* res = nullptr;
  if (PWFRES_init(&p, &res) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  Spectra s(1, 2);  // mic frames stand for the residual, ref frames for the echo
  ComplexMatrix* nearend = nullptr;
  ComplexMatrix_init(1, kBins, 0, &nearend);
  RunBlocks(state, [&](int i) {
    ComplexMatrix_copy(s.mic[i % kFrames], nearend);
    const PWFRES_Data d = {nullptr, nearend, nullptr, s.ref[i % kFrames]};
    PWFRES_process(res, &d);
    benchmark::DoNotOptimize(nearend->data[0]);
  });
  ComplexMatrix_free(nearend);
  PWFRES_free(res);
}
BENCHMARK_CAPTURE(BM_PWFRES, front_end, 2);
BENCHMARK_CAPTURE(BM_PWFRES, three_frames, 3);

}  // namespace
