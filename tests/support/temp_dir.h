// A fresh folder below the system's temporary folder, removed with
// everything in it when the object goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace convsdk {
namespace test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "convsdk_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  // `name` below the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  bool Exists(const std::string& name) const;
  // 0 for a missing file.
  uintmax_t FileSize(const std::string& name) const;
  std::vector<char> Read(const std::string& name) const;
  // Entries directly below the folder.
  size_t EntryCount() const;
  // Writes `text` to `name` (replacing it).
  void Write(const std::string& name, const std::string& text) const;
  // Copies the file at `source` to `name` (replacing it); false when it cannot.
  bool CopyIn(const std::string& source, const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace test
}  // namespace convsdk
