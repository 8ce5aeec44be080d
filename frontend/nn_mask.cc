// Neural echo-suppression mask: log-mel features, the network, per-bin
// gains and weighted overlap-add resynthesis.
#include "frontend/nn_mask.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "frontend/dsp/comfort_noise.h"
#include "frontend/nn/dax_opt_fft.h"
#include "frontend/nn/dax_opt_kernels.h"

namespace {

constexpr const char* kMaskName = "dfsmn_8_16_48k";
constexpr uint32_t kDitherSeed = 17;
constexpr double kPi = 3.14159265358979323846;
constexpr float kMaxComfortLevel = 4.0f;

// Zero-filled array, or null when memory runs out. A count of 0 still allocates one element, so
// null can only mean failure to the callers.
template <typename T>
T* NewArray(size_t n) {
  return new (std::nothrow) T[n > 0 ? n : 1]();
}

// Takes the pointer by reference and clears it, so releasing the same member again does nothing.
template <typename T>
void FreeArray(T*& p) {
  delete[] p;
  p = nullptr;
}

// Mel bands per channel; 0 marks an unsupported rate. The network's input width divided by this
// gives the channels: 160 inputs at 16000 are 2 channels. At 8000 a filter bank can be built, but
// SynthesisSize has no transform for that rate, so AllocObj refuses a mask.
int BandsForRate(int rate) {
  switch (rate) {
    case 8000: return 60;
    case 16000: return 80;
    case 48000: return 120;
    default: return 0;
  }
}

// Size of the synthesis transform (the analysis window) at a rate.
int SynthesisSize(int rate) { return rate == 16000 ? 640 : rate == 48000 ? 1920 : 0; }

// Mel scale with a natural logarithm: 0 Hz maps to 0 and 700 Hz to 1127 ln 2, about 781. It rises
// steadily, so the filters can compare positions in mel directly.
double Mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

}  // namespace

// --- delta features ---

struct Dax_NNmaskFbankDeltaObj {
  int order;
  int half;   // N
  int delay;  // frames between a frame and its output
  int dim;
  int ring;  // frames per ring
  float scale;
  long frames;   // frames received
  float* rings;  // (order + 1) rings of ring x dim
  float* out;    // (order + 1) x dim
};

// Regression deltas of order 1 to 4 over a window of 2 N + 1 frames; an even win is rounded down,
// so 4 acts like 3. For order 2 and win 5, N is 2, the delay is 2 + 2 x 2 x 3 = 14 frames and each
// ring holds 15.
Dax_NNmaskFbankDeltaObj* Dax_NNmaskFbankDeltaInit(int order, int win, int dim) {
  if (order < 1 || order > 4 || win < 3 || win > 101 || dim < 1) return nullptr;
  Dax_NNmaskFbankDeltaObj* d = new (std::nothrow) Dax_NNmaskFbankDeltaObj();
  if (d == nullptr) return nullptr;
  d->order = order;
  d->half = (win - 1) / 2;
  d->delay = order + order * d->half * (order + 1);
  d->dim = dim;
  // Every order is read back as far as the output frame, which is the
  // oldest one needed (the delay covers the (order + 1) x N frames that
  // the highest order reaches back).
  d->ring = d->delay + 1;
  int sum = 0;
  for (int i = 1; i <= d->half; ++i) sum += i * i;
  // Normalises the slope: with N = 2 the squares add up to 5 and the scale is 1/10.
  d->scale = 1.0f / (2.0f * static_cast<float>(sum));
  d->rings = NewArray<float>(static_cast<size_t>(order + 1) * d->ring * dim);
  d->out = NewArray<float>(static_cast<size_t>(order + 1) * dim);
  if (d->rings == nullptr || d->out == nullptr) {
    Dax_NNmaskFbankDeltaDeInit(d);
    return nullptr;
  }
  return d;
}

namespace {

// Frame of order o at time t (times before 0 read the first frame).
float* DeltaAt(const Dax_NNmaskFbankDeltaObj* d, int o, long t) {
  // Frame 0 is still in its slot whenever this clamp applies: times before 0 are asked for only
  // during the first (order + 1) x N frames, which is fewer than the ring holds.
  if (t < 0) t = 0;
  return d->rings + (static_cast<size_t>(o) * d->ring + static_cast<size_t>(t % d->ring)) * d->dim;
}

}  // namespace

int Dax_NNmaskFbankDeltaRun(Dax_NNmaskFbankDeltaObj* d, const float* frame) {
  if (d == nullptr || frame == nullptr) return -1;
  // Index of this frame, counted from 0.
  const long latest = d->frames++;
  std::memcpy(DeltaAt(d, 0, latest), frame, sizeof(float) * d->dim);
  // Order o is known up to time latest - o * N.
  for (int o = 1; o <= d->order; ++o) {
    const long t = latest - static_cast<long>(o) * d->half;
    // Higher orders lag further behind, so none of them can be ready either.
    if (t < 0) break;
    float* dst = DeltaAt(d, o, t);
    for (int k = 0; k < d->dim; ++k) dst[k] = 0.0f;
    // The furthest frame read ahead, t + N, is exactly the latest one known for order o - 1, so
    // the orders must be computed in rising order. On a ramp of 3 per frame with N = 2 the sum is
    // 1 x 6 + 2 x 12 = 30, and the scale of 1/10 gives back 3.
    for (int i = 1; i <= d->half; ++i) {
      const float* ahead = DeltaAt(d, o - 1, t + i);
      const float* behind = DeltaAt(d, o - 1, t - i);
      for (int k = 0; k < d->dim; ++k) dst[k] += static_cast<float>(i) * (ahead[k] - behind[k]);
    }
    for (int k = 0; k < d->dim; ++k) dst[k] *= d->scale;
  }
  // The output is the frame `delay` frames back, with every order.
  const long t = latest - d->delay;
  // The first `delay` calls give no output: with a delay of 14, the fifteenth call returns frame
  // 0.
  if (t < 0) return 0;
  // Laid out order by order: dim static values, then dim first-order deltas, and so on.
  for (int o = 0; o <= d->order; ++o) {
    std::memcpy(d->out + static_cast<size_t>(o) * d->dim, DeltaAt(d, o, t), sizeof(float) * d->dim);
  }
  return 1;
}

