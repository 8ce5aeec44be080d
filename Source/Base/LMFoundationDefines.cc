/*
 * Free helper functions that hand blocks to dispatch queues, read a query item from a URL, turn
 * JSON values into plain types, write sizes and addresses as text, and handle base64, UTF-8 and
 * raw bytes. They keep no state between calls, and input that cannot be converted mostly yields
 * nullopt or the caller's default. Several build on each other: LMInt and LMFloat fall back on the
 * text from LMString, and lm_base64Decode passes the decoded bytes through the UTF-8 check.
 */
#include "Source/Base/LMFoundationDefines.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/dispatch/clock.h"

// On the main thread the block has finished when the call returns, ahead of blocks still waiting
// in the main queue. From other threads it is queued and the call does not wait for it.
void lm_dispatch_main(LMBlock block) {
  if (!block) return;
  if (lmplatform::isMainThread()) {
    block();
    return;
  }
  lmplatform::mainQueue()->async(std::move(block));
}

void lm_dispatch_global(LMBlock block, lmplatform::Qos qos) {
  if (!block) return;
  lmplatform::globalQueue(qos)->async(std::move(block));
}

void lm_dispatch_after(double delay, const std::shared_ptr<lmplatform::DispatchQueue>& queue,
                       LMBlock block) {
  // Whole nanoseconds toward zero (stops the process when not representable).
  const lmplatform::DispatchTime deadline = lmplatform::dispatchTimeAfter(delay);
  // Tested after the deadline is computed, so a delay that cannot be represented stops the process
  // even when the block is empty.
  if (!block) return;
  // A null queue selects the main queue, which the overload without a queue relies on.
  std::shared_ptr<lmplatform::DispatchQueue> target = queue ? queue : lmplatform::mainQueue();
  target->asyncAfter(deadline, std::move(block));
}

void lm_dispatch_after(double delay, LMBlock block) {
  lm_dispatch_after(delay, nullptr, std::move(block));
}

// ---- URL query items ----

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a URL text may hold literally (RFC 3986 unreserved, reserved and
// the percent sign).
bool isURLChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr && c != '\0';
}

// Turns each %XX into one byte, so "a%20b" gives "a b". A plus sign stays a plus sign. An escape
// that is cut short or not hexadecimal fails the whole text.
std::optional<std::string> percentDecode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

