#include "frontend/linalg/fft_wrapper.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "frontend/linalg/cpu_features.h"
#include "frontend/linalg/linalg_assert.h"
#include "frontend/linalg/linalg_types.h"

// ComplexFloat and kiss_fft_cpx are both two floats, real part first, so
// container storage is handed to KISS FFT directly.
static_assert(std::is_same<kiss_fft_scalar, float>::value, "single-precision KISS FFT expected");
static_assert(sizeof(kiss_fft_cpx) == sizeof(ComplexFloat), "complex layouts differ");

namespace {

// The own real transform of N = 2M points (M a power of two, at least 512):
// the N reals as M complex values z[n] = x[2n] + i x[2n+1], an M-point
// complex transform (Stockham: radix-4 stages, then one radix-2 stage when M
// is not a power of four; natural order in and out, no bit reversal) on
// split real and imaginary arrays, and the split of Z into the real
// spectrum. The inverse runs the same forward transform on the conjugate.
// Every loop runs over contiguous floats, so that the compiler vectorises it
// the same way for SSE2 and AVX2; nothing is contracted into fused
// multiply-adds, so both give the same bits.
constexpr int kOwnMinSize = 1024;

struct Pow2Stage {
  int m;           // butterflies' span: quarter (radix 4) or half (radix 2) of the length
  int stride;      // s: number of interleaved sequences
  int radix;       // 4 or 2
  const float* w;  // radix 4: w1r, w1i, w2r, w2i, w3r, w3i, m values each
  // stride 4: the same six tables with every value four times (4m each),
  // so that one eight-lane vector holds two butterflies' twiddles
  const float* w4;
};

struct Pow2Plan {
  int m;  // complex size M
  int stage_count;
  Pow2Stage stages[16];
  float* twiddles;   // every stage's tables
  float* twiddles4;  // the stride-4 stage's widened tables
  float* split;      // cos and sin of 2 pi k / N, k < M: M values each
  float* work;       // four arrays of M floats: two ping-pong (re, im) pairs
};

// The work arrays lie kWorkPad floats more than M apart: at exactly M (a
// multiple of 4 KiB) a store and the next loads of the same index in
// another array would alias in the processor's store buffer and stall.
constexpr int kWorkPad = 16;
inline float* WorkArray(const Pow2Plan* p, int j) {
  return p->work + static_cast<size_t>(j) * (p->m + kWorkPad);
}

bool IsOwnSize(int n) { return n >= kOwnMinSize && (n & (n - 1)) == 0; }

void Pow2Free(Pow2Plan* p) {
  if (p == nullptr) return;
  std::free(p->twiddles);
  std::free(p->twiddles4);
  std::free(p->split);
  std::free(p->work);
  std::free(p);
}

Pow2Plan* Pow2Create(int n) {
  Pow2Plan* p = static_cast<Pow2Plan*>(std::calloc(1, sizeof(Pow2Plan)));
  if (p == nullptr) return nullptr;
  const int m = n / 2;
  p->m = m;
  // Stages: radix 4 while four divides the remaining length, then radix 2.
  size_t tw = 0, tw4 = 0;
  for (int len = m, s = 1; len > 1; s *= (len % 4 == 0 ? 4 : 2), len /= (len % 4 == 0 ? 4 : 2)) {
    Pow2Stage& st = p->stages[p->stage_count++];
    st.radix = len % 4 == 0 ? 4 : 2;
    st.m = len / st.radix;
    st.stride = s;
    if (st.radix == 4) tw += 6 * static_cast<size_t>(st.m);
    if (st.radix == 4 && s == 4) tw4 = 24 * static_cast<size_t>(st.m);
  }
  p->twiddles = static_cast<float*>(std::calloc(tw > 0 ? tw : 1, sizeof(float)));
  p->twiddles4 = static_cast<float*>(std::calloc(tw4 > 0 ? tw4 : 1, sizeof(float)));
  p->split = static_cast<float*>(std::calloc(2 * static_cast<size_t>(m), sizeof(float)));
  // 64-byte aligned, so that no vector load crosses a cache line.
  p->work = static_cast<float*>(
      std::aligned_alloc(64, 4 * (static_cast<size_t>(m) + kWorkPad) * sizeof(float)));
  if (p->twiddles == nullptr || p->twiddles4 == nullptr || p->split == nullptr ||
      p->work == nullptr) {
    Pow2Free(p);
    return nullptr;
  }
  float* w = p->twiddles;
  for (int k = 0; k < p->stage_count; ++k) {
    Pow2Stage& st = p->stages[k];
    if (st.radix != 4) continue;
    st.w = w;
    const int len = 4 * st.m;
    for (int j = 1; j <= 3; ++j) {
      for (int q = 0; q < st.m; ++q) {
        const double a = -2.0 * M_PI * static_cast<double>(j) * q / len;
        w[(2 * j - 2) * st.m + q] = static_cast<float>(std::cos(a));
        w[(2 * j - 1) * st.m + q] = static_cast<float>(std::sin(a));
      }
    }
    if (st.stride == 4) {
      st.w4 = p->twiddles4;
      for (int t = 0; t < 6; ++t) {
        for (int i = 0; i < 4 * st.m; ++i) p->twiddles4[t * 4 * st.m + i] = w[t * st.m + i / 4];
      }
    }
    w += 6 * st.m;
  }
  for (int k = 0; k < m; ++k) {
    const double a = 2.0 * M_PI * k / n;
    p->split[k] = static_cast<float>(std::cos(a));
    p->split[m + k] = static_cast<float>(std::sin(a));
  }
  return p;
}

// s radix-4 butterflies with the same twiddles (w1, w2, w3).
inline __attribute__((always_inline)) void Butterflies4(
    int s, const float* __restrict ar, const float* __restrict ai, const float* __restrict br,
    const float* __restrict bi, const float* __restrict cr, const float* __restrict ci,
    const float* __restrict dr, const float* __restrict di, float* __restrict y0r,
    float* __restrict y0i, float* __restrict y1r, float* __restrict y1i, float* __restrict y2r,
    float* __restrict y2i, float* __restrict y3r, float* __restrict y3i, float w1r, float w1i,
    float w2r, float w2i, float w3r, float w3i) {
  for (int q = 0; q < s; ++q) {
    const float t0r = ar[q] + cr[q], t0i = ai[q] + ci[q];
    const float t1r = ar[q] - cr[q], t1i = ai[q] - ci[q];
    const float t2r = br[q] + dr[q], t2i = bi[q] + di[q];
    const float t3r = br[q] - dr[q], t3i = bi[q] - di[q];
    const float u1r = t1r + t3i, u1i = t1i - t3r;
    const float u2r = t0r - t2r, u2i = t0i - t2i;
    const float u3r = t1r - t3i, u3i = t1i + t3r;
    y0r[q] = t0r + t2r;
    y0i[q] = t0i + t2i;
    y1r[q] = u1r * w1r - u1i * w1i;
    y1i[q] = u1r * w1i + u1i * w1r;
    y2r[q] = u2r * w2r - u2i * w2i;
    y2i[q] = u2r * w2i + u2i * w2r;
    y3r[q] = u3r * w3r - u3i * w3i;
    y3i[q] = u3r * w3i + u3i * w3r;
  }
}

// One radix-4 stage, forward: y[q + s(4p + j)] from x[q + s(p + jm)].
inline __attribute__((always_inline)) void Radix4(const Pow2Stage& st, const float* __restrict xr,
                                                  const float* __restrict xi, float* __restrict yr,
                                                  float* __restrict yi) {
  const int m = st.m, s = st.stride;
  const float* w = st.w;
  if (s == 1) {
    for (int p = 0; p < m; ++p) {
      const float ar = xr[p], ai = xi[p], br = xr[p + m], bi = xi[p + m];
      const float cr = xr[p + 2 * m], ci = xi[p + 2 * m], dr = xr[p + 3 * m], di = xi[p + 3 * m];
      const float t0r = ar + cr, t0i = ai + ci, t1r = ar - cr, t1i = ai - ci;
      const float t2r = br + dr, t2i = bi + di, t3r = br - dr, t3i = bi - di;
      const float u1r = t1r + t3i, u1i = t1i - t3r;
      const float u2r = t0r - t2r, u2i = t0i - t2i;
      const float u3r = t1r - t3i, u3i = t1i + t3r;
      const float w1r = w[p], w1i = w[m + p], w2r = w[2 * m + p], w2i = w[3 * m + p];
      const float w3r = w[4 * m + p], w3i = w[5 * m + p];
      yr[4 * p] = t0r + t2r;
      yi[4 * p] = t0i + t2i;
      yr[4 * p + 1] = u1r * w1r - u1i * w1i;
      yi[4 * p + 1] = u1r * w1i + u1i * w1r;
      yr[4 * p + 2] = u2r * w2r - u2i * w2i;
      yi[4 * p + 2] = u2r * w2i + u2i * w2r;
      yr[4 * p + 3] = u3r * w3r - u3i * w3i;
      yi[4 * p + 3] = u3r * w3i + u3i * w3r;
    }
    return;
  }
  if (s == 4) {
    // Two butterfly groups (p, p + 1) per eight-lane vector: the inputs of
    // both lie side by side, their twiddles come from the widened tables,
    // and each half of a result goes to its own group (m is even). The
    // same operations per lane as Butterflies4 (eight lanes with AVX2, two
    // four-lane halves on the baseline).
    typedef float V8 __attribute__((vector_size(32)));
    const float* w4 = st.w4;
    const int n4 = 4 * m;
    for (int p = 0; p < m; p += 2) {
      const int i = 4 * p;
      V8 ar, ai, br, bi, cr, ci, dr, di, w1r, w1i, w2r, w2i, w3r, w3i;
      std::memcpy(&ar, xr + i, sizeof(V8));
      std::memcpy(&ai, xi + i, sizeof(V8));
      std::memcpy(&br, xr + n4 + i, sizeof(V8));
      std::memcpy(&bi, xi + n4 + i, sizeof(V8));
      std::memcpy(&cr, xr + 2 * n4 + i, sizeof(V8));
      std::memcpy(&ci, xi + 2 * n4 + i, sizeof(V8));
      std::memcpy(&dr, xr + 3 * n4 + i, sizeof(V8));
      std::memcpy(&di, xi + 3 * n4 + i, sizeof(V8));
      std::memcpy(&w1r, w4 + i, sizeof(V8));
      std::memcpy(&w1i, w4 + n4 + i, sizeof(V8));
      std::memcpy(&w2r, w4 + 2 * n4 + i, sizeof(V8));
      std::memcpy(&w2i, w4 + 3 * n4 + i, sizeof(V8));
      std::memcpy(&w3r, w4 + 4 * n4 + i, sizeof(V8));
      std::memcpy(&w3i, w4 + 5 * n4 + i, sizeof(V8));
      const V8 t0r = ar + cr, t0i = ai + ci;
      const V8 t1r = ar - cr, t1i = ai - ci;
      const V8 t2r = br + dr, t2i = bi + di;
      const V8 t3r = br - dr, t3i = bi - di;
      const V8 u1r = t1r + t3i, u1i = t1i - t3r;
      const V8 u2r = t0r - t2r, u2i = t0i - t2i;
      const V8 u3r = t1r - t3i, u3i = t1i + t3r;
      const V8 y[8] = {t0r + t2r,
                       t0i + t2i,
                       u1r * w1r - u1i * w1i,
                       u1r * w1i + u1i * w1r,
                       u2r * w2r - u2i * w2i,
                       u2r * w2i + u2i * w2r,
                       u3r * w3r - u3i * w3i,
                       u3r * w3i + u3i * w3r};
      float* lo_r = yr + 16 * p;
      float* lo_i = yi + 16 * p;
      for (int j = 0; j < 4; ++j) {
        const char* re = reinterpret_cast<const char*>(&y[2 * j]);
        const char* im = reinterpret_cast<const char*>(&y[2 * j + 1]);
        std::memcpy(lo_r + 4 * j, re, 4 * sizeof(float));
        std::memcpy(lo_r + 16 + 4 * j, re + 4 * sizeof(float), 4 * sizeof(float));
        std::memcpy(lo_i + 4 * j, im, 4 * sizeof(float));
        std::memcpy(lo_i + 16 + 4 * j, im + 4 * sizeof(float), 4 * sizeof(float));
      }
    }
    return;
  }
  for (int p = 0; p < m; ++p) {
    const float* ar = xr + s * p;
    const float* ai = xi + s * p;
    float* y0r = yr + 4 * s * p;
    float* y0i = yi + 4 * s * p;
    Butterflies4(s, ar, ai, ar + s * m, ai + s * m, ar + 2 * s * m, ai + 2 * s * m, ar + 3 * s * m,
                 ai + 3 * s * m, y0r, y0i, y0r + s, y0i + s, y0r + 2 * s, y0i + 2 * s, y0r + 3 * s,
                 y0i + 3 * s, w[p], w[m + p], w[2 * m + p], w[3 * m + p], w[4 * m + p],
                 w[5 * m + p]);
  }
}

// The last stage when M is not a power of four: length 2, s = M / 2.
inline __attribute__((always_inline)) void Radix2Last(const Pow2Stage& st,
                                                      const float* __restrict xr,
                                                      const float* __restrict xi,
                                                      float* __restrict yr, float* __restrict yi) {
  const int s = st.stride;
  for (int q = 0; q < s; ++q) {
    yr[q] = xr[q] + xr[q + s];
    yi[q] = xi[q] + xi[q + s];
    yr[q + s] = xr[q] - xr[q + s];
    yi[q + s] = xi[q] - xi[q + s];
  }
}

// The M-point forward transform of (re, im) = work[0], work[1]; returns the
// pair of arrays that holds the result.
// The first stage (radix 4, s = 1) reading the complex input interleaved,
// (re, im) pairs: the forward real transform's samples as they come.
inline __attribute__((always_inline)) void Radix4FirstInterleaved(const Pow2Stage& st,
                                                                  const float* __restrict in,
                                                                  float* __restrict yr,
                                                                  float* __restrict yi) {
  const int m = st.m;
  const float* w = st.w;
  const float* __restrict a = in;
  const float* __restrict b = in + 2 * m;
  const float* __restrict c = in + 4 * m;
  const float* __restrict d = in + 6 * m;
  for (int p = 0; p < m; ++p) {
    const float ar = a[2 * p], ai = a[2 * p + 1], br = b[2 * p], bi = b[2 * p + 1];
    const float cr = c[2 * p], ci = c[2 * p + 1], dr = d[2 * p], di = d[2 * p + 1];
    const float t0r = ar + cr, t0i = ai + ci, t1r = ar - cr, t1i = ai - ci;
    const float t2r = br + dr, t2i = bi + di, t3r = br - dr, t3i = bi - di;
    const float u1r = t1r + t3i, u1i = t1i - t3r;
    const float u2r = t0r - t2r, u2i = t0i - t2i;
    const float u3r = t1r - t3i, u3i = t1i + t3r;
    const float w1r = w[p], w1i = w[m + p], w2r = w[2 * m + p], w2i = w[3 * m + p];
    const float w3r = w[4 * m + p], w3i = w[5 * m + p];
    yr[4 * p] = t0r + t2r;
    yi[4 * p] = t0i + t2i;
    yr[4 * p + 1] = u1r * w1r - u1i * w1i;
    yi[4 * p + 1] = u1r * w1i + u1i * w1r;
    yr[4 * p + 2] = u2r * w2r - u2i * w2i;
    yi[4 * p + 2] = u2r * w2i + u2i * w2r;
    yr[4 * p + 3] = u3r * w3r - u3i * w3i;
    yi[4 * p + 3] = u3r * w3i + u3i * w3r;
  }
}

// Stage k of the complex transforms reads the pair of work arrays of
// pair(k) (k even: work 0-1, odd: work 2-3) and writes the other; the
// result of the last stage lies in pair(stage_count).
inline float* StagePair(const Pow2Plan* p, int k) { return WorkArray(p, k % 2 == 0 ? 0 : 2); }

// The forward real transform in steps: 0 ... stage_count - 1 run the
// M-point complex transform's stages (step 0 reads the samples x, as M
// interleaved complex values), stage_count splits Z into the real spectrum
// (the only step that writes out). One call with every step, or calls with
// the steps in order (the plan's work buffers carry the state between
// them), give the same bits.
int Pow2ForwardSteps(const Pow2Plan* p) { return p->stage_count + 1; }

inline __attribute__((always_inline)) void Pow2ForwardStep(Pow2Plan* p, const float* __restrict x,
                                                           ComplexFloat* __restrict out, int step) {
  const int m = p->m;
  const int ld = m + kWorkPad;  // from one work array to the next
  if (step < p->stage_count) {
    const Pow2Stage& st = p->stages[step];
    float* src = StagePair(p, step);
    float* dst = StagePair(p, step + 1);
    if (step == 0) {
      Radix4FirstInterleaved(st, x, dst, dst + ld);  // M >= 512: the first stage is radix 4
    } else if (st.radix == 4) {
      Radix4(st, src, src + ld, dst, dst + ld);
    } else {
      Radix2Last(st, src, src + ld, dst, dst + ld);
    }
    return;
  }
  const float* __restrict rr = StagePair(p, p->stage_count);
  const float* __restrict ri = rr + ld;
  const float* __restrict c = p->split;
  const float* __restrict sn = p->split + m;
  // X[k] = (A + (-i W^k B)) / 2 with A = Z[k] + conj(Z[M-k]), B = Z[k] - conj(Z[M-k]),
  // W = e^(-2 pi i / N): W^k = (c[k], -sn[k]).
  for (int k = 1; k < m; ++k) {
    const float zr_k = rr[k], zi_k = ri[k], zr_c = rr[m - k], zi_c = -ri[m - k];
    const float a_r = zr_k + zr_c, a_i = zi_k + zi_c;
    const float b_r = zr_k - zr_c, b_i = zi_k - zi_c;
    // W^k B = (b_r c + b_i sn, b_i c - b_r sn); -i times it swaps and negates.
    const float wb_r = b_r * c[k] + b_i * sn[k];
    const float wb_i = b_i * c[k] - b_r * sn[k];
    out[k].real = 0.5f * (a_r + wb_i);
    out[k].imag = 0.5f * (a_i - wb_r);
  }
  out[0].real = rr[0] + ri[0];
  out[0].imag = rr[0] - ri[0];
}

inline __attribute__((always_inline)) void Pow2Forward(Pow2Plan* p, const float* __restrict x,
                                                       ComplexFloat* __restrict out) {
  const int steps = Pow2ForwardSteps(p);
  for (int step = 0; step < steps; ++step) Pow2ForwardStep(p, x, out, step);
}

// Step 0 of the inverse: the packed spectrum split into two arrays (xr, xi),
// then merged into Z (zr, zi). Z[k] = A + i W^-k B with A = X[k] +
// conj(X[M-k]), B = X[k] - conj(X[M-k]), W^-k = (c[k], sn[k]); stored
// conjugated, so that the forward transform gives the conjugate of the
// inverse. Separate arrays (restrict parameters), so that both loops
// vectorise.
inline __attribute__((always_inline)) void InverseMerge(
    int m, const float* __restrict packed, const float* __restrict c, const float* __restrict sn,
    float* __restrict xr, float* __restrict xi, float* __restrict zr, float* __restrict zi) {
  for (int k = 0; k < m; ++k) {
    xr[k] = packed[2 * k];
    xi[k] = packed[2 * k + 1];
  }
  for (int k = 1; k < m; ++k) {
    const float xr_k = xr[k], xi_k = xi[k];
    const float xr_c = xr[m - k], xi_c = -xi[m - k];
    const float a_r = xr_k + xr_c, a_i = xi_k + xi_c;
    const float b_r = xr_k - xr_c, b_i = xi_k - xi_c;
    const float wb_r = b_r * c[k] - b_i * sn[k];
    const float wb_i = b_r * sn[k] + b_i * c[k];
    zr[k] = a_r - wb_i;
    zi[k] = -(a_i + wb_r);
  }
  zr[0] = packed[0] + packed[1];
  zi[0] = -(packed[0] - packed[1]);
}

// The inverse in steps: 0 merges the packed spectrum into Z (conjugated),
// 1 ... stage_count run the stages, stage_count + 1 writes x. One call with
// every step, or calls with the steps in order (the plan's work buffers
// carry the state between them), give the same bits.
// A last radix-2 stage writes x itself (the same operations, one pass less).
bool FusedLastStage(const Pow2Plan* p) { return p->stages[p->stage_count - 1].radix == 2; }

int Pow2InverseSteps(const Pow2Plan* p) { return p->stage_count + (FusedLastStage(p) ? 1 : 2); }

inline __attribute__((always_inline)) void Pow2InverseStep(Pow2Plan* p,
                                                           const ComplexFloat* __restrict in,
                                                           float* __restrict x, int step) {
  const int m = p->m;
  auto pair = [p](int k) { return StagePair(p, k); };
  const int ld = m + kWorkPad;  // from one work array to the next
  if (step == 0) {
    InverseMerge(m, &in[0].real, p->split, p->split + m, WorkArray(p, 2), WorkArray(p, 3),
                 WorkArray(p, 0), WorkArray(p, 1));
    return;
  }
  const float scale = 1.0f / static_cast<float>(2 * m);
  if (step == p->stage_count && FusedLastStage(p)) {
    // The radix-2 stage, its sums scaled and conjugated straight into x.
    const int k = step - 1;
    const float* __restrict xr = pair(k);
    const float* __restrict xi = xr + ld;
    const int s = p->stages[k].stride;
    float* __restrict lo = x;
    float* __restrict hi = x + 2 * s;
    for (int q = 0; q < s; ++q) {
      lo[2 * q] = (xr[q] + xr[q + s]) * scale;
      lo[2 * q + 1] = -(xi[q] + xi[q + s]) * scale;
      hi[2 * q] = (xr[q] - xr[q + s]) * scale;
      hi[2 * q + 1] = -(xi[q] - xi[q + s]) * scale;
    }
    return;
  }
  if (step <= p->stage_count) {
    const int k = step - 1;
    const Pow2Stage& st = p->stages[k];
    float* src = pair(k);
    float* dst = pair(k + 1);
    if (st.radix == 4) {
      Radix4(st, src, src + ld, dst, dst + ld);
    } else {
      Radix2Last(st, src, src + ld, dst, dst + ld);
    }
    return;
  }
  const float* __restrict rr = pair(p->stage_count);
  const float* __restrict ri = rr + ld;
  for (int k = 0; k < m; ++k) {
    x[2 * k] = rr[k] * scale;
    x[2 * k + 1] = -ri[k] * scale;
  }
}

inline __attribute__((always_inline)) void Pow2Inverse(Pow2Plan* p,
                                                       const ComplexFloat* __restrict in,
                                                       float* __restrict x) {
  const int steps = Pow2InverseSteps(p);
  for (int step = 0; step < steps; ++step) Pow2InverseStep(p, in, x, step);
}

void Pow2ForwardPortable(Pow2Plan* p, const float* x, ComplexFloat* out) { Pow2Forward(p, x, out); }
void Pow2ForwardStepPortable(Pow2Plan* p, const float* x, ComplexFloat* out, int step) {
  Pow2ForwardStep(p, x, out, step);
}
void Pow2InversePortable(Pow2Plan* p, const ComplexFloat* in, float* x) { Pow2Inverse(p, in, x); }
void Pow2InverseStepPortable(Pow2Plan* p, const ComplexFloat* in, float* x, int step) {
  Pow2InverseStep(p, in, x, step);
}

#ifdef LINALG_AVX2_BUILD
__attribute__((target("avx2"))) void Pow2ForwardAvx2(Pow2Plan* p, const float* x,
                                                     ComplexFloat* out) {
  Pow2Forward(p, x, out);
}
__attribute__((target("avx2"))) void Pow2ForwardStepAvx2(Pow2Plan* p, const float* x,
                                                         ComplexFloat* out, int step) {
  Pow2ForwardStep(p, x, out, step);
}
__attribute__((target("avx2"))) void Pow2InverseAvx2(Pow2Plan* p, const ComplexFloat* in,
                                                     float* x) {
  Pow2Inverse(p, in, x);
}
__attribute__((target("avx2"))) void Pow2InverseStepAvx2(Pow2Plan* p, const ComplexFloat* in,
                                                         float* x, int step) {
  Pow2InverseStep(p, in, x, step);
}
#endif

// ---- Complex transforms across lanes -----------------------------------------
//
// KISS FFT's decimation in time for the powers of two from 4 on (radix-4
// stages, then one radix-2 stage of single butterflies for the odd powers),
// run on kFFTLanes sequences at once, each lane getting KISS FFT's bits.
// The packaged library is built with -ffast-math, and its compiler has
// regrouped some of the butterfly's sums; the butterfly below is the one it
// runs (read from its machine code and tested against it): with a_j the
// inputs and w_j the twiddles,
//   s0 = a1 w1, s1i = im(a2 w2), s2i = im(a3 w3) as products are written,
//   s5r = (a0r + a2i w2i) - a2r w2r       f0r = (a0r + a2r w2r) - a2i w2i
//   s3r = (s0r - a3i w3i) + a3r w3r       s4r = (s0r - a3r w3r) + a3i w3i
// and the rest as in the source (s5i = a0i - s1i, f0i = a0i + s1i,
// s3i = s0i + s2i, s4i = s0i - s2i, outputs f0 +- s3, s5 +- j s4). Its
// last radix-2 stage (one butterfly per pair, twiddle stride above 1) runs
//   out1 = ((ar + bi wi) - br wr, ai - (br wi + bi wr))
//   out0 = ((ar + br wr) - bi wi, ai + (br wi + bi wr)).
// The leaves' copies become one index permutation; a stage's butterflies run
// in any order, each on values no other one of the stage touches.

struct LaneStage {
  int radix;    // 4, or 2 for the last stage of an odd power
  int m;        // the stage's transform length / radix
  int fstride;  // twiddle stride: the product of the radices before it
};

struct LanePlan {
  int n;
  int stage_count;
  LaneStage stages[16];
  int* perm;      // n: the input element that lands in each slot
  float* tw;      // forward twiddles (n real, then n imaginary), then the inverse ones
  float* buffer;  // 2 * n * kFFTLanes: the permuted copy
};

void LanePlanFree(LanePlan* p) {
  if (p == nullptr) return;
  std::free(p->perm);
  std::free(p->tw);
  std::free(p->buffer);
  std::free(p);
}

// The leaves' copies of KISS FFT's recursion (input stride 1).
void LanePermutation(int* perm, int out, int first, int fstride, const LaneStage* st) {
  const int p = st->radix;
  if (st->m == 1) {
    for (int q = 0; q < p; ++q) perm[out + q] = first + q * fstride;
    return;
  }
  for (int q = 0; q < p; ++q) {
    LanePermutation(perm, out + q * st->m, first + q * fstride, fstride * p, st + 1);
  }
}

bool IsLaneSize(int n) { return n >= 4 && (n & (n - 1)) == 0; }

// Null without memory; n a power of two, at least 4.
LanePlan* LanePlanCreate(int n) {
  LanePlan* p = static_cast<LanePlan*>(std::calloc(1, sizeof(LanePlan)));
  if (p == nullptr) return nullptr;
  p->n = n;
  // KISS FFT's factors: fours while they divide, then a two.
  int fstride = 1;
  for (int rest = n; rest > 1;) {
    const int radix = rest % 4 == 0 ? 4 : 2;
    rest /= radix;
    p->stages[p->stage_count++] = LaneStage{radix, rest, fstride};
    fstride *= radix;
  }
  p->perm = static_cast<int*>(std::calloc(static_cast<size_t>(n), sizeof(int)));
  p->tw = static_cast<float*>(std::calloc(static_cast<size_t>(4 * n), sizeof(float)));
  p->buffer =
      static_cast<float*>(std::calloc(static_cast<size_t>(2 * n * kFFTLanes), sizeof(float)));
  if (p->perm == nullptr || p->tw == nullptr || p->buffer == nullptr) {
    LanePlanFree(p);
    return nullptr;
  }
  LanePermutation(p->perm, 0, 0, 1, p->stages);
  // KISS FFT's twiddles: the double cosine and sine of -+2 pi i / n.
  for (int inverse = 0; inverse < 2; ++inverse) {
    float* wr = p->tw + 2 * n * inverse;
    float* wi = wr + n;
    for (int i = 0; i < n; ++i) {
      const double pi = 3.141592653589793238462643383279502884197169399375105820974944;
      double phase = -2 * pi * i / n;
      if (inverse) phase *= -1;
      wr[i] = static_cast<float>(std::cos(phase));
      wi[i] = static_cast<float>(std::sin(phase));
    }
  }
  return p;
}

// Eight lanes in one value of GCC's and Clang's vector extension: element
// by element IEEE arithmetic, two SSE or one AVX register per operation.
typedef float Lanes __attribute__((vector_size(4 * kFFTLanes)));
// (Through references: a vector argument or result would change the
// baseline build's calling convention.)
inline __attribute__((always_inline)) void LoadLanes(Lanes& v, const float* p) {
  std::memcpy(&v, p, sizeof(v));
}
inline __attribute__((always_inline)) void StoreLanes(float* p, const Lanes& v) {
  std::memcpy(p, &v, sizeof(v));
}

template <bool kInverse>
inline __attribute__((always_inline)) void LaneBfly4(float* re, float* im, const float* wr,
                                                     const float* wi, const LaneStage& st) {
  constexpr int L = kFFTLanes;
  const int m = st.m;
  for (int u = 0; u < m; ++u) {
    const int k1 = u * st.fstride;
    const float w1r = wr[k1], w1i = wi[k1];
    const float w2r = wr[2 * k1], w2i = wi[2 * k1];
    const float w3r = wr[3 * k1], w3i = wi[3 * k1];
    float* f0r = re + u * L;
    float* f0i = im + u * L;
    float* f1r = re + (u + m) * L;
    float* f1i = im + (u + m) * L;
    float* f2r = re + (u + 2 * m) * L;
    float* f2i = im + (u + 2 * m) * L;
    float* f3r = re + (u + 3 * m) * L;
    float* f3i = im + (u + 3 * m) * L;
    Lanes a0r, a0i, a1r, a1i, a2r, a2i, a3r, a3i;
    LoadLanes(a0r, f0r);
    LoadLanes(a0i, f0i);
    LoadLanes(a1r, f1r);
    LoadLanes(a1i, f1i);
    LoadLanes(a2r, f2r);
    LoadLanes(a2i, f2i);
    LoadLanes(a3r, f3r);
    LoadLanes(a3i, f3i);
    const Lanes s0r = a1r * w1r - a1i * w1i;
    const Lanes s0i = a1r * w1i + a1i * w1r;
    const Lanes s1i = a2r * w2i + a2i * w2r;
    const Lanes s2i = a3r * w3i + a3i * w3r;
    const Lanes s5r = (a0r + a2i * w2i) - a2r * w2r;
    const Lanes s5i = a0i - s1i;
    const Lanes g0r = (a0r + a2r * w2r) - a2i * w2i;
    const Lanes g0i = a0i + s1i;
    const Lanes s3r = (s0r - a3i * w3i) + a3r * w3r;
    const Lanes s4r = (s0r - a3r * w3r) + a3i * w3i;
    const Lanes s3i = s0i + s2i;
    const Lanes s4i = s0i - s2i;
    StoreLanes(f2r, g0r - s3r);
    StoreLanes(f2i, g0i - s3i);
    StoreLanes(f0r, g0r + s3r);
    StoreLanes(f0i, g0i + s3i);
    if (kInverse) {
      StoreLanes(f1r, s5r - s4i);
      StoreLanes(f1i, s5i + s4r);
      StoreLanes(f3r, s5r + s4i);
      StoreLanes(f3i, s5i - s4r);
    } else {
      StoreLanes(f1r, s5r + s4i);
      StoreLanes(f1i, s5i - s4r);
      StoreLanes(f3r, s5r - s4i);
      StoreLanes(f3i, s5i + s4r);
    }
  }
}

// The last stage of an odd power: pairs (2b, 2b + 1) with twiddle 0.
inline __attribute__((always_inline)) void LaneBfly2Pairs(float* re, float* im, const float* wr,
                                                          const float* wi, int pairs) {
  constexpr int L = kFFTLanes;
  const float w_r = wr[0], w_i = wi[0];
  for (int b = 0; b < pairs; ++b) {
    float* f0r = re + 2 * b * L;
    float* f0i = im + 2 * b * L;
    float* f1r = f0r + L;
    float* f1i = f0i + L;
    Lanes ar, ai, br, bi;
    LoadLanes(ar, f0r);
    LoadLanes(ai, f0i);
    LoadLanes(br, f1r);
    LoadLanes(bi, f1i);
    const Lanes ti = br * w_i + bi * w_r;
    StoreLanes(f1r, (ar + bi * w_i) - br * w_r);
    StoreLanes(f1i, ai - ti);
    StoreLanes(f0r, (ar + br * w_r) - bi * w_i);
    StoreLanes(f0i, ai + ti);
  }
}

template <bool kInverse>
inline __attribute__((always_inline)) void LaneTransform(LanePlan* p, float* re, float* im) {
  constexpr int L = kFFTLanes;
  const int n = p->n;
  float* br = p->buffer;
  float* bi = p->buffer + n * L;
  for (int i = 0; i < n; ++i) {
    std::memcpy(br + i * L, re + p->perm[i] * L, sizeof(float) * L);
    std::memcpy(bi + i * L, im + p->perm[i] * L, sizeof(float) * L);
  }
  const float* wr = p->tw + (kInverse ? 2 * n : 0);
  const float* wi = wr + n;
  for (int j = p->stage_count - 1; j >= 0; --j) {
    const LaneStage& st = p->stages[j];
    if (st.radix == 2) {
      LaneBfly2Pairs(br, bi, wr, wi, st.fstride);
      continue;
    }
    const int span = 4 * st.m * L;
    for (int b = 0; b < st.fstride; ++b) {
      LaneBfly4<kInverse>(br + b * span, bi + b * span, wr, wi, st);
    }
  }
  std::memcpy(re, br, sizeof(float) * static_cast<size_t>(n * L));
  std::memcpy(im, bi, sizeof(float) * static_cast<size_t>(n * L));
}

void LaneTransformPortable(LanePlan* p, float* re, float* im, bool inverse) {
  if (inverse) {
    LaneTransform<true>(p, re, im);
  } else {
    LaneTransform<false>(p, re, im);
  }
}
#ifdef LINALG_AVX2_BUILD
__attribute__((target("avx2"))) void LaneTransformAvx2(LanePlan* p, float* re, float* im,
                                                       bool inverse) {
  if (inverse) {
    LaneTransform<true>(p, re, im);
  } else {
    LaneTransform<false>(p, re, im);
  }
}
#endif

// The two-point transform across lanes: RunComplex's butterfly per lane.
inline __attribute__((always_inline)) void TwoPointLanes(float* __restrict re, float* __restrict im,
                                                         bool inverse) {
  const float wr = 1.0f, wi = inverse ? 0.0f : -0.0f;
  float* ar = re;
  float* ai = im;
  float* br = re + kFFTLanes;
  float* bi = im + kFFTLanes;
  for (int l = 0; l < kFFTLanes; ++l) {
    const float tr = br[l] * wr - bi[l] * wi;
    const float ti = br[l] * wi + bi[l] * wr;
    br[l] = ar[l] - tr;
    bi[l] = ai[l] - ti;
    ar[l] = ar[l] + tr;
    ai[l] = ai[l] + ti;
  }
}
void TwoPointLanesPortable(float* re, float* im, bool inverse) { TwoPointLanes(re, im, inverse); }
#ifdef LINALG_AVX2_BUILD
__attribute__((target("avx2"))) void TwoPointLanesAvx2(float* re, float* im, bool inverse) {
  TwoPointLanes(re, im, inverse);
}
#endif

bool HaveAvx2() { return LinalgCpu_haveAvx2(); }

using ForwardFn = void (*)(Pow2Plan*, const float*, ComplexFloat*);
using InverseFn = void (*)(Pow2Plan*, const ComplexFloat*, float*);
using InverseStepFn = void (*)(Pow2Plan*, const ComplexFloat*, float*, int);
using ForwardStepFn = void (*)(Pow2Plan*, const float*, ComplexFloat*, int);

ForwardStepFn ForwardStepFor(FFTWrapperKernels k) {
#ifdef LINALG_AVX2_BUILD
  if (k == FFT_KERNELS_AVX2 && HaveAvx2()) return Pow2ForwardStepAvx2;
#endif
  (void)k;
  return Pow2ForwardStepPortable;
}

InverseStepFn InverseStepFor(FFTWrapperKernels k) {
#ifdef LINALG_AVX2_BUILD
  if (k == FFT_KERNELS_AVX2 && HaveAvx2()) return Pow2InverseStepAvx2;
#endif
  (void)k;
  return Pow2InverseStepPortable;
}

ForwardFn ForwardFor(FFTWrapperKernels k) {
#ifdef LINALG_AVX2_BUILD
  if (k == FFT_KERNELS_AVX2 && HaveAvx2()) return Pow2ForwardAvx2;
#endif
  (void)k;
  return Pow2ForwardPortable;
}

InverseFn InverseFor(FFTWrapperKernels k) {
#ifdef LINALG_AVX2_BUILD
  if (k == FFT_KERNELS_AVX2 && HaveAvx2()) return Pow2InverseAvx2;
#endif
  (void)k;
  return Pow2InversePortable;
}

}  // namespace

