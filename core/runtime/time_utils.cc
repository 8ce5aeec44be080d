/*
 * Reads the system's wall clock and writes times as local text. The clock can be set back or
 * forward, so differences between two readings are not reliable durations.
 */
#include "core/runtime/time_utils.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

namespace convsdk {

double TimeUtils::GetTimeMilliseconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Integer division drops the part below a millisecond: 1 s and 234567 us give 1234.
  long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  return static_cast<double>(ms);
}

void TimeUtils::FormatTime(char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  struct tm t;
  localtime_r(&secs, &t);
  // Seconds and microseconds come from one reading, so they belong together. tm_year counts from
  // 1900 and tm_mon from 0.
  snprintf(out, size, "%04d-%02d-%02d_%02d:%02d:%02d.%06ld", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(tv.tv_usec));
}

std::string TimeUtils::GetTime() {
  char buf[64];
  FormatTime(buf, sizeof(buf));
  return buf;
}

std::string TimeUtils::GetDateFromTimestampMs(unsigned long long timestamp_ms) {
  // 1700000000123 splits into 1700000000 s and 123 ms.
  time_t secs = static_cast<time_t>(timestamp_ms / 1000);
  int ms = static_cast<int>(timestamp_ms % 1000);
  struct tm t;
  localtime_r(&secs, &t);
  char buf[64];
  snprintf(buf, sizeof(buf), "%04d-%02d-%02d_%02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
  return buf;
}

}  // namespace convsdk
