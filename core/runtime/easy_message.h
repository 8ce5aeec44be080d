// The plain message record posted to the core's handler threads.
#pragma once

#include <cstdint>
#include <string>

namespace convsdk {

// Copied by value into the queue and again out of it; the poster keeps
// nothing. Fields a message does not use stay zero (the text empty).
// Ownership of data1 / data2 is fixed per command by the receiving handler.
struct EasyMessage {
  int32_t what = 0;
  int32_t param1 = 0;
  int32_t param2 = 0;
  int32_t param3 = 0;
  uint64_t timestamp1 = 0;
  uint64_t timestamp2 = 0;
  uint8_t* data1 = nullptr;
  uint8_t* data2 = nullptr;
  int32_t len1 = 0;
  int32_t len2 = 0;
  std::string text;

  EasyMessage() = default;
  explicit EasyMessage(int32_t w) : what(w) {}
};

}  // namespace convsdk
