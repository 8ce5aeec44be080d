// Test support: builds layer-chain parameter arrays and writes them as
// detector text models (one decimal int32 bit pattern of a float per line).
// Padding positions of matrices and vectors are filled with NaN by default,
// so any computation that reads them shows up in the results.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace textmodel {

constexpr float kPad = std::numeric_limits<float>::quiet_NaN();

class ModelArray {
 public:
  // numins, numouts, dimins, dimouts, numlayers and five unused values.
  ModelArray& Header(float numins, float numouts, float dimins, float dimouts, float numlayers) {
    Push({numins, numouts, dimins, dimouts, numlayers, 0, 0, 0, 0, 0});
    return *this;
  }
  // Type code and up to seven initialiser arguments, padded to 10 values.
  ModelArray& Layer(float type, std::vector<float> args) {
    args.insert(args.begin(), type);
    args.resize(10, 0.0f);
    Push(args);
    return *this;
  }
  // rows x cols matrix, every row padded to whole groups of four.
  ModelArray& Matrix(int rows, int cols, const std::function<float(int, int)>& value,
                     float pad = kPad) {
    const int stride = (cols + 3) / 4 * 4;
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < stride; ++j) values.push_back(j < cols ? value(i, j) : pad);
    return *this;
  }
  ModelArray& Vector(int n, const std::function<float(int)>& value, float pad = kPad) {
    return Matrix(
        1, n, [&](int, int j) { return value(j); }, pad);
  }
  ModelArray& Zeros(int rows, int cols) {
    return Matrix(rows, cols, [](int, int) { return 0.0f; });
  }

  std::vector<float> values;

 private:
  void Push(const std::vector<float>& v) { values.insert(values.end(), v.begin(), v.end()); }
};

inline int32_t Bits(float f) {
  int32_t b;
  std::memcpy(&b, &f, sizeof(b));
  return b;
}

// Writes values as a text model, after a comment line.
inline void WriteTextModel(const std::string& path, const std::vector<float>& values) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fprintf(f, "# detector test model, %zu values\n", values.size());
  for (float v : values) std::fprintf(f, "%d\n", static_cast<int>(Bits(v)));
  std::fclose(f);
}

// File of raw text lines (for reader tests).
inline void WriteText(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A path in the test binary's temporary folder (removed when the binary
// ends), unique per test.
inline std::string TempPath(const std::string& name) {
  static const convsdk::test::TempDir dir("textmodel");
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string id = std::string(t->test_suite_name()) + "_" + t->name();
  for (char& c : id) {
    if (c == '/') c = '_';
  }
  return dir.File(id + "_" + name);
}

// The detector's minimal chain: header (0, 0, 80, 2, 1) and one Dense
// 80 -> 2 with bias and softmax. Output 1 (active) weighs the 40
// microphone features with wmic and the 40 reference features with wref.
inline std::vector<float> DetectorDense(float wmic, float wref, float bias0, float bias1) {
  ModelArray a;
  a.Header(0, 0, 80, 2, 1).Layer(1, {0, 80, 2, 1, 4});
  a.Matrix(2, 80, [&](int i, int j) { return i == 0 ? 0.0f : (j < 40 ? wmic : wref); });
  a.Vector(2, [&](int j) { return j == 0 ? bias0 : bias1; });
  return a.values;
}

inline std::vector<float> AlwaysActive() { return DetectorDense(0, 0, 0, 8); }
inline std::vector<float> NeverActive() { return DetectorDense(0, 0, 8, 0); }

}  // namespace textmodel