struct FFTWrapper {
  int rfftsize;
  int cfftsize;
  Pow2Plan* own;          // the own real transform (power-of-two rfftsize >= 1024)
  ForwardFn own_forward;  // its kernels for this processor
  InverseFn own_inverse;
  InverseStepFn own_inverse_step;
  ForwardStepFn own_forward_step;
  kiss_fftr_cfg rfwd;     // real forward plan (rfftsize > 0, not own)
  kiss_fftr_cfg rinv;     // real inverse plan
  kiss_fft_cfg cfwd;      // complex forward plan (cfftsize > 0)
  kiss_fft_cfg cinv;      // complex inverse plan
  kiss_fft_cpx* rspec;    // rfftsize / 2 + 1 bins of the unpacked real spectrum
  kiss_fft_cpx* cbuffer;  // 2 cfftsize elements: input copy for in-place complex transforms
  LanePlan* lanes;        // transforms across lanes (cfftsize a power of two >= 4), or null
};

namespace {

kiss_fft_cpx* AsKiss(ComplexFloat* p) { return reinterpret_cast<kiss_fft_cpx*>(p); }
const kiss_fft_cpx* AsKiss(const ComplexFloat* p) {
  return reinterpret_cast<const kiss_fft_cpx*>(p);
}

// Runs a complex plan; KISS FFT would allocate a temporary buffer for an
// in-place call, so the input goes through the wrapper's own copy instead.
void RunComplex(kiss_fft_cfg plan, kiss_fft_cpx* copy, int n, bool inverse, const ComplexFloat* in,
                ComplexFloat* out) {
  if (n == 2) {
    // The echo canceller's size, many times per block: KISS FFT's one
    // radix-2 butterfly, written out (twiddle cos 0 and sin(-+0), the same
    // operations in the same order, so the same bits) without the call.
    const float wr = 1.0f, wi = inverse ? 0.0f : -0.0f;
    const ComplexFloat a = in[0], b = in[1];
    const float tr = b.real * wr - b.imag * wi;
    const float ti = b.real * wi + b.imag * wr;
    out[1] = ComplexFloat{a.real - tr, a.imag - ti};
    out[0] = ComplexFloat{a.real + tr, a.imag + ti};
    return;
  }
  const kiss_fft_cpx* src = AsKiss(in);
  if (in == out) {
    for (int i = 0; i < n; ++i) copy[i] = src[i];
    src = copy;
  }
  kiss_fft(plan, src, AsKiss(out));
}

}  // namespace

