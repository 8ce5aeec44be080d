#include "Source/LMVoiceChatDebugger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/system/console.h"
#include "platform/system/notification_center.h"

namespace {

// 2024-09-14 10:20:30.123 in the zone CST-8.
constexpr double kInstant = 1726280430.123;

// The shared debugger with a virtual clock at kInstant, local time CST-8 and
// the console captured. Each test starts and ends with caching off and an
// empty cache.
class DebuggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "CST-8", 1);
    tzset();
    reset();
    capture_.clear();
  }
  void TearDown() override {
    reset();
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Caching off, then a memory warning empties the cache.
  void reset() {
    debugger_.setIsCaching(false);
    lmplatform::NotificationCenter::defaultCenter().post(
        lmplatform::kApplicationDidReceiveMemoryWarning);
    ASSERT_TRUE(debugger_.cachedLines().empty());
  }

  LMVoiceChatDebugger& debugger_ = LMVoiceChatDebugger::shared();
  std::shared_ptr<lmplatform::VirtualClock> clock_ =
      std::make_shared<lmplatform::VirtualClock>(lmplatform::kNanosPerSecond, kInstant);
  lmplatform::ScopedClock use_clock_{clock_};
  lmplatform::console::ScopedCapture capture_;

 private:
  std::optional<std::string> old_tz_;
};

TEST_F(DebuggerTest, LineFormatUsesTheFileNameAfterTheLastSlash) {
  const struct {
    const char* file;
    const char* function;
    int64_t line;
    const char* expected;
  } cases[] = {
      {"/a/b/Recorder.src", "start()", 42,
       "2024-09-14 10:20:30.123 LMVoiceChat - Recorder.src start().42 | ready"},
      {"Recorder.src", "log(_:)", 7,
       "2024-09-14 10:20:30.123 LMVoiceChat - Recorder.src log(_:).7 | ready"},
      {"", "f", 0, "2024-09-14 10:20:30.123 LMVoiceChat -  f.0 | ready"},
      {"dir/", "f", 1, "2024-09-14 10:20:30.123 LMVoiceChat -  f.1 | ready"},
  };
  for (const auto& c : cases) {
    capture_.clear();
    debugger_.log("ready", c.file, c.function, c.line);
    EXPECT_EQ(capture_.lines(), std::vector<std::string>{c.expected}) << c.file;
  }
  // Without caching the line is printed at once and not kept.
  EXPECT_TRUE(debugger_.cachedLines().empty());
}

TEST_F(DebuggerTest, MacroNamesThisFileFunctionAndLine) {
  const int line = __LINE__ + 1;
  LMLog("hello");
  ASSERT_EQ(capture_.lines().size(), 1u);
  const std::string expected = std::string("LMVoiceChatDebugger_test.cc ") + __func__ + "." +
                               std::to_string(line) + " | hello";
  EXPECT_NE(capture_.lines()[0].find(expected), std::string::npos) << capture_.lines()[0];
}

TEST_F(DebuggerTest, CachedLinesArePrintedAndKeptInOrder) {
  debugger_.setIsCaching(true);
  debugger_.log("one", "F.cc", "f()", 1);
  clock_->setWallTime(kInstant + 1.0);  // the time is taken at the call
  debugger_.log("two", "F.cc", "f()", 2);
  const std::vector<std::string> expected = {
      "2024-09-14 10:20:30.123 LMVoiceChat - F.cc f().1 | one",
      "2024-09-14 10:20:31.123 LMVoiceChat - F.cc f().2 | two",
  };
  EXPECT_EQ(debugger_.cachedLines(), expected);
  EXPECT_EQ(capture_.lines(), expected);
}

TEST_F(DebuggerTest, LineBeyondCapacityTrimsToTheNewest48000) {
  debugger_.setIsCaching(true);
  for (int i = 0; i < 50000; ++i) debugger_.log(std::to_string(i), "F", "f", i);
  std::vector<std::string> lines = debugger_.cachedLines();
  ASSERT_EQ(lines.size(), 50000u);

  debugger_.log("50000", "F", "f", 50000);
  lines = debugger_.cachedLines();
  ASSERT_EQ(lines.size(), 48000u);
  EXPECT_NE(lines.front().find("| 2001"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("| 50000"), std::string::npos) << lines.back();

  // The next trim comes only after another 2000 lines.
  for (int i = 0; i < 2000; ++i) debugger_.log("more", "F", "f", 0);
  EXPECT_EQ(debugger_.cachedLines().size(), 50000u);
  debugger_.log("more", "F", "f", 0);
  EXPECT_EQ(debugger_.cachedLines().size(), 48000u);
}

TEST_F(DebuggerTest, MemoryWarningLeavesOnlyItsOwnLine) {
  debugger_.setIsCaching(true);
  for (int i = 0; i < 10; ++i) debugger_.log("line", "F", "f", i);
  lmplatform::NotificationCenter::defaultCenter().post(
      lmplatform::kApplicationDidReceiveMemoryWarning);
  const std::vector<std::string> lines = debugger_.cachedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "2024-09-14 10:20:30.123 LMVoiceChat - LMVoiceChatDebugger.cc init().45 | "
            "didReceiveMemoryWarningNotification");
  EXPECT_TRUE(debugger_.isCaching());
}

TEST_F(DebuggerTest, CacheStepsFromInsideTheLogQueueDoNotWaitForThemselves) {
  debugger_.setIsCaching(true);
  debugger_.log("before", "F", "f", 1);
  size_t seen = 0;
  debugger_.logQueue()->sync([&] {
    seen = debugger_.cachedLines().size();
    lmplatform::NotificationCenter::defaultCenter().post(
        lmplatform::kApplicationDidReceiveMemoryWarning);
  });
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(debugger_.cachedLines().size(), 1u);  // the warning's own line
}

}  // namespace
