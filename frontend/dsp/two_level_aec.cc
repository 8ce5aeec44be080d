/*
 * Cancels the echo of reference signals from microphone spectra, one frame per block, with filters
 * re-estimated a few frequency bins at a time. Initialisation derives settings and builds either
 * per-bin estimators or packed statistics for several bins at once; which one is in use follows
 * from the kernels and the number of references. Processing shifts the new frames into histories,
 * re-estimates the bins under a rotating cursor, writes their taps into the mixer, then subtracts
 * the filtered reference from the microphone frame one block old. An optional overdrive stage and
 * second estimator refine that residual before the output gain.
 */
#include "frontend/dsp/two_level_aec.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frontend/dsp/flush_denormals.h"
#include "frontend/linalg/BLAS.h"
#include "frontend/linalg/complex_avx2.h"
#include "frontend/linalg/linalg_assert.h"

namespace {

// Largest history length accepted (frames); larger filters are refused as
// out of memory instead of overflowing the size arithmetic.
constexpr int64_t kMaxFftSize = int64_t{1} << 20;

// Rounds the requested number of blocks per round of the bins up to a supported one: 3 gives 4, 9
// gives 10, and 12 gives 16 with 257 bins but 20 with 160. Requests above 16 end at 20, so a
// longer interval cannot be had.
int update_interval(int m, int numbins) {
  if (m <= 1) return 1;
  if (m == 2) return 2;
  if (m <= 4) return 4;
  if (m == 5) return 5;
  if (m <= 8) return 8;
  if (m <= 10) return 10;
  if (m <= 16) return numbins > 160 ? 16 : 20;
  return 20;
}

// Smallest power of two that holds twice the taps, and at least 2: 16 taps give 32, 17 give 64.
// TwoLevelAEC_process reads history slice U - 2, so the lower bound of 2 matters.
int64_t fft_size_for(int64_t taps) {
  const int64_t t = 2 * taps;
  int64_t u = 2;
  while (u < t) u *= 2;
  return u;
}

constexpr int kLanes = kFFTLanes;

// The lanes builds: one reference and not the reference build.
bool uses_lanes(const TwoLevelAEC* aec) {
  // Decides which of two sets of state exists: init_parts allocates lane_Q, lane_P and lanes when
  // this holds and est otherwise, and TwoLevelAEC_process branches on the same test. The kernels
  // and the number of references must therefore stay as they were at initialisation.
  return aec->kernels != LINALG_KERNELS_REFERENCE && aec->numrefs == 1;
}

// Floats of the lanes scratch: the modulation spectra of every microphone
// and the reference, the gathered cross-correlations, the powers and the
// echo paths, each U x kLanes (split real and imaginary parts).
int64_t lanes_floats(int mics, int u) {
  // The terms follow the order in which estimate_lanes divides the scratch: mod, q, p, h. One
  // microphone needs 4 + 2 + 1 + 2 = 9 parts of U x kLanes floats, 2304 floats for U = 32 and 8
  // lanes. The cast comes before the multiplications, so the product is formed in 64 bits.
  return static_cast<int64_t>(2 * (mics + 1) + 2 * mics + 1 + 2 * mics) * u * kLanes;
}

// Allocates in sequence and returns the code of the first failure, leaving the later pointers null
// from the calloc of the object. The caller then passes the partly built object to
// TwoLevelAEC_free, so a buffer added here needs its release there. Settings, kernels and channel
// counts must be set beforehand.
int init_parts(TwoLevelAEC* aec) {
  const TwoLevelAEC_Settings& s = aec->settings;
  const int u = s.fft_size;
  const int mics = aec->nummics;
  const int refs = aec->numrefs;
  const int bins = aec->numbins;
  if (ComplexTensor3_init(u, mics, bins, 0, &aec->mic_hist) != RET_OK) return RET_NO_MEMORY;
  if (ComplexTensor3_init(u, refs, bins, 0, &aec->ref_hist) != RET_OK) return RET_NO_MEMORY;
  if (ComplexVector_init(u, 0, &aec->work) != RET_OK) return RET_NO_MEMORY;
  // Holds no samples of its own: it is pointed at a row of mic_mod or ref_mod, or at a fibre of an
  // echo path, so that the transforms work directly on that storage.
  if (ComplexVector_init(u, 1, &aec->rowview) != RET_OK) return RET_NO_MEMORY;
  if (ComplexMatrix_init(mics, u, 0, &aec->mic_mod) != RET_OK) return RET_NO_MEMORY;
  if (ComplexMatrix_init(refs, u, 0, &aec->ref_mod) != RET_OK) return RET_NO_MEMORY;
  if (Vector_init(u, 0, &aec->window) != RET_OK) return RET_NO_MEMORY;
  Window_sqrtHann(aec->window);
  int rc = FFTWrapper_init(0, u, &aec->fft);
  if (rc != RET_OK) return rc;
  if (uses_lanes(aec)) {
    if (ComplexTensor3_init(mics, u, bins, 0, &aec->lane_Q) != RET_OK) return RET_NO_MEMORY;
    if (Matrix_init(u, bins, 0, &aec->lane_P) != RET_OK) return RET_NO_MEMORY;
    aec->lanes =
        static_cast<float*>(std::calloc(static_cast<size_t>(lanes_floats(mics, u)), sizeof(float)));
    if (aec->lanes == nullptr) return RET_NO_MEMORY;
  } else {
    aec->est = static_cast<AuxIVAAEC**>(std::calloc(static_cast<size_t>(bins), sizeof(void*)));
    if (aec->est == nullptr) return RET_NO_MEMORY;
    for (int k = 0; k < bins; ++k) {
      // Estimator 0 comes first because the others are built from it and share its forgetting
      // vectors.
      rc =
          AuxIVAAEC_init(k == 0 ? nullptr : aec->est[0], mics, refs, u, 0, &aec->est[k], s.forget1);
      if (rc != RET_OK) return rc;
      AuxIVAAEC_setKernels(aec->est[k], aec->kernels);
    }
  }
  aec->updates = static_cast<int*>(std::calloc(static_cast<size_t>(bins), sizeof(int)));
  if (aec->updates == nullptr) return RET_NO_MEMORY;
  rc = BlockMixer_init(refs, mics, bins, s.filter_length, &aec->mixer);
  if (rc != RET_OK) return rc;
  BlockMixer_setKernels(aec->mixer, aec->kernels);
  if (ComplexMatrix_init(mics, bins, 1, &aec->prev_mic) != RET_OK) return RET_NO_MEMORY;
  if (ComplexMatrix_init(refs, bins, 1, &aec->prev_ref) != RET_OK) return RET_NO_MEMORY;
  if (s.two_levels) {
    // The second level is a single estimator whose length is the number of bins, where a
    // first-level estimator has length U. It sees one frame per block and removes what the long
    // filters leave.
    rc = AuxIVAAEC_init(nullptr, mics, refs, bins, 1, &aec->second, s.forget2);
    if (rc != RET_OK) return rc;
    AuxIVAAEC_setKernels(aec->second, aec->kernels);
    if (ComplexMatrix_init(mics, bins, 0, &aec->echo1) != RET_OK) return RET_NO_MEMORY;
    if (ComplexMatrix_init(mics, bins, 0, &aec->residual) != RET_OK) return RET_NO_MEMORY;
  }
  return RET_OK;
}

// One modulation frequency's share of the robust weighting's energies: the
// echo estimate (yr, yi) and the microphone (ur, ui) less it. Both builds
// add the same values in the same order.
inline void add_energies(float ur, float ui, float yr, float yi, double* echo, double* residual) {
  const float er = ur - yr;
  const float ei = ui - yi;
  *echo += yr * yr + yi * yi;
  *residual += er * er + ei * ei;
}

// The weight of bin k's re-estimation from the energies of its window (see
// TwoLevelAEC_setRobust); counts the bin's re-estimations.
float robust_weight(TwoLevelAEC* aec, int k, double echo, double residual) {
  // The first re-estimations of a bin count fully, since its echo path is not yet good enough to
  // judge the window by. The count advances only while robust weighting is on, because the callers
  // skip this function otherwise.
  if (aec->updates[k] < kTwoLevelAECRobustWarmUp) {
    ++aec->updates[k];
    return 1.0f;
  }
  // A zero residual would divide by zero and means the echo path explains the window completely,
  // so full weight is right. The negated comparison sends NaN the same way.
  if (!(residual > 0.0)) return 1.0f;
  // With robust = 2, echo energy 8 over residual 2 gives 4 / 2 = 2, cut to 1 below; equal energies
  // give 0.5, unless the floor is higher. Near-end speech raises the residual and so lowers the
  // weight of its window.
  float w = static_cast<float>(echo / residual) / aec->robust;
  // Written as a negation so that a NaN quotient ends at the floor too. A floor above zero lets a
  // bin whose echo path is poor, and whose ratio is therefore small, still learn.
  if (!(w >= kTwoLevelAECRobustFloor)) w = kTwoLevelAECRobustFloor;
  if (w > 1.0f) w = 1.0f;
  return w;
}

// Re-estimates the filters of bin k from the last U frames.
void estimate_bin(TwoLevelAEC* aec, int k) {
  const int u = aec->settings.fft_size;
  const int flen = aec->settings.filter_length;
  const float* win = aec->window->data;
  ComplexFloat* work = aec->work->data;
  // Windowed modulation spectra of every microphone and reference.
  for (int c = 0; c < aec->nummics; ++c) {
    for (int t = 0; t < u; ++t) {
      // Index t runs from the oldest frame to the newest, so the transform over t is a spectrum of
      // how this one bin changes from frame to frame.
      const ComplexFloat z = aec->mic_hist->data[t][c][k];
      work[t] = {win[t] * z.real, win[t] * z.imag};
    }
    ComplexMatrix_row(aec->mic_mod, c, aec->rowview);
    FFTWrapper_cfft(aec->fft, aec->work, aec->rowview);
  }
  for (int c = 0; c < aec->numrefs; ++c) {
    for (int t = 0; t < u; ++t) {
      const ComplexFloat z = aec->ref_hist->data[t][c][k];
      work[t] = {win[t] * z.real, win[t] * z.imag};
    }
    ComplexMatrix_row(aec->ref_mod, c, aec->rowview);
    FFTWrapper_cfft(aec->fft, aec->work, aec->rowview);
  }
  AuxIVAAEC* est = aec->est[k];
  float weight = 1.0f;
  if (aec->robust > 0.0f) {
    // The energies of the echo estimate with the current echo path, and of
    // the microphone less it.
    const ComplexTensor3* hp = AuxIVAAEC_echoPath(est);
    // Measured before the update below, so the window is judged by an echo path that has not yet
    // learned from it. Afterwards the path would already have adapted towards the disturbance it
    // should detect.
    double echo = 0.0, residual = 0.0;
    for (int f = 0; f < u; ++f) {
      for (int m = 0; m < aec->nummics; ++m) {
        float yr = 0.0f, yi = 0.0f;
        for (int r = 0; r < aec->numrefs; ++r) {
          const ComplexFloat hv = hp->data[m][r][f];
          const ComplexFloat v = aec->ref_mod->data[r][f];
          yr += hv.real * v.real - hv.imag * v.imag;
          yi += hv.real * v.imag + hv.imag * v.real;
        }
        const ComplexFloat z = aec->mic_mod->data[m][f];
        add_energies(z.real, z.imag, yr, yi, &echo, &residual);
      }
    }
    weight = robust_weight(aec, k, echo, residual);
  }
  // Null is passed for both outputs because just the updated echo path is wanted here; the signals
  // themselves are filtered later by the mixer.
  AuxIVAAEC_processWeighted(est, aec->mic_mod, aec->ref_mod, nullptr, nullptr, weight);
  // Echo path per modulation frequency -> taps over frames.
  const ComplexTensor3* h = AuxIVAAEC_echoPath(est);
  for (int m = 0; m < aec->nummics; ++m) {
    for (int r = 0; r < aec->numrefs; ++r) {
      ComplexTensor3_tubeFiber(h, m, r, aec->rowview);
      FFTWrapper_cifft(aec->fft, aec->rowview, aec->work);
      ComplexMatrix* filter = BlockMixer_filter(aec->mixer, m, r);
      // The inverse transform is circular, so its last value is lag -1. Tap 0 takes it because the
      // mixer's newest reference frame is one block ahead of the delayed microphone frame; tap 1
      // is then lag 0, and with 16 taps requested the last one, tap 16, is lag 15.
      filter->data[0][k] = work[u - 1];
      for (int l = 1; l < flen; ++l) filter->data[l][k] = work[l - 1];
    }
  }
}

// The estimators of kLanes bins at once, per modulation frequency f and lane
// (count = U x kLanes values): AuxIVAAEC_process's arithmetic with one
// reference, value by value in the same order; lane l's new statistics weigh
// b[l]. q (mics x re/im) and p are updated, h receives the echo paths.
inline __attribute__((always_inline)) void update_lanes(int count, int mics, float a,
                                                        const float* __restrict b, float load,
                                                        const float* __restrict mod,
                                                        float* __restrict q, float* __restrict p,
                                                        float* __restrict h) {
  // The reference spectrum follows those of the microphones in mod, real parts before imaginary
  // parts. The restrict qualifiers hold because mod, q, p and h are separate stretches of one
  // scratch buffer.
  const float* __restrict vr = mod + 2 * mics * count;
  const float* __restrict vi = vr + count;
  for (int m = 0; m < mics; ++m) {
    const float* __restrict ur = mod + 2 * m * count;
    const float* __restrict ui = ur + count;
    float* __restrict qr = q + 2 * m * count;
    float* __restrict qi = qr + count;
    for (int f = 0; f < count; f += kLanes) {
      for (int l = 0; l < kLanes; ++l) {
        const int i = f + l;
        // Recursive average of the microphone times the conjugate reference: the old value is
        // weighted by a, the new product by the lane's own b. Both parts are computed before
        // either is stored.
        const float nr = a * qr[i] + b[l] * (ur[i] * vr[i] + ui[i] * vi[i]);
        const float ni = a * qi[i] + b[l] * (ui[i] * vr[i] - ur[i] * vi[i]);
        qr[i] = nr;
        qi[i] = ni;
      }
    }
  }
  for (int f = 0; f < count; f += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      const int i = f + l;
      // Reference power, shared by the microphones and updated once, with the same a and b as q.
      // The quotient q / p therefore stays a weighted mean even when robust weighting shrinks b.
      p[i] = a * p[i] + b[l] * (vr[i] * vr[i] + vi[i] * vi[i]);
    }
  }
  for (int m = 0; m < mics; ++m) {
    const float* __restrict qr = q + 2 * m * count;
    const float* __restrict qi = qr + count;
    float* __restrict hr = h + 2 * m * count;
    float* __restrict hi = hr + count;
    for (int i = 0; i < count; ++i) {
      // The loading is positive, which keeps the division finite where p is 0: in unused lanes and
      // before the reference has had any energy. There q is 0 too, so the echo path comes out as
      // 0.
      const float inv = 1.0f / (p[i] + load);
      hr[i] = inv * qr[i];
      hi[i] = inv * qi[i];
    }
  }
}

