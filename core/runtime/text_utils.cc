#include "core/runtime/text_utils.h"

namespace convsdk {
namespace {

// The length of the well-formed UTF-8 sequence at text[i] (no overlong
// form, no surrogate, nothing above U+10FFFF), 0 when there is none.
size_t SequenceLength(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char c = at(0);
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string TextUtils::Shortened(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "... [shortened, " + std::to_string(text.size()) + " bytes in all]";
}

std::string TextUtils::Printable(const std::string& text, size_t limit) {
  const std::string cut = Shortened(text, limit);
  std::string out;
  out.reserve(cut.size());
  static const char kHex[] = "0123456789ABCDEF";
  auto escape = [&](const char* prefix, unsigned char c) {
    out += prefix;
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  for (size_t i = 0; i < cut.size();) {
    const auto c = static_cast<unsigned char>(cut[i]);
    if (c >= 0x80) {
      const size_t n = SequenceLength(cut, i);
      if (n == 0) {
        escape("\\x", c);  // not UTF-8: a lone byte a terminal might take as C1
        ++i;
      } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(cut[i + 1]) <= 0x9F) {
        // U+0080 to U+009F: C1 controls (a terminal takes U+009B as CSI).
        escape("\\u00", static_cast<unsigned char>(cut[i + 1]));
        i += 2;
      } else {
        out.append(cut, i, n);
        i += n;
      }
      continue;
    }
    ++i;
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: escape("\\x", c);
    }
  }
  return out;
}

}  // namespace convsdk
