#include "frontend/dsp/overdrive_ref.h"

#include <algorithm>
#include <cmath>

void OverdriveRef_init(OverdriveRef* od) {
  od->power = 0.0;
  od->cross = 0.0;
  od->own = 0.0;
}

void OverdriveRef_process(OverdriveRef* od, const float* in, float* out, int n) {
  if (n <= 0) return;
  double energy = 0.0;
  for (int i = 0; i < n; ++i) energy += static_cast<double>(in[i]) * in[i];
  const bool active = energy > kOverdriveRefSilence * n;
  if (active) {
    const double p = energy / n;
    od->power =
        od->power > 0.0 ? kOverdriveRefSmooth * od->power + (1.0 - kOverdriveRefSmooth) * p : p;
  }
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
  double cross = 0.0;
  for (int i = 0; i < n; ++i) cross += static_cast<double>(out[i]) * in[i];
  if (active) {
    const double a = kOverdriveRefSmooth, b = 1.0 - kOverdriveRefSmooth;
    const bool first = !(od->own > 0.0);
    od->cross = first ? cross : a * od->cross + b * cross;
    od->own = first ? energy : a * od->own + b * energy;
  }
  const float linear = od->own > 0.0 ? static_cast<float>(od->cross / od->own) : 0.0f;
  for (int i = 0; i < n; ++i) out[i] -= linear * in[i];
}
