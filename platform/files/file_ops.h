// File operations of the platform layer: atomic writes with a chosen mode,
// moves that never replace what is already there, recursive removal, and
// private temporary folders.
//
// Every operation reports a failure as a FileError (the errno value and a
// readable description naming the paths) and throws nothing. Symbolic links
// are never followed: a link is moved or removed itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lmplatform {
namespace files {

struct FileError {
  int code = 0;  // errno value
  std::string description;
};

// Writes `contents` to `path` in one step: a new file with `mode` (the
// process umask does not apply) is written and synced next to `path` and then
// renamed over it, so readers see the old file or the whole new one, and an
// existing link at `path` is replaced rather than followed.
std::optional<FileError> writeFileAtomically(const std::string& path, std::string_view contents,
                                             unsigned mode = 0600);

// Moves a file or folder to `to`, which must not exist yet (nothing is ever
// replaced). Within one file system this is a rename; across file systems a
// file is copied (same mode) into a temporary file beside `to`, synced,
// renamed into place and then the original is removed; a folder cannot be
// moved across file systems. On failure nothing has changed.
std::optional<FileError> moveItem(const std::string& from, const std::string& to);

// Removes a file, a link, or a folder with everything in it. A missing item
// is an error.
std::optional<FileError> removeItem(const std::string& path);

// Whether something (a link included) exists at `path`.
bool itemExists(const std::string& path);

// Makes a new folder with mode 0700 and a unique name starting with `prefix`
// inside `parent`, and returns its path.
std::optional<FileError> makePrivateDirectory(const std::string& parent, const std::string& prefix,
                                              std::string* path);

}  // namespace files
}  // namespace lmplatform
