/*
 * Reads and writes whole files through streams, and lists permissions and zip contents through
 * lstat and libzip.
 */
#include "tests/support/platform/file_contents.h"

#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <sstream>

namespace lmplatform {
namespace testing {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  // The mask drops the file type and keeps the set-id and sticky bits: 0100600 becomes 0600. The
  // failure value 0xffff exceeds 07777, so no real mode equals it.
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffff;
}

std::map<std::string, std::string> readZip(const std::string& path) {
  std::map<std::string, std::string> entries;
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (za == nullptr) return {{"<error>", std::to_string(error)}};
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    std::string name = st.name;
    if (!name.empty() && name.back() == '/') {
      // Folder entries have no data to read; the marker keeps them apart from empty files, which
      // map to "".
      entries[name] = "/";
      continue;
    }
    std::string data(st.size, '\0');
    if (zip_file_t* f = zip_fopen_index(za, i, 0)) {
      zip_fread(f, data.data(), st.size);
      zip_fclose(f);
    }
    entries[name] = data;
  }
  zip_close(za);
  return entries;
}

}  // namespace testing
}  // namespace lmplatform
