// Small text helpers.
#pragma once

#include <sstream>
#include <string>

namespace convsdk {

class TextUtils {
 public:
  // True for a null pointer or the empty string.
  static bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

  // The value written to a text stream (decimal for integers).
  template <typename T>
  static std::string to_string(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
  }
};

}  // namespace convsdk