// Names are compared after decoding, so "a%62=1" matches the key "ab". The first match decides:
// "a=1&a=2" gives "1" for "a".
std::optional<std::string> LMGetURLParameter(const std::string& url, const std::string& key) {
  // A text that cannot be URL components gives nothing: characters a URL may
  // not hold, or a broken percent escape.
  for (unsigned char c : url) {
    if (!isURLChar(c)) return std::nullopt;
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' &&
        (i + 2 >= url.size() || hexValue(url[i + 1]) < 0 || hexValue(url[i + 2]) < 0)) {
      return std::nullopt;
    }
  }
  // The fragment is cut off first, so that a question mark after "#" does not start a query.
  const size_t fragment = url.find('#');
  const std::string head = url.substr(0, fragment);
  const size_t question = head.find('?');
  if (question == std::string::npos) return std::nullopt;
  const std::string query = head.substr(question + 1);
  size_t start = 0;
  // start may equal the size, so an empty last item is still looked at; after that item start is
  // size + 1 and the loop ends.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    // Only the first "=" separates, so "a=b=c" has the value "b=c". Without one, eq is npos and
    // substr takes the whole item as the name.
    const size_t eq = item.find('=');
    const std::optional<std::string> name = percentDecode(item.substr(0, eq));
    if (name && *name == key) {
      if (eq == std::string::npos) return std::nullopt;  // first match has no value
      // "k=" gives an empty string, unlike a bare "k", which gives nothing.
      return percentDecode(item.substr(eq + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// ---- conversions ----

namespace {

// Shortest decimal text of `d` that reads back as the same double; integral
// values keep a ".0" so they read as real numbers.
std::string realText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[40];
  // 17 significant digits are enough for any double to read back unchanged. The first precision
  // that does so wins, even when %g then picks an exponent: 5.0 ends as "5.0", but 100.0 as
  // "1e+02".
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string s = buf;
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Accepts an optional sign and digits only. The characters are checked first because strtoll
// itself would skip leading blanks and stop quietly at trailing text.
bool parseWholeInt64(const std::string& s, int64_t* out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  // strtoll sets errno only on failure, so an old ERANGE must be cleared before the call.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || end != s.c_str() + s.size()) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

// The whole text must be a number. Blanks at the front are refused by hand because strtof would
// skip them; other forms strtof knows, such as "1e3" or "inf", are accepted.
bool parseWholeFloat(const std::string& s, float* out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())) ||
      std::isspace(static_cast<unsigned char>(s.back()))) {
    return false;
  }
  char* end = nullptr;
  const float v = std::strtof(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  *out = v;
  return true;
}

}  // namespace

std::string LMJsonText(const Json::Value& value, const std::string& indentation) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

std::string LMString(const Json::Value& value, const std::string& defaultValue) {
  switch (value.type()) {
    case Json::nullValue: return defaultValue;
    case Json::stringValue: return value.asString();
    case Json::booleanValue: return value.asBool() ? "true" : "false";
    case Json::intValue: return std::to_string(value.asInt64());
    case Json::uintValue: return std::to_string(value.asUInt64());
    case Json::realValue: return realText(value.asDouble());
    case Json::arrayValue:
    case Json::objectValue: return LMJsonText(value);
  }
  return defaultValue;
}

int64_t LMInt(const Json::Value& value, int64_t defaultValue) {
  if (value.type() == Json::intValue) return value.asInt64();
  // A larger unsigned value falls through; its text is then out of range for parseWholeInt64 and
  // defaultValue is returned.
  if (value.type() == Json::uintValue && value.asUInt64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(value.asUInt64());
  }
  int64_t parsed = 0;
  // The string "42" gives 42. A real number does not get through, as its text holds a point, an
  // exponent or letters: 3.0 gives defaultValue.
  if (parseWholeInt64(LMString(value), &parsed)) return parsed;
  return defaultValue;
}

float LMFloat(const Json::Value& value, float defaultValue) {
  if (value.type() == Json::realValue) return static_cast<float>(value.asDouble());
  float parsed = 0.0f;
  // Integers take this way too: 7 becomes "7" and then 7.0f.
  if (parseWholeFloat(LMString(value), &parsed)) return parsed;
  return defaultValue;
}

Json::Value LMDictionary(const Json::Value& value, const Json::Value& defaultValue) {
  return value.isObject() ? value : defaultValue;
}

Json::Value LMArray(const Json::Value& value, const Json::Value& defaultValue) {
  return value.isArray() ? value : defaultValue;
}

// ---- sizes and addresses ----

std::string lm_getDisplayFileSize(int64_t size) {
  const double d = static_cast<double>(size);
  char buf[64];
  // The unit is chosen by powers of 1000 but the value is divided by powers of 1024, so 1000 gives
  // "0.98KB" and 1500000 gives "1.43MB".
  if (d >= 0 && d < 1000) {
    std::snprintf(buf, sizeof buf, "%.0fB", d);
  } else if (d >= 1000 && d < 1000000) {
    std::snprintf(buf, sizeof buf, "%.2fKB", d / 1024);
  } else if (d >= 1000000 && d < 1000000000) {
    std::snprintf(buf, sizeof buf, "%.2fMB", d / 1024 / 1024);
  } else if (d >= 1000000000 && d < 1000000000000) {
    std::snprintf(buf, sizeof buf, "%.2fGB", d / 1024 / 1024 / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%.2fTB", d / 1024 / 1024 / 1024 / 1024);
  }
  return buf;
}

// Decimal megabytes, unlike the display text above: 1500000 gives 1.5.
float lm_getStoreFileSize(int64_t size) { return static_cast<float>(size) / 1000000.0f; }

std::string lm_getObjectAddress(const void* object) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(object));
  return buf;
}

// ---- base64 ----

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string lm_base64Encode(const std::string& text) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((text.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= text.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(text[i]) << 16) |
                       (static_cast<uint8_t>(text[i + 1]) << 8) | static_cast<uint8_t>(text[i + 2]);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const size_t rest = text.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits and their characters become "=". "A" is 0x41, whose
    // bits split into 010000 and 010000, giving "QQ==".
    uint32_t v = static_cast<uint8_t>(text[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(text[i + 1]) << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Padding is required, so a length that is not a multiple of four gives nothing, while empty text
// gives an empty vector.
std::optional<std::vector<uint8_t>> lm_base64DecodeData(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = 1;
    if (text.size() >= 2 && text[text.size() - 2] == '=') padding = 2;
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  // At most two "=" at the end are taken off; a third one is left in the body and fails the
  // lookup.
  const size_t body = text.size() - padding;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    const int v = base64Value(text[i]);
    if (v < 0) return std::nullopt;  // "=" inside, blanks, line breaks, other characters
    acc = (acc << 6) | static_cast<uint32_t>(v);
    // `bits` counts the bits in acc not yet written out. Older bits drop off the top of the
    // unsigned value, and the last bits that do not fill a byte are ignored.
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

bool lm_isValidUTF8(const std::string& bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A character cut off at the end is invalid; this also keeps the loop below inside the buffer.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E4 B8 80 goes from 4 to 0x138 to 0x4E00.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses values that a shorter form could hold, the surrogates, and anything above U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> lm_base64Decode(const std::string& text) {
  std::optional<std::vector<uint8_t>> data = lm_base64DecodeData(text);
  if (!data) return std::nullopt;
  std::string decoded(data->begin(), data->end());
  // Bytes that decode but are not UTF-8 text also give nothing; lm_base64DecodeData returns them
  // unchecked.
  if (!lm_isValidUTF8(decoded)) return std::nullopt;
  return decoded;
}

// ---- bytes and JSON ----

std::optional<int64_t> LMDataInt64(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 8) return std::nullopt;
  uint64_t v = 0;
  // Reads the first eight bytes as little-endian whatever the machine's own order: 0, 1 and then
  // zeros gives 256. Bytes after the eighth are ignored.
  for (int i = 7; i >= 0; --i) v = (v << 8) | data[i];
  int64_t out;
  // Copies the bit pattern, so eight 0xFF bytes give -1.
  std::memcpy(&out, &v, sizeof out);
  return out;
}

std::optional<int64_t> LMDataInt64(const std::vector<uint8_t>& data) {
  return LMDataInt64(data.data(), data.size());
}

// {"a":{"x":1},"b":2} merged with {"a":{"y":3},"b":4} gives {"a":{"x":1,"y":3},"b":4}. A receiver
// that is not an object counts as an empty one, and neither argument is changed.
Json::Value deepMerge(const Json::Value& receiver, const Json::Value& other) {
  Json::Value result = receiver.isObject() ? receiver : Json::Value(Json::objectValue);
  if (!other.isObject()) return result;
  for (const std::string& key : other.getMemberNames()) {
    const Json::Value& theirs = other[key];
    // find() returns null for a missing key, where operator[] would add the key to the result.
    const Json::Value* ours = result.find(key.data(), key.data() + key.size());
    if (ours != nullptr && ours->isObject() && theirs.isObject()) {
      result[key] = deepMerge(*ours, theirs);
    } else {
      // Anything but two objects is replaced whole: arrays are not joined, and a null in `other`
      // overwrites the value.
      result[key] = theirs;
    }
  }
  return result;
}