int FFTWrapper_init(int rfftsize, int cfftsize, FFTWrapper** out) {
  if (rfftsize > 0 && rfftsize % 2 != 0) return FFT_RET_PLAN_FAILED;
  FFTWrapper* w = static_cast<FFTWrapper*>(std::calloc(1, sizeof(FFTWrapper)));
  if (w == nullptr) return RET_NO_MEMORY;
  w->rfftsize = rfftsize > 0 ? rfftsize : 0;
  w->cfftsize = cfftsize > 0 ? cfftsize : 0;
  int code = RET_OK;
  if (IsOwnSize(w->rfftsize)) {
    w->own = Pow2Create(w->rfftsize);
    w->own_forward = ForwardFor(FFTWrapper_bestKernels());
    w->own_inverse = InverseFor(FFTWrapper_bestKernels());
    w->own_inverse_step = InverseStepFor(FFTWrapper_bestKernels());
    w->own_forward_step = ForwardStepFor(FFTWrapper_bestKernels());
    if (w->own == nullptr) code = RET_NO_MEMORY;
  } else if (w->rfftsize > 0) {
    w->rfwd = kiss_fftr_alloc(w->rfftsize, 0, nullptr, nullptr);
    w->rinv = kiss_fftr_alloc(w->rfftsize, 1, nullptr, nullptr);
    w->rspec = static_cast<kiss_fft_cpx*>(
        std::calloc(static_cast<size_t>(w->rfftsize / 2 + 1), sizeof(kiss_fft_cpx)));
    if (w->rfwd == nullptr || w->rinv == nullptr || w->rspec == nullptr) code = RET_NO_MEMORY;
  }
  if (code == RET_OK && w->cfftsize > 0) {
    w->cfwd = kiss_fft_alloc(w->cfftsize, 0, nullptr, nullptr);
    w->cinv = kiss_fft_alloc(w->cfftsize, 1, nullptr, nullptr);
    w->cbuffer = static_cast<kiss_fft_cpx*>(
        std::calloc(static_cast<size_t>(2 * w->cfftsize), sizeof(kiss_fft_cpx)));
    if (w->cfwd == nullptr || w->cinv == nullptr || w->cbuffer == nullptr) code = RET_NO_MEMORY;
    if (code == RET_OK && IsLaneSize(w->cfftsize)) {
      w->lanes = LanePlanCreate(w->cfftsize);
      if (w->lanes == nullptr) code = RET_NO_MEMORY;
    }
  }
  if (code != RET_OK) {
    FFTWrapper_free(w);
    return code;
  }
  *out = w;
  return RET_OK;
}

