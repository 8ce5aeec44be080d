/*
 * Checks DataUtils in two ways: tables of in-memory PCM with worked results, and real directory
 * trees built under a temporary directory by the DirTest fixture. The PCM tests fill their outputs
 * with values the code cannot produce, so a missing or stray write shows up. The directory tests
 * look at the static debug_info list straight after a measurement, because the next one with a
 * root replaces it. Log captures confirm the messages of the failure paths.
 */
#include "core/runtime/data_utils.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace convsdk {
namespace {

// Keeps the samples in memory order, which is how CalSoundLevelInDB reads them back.
std::vector<char> Pcm(const std::vector<int16_t>& samples) {
  std::vector<char> bytes(samples.size() * 2);
  memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

struct LevelCase {
  const char* name;
  std::vector<char> pcm;
  float db;
  int level;
};

TEST(DataUtilsTest, SoundLevelTable) {
  std::vector<char> mid = Pcm(std::vector<int16_t>(160, 1000));
  std::vector<char> odd = Pcm({1000, 0});
  odd.resize(3);  // one whole sample and a stray byte
  // The extra 1 in the sum weighs more in short buffers: samples of size 1000 average 1000.00625
  // over 160 samples, 1000.25 over four and 1001 over one. In the mixed case the signs would
  // cancel out if absolute values were not summed.
  const LevelCase cases[] = {
      {"silence", std::vector<char>(320, 0), -160.0f, 0},
      {"full scale", Pcm(std::vector<int16_t>(160, -32768)), 0.0f, 100},
      // 35.555557 * log10(1 + 160000) / 160) - 160 = -53.333
      {"mid", mid, -53.333f, 66},
      {"mixed signs", Pcm({1000, -1000, 1000, -1000}), -53.331f, 66},
      // Two bytes measure one sample: log10(101) -> -88.73 dB.
      {"two bytes", Pcm({100}), -88.734f, 44},
      {"three bytes", odd, -53.318f, 66},  // log10(1 + 1000)
      // Fewer than two bytes count as silence.
      {"one byte", std::vector<char>(1, 0x7f), -160.0f, 0},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both starting values lie outside the possible results, so an output that was not written
    // fails the checks.
    int level = -1;
    float db = 1.0f;
    DataUtils::CalSoundLevelInDB(c.pcm.data(), static_cast<int>(c.pcm.size()), &level, &db);
    // The table holds decibels rounded to three decimals and needs a tolerance; the level is a
    // truncated integer and must match exactly.
    EXPECT_NEAR(c.db, db, 0.01f);
    EXPECT_EQ(c.level, level);
  }
}

TEST(DataUtilsTest, SoundLevelOfNullBufferLeavesOutputs) {
  logsdk::LogCapture capture;
  int level = 7;
  float db = 3.0f;
  // A count of 10 would mean five samples, so only the null pointer can stop this call.
  DataUtils::CalSoundLevelInDB(nullptr, 10, &level, &db);
  EXPECT_EQ(7, level);
  EXPECT_EQ(3.0f, db);
  EXPECT_TRUE(capture.ConsoleContains("[LumoRa::DataUtils:"));
  EXPECT_TRUE(capture.ConsoleContains("CalSoundLevelInDB buffer is nullptr!"));
}

TEST(DataUtilsTest, GetChannelDataTable) {
  // Each byte equals its own index, so the expected lists show directly which source positions
  // were taken.
  const unsigned char src[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    int channels;
    int channel;
    int returned;
    std::vector<unsigned char> copied;
  } cases[] = {
      {2, 0, 4, {0, 1, 4, 5}}, {2, 1, 4, {2, 3, 6, 7}}, {1, 0, 8, {}},
      {2, 2, 8, {}},           {2, -1, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << "/" << c.channel);
    // The fill value does not occur in src, so the second loop below notices any write past the
    // copied bytes.
    std::vector<unsigned char> dst(8, 0xee);
    EXPECT_EQ(c.returned, DataUtils::GetChannelData(src, 8, c.channels, dst.data(), c.channel));
    for (size_t i = 0; i < c.copied.size(); ++i) EXPECT_EQ(c.copied[i], dst[i]);
    for (size_t i = c.copied.size(); i < dst.size(); ++i) EXPECT_EQ(0xee, dst[i]);
  }
}

TEST(DataUtilsTest, PcmConversionsUseMemoryOrder) {
  const short samples[3] = {0x1234, -2, 0};
  char bytes[6] = {};
  DataUtils::ShortArrayToByteArray(samples, 3, bytes);
  const unsigned char expected[6] = {0x34, 0x12, 0xfe, 0xff, 0, 0};
  EXPECT_EQ(0, memcmp(expected, bytes, 6));

  // The nines reveal whether the stray fifth byte was wrongly turned into a third sample.
  short back[3] = {9, 9, 9};
  DataUtils::ByteArrayToShortArray(bytes, 5, back);  // two whole samples
  EXPECT_EQ(0x1234, back[0]);
  EXPECT_EQ(-2, back[1]);
  EXPECT_EQ(9, back[2]);

  // Both calls stay below one whole sample, so neither writes anything.
  DataUtils::ByteArrayToShortArray(bytes, 1, back);
  DataUtils::ShortArrayToByteArray(samples, 0, bytes);
  EXPECT_EQ(0x1234, back[0]);
}

// A scratch directory tree removed after each test.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    base_ = tmp_.path();
    // The measured directory sits one level below the scratch directory, which leaves room for
    // targets outside it.
    root_ = base_ + "/debug";
    ASSERT_EQ(0, mkdir(root_.c_str(), 0700));
  }
  void Write(const std::string& path, size_t size, time_t mtime = 0) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'a');
    // With mtime 0 the file keeps its creation time, which sorts after the small fixed times used
    // in these tests.
    if (mtime != 0) SetTime(path, mtime);
  }
  static void SetTime(const std::string& path, time_t mtime) {
    struct utimbuf t = {mtime, mtime};
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(0, utime(path.c_str(), &t));
  }

  logsdk::LogCapture capture_;
  test::TempDir tmp_{"convsdk_dir"};
  std::string base_;
  std::string root_;
};

