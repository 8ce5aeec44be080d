#include "platform/net/http_client.h"

#include <cstring>

namespace lmplatform {

namespace {

// Characters a URL may hold literally: RFC 3986 unreserved and reserved
// characters, and "%" of an escape.
bool isUrlChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != '\0' && std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr;
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

}  // namespace

bool isValidUrl(const std::string& text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!isUrlChar(c)) return false;
    if (c == '%' && (i + 2 >= text.size() || !isHex(static_cast<unsigned char>(text[i + 1])) ||
                     !isHex(static_cast<unsigned char>(text[i + 2])))) {
      return false;
    }
  }
  return true;
}

}  // namespace lmplatform
