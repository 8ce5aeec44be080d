// Monotonic clock of the message queue and the timeout helper of its waits.
#pragma once

#include <cstdint>

namespace convsdk {

// Nanoseconds of a monotonic clock. The only clock of the message queue.
int64_t SystemTime();

// Milliseconds from `now` until `due` (both nanoseconds of SystemTime()):
// 0 when `now` is at or past `due`; the delay rounded up to whole
// milliseconds when it is below 2147483646000001 ns; otherwise -1 (wait
// without limit).
int32_t ToMillisecondTimeoutDelay(int64_t now, int64_t due);

// Test support: replaces the clock behind SystemTime() (null restores the
// monotonic clock). The source must be callable from every thread.
using SystemTimeSource = int64_t (*)();
void SetSystemTimeSourceForTesting(SystemTimeSource source);

}  // namespace convsdk