// The buffer stays owned by the object and is overwritten by the next run that returns 1.
const float* Dax_NNmaskFbankDeltaGetCurBuf(const Dax_NNmaskFbankDeltaObj* d) {
  return d != nullptr ? d->out : nullptr;
}

int Dax_NNmaskFbankDeltaGetOrder(const Dax_NNmaskFbankDeltaObj* d) {
  return d != nullptr ? d->order : 0;
}

int Dax_NNmaskFbankDeltaGetDelayFrmNum(const Dax_NNmaskFbankDeltaObj* d) {
  return d != nullptr ? d->delay : 0;
}

void Dax_NNmaskFbankDeltaDeInit(Dax_NNmaskFbankDeltaObj* d) {
  if (d == nullptr) return;
  FreeArray(d->rings);
  FreeArray(d->out);
  delete d;
}

// --- filter bank ---

struct Dax_NNmaskFbankObj {
  int rate;
  int channels;
  int dither;
  float log_floor;
  uint32_t dither_state;
  int win;
  float inv_win;
  int hop;
  int fft_size;
  int num_mel;
  // Latest win samples of each channel, oldest first.
  int16_t* frames;  // channels x win
  // Samples received while the windows fill up; it stops growing once they are full.
  int warm;
  float preemph;
  float* window;  // Hamming, win
  DaxOpt_RealFft* fft;
  DaxOpt_RealFftFn fft_fn;
  int low_freq;
  // Per filter, the first bin in the low 16 bits and the bin count minus 1 above them, or -1 for a
  // filter without bins.
  int32_t* ranges;  // num_mel
  // Weights of all filters one after another, without gaps.
  float* weights;
  int delta_order;
  int delta_win;
  Dax_NNmaskFbankDeltaObj** deltas;  // channels, or null
  // Borrowed from the caller, so FreeFbankBuffers leaves it alone.
  float* scratch;                    // fft_size frame + fft_size spectrum
};

namespace {

// channels must be the count the array was allocated with. Entries may be null when the creation
// stopped partway; the release function accepts them.
void FreeDeltas(Dax_NNmaskFbankDeltaObj**& deltas, int channels) {
  if (deltas == nullptr) return;
  for (int c = 0; c < channels; ++c) Dax_NNmaskFbankDeltaDeInit(deltas[c]);
  delete[] deltas;
  deltas = nullptr;
}

void FreeFbankBuffers(Dax_NNmaskFbankObj* fb) {
  FreeArray(fb->frames);
  FreeArray(fb->window);
  DaxOpt_RealFftFree(fb->fft);
  fb->fft = nullptr;
  FreeArray(fb->ranges);
  FreeArray(fb->weights);
  FreeDeltas(fb->deltas, fb->channels);
}

// All channels are created with the same order and window, so the first one speaks for the rest.
int DeltaDelay(const Dax_NNmaskFbankObj* fb) {
  return fb->deltas != nullptr ? Dax_NNmaskFbankDeltaGetDelayFrmNum(fb->deltas[0]) : 0;
}

// Floats per channel: 80 bands with delta order 2 give 240.
int FeatureDim(const Dax_NNmaskFbankObj* fb) {
  return fb->num_mel * (fb->deltas != nullptr ? fb->delta_order + 1 : 1);
}

// Triangular mel filters over the bins below fft_size / 2. Fills ranges
// and, when weights is not null, the weights; returns the weight count.
int MelFilters(int rate, int fft_size, int num_mel, int low_freq, int32_t* ranges, float* weights) {
  const double lo = Mel(low_freq);
  const double hi = Mel(rate / 2.0);
  // num_mel triangles need num_mel + 2 edges, hence num_mel + 1 equal steps in mel. Each triangle
  // starts at the centre of the one before it.
  const double step = (hi - lo) / (num_mel + 1);
  int total = 0;
  for (int j = 0; j < num_mel; ++j) {
    const double left = lo + j * step;
    const double centre = lo + (j + 1) * step;
    const double right = lo + (j + 2) * step;
    int first = -1, count = 0;
    for (int k = 0; k < fft_size / 2; ++k) {
      const double m = Mel(static_cast<double>(rate) * k / fft_size);
      // The edges are excluded because their weight would be 0. A narrow low filter may fall
      // between two bins and end up empty.
      if (!(m > left && m < right)) continue;
      if (first < 0) first = k;
      if (weights != nullptr) {
        weights[total + count] = static_cast<float>(m <= centre ? (m - left) / (centre - left)
                                                                : (right - m) / (right - centre));
      }
      ++count;
    }
    // First bin 5 with 3 bins packs to 5 + 2 x 65536 = 131077. Bins stay below 1024 with the
    // accepted transform sizes, so the two halves cannot collide.
    ranges[j] = first < 0 ? -1 : (first | ((count - 1) << 16));
    total += count;
  }
  return total;
}

}  // namespace

// in_dim is the feature width over all channels and must be a whole multiple of the rate's bands.
Dax_NNmaskFbankObj* Dax_NNmaskFbankInit(int rate, int in_dim) {
  const int bands = BandsForRate(rate);
  if (bands == 0 || in_dim <= 0 || in_dim % bands != 0) return nullptr;
  Dax_NNmaskFbankObj* fb = new (std::nothrow) Dax_NNmaskFbankObj();
  if (fb == nullptr) return nullptr;
  fb->rate = rate;
  fb->channels = in_dim / bands;
  // Defaults: 40 ms windows every 20 ms and no deltas. At 16000 that is 640 samples every 320,
  // transformed with 1024 points.
  const Dax_NNmaskFbankCfg cfg{20, 40, 20, 0, 0.97f, bands, 0, 0, 1.1921e-7f};
  if (Dax_NNmaskFbankSetCfg(fb, &cfg) != 0) {
    Dax_NNmaskFbankDeInit(fb);
    return nullptr;
  }
  return fb;
}

