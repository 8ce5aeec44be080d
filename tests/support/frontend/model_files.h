// Model files of the front-end API and block-chain tests: the build's
// echo-suppression model and pass-through masks written by the model writer.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "tools/model_writer/model_writer.h"

namespace fe_test {

// The build's echo-suppression model.
constexpr const char* kShippedModel = CONVSDK_RESOURCES_DIR "/mindaes.bin";

// Writes a pass-through mask model (all gains 1) with `channels` x 80 inputs
// and the given exponent text at its end (empty: none); returns its path.
inline std::string WritePassThroughModel(const convsdk::test::TempDir& dir, const std::string& name,
                                         int channels, const std::string& trailer) {
  model_writer::ModelDesc desc;
  model_writer::RawModel raw;
  std::string error;
  const std::string json = "{\"name\":\"t\",\"in_dim\":" + std::to_string(80 * channels) +
                           ",\"layers\":[{\"type\":\"fc_f32\",\"out\":321,\"weights\":{\"fill\":0},"
                           "\"bias\":{\"fill\":1}}]}";
  EXPECT_TRUE(model_writer::ParseDescription(json, &desc, &error)) << error;
  EXPECT_TRUE(model_writer::Quantize(desc, &raw, &error)) << error;
  raw.trailer = trailer;
  const std::string path = dir.File(name);
  EXPECT_TRUE(model_writer::WriteFile(path, model_writer::Serialize(raw), &error)) << error;
  return path;
}

}  // namespace fe_test
