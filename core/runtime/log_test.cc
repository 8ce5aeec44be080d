/*
 * Checks the logger from outside: which sinks a level reaches, the exact text of each sink, length
 * limits, file set-up, rotation, and output from several threads. The fixture gives each test a
 * temporary directory and a capture of console and host output, and resets the logger afterwards
 * because its state is process-wide. Tests read the log file back while the logger still has it
 * open, which works because each line is flushed. Several checks depend on the order of set-up
 * calls, since installing a host callback writes a log line of its own.
 */
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 reports false maybe-uninitialized warnings inside <regex> when
// built with sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "core/runtime/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/conv_types.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace convsdk {
namespace logsdk {
namespace {

// Date, underscore, time and six fractional digits; a raw string, so the backslashes reach the
// regex as written.
const char kTime[] = R"(\d{4}-\d{2}-\d{2}_\d{2}:\d{2}:\d{2}\.\d{6})";

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// -1 marks a missing file and keeps it apart from an empty one, which gives 0.
long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // A fatal failure in SetUp keeps the test body from running, so no test writes to
    // "/debug.log".
    ASSERT_FALSE(dir_.empty());
    log_path_ = dir_ + "/debug.log";
  }
  // Runs before the members are destroyed, so the log file is closed while its directory still
  // exists.
  void TearDown() override { LogCapture::ResetLogger(); }

  // Declared first and therefore destroyed last, after the capture.
  test::TempDir tmp_{"convsdk_log"};
  LogCapture capture_;
  std::string dir_;
  std::string log_path_;
};

// One row: the settings, the level of the line, and the sinks expected to receive it.
struct ThresholdCase {
  int32_t console_level;
  bool callback;
  int32_t line_level;
  bool to_console;
  bool to_host;
  bool to_file;
};

TEST_F(LogTest, ThresholdsDecideWhichSinksGetTheLine) {
  const ThresholdCase cases[] = {
      // console 3, host at 2: info reaches host and file only; debug nothing.
      {3, true, kLogLevelInfo, false, true, true},
      {3, true, kLogLevelDebug, false, false, false},
      // Without a host, a line below the console threshold goes nowhere.
      {3, false, kLogLevelInfo, false, false, false},
      {3, false, kLogLevelError, true, false, true},
      {0, false, kLogLevelVerbose, true, false, true},
      {0, true, kLogLevelDebug, true, false, true},
      {4, true, kLogLevelWarning, false, true, true},
      {2, true, kLogLevelError, true, true, true},
  };
  for (const ThresholdCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "console " << c.console_level << " callback " << c.callback
                                    << " level " << c.line_level);
    LogCapture capture;
    if (c.callback) capture.InstallHost(kLogLevelInfo);
    ASSERT_EQ(0, Log::InitLogSave(dir_.c_str(), "debug.log", 10, 50));
    Log::SetLogLevel(c.console_level);
    // All rows append to the same file, so the test looks for growth rather than content. The size
    // is taken after set-up, leaving only the line under test to change it.
    const long long before = FileSize(log_path_);
    capture.ClearHost();

    static const char* const kLevelNames[] = {"v", "d", "i", "w", "e"};
    // Calls the functions directly, without the macros' level test, so that p's own test decides.
    switch (c.line_level) {
      case kLogLevelVerbose: Log::v("Tag", 1, "line %s", kLevelNames[0]); break;
      case kLogLevelDebug: Log::d("Tag", 1, "line %s", kLevelNames[1]); break;
      case kLogLevelInfo: Log::i("Tag", 1, "line %s", kLevelNames[2]); break;
      case kLogLevelWarning: Log::w("Tag", 1, "line %s", kLevelNames[3]); break;
      default: Log::e("Tag", 1, "line %s", kLevelNames[4]); break;
    }
    // "line " is common to the five messages, so one search serves all levels.
    EXPECT_EQ(c.to_console, capture.ConsoleContains("line "));
    EXPECT_EQ(c.to_host, capture.HostContains("line "));
    EXPECT_EQ(c.to_file, FileSize(log_path_) > before);

    // The macros build their arguments only for a line that reaches a sink.
    int built = 0;
    // Counts its own calls, which shows whether a macro evaluated its argument.
    auto arg = [&built] {
      ++built;
      return "macro";
    };
    switch (c.line_level) {
      case kLogLevelVerbose: CONV_LOGV("Tag", "%s", arg()); break;
      case kLogLevelDebug: CONV_LOGD("Tag", "%s", arg()); break;
      case kLogLevelInfo: CONV_LOGI("Tag", "%s", arg()); break;
      case kLogLevelWarning: CONV_LOGW("Tag", "%s", arg()); break;
      default: CONV_LOGE("Tag", "%s", arg()); break;
    }
    // The file is left out because Enabled does not look at it. With console 3 and host 2, a debug
    // line (1) must leave the count at 0; an info line (2) must bring it to exactly 1.
    EXPECT_EQ(c.to_console || c.to_host, built == 1);
    EXPECT_EQ(c.to_console || c.to_host,
              capture.ConsoleContains("macro") || capture.HostContains("macro"));
  }
}

