/*
 * Checks the timeout rounding against a table, then the clock with and without a replaced source.
 */
#include "core/runtime/system_time.h"

#include <gtest/gtest.h>

#include "tests/support/core/seams.h"

namespace convsdk {
namespace {

TEST(ToMillisecondTimeoutDelayTest, Table) {
  struct Case {
    int64_t now;
    int64_t due;
    int32_t expected;
  };
  const int64_t t = 5000000000LL;
  // The finite range ends at 2147483646 ms; one nanosecond more would round up to 2147483647 and
  // gives -1 instead. For the widest pair the unsigned distance is 2^64 - 1, which lies past that
  // limit too.
  const Case cases[] = {
      {t, t, 0},                                // due now
      {t + 1, t, 0},                            // overdue
      {t, t + 1, 1},                            // 1 ns rounds up
      {t, t + 1000000, 1},                      // exactly 1 ms
      {t, t + 1000001, 2},                      // just over 1 ms
      {t, t + 2147483646000000LL, 2147483646},  // largest finite delay
      {t, t + 2147483646000001LL, -1},          // no limit from here on
      {0, INT64_MAX, -1},
      {INT64_MIN, INT64_MAX, -1},  // no overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToMillisecondTimeoutDelay(c.now, c.due), c.expected)
        << "now=" << c.now << " due=" << c.due;
  }
}

int64_t FixedClock() { return 42; }

TEST(SystemTimeTest, MonotonicAndInjectable) {
  int64_t a = SystemTime();
  int64_t b = SystemTime();
  // Two readings may be equal, so the test does not ask for growth.
  EXPECT_GE(b, a);
  TestAccess<SystemClock>::SetSource(&FixedClock);
  EXPECT_EQ(SystemTime(), 42);
  // The source is static and outlives the test, so it is put back for whatever runs next.
  TestAccess<SystemClock>::SetSource(nullptr);
  EXPECT_GE(SystemTime(), b);
}

}  // namespace
}  // namespace convsdk
