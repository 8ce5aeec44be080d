#include "frontend/dsp/overdrive_ref.h"

#include <algorithm>
#include <cmath>

namespace {

// A running average's next value: the block's own when there is none yet
// (0; both averages are positive once a block was active), else
// kOverdriveRefSmooth of the last plus the rest of the block's.
double Follow(double average, double value) {
  return average > 0.0 ? kOverdriveRefSmooth * average + (1.0 - kOverdriveRefSmooth) * value
                       : value;
}

}  // namespace

void OverdriveRef_init(OverdriveRef* od) {
  od->power = 0.0;
  od->cross = 0.0;
}

void OverdriveRef_process(OverdriveRef* od, const float* in, float* out, int n) {
  if (n <= 0) return;
  double energy = 0.0;
  for (int i = 0; i < n; ++i) energy += static_cast<double>(in[i]) * in[i];
  const bool active = energy > kOverdriveRefSilence * n;
  if (active) od->power = Follow(od->power, energy / n);
  if (!(od->power > 0.0)) {
    for (int i = 0; i < n; ++i) out[i] = 0.0f;
    return;
  }
  const float scale = static_cast<float>(kOverdriveRefKnee * std::sqrt(od->power));
  const float inv = 1.0f / scale;
  for (int i = 0; i < n; ++i) {
    const float z = std::min(std::max(in[i] * inv, -3.0f), 3.0f);
    out[i] = scale * z * (27.0f + z * z) / (27.0f + 9.0f * z * z);
  }
  if (active) {
    double cross = 0.0;
    for (int i = 0; i < n; ++i) cross += static_cast<double>(out[i]) * in[i];
    od->cross = Follow(od->cross, cross / n);
  }
  const float linear = static_cast<float>(od->cross / od->power);
  for (int i = 0; i < n; ++i) out[i] -= linear * in[i];
}
