// Identifiers of the conversation core: task ids and request ids.
#pragma once

#include <string>

namespace convsdk {

// The core's own text form of a 16-byte identifier. Kept in a namespace of
// its own so that it never clashes with libuuid's uuid_unparse.
namespace uuid_text {

// Length of the identifier text without its terminating zero.
constexpr int kUuidTextLen = 32;

// Writes the 16 bytes as 32 lower-case hex digits without hyphens plus the
// terminating zero (33 bytes) into `out`.
void uuid_unparse(const unsigned char* bytes, char* out);

// The same with a caller's printf format, applied to the fields time_low
// (32 bits), time_mid (16), time_hi_and_version (16), the clock sequence's
// high and low byte and the six node bytes; each field read big-endian.
// `out` must hold what the format writes.
void uuid_unparse_x(const unsigned char* bytes, char* out, const char* format);

}  // namespace uuid_text

class RandomUtils {
 public:
  // A new identifier (random where a random source exists, else time-based)
  // as 32 lower-case hex digits.
  static std::string random_uuid();
};

}  // namespace convsdk
