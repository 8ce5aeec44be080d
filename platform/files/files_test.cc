/*
 * Runs the file operations and the coordinated read against real files and checks modes, contents
 * and what is left on disk. The fixture gives each test its own scratch folder, removes it
 * afterwards, and points the temporary directory into it so that the tests can tell where archives
 * are made. The calls return an optional error, so EXPECT_FALSE on a result means success and
 * EXPECT_TRUE means that the call was refused or failed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/files/file_coordinator.h"
#include "platform/files/file_ops.h"
#include "platform/system/paths.h"
#include "tests/support/platform/file_contents.h"

namespace lmplatform {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::readZip;
using testing::writeFile;

// A private scratch folder; the temporary directory points into it.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(files::makePrivateDirectory(::testing::TempDir(), "files.", &dir_));
    tmp_ = dir_ + "/tmp";
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    paths::setTemporaryDirectory(tmp_);
  }
  void TearDown() override {
    paths::setTemporaryDirectory("");
    files::removeItem(dir_);
  }
  std::string dir_;
  std::string tmp_;
};

TEST_F(FilesTest, AtomicWriteHasTheModeAndReplacesALinkInsteadOfFollowingIt) {
  const std::string target = dir_ + "/target";
  writeFile(target, "keep");
  const std::string path = dir_ + "/out.log";
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);

  const mode_t old_mask = umask(0);  // a lax umask must not widen the mode
  // The default mode applies. rename() swaps the link itself for the new file, so `target` must
  // keep its text.
  EXPECT_FALSE(files::writeFileAtomically(path, "line\n"));
  umask(old_mask);
  EXPECT_EQ(readFile(path), "line\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readFile(target), "keep");

  // The parent folder is missing, so not even the temporary file can be created; the message must
  // still name the requested path.
  auto error = files::writeFileAtomically(dir_ + "/no/such/folder/x", "x");
  ASSERT_TRUE(error);
  EXPECT_NE(error->description.find("no/such/folder/x"), std::string::npos);
}

TEST_F(FilesTest, MoveNeverReplacesAndLeavesBothSidesOnFailure) {
  const std::string from = dir_ + "/a";
  writeFile(from, "A");
  const std::string file = dir_ + "/b";
  writeFile(file, "B");
  const std::string folder = dir_ + "/c";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

  // A plain rename() would replace the file and fail with a different code on the folder; here
  // both cases have to give EEXIST.
  for (const std::string& to : {file, folder}) {
    auto error = files::moveItem(from, to);
    ASSERT_TRUE(error) << to;
    EXPECT_EQ(error->code, EEXIST);
    EXPECT_EQ(readFile(from), "A");
  }
  EXPECT_EQ(readFile(file), "B");
  EXPECT_TRUE(files::moveItem(dir_ + "/missing", dir_ + "/d"));

  EXPECT_FALSE(files::moveItem(from, dir_ + "/d"));
  EXPECT_EQ(readFile(dir_ + "/d"), "A");
  EXPECT_FALSE(files::itemExists(from));
}

TEST_F(FilesTest, MoveAcrossFileSystemsCopiesWithTheSameMode) {
  std::string other;
  struct stat a, b;
  // The device numbers tell whether the two folders are on different file systems. If they are
  // not, the move would be a plain rename and the copy would go untested, hence the skip.
  if (files::makePrivateDirectory("/dev/shm", "files.", &other) || stat(other.c_str(), &a) != 0 ||
      stat(dir_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    if (!other.empty()) files::removeItem(other);
    GTEST_SKIP() << "no second file system at hand";
  }
  const std::string from = other + "/voices.zip";
  // Larger than the 65536-byte copy buffer, so the copy loop has to go round several times.
  writeFile(from, std::string(200000, 'z'));
  // Differs from the 0600 of a new temporary file, so a mode that was not carried over would show.
  ASSERT_EQ(chmod(from.c_str(), 0640), 0);
  const std::string to = dir_ + "/voices.zip";
  EXPECT_FALSE(files::moveItem(from, to));
  EXPECT_EQ(readFile(to), std::string(200000, 'z'));
  EXPECT_EQ(modeOf(to), 0640u);
  EXPECT_FALSE(files::itemExists(from));

  writeFile(from, "again");  // an existing destination stays as it is
  EXPECT_TRUE(files::moveItem(from, to));
  EXPECT_EQ(readFile(from), "again");
  EXPECT_EQ(readFile(to).size(), 200000u);
  files::removeItem(other);
}

TEST_F(FilesTest, RemoveTakesFoldersWholeButNotWhatLinksPointAt) {
  const std::string outside = dir_ + "/outside";
  writeFile(outside, "stay");
  const std::string folder = dir_ + "/voices";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0700), 0);
  writeFile(folder + "/sub/x.pcm", "x");
  // The folder holds a link to a file outside it: the link must go and the file must stay.
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/link").c_str()), 0);
  EXPECT_FALSE(files::removeItem(folder));
  EXPECT_FALSE(files::itemExists(folder));
  EXPECT_EQ(readFile(outside), "stay");
  // By now the folder is gone, and removing a missing item is an error.
  EXPECT_TRUE(files::removeItem(folder));
}

TEST_F(FilesTest, UploadingReadHandsOverAPrivateZipOfTheFolderContents) {
  const std::string folder = dir_ + "/voices";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder + "/dialog").c_str(), 0755), 0);
  writeFile(folder + "/debug.log", "log text");
  writeFile(folder + "/dialog/mic.pcm", std::string(5000, '\x01'));
  // This link points at nothing and must not appear among the entries.
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), (folder + "/link").c_str()), 0);

  FileCoordinator coordinator;
  std::string seen;
  std::map<std::string, std::string> entries;
  // The checks on the archive run inside the accessor, because the archive is removed once the
  // accessor returns.
  auto error = coordinator.coordinateReading(
      folder, FileCoordinator::kReadingForUploading, [&](const std::string& zip) {
        seen = zip;
        entries = readZip(zip);
        EXPECT_EQ(modeOf(zip), 0600u);
        // rfind() with position 0 can match only at the start, so this tests that the path begins
        // with the temporary directory.
        EXPECT_EQ(zip.rfind(tmp_ + "/", 0), 0u) << zip;
        EXPECT_EQ(modeOf(zip.substr(0, zip.rfind('/'))), 0700u);
      });
  ASSERT_FALSE(error) << error->description;
  // A folder entry is expected with "/" as its content, which tells it from an empty file.
  const std::map<std::string, std::string> expected = {
      {"debug.log", "log text"},
      {"dialog/", "/"},
      {"dialog/mic.pcm", std::string(5000, '\x01')},
  };
  EXPECT_EQ(entries, expected);
  EXPECT_FALSE(files::itemExists(seen));  // gone once the accessor returned

  // An empty folder gives an empty archive; a missing one an error without a call.
  ASSERT_EQ(mkdir((dir_ + "/empty").c_str(), 0700), 0);
  entries.clear();
  EXPECT_FALSE(
      coordinator.coordinateReading(dir_ + "/empty", FileCoordinator::kReadingForUploading,
                                    [&](const std::string& zip) { entries = readZip(zip); }));
  EXPECT_TRUE(entries.empty());
  bool called = false;
  EXPECT_TRUE(coordinator.coordinateReading(dir_ + "/none", FileCoordinator::kReadingForUploading,
                                            [&](const std::string&) { called = true; }));
  EXPECT_FALSE(called);
}

TEST_F(FilesTest, ZipFolderRefusesAnExistingArchive) {
  const std::string folder = dir_ + "/voices";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  writeFile(folder + "/a", "a");
  writeFile(dir_ + "/out.zip", "old");
  // The archive name is taken, so zipFolder() has to stop before it writes anything.
  EXPECT_TRUE(files::zipFolder(folder, dir_ + "/out.zip"));
  EXPECT_EQ(readFile(dir_ + "/out.zip"), "old");
  EXPECT_TRUE(files::zipFolder(dir_ + "/out.zip", dir_ + "/x.zip"));  // not a folder
  EXPECT_FALSE(files::itemExists(dir_ + "/x.zip"));
}

}  // namespace
}  // namespace lmplatform