void FFTWrapper_free(FFTWrapper* this1) {
  if (this1 == nullptr) return;
  Pow2Free(this1->own);
  kiss_fftr_free(this1->rfwd);
  kiss_fftr_free(this1->rinv);
  kiss_fft_free(this1->cfwd);
  kiss_fft_free(this1->cinv);
  std::free(this1->rspec);
  std::free(this1->cbuffer);
  LanePlanFree(this1->lanes);
  std::free(this1);
}

int FFTWrapper_rfftSize(const FFTWrapper* this1) { return this1->rfftsize; }

int FFTWrapper_cfftSize(const FFTWrapper* this1) { return this1->cfftsize; }

void FFTWrapper_rfft(FFTWrapper* this1, const Vector* x, ComplexVector* fx) {
  LINALG_ASSERT(x->size == this1->rfftsize);
  LINALG_ASSERT(fx->size == this1->rfftsize / 2);
  if (this1->own != nullptr) {
    this1->own_forward(this1->own, x->data, fx->data);
    return;
  }
  const int half = this1->rfftsize / 2;
  kiss_fftr(this1->rfwd, x->data, this1->rspec);
  ComplexFloat* dst = fx->data;
  for (int k = 0; k < half; ++k) dst[k] = ComplexFloat{this1->rspec[k].r, this1->rspec[k].i};
  dst[0].imag = this1->rspec[half].r;
}

