/*
 * Exercises the shared voice chat debugger from outside: the layout of a line, the bounded cache,
 * the answer to a memory warning, and the share and export calls that show a file in a sheet. A
 * base fixture fixes wall time, zone and console so that whole lines can be compared; a derived
 * one adds main and global queues run by hand, scratch folders and a fake view controller. The
 * debugger is one object for the whole process, so both fixtures put its state back after a test.
 * Share and export tests start the call, drain the queues, look at the sheet, finish it and drain
 * again.
 */
#include "Source/LMVoiceChatDebugger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/files/file_ops.h"
#include "platform/system/notification_center.h"
#include "platform/system/paths.h"
#include "tests/support/platform/console_capture.h"
#include "tests/support/platform/fake_view_controller.h"
#include "tests/support/platform/file_contents.h"

namespace {

using lmplatform::testing::modeOf;
using lmplatform::testing::readFile;
using lmplatform::testing::readZip;
using lmplatform::testing::writeFile;

// 2024-09-14 10:20:30.123 in the zone CST-8.
constexpr double kInstant = 1726280430.123;

// The shared debugger with a virtual clock at kInstant, local time CST-8 and
// the console captured. Each test starts and ends with caching off and an
// empty cache.
class DebuggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string, because the pointer from getenv may not stay valid
    // once setenv changes the variable.
    if (const char* tz = getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "CST-8", 1);
    // The C library takes up the new TZ here. In POSIX notation CST-8 lies eight hours ahead of
    // UTC, so kInstant, 02:20:30 UTC, prints as 10:20:30.
    tzset();
    reset();
    // The warning posted by reset() makes the debugger print a line of its own, which must not
    // count as output of the test.
    capture_.clear();
  }
  void TearDown() override {
    reset();
    // A variable that was not set is removed again, not set to an empty text, which is a different
    // state for the tests that follow.
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Caching off, then a memory warning empties the cache.
  void reset() {
    // Caching goes off first: the warning logs a line after emptying the cache, and with caching
    // still on that line would stay and fail the check below.
    debugger_.setIsCaching(false);
    lmplatform::NotificationCenter::defaultCenter().post(
        lmplatform::kApplicationDidReceiveMemoryWarning);
    // A fatal assertion leaves only this helper, but gtest does not run the test body once SetUp
    // has recorded one.
    ASSERT_TRUE(debugger_.cachedLines().empty());
  }

  LMVoiceChatDebugger& debugger_ = LMVoiceChatDebugger::shared();
  // Declared ahead of use_clock_, which is initialized from it; a test moves the time through this
  // pointer.
  std::shared_ptr<lmplatform::VirtualClock> clock_ =
      std::make_shared<lmplatform::VirtualClock>(lmplatform::kNanosPerSecond, kInstant);
  lmplatform::ScopedClock use_clock_{clock_};
  lmplatform::console::ScopedCapture capture_;

 private:
  // Stays none when TZ was not set, which tells TearDown to unset it.
  std::optional<std::string> old_tz_;
};

// A path that ends in a slash has nothing after it, so "dir/" gives an empty name, the same as an
// empty path, and two spaces stand before the function.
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
    // Emptied for each case, since the comparison below expects exactly one line.
    capture_.clear();
    debugger_.log("ready", c.file, c.function, c.line);
    EXPECT_EQ(capture_.lines(), std::vector<std::string>{c.expected}) << c.file;
  }
  // Without caching the line is printed at once and not kept.
  EXPECT_TRUE(debugger_.cachedLines().empty());
}

TEST_F(DebuggerTest, MacroNamesThisFileFunctionAndLine) {
  // The log call has to stay on the very next line; anything put between the two makes this number
  // too small and the test fail.
  const int line = __LINE__ + 1;
  LMLog("hello");
  ASSERT_EQ(capture_.lines().size(), 1u);
  // Only the part after the time and the LMVoiceChat tag is built here and searched for, with the
  // function name taken from __func__ as the compiler gives it.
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
  // One expected list serves both checks, so the cache must hold the same text as the console, in
  // the same order.
  EXPECT_EQ(debugger_.cachedLines(), expected);
  EXPECT_EQ(capture_.lines(), expected);
}