TEST_F(LogTest, MacroLinesCarryTheCallersLineNumber) {
  capture_.ClearConsole();
  // The macro call has to stay on the very next line; anything put between the two makes the
  // expected number wrong.
  const int line = __LINE__ + 1;
  CONV_LOGW("ConvEngine", "Connect with state(%s) %d", "Idle", 7);
  EXPECT_NE(std::string::npos,
            capture_.ConsoleText().find("[LumoRa::ConvEngine:" + std::to_string(line) +
                                        "] Connect with state(Idle) 7\n"))
      << capture_.ConsoleText();
}

TEST_F(LogTest, LineFormatsOfTheThreeSinks) {
  capture_.InstallHost(kLogLevelInfo);
  // Installing the host logs an attach line to the console. It has to go, because the regex below
  // must match the whole console text.
  capture_.ClearConsole();
  Log::SetEventTrackId("task42");
  ASSERT_EQ(0, Log::InitLogSave(dir_.c_str(), "debug.log", 10, 50));
  Log::w("ConvEngine", 243, "Connect with state(%s) %d", "Idle", 7);

  // Process and thread id, printed for console and host but not in the file.
  const std::string ids = R"(\d+ \d+ )";
  const std::string body = R"( \[LumoRa::ConvEngine:243\] Connect with state\(Idle\) 7)";
  EXPECT_TRUE(
      std::regex_match(capture_.ConsoleText(), std::regex("W " + ids + kTime + body + "\n")))
      << capture_.ConsoleText();

  auto host = capture_.HostLines();
  ASSERT_EQ(1u, host.size());
  // The integer level 3 arrives as the public enum's value, so the two enums must keep the same
  // numbers.
  EXPECT_EQ(kConvLogLevelWarning, host[0].first);
  // The host line starts with the task id and has no newline at its end, unlike the console and
  // file lines.
  EXPECT_TRUE(std::regex_match(host[0].second, std::regex(R"(\[task42\] W )" + ids + kTime + body)))
      << host[0].second;

  EXPECT_TRUE(
      std::regex_match(ReadFile(log_path_), std::regex(std::string("W ") + kTime + body + "\n")))
      << ReadFile(log_path_);

  // The pid printed is this process's.
  EXPECT_NE(std::string::npos, capture_.ConsoleText().find("W " + std::to_string(getpid()) + " "));
}

TEST_F(LogTest, LongMessageIsCutInEverySink) {
  capture_.InstallHost(kLogLevelInfo);
  // Makes the host line too long: "[", 1000 characters and "] " take 1003, and the message adds
  // 3583, so it passes 4095 even before level, ids and time are counted.
  Log::SetEventTrackId(std::string(1000, 't'));
  ASSERT_EQ(0, Log::InitLogSave(dir_.c_str(), "debug.log", 10, 50));
  const std::string longtext(5000, 'x');
  Log::i("T", 1, "%s", longtext.c_str());

  const std::string cut(Log::kMaxMessageLen, 'x');
  const std::string console = capture_.ConsoleText();
  // The newline straight after 3583 characters fixes the cut from above; the next check makes sure
  // no longer run appears.
  EXPECT_NE(std::string::npos, console.find("] " + cut + "\n"));
  EXPECT_EQ(std::string::npos, console.find(cut + "x"));

  const std::string file = ReadFile(log_path_);
  EXPECT_NE(std::string::npos, file.find("] " + cut + "\n"));
  EXPECT_EQ(std::string::npos, file.find(cut + "x"));

  auto host = capture_.HostLines();
  ASSERT_EQ(1u, host.size());
  // With its head the host line passes 4095 characters and is cut there.
  EXPECT_EQ(static_cast<size_t>(Log::kMaxHostLineLen), host[0].second.size());
  // Shows that the cut fell inside the message and the head stayed whole.
  EXPECT_EQ('x', host[0].second.back());
  EXPECT_EQ(0u, host[0].second.find("[" + std::string(1000, 't') + "] I "));
}

