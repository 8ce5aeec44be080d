#include "frontend/dsp/bypass.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr int kFadeTable = 256;
constexpr int kFade = 128;  // samples of a crossfade
constexpr int kHangover = 100;
constexpr float kActivity = 1.0f / 4096.0f;  // mean absolute value 2^-12

enum State { kProcessed = 0, kToBypass = 1, kBypassed = 2, kToProcessed = 3 };

int16_t Saturate(int v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// (a * wa + b * wb + 2^14) >> 15, kept in the int16 range: the half-sine
// weights of the two sides sum to up to sqrt(2).
int16_t Blend(int a, int wa, int b, int wb) {
  const int64_t acc = static_cast<int64_t>(a) * wa + static_cast<int64_t>(b) * wb + 16384;
  return Saturate(static_cast<int>(acc >> 15));
}

}  // namespace

struct Bypass {
  int16_t* ring;  // delay + block samples of the raw microphone
  int writepos;
  int length;
  int block;
  int hangover;
  int state;
  int weight[kFadeTable];  // Q15 half sine
};

Bypass* Bypass_init(int delay, int block) {
  if (delay < 0 || block < 1) return nullptr;
  Bypass* bp = static_cast<Bypass*>(std::calloc(1, sizeof(Bypass)));
  if (bp == nullptr) return nullptr;
  bp->length = delay + block;
  bp->block = block;
  bp->ring = static_cast<int16_t*>(std::calloc(static_cast<size_t>(bp->length), sizeof(int16_t)));
  if (bp->ring == nullptr) {
    std::free(bp);
    return nullptr;
  }
  for (int k = 0; k < kFadeTable; ++k) {
    const double w = 32768.0 * std::sqrt((1.0 - std::cos(2.0 * M_PI * k / 255.0)) / 2.0);
    bp->weight[k] = static_cast<int>(w < 32767.0 ? w : 32767.0);
  }
  return bp;
}

int Bypass_deInit(Bypass* bp) {
  if (bp == nullptr) return -1;
  std::free(bp->ring);
  std::free(bp);
  return 0;
}

int Bypass_get_data(Bypass* bp, const float* mic, const float* ref) {
  if (bp == nullptr || mic == nullptr || ref == nullptr) return -1;
  const int n = bp->block;
  const int first = n < bp->length - bp->writepos ? n : bp->length - bp->writepos;
  pcm_fp32_to_int16(bp->ring + bp->writepos, mic, first);
  pcm_fp32_to_int16(bp->ring, mic + first, n - first);
  bp->writepos = (bp->writepos + n) % bp->length;

  float level = 0.0f;
  for (int i = 0; i < n; ++i) level += std::fabs(ref[i]);
  if (level > static_cast<float>(n) * kActivity) {
    bp->hangover = kHangover;
    bp->state = bp->state == kBypassed ? kToProcessed : kProcessed;
  } else if (bp->hangover > 0) {
    --bp->hangover;
  } else if (bp->state == kProcessed) {
    bp->state = kToBypass;
  }
  return 0;
}

int Bypass_process(Bypass* bp, int16_t* out, int16_t* tap) {
  if (bp == nullptr || out == nullptr) return -1;
  const int n = bp->block;
  const int fade = n < kFade ? n : kFade;
  const int* w = bp->weight;
  // The raw microphone, delay samples late, starts at the oldest ring slot.
  auto raw = [bp](int i) { return static_cast<int>(bp->ring[(bp->writepos + i) % bp->length]); };
  switch (bp->state) {
    case kToBypass:
      for (int i = 0; i < fade; ++i) out[i] = Blend(out[i], w[kFade + i], raw(i), w[i]);
      for (int i = fade; i < n; ++i) out[i] = static_cast<int16_t>(raw(i));
      bp->state = kBypassed;
      return 1;
    case kBypassed:
      ring_buf_read(out, bp->ring, n, bp->length, bp->writepos);
      if (tap != nullptr) ring_buf_read(tap, bp->ring, n, bp->length, bp->writepos);
      return 0;
    case kToProcessed:
      for (int i = 0; i < fade; ++i) out[i] = Blend(raw(i), w[kFade + i], out[i], w[i]);
      bp->state = kProcessed;
      return 2;
    default: return 0;
  }
}

int Bypass_state(const Bypass* bp) { return bp->state; }

void ring_buf_read(int16_t* dst, const int16_t* ring, int count, int len, int start) {
  for (int i = 0, p = start % len; i < count; ++i, p = (p + 1 == len) ? 0 : p + 1) dst[i] = ring[p];
}

// floor(x * 32768 + 0.5) saturated to int16, NaN to 0, written without
// calls or branches so that it vectorises: clamping before the floor gives
// the same value, and inside the int16 range the floor is the truncation,
// one less where that lies above the value.
void pcm_fp32_to_int16(int16_t* __restrict dst, const float* __restrict src, int n) {
  for (int i = 0; i < n; ++i) {
    const float y = src[i] * 32768.0f + 0.5f;
    float c = y > 32767.0f ? 32767.0f : (y < -32768.0f ? -32768.0f : y);
    c = y == y ? c : 0.0f;
    int32_t t = static_cast<int32_t>(c);
    t -= static_cast<float>(t) > c ? 1 : 0;
    dst[i] = static_cast<int16_t>(t);
  }
}