void FFTWrapper_rifft(FFTWrapper* this1, const ComplexVector* fx, Vector* x) {
  LINALG_ASSERT(fx->size == this1->rfftsize / 2);
  LINALG_ASSERT(x->size == this1->rfftsize);
  if (this1->own != nullptr) {
    this1->own_inverse(this1->own, fx->data, x->data);
    return;
  }
  const int n = this1->rfftsize;
  const int half = n / 2;
  const ComplexFloat* src = fx->data;
  kiss_fft_cpx* half_spectrum = this1->rspec;
  for (int k = 0; k < half; ++k) half_spectrum[k] = kiss_fft_cpx{src[k].real, src[k].imag};
  half_spectrum[0].i = 0.0f;
  half_spectrum[half] = kiss_fft_cpx{src[0].imag, 0.0f};
  kiss_fftri(this1->rinv, half_spectrum, x->data);
  const float scale = 1.0f / static_cast<float>(n);
  for (int i = 0; i < n; ++i) x->data[i] *= scale;
}

void FFTWrapper_cfft(FFTWrapper* this1, const ComplexVector* x, ComplexVector* fx) {
  LINALG_ASSERT(x->size == this1->cfftsize);
  LINALG_ASSERT(fx->size == this1->cfftsize);
  RunComplex(this1->cfwd, this1->cbuffer, this1->cfftsize, false, x->data, fx->data);
}