void update_lanes_portable(int count, int mics, float a, const float* b, float load,
                           const float* mod, float* q, float* p, float* h) {
  update_lanes(count, mics, a, b, load, mod, q, p, h);
}

#ifdef LINALG_AVX2_BUILD
// The body is forced inline so that it is compiled a second time under this target attribute, with
// 8-float instructions. It may run only where the processor has AVX2, which the kernels setting
// decides.
__attribute__((target("avx2"))) void update_lanes_avx2(int count, int mics, float a, const float* b,
                                                       float load, const float* mod, float* q,
                                                       float* p, float* h) {
  update_lanes(count, mics, a, b, load, mod, q, p, h);
}
#endif

// Moving eight bins between the interleaved spectra and the lanes (no
// arithmetic but the window's and the scale's one product per value, as in
// the loops of estimate_lanes): the AVX2 build for whole sets of lanes.
#ifdef LINALG_AVX2_BUILD
__attribute__((target("avx2"))) void window_lanes_avx2(const ComplexTensor3* hist, int c, int k0,
                                                       const float* win, int u, float* re,
                                                       float* im) {
  // Each step reads eight neighbouring bins from k0 on, so k0 + 8 must not exceed the number of
  // bins. Callers ensure this by coming here only with a full set of lanes.
  for (int t = 0; t < u; ++t) {
    __m256 r, i;
    LinalgAvx2_split8(hist->data[t][c] + k0, r, i);
    const __m256 w = _mm256_set1_ps(win[t]);
    // Unaligned stores, since the scratch comes from calloc, which does not promise 32-byte
    // alignment.
    _mm256_storeu_ps(re + t * kLanes, _mm256_mul_ps(w, r));
    _mm256_storeu_ps(im + t * kLanes, _mm256_mul_ps(w, i));
  }
}

