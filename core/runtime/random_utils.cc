/*
 * Makes identifiers as text: random_uuid() lets libuuid fill 16 bytes and uuid_unparse() prints
 * them into a stack buffer that becomes the string. The wider fields are put together by shifts,
 * so the text does not depend on the machine's byte order.
 */
#include "core/runtime/random_utils.h"

#include <uuid/uuid.h>

#include <cstdio>

namespace convsdk {
namespace uuid_text {

namespace {
// The widths add up to 8 + 4 + 4 + 8 * 2 = 32, which is kUuidTextLen. Change both together, or
// snprintf cuts the text.
constexpr const char* kUuidFormat = "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x";
}  // namespace

// The format is given eleven unsigned int arguments, so it may use at most eleven conversions,
// each fit for that type. On a null argument `out` is left untouched.
void uuid_unparse_x(const unsigned char* bytes, char* out, const char* format) {
  if (bytes == nullptr || out == nullptr || format == nullptr) return;
  // The cast comes before the shift because a byte promotes to signed int, where 0x80 << 24 would
  // overflow. Bytes 00 11 22 33 give 0x00112233.
  const unsigned time_low = (static_cast<unsigned>(bytes[0]) << 24) |
                            (static_cast<unsigned>(bytes[1]) << 16) |
                            (static_cast<unsigned>(bytes[2]) << 8) | bytes[3];
  const unsigned time_mid = (static_cast<unsigned>(bytes[4]) << 8) | bytes[5];
  const unsigned time_hi_and_version = (static_cast<unsigned>(bytes[6]) << 8) | bytes[7];
  const unsigned clock_seq_hi = bytes[8];
  const unsigned clock_seq_low = bytes[9];
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
  sprintf(out, format, time_low, time_mid, time_hi_and_version, clock_seq_hi, clock_seq_low,
          static_cast<unsigned>(bytes[10]), static_cast<unsigned>(bytes[11]),
          static_cast<unsigned>(bytes[12]), static_cast<unsigned>(bytes[13]),
          static_cast<unsigned>(bytes[14]), static_cast<unsigned>(bytes[15]));
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

void uuid_unparse(const unsigned char* bytes, char* out) {
  if (bytes == nullptr || out == nullptr) return;
  // The bound counts the terminating zero, so `out` needs 33 bytes.
  snprintf(out, kUuidTextLen + 1, kUuidFormat,
           (static_cast<unsigned>(bytes[0]) << 24) | (static_cast<unsigned>(bytes[1]) << 16) |
               (static_cast<unsigned>(bytes[2]) << 8) | bytes[3],
           (static_cast<unsigned>(bytes[4]) << 8) | bytes[5],
           (static_cast<unsigned>(bytes[6]) << 8) | bytes[7], static_cast<unsigned>(bytes[8]),
           static_cast<unsigned>(bytes[9]), static_cast<unsigned>(bytes[10]),
           static_cast<unsigned>(bytes[11]), static_cast<unsigned>(bytes[12]),
           static_cast<unsigned>(bytes[13]), static_cast<unsigned>(bytes[14]),
           static_cast<unsigned>(bytes[15]));
}

}  // namespace uuid_text

std::string RandomUtils::random_uuid() {
  uuid_t id;
  ::uuid_generate(id);
  char text[uuid_text::kUuidTextLen + 1];
  uuid_text::uuid_unparse(id, text);
  return std::string(text);
}

}  // namespace convsdk