void FFTWrapper_cifft(FFTWrapper* this1, const ComplexVector* fx, ComplexVector* x) {
  LINALG_ASSERT(fx->size == this1->cfftsize);
  LINALG_ASSERT(x->size == this1->cfftsize);
  RunComplex(this1->cinv, this1->cbuffer, this1->cfftsize, true, fx->data, x->data);
  const float scale = 1.0f / static_cast<float>(this1->cfftsize);
  for (int i = 0; i < this1->cfftsize; ++i) {
    x->data[i].real *= scale;
    x->data[i].imag *= scale;
  }
}

void Window_sqrtHann(Vector* v) {
  if (v == nullptr) return;
  const int n = v->size;
  for (int k = 0; k < n; ++k) {
    const double c = std::cos(2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n));
    v->data[k] = static_cast<float>(std::sqrt((1.0 - c) / 2.0));
  }
}

FFTWrapperKernels FFTWrapper_bestKernels() {
  return HaveAvx2() ? FFT_KERNELS_AVX2 : FFT_KERNELS_PORTABLE;
}

bool FFTWrapper_ownRealTransform(int n) { return IsOwnSize(n); }

void FFTWrapper_rfftWith(FFTWrapper* this1, FFTWrapperKernels kernels, const Vector* x,
                         ComplexVector* fx) {
  LINALG_ASSERT(this1->own != nullptr);
  LINALG_ASSERT(x->size == this1->rfftsize);
  LINALG_ASSERT(fx->size == this1->rfftsize / 2);
  ForwardFor(kernels)(this1->own, x->data, fx->data);
}