__attribute__((target("avx2"))) void gather_lanes_avx2(const ComplexTensor3* q, int m, int k0,
                                                       int u, float* re, float* im) {
  for (int f = 0; f < u; ++f) {
    __m256 r, i;
    LinalgAvx2_split8(q->data[m][f] + k0, r, i);
    _mm256_storeu_ps(re + f * kLanes, r);
    _mm256_storeu_ps(im + f * kLanes, i);
  }
}

__attribute__((target("avx2"))) void scatter_lanes_avx2(ComplexTensor3* q, int m, int k0, int u,
                                                        const float* re, const float* im) {
  for (int f = 0; f < u; ++f) {
    LinalgAvx2_join8(q->data[m][f] + k0, _mm256_loadu_ps(re + f * kLanes),
                     _mm256_loadu_ps(im + f * kLanes));
  }
}

// taps[0] from lag U - 1, taps[t] from lag t - 1, each times scale.
__attribute__((target("avx2"))) void taps_lanes_avx2(ComplexFloat** taps, int k0, int flen, int u,
                                                     float scale, const float* hr,
                                                     const float* hi) {
  const __m256 s = _mm256_set1_ps(scale);
  for (int t = 0; t < flen; ++t) {
    // For U = 32, tap 0 reads row 31 of the lanes, tap 1 row 0 and tap 2 row 1, the same one-frame
    // lead as in estimate_bin.
    const int lag = t == 0 ? u - 1 : t - 1;
    LinalgAvx2_join8(taps[t] + k0, _mm256_mul_ps(_mm256_loadu_ps(hr + lag * kLanes), s),
                     _mm256_mul_ps(_mm256_loadu_ps(hi + lag * kLanes), s));
  }
}
#endif

