// Coordinated reading of files and folders, and the zip archives it makes of
// folders that are read for uploading.
//
//   lmplatform::FileCoordinator coordinator;
//   auto error = coordinator.coordinateReading(folder,
//       lmplatform::FileCoordinator::kReadingForUploading,
//       [&](const std::string& zip) { lmplatform::files::moveItem(zip, destination); });
//
// The archive is written with libzip into a private folder (mode 0700) of
// the temporary directory, the file itself with mode 0600, and is removed
// with that folder when the accessor returns (unless the accessor moved it
// away). Nothing thrown leaves these calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/files/file_ops.h"

namespace lmplatform {

class FileCoordinator {
 public:
  // Read a folder as one zip archive of its contents.
  static constexpr uint32_t kReadingForUploading = 8;

  using Accessor = std::function<void(const std::string& path)>;

  // Calls `accessor` once with a path to read `path` from: with
  // kReadingForUploading and a folder, a temporary zip archive of the
  // folder's contents, valid while the accessor runs; otherwise `path`
  // itself. When `path` does not exist or the archive cannot be made, returns
  // the error and never calls the accessor.
  std::optional<files::FileError> coordinateReading(const std::string& path, uint32_t options,
                                                    const Accessor& accessor);
};

namespace files {

// Writes a zip archive (deflated entries) of everything below `folder` to the
// new file `archive` (mode 0600; an existing file is an error). Entry names
// are relative to `folder`, with "/" between parts; sub-folders get entries
// of their own ("name/"), and links and other special files are left out. An
// empty folder gives an empty archive. On failure no archive is left behind.
std::optional<FileError> zipFolder(const std::string& folder, const std::string& archive);

}  // namespace files
}  // namespace lmplatform
