// Small text helpers.
#pragma once

#include <sstream>
#include <string>

namespace convsdk {

class TextUtils {
 public:
  // True for a null pointer or the empty string.
  static bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

  // `text` with every byte outside [A-Za-z0-9_-] replaced by '_': safe as
  // (a part of) a file name, never a path of its own.
  static std::string SanitizeFileComponent(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
      const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!keep) c = '_';
    }
    return out;
  }

  // The value written to a text stream (decimal for integers).
  template <typename T>
  static std::string to_string(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
  }
};

}  // namespace convsdk