// Re-estimates the filters of the n (<= kLanes) bins from k0 on, as
// estimate_bin does for each of them.
void estimate_lanes(TwoLevelAEC* aec, int k0, int n) {
  const int u = aec->settings.fft_size;
  const int flen = aec->settings.filter_length;
  const int mics = aec->nummics;
  const int count = u * kLanes;
  float* mod = aec->lanes;
  // These offsets must agree with lanes_floats: mod takes 2 x (mics + 1) parts of count floats, q
  // takes 2 x mics, p takes one and h the rest.
  float* q = mod + 2 * (mics + 1) * count;
  float* p = q + 2 * mics * count;
  float* h = p + count;
  const FFTWrapperKernels fk =
      aec->kernels == LINALG_KERNELS_AVX2 ? FFT_KERNELS_AVX2 : FFT_KERNELS_PORTABLE;
  const float* win = aec->window->data;
#ifdef LINALG_AVX2_BUILD
  // The vector moves touch eight bins at once, so a shorter set, as at the last bins or the end of
  // a block's share, takes the scalar loops. Its arithmetic below still runs in the AVX2 build.
  const bool avx2_lanes = aec->kernels == LINALG_KERNELS_AVX2 && n == kLanes;
#else
  const bool avx2_lanes = false;
#endif
  // Windowed modulation spectra of every microphone and the reference;
  // lanes past n hold zeros.
  for (int ch = 0; ch <= mics; ++ch) {
    const ComplexTensor3* hist = ch < mics ? aec->mic_hist : aec->ref_hist;
    const int c = ch < mics ? ch : 0;
    float* re = mod + 2 * ch * count;
    float* im = re + count;
#ifdef LINALG_AVX2_BUILD
    if (avx2_lanes) {
      window_lanes_avx2(hist, c, k0, win, u, re, im);
      FFTWrapper_cfftLanes(aec->fft, fk, re, im, 0);
      continue;
    }
#endif
    for (int t = 0; t < u; ++t) {
      const ComplexFloat* z = hist->data[t][c] + k0;
      float* r = re + t * kLanes;
      float* i = im + t * kLanes;
      for (int l = 0; l < n; ++l) {
        r[l] = win[t] * z[l].real;
        i[l] = win[t] * z[l].imag;
      }
      // The scratch still holds the previous set of bins, so unused lanes are cleared; the
      // transforms and updates run over them regardless.
      for (int l = n; l < kLanes; ++l) r[l] = i[l] = 0.0f;
    }
    FFTWrapper_cfftLanes(aec->fft, fk, re, im, 0);
  }
  // The estimators of the n bins.
  for (int m = 0; m < mics; ++m) {
    float* qr = q + 2 * m * count;
    float* qi = qr + count;
#ifdef LINALG_AVX2_BUILD
    if (avx2_lanes) {
      gather_lanes_avx2(aec->lane_Q, m, k0, u, qr, qi);
      continue;
    }
#endif
    // Statistics are stored by bin and gathered per set, because the sets do not start at fixed
    // bins: the cursor wraps at a count that need not be a multiple of kLanes.
    for (int f = 0; f < u; ++f) {
      const ComplexFloat* z = aec->lane_Q->data[m][f] + k0;
      for (int l = 0; l < n; ++l) {
        qr[f * kLanes + l] = z[l].real;
        qi[f * kLanes + l] = z[l].imag;
      }
      for (int l = n; l < kLanes; ++l) qr[f * kLanes + l] = qi[f * kLanes + l] = 0.0f;
    }
  }
  for (int f = 0; f < u; ++f) {
    const float* z = aec->lane_P->data[f] + k0;
    if (n == kLanes) {
      std::memcpy(p + f * kLanes, z, sizeof(float) * kLanes);
      continue;
    }
    for (int l = 0; l < n; ++l) p[f * kLanes + l] = z[l];
    for (int l = n; l < kLanes; ++l) p[f * kLanes + l] = 0.0f;
  }
  const float a = aec->settings.forget1;
  const float load = aec->loading;
  float b[kLanes];
  // Lanes past n keep this plain weight; their inputs are zero, so it has no effect.
  for (int l = 0; l < kLanes; ++l) b[l] = 1.0f - aec->settings.forget1;
  if (aec->robust > 0.0f) {
    // Per bin, the energies of the echo estimate with the current echo path
    // (q / (p + loading), as the last update left it) and of the microphone
    // less it, in estimate_bin's order.
    const float* vr = mod + 2 * mics * count;
    const float* vi = vr + count;
    for (int l = 0; l < n; ++l) {
      double echo = 0.0, residual = 0.0;
      for (int f = 0; f < u; ++f) {
        const int i = f * kLanes + l;
        // The echo path is rebuilt from the statistics because h in the scratch belongs to
        // whichever bins were handled last. On a first update q is 0 and so is the echo energy.
        const float inv = 1.0f / (p[i] + load);
        for (int m = 0; m < mics; ++m) {
          const float hr = inv * q[2 * m * count + i];
          const float hi = inv * q[2 * m * count + count + i];
          const float yr = hr * vr[i] - hi * vi[i];
          const float yi = hr * vi[i] + hi * vr[i];
          add_energies(mod[2 * m * count + i], mod[2 * m * count + count + i], yr, yi, &echo,
                       &residual);
        }
      }
      // The weight scales just the new window's share; the old statistics still decay by the full
      // a. With a = 0.8 and a weight of 0.5, b falls from 0.2 to 0.1.
      b[l] *= robust_weight(aec, k0 + l, echo, residual);
    }
  }
#ifdef LINALG_AVX2_BUILD
  if (aec->kernels == LINALG_KERNELS_AVX2) {
    update_lanes_avx2(count, mics, a, b, load, mod, q, p, h);
  } else {
    update_lanes_portable(count, mics, a, b, load, mod, q, p, h);
  }
#else
  update_lanes_portable(count, mics, a, b, load, mod, q, p, h);
#endif
  for (int m = 0; m < mics; ++m) {
    const float* qr = q + 2 * m * count;
    const float* qi = qr + count;
#ifdef LINALG_AVX2_BUILD
    if (avx2_lanes) {
      scatter_lanes_avx2(aec->lane_Q, m, k0, u, qr, qi);
      continue;
    }
#endif
    for (int f = 0; f < u; ++f) {
      ComplexFloat* z = aec->lane_Q->data[m][f] + k0;
      // Writes back n lanes and no more: the bins after them belong to the next set, and at the
      // end of the row there are none.
      for (int l = 0; l < n; ++l) z[l] = ComplexFloat{qr[f * kLanes + l], qi[f * kLanes + l]};
    }
  }
  for (int f = 0; f < u; ++f) {
    float* z = aec->lane_P->data[f] + k0;
    if (n == kLanes) {
      std::memcpy(z, p + f * kLanes, sizeof(float) * kLanes);
      continue;
    }
    for (int l = 0; l < n; ++l) z[l] = p[f * kLanes + l];
  }
  // Echo path per modulation frequency -> taps over frames.
  const float scale = 1.0f / static_cast<float>(u);
  for (int m = 0; m < mics; ++m) {
    float* hr = h + 2 * m * count;
    float* hi = hr + count;
    // Overwrites h with time-domain taps. This inverse leaves out the factor 1 / U, which is why
    // the taps are multiplied by scale below, unlike those from FFTWrapper_cifft in estimate_bin.
    FFTWrapper_cfftLanes(aec->fft, fk, hr, hi, 1);
    ComplexFloat** taps = BlockMixer_filter(aec->mixer, m, 0)->data;
#ifdef LINALG_AVX2_BUILD
    if (avx2_lanes) {
      taps_lanes_avx2(taps, k0, flen, u, scale, hr, hi);
      continue;
    }
#endif
    for (int l = 0; l < n; ++l) {
      const int k = k0 + l;
      taps[0][k] = ComplexFloat{hr[(u - 1) * kLanes + l] * scale, hi[(u - 1) * kLanes + l] * scale};
      for (int t = 1; t < flen; ++t) {
        taps[t][k] =
            ComplexFloat{hr[(t - 1) * kLanes + l] * scale, hi[(t - 1) * kLanes + l] * scale};
      }
    }
  }
}

}  // namespace

