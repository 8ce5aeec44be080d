#include "core/runtime/system_time.h"

#include <atomic>
#include <ctime>

namespace convsdk {

namespace {

int64_t MonotonicNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

std::atomic<SystemTimeSource> SystemClock::source_{nullptr};

int64_t SystemClock::Now() {
  SystemTimeSource source = source_.load(std::memory_order_acquire);
  return source != nullptr ? source() : MonotonicNanos();
}

int64_t SystemTime() { return SystemClock::Now(); }

int32_t ToMillisecondTimeoutDelay(int64_t now, int64_t due) {
  if (now >= due) {
    return 0;
  }
  // Both are non-negative clock readings in practice; compute the distance
  // without overflow for any pair.
  uint64_t delay = static_cast<uint64_t>(due) - static_cast<uint64_t>(now);
  if (delay < 2147483646000001ULL) {
    return static_cast<int32_t>((delay + 999999ULL) / 1000000ULL);
  }
  return -1;
}

}  // namespace convsdk
