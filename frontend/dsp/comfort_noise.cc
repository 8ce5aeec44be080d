#include "frontend/dsp/comfort_noise.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

namespace {

// The least of a steady noise's smoothed powers over four sub-windows of
// about half a second lies this far below their mean (measured on white
// noise through the mask's 40 ms frames every 20 ms).
constexpr float kMinimumBias = 2.2f;

}  // namespace

struct ComfortNoise {
  int half;     // n / 2
  int overlap;  // frames overlapping at each output sample
  int frames;   // frames per sub-window
  int count;    // frames in the current sub-window
  int started;  // a frame has been tracked
  uint32_t seed;
  float* smooth;   // half: smoothed power per bin
  float* current;  // half: least smoothed power of the current sub-window
  float* minima;   // kComfortNoiseSubWindows x half: of the sub-windows before
  float* floor;    // half: the floor after the last frame tracked
};

namespace {

float Uniform(uint32_t* seed) {  // in [-1, 1)
  uint32_t x = *seed;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *seed = x;
  return static_cast<float>(static_cast<int32_t>(x)) * (1.0f / 2147483648.0f);
}

}  // namespace

ComfortNoise* ComfortNoise_init(int n, int overlap, int frames) {
  if (n < 4 || n % 2 != 0 || overlap < 1 || frames < 1) return nullptr;
  ComfortNoise* cn = new (std::nothrow) ComfortNoise();
  if (cn == nullptr) return nullptr;
  cn->half = n / 2;
  cn->overlap = overlap;
  cn->frames = frames;
  const size_t half = static_cast<size_t>(cn->half);
  cn->smooth = new (std::nothrow) float[half];
  cn->current = new (std::nothrow) float[half];
  cn->minima = new (std::nothrow) float[kComfortNoiseSubWindows * half];
  cn->floor = new (std::nothrow) float[half];
  if (cn->smooth == nullptr || cn->current == nullptr || cn->minima == nullptr ||
      cn->floor == nullptr) {
    ComfortNoise_free(cn);
    return nullptr;
  }
  ComfortNoise_reset(cn);
  return cn;
}

void ComfortNoise_free(ComfortNoise* cn) {
  if (cn == nullptr) return;
  delete[] cn->smooth;
  delete[] cn->current;
  delete[] cn->minima;
  delete[] cn->floor;
  delete cn;
}

void ComfortNoise_reset(ComfortNoise* cn) {
  if (cn == nullptr) return;
  cn->count = 0;
  cn->started = 0;
  cn->seed = 0x2545f491u;
  std::fill(cn->smooth, cn->smooth + cn->half, 0.0f);
  std::fill(cn->current, cn->current + cn->half, FLT_MAX);
  std::fill(cn->minima, cn->minima + kComfortNoiseSubWindows * cn->half, FLT_MAX);
  std::fill(cn->floor, cn->floor + cn->half, 0.0f);
}

void ComfortNoise_track(ComfortNoise* cn, const float* in) {
  if (cn == nullptr || in == nullptr) return;
  const float a = kComfortNoiseSmooth;
  const int half = cn->half;
  for (int k = 1; k < half; ++k) {
    const float p = in[2 * k] * in[2 * k] + in[2 * k + 1] * in[2 * k + 1];
    const float s = cn->started ? a * cn->smooth[k] + (1.0f - a) * p : p;
    cn->smooth[k] = s;
    float m = cn->count > 0 ? std::min(cn->current[k], s) : s;
    cn->current[k] = m;
    for (int w = 0; w < kComfortNoiseSubWindows; ++w) m = std::min(m, cn->minima[w * half + k]);
    cn->floor[k] = kMinimumBias * m;
  }
  cn->started = 1;
  if (++cn->count == cn->frames) {
    // The oldest sub-window's minima give way to the current one's.
    std::copy(cn->minima + half, cn->minima + kComfortNoiseSubWindows * half, cn->minima);
    std::copy(cn->current, cn->current + half, cn->minima + (kComfortNoiseSubWindows - 1) * half);
    cn->count = 0;
  }
}

void ComfortNoise_fill(ComfortNoise* cn, float* out, float level) {
  if (cn == nullptr || out == nullptr || !(level > 0.0f)) return;
  // Noise of independent frames adds up in power over the overlapping
  // synthesis windows where a steady input's frames add up coherently: each
  // frame's noise carries `overlap` times the power it should end with.
  // Uniform real and imaginary parts in [-1, 1) have a mean power of 2/3.
  const float scale = 1.5f * static_cast<float>(cn->overlap);
  for (int k = 1; k < cn->half; ++k) {
    const float re = out[2 * k];
    const float im = out[2 * k + 1];
    const float missing = level * cn->floor[k] - (re * re + im * im);
    if (missing <= 0.0f) continue;
    const float amp = std::sqrt(missing * scale);
    out[2 * k] = re + amp * Uniform(&cn->seed);
    out[2 * k + 1] = im + amp * Uniform(&cn->seed);
  }
}

float ComfortNoise_floor(const ComfortNoise* cn, int k) {
  if (cn == nullptr || k < 1 || k >= cn->half) return 0.0f;
  return cn->floor[k];
}