// Turns raw parameters into settings without allocating or failing. Out-of-range lengths are
// capped here, and TwoLevelAEC_initWith refuses them separately.
void TwoLevelAEC_settings(const TwoLevelAEC_Params* params, TwoLevelAEC_Settings* out) {
  // Truncation toward zero; values out of the int range (and NaN) are
  // brought into it first.
  float mode = params->mode;
  // The negated test also catches NaN, whose conversion to int would be undefined.
  if (!(mode > -1e9f)) mode = 0.0f;
  if (mode > 1e9f) mode = 1e9f;
  int m = static_cast<int>(mode);
  // A mode below 1, including the 0 that replaced NaN, selects 116: two levels and an interval
  // code of 16.
  if (m < 1) m = 116;
  out->two_levels = m > 100 ? 1 : 0;
  // Above 100 the hundreds just switch the second level on: 105 leaves 5, and 200 leaves 0, which
  // update_interval turns into 1. Exactly 100 remains single-level with an interval of 20.
  if (out->two_levels) m %= 100;
  out->update_interval = update_interval(m, params->numbins);
  out->bins_per_block = params->numbins / out->update_interval;
  // The division rounds down: 257 bins at interval 16 give 16 per block, so a round takes slightly
  // more than 16 blocks. With fewer bins than the interval it gives 0, and the cursor would stand
  // still without this minimum.
  if (out->bins_per_block < 1) out->bins_per_block = 1;

  const int64_t taps = params->aec_power == 0 ? 16 : params->aec_power;
  const int64_t u = fft_size_for(taps);
  out->fft_size = static_cast<int>(u < kMaxFftSize ? u : kMaxFftSize);
  // One tap more than requested, for the lag of -1 that the one-block delay of the microphone
  // makes usable.
  out->filter_length = static_cast<int>(taps + 1 < kMaxFftSize ? taps + 1 : kMaxFftSize);

  float forget = params->forget;
  if (!(forget > 0.0f)) forget = out->two_levels ? 0.85f : 0.8f;
  if (forget > 1.0f) forget = 1.0f;
  out->forget1 = forget;
  out->forget2 = out->two_levels ? 0.9f : 0.995f;
  // Decibels to an amplitude factor: 20 dB gives 10, and 0 dB gives exactly 1, which lets
  // TwoLevelAEC_process skip the multiplication.
  out->linear_gain = static_cast<float>(std::sqrt(std::pow(10.0, params->gain / 10.0)));
}

