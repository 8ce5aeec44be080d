/*
 * Makes a uniquely named folder, builds paths inside it and deletes the whole tree at destruction.
 * The constructor alone sets path_, and the other methods work from it. A failed lookup shows up
 * as false, 0 or an empty result.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace convsdk {
namespace test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / (prefix + "_XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so the pattern is the real name only after success.
  // Otherwise path_ stays empty and the destructor returns early.
  if (!ec && mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // A test may leave entries it made unreadable.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (const auto& entry :
       fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec)) {
    // The iterator descends after this body, so the added permissions let it enter. is_directory
    // follows links, hence the symlink test: a link's target may lie outside the tree.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

bool TempDir::Exists(const std::string& name) const {
  std::error_code ec;
  return fs::exists(File(name), ec);
}

uintmax_t TempDir::FileSize(const std::string& name) const {
  std::error_code ec;
  const uintmax_t n = fs::file_size(File(name), ec);
  // On failure file_size yields the largest uintmax_t, which is turned into 0 here.
  return ec ? 0 : n;
}

std::vector<char> TempDir::Read(const std::string& name) const {
  std::ifstream f(File(name), std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

size_t TempDir::EntryCount() const {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(path_, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

void TempDir::Write(const std::string& name, const std::string& text) const {
  std::ofstream(File(name), std::ios::binary | std::ios::trunc) << text;
}

bool TempDir::CopyIn(const std::string& source, const std::string& name) const {
  std::error_code ec;
  fs::copy_file(source, File(name), fs::copy_options::overwrite_existing, ec);
  return !ec;
}

}  // namespace test
}  // namespace convsdk
