// Clock and time texts of the conversation core.
#pragma once

#include <cstddef>
#include <string>

namespace convsdk {

class TimeUtils {
 public:
  // Time of day as whole milliseconds since 1970.
  static double GetTimeMilliseconds();
  // Local time now as "YYYY-MM-DD_hh:mm:ss.uuuuuu" (microseconds).
  static std::string GetTime();
  // The same text written into `out` (at least 32 bytes hold it).
  static void FormatTime(char* out, size_t size);
  // Local time of `timestamp_ms` (milliseconds since 1970) as
  // "YYYY-MM-DD_hh:mm:ss.mmm".
  static std::string GetDateFromTimestampMs(unsigned long long timestamp_ms);
};

}  // namespace convsdk
