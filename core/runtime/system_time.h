// Monotonic clock of the message queue and the timeout helper of its waits.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/runtime/test_access.h"

namespace convsdk {

// Nanoseconds of a monotonic clock. The only clock of the message queue.
int64_t SystemTime();

// Milliseconds from `now` until `due` (both nanoseconds of SystemTime()):
// 0 when `now` is at or past `due`; the delay rounded up to whole
// milliseconds when it is below 2147483646000001 ns; otherwise -1 (wait
// without limit).
int32_t ToMillisecondTimeoutDelay(int64_t now, int64_t due);

// The clock behind SystemTime(): the monotonic clock, unless its test seam
// (TestAccess<SystemClock>) installs another source, which must then be
// callable from every thread.
using SystemTimeSource = int64_t (*)();
class SystemClock {
 public:
  static int64_t Now();

 private:
  friend struct TestAccess<SystemClock>;
  static std::atomic<SystemTimeSource> source_;  // null: the monotonic clock
};

}  // namespace convsdk