// Builds the new configuration in a copy and replaces the object only when every allocation has
// succeeded, so a refused call leaves it running as before. Success empties the sample and delta
// history, and scratch memory has to be set again before the next run.
int Dax_NNmaskFbankSetCfg(Dax_NNmaskFbankObj* fb, const Dax_NNmaskFbankCfg* cfg) {
  if (fb == nullptr || cfg == nullptr) return -1;
  if (cfg->win_ms <= 0 || cfg->shift_ms <= 0 || cfg->num_mel <= 0) return -1;
  if (cfg->win_ms > 1000 || cfg->shift_ms > 1000 || cfg->num_mel > 1024) return -1;
  int channels = fb->channels;
  // Channels times bands stays constant, so more channels mean fewer bands: 2 x 80 can become 4 x
  // 40, while 50 bands are refused. During init num_mel is still 0 and the channel count is taken
  // as it stands.
  if (fb->num_mel > 0) {
    const int total = fb->channels * fb->num_mel;
    if (total % cfg->num_mel != 0) return -1;
    channels = total / cfg->num_mel;
  }
  const int win = cfg->win_ms * fb->rate / 1000;
  const int hop = cfg->shift_ms * fb->rate / 1000;
  if (win <= 0 || hop <= 0) return -1;
  int fft_size = 1;
  while (fft_size < win) fft_size <<= 1;
  // These are the three sizes with a transform kernel below. Windows of 320, 640 and 1920 samples
  // round up to 512, 1024 and 2048.
  if (fft_size != 512 && fft_size != 1024 && fft_size != 2048) return -1;
  if (cfg->num_mel > fft_size / 2) return -1;
  const bool use_delta = cfg->delta_order > 0 && cfg->delta_win > 0;
  if (use_delta && cfg->delta_win < 3) return -1;  // no half width

  // The copy first shares the old buffers. They are set to null before anything is allocated,
  // because the failure path frees whatever next points to.
  Dax_NNmaskFbankObj next = *fb;
  next.frames = nullptr;
  next.window = nullptr;
  next.fft = nullptr;
  next.ranges = nullptr;
  next.weights = nullptr;
  next.deltas = nullptr;
  next.channels = channels;
  next.win = win;
  next.hop = hop;
  next.fft_size = fft_size;
  next.num_mel = cfg->num_mel;
  next.low_freq = cfg->low_freq;
  next.dither = cfg->dither != 0;
  next.preemph = cfg->preemph;
  next.log_floor = cfg->log_floor;
  next.delta_order = cfg->delta_order;
  next.delta_win = cfg->delta_win;
  next.inv_win = 1.0f / static_cast<float>(win);
  next.frames = NewArray<int16_t>(static_cast<size_t>(channels) * win);
  next.window = NewArray<float>(static_cast<size_t>(win));
  next.fft = DaxOpt_RealFftCreate(fft_size);
  next.ranges = NewArray<int32_t>(static_cast<size_t>(next.num_mel));
  bool ok = next.frames != nullptr && next.window != nullptr && next.fft != nullptr &&
            next.ranges != nullptr;
  if (ok) {
    // First pass only counts the weights, so the second can fill an array of exactly that size.
    const int count =
        MelFilters(fb->rate, fft_size, next.num_mel, next.low_freq, next.ranges, nullptr);
    next.weights = NewArray<float>(static_cast<size_t>(count));
    ok = next.weights != nullptr;
    if (ok) MelFilters(fb->rate, fft_size, next.num_mel, next.low_freq, next.ranges, next.weights);
  }
  if (ok && use_delta) {
    // The entries start as null, so a failure at a later channel can release the ones already
    // made.
    next.deltas = new (std::nothrow) Dax_NNmaskFbankDeltaObj*[channels]();
    ok = next.deltas != nullptr;
    for (int c = 0; ok && c < channels; ++c) {
      next.deltas[c] = Dax_NNmaskFbankDeltaInit(cfg->delta_order, cfg->delta_win, next.num_mel);
      ok = next.deltas[c] != nullptr;
    }
  }
  if (!ok) {
    FreeFbankBuffers(&next);
    return -1;
  }
  // Symmetric Hamming window: 0.08 at both ends, up to 1 in the middle. A single sample would
  // divide by zero, hence the special case.
  for (int n = 0; n < win; ++n) {
    next.window[n] =
        win > 1 ? static_cast<float>(0.54 - 0.46 * std::cos(2.0 * kPi * n / (win - 1))) : 1.0f;
  }
  next.fft_fn = fft_size == 512    ? DaxOpt_RFFT512_f32
                : fft_size == 1024 ? DaxOpt_RFFT1024_f32
                                   : DaxOpt_RFFT2048_f32;
  next.warm = 0;
  // Restarting from the same seed makes the dither sequence repeatable after each configuration.
  next.dither_state = kDitherSeed;
  next.scratch = nullptr;  // the new fft size needs new scratch memory
  // Must run before the assignment below, since it needs the old channel count to release the old
  // delta objects.
  FreeFbankBuffers(fb);
  *fb = next;
  return 0;
}

// Turns samples back into milliseconds. The supported rates are multiples of 1000, so the round
// trip is exact (40 ms, 640 samples, 40 ms), which Dax_NNmaskSetFeat needs to restore a
// configuration.
int Dax_NNmaskFbankGetCfg(const Dax_NNmaskFbankObj* fb, Dax_NNmaskFbankCfg* cfg) {
  if (fb == nullptr || cfg == nullptr) return -1;
  cfg->low_freq = fb->low_freq;
  cfg->win_ms = fb->win * 1000 / fb->rate;
  cfg->shift_ms = fb->hop * 1000 / fb->rate;
  cfg->dither = static_cast<int8_t>(fb->dither);
  cfg->preemph = fb->preemph;
  cfg->num_mel = fb->num_mel;
  cfg->delta_order = fb->delta_order;
  cfg->delta_win = fb->delta_win;
  cfg->log_floor = fb->log_floor;
  return 0;
}

void Dax_NNmaskFbankDeInit(Dax_NNmaskFbankObj* fb) {
  if (fb == nullptr) return;
  FreeFbankBuffers(fb);
  delete fb;
}

// Bytes for two float arrays of fft_size each: 8192 for a 1024-point transform.
int Dax_NNmaskFbankGetTmpMemSize(const Dax_NNmaskFbankObj* fb) {
  return fb != nullptr ? 8 * fb->fft_size : 0;
}

// mem stays the caller's and must hold at least the size reported above. Without it a run returns
// -1.
int Dax_NNmaskFbankSetTmpMem(Dax_NNmaskFbankObj* fb, void* mem) {
  if (fb == nullptr || mem == nullptr) return -1;
  fb->scratch = static_cast<float*>(mem);
  return 0;
}

// Bytes per call: 16-bit samples, one hop for each channel.
int Dax_NNmaskFbankGetInLen(const Dax_NNmaskFbankObj* fb) {
  return fb != nullptr ? 2 * fb->hop * fb->channels : 0;
}

