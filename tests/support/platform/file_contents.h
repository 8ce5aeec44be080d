// Reading and writing whole files in tests, and what a zip archive holds.
//
//   writeFile(dir + "/a.log", "line");
//   EXPECT_EQ(readFile(dir + "/a.log"), "line");
//   EXPECT_EQ(modeOf(dir + "/a.log"), 0600u);
//   EXPECT_EQ(readZip(archive), (std::map<std::string, std::string>{{"d/", "/"}, {"d/x", "1"}}));
#pragma once

#include <map>
#include <string>

namespace lmplatform {
namespace testing {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);

// Replaces the file's contents with `text`.
void writeFile(const std::string& path, const std::string& text);

// The permission bits of `path` itself (a link is not followed); 0xffff when
// it does not exist.
unsigned modeOf(const std::string& path);

// Entry name -> contents of a zip archive, "/" for a folder entry;
// {"<error>", code} when it cannot be opened.
std::map<std::string, std::string> readZip(const std::string& path);

}  // namespace testing
}  // namespace lmplatform