TEST_F(LogTest, NullTagAndNullFormat) {
  Log::i(nullptr, 99, "plain");
  // Without a tag the line number is left out as well, so 99 does not appear.
  EXPECT_TRUE(capture_.ConsoleContains(" [LumoRa::] plain\n")) << capture_.ConsoleText();
  Log::i("T", 1, nullptr);
  const std::string text = capture_.ConsoleText();
  // Still the one newline of the first call: a null format writes nothing, not even an empty line.
  EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n'));
}

TEST_F(LogTest, InitLogSaveArguments) {
  // Opening creates a file but not its parent directories, so this path passes the argument checks
  // and fails at the open.
  const std::string missing = dir_ + "/no/such/dir";
  struct Case {
    const char* dir;
    int32_t count;
    int32_t size;
    int32_t expected;
  } cases[] = {
      {nullptr, 10, 50, -1},      {dir_.c_str(), 0, 50, -1},     {dir_.c_str(), 10, 0, -1},
      {dir_.c_str(), -3, 50, -1}, {missing.c_str(), 10, 50, -2},
  };
  // These rows must run before the successful set-up below. Once file output is on, the missing
  // directory would return 0 instead of -2.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.dir ? c.dir : "(null)") << " " << c.count << " " << c.size);
    EXPECT_EQ(c.expected, Log::InitLogSave(c.dir, "debug.log", c.count, c.size));
    EXPECT_FALSE(Log::debug_to_file.load());
  }

  // 3 and 7 differ from the defaults 10 and 50, so the getters prove that the arguments were
  // stored.
  ASSERT_EQ(0, Log::InitLogSave(dir_.c_str(), "debug.log", 3, 7));
  EXPECT_TRUE(Log::debug_to_file.load());
  EXPECT_EQ(log_path_, Log::GetDebugFileName());
  EXPECT_EQ(3, Log::GetMaxFileCount());
  EXPECT_EQ(7, Log::GetMaxFileSize());

  // Once on, a later set-up keeps writing to the first file.
  test::TempDir other_dir("convsdk_log");
  const std::string other = other_dir.path();
  // Returns 0 although the new directory is not used.
  ASSERT_EQ(0, Log::InitLogSave(other.c_str(), "debug.log", 10, 50));
  Log::i("T", 1, "still here");
  EXPECT_NE(std::string::npos, ReadFile(log_path_).find("still here"));
  EXPECT_FALSE(Exists(other + "/debug.log"));
}

