// Checks a quantised mask model against the float network it was trained
// as: runs the inference engine over feature frames (one stream, from a
// fresh network, frame after frame as the mask does) and compares its
// gains with the trained network's.
//
// Usage: mask_verify <model.bin> <feat.f32> <gains.f32> [tolerance]
//   feat.f32   frames x in_dim float32 (consecutive frames of one recording)
//   gains.f32  frames x out_dim float32, the float network's outputs
// Prints the largest, mean and 99th-percentile absolute gain difference;
// exit 0 when the largest is within the tolerance (default 0.05), 1 when
// not, 2 for unusable inputs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/mask_training/mask_model_check.h"
#include "tools/mask_training/raw_file.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s <model.bin> <feat.f32> <gains.f32> [tolerance]\n", argv[0]);
    return 2;
  }
  const double tolerance = argc == 5 ? std::atof(argv[4]) : 0.05;
  std::vector<float> feat, gains;
  if (!mask_training::ReadRawFile(argv[2], &feat) || !mask_training::ReadRawFile(argv[3], &gains)) {
    std::fprintf(stderr, "mask_verify: unreadable %s or %s\n", argv[2], argv[3]);
    return 2;
  }
  mask_model_check::Diff diff;
  std::string error;
  if (!mask_model_check::Compare(argv[1], feat, gains, &diff, &error)) {
    std::fprintf(stderr, "mask_verify: %s\n", error.c_str());
    return 2;
  }
  std::printf("%d frames: gain difference max %.5f, mean %.6f, p99 %.5f (tolerance %.3f)\n",
              diff.frames, diff.max_abs, diff.mean_abs, diff.p99_abs, tolerance);
  return diff.max_abs <= tolerance ? 0 : 1;
}
