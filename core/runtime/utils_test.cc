/*
 * Tests the small runtime helpers: identifiers, time texts, text clean-up, and the version and
 * event records. Fixed inputs are compared with exact texts; values that change from run to run
 * are checked by shape, by range or against the C library.
 */
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 reports false maybe-uninitialized warnings inside <regex> when
// built with sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>
#include <json/json.h>
#include <uuid/uuid.h>

#include <ctime>
#include <regex>
#include <set>
#include <string>

#include "core/runtime/random_utils.h"
#include "core/runtime/text_utils.h"
#include "core/runtime/time_utils.h"
#include "core/runtime/version_utils.h"
#include "tests/support/log_capture.h"

namespace convsdk {
namespace {

TEST(RandomUtilsTest, IdentifierTextOfKnownBytes) {
  const unsigned char bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  char text[33];
  // The filler makes a missing terminating zero show up, as the comparison would run on into the
  // 'z'.
  memset(text, 'z', sizeof(text));
  uuid_text::uuid_unparse(bytes, text);
  EXPECT_STREQ("00112233445566778899aabbccddeeff", text);

  // With libuuid's hyphenated layout as the caller's format the two agree.
  char with_format[37];
  // 32 digits, four hyphens and the terminating zero make 37.
  char reference[37];
  uuid_t id;
  uuid_generate(id);
  uuid_text::uuid_unparse_x(id, with_format, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x");
  ::uuid_unparse_lower(id, reference);
  EXPECT_STREQ(reference, with_format);
}

TEST(RandomUtilsTest, RandomIdsAreDistinctLowerHex) {
  const std::regex hex32("[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = RandomUtils::random_uuid();
    // regex_match has to match the whole string, so a longer identifier fails as well.
    ASSERT_TRUE(std::regex_match(id, hex32)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 1000 entries mean that no identifier came twice.
  EXPECT_EQ(1000u, seen.size());
}

TEST(TimeUtilsTest, TimeTexts) {
  EXPECT_TRUE(std::regex_match(TimeUtils::GetTime(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}:\d{2}:\d{2}\.\d{6})")));

  const double ms = TimeUtils::GetTimeMilliseconds();
  // The way through long long would lose a fraction, so equality proves whole milliseconds.
  EXPECT_EQ(ms, static_cast<double>(static_cast<long long>(ms)));
  // time() gives whole seconds and is read at another moment, hence the tolerance of five seconds.
  EXPECT_NEAR(static_cast<double>(time(nullptr)) * 1000.0, ms, 5000.0);

  const unsigned long long stamp = 1700000000123ULL;
  time_t secs = 1700000000;
  struct tm t;
  // The expected text goes through the same local time conversion, so the test holds in any time
  // zone.
  localtime_r(&secs, &t);
  char expected[64];
  // strftime has no field for milliseconds, so .123 stands in the format as plain text.
  strftime(expected, sizeof(expected), "%Y-%m-%d_%H:%M:%S.123", &t);
  EXPECT_EQ(expected, TimeUtils::GetDateFromTimestampMs(stamp));
  // Date and time take 19 characters, so the rest starts at the dot; 7 ms must be padded to .007.
  EXPECT_EQ(".007", TimeUtils::GetDateFromTimestampMs(1700000000007ULL).substr(19));
}

TEST(TextUtilsTest, EmptinessAndText) {
  EXPECT_TRUE(TextUtils::IsEmpty(nullptr));
  EXPECT_TRUE(TextUtils::IsEmpty(""));
  EXPECT_FALSE(TextUtils::IsEmpty(" "));
  EXPECT_EQ("-42", TextUtils::to_string(-42));
  EXPECT_EQ("abc", TextUtils::to_string("abc"));
}

TEST(TextUtilsTest, FileComponentKeepsOnlyNameCharacters) {
  // Replacement goes byte by byte: "../" becomes three underscores, and the two-byte UTF-8 letter
  // becomes two.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"dlg-1_A9", "dlg-1_A9"}, {"../x\"y", "___x_y"}, {"a/b\\c d", "a_b_c_d"}, {"", ""},
      {"\xc3\xa9", "__"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, TextUtils::SanitizeFileComponent(c.in)) << c.in;
}

TEST(VersionUtilsTest, VersionTextFromBuildDate) {
  // The dates have the form of the compiler's __DATE__, which pads a one-digit day with a space;
  // the version must turn that into 05.
  struct Case {
    const char* date;
    const char* version;
  } cases[] = {
      {"Sep 14 2024", "V0.5.6-02B-20240914"},
      {"Jan  5 2025", "V0.5.6-02B-20250105"},
      {"Dec 31 1999", "V0.5.6-02B-19991231"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.version, VersionUtils::FormatVersion(c.date));

  // The capture has to exist before GetVersion() runs, or the line it logs would be missed.
  logsdk::LogCapture capture;
  const std::string version = VersionUtils::GetVersion();
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(V0\.5\.6-02B-\d{8})"))) << version;
  EXPECT_TRUE(capture.ConsoleContains("VersionUtils::GetVersion is " + version));
  EXPECT_NE(nullptr, VersionUtils::GetGitCommitInfo());
}

TEST(VersionUtilsTest, EventTrackRecord) {
  // Taken before the call so that the record's stamp can be enclosed between two readings. All are
  // whole milliseconds, so equal values must pass.
  const double before = TimeUtils::GetTimeMilliseconds();
  // Kept in a named string because the matches in `m` point into it. The pattern fixes the order
  // of the keys and the newline that ends the record.
  const std::string line = VersionUtils::ShowEventTrackerLog("TTSFirstResult", "turnbyturn", "t1");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex(R"(\{"event":"TTSFirstResult","interaction_type":"turnbyturn",)"
                 R"("log_layer":"sdk","loginfo":"mobile_voice_keypoint","taskid":"t1",)"
                 R"("timestamp":(\d+)\}\n)")))
      << line;
  const double stamp = std::stod(m[1].str());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, TimeUtils::GetTimeMilliseconds());

  // Values are escaped as JSON text.
  Json::Value parsed;
  Json::Reader reader;
  // The record is parsed back rather than compared as text, so the test depends on the values that
  // come out and not on how they are escaped. ASSERT stops here when there is nothing valid to
  // look into.
  ASSERT_TRUE(reader.parse(VersionUtils::ShowEventTrackerLog("a\"b", "duplex", "x\n"), parsed));
  EXPECT_EQ("a\"b", parsed["event"].asString());
  EXPECT_EQ("x\n", parsed["taskid"].asString());
}

}  // namespace
}  // namespace convsdk