namespace {

// Clears the pointers after freeing because the object lives on: a null od_est is what marks the
// stage as off, and TwoLevelAEC_setOverdrive may call this repeatedly.
void free_overdrive(TwoLevelAEC* aec) {
  ComplexMatrix_free(aec->od_frame);
  BlockMixer_free(aec->od_mixer);
  AuxIVAAEC_free(aec->od_est);
  ComplexMatrix_free(aec->od_filtered);
  ComplexMatrix_free(aec->od_echo);
  ComplexMatrix_free(aec->od_out);
  aec->od_frame = nullptr;
  aec->od_mixer = nullptr;
  aec->od_est = nullptr;
  aec->od_filtered = nullptr;
  aec->od_echo = nullptr;
  aec->od_out = nullptr;
}

// The overdrive stage on one block: the filtered overdrive reference, times
// the gains of the last block, leaves the residual and joins the echo.
void process_overdrive(TwoLevelAEC* aec, ComplexMatrix* residual, ComplexMatrix* echo) {
  // od_mixer was built from the main mixer, so the overdrive reference goes through the echo
  // filters and arrives as one row, matching the single reference od_est expects.
  BlockMixer_process(aec->od_mixer, aec->od_frame, aec->od_filtered);
  AuxIVAAEC_process(aec->od_est, residual, aec->od_filtered, aec->od_out, aec->od_echo);
  // The estimator writes to a buffer of its own, so the residual stays intact as its input and is
  // replaced only afterwards.
  ComplexMatrix_copy(aec->od_out, residual);
  BLAS_add_cmcm(echo, aec->od_echo, echo);
}

}  // namespace

int TwoLevelAEC_init(const TwoLevelAEC_Params* params, TwoLevelAEC** out) {
  return TwoLevelAEC_initWith(params, LinalgCpu_bestKernels(), out);
}