// Bytes for the floats of all channels; divide by 4 for the feature count.
int Dax_NNmaskFbankGetOutLen(const Dax_NNmaskFbankObj* fb) {
  return fb != nullptr ? 4 * FeatureDim(fb) * fb->channels : 0;
}

int Dax_NNmaskFbankGetInChNum(const Dax_NNmaskFbankObj* fb) {
  return fb != nullptr ? fb->channels : 0;
}

int Dax_NNmaskFbankGetWinLen(const Dax_NNmaskFbankObj* fb) { return fb != nullptr ? fb->win : 0; }

int Dax_NNmaskFbankGetHopLen(const Dax_NNmaskFbankObj* fb) { return fb != nullptr ? fb->hop : 0; }

// Frames until a full window is present, rounded up, plus the delta lag: 640 samples at a hop of
// 320 give 2.
int Dax_NNmaskFbankGetDelayFrmNum(const Dax_NNmaskFbankObj* fb) {
  if (fb == nullptr) return 0;
  return (fb->win + fb->hop - 1) / fb->hop + DeltaDelay(fb);
}

// Input and features are stored channel after channel, not interleaved. Returns the number of
// channels with features: 0 while the windows or deltas are still filling, -1 on bad arguments or
// without scratch memory.
int Dax_NNmaskFbankRun(Dax_NNmaskFbankObj* fb, const int16_t* in, float* features) {
  if (fb == nullptr || in == nullptr || features == nullptr || fb->scratch == nullptr) return -1;
  const int win = fb->win;
  const int hop = fb->hop;
  for (int c = 0; c < fb->channels; ++c) {
    int16_t* frame = fb->frames + static_cast<size_t>(c) * win;
    const int16_t* src = in + static_cast<size_t>(c) * hop;
    // A hop longer than the window leaves gaps, and only its last win samples are kept.
    if (hop >= win) {
      std::memcpy(frame, src + (hop - win), sizeof(int16_t) * win);
    } else {
      std::memmove(frame, frame + hop, sizeof(int16_t) * (win - hop));
      std::memcpy(frame + (win - hop), src, sizeof(int16_t) * hop);
    }
  }
  // With win 640 and hop 320 the first call stops here and the second, which completes the window,
  // is analysed.
  if (fb->warm < win - hop) {
    fb->warm += hop;
    return 0;
  }
  float* buf = fb->scratch;
  float* spectrum = fb->scratch + fb->fft_size;
  const int dim = FeatureDim(fb);
  int ready = 0;
  for (int c = 0; c < fb->channels; ++c) {
    const int16_t* frame = fb->frames + static_cast<size_t>(c) * win;
    if (fb->dither) {
      // The state runs on from channel to channel and frame to frame, so the channels get
      // different noise.
      fb->dither_state = DaxOpt_AddFixedDither_i16f32(frame, win, fb->dither_state, buf);
      DaxOpt_DcNs_f32(buf, win, fb->inv_win, buf);
    } else {
      DaxOpt_DcNs_i16f32(frame, win, fb->inv_win, buf);
    }
    DaxOpt_PreEmpNs_f32(buf, win, fb->preemph);
    DaxOpt_VecMul_f32(buf, fb->window, win, buf);
    // Clears what the previous channel or another user of the scratch memory left behind the
    // window.
    DaxOpt_VecSet_f32(buf + win, fb->fft_size - win, 0.0f);
    fb->fft_fn(fb->fft, buf, spectrum);
    // The bin powers overwrite the time samples, which are no longer needed. The filters read only
    // bins below fft_size / 2.
    DaxOpt_CmxVecMod2_f32(spectrum, fb->fft_size / 2, buf);
    float* out = features + static_cast<size_t>(c) * dim;
    if (fb->deltas == nullptr) {
      DaxOpt_MelFltLog_f32(buf, fb->num_mel, fb->ranges, fb->weights, fb->log_floor, out);
      ++ready;
    } else {
      // The spectrum has already been turned into powers, so its space can hold the log-mel values
      // until the delta object copies them.
      DaxOpt_MelFltLog_f32(buf, fb->num_mel, fb->ranges, fb->weights, fb->log_floor, spectrum);
      // The channels advance together, so they become ready in the same call and the result is 0
      // or all channels.
      if (Dax_NNmaskFbankDeltaRun(fb->deltas[c], spectrum) == 1) {
        std::memcpy(out, Dax_NNmaskFbankDeltaGetCurBuf(fb->deltas[c]), sizeof(float) * dim);
        ++ready;
      }
    }
  }
  return ready;
}

// --- mask ---

namespace {

// Weighted overlap-add of one output.
struct Synthesis {
  float* acc;  // overlap slots of hop samples
  int slot;
};

}  // namespace

struct Dax_NNmaskObj {
  Dax_NNmaskFbankObj* fbank;
  DaxOpt_Net* net;
  const DaxOpt_Model* model;
  unsigned char* net_mem;
  DaxOpt_RealFft* fft;
  DaxOpt_RealFftFn fft_fwd;
  DaxOpt_RealFftFn fft_inv;
  int out_dim;
  // One block of memory used in turn by the filter bank, the network and the resynthesis; nothing
  // in it survives from one of these steps to the next.
  unsigned char* scratch;
  float* feat;  // features, then the mask
  float* window;
  // Reciprocal window sums, one per position in a hop.
  float* norm;
  int overlap;
  Synthesis synth[2];
  float gain_floor;
  float beta[2];
  float comfort_level;    // 0: no comfort noise on the recognition output
  ComfortNoise* comfort;  // with a level: the floor of channel 0's spectrum
  int rate;
  int channels;
  int block;
  int hop;
  int win;
  int16_t* frame;  // channels x hop
  int frame_fill;
  // Keeps the raw samples until their mask arrives, which is some frames later.
  int16_t* ring;  // delay line of channel 0
  int ring_len;
  int ring_write;
  int ring_read;
  // Set by the first mask; until then the buffered path puts out silence.
  int started;
  int16_t* out_ring[2];
  int out_len;
  int out_write;
  int out_read;
  int out_count;
};

