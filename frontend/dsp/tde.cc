#include "frontend/dsp/tde.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frontend/linalg/BLAS.h"
#include "frontend/linalg/fft_wrapper.h"
#include "frontend/linalg/linalg_assert.h"
#include "frontend/linalg/linalg_types.h"

// ---- DelayedBuffer -----------------------------------------------------------

struct DelayedBuffer {
  int numchs;
  int blocksize;
  int capacity;   // largest delay
  int delay;      // current delay in samples
  int length;     // ring length per channel: blocksize + capacity
  int writepos;   // next write slot, shared by the channels
  int16_t* ring;  // numchs rings of length samples
};

int DelayedBuffer_init(int numchs, int blocksize, int capacity, DelayedBuffer** out) {
  LINALG_ASSERT(numchs > 0);
  LINALG_ASSERT(blocksize > 0);
  LINALG_ASSERT(capacity > 0);
  DelayedBuffer* db = static_cast<DelayedBuffer*>(std::calloc(1, sizeof(DelayedBuffer)));
  if (db == nullptr) return RET_NO_MEMORY;
  db->numchs = numchs;
  db->blocksize = blocksize;
  db->capacity = capacity;
  db->length = blocksize + capacity;
  db->ring = static_cast<int16_t*>(
      std::calloc(static_cast<size_t>(numchs) * static_cast<size_t>(db->length), sizeof(int16_t)));
  if (db->ring == nullptr) {
    std::free(db);
    return RET_NO_MEMORY;
  }
  *out = db;
  return RET_OK;
}

void DelayedBuffer_free(DelayedBuffer* this1) {
  if (this1 == nullptr) return;
  std::free(this1->ring);
  std::free(this1);
}

int DelayedBuffer_numChannels(const DelayedBuffer* this1) { return this1->numchs; }
int DelayedBuffer_blockSize(const DelayedBuffer* this1) { return this1->blocksize; }
int DelayedBuffer_capacity(const DelayedBuffer* this1) { return this1->capacity; }
int DelayedBuffer_getDelay(const DelayedBuffer* this1) { return this1->delay; }

void DelayedBuffer_setDelay(DelayedBuffer* this1, int delay) {
  LINALG_ASSERT(delay >= 0 && delay <= this1->capacity);
  this1->delay = delay;
}

namespace {

// Copies n samples (n <= len) into a ring of len samples from position p,
// wrapping.
void RingWrite(int16_t* ring, int len, int p, const int16_t* x, int n) {
  const int first = std::min(n, len - p);
  std::memcpy(ring + p, x, static_cast<size_t>(first) * sizeof(int16_t));
  std::memcpy(ring, x + first, static_cast<size_t>(n - first) * sizeof(int16_t));
}

void RingRead(const int16_t* ring, int len, int p, int16_t* x, int n) {
  const int first = std::min(n, len - p);
  std::memcpy(x, ring + p, static_cast<size_t>(first) * sizeof(int16_t));
  std::memcpy(x + first, ring, static_cast<size_t>(n - first) * sizeof(int16_t));
}

}  // namespace

void DelayedBuffer_process(DelayedBuffer* this1, int16_t* block) {
  const int n = this1->blocksize;
  const int len = this1->length;
  const int w = this1->writepos;
  const int r = (w - this1->delay + len) % len;
  for (int c = 0; c < this1->numchs; ++c) {
    int16_t* ring = this1->ring + static_cast<size_t>(c) * len;
    int16_t* x = block + static_cast<size_t>(c) * n;
    // The block is written before it is read: a delay below the block size
    // reads samples of this block.
    RingWrite(ring, len, w, x, n);
    RingRead(ring, len, r, x, n);
  }
  this1->writepos = (w + n) % len;
}

// ---- TDE ---------------------------------------------------------------------

namespace {

constexpr int kMinLag = -81;  // estimates above this are ignored
constexpr int kMinMove = 81;  // the applied lag moves only by this much or more
constexpr double kEnergyFloor = 0.01;
constexpr float kSmooth = 0.6f;  // cross-spectrum smoothing
constexpr float kMagFloor = 1e-6f;

}  // namespace