TEST_F(DirTest, SizeLeavesOutTheDebugLogAndItsBackup) {
  Write(root_ + "/debug.log", 100);
  Write(root_ + "/debug.log.1", 200);
  Write(root_ + "/a.pcm", 10);
  // Counting the log and its backup would give 310.
  EXPECT_EQ(10u, DataUtils::CalculateDirectorySize(root_.c_str(), nullptr, true));
  ASSERT_EQ(1u, DataUtils::debug_info.size());
  EXPECT_EQ(root_ + "/a.pcm", DataUtils::debug_info[0].path);
  EXPECT_EQ(10, DataUtils::debug_info[0].size);
}

TEST_F(DirTest, SizeWalksSubDirectoriesButNotLinks) {
  // Outside the debug folder, reachable only through a link.
  const std::string outside = base_ + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
  Write(outside + "/big.pcm", 5000);
  ASSERT_EQ(0, symlink(outside.c_str(), (root_ + "/link").c_str()));
  ASSERT_EQ(0, mkdir((root_ + "/dialog1").c_str(), 0700));
  Write(root_ + "/dialog1/recv_1.pcm", 30);
  Write(root_ + "/dialog1/nested.pcm", 4);
  Write(root_ + "/old.pcm", 10, 1000);
  Write(root_ + "/new.pcm", 20, 3000);
  // Set last, because creating files inside dialog1 updates the directory's own modification time.
  SetTime(root_ + "/dialog1", 2000);

  // lstat reports the length of the target path as a link's size. Following the link would add
  // 5000 instead.
  const uint64_t expected = 10 + 20 + 30 + 4 + outside.size();  // a link counts its own size
  EXPECT_EQ(expected, DataUtils::CalculateDirectorySize(root_.c_str(), nullptr, true));

  // Top-level entries only, oldest first; the link itself is recorded.
  ASSERT_EQ(4u, DataUtils::debug_info.size());
  std::vector<std::string> order;
  for (const DirFileInfo& info : DataUtils::debug_info) order.push_back(info.path);
  EXPECT_EQ(root_ + "/old.pcm", order[0]);
  EXPECT_EQ(root_ + "/dialog1", order[1]);
  // The directory's size stays 0 although its 34 bytes are part of the total.
  EXPECT_EQ(0, DataUtils::debug_info[1].size);
  EXPECT_EQ(root_ + "/new.pcm", order[2]);
  // The link was given no time of its own, so it carries the current one and comes last.
  EXPECT_EQ(root_ + "/link", order[3]);

  // A second measurement refills the list instead of appending.
  DataUtils::CalculateDirectorySize(root_.c_str(), nullptr, true);
  EXPECT_EQ(4u, DataUtils::debug_info.size());
}