namespace {

// Leaves the filter bank, network memory and transform alone, since they outlive a
// reconfiguration. A null ring afterwards is the sign for the public functions that the buffers
// are gone.
void FreeMaskBuffers(Dax_NNmaskObj* o) {
  FreeArray(o->scratch);
  FreeArray(o->feat);
  FreeArray(o->window);
  FreeArray(o->norm);
  FreeArray(o->synth[0].acc);
  FreeArray(o->synth[1].acc);
  FreeArray(o->frame);
  FreeArray(o->ring);
  FreeArray(o->out_ring[0]);
  FreeArray(o->out_ring[1]);
  ComfortNoise_free(o->comfort);
  o->comfort = nullptr;
}

// The comfort noise's tracker for frames of win samples every hop: its
// sub-windows last about half a second.
ComfortNoise* NewComfortNoise(int win, int hop, int rate) {
  // At 16000 with a hop of 320, half a second is 25 frames. The lower limit of 1 covers hops
  // longer than that.
  return ComfortNoise_init(win, win / hop, std::max(1, rate / (2 * hop)));
}

// Builds every buffer for the filter bank's current configuration; on
// failure nothing of the object changes.
bool AllocObj(Dax_NNmaskObj* o) {
  const Dax_NNmaskFbankObj* fb = o->fbank;
  const int channels = Dax_NNmaskFbankGetInChNum(fb);
  const int win = Dax_NNmaskFbankGetWinLen(fb);
  const int hop = Dax_NNmaskFbankGetHopLen(fb);
  const int bins = win / 2 + 1;
  // The network reads the features of every channel; the synthesis works
  // on 40 ms frames of channel 0.
  if (channels < 1) return false;
  // The left side is in bytes, the network's width in floats.
  if (Dax_NNmaskFbankGetOutLen(fb) != 4 * DaxOpt_NnGetInDim(o->model)) return false;
  // The overlap-add needs a whole number of hops per window, and the input is gathered in whole
  // blocks per hop.
  if (win != SynthesisSize(o->rate) || win % hop != 0 || hop % o->block != 0) return false;
  // Either one gain per bin, or two spectral estimates one after the other: 321 or 642 values for
  // a window of 640. Gain tells the two apart by this width.
  if (o->out_dim != bins && o->out_dim != 2 * bins) return false;

  const int frames_late = Dax_NNmaskFbankGetDelayFrmNum(fb) + DaxOpt_NnGetCurRemainFrmNum(o->net);
  // Room for the samples that wait for their mask, rounded up to whole blocks so that a block
  // written to the ring ends exactly at the wrap. Two frames of 320 with blocks of 160 give 640.
  int ring_len = (hop * frames_late + o->block - 1) / o->block * o->block;
  while (ring_len < win) ring_len += o->block;
  // The same buffer receives the features and later the mask, so it takes the larger of the two.
  const int feat_n = std::max(o->out_dim, Dax_NNmaskFbankGetOutLen(fb) / 4);
  // 12 bytes per sample are the three float arrays of win that MaskNs lays out: windowed frame,
  // spectrum and second spectrum.
  const size_t scratch_bytes = std::max({static_cast<size_t>(12) * win,
                                         static_cast<size_t>(Dax_NNmaskFbankGetTmpMemSize(fb)),
                                         DaxOpt_NnGetTmpMemSize(o->model, 1, 1)});

  // The copy keeps the filter bank and network, but each buffer pointer is replaced before a
  // failure could free it, so the old buffers stay with the object.
  Dax_NNmaskObj n = *o;
  n.scratch = NewArray<unsigned char>(scratch_bytes);
  n.feat = NewArray<float>(static_cast<size_t>(feat_n));
  n.window = NewArray<float>(static_cast<size_t>(win));
  n.norm = NewArray<float>(static_cast<size_t>(hop));
  n.synth[0] = Synthesis{NewArray<float>(static_cast<size_t>(win)), 0};
  n.synth[1] = Synthesis{NewArray<float>(static_cast<size_t>(win)), 0};
  n.frame = NewArray<int16_t>(static_cast<size_t>(channels) * hop);
  n.ring = NewArray<int16_t>(static_cast<size_t>(ring_len));
  n.out_len = std::max(hop, o->block);
  n.out_ring[0] = NewArray<int16_t>(static_cast<size_t>(n.out_len));
  n.out_ring[1] = NewArray<int16_t>(static_cast<size_t>(n.out_len));
  n.comfort = o->comfort_level > 0.0f ? NewComfortNoise(win, hop, o->rate) : nullptr;
  if ((o->comfort_level > 0.0f && n.comfort == nullptr) || n.scratch == nullptr ||
      n.feat == nullptr || n.window == nullptr || n.norm == nullptr || n.synth[0].acc == nullptr ||
      n.synth[1].acc == nullptr || n.frame == nullptr || n.ring == nullptr ||
      n.out_ring[0] == nullptr || n.out_ring[1] == nullptr) {
    FreeMaskBuffers(&n);
    return false;
  }
  n.channels = channels;
  n.win = win;
  n.hop = hop;
  n.overlap = win / hop;
  // Sine window for analysis and synthesis; norm undoes the sum of the
  // squared windows that overlap at each position.
  for (int i = 0; i < win; ++i) {
    // The half-sample offset keeps the window symmetric and its ends above 0.
    n.window[i] = static_cast<float>(std::sin(kPi * (i + 0.5) / win));
  }
  for (int j = 0; j < hop; ++j) {
    double sum = 0.0;
    for (int i = 0; i < n.overlap; ++i)
      sum += double{n.window[i * hop + j]} * n.window[i * hop + j];
    // With two overlapping frames the squares are a sine and a cosine part that add up to 1, so
    // norm is 1; with four they add up to 2 and norm is 0.5.
    n.norm[j] = static_cast<float>(1.0 / sum);
  }
  n.frame_fill = 0;
  n.ring_len = ring_len;
  n.ring_write = 0;
  n.ring_read = 0;  // the first analysed frame starts at the first sample
  n.started = 0;
  n.out_write = n.out_read = n.out_count = 0;
  // The filter bank and network still point to the old scratch memory or to none. They are
  // switched over before the old block is freed below.
  Dax_NNmaskFbankSetTmpMem(o->fbank, n.scratch);
  DaxOpt_NnSetTmpMem(n.net, n.model, n.scratch);
  // The delay line restarts empty, so frames the network still holds would no longer match it.
  DaxOpt_NnReset(n.net);
  FreeMaskBuffers(o);
  *o = n;
  return true;
}

// A direct gain raised to an output's exponent: 1 and 0 leave it, 0.5 (a
// square root) is the common softening; gains outside (0, 1] are left to the
// caller.
float DirectPower(float g, float beta) {
  // An exponent of 0 would turn each gain into 1 and open every bin, so it is treated as no
  // exponent. The negated comparison also lets NaN through, for Gain to silence. Otherwise a gain
  // of 0.25 becomes 0.5 with beta 0.5.
  if (beta == 1.0f || beta < 1e-8f || !(g > 0.0f && g <= 1.0f)) return g;
  if (beta == 0.5f) return std::sqrt(g);
  return std::pow(g, beta);
}

// Gain of bin k, from 0 to win / 2, for output index. The mask values are only read, so both
// outputs can be derived from the same mask with different exponents.
float Gain(const Dax_NNmaskObj* o, int index, int k) {
  const int half = o->win / 2;
  const float* mask = o->feat;
  const float beta = o->beta[index];
  if (o->out_dim == half + 1 || std::fabs(beta) < 1e-8f) {
    // A model of direct gains takes each output's exponent on them (beta 0
    // gives the gains as they are, as beta 1 does). A network output that
    // is not a number (a malformed model) silences the bin.
    const float m = o->out_dim == half + 1 ? DirectPower(mask[k], beta) : mask[k];
    // The floor is added, not used as a minimum: floor 0.1 and gain 0.5 give 0.6, while 0.1 and
    // 0.95 are limited to 1.
    const float g = o->gain_floor + m;
    return std::isnan(g) ? 0.0f : std::min(g, 1.0f);
  }
  // Returns before the floor is added, so these bins stay silent whatever the gain setting.
  if (k >= half - 8) return 0.0f;  // the top eight bins and the Nyquist bin
  const float s = mask[k];
  // The second estimate starts after the half + 1 bins of the first. Values of 3 and 1 give a
  // ratio of 0.75, and beta 0.5 makes it about 0.87. The small constant keeps 0 / 0 out of the
  // division.
  const float n = mask[half + 1 + k];
  // Estimates of either sign must not give a NaN power: the ratio is kept in [0, 1].
  float ratio = s / (s + n + 1e-8f);
  if (!(ratio > 0.0f)) ratio = 0.0f;  // also NaN
  if (ratio > 1.0f) ratio = 1.0f;
  return std::min(o->gain_floor + std::pow(ratio, beta), 1.0f);
}

// Applies output `index`'s gains to the packed spectrum, resynthesises and
// overlap-adds one hop into dst[(pos + j) % len].
void ApplyWtAndOut(Dax_NNmaskObj* o, int index, float* spectrum, int16_t* dst, int len, int pos) {
  const int half = o->win / 2;
  // In the packed layout the first two floats are the real values of bin 0 and of the Nyquist bin;
  // complex pairs follow from index 2.
  spectrum[0] *= Gain(o, index, 0);
  spectrum[1] *= Gain(o, index, half);
  for (int k = 1; k < half; ++k) {
    const float g = Gain(o, index, k);
    spectrum[2 * k] *= g;
    spectrum[2 * k + 1] *= g;
  }
  // Filled in after the gains, so the noise itself is not attenuated, and only on the recognition
  // output.
  if (index == 1 && o->comfort != nullptr)
    ComfortNoise_fill(o->comfort, spectrum, o->comfort_level);
  o->fft_inv(o->fft, spectrum, spectrum);
  Synthesis& s = o->synth[index];
  const int hop = o->hop;
  const float* w = o->window;
  float* acc = s.acc;
  // dst[(pos + j) % len] in at most two stretches.
  const int first = std::min(hop, len - pos);
  const float* __restrict prev = acc + s.slot * hop;
  const float* __restrict norm = o->norm;
  auto sample = [&](int j) {
    // The earlier frames' share of this hop plus the first piece of the current frame completes
    // the sum, so it can be normalised and sent out.
    float v = (prev[j] + w[j] * spectrum[j]) * norm[j];
    // Not a number (from a malformed model's gains) gives silence.
    v = std::isnan(v) ? 0.0f : std::clamp(v, -32768.0f, 32767.0f);
    return static_cast<int16_t>(v);
  };
  for (int j = 0; j < first; ++j) dst[pos + j] = sample(j);
  for (int j = first; j < hop; ++j) dst[j - first] = sample(j);
  for (int i = 1; i < o->overlap; ++i) {
    float* slot = acc + ((s.slot + i) % o->overlap) * hop;
    const float* seg = spectrum + i * hop;
    const float* ws = w + i * hop;
    // The last piece goes to the slot that the previous frame sent out. It is assigned, not added,
    // which also wipes the samples already played.
    if (i < o->overlap - 1) {
      for (int j = 0; j < hop; ++j) slot[j] += ws[j] * seg[j];
    } else {
      for (int j = 0; j < hop; ++j) slot[j] = ws[j] * seg[j];
    }
  }
  s.slot = (s.slot + 1) % o->overlap;
}

// Features and inference of one frame; leaves the mask in o->feat.
// 1 with a mask, 0 without, -2 feature failure, -3 inference failure.
int MaskOfFrame(Dax_NNmaskObj* o, const int16_t* frame) {
  const int ready = Dax_NNmaskFbankRun(o->fbank, frame, o->feat);
  if (ready < 0) return DAX_NNMASK_ERR_RANGE;
  // The network reads the features of all channels at once, so a partial set is of no use.
  if (ready < o->channels) return 0;
  DaxOpt_NnResult r;
  if (DaxOpt_NnInference(o->net, o->feat, 0, DAXOPT_NN_INPUT_FLOAT, 1, &r) < 0) {
    return DAX_NNMASK_ERR_NET;
  }
  // The network may take in frames before it gives its first result.
  if (r.frames == 0) return 0;
  // The outputs are integers with one shared exponent: 8192 with exponent 13 becomes 1.0. The
  // features have been consumed by now, so the mask can overwrite them.
  for (int k = 0; k < o->out_dim; ++k)
    o->feat[k] = std::ldexp(static_cast<float>(r.out[k]), -r.exp[0]);
  return 1;
}

// One frame into the outputs at pos of rings of len samples. 1 when
// written.
int MaskNs(Dax_NNmaskObj* o, const int16_t* frame, int16_t* out0, int16_t* out1, int len, int pos) {
  const int r = MaskOfFrame(o, frame);
  // Leaving before ring_read moves is what lines up audio and mask: while no mask comes out, the
  // read position waits at the frame that the next mask belongs to.
  if (r <= 0) return r;
  // The filter bank and network are finished with the scratch memory at this point.
  float* x = reinterpret_cast<float*>(o->scratch);
  float* spectrum = x + o->win;
  float* spectrum2 = spectrum + o->win;
  {
    // ring[(ring_read + i) % ring_len] in at most two stretches.
    const int first = std::min(o->win, o->ring_len - o->ring_read);
    const int16_t* __restrict a = o->ring + o->ring_read;
    const float* __restrict w = o->window;
    for (int i = 0; i < first; ++i) x[i] = w[i] * a[i];
    for (int i = first; i < o->win; ++i) x[i] = w[i] * o->ring[i - first];
  }
  o->ring_read = (o->ring_read + o->hop) % o->ring_len;
  o->fft_fwd(o->fft, x, spectrum);
  // Tracks the spectrum before any gain, so the noise floor is that of the input and not of the
  // suppressed signal.
  if (out1 != nullptr && o->comfort != nullptr) ComfortNoise_track(o->comfort, spectrum);
  // The first output's gains and inverse transform destroy the spectrum in place, so the second
  // needs its own copy.
  if (out1 != nullptr) std::memcpy(spectrum2, spectrum, sizeof(float) * o->win);
  ApplyWtAndOut(o, 0, spectrum, out0, len, pos);
  if (out1 != nullptr) ApplyWtAndOut(o, 1, spectrum2, out1, len, pos);
  return 1;
}

int RunBlock(Dax_NNmaskObj* o, const int16_t* in, int16_t* out, int16_t* out_asr) {
  const int block = o->block;
  {
    // The first block samples of in are channel 0, the only channel that is resynthesised; the
    // others serve the features.
    const int first = std::min(block, o->ring_len - o->ring_write);
    std::memcpy(o->ring + o->ring_write, in, sizeof(int16_t) * first);
    std::memcpy(o->ring, in + first, sizeof(int16_t) * (block - first));
  }
  o->ring_write = (o->ring_write + block) % o->ring_len;

  if (o->hop == block) {
    // A frame without a mask and a failed inference both become silence, and the call still
    // reports success.
    if (MaskNs(o, in, out, out_asr, block, 0) != 1) {
      std::memset(out, 0, sizeof(int16_t) * block);
      if (out_asr != nullptr) std::memset(out_asr, 0, sizeof(int16_t) * block);
    }
    return DAX_NNMASK_OK;
  }
  // Gathers one hop per channel in the planar layout that the filter bank expects. With hop 320
  // and block 160 every second call completes a frame.
  for (int c = 0; c < o->channels; ++c) {
    std::memcpy(o->frame + static_cast<size_t>(c) * o->hop + o->frame_fill,
                in + static_cast<size_t>(c) * block, sizeof(int16_t) * block);
  }
  o->frame_fill += block;
  if (o->frame_fill == o->hop) {
    o->frame_fill = 0;
    if (o->out_count + o->hop > o->out_len) {  // drop the oldest rather than overrun
      const int drop = o->out_count + o->hop - o->out_len;
      o->out_read = (o->out_read + drop) % o->out_len;
      o->out_count -= drop;
    }
    // Both rings are written even when the caller wants one output, so the second output's overlap
    // stays current and can be requested at any block.
    if (MaskNs(o, o->frame, o->out_ring[0], o->out_ring[1], o->out_len, o->out_write) == 1) {
      o->started = 1;
      o->out_write = (o->out_write + o->hop) % o->out_len;
      o->out_count += o->hop;
    }
  }
  if (!o->started) {
    std::memset(out, 0, sizeof(int16_t) * block);
    if (out_asr != nullptr) std::memset(out_asr, 0, sizeof(int16_t) * block);
    return DAX_NNMASK_OK;
  }
  if (o->out_count >= block) {
    for (int i = 0; i < block; ++i) {
      const int p = (o->out_read + i) % o->out_len;
      out[i] = o->out_ring[0][p];
      if (out_asr != nullptr) out_asr[i] = o->out_ring[1][p];
    }
    // A hop is handed out over several calls: 320 samples last for two blocks of 160, and the ring
    // is empty again when the next hop is due.
    o->out_read = (o->out_read + block) % o->out_len;
    o->out_count -= block;
  }
  return DAX_NNMASK_OK;
}

}  // namespace