void FFTWrapper_rifftWith(FFTWrapper* this1, FFTWrapperKernels kernels, const ComplexVector* fx,
                          Vector* x) {
  LINALG_ASSERT(this1->own != nullptr);
  LINALG_ASSERT(fx->size == this1->rfftsize / 2);
  LINALG_ASSERT(x->size == this1->rfftsize);
  InverseFor(kernels)(this1->own, fx->data, x->data);
}

int FFTWrapper_rfftSteps(const FFTWrapper* this1) {
  return this1->own != nullptr ? Pow2ForwardSteps(this1->own) : 1;
}

void FFTWrapper_rfftStep(FFTWrapper* this1, const Vector* x, ComplexVector* fx, int step) {
  LINALG_ASSERT(step >= 0 && step < FFTWrapper_rfftSteps(this1));
  if (this1->own == nullptr) {
    FFTWrapper_rfft(this1, x, fx);
    return;
  }
  LINALG_ASSERT(x->size == this1->rfftsize);
  LINALG_ASSERT(fx->size == this1->rfftsize / 2);
  this1->own_forward_step(this1->own, x->data, fx->data, step);
}

void FFTWrapper_rfftStepWith(FFTWrapper* this1, FFTWrapperKernels kernels, const Vector* x,
                             ComplexVector* fx, int step) {
  LINALG_ASSERT(this1->own != nullptr);
  LINALG_ASSERT(step >= 0 && step < Pow2ForwardSteps(this1->own));
  LINALG_ASSERT(x->size == this1->rfftsize);
  LINALG_ASSERT(fx->size == this1->rfftsize / 2);
  ForwardStepFor(kernels)(this1->own, x->data, fx->data, step);
}

