// Per-block cost of the front end's delay estimator, filter banks and
// high-pass filter, with a check that a block allocates nothing.
//
//   BM_TDEBlock: one 160-sample block of the delay estimator as the front end
//     sets it up (fixed delay 1600, range 4800: FFT 16384, cycle of 5
//     blocks). The estimator's work differs per block of a cycle (one block
//     does the FFT pair, one the inverse FFT), so besides the mean the worst
//     block is reported as max_us.
//   BM_PPFBank/1 and /5: analysis plus synthesis of one block, two channels,
//     mode 1 (160 samples) and mode 5 (320 samples).
//   BM_HPFBlock: the detector's two-channel 320-sample high-pass block.
//
// Every benchmark counts the heap allocations (operator new and the malloc
// family) made while it runs its blocks and fails when there is any; the
// count is reported as allocs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <random>
#include <vector>

#include "bench/support/counting_allocator.h"
#include "frontend/dsp/hpf.h"
#include "frontend/dsp/ppf_bank.h"
#include "frontend/dsp/tde.h"

namespace {

// Runs block() once per iteration with allocation counting on; reports the
// worst iteration and the allocations, and fails on any allocation.
template <typename Block>
void RunBlocks(benchmark::State& state, Block block) {
  double worst = 0.0;
  bench_support::StartCountingAllocations();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    block();
    const auto t1 = std::chrono::steady_clock::now();
    const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    if (us > worst) worst = us;
  }
  const long allocations = bench_support::StopCountingAllocations();
  state.counters["max_us"] = worst;
  state.counters["allocs"] = static_cast<double>(allocations);
  if (allocations != 0) state.SkipWithError("a block allocated memory");
}

std::vector<int16_t> NoiseBlocks(int blocks, int samples) {
  std::mt19937 gen(5);
  std::normal_distribution<float> dist(0.0f, 3000.0f);
  std::vector<int16_t> v(static_cast<size_t>(blocks) * samples);
  for (auto& s : v) s = static_cast<int16_t>(dist(gen));
  return v;
}

void BM_TDEBlock(benchmark::State& state) {
  constexpr int kBlock = 160;
  TDE* tde = nullptr;
  TDE_init(1, 1, kBlock, -1600, 4800, &tde);
  std::vector<char> scratch(TDE_getTmpMemSize(tde));
  TDE_setTmpMem(tde, scratch.data());
  const int blocks = 100;
  const auto input = NoiseBlocks(blocks, 2 * kBlock);
  int16_t block[2 * kBlock];
  int k = 0;
  RunBlocks(state, [&] {
    const int16_t* src = input.data() + static_cast<size_t>(k) * 2 * kBlock;
    for (int i = 0; i < 2 * kBlock; ++i) block[i] = src[i];
    k = (k + 1) % blocks;
    TDE_process(tde, block);
    benchmark::DoNotOptimize(block);
  });
  TDE_free(tde);
}
BENCHMARK(BM_TDEBlock);

void BM_PPFBank(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  PPFBankAnalyzer* ana = nullptr;
  PPFBankSynthesizer* syn = nullptr;
  PPFBankAnalyzer_init(2, mode, &ana);
  PPFBankSynthesizer_init(2, mode, &syn);
  const int b = PPFBankAnalyzer_blockSize(ana);
  Matrix *in = nullptr, *out = nullptr;
  ComplexMatrix* bins = nullptr;
  Matrix_init(2, b, 0, &in);
  Matrix_init(2, b, 0, &out);
  ComplexMatrix_init(2, b, 0, &bins);
  const auto noise = NoiseBlocks(1, 2 * b);
  for (int c = 0; c < 2; ++c)
    for (int t = 0; t < b; ++t) in->data[c][t] = noise[c * b + t] / 32768.0f;
  RunBlocks(state, [&] {
    PPFBankAnalyzer_process(ana, in, bins);
    PPFBankSynthesizer_process(syn, bins, out);
    benchmark::DoNotOptimize(out->data[0][0]);
  });
  Matrix_free(in);
  Matrix_free(out);
  ComplexMatrix_free(bins);
  PPFBankAnalyzer_free(ana);
  PPFBankSynthesizer_free(syn);
}
BENCHMARK(BM_PPFBank)->Arg(1)->Arg(5);

void BM_HPFBlock(benchmark::State& state) {
  constexpr int kBlock = 320;
  HPF* hpf = nullptr;
  HPF_init(2, kBlock, 4, &hpf);
  Matrix* m = nullptr;
  Matrix_init(2, kBlock, 0, &m);
  const auto noise = NoiseBlocks(1, 2 * kBlock);
  RunBlocks(state, [&] {
    for (int c = 0; c < 2; ++c)
      for (int t = 0; t < kBlock; ++t) m->data[c][t] = noise[c * kBlock + t] / 32768.0f;
    HPF_process(hpf, m, m);
    benchmark::DoNotOptimize(m->data[0][0]);
  });
  Matrix_free(m);
  HPF_free(hpf);
}
BENCHMARK(BM_HPFBlock);

}  // namespace