struct TDE {
  int nummics;
  int numrefs;
  int blocksize;
  int mode;
  int fixed;                  // F
  DelayedBuffer* fixed_line;  // microphones (F > 0) or references (F < 0)
  // Estimation (mode 2).
  int range;          // D
  int fftsize;        // N
  int cycle;          // K
  int ringsize;       // L
  FFTWrapper* fft;    // forward transforms, run in steps
  FFTWrapper* ifft;   // the inverse, run in steps
  Vector* window;     // N: 2^-15 sqrt-Hann
  int16_t* mic_ring;  // L
  int16_t* ref_ring;  // L
  int writepos;
  int readpos;
  ComplexVector* mic_spec;  // N/2 packed
  ComplexVector* ref_spec;
  ComplexVector* cross;  // smoothed cross-spectrum S
  ComplexVector* phat;   // S / |S|
  int counter;           // block of the cycle
  int cursor;            // next bin to update
  int* balance;          // bins per block of the cycle (K)
  double energy;         // E
  int raw_lag;
  int applied_lag;
  int min_move;             // after the first, the applied lag moves only by this much or more
  int confirm;              // estimates in a row that a move needs (after the first)
  int run_lag;              // the last estimate of the current run
  int run_count;            // estimates in the run (0: none)
  bool settled;             // with confirmations: an estimate found the fixed alignment itself
  float old_share;          // a move waits while the applied lag keeps this share of the peak
  bool in_range;            // a peak beyond the search range D is no estimate
  bool applied_holds;       // the applied lag keeps old_share of the last peak's correlation
  DelayedBuffer* mic_line;  // adaptive, capacity N/2
  DelayedBuffer* ref_line;
  Vector* frame;      // N floats of scratch: the windowed microphone ring
  Vector* corr;       // N floats of scratch: correlation
  Vector* ref_frame;  // N: the windowed reference ring, kept until its transform begins
  // Spreading of the transforms (the results are those of doing each at
  // once where the cycle needs it). A cycle's work, in the order it must
  // run: the inverse's steps and the peak search (after the bins of block
  // K-2, before the estimate of block 0), then the forward transforms of
  // the windows that completed with block K-1, the microphone's and then
  // the reference's (before the bins of block 1). work[] cuts that sequence
  // into the blocks K-2, K-1, 0 and 1 so that their loads come out even;
  // the windows are taken at block K-1, before the ring takes new samples.
  int inverse_steps;
  int forward_steps;     // of one transform
  int work[4];           // first item of blocks K-1, 0 and 1, and the sequence's length
  bool inverse_pending;  // the estimate's inverse has begun
  int inverse_next;      // next item: inverse step, or the peak search at inverse_steps
  bool peak_pending;     // peak_lag awaits the estimate of block 0
  int peak_lag;
  bool forward_pending;  // the forward transforms of a window are under way
  int forward_next;      // microphone steps, then the reference's
};

