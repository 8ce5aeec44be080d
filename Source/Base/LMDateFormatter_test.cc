/*
 * Checks formatting and parsing against one fixed instant, in time zones set through the TZ
 * variable, so the results do not depend on the machine's own zone. The fixture puts each test
 * eight hours ahead of UTC and restores the old setting afterwards; a test that needs another zone
 * switches with useZone() partway through. TZ belongs to the whole process, so a zone must be set
 * before any threads start and stay unchanged while they run.
 */
#include "Source/Base/LMDateFormatter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// 2024-09-14 02:20:30.123 UTC, a Saturday.
constexpr double kInstant = 1726280430.123;

// Runs the test in a fixed time zone (a POSIX TZ text, no zone database
// needed) and restores the previous one.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    if (const char* tz = getenv("TZ")) old_tz_ = tz;
    // POSIX counts offsets westward, so "CST-8" means eight hours ahead of UTC.
    useZone("CST-8");
  }
  void TearDown() override {
    // An unset TZ differs from an empty one, hence the optional and the unsetenv branch.
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r is not required to look at TZ again by itself; tzset makes the new value take
    // effect.
    tzset();
  }

 private:
  std::optional<std::string> old_tz_;
};

TEST_F(LocalTimeTest, FormatsPatternsInLocalTime) {
  const struct {
    const char* pattern;
    const char* text;
  } cases[] = {
      {"yyyy-MM-dd HH:mm:ss.SSS", "2024-09-14 10:20:30.123"},
      {"yyyy-MM-dd HH_mm_ss.SSS", "2024-09-14 10_20_30.123"},
      {"yyyy-MM-dd-HH_mm_ss", "2024-09-14-10_20_30"},
      {"yy/M/d h:mm a", "24/9/14 10:20 上午"},
      {"EEEE E MMM MMMM D", "星期六 周六 9月 九月 258"},
      {"Z ZZZZ ZZZZZ", "+0800 GMT+08:00 +08:00"},
      {"'at' HH 'o''clock' S SSSSSSS", "at 10 o'clock 1 1230000"},
      {"k K", "10 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LMDateFormatter::format(kInstant, c.pattern), c.text) << c.pattern;
  }
  EXPECT_EQ(LMDateFormatter::formatMinSec(kInstant), "20:30");
  // Twelve hours later it is 22:20 local time, which h shows as 10 and k as 22.
  EXPECT_EQ(LMDateFormatter::format(kInstant + 12 * 3600, "h a k"), "10 下午 22");

  useZone("UTC0");
  // Half a second before the epoch must round down to second -1 and keep .500 as its fraction.
  EXPECT_EQ(LMDateFormatter::format(-0.5, "yyyy-MM-dd HH:mm:ss.SSS"), "1969-12-31 23:59:59.500");
  EXPECT_EQ(LMDateFormatter::format(0, "yyyy-MM-dd HH:mm:ss"), "1970-01-01 00:00:00");
}

// The cases sit on both sides of the minute and hour limits and go past 99 hours.
TEST_F(LocalTimeTest, HourMinSecOfADuration) {
  const struct {
    int64_t seconds;
    bool hideZeroHour;
    const char* text;
  } cases[] = {
      {0, true, "00:00"},        {59, true, "00:59"},       {3599, true, "59:59"},
      {3600, true, "01:00:00"},  {3599, false, "00:59:59"}, {360000, true, "100:00:00"},
      {86399, true, "23:59:59"}, {61, false, "00:01:01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LMDateFormatter::formatHourMinSec(c.seconds, c.hideZeroHour), c.text) << c.seconds;
  }
  EXPECT_EQ(LMDateFormatter::formatHourMinSec(59), "00:59");  // hides zero hours by default
}

TEST_F(LocalTimeTest, ParsesOnlyWholeMatchingTextsAndRoundTrips) {
  EXPECT_EQ(LMDateFormatter::format(std::string("2024-09-14 10:20:30")), 1726280430.0);
  const struct {
    const char* pattern;
    double time;
  } trips[] = {
      {"yyyy-MM-dd HH:mm:ss.SSS", kInstant},
      {"yyyy-MM-dd-HH_mm_ss", 1726280430},
      {"yyyyMMddHHmmss", 1726280430},
      {"yy/M/d h:mm:ss a", 1726280430 + 12 * 3600},
      {"'day' d 'of' M yyyy, HH:mm", 1726280400},
  };
  // Each pattern must keep all that its time holds: the last one has no seconds, so its time is a
  // whole minute. "yyyyMMddHHmmss" has no separators and relies on the exact digit counts.
  for (const auto& t : trips) {
    const std::string text = LMDateFormatter::format(t.time, t.pattern);
    const std::optional<double> back = LMDateFormatter::format(text, t.pattern);
    ASSERT_TRUE(back.has_value()) << t.pattern << " " << text;
    // Doubles of this size are about 2.4e-7 apart, so adding the fraction back may not give the
    // very same value.
    EXPECT_NEAR(*back, t.time, 1e-6) << t.pattern << " " << text;
  }
  const char* bad[] = {
      "2024-09-14 10:20:30x",  // text left over
      "2024-09-14 10:20",      // text missing
      " 2024-09-14 10:20:30",  // leading blank
      "2024-02-30 00:00:00",   // no such day
      "2024-13-01 00:00:00",   // no such month
      "2024-09-14 24:00:00",  "2024-09-14 10:60:00", "2024/09/14 10:20:30", "",
  };
  for (const char* text : bad) {
    EXPECT_EQ(LMDateFormatter::format(std::string(text)), std::nullopt) << text;
  }
  EXPECT_EQ(LMDateFormatter::format(std::string("周六"), "E"), std::nullopt);  // text field

  // Here clocks jump from 02:00 to 03:00 on 10 March 2024, so 02:30 does not exist that day; in
  // July noon is 16:00 UTC.
  useZone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(LMDateFormatter::format(std::string("2024-03-10 02:30:00")), std::nullopt);  // DST gap
  EXPECT_EQ(LMDateFormatter::format(std::string("2024-07-01 12:00:00")), 1719849600.0);  // EDT
}

TEST_F(LocalTimeTest, ConcurrentCallersKeepTheirOwnPatterns) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is read after the joins, so no lock is
  // needed.
  std::vector<int> wrong(4, 0);
  const char* patterns[] = {"yyyy", "HH:mm", "ss.SSS", "MM-dd"};
  const char* expected[] = {"2024", "10:20", "30.123", "09-14"};
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (LMDateFormatter::format(kInstant, patterns[t]) != expected[t]) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