// Keeps the pointer to model without taking it over, so the model must outlive the object. Returns
// null for an unsupported rate, a model that does not fit, or lack of memory.
Dax_NNmaskObj* Dax_NNmaskInit(const DaxOpt_Model* model, int rate) {
  if (model == nullptr || BandsForRate(rate) == 0) return nullptr;
  Dax_NNmaskObj* o = new (std::nothrow) Dax_NNmaskObj();
  if (o == nullptr) return nullptr;
  o->model = model;
  o->rate = rate;
  o->gain_floor = 0.0f;
  o->beta[0] = o->beta[1] = 1.0f;
  o->fbank = Dax_NNmaskFbankInit(rate, DaxOpt_NnGetInDim(model));
  const size_t net_bytes = DaxOpt_NnGetObjMemSize(model, 1, 1);
  if (o->fbank != nullptr && net_bytes > 0) o->net_mem = NewArray<unsigned char>(net_bytes);
  bool ok = o->net_mem != nullptr &&
            DaxOpt_NnSetObjMemAndInit(&o->net, model, o->net_mem, 1, 1) != nullptr;
  // The output width, the 10 ms block and the network must be in place before AllocObj, which
  // checks the first two and asks the network for its lag.
  o->out_dim = DaxOpt_NnGetOutDim(model);
  o->block = rate / 100;
  ok = ok && AllocObj(o);
  if (ok) {
    // The transform depends on the rate alone, so it is made once here and not in AllocObj, which
    // runs again for each new configuration.
    o->fft = DaxOpt_RealFftCreate(SynthesisSize(rate));
    o->fft_fwd = rate == 16000 ? DaxOpt_RFFT640_f32 : DaxOpt_RFFT1920_f32;
    o->fft_inv = rate == 16000 ? DaxOpt_RIFFT640_f32 : DaxOpt_RIFFT1920_f32;
    ok = o->fft != nullptr;
  }
  if (!ok) {
    // The object was zero-initialised, so the parts not reached are null when it is taken down.
    Dax_NNmaskDeInit(o);
    return nullptr;
  }
  return o;
}