namespace {

// Bins of the N/2 cross-spectrum spread over blocks 1 ... K-2 of a cycle.
void FillBalance(int* balance, int k, int bins) {
  std::fill(balance, balance + k, 0);
  const int a = k - 2;
  const int base = bins / a;
  const int rem = bins % a;
  int acc = 0;
  int given = 0;
  for (int j = 1; j <= k - 3; ++j) {
    int count = base;
    acc += rem;  // running sum of the fractional parts, in units of 1/a
    if (acc >= a) {
      ++count;
      acc -= a;
    }
    balance[j] = count;
    given += count;
  }
  balance[k - 2] = bins - given;
}

// Relative costs of the spread work, as measured inside the estimator's
// cycle (tenths of a microsecond for N = 16384 on an x86-64 processor with
// AVX2; the cut only needs their proportions, and every one of them grows
// with N as the bins do): the forward steps (the first stage reads the
// interleaved samples, the first radix-4 stages run the strided
// butterflies, the last step splits the spectrum), the inverse steps (the
// first merges the spectrum), the peak search, one window and one
// cross-spectrum bin.
double ForwardStepCost(int step, int steps) {
  if (steps == 1) return 110.0;
  if (step == 0) return 20.0;
  if (step == steps - 1) return 21.0;
  return step <= 2 ? 14.0 : 10.0;
}
double InverseStepCost(int step, int steps) {
  if (steps == 1) return 130.0;
  if (step == 0) return 32.0;
  if (step == 1) return 20.0;
  return step <= 3 ? 17.0 : 12.0;
}
constexpr double kPeakCost = 19.0;
constexpr double kWindowCost = 16.0;
constexpr double kBinCost = 108.0 / 8192.0;

// Cuts the cycle's sequence of work (inverse steps, the peak search, the
// microphone's forward steps, the reference's) into the blocks K-2, K-1, 0
// and 1: work[0] ... work[2] are the first items of blocks K-1, 0 and 1,
// work[3] the sequence's length. The inverse and the peak search end by
// block K-1 (the peak search right after the last step: the correlation is
// scratch), the microphone's first forward step runs in block K-1 (its
// window is scratch too) and the forward transforms end before the bins of
// block 1. Of the cuts, the one with the lightest heaviest block (then the
// smallest sum of squares, then the first) is taken.
void FillWork(TDE* t) {
  const int k = t->cycle;
  const int inv = t->inverse_steps + 1;  // with the peak search
  const int total = inv + 2 * t->forward_steps;
  const double scale = t->fftsize / 16384.0;
  double prefix[64] = {0.0};
  LINALG_ASSERT(total < 64);
  for (int i = 0; i < total; ++i) {
    double c = kPeakCost;
    if (i < t->inverse_steps) c = InverseStepCost(i, t->inverse_steps);
    if (i >= inv) c = ForwardStepCost((i - inv) % t->forward_steps, t->forward_steps);
    prefix[i + 1] = prefix[i] + c * scale;
  }
  auto cost = [&prefix](int a, int b) { return prefix[b] - prefix[a]; };
  const double bins_first = kBinCost * t->balance[1];
  const double bins_last = kBinCost * t->balance[k - 2];
  const double windows = 2.0 * kWindowCost * scale;
  double best_max = 0.0, best_sq = 0.0;
  bool found = false;
  for (int a = 0; a <= inv; ++a) {
    if (a == inv - 1) continue;  // the peak search follows the last step
    for (int b = inv + 1; b <= total; ++b) {
      for (int c = b; c <= total; ++c) {
        double loads[4] = {bins_last + cost(0, a), windows + cost(a, b), cost(b, c),
                           bins_first + cost(c, total)};
        if (k == 3) {  // blocks K-2 and 1 are one block
          loads[0] += loads[3] - bins_first;
          loads[3] = loads[0];
        }
        const double heaviest = *std::max_element(loads, loads + 4);
        double sq = 0.0;
        for (double l : loads) sq += l * l;
        if (!found || heaviest < best_max - 1e-9 ||
            (heaviest < best_max + 1e-9 && sq < best_sq - 1e-9)) {
          found = true;
          best_max = heaviest;
          best_sq = sq;
          t->work[0] = a;
          t->work[1] = b;
          t->work[2] = c;
        }
      }
    }
  }
  t->work[3] = total;
}

int16_t Mix(const int16_t* block, int channels, int n, int i) {
  int sum = 0;
  for (int c = 0; c < channels; ++c) sum += block[c * n + i];
  return static_cast<int16_t>(sum / channels);
}

// frame = window * ring[start ... start + N) with wrapping at len: two
// contiguous stretches.
void Windowed(const int16_t* ring, int len, int start, const Vector* window, Vector* frame) {
  const int n = frame->size;
  const int first = std::min(n, len - start);
  const float* __restrict w = window->data;
  float* __restrict f = frame->data;
  const int16_t* __restrict a = ring + start;
  for (int i = 0; i < first; ++i) f[i] = w[i] * static_cast<float>(a[i]);
  for (int i = first; i < n; ++i) f[i] = w[i] * static_cast<float>(ring[i - first]);
}

// Runs the inverse's steps and the peak search from inverse_next up to (not
// including) `end`.
void InverseWork(TDE* t, int end) {
  for (; t->inverse_pending && t->inverse_next < end; ++t->inverse_next) {
    if (t->inverse_next < t->inverse_steps) {
      FFTWrapper_rifftStep(t->ifft, t->phat, t->corr, t->inverse_next);
      continue;
    }
    const int half = t->fftsize / 2;
    int m = -1;
    float peak = 0.0f;
    BLAS_max_fv(t->corr->data, t->corr->size, &m, &peak);
    if (!(peak > 0.0f)) m = 0;
    if (m > half) m -= t->fftsize;
    t->peak_lag = m;
    // Whether the applied lag's own correlation (the largest within 80
    // samples of it) still holds the share of the peak, for a move that must
    // wait until the echo has left it (the correlation is scratch after this
    // block). N is a power of two: the mask wraps negative lags.
    t->applied_holds = false;
    if (t->old_share > 0.0f && peak > 0.0f) {
      float applied = 0.0f;
      for (int k = -(kMinMove - 1); k < kMinMove; ++k) {
        applied = std::max(applied, t->corr->data[(t->applied_lag + k) & (t->fftsize - 1)]);
      }
      t->applied_holds = applied >= t->old_share * peak;
    }
    t->peak_pending = true;
    t->inverse_pending = false;
  }
}

// Runs the forward steps from forward_next up to (not including) `end`, in
// the cycle's sequence (after the inverse's items): the microphone's window
// (in frame), then the reference's (in ref_frame).
void ForwardWork(TDE* t, int end) {
  const int steps = t->forward_steps;
  for (; t->forward_pending && t->forward_next < end; ++t->forward_next) {
    const int j = t->forward_next - (t->inverse_steps + 1);
    if (j < steps) {
      FFTWrapper_rfftStep(t->fft, t->frame, t->mic_spec, j);
    } else {
      FFTWrapper_rfftStep(t->fft, t->ref_frame, t->ref_spec, j - steps);
    }
    if (j + 1 == 2 * steps) t->forward_pending = false;
  }
}

// At block K-2, after its bins: E and the normalised spectrum are final for
// this cycle (blocks K-1 and 0 update no bins), so the estimate's test can
// run here and the inverse begin.
void BeginInverse(TDE* t) {
  const int half = t->fftsize / 2;
  if (!(t->energy / half >= kEnergyFloor)) return;
  t->inverse_pending = true;
  t->inverse_next = 0;
}

// At block 0: the decision on the peak found at the end of the inverse.
void Estimate(TDE* t) {
  if (t->peak_pending) {
    t->peak_pending = false;
    const int half = t->fftsize / 2;
    const int m = t->peak_lag;
    t->raw_lag = m;
    // Above -81, or (in_range) beyond the search range: no echo lag found,
    // the run goes on.
    const bool lag = m <= kMinLag && !(t->in_range && m < -t->range);
    // With confirmations, a peak less than 81 samples behind the fixed
    // alignment while no lag is applied is an estimate of the applied lag:
    // the echo arrives just after the fixed delay. It ends a run, and later
    // moves need the confirmations as moves after the first do, so that a
    // lone estimate elsewhere is not taken as the first. (A peak at 0 itself
    // is what the first windows give, half of them still silent.)
    if (m > kMinLag && m < 0 && t->applied_lag == 0 && t->confirm > 1) {
      t->settled = true;
      t->run_count = 0;
    }
    // The first estimate is taken as it comes (0 is never an applied lag).
    const bool first = t->applied_lag == 0 && !t->settled;
    const int min_move = first ? kMinMove : t->min_move;
    bool move = lag && std::abs(m - t->applied_lag) >= min_move;
    if (lag && !move) {
      t->run_count = 0;
    } else if (move && !first && t->confirm > 1) {
      const bool continues = t->run_count > 0 && std::abs(m - t->run_lag) < kMinMove;
      t->run_count = continues ? t->run_count + 1 : 1;
      t->run_lag = m;
      move = t->run_count >= t->confirm;
    }
    // A lag the echo still reaches is not left for another peak (a far end
    // that repeats itself, or double talk, can raise one): the move waits,
    // its run going on, until the applied lag's correlation falls below the
    // share of the new peak.
    if (move && !first && t->applied_holds) move = false;
    if (move) {
      t->run_count = 0;
      t->applied_lag = m;
      DelayedBuffer_setDelay(t->ref_line, std::min(half, -m));
      DelayedBuffer_setDelay(t->mic_line, 0);
    }
  }
  t->energy = 0.0;
}

// One bin of the cross-spectrum update: S = 0.6 S + 0.4 conj(X) Y, its
// squared magnitude, and S / |S| (0 below the floor).
inline float UpdateBin(const float* x, const float* y, float* s, float* u) {
  const float pr = x[0] * y[0] + x[1] * y[1];
  const float pi = x[0] * y[1] - x[1] * y[0];
  const float sr = kSmooth * s[0] + (1.0f - kSmooth) * pr;
  const float si = kSmooth * s[1] + (1.0f - kSmooth) * pi;
  s[0] = sr;
  s[1] = si;
  const float mag2 = sr * sr + si * si;
  const float mag = std::sqrt(mag2);
  if (mag < kMagFloor) {
    u[0] = 0.0f;
    u[1] = 0.0f;
  } else {
    u[0] = sr / mag;
    u[1] = si / mag;
  }
  return mag2;
}

// The bins of this block. The packed bin 0 (DC, Nyquist) is treated as one
// complex value. The arithmetic runs four bins at a time where the processor
// has SSE2 (the same operations in the same order, so the same bits); the
// energy is then summed in double precision bin by bin, in bin order.
void UpdateBins(TDE* t, int count) {
  const int begin = t->cursor;
  const float* x = &t->mic_spec->data[begin].real;
  const float* y = &t->ref_spec->data[begin].real;
  float* s = &t->cross->data[begin].real;
  float* u = &t->phat->data[begin].real;
  float* mag2s = t->corr->data;  // scratch: not in use between estimates
  int j = 0;
#if defined(__SSE2__)
  const __m128 smooth = _mm_set1_ps(kSmooth), rest = _mm_set1_ps(1.0f - kSmooth);
  const __m128 mag_floor = _mm_set1_ps(kMagFloor), one = _mm_set1_ps(1.0f);
  for (; j + 4 <= count; j += 4) {
    const __m128 x01 = _mm_loadu_ps(x + 2 * j), x23 = _mm_loadu_ps(x + 2 * j + 4);
    const __m128 y01 = _mm_loadu_ps(y + 2 * j), y23 = _mm_loadu_ps(y + 2 * j + 4);
    const __m128 s01 = _mm_loadu_ps(s + 2 * j), s23 = _mm_loadu_ps(s + 2 * j + 4);
    const __m128 xr = _mm_shuffle_ps(x01, x23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 xi = _mm_shuffle_ps(x01, x23, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 yr = _mm_shuffle_ps(y01, y23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 yi = _mm_shuffle_ps(y01, y23, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 s0r = _mm_shuffle_ps(s01, s23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 s0i = _mm_shuffle_ps(s01, s23, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 pr = _mm_add_ps(_mm_mul_ps(xr, yr), _mm_mul_ps(xi, yi));
    const __m128 pi = _mm_sub_ps(_mm_mul_ps(xr, yi), _mm_mul_ps(xi, yr));
    const __m128 sr = _mm_add_ps(_mm_mul_ps(smooth, s0r), _mm_mul_ps(rest, pr));
    const __m128 si = _mm_add_ps(_mm_mul_ps(smooth, s0i), _mm_mul_ps(rest, pi));
    _mm_storeu_ps(s + 2 * j, _mm_unpacklo_ps(sr, si));
    _mm_storeu_ps(s + 2 * j + 4, _mm_unpackhi_ps(sr, si));
    const __m128 mag2 = _mm_add_ps(_mm_mul_ps(sr, sr), _mm_mul_ps(si, si));
    _mm_storeu_ps(mag2s + j, mag2);
    const __m128 mag = _mm_sqrt_ps(mag2);
    const __m128 small = _mm_cmplt_ps(mag, mag_floor);
    const __m128 d = _mm_or_ps(_mm_and_ps(small, one), _mm_andnot_ps(small, mag));
    const __m128 ur = _mm_andnot_ps(small, _mm_div_ps(sr, d));
    const __m128 ui = _mm_andnot_ps(small, _mm_div_ps(si, d));
    _mm_storeu_ps(u + 2 * j, _mm_unpacklo_ps(ur, ui));
    _mm_storeu_ps(u + 2 * j + 4, _mm_unpackhi_ps(ur, ui));
  }
#endif
  for (; j < count; ++j) mag2s[j] = UpdateBin(x + 2 * j, y + 2 * j, s + 2 * j, u + 2 * j);
  double energy = t->energy;
  for (j = 0; j < count; ++j) energy += mag2s[j];
  t->energy = energy;
  t->cursor = begin + count;
}

}  // namespace

int TDE_init(int nummics, int numrefs, int blocksize, int fixed, int range, TDE** out) {
  LINALG_ASSERT(nummics > 0);
  LINALG_ASSERT(numrefs >= 0);
  LINALG_ASSERT(blocksize > 0);
  TDE* t = static_cast<TDE*>(std::calloc(1, sizeof(TDE)));
  if (t == nullptr) return RET_NO_MEMORY;
  t->nummics = nummics;
  t->numrefs = numrefs;
  t->blocksize = blocksize;
  t->fixed = fixed;
  t->min_move = kMinMove;
  t->confirm = 1;
  if (numrefs == 0 || (fixed == 0 && range < 0)) {
    t->mode = 0;
    *out = t;
    return RET_OK;
  }
  t->mode = range < 0 ? 1 : 2;
  int code = RET_OK;
  if (fixed > 0) {
    code = DelayedBuffer_init(nummics, blocksize, fixed, &t->fixed_line);
    if (code == RET_OK) DelayedBuffer_setDelay(t->fixed_line, fixed);
  } else if (fixed < 0) {
    code = DelayedBuffer_init(numrefs, blocksize, -fixed, &t->fixed_line);
    if (code == RET_OK) DelayedBuffer_setDelay(t->fixed_line, -fixed);
  }
  if (code == RET_OK && t->mode == 2) {
    int d = range > 0 ? range : 16000;
    d = d / blocksize * blocksize;
    d = std::max(d, 3 * blocksize);
    int n = 1;
    while (n < 2 * d) n *= 2;
    t->range = d;
    t->fftsize = n;
    t->cycle = std::min(d, 5 * blocksize) / blocksize;
    t->ringsize = blocksize * ((n + blocksize) / blocksize);
    const int half = n / 2;
    code = FFTWrapper_init(n, 0, &t->fft);
    if (code == RET_OK) code = FFTWrapper_init(n, 0, &t->ifft);
    if (code == RET_OK) {
      t->inverse_steps = FFTWrapper_rifftSteps(t->ifft);
      t->forward_steps = FFTWrapper_rfftSteps(t->fft);
    }
    if (code == RET_OK) code = Vector_init(n, 0, &t->window);
    if (code == RET_OK) {
      Window_sqrtHann(t->window);
      for (int i = 0; i < n; ++i) t->window->data[i] *= 1.0f / 32768.0f;
    }
    if (code == RET_OK) code = ComplexVector_init(half, 0, &t->mic_spec);
    if (code == RET_OK) code = ComplexVector_init(half, 0, &t->ref_spec);
    if (code == RET_OK) code = ComplexVector_init(half, 0, &t->cross);
    if (code == RET_OK) code = ComplexVector_init(half, 0, &t->phat);
    if (code == RET_OK) code = Vector_init(n, 1, &t->frame);
    if (code == RET_OK) code = Vector_init(n, 1, &t->corr);
    if (code == RET_OK) code = Vector_init(n, 0, &t->ref_frame);
    if (code == RET_OK) {
      t->mic_ring = static_cast<int16_t*>(std::calloc(t->ringsize, sizeof(int16_t)));
      t->ref_ring = static_cast<int16_t*>(std::calloc(t->ringsize, sizeof(int16_t)));
      t->balance = static_cast<int*>(std::calloc(t->cycle, sizeof(int)));
      if (t->mic_ring == nullptr || t->ref_ring == nullptr || t->balance == nullptr) {
        code = RET_NO_MEMORY;
      } else {
        FillBalance(t->balance, t->cycle, half);
        FillWork(t);
      }
    }
    if (code == RET_OK) code = DelayedBuffer_init(nummics, blocksize, half, &t->mic_line);
    if (code == RET_OK) code = DelayedBuffer_init(numrefs, blocksize, half, &t->ref_line);
  }
  if (code != RET_OK) {
    TDE_free(t);
    return code;
  }
  *out = t;
  return RET_OK;
}

void TDE_free(TDE* this1) {
  if (this1 == nullptr) return;
  DelayedBuffer_free(this1->fixed_line);
  FFTWrapper_free(this1->fft);
  FFTWrapper_free(this1->ifft);
  Vector_free(this1->window);
  std::free(this1->mic_ring);
  std::free(this1->ref_ring);
  ComplexVector_free(this1->mic_spec);
  ComplexVector_free(this1->ref_spec);
  ComplexVector_free(this1->cross);
  ComplexVector_free(this1->phat);
  std::free(this1->balance);
  DelayedBuffer_free(this1->mic_line);
  DelayedBuffer_free(this1->ref_line);
  Vector_free(this1->frame);
  Vector_free(this1->corr);
  Vector_free(this1->ref_frame);
  std::free(this1);
}

namespace {

void DelayedBuffer_clear(DelayedBuffer* db, int delay) {
  if (db == nullptr) return;
  std::memset(db->ring, 0,
              static_cast<size_t>(db->numchs) * static_cast<size_t>(db->length) * sizeof(int16_t));
  db->writepos = 0;
  db->delay = delay;
}

void ClearSpectrum(ComplexVector* v) {
  if (v != nullptr)
    std::memset(v->data, 0, static_cast<size_t>(v->neonSize) * 4 * sizeof(ComplexFloat));
}

void Restart(TDE* this1, bool keep_delay) {
  if (this1 == nullptr || this1->mode == 0) return;
  // No fixed line without a fixed delay.
  if (this1->fixed_line != nullptr && !keep_delay) {
    DelayedBuffer_clear(this1->fixed_line, DelayedBuffer_getDelay(this1->fixed_line));
  }
  if (this1->mode != 2) return;
  std::memset(this1->mic_ring, 0, static_cast<size_t>(this1->ringsize) * sizeof(int16_t));
  std::memset(this1->ref_ring, 0, static_cast<size_t>(this1->ringsize) * sizeof(int16_t));
  this1->writepos = 0;
  this1->readpos = 0;
  ClearSpectrum(this1->mic_spec);
  ClearSpectrum(this1->ref_spec);
  ClearSpectrum(this1->cross);
  ClearSpectrum(this1->phat);
  this1->counter = 0;
  this1->cursor = 0;
  this1->energy = 0.0;
  this1->raw_lag = 0;
  if (!keep_delay) {
    this1->applied_lag = 0;
    this1->settled = false;
  }
  this1->run_count = 0;
  this1->applied_holds = false;
  this1->inverse_pending = false;
  this1->inverse_next = 0;
  this1->peak_pending = false;
  this1->peak_lag = 0;
  this1->forward_pending = false;
  this1->forward_next = 0;
  // Kept, the lines also keep what they hold: the reference may have come
  // back within the applied delay, and its echo is on its way.
  if (keep_delay) return;
  DelayedBuffer_clear(this1->mic_line, 0);
  DelayedBuffer_clear(this1->ref_line, 0);
}

}  // namespace

void TDE_restart(TDE* this1) { Restart(this1, false); }

void TDE_restartKeepingDelay(TDE* this1) { Restart(this1, true); }

int TDE_getTmpMemSize(const TDE* this1) {
  if (this1 == nullptr) return 0;
  return 16 * (this1->fftsize / 2);
}

void TDE_setTmpMem(TDE* this1, void* memory) {
  if (this1 == nullptr || this1->mode != 2 || memory == nullptr) return;
  float* base = static_cast<float*>(memory);
  Vector_setData(this1->frame, base);
  Vector_setData(this1->corr, base + this1->fftsize);
}

void TDE_process(TDE* this1, int16_t* block) {
  if (this1->mode == 0) return;
  const int n = this1->blocksize;
  int16_t* mics = block;
  int16_t* refs = block + static_cast<size_t>(this1->nummics) * n;
  if (this1->fixed_line != nullptr) {
    DelayedBuffer_process(this1->fixed_line, this1->fixed > 0 ? mics : refs);
  }
  if (this1->mode == 1) return;
  LINALG_ASSERT(this1->frame->data != nullptr && this1->corr->data != nullptr);

  const int len = this1->ringsize;
  if (this1->nummics == 1 && this1->numrefs == 1) {  // the mix of one channel is the channel
    RingWrite(this1->mic_ring, len, this1->writepos, mics, n);
    RingWrite(this1->ref_ring, len, this1->writepos, refs, n);
  } else {
    for (int i = 0, p = this1->writepos; i < n; ++i, p = (p + 1 == len) ? 0 : p + 1) {
      this1->mic_ring[p] = Mix(mics, this1->nummics, n, i);
      this1->ref_ring[p] = Mix(refs, this1->numrefs, n, i);
    }
  }
  this1->writepos = (this1->writepos + n) % len;

  DelayedBuffer_process(this1->mic_line, mics);
  DelayedBuffer_process(this1->ref_line, refs);

  // The cycle's spread work (FillWork): block K-2 runs the inverse's first
  // items after its bins, block K-1 the rest of them and the first forward
  // steps, block 0 more forward steps after the estimate, block 1 the last
  // ones before its bins.
  const int k = this1->cycle;
  const int c = this1->counter;
  const int* work = this1->work;
  if (c == 0) {
    Estimate(this1);
    ForwardWork(this1, work[2]);
  }
  if (c == 1) ForwardWork(this1, work[3]);
  UpdateBins(this1, this1->balance[c]);
  if (c == k - 2) {
    BeginInverse(this1);
    InverseWork(this1, work[0]);
  }
  if (c == k - 1) {
    InverseWork(this1, work[1]);
    // The windows that completed with this block: the ring keeps them only
    // until the next block's samples enter it.
    Windowed(this1->mic_ring, len, this1->readpos, this1->window, this1->frame);
    Windowed(this1->ref_ring, len, this1->readpos, this1->window, this1->ref_frame);
    this1->readpos = (this1->readpos + this1->fftsize) % len;
    this1->forward_pending = true;
    this1->forward_next = this1->inverse_steps + 1;
    ForwardWork(this1, work[1]);
  }
  if (++this1->counter == k) {
    this1->counter = 0;
    this1->cursor = 0;
  }
}

void TDE_setConfirm(TDE* this1, int count) { this1->confirm = count < 1 ? 1 : count; }

void TDE_setInRange(TDE* this1, int on) { this1->in_range = on == 1; }

void TDE_setOldPeak(TDE* this1, int percent) {
  this1->old_share = percent > 0 && percent < 100 ? static_cast<float>(percent) / 100.0f : 0.0f;
}

void TDE_setMinMove(TDE* this1, int samples) {
  this1->min_move = samples < kMinMove ? kMinMove : samples;
}
int TDE_delay(const TDE* this1) { return this1->fixed + this1->applied_lag; }
int TDE_refOffset(const TDE* this1) { return this1->fixed + this1->raw_lag; }
int TDE_numMics(const TDE* this1) { return this1->nummics; }
int TDE_numRefs(const TDE* this1) { return this1->numrefs; }
int TDE_blockSize(const TDE* this1) { return this1->blocksize; }
void TDE_reset(TDE* /*this1*/) {}

int TDE_mode(const TDE* this1) { return this1->mode; }
int TDE_searchRange(const TDE* this1) { return this1->range; }
int TDE_fftSize(const TDE* this1) { return this1->fftsize; }
int TDE_cycleBlocks(const TDE* this1) { return this1->cycle; }
int TDE_ringSize(const TDE* this1) { return this1->ringsize; }
int TDE_binsInBlock(const TDE* this1, int j) {
  if (this1->balance == nullptr || j < 0 || j >= this1->cycle) return 0;
  return this1->balance[j];
}
