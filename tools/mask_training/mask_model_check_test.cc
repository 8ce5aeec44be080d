#include "tools/mask_training/mask_model_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kShippedModel = CONVSDK_RESOURCES_DIR "/mindaes.bin";
constexpr const char* kFrames =
    CONVSDK_SOURCE_DIR "/tools/mask_training/testdata/heldout_frames.bin";

// Consecutive held-out frames and the trained network's gains on them, as
// train.py writes them: int32 frames, in_dim, out_dim, then the features
// and the gains (float32).
struct Frames {
  int frames = 0, in_dim = 0, out_dim = 0;
  std::vector<float> features, gains;
};

bool ReadFrames(const std::string& path, Frames* f) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  int32_t head[3];
  bool ok = std::fread(head, sizeof(head), 1, file) == 1 && head[0] > 0 && head[1] > 0 &&
            head[2] > 0 && head[0] < 10000 && head[1] < 10000 && head[2] < 10000;
  if (ok) {
    f->frames = head[0];
    f->in_dim = head[1];
    f->out_dim = head[2];
    f->features.resize(static_cast<size_t>(head[0]) * head[1]);
    f->gains.resize(static_cast<size_t>(head[0]) * head[2]);
    ok = std::fread(f->features.data(), 4, f->features.size(), file) == f->features.size() &&
         std::fread(f->gains.data(), 4, f->gains.size(), file) == f->gains.size();
  }
  std::fclose(file);
  return ok;
}

// The shipped file is the trained network: its gains on held-out frames,
// from a fresh network, one output per frame from the first (no frame held
// back), match the float network's.
TEST(MaskModelCheck, ShippedModelGivesTheTrainedNetworksGains) {
  Frames f;
  ASSERT_TRUE(ReadFrames(kFrames, &f));
  EXPECT_EQ(240, f.in_dim);
  EXPECT_EQ(321, f.out_dim);  // one gain per bin (of the scaled logits)
  mask_model_check::Diff diff;
  std::string error;
  ASSERT_TRUE(mask_model_check::Compare(kShippedModel, f.features, f.gains, &diff, &error))
      << error;
  EXPECT_EQ(f.frames, diff.frames);
  EXPECT_LE(diff.max_abs, 0.05);
  EXPECT_LE(diff.mean_abs, 0.002);
}

TEST(MaskModelCheck, RefusesInputsThatDoNotFit) {
  Frames f;
  ASSERT_TRUE(ReadFrames(kFrames, &f));
  mask_model_check::Diff diff;
  std::string error;
  std::vector<float> short_features(f.features.begin(), f.features.end() - 1);
  std::vector<float> short_gains(f.gains.begin(), f.gains.end() - f.out_dim);
  EXPECT_FALSE(mask_model_check::Compare(kShippedModel, short_features, f.gains, &diff, &error));
  EXPECT_FALSE(mask_model_check::Compare(kShippedModel, f.features, short_gains, &diff, &error));
  EXPECT_FALSE(mask_model_check::Compare(kShippedModel, {}, {}, &diff, &error));
  EXPECT_FALSE(mask_model_check::Compare(std::string(kFrames) + ".missing", f.features, f.gains,
                                         &diff, &error));
  EXPECT_NE(std::string::npos, error.find("not read"));
}

}  // namespace