int Dax_NNmaskDeInit(Dax_NNmaskObj* obj) {
  if (obj == nullptr) return DAX_NNMASK_ERR_NULL;
  Dax_NNmaskFbankDeInit(obj->fbank);
  FreeMaskBuffers(obj);
  FreeArray(obj->net_mem);
  DaxOpt_RealFftFree(obj->fft);
  delete obj;
  return DAX_NNMASK_OK;
}

// Changes the feature settings while keeping model and rate. They must still fit the network's
// input width and the synthesis window, so many valid filter bank settings are refused here.
int Dax_NNmaskSetFeat(Dax_NNmaskObj* obj, const Dax_NNmaskFbankCfg* cfg) {
  if (obj == nullptr || cfg == nullptr) return DAX_NNMASK_ERR_NULL;
  Dax_NNmaskFbankCfg old;
  Dax_NNmaskFbankGetCfg(obj->fbank, &old);
  // A refused filter bank configuration has changed nothing, so there is nothing to restore.
  if (Dax_NNmaskFbankSetCfg(obj->fbank, cfg) != 0) return DAX_NNMASK_ERR_NULL;
  // From here on the filter bank has the new settings. If the mask buffers do not fit them, the
  // old ones are rebuilt, so even a refused call restarts the audio history and the network.
  if (AllocObj(obj)) return DAX_NNMASK_OK;
  // Back to the configuration the buffers were made for.
  if (Dax_NNmaskFbankSetCfg(obj->fbank, &old) != 0 || !AllocObj(obj)) {
    // Out of memory twice: the object can only be released.
    FreeMaskBuffers(obj);
  }
  return DAX_NNMASK_ERR_NULL;
}