int FFTWrapper_rifftSteps(const FFTWrapper* this1) {
  return this1->own != nullptr ? Pow2InverseSteps(this1->own) : 1;
}

void FFTWrapper_rifftStep(FFTWrapper* this1, const ComplexVector* fx, Vector* x, int step) {
  LINALG_ASSERT(step >= 0 && step < FFTWrapper_rifftSteps(this1));
  if (this1->own == nullptr) {
    FFTWrapper_rifft(this1, fx, x);
    return;
  }
  LINALG_ASSERT(fx->size == this1->rfftsize / 2);
  LINALG_ASSERT(x->size == this1->rfftsize);
  this1->own_inverse_step(this1->own, fx->data, x->data, step);
}

void FFTWrapper_cfftLanes(FFTWrapper* this1, FFTWrapperKernels kernels, float* re, float* im,
                          int inverse) {
  LINALG_ASSERT(this1->cfftsize > 0);
  if (this1->cfftsize == 2) {
#ifdef LINALG_AVX2_BUILD
    if (kernels == FFT_KERNELS_AVX2 && HaveAvx2()) {
      TwoPointLanesAvx2(re, im, inverse != 0);
      return;
    }
#endif
    (void)kernels;
    TwoPointLanesPortable(re, im, inverse != 0);
    return;
  }
  if (this1->lanes != nullptr) {
#ifdef LINALG_AVX2_BUILD
    if (kernels == FFT_KERNELS_AVX2 && HaveAvx2()) {
      LaneTransformAvx2(this1->lanes, re, im, inverse != 0);
      return;
    }
#endif
    LaneTransformPortable(this1->lanes, re, im, inverse != 0);
    return;
  }
  // Other sizes: KISS FFT lane by lane.
  const int n = this1->cfftsize;
  kiss_fft_cpx* in = this1->cbuffer;
  ComplexFloat* out = reinterpret_cast<ComplexFloat*>(this1->cbuffer + n);
  for (int l = 0; l < kFFTLanes; ++l) {
    for (int t = 0; t < n; ++t) in[t] = kiss_fft_cpx{re[t * kFFTLanes + l], im[t * kFFTLanes + l]};
    RunComplex(inverse ? this1->cinv : this1->cfwd, nullptr, n, inverse != 0,
               reinterpret_cast<const ComplexFloat*>(in), out);
    for (int t = 0; t < n; ++t) {
      re[t * kFFTLanes + l] = out[t].real;
      im[t * kFFTLanes + l] = out[t].imag;
    }
  }
}
