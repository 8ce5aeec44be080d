// Helpers shared by the front-end API and block-chain tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/model_writer/model_writer.h"

namespace fe_test {

// The build's echo-suppression model.
constexpr const char* kShippedModel = CONVSDK_RESOURCES_DIR "/mindaes.bin";

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fe_test_XXXXXX").string();
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes a pass-through mask model (all gains 1) with `channels` x 80 inputs
// and the given exponent text at its end (empty: none); returns its path.
inline std::string WritePassThroughModel(const TempDir& dir, const std::string& name, int channels,
                                         const std::string& trailer) {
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