int Dax_NNmaskSetBeta(Dax_NNmaskObj* obj, float beta_main, float beta_asr) {
  if (obj == nullptr) return DAX_NNMASK_ERR_NULL;
  // Written as a negated range test so that NaN is refused too. One bad value leaves both
  // exponents unchanged.
  if (!(beta_main >= 0.0f && beta_main <= 2.0f) || !(beta_asr >= 0.0f && beta_asr <= 2.0f)) {
    return DAX_NNMASK_ERR_RANGE;
  }
  obj->beta[0] = beta_main;
  obj->beta[1] = beta_asr;
  return DAX_NNMASK_OK;
}

int Dax_NNmaskSetGain(Dax_NNmaskObj* obj, float gain) {
  if (obj == nullptr) return DAX_NNMASK_ERR_NULL;
  if (!(gain >= 0.0f && gain <= 1.0f)) return DAX_NNMASK_ERR_RANGE;
  obj->gain_floor = gain;
  return DAX_NNMASK_OK;
}

// Sets the level of comfort noise on the recognition output. A change between two levels above 0
// keeps the tracker and what it has learned; 0 releases it, so a later start tracks afresh.
int Dax_NNmaskSetComfort(Dax_NNmaskObj* obj, float level) {
  if (obj == nullptr) return DAX_NNMASK_ERR_NULL;
  if (!(level >= 0.0f && level <= kMaxComfortLevel)) return DAX_NNMASK_ERR_RANGE;
  if (level > 0.0f && obj->comfort == nullptr) {
    if (obj->ring == nullptr) return DAX_NNMASK_ERR_NULL;  // buffers lost before
    obj->comfort = NewComfortNoise(obj->win, obj->hop, obj->rate);
    if (obj->comfort == nullptr) return DAX_NNMASK_ERR_NULL;
  } else if (level == 0.0f) {
    ComfortNoise_free(obj->comfort);
    obj->comfort = nullptr;
  }
  // Stored last, so a failed allocation keeps the old level. AllocObj reads it to decide whether a
  // new set of buffers needs a tracker.
  obj->comfort_level = level;
  return DAX_NNMASK_OK;
}

int Dax_NNmaskGetInfo(const Dax_NNmaskObj* obj, Dax_NNmaskInfo* info) {
  if (obj == nullptr || info == nullptr) return DAX_NNMASK_ERR_NULL;
  std::memset(info, 0, sizeof(*info));
  // The struct was cleared above and the last byte is never copied to, so the name stays
  // terminated even when cut.
  std::strncpy(info->name, kMaskName, sizeof(info->name) - 1);
  info->block_bytes = 2 * obj->block;
  info->block = obj->block;
  info->hop_bytes = 2 * obj->hop;
  info->out_bytes = 4 * obj->out_dim;
  info->gain_floor = obj->gain_floor;
  info->rate = obj->rate;
  info->channels = obj->channels;
  if (Dax_NNmaskFbankGetCfg(obj->fbank, &info->feat) != 0) return DAX_NNMASK_ERR_RANGE;
  return DAX_NNMASK_OK;
}

int Dax_NNmaskRunNs(Dax_NNmaskObj* obj, const int16_t* in, int16_t* out) {
  return Dax_NNmaskRunNs2Chs(obj, in, out, nullptr);
}

// Takes one block per channel, channel after channel, and writes one block to each output. out_asr
// may be null.
int Dax_NNmaskRunNs2Chs(Dax_NNmaskObj* obj, const int16_t* in, int16_t* out, int16_t* out_asr) {
  if (obj == nullptr || in == nullptr || out == nullptr) return DAX_NNMASK_ERR_NULL;
  if (obj->ring == nullptr) {  // buffers lost in a failed reconfiguration
    std::memset(out, 0, sizeof(int16_t) * obj->block);
    if (out_asr != nullptr) std::memset(out_asr, 0, sizeof(int16_t) * obj->block);
    return DAX_NNMASK_OK;
  }
  return RunBlock(obj, in, out, out_asr);
}

// Expects a whole hop per channel, not a block. It moves the filter bank and network on without
// touching the delay line, so calls mixed with the block functions shift their masks against the
// audio.
int Dax_NNmaskRunGetMask(Dax_NNmaskObj* obj, const int16_t* frame, float* mask) {
  if (obj == nullptr || frame == nullptr || mask == nullptr || obj->ring == nullptr) {
    return DAX_NNMASK_ERR_NULL;
  }
  const int r = MaskOfFrame(obj, frame);
  if (r < 0) return r;
  // Before the first mask is ready every value is 1, which means no suppression.
  for (int k = 0; k < obj->out_dim; ++k) mask[k] = r == 1 ? obj->feat[k] : 1.0f;
  return DAX_NNMASK_OK;
}
