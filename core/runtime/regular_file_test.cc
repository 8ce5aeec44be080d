/*
 * Runs one table of paths and size limits through ReadRegularFile() and IsRegularFile(). A
 * temporary directory supplies a ten-byte file, a link to it and a FIFO; the devices are the
 * system's own.
 */
#include "core/runtime/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace convsdk {
namespace {

// Only regular files are read, never past their size or the caller's limit;
// nothing blocks or reads without end.
TEST(RegularFileTest, RefusesWhatIsNotARegularFileAndBoundsTheRead) {
  test::TempDir dir("regular_file_test");
  dir.Write("f", "0123456789");
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(dir.File("f").c_str(), dir.File("link").c_str()), 0);
  struct Case {
    std::string path;
    uint64_t limit;
    bool ok;
    // A part of the expected error text, looked at only when the read must fail.
    const char* message;
  };
  // The file holds ten bytes: limit 10 still passes, since only a larger size is refused, and 9
  // fails.
  const Case cases[] = {
      {dir.File("f"), 10, true, ""},
      {dir.File("link"), 100, true, ""},
      {dir.File("f"), 9, false, "more than the 9 accepted"},
      {dir.path(), 100, false, "is a directory"},
      {fifo, 100, false, "not a regular file"},  // without a writer: no wait
      {"/dev/zero", 100, false, "not a regular file"},
      {"/dev/urandom", 100, false, "not a regular file"},
      {dir.File("missing"), 100, false, "cannot open"},
  };
  for (const Case& c : cases) {
    // Starts with three bytes, so a refused read has to clear them and a good one has to replace
    // them.
    std::vector<unsigned char> bytes(3, 'x');
    std::string error;
    EXPECT_EQ(ReadRegularFile(c.path, c.limit, &bytes, &error), c.ok) << c.path;
    // Limit 9 marks the row that fails on size alone: the file is regular all the same. Another
    // oversized row needs this condition extended.
    EXPECT_EQ(IsRegularFile(c.path), c.ok || c.limit == 9) << c.path;
    if (c.ok) {
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");
    } else {
      EXPECT_TRUE(bytes.empty()) << c.path;
      EXPECT_NE(error.find(c.message), std::string::npos) << c.path << ": " << error;
    }
  }
}

}  // namespace
}  // namespace convsdk
