// Cost per 10-ms block of the subband echo canceller and the residual echo
// suppressor, at 160 bins:
//
//   BM_TwoLevelAEC/front_end     aec_power 1, two levels (U 2, F 2, all bins
//                                re-estimated every block): the front end's
//                                set-up.
//   BM_TwoLevelAEC/general       aec_power 0, two levels, every bin every
//                                block (U 32, F 17): the multi-tap path.
//   BM_TwoLevelAEC/general_i20   aec_power 0, mode 0 (116): 8 bins per block.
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

#include "frontend/dsp/pwf_res.h"
#include "frontend/dsp/two_level_aec.h"

// ---- Counting allocator ----------------------------------------------------
//
// The containers allocate with the C allocator and the rest of the program
// with operator new, so both are replaced. Sanitizer builds bring their own
// allocator; there only operator new is counted.

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
inline void count_allocation() {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}
}  // namespace

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define AEC_BENCH_COUNT_MALLOC 1
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  count_allocation();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  count_allocation();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  count_allocation();
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n) {
  count_allocation();
  return __libc_memalign(a, n);
}
void* memalign(size_t a, size_t n) {
  count_allocation();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  count_allocation();
  void* p = __libc_memalign(a, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }
}
#endif

namespace {
void* counted_new(std::size_t n) {
  count_allocation();
#ifdef AEC_BENCH_COUNT_MALLOC
  void* p = __libc_malloc(n == 0 ? 1 : n);
#else
  void* p = std::malloc(n == 0 ? 1 : n);
#endif
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void counted_delete(void* p) {
#ifdef AEC_BENCH_COUNT_MALLOC
  __libc_free(p);
#else
  std::free(p);
#endif
}
}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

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
  g_allocations = 0;
  g_counting = true;
  for (int n = 0; n < 100; ++n) block(i++);
  g_counting = false;
  std::sort(us.begin(), us.end());
  double sum = 0.0;
  for (double v : us) sum += v;
  state.counters["mean_us"] = us.empty() ? 0.0 : sum / static_cast<double>(us.size());
  state.counters["p99_us"] = us.empty() ? 0.0 : us[(us.size() - 1) * 99 / 100];
  state.counters["allocs_per_block"] = static_cast<double>(g_allocations.load()) / 100.0;
}

void BM_TwoLevelAEC(benchmark::State& state, int aec_power, float mode) {
  const TwoLevelAEC_Params p = {1, 1, kBins, aec_power, mode, 0.0f, 0.0f};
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
BENCHMARK_CAPTURE(BM_TwoLevelAEC, front_end, 1, 101.0f);
BENCHMARK_CAPTURE(BM_TwoLevelAEC, general, 0, 101.0f);
BENCHMARK_CAPTURE(BM_TwoLevelAEC, general_i20, 0, 0.0f);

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