int TwoLevelAEC_initWith(const TwoLevelAEC_Params* params, LinalgKernels kernels,
                         TwoLevelAEC** out) {
  LINALG_ASSERT(params->nummics > 0);
  LINALG_ASSERT(params->numrefs > 0);
  LINALG_ASSERT(params->numbins > 0);
  LINALG_ASSERT(params->aec_power >= 0);
  TwoLevelAEC_Settings settings;
  TwoLevelAEC_settings(params, &settings);
  // Tested on the uncapped size: 262144 taps give U = 524288 and pass, one more gives 1048576 and
  // is refused.
  if (fft_size_for(params->aec_power == 0 ? 16 : params->aec_power) >= kMaxFftSize) {
    return RET_NO_MEMORY;
  }
  TwoLevelAEC* aec = static_cast<TwoLevelAEC*>(std::calloc(1, sizeof(TwoLevelAEC)));
  if (aec == nullptr) return RET_NO_MEMORY;
  aec->nummics = params->nummics;
  aec->numrefs = params->numrefs;
  aec->numbins = params->numbins;
  aec->settings = settings;
  // Must be settled before init_parts, which chooses its buffers by it.
  aec->kernels = LinalgCpu_available(kernels);
  aec->loading = kAuxIVAAECLoading;
  const int rc = init_parts(aec);
  if (rc != RET_OK) {
    TwoLevelAEC_free(aec);
    return rc;
  }
  *out = aec;
  return RET_OK;
}

// Accepts null and partly built objects, as init_parts leaves them after a failure.
void TwoLevelAEC_free(TwoLevelAEC* aec) {
  if (aec == nullptr) return;
  ComplexTensor3_free(aec->mic_hist);
  ComplexTensor3_free(aec->ref_hist);
  ComplexVector_free(aec->work);
  ComplexVector_free(aec->rowview);
  ComplexMatrix_free(aec->mic_mod);
  ComplexMatrix_free(aec->ref_mod);
  Vector_free(aec->window);
  FFTWrapper_free(aec->fft);
  if (aec->est != nullptr) {
    // The first estimator owns the shared forgetting vectors: free it last.
    for (int k = aec->numbins - 1; k >= 0; --k) AuxIVAAEC_free(aec->est[k]);
    std::free(aec->est);
  }
  BlockMixer_free(aec->mixer);
  AuxIVAAEC_free(aec->second);
  ComplexMatrix_free(aec->prev_mic);
  ComplexMatrix_free(aec->prev_ref);
  ComplexMatrix_free(aec->echo1);
  ComplexMatrix_free(aec->residual);
  ComplexTensor3_free(aec->lane_Q);
  Matrix_free(aec->lane_P);
  std::free(aec->lanes);
  std::free(aec->updates);
  free_overdrive(aec);
  std::free(aec);
}

// Forgets the learned statistics but keeps the histories, the cursor and the mixer's taps, so a
// bin goes on filtering with its old taps until its turn comes. The overdrive estimator is not
// reset.
void TwoLevelAEC_restart(TwoLevelAEC* aec) {
  if (aec->est != nullptr) {
    for (int k = 0; k < aec->numbins; ++k) AuxIVAAEC_reset(aec->est[k]);
  }
  if (aec->second != nullptr) AuxIVAAEC_reset(aec->second);
  if (aec->lane_Q != nullptr) ComplexTensor3_fill(aec->lane_Q, 0.0f, 0.0f);
  if (aec->lane_P != nullptr) Matrix_fill(aec->lane_P, 0.0f);
  // Marks the warm-up as done, so robust weighting, if on, applies from the first re-estimation
  // after a restart.
  for (int k = 0; k < aec->numbins; ++k) aec->updates[k] = kTwoLevelAECRobustWarmUp;
}

// Restarts twice: at once, to drop statistics of the old alignment, and again when the history has
// been refilled, to drop what was learned from windows mixing both alignments. A further call
// begins the countdown anew.
void TwoLevelAEC_realign(TwoLevelAEC* aec, int straddling) {
  LINALG_ASSERT(straddling >= 0);
  TwoLevelAEC_restart(aec);
  // With U = 32 and straddling = 2, the second restart falls in the 34th TwoLevelAEC_process call,
  // when the history holds frames 3 to 34 and both straddling frames have left it.
  aec->realign_left = aec->settings.fft_size + straddling;
}

int TwoLevelAEC_setOverdrive(TwoLevelAEC* aec, float forget) {
  LINALG_ASSERT(forget > 0.0f && forget < 1.0f);
  LINALG_ASSERT(aec->nummics == 1);
  // Releases an earlier stage first, so pointers from TwoLevelAEC_overdriveFrame end here. If a
  // later allocation fails, the canceller goes on without the stage.
  free_overdrive(aec);
  const int bins = aec->numbins;
  int rc = ComplexMatrix_init(aec->numrefs, bins, 0, &aec->od_frame);
  if (rc == RET_OK) rc = BlockMixer_initShared(aec->mixer, &aec->od_mixer);
  if (rc == RET_OK) rc = AuxIVAAEC_init(nullptr, 1, 1, bins, 1, &aec->od_est, forget);
  if (rc == RET_OK) rc = ComplexMatrix_init(1, bins, 0, &aec->od_filtered);
  if (rc == RET_OK) rc = ComplexMatrix_init(1, bins, 0, &aec->od_echo);
  if (rc == RET_OK) rc = ComplexMatrix_init(1, bins, 0, &aec->od_out);
  if (rc != RET_OK) {
    free_overdrive(aec);
    return RET_NO_MEMORY;
  }
  AuxIVAAEC_setKernels(aec->od_est, aec->kernels);
  AuxIVAAEC_setLoading(aec->od_est, aec->loading * kTwoLevelAECOverdriveLoading);
  return RET_OK;
}

// The caller fills this frame before each TwoLevelAEC_process; it is null while no overdrive stage
// is set.
ComplexMatrix* TwoLevelAEC_overdriveFrame(const TwoLevelAEC* aec) { return aec->od_frame; }