TEST_F(DirTest, UnreadableSubDirectoryCountsAsEmpty) {
  Write(root_ + "/a.pcm", 10);
  const std::string locked = root_ + "/locked";
  ASSERT_EQ(0, mkdir(locked.c_str(), 0700));
  Write(locked + "/hidden.pcm", 50);
  ASSERT_EQ(0, chmod(locked.c_str(), 0));
  // Success here means the process may open directories regardless of their mode, as root can, so
  // chmod cannot cause the failure.
  if (DIR* d = opendir(locked.c_str())) {
    closedir(d);
    // Rights that open any directory: let the descriptor limit make the
    // sub-directory the one that cannot be opened instead.
    const int next_fd = dup(0);
    ASSERT_GE(next_fd, 0);
    close(next_fd);
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit tight = saved;
    // dup returned the lowest free descriptor, so this limit leaves exactly one. With next_fd 5
    // the limit is 6: the root directory takes 5 and opening the sub-directory fails.
    tight.rlim_cur = static_cast<rlim_t>(next_fd + 1);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    const uint64_t total = DataUtils::CalculateDirectorySize(root_.c_str(), nullptr, true);
    // The limit is restored before the result is checked, so an early exit cannot leave it in
    // force for later tests.
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ(10u, total);
    return;
  }
  EXPECT_EQ(10u, DataUtils::CalculateDirectorySize(root_.c_str(), nullptr, true));
}

TEST_F(DirTest, SizeOfMissingDirectoryIsAllBitsSet) {
  EXPECT_EQ(UINT64_MAX,
            DataUtils::CalculateDirectorySize((root_ + "/missing").c_str(), nullptr, true));
}

TEST_F(DirTest, RmDirRemovesTreeAndLeavesLinkTargets) {
  const std::string outside = base_ + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
  Write(outside + "/keep.pcm", 5);
  const std::string tree = root_ + "/dialog1";
  ASSERT_EQ(0, mkdir(tree.c_str(), 0700));
  ASSERT_EQ(0, mkdir((tree + "/sub").c_str(), 0700));
  Write(tree + "/a.pcm", 3);
  Write(tree + "/sub/b.pcm", 3);
  // This directory link and the file link below both lead to keep.pcm, so following either one
  // would delete it.
  ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/sub/link").c_str()));
  ASSERT_EQ(0, symlink((outside + "/keep.pcm").c_str(), (tree + "/filelink").c_str()));

  EXPECT_EQ(0, DataUtils::RmDir(tree.c_str()));
  struct stat st;
  EXPECT_NE(0, lstat(tree.c_str(), &st));
  EXPECT_EQ(0, stat((outside + "/keep.pcm").c_str(), &st));

  Write(root_ + "/single.pcm", 3);
  EXPECT_EQ(0, DataUtils::RmDir((root_ + "/single.pcm").c_str()));
  EXPECT_NE(0, lstat((root_ + "/single.pcm").c_str(), &st));
}

TEST_F(DirTest, RmDirOfMissingPathWarns) {
  const std::string missing = root_ + "/missing";
  EXPECT_EQ(0, DataUtils::RmDir(missing.c_str()));
  EXPECT_TRUE(capture_.ConsoleContains(missing + " is not access"));

  // A path whose status cannot be read at all is an error.
  const std::string too_long = root_ + "/" + std::string(5000, 'a');
  // The name is longer than the file system allows, so lstat fails with an error other than ENOENT
  // or ENOTDIR and the -1 branch is reached.
  EXPECT_EQ(-1, DataUtils::RmDir(too_long.c_str()));
  EXPECT_TRUE(capture_.ConsoleContains("get directory stat error"));
}

}  // namespace
}  // namespace convsdk
