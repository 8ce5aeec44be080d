// Small text helpers.
#pragma once

#include <cstddef>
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

  // `text` cut to at most `limit` bytes, not inside a UTF-8 sequence, with
  // the note "... [shortened, N bytes in all]"; unchanged when it fits.
  static std::string Shortened(const std::string& text, size_t limit);

  // `text` fit to stand inside one log line: shortened to `limit` bytes as
  // above, then every control character (C0, DEL, and C1 written as UTF-8)
  // and every byte that is not part of well-formed UTF-8 escaped ("\n",
  // "\r", "\t", "\0", "\xHH", "\u00HH"), so that text from outside can
  // neither end the line nor steer a terminal.
  static std::string Printable(const std::string& text, size_t limit = 16 * 1024);

  // The value written to a text stream (decimal for integers).
  template <typename T>
  static std::string to_string(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
  }
};

}  // namespace convsdk