void TwoLevelAEC_setRobust(TwoLevelAEC* aec, float ratio) {
  LINALG_ASSERT(ratio >= 0.0f && ratio <= 100.0f);
  aec->robust = ratio;
}

// Passes the value to the estimators that exist. The lanes build has none per bin and reads
// aec->loading at its next update instead.
void TwoLevelAEC_setLoading(TwoLevelAEC* aec, float loading) {
  LINALG_ASSERT(loading > 0.0f);
  aec->loading = loading;
  if (aec->est != nullptr) {
    for (int k = 0; k < aec->numbins; ++k) AuxIVAAEC_setLoading(aec->est[k], loading);
  }
  if (aec->second != nullptr) AuxIVAAEC_setLoading(aec->second, loading);
  if (aec->od_est != nullptr) {
    // Scaled as in TwoLevelAEC_setOverdrive, so the two setters can be called in either order.
    AuxIVAAEC_setLoading(aec->od_est, loading * kTwoLevelAECOverdriveLoading);
  }
}

int TwoLevelAEC_numMics(const TwoLevelAEC* aec) { return aec->nummics; }
int TwoLevelAEC_numRefs(const TwoLevelAEC* aec) { return aec->numrefs; }
int TwoLevelAEC_numBins(const TwoLevelAEC* aec) { return aec->numbins; }
// The output belongs to the microphone frame before the one just passed in.
int TwoLevelAEC_delayBlocks(const TwoLevelAEC*) { return 1; }
ComplexMatrix* TwoLevelAEC_filter(const TwoLevelAEC* aec, int m, int r) {
  return BlockMixer_filter(aec->mixer, m, r);
}

void TwoLevelAEC_process(TwoLevelAEC* aec, const TwoLevelAEC_Data* data) {
  const TwoLevelAEC* this1 = aec;
  LINALG_ASSERT(data->mic->numrows == this1->nummics && data->mic->numcols == this1->numbins);
  LINALG_ASSERT(data->ref->numrows == this1->numrefs && data->ref->numcols == this1->numbins);
  LINALG_ASSERT(data->nearend->numrows == this1->nummics &&
                data->nearend->numcols == this1->numbins);
  LINALG_ASSERT(data->echo->numrows == this1->nummics && data->echo->numcols == this1->numbins);
  // Lasts until the function returns. In silence the recursive averages decay towards zero, where
  // denormal arithmetic would be slow.
  FlushDenormals flush;
  const int u = aec->settings.fft_size;

  // 1. Newest frames last; the oldest drops out.
  ComplexTensor3_shiftIn(aec->mic_hist, 2, data->mic);
  ComplexTensor3_shiftIn(aec->ref_hist, 2, data->ref);
  // Counted after the shift, so the frame just received is included, and before the re-estimation,
  // so this block's bins already start from cleared statistics.
  if (aec->realign_left > 0 && --aec->realign_left == 0) TwoLevelAEC_restart(aec);

  // 2. Re-estimate the next share of the bins.
  if (uses_lanes(aec)) {
    // Splits the block's share into sets that stop at the last bin. With 257 bins, 16 per block
    // and the cursor at 256, the sets are 1, 8 and 7 bins, after which the cursor stands at 15.
    for (int left = aec->settings.bins_per_block; left > 0;) {
      int n = aec->numbins - aec->cursor;
      if (n > left) n = left;
      if (n > kLanes) n = kLanes;
      estimate_lanes(aec, aec->cursor, n);
      aec->cursor = (aec->cursor + n) % aec->numbins;
      left -= n;
    }
  } else {
    for (int n = 0; n < aec->settings.bins_per_block; ++n) {
      estimate_bin(aec, aec->cursor);
      aec->cursor = (aec->cursor + 1) % aec->numbins;
    }
  }

  // 3. Filter every bin; clean the microphone frame one block old.
  ComplexTensor3_horizontalSlice(aec->mic_hist, u - 2, aec->prev_mic);
  if (!aec->settings.two_levels) {
    BlockMixer_process(aec->mixer, data->ref, data->echo);
    BLAS_subtract_cmcm(aec->prev_mic, data->echo, data->nearend);
    // Here the outputs serve as residual and echo, so the stage updates them in place.
    if (aec->od_est != nullptr) process_overdrive(aec, data->nearend, data->echo);
  } else {
    BlockMixer_process(aec->mixer, data->ref, aec->echo1);
    BLAS_subtract_cmcm(aec->prev_mic, aec->echo1, aec->residual);
    if (aec->od_est != nullptr) process_overdrive(aec, aec->residual, aec->echo1);
    ComplexTensor3_horizontalSlice(aec->ref_hist, u - 2, aec->prev_ref);
    // Runs on the reference frame one block old, the same age as the residual; the mixer above
    // takes the newest one because its tap 0 covers that lead.
    AuxIVAAEC_process(aec->second, aec->residual, aec->prev_ref, data->nearend, data->echo);
    // The reported echo is the sum of what both levels removed, including the overdrive share
    // already added to echo1.
    BLAS_add_cmcm(data->echo, aec->echo1, data->echo);
  }

  // 4. Output gain.
  if (aec->settings.linear_gain != 1.0f) {
    // Applied to the near end alone; the echo output keeps its level.
    BLAS_multiply_scm(data->nearend, data->nearend, aec->settings.linear_gain);
  }
}