TEST_F(LogTest, RotationAtTheSizeLimit) {
  constexpr long long kLimit = 50LL * 1048576;  // 52428800 bytes
  // The limit itself rotates and one byte less does not, which pins the comparison to "at or
  // over".
  struct Case {
    long long size;
    bool rotated;
  } cases[] = {{kLimit, true}, {kLimit - 1, false}, {kLimit + 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    LogCapture capture;
    unlink(log_path_.c_str());
    // An earlier backup is replaced by a new one.
    std::ofstream(log_path_ + ".1") << "old backup";
    ASSERT_EQ(0, Log::InitLogSave(dir_.c_str(), "debug.log", 10, 50));
    // Grows the file by path while the logger has it open; being sparse, it needs no 50 MB of
    // writes.
    ASSERT_EQ(0, truncate(log_path_.c_str(), c.size));  // sparse

    EXPECT_EQ(0, Log::UpdateLogFile());
    EXPECT_TRUE(Log::debug_to_file.load());
    if (c.rotated) {
      EXPECT_EQ(c.size, FileSize(log_path_ + ".1"));
      // The reopened file is empty because a successful rotation logs nothing itself.
      EXPECT_EQ(0, FileSize(log_path_));
    } else {
      EXPECT_EQ(c.size, FileSize(log_path_));
      // Below the limit there is no rename, so the earlier backup stays as it was.
      EXPECT_EQ("old backup", ReadFile(log_path_ + ".1"));
    }
    // Proves that the reopened stream takes lines, in both the rotated and the unrotated case.
    Log::i("T", 1, "after rotation");
    EXPECT_NE(std::string::npos, ReadFile(log_path_).find("after rotation"));
  }
}

TEST_F(LogTest, UpdateLogFileWithoutFileOutputDoesNothing) {
  EXPECT_EQ(0, Log::UpdateLogFile());
  EXPECT_FALSE(Log::debug_to_file.load());
}

TEST_F(LogTest, FailedReopenSwitchesFileOutputOff) {
  ASSERT_EQ(0, Log::InitLogSave(dir_.c_str(), "debug.log", 10, 50));
  // The log goes first because rmdir accepts only an empty directory. POSIX allows removing a file
  // that is still open.
  ASSERT_EQ(0, unlink(log_path_.c_str()));
  ASSERT_EQ(0, rmdir(dir_.c_str()));
  // The result is 0 even when the reopen fails; the cleared flag and the console line carry the
  // failure.
  EXPECT_EQ(0, Log::UpdateLogFile());
  EXPECT_FALSE(Log::debug_to_file.load());
  EXPECT_TRUE(capture_.ConsoleContains("cannot open debug log " + log_path_ + "."));
  // Puts back the directory that the fixture created.
  ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
}

TEST_F(LogTest, HostCallbackInstallation) {
  int user = 0;
  capture_.InstallHost(kLogLevelWarning);
  // The attach line has debug level, which passes the console's initial threshold.
  EXPECT_TRUE(capture_.ConsoleContains("InitEventTrackLog attach to "));
  Log::i("T", 1, "info line");
  EXPECT_FALSE(capture_.HostContains("info line"));

  // A null callback keeps the installed one but takes the new level.
  Log::InitEventTrackLog(nullptr, kLogLevelVerbose, &capture_);
  // That call replaced the user pointer too, so it had to pass one again.
  EXPECT_TRUE(Log::HasLogMethod());
  Log::d("T", 1, "debug line %d", user);
  EXPECT_TRUE(capture_.HostContains("debug line 0"));
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  capture_.InstallHost(kLogLevelVerbose);
  ASSERT_EQ(0, Log::InitLogSave(dir_.c_str(), "debug.log", 10, 50));
  // Four threads with 200 lines each must give 800 complete lines in every sink.
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kLines; ++n) {
        // The thread index doubles as the line number; with four threads it stays one digit, as
        // the regex expects.
        Log::i("Worker", t, "thread %d line %d %s", t, n, "payload-payload-payload");
        // Changes the task id at 0, 50, 100 and 150 while other threads are building host lines
        // from it.
        if (n % 50 == 0) Log::SetEventTrackId("id" + std::to_string(n));
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::regex line_re(std::string(R"(I \d+ \d+ )") + kTime +
                           R"( \[LumoRa::Worker:\d\] thread \d line \d+ payload-payload-payload)");
  std::istringstream console(capture_.ConsoleText());
  std::istringstream file(ReadFile(log_path_));
  for (std::istringstream* in : {&console, &file}) {
    int count = 0;
    std::string line;
    while (std::getline(*in, line)) {
      // Skips the attach line that installing the host wrote.
      if (line.find("Worker") == std::string::npos) continue;
      // Drops the leading "I " and puts made-up ids in its place, so one regex fits both sinks.
      if (in == &file) line = "I 1 1 " + line.substr(2);  // file lines carry no ids
      EXPECT_TRUE(std::regex_match(line, line_re)) << line;
      ++count;
    }
    EXPECT_EQ(kThreads * kLines, count);
  }
  size_t host_lines = 0;
  for (const auto& l : capture_.HostLines()) {
    // At the verbose threshold the host also receives the attach line, so only worker lines count.
    if (l.second.find("Worker") != std::string::npos) ++host_lines;
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), host_lines);
}

}  // namespace
}  // namespace logsdk
}  // namespace convsdk