TEST_F(DebuggerTest, LineBeyondCapacityTrimsToTheNewest48000) {
  debugger_.setIsCaching(true);
  for (int i = 0; i < 50000; ++i) debugger_.log(std::to_string(i), "F", "f", i);
  std::vector<std::string> lines = debugger_.cachedLines();
  // Exactly 50000 lines are still kept whole; it takes one more to start a trim.
  ASSERT_EQ(lines.size(), 50000u);

  debugger_.log("50000", "F", "f", 50000);
  lines = debugger_.cachedLines();
  ASSERT_EQ(lines.size(), 48000u);
  EXPECT_NE(lines.front().find("| 2001"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("| 50000"), std::string::npos) << lines.back();

  // The next trim comes only after another 2000 lines.
  for (int i = 0; i < 2000; ++i) debugger_.log("more", "F", "f", 0);
  // 48000 and 2000 make 50000, which is again at the capacity and not over it. The next line trims
  // back to 48000.
  EXPECT_EQ(debugger_.cachedLines().size(), 50000u);
  debugger_.log("more", "F", "f", 0);
  EXPECT_EQ(debugger_.cachedLines().size(), 48000u);
}

// Outside text in a line: control characters escaped, very long text cut
// at a character boundary with a note.
TEST(DebuggerValueTest, ControlCharactersAreEscapedAndLongTextIsShortened) {
  const struct {
    std::string name, text, expected;
  } cases[] = {
      {"plain", "ready", "ready"},
      {"line breaks", "a\r\nb\nc", "a\\r\\nb\\nc"},
      {"tab and NUL", std::string("a\tb\0c", 5), "a\\tb\\0c"},
      {"escape sequence", "\x1b[2J\x7f", "\\x1B[2J\\x7F"},
      {"C1 control in UTF-8", "x\xC2\x9By", "x\\u009By"},
      {"UTF-8 text stays", "\xE4\xB8\x8D\xC3\xA9", "\xE4\xB8\x8D\xC3\xA9"},
      {"bytes that are not UTF-8", "\xFF\x9B\xC3", "\\xFF\\x9B\\xC3"},
      {"overlong form", "\xC0\x8A", "\\xC0\\x8A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LMVoiceChatDebugger::logValue(c.text), c.expected) << c.name;
  }
  // The note gives the size of the whole text, 20000 bytes, and not the number of bytes cut off.
  const std::string longText(20000, 'a');
  EXPECT_EQ(
      LMVoiceChatDebugger::logValue(longText),
      std::string(LMVoiceChatDebugger::valueLimit, 'a') + "... [shortened, 20000 bytes in all]");
  // Two-byte characters: the cut does not split one.
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += "\xC3\xA9";
  // The ten characters take 20 bytes. A limit of 5 falls inside the third one, so only two, 4
  // bytes, are kept.
  EXPECT_EQ(LMVoiceChatDebugger::logValue(wide, 5),
            "\xC3\xA9\xC3\xA9... [shortened, 20 bytes in all]");
}

// The cache is bounded in bytes as well: a stream of very large messages
// keeps it within 32 MiB, each line shortened to 64 KiB with a note.
TEST_F(DebuggerTest, VeryLongMessagesAreShortenedAndTheCacheIsBoundedInBytes) {
  debugger_.setIsCaching(true);
  const std::string huge(10 * 1024 * 1024, 'm');
  debugger_.log(huge, "F", "f", 1);
  std::vector<std::string> lines = debugger_.cachedLines();
  ASSERT_EQ(lines.size(), 1u);
  // The 200 bytes leave room for the time, the place and the shortening note around the message.
  EXPECT_LT(lines[0].size(), LMVoiceChatDebugger::messageLimit + 200);
  EXPECT_NE(lines[0].find("... [shortened, 10485760 bytes in all]"), std::string::npos);

  // Ten bytes under the limit leave room for up to three digits, so these messages are not
  // shortened and each keeps its number at the end.
  const std::string big(LMVoiceChatDebugger::messageLimit - 10, 'b');
  // 600 lines of nearly 64 KiB come to more than 37 MiB, past the 32 MiB bound, while their number
  // is far below the 50000 lines at which the count would trim.
  for (int i = 0; i < 600; ++i) debugger_.log(big + std::to_string(i), "F", "f", i);
  lines = debugger_.cachedLines();
  int64_t bytes = 0;
  for (const std::string& line : lines) bytes += static_cast<int64_t>(line.size());
  EXPECT_LE(bytes, LMVoiceChatDebugger::maxCacheBytes);
  // The lower bound shows that a trim does not take too much: at most the threshold and about one
  // further line may be missing from the full size.
  EXPECT_GE(bytes, LMVoiceChatDebugger::maxCacheBytes - LMVoiceChatDebugger::thresholdBytes -
                       static_cast<int64_t>(LMVoiceChatDebugger::messageLimit) - 200);
  EXPECT_LT(lines.size(), 600u);
  // The newest message must survive, so the cache is trimmed from the old end.
  EXPECT_EQ(lines.back().substr(lines.back().size() - 4), "b599");
  capture_.clear();  // 600 printed lines of 64 KiB
}

TEST_F(DebuggerTest, MemoryWarningLeavesOnlyItsOwnLine) {
  debugger_.setIsCaching(true);
  for (int i = 0; i < 10; ++i) debugger_.log("line", "F", "f", i);
  lmplatform::NotificationCenter::defaultCenter().post(
      lmplatform::kApplicationDidReceiveMemoryWarning);
  const std::vector<std::string> lines = debugger_.cachedLines();
  ASSERT_EQ(lines.size(), 1u);
  // The whole line is compared, with its function name and number, so a change to either in the
  // debugger shows up here.
  EXPECT_EQ(lines[0],
            "2024-09-14 10:20:30.123 LMVoiceChat - LMVoiceChatDebugger.cc init().45 | "
            "didReceiveMemoryWarningNotification");
  // The warning empties the cache but leaves caching on, which is why its own line was kept.
  EXPECT_TRUE(debugger_.isCaching());
}

TEST_F(DebuggerTest, CacheStepsFromInsideTheLogQueueDoNotWaitForThemselves) {
  debugger_.setIsCaching(true);
  debugger_.log("before", "F", "f", 1);
  size_t seen = 0;
  // Both calls in the block run on the log queue itself. If either waited for that queue, it would
  // wait for the block it is part of, and the test would hang instead of failing.
  debugger_.logQueue()->sync([&] {
    seen = debugger_.cachedLines().size();
    lmplatform::NotificationCenter::defaultCenter().post(
        lmplatform::kApplicationDidReceiveMemoryWarning);
  });
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(debugger_.cachedLines().size(), 1u);  // the warning's own line
}

// ---- share and export ----

// The debugger with manual main and global queues, its Documents and
// temporary folders in a scratch folder, and a fake view controller.
class ExportTest : public DebuggerTest {
 protected:
  void SetUp() override {
    DebuggerTest::SetUp();
    // The call reports an error, so a false result is the success.
    ASSERT_FALSE(lmplatform::files::makePrivateDirectory(::testing::TempDir(), "export.", &root_));
    documents_ = root_ + "/Documents";
    tmp_ = root_ + "/tmp";
    lmplatform::paths::setDocumentsDirectory(documents_);
    lmplatform::paths::setTemporaryDirectory(tmp_);
    // Asked for through the paths interface; makeRecordings creates only the folders from voices
    // downward, so Documents has to exist by then.
    voices_ = lmplatform::paths::documentsDirectory() + "/voices";
    lmplatform::paths::temporaryDirectory();
  }
  void TearDown() override {
    lmplatform::paths::setDocumentsDirectory("");
    lmplatform::paths::setTemporaryDirectory("");
    lmplatform::files::removeItem(root_);
    // The base reset() does not touch this flag, and a test may end with it still on, as the one
    // without an archive does.
    debugger_.setIsSavingWav(false);
    DebuggerTest::TearDown();
  }
  // Runs the global and then the main queue until both are idle.
  void run() {
    // Work on one queue may post to the other, so the passes go on until one finds both empty. The
    // sum makes both drains run in each pass, where || would skip the main queue whenever the
    // global one had work.
    while (global_->drain() + main_->drain() > 0) {
    }
  }
  // One file at the top and one in a subfolder give the archive a nested path and a folder entry.
  // Call it once in a test, as mkdir fails for a folder that exists.
  void makeRecordings() {
    ASSERT_EQ(mkdir(voices_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((voices_ + "/d1").c_str(), 0755), 0);
    writeFile(voices_ + "/debug.log", "core log");
    writeFile(voices_ + "/d1/ori_mic_si_1.pcm", std::string(3000, '\x02'));
  }

  // Each queue is declared before the scope that installs it; members are destroyed in reverse
  // order, so the scope ends while its queue still exists.
  std::shared_ptr<lmplatform::ManualQueue> main_ = lmplatform::ManualQueue::create("main");
  lmplatform::ScopedMainQueue use_main_{main_};
  std::shared_ptr<lmplatform::ManualQueue> global_ = lmplatform::ManualQueue::create("global");
  lmplatform::ScopedGlobalQueue use_global_{global_};
  std::shared_ptr<lmplatform::FakeViewController> vc_ =
      std::make_shared<lmplatform::FakeViewController>();
  std::string root_, documents_, tmp_, voices_;
};

TEST_F(ExportTest, ShareWritesTheCacheAndCleansUpWhenTheSheetCloses) {
  debugger_.setIsCaching(true);
  debugger_.log("one", "F", "f", 1);
  debugger_.log("two", "F", "f", 2);
  int done = 0;
  debugger_.share(vc_, [&] { ++done; });
  run();

  // The time has underscores for its colons in the file name, while the lines in the file keep the
  // usual form.
  const std::string path = tmp_ + "/voiceChat_2024-09-14 10_20_30.123.log";
  ASSERT_EQ(vc_->presentations().size(), 1u);
  const auto shown = vc_->presentations()[0];
  EXPECT_EQ(shown.items, std::vector<std::string>{path});
  EXPECT_TRUE(shown.animated);
  EXPECT_TRUE(shown.onMainThread);
  EXPECT_EQ(readFile(path),
            "2024-09-14 10:20:30.123 LMVoiceChat - F f.1 | one\n"
            "2024-09-14 10:20:30.123 LMVoiceChat - F f.2 | two\n");
  EXPECT_EQ(modeOf(path), 0600u);
  // Showing the sheet is not the end: the completion waits until the sheet is closed.
  EXPECT_EQ(done, 0);

  // A cancelled sheet cleans up just like a completed one: the file goes, the cache is emptied and
  // caching ends.
  ASSERT_TRUE(vc_->finish(lmplatform::ShareOutcome::kCancelled));
  run();
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(debugger_.isCaching());
  EXPECT_TRUE(debugger_.cachedLines().empty());
  EXPECT_FALSE(lmplatform::files::itemExists(path));

  // Caching is off now: a second share writes an empty file.
  debugger_.log("not kept", "F", "f", 3);
  // One second later the second share gets a file name of its own.
  clock_->setWallTime(kInstant + 1);
  debugger_.share(vc_, nullptr);
  run();
  ASSERT_EQ(vc_->presentations().size(), 2u);
  // Read before the sheet is finished, because closing it deletes the file.
  EXPECT_EQ(readFile(vc_->presentations()[1].items[0]), "");
  vc_->finish(lmplatform::ShareOutcome::kCompleted);
  run();
}

TEST_F(ExportTest, WithoutAViewControllerOrAWritableFileNothingIsShown) {
  debugger_.setIsCaching(true);
  debugger_.log("kept", "F", "f", 1);
  int done = 0;
  debugger_.share(nullptr, [&] { ++done; });
  debugger_.exportAudio(nullptr, [&](bool) { ++done; });
  // Without a view controller both calls return before queueing anything, and neither completion
  // is called, as the count of 0 further down confirms.
  EXPECT_EQ(global_->pendingCount() + main_->pendingCount(), 0u);

  writeFile(root_ + "/file", "");
  // A path below a regular file cannot be created, whatever rights the test runs with.
  lmplatform::paths::setTemporaryDirectory(root_ + "/file/tmp");  // cannot hold files
  capture_.clear();
  debugger_.share(vc_, [&] { ++done; });
  run();
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(vc_->presentations().empty());
  EXPECT_TRUE(capture_.contains("Error writing to log file: "));
  // After a failed write the cache and the caching flag stay as they were, so the lines can still
  // be shared later.
  EXPECT_TRUE(debugger_.isCaching());
  EXPECT_EQ(debugger_.cachedLines().size(), 1u);
}

TEST_F(ExportTest, ExportZipsTheRecordingsAndRemovesThemAfterASuccessfulShare) {
  makeRecordings();
  debugger_.setIsSavingWav(true);
  std::vector<bool> results;
  debugger_.exportAudio(vc_, [&](bool ok) { results.push_back(ok); });
  run();

  const std::string archive = documents_ + "/voices_2024-09-14-10_20_30.zip";
  ASSERT_EQ(vc_->presentations().size(), 1u);
  EXPECT_EQ(vc_->presentations()[0].items, std::vector<std::string>{archive});
  // Names are relative to the voices folder, without a leading "voices/". The subfolder is an
  // entry of its own, which readZip reports with "/" as its content.
  const std::map<std::string, std::string> expected = {
      {"d1/", "/"},
      {"d1/ori_mic_si_1.pcm", std::string(3000, '\x02')},
      {"debug.log", "core log"},
  };
  EXPECT_EQ(readZip(archive), expected);
  EXPECT_EQ(modeOf(archive), 0600u);

  vc_->finish(lmplatform::ShareOutcome::kCompleted);
  run();
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_FALSE(debugger_.isSavingWav());
  // Only a completed share deletes the recordings; the archive goes in either case, as the next
  // test shows.
  EXPECT_FALSE(lmplatform::files::itemExists(voices_));
  EXPECT_FALSE(lmplatform::files::itemExists(archive));
}

TEST_F(ExportTest, CancelledOrFailedShareKeepsTheRecordings) {
  makeRecordings();
  for (auto outcome : {lmplatform::ShareOutcome::kCancelled, lmplatform::ShareOutcome::kFailed}) {
    // The archive name counts whole seconds, so each pass moves on by one and gets a name of its
    // own: 10_20_31, then 10_20_32.
    clock_->setWallTime(clock_->wallTime() + 1);
    std::vector<bool> results;
    debugger_.setIsSavingWav(true);
    debugger_.exportAudio(vc_, [&](bool ok) { results.push_back(ok); });
    run();
    // The fake controller keeps the sheets of both passes, so the current one is the last.
    const std::string archive = vc_->presentations().back().items[0];
    EXPECT_TRUE(lmplatform::files::itemExists(archive));
    vc_->finish(outcome);
    run();
    EXPECT_EQ(results, std::vector<bool>{false});
    EXPECT_FALSE(debugger_.isSavingWav());
    EXPECT_EQ(readFile(voices_ + "/debug.log"), "core log");
    EXPECT_FALSE(lmplatform::files::itemExists(archive));
  }
}

TEST_F(ExportTest, NoArchiveMeansNoSheetAFalseCompletionAndNothingDeleted) {
  // No recordings folder.
  std::vector<bool> results;
  debugger_.exportAudio(vc_, [&](bool ok) { results.push_back(ok); });
  run();
  EXPECT_EQ(results, std::vector<bool>{false});

  // The archive cannot be moved into place: something already has its name.
  makeRecordings();
  // With the clock standing still, this is the very name the export will choose. A folder with a
  // file in it cannot be replaced by moving a file onto it.
  const std::string archive = documents_ + "/voices_2024-09-14-10_20_30.zip";
  ASSERT_EQ(mkdir(archive.c_str(), 0700), 0);
  writeFile(archive + "/mine", "keep");
  debugger_.setIsSavingWav(true);
  capture_.clear();
  debugger_.exportAudio(vc_, [&](bool ok) { results.push_back(ok); });
  run();
  // The list holds the results of both halves of the test. The outer parentheses keep the macro
  // from splitting the braces at the comma.
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
  EXPECT_TRUE(vc_->presentations().empty());
  EXPECT_TRUE(capture_.contains("cannot move"));
  EXPECT_EQ(readFile(archive + "/mine"), "keep");
  EXPECT_EQ(readFile(voices_ + "/debug.log"), "core log");
  // Where no sheet was shown the saving flag stays on, unlike after a cancelled share.
  EXPECT_TRUE(debugger_.isSavingWav());
}

}  // namespace
