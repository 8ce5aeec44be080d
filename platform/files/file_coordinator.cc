/*
 * Hands a path to an accessor, turning a folder into a temporary zip archive first when the caller
 * asks for the upload form. coordinateReading() makes a private folder, lets zipFolder() build the
 * archive there, runs the accessor and then removes the folder. zipFolder() opens the archive, has
 * addFolder() walk the tree recursively and commits the result with zip_close(); an archive
 * without entries is written by hand instead. Errors travel back as optional FileError values,
 * where an empty optional means success.
 */
#include "platform/files/file_coordinator.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <vector>

#include "platform/system/paths.h"

namespace lmplatform {
namespace files {
namespace {

FileError errorOf(int code, const std::string& what) {
  return FileError{code, what + ": " + strerror(code)};
}

// Turns the bare code from a failed zip_open() into text, since there is no archive handle to ask
// then. The text belongs to `error`, so it is copied before zip_error_fini() releases it.
std::string zipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Adds everything below `dir` to `za` under `prefix` (names sorted, so the
// archive's order does not depend on the file system). Counts the entries.
std::optional<FileError> addFolder(zip_t* za, const std::string& dir, const std::string& prefix,
                                   size_t* count) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return errorOf(errno, "cannot read " + dir);
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Closing before the recursion keeps one directory open at a time, however deep the tree is.
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string full = dir + "/" + name;
    const std::string entry = prefix + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      if (zip_dir_add(za, entry.c_str(), ZIP_FL_ENC_GUESS) < 0) {
        return FileError{EIO, "cannot add " + full + ": " + zip_strerror(za)};
      }
      ++*count;
      // For a top-level folder "dialog" the prefix becomes "dialog/", so a file mic.pcm in it is
      // stored as "dialog/mic.pcm".
      if (auto error = addFolder(za, full, entry + "/", count)) return error;
    } else if (S_ISREG(st.st_mode)) {
      // The source only names the file. libzip reads the contents in zip_close(), so the file must
      // stay in place until then, and read errors show up there.
      zip_source_t* source = zip_source_file(za, full.c_str(), 0, -1);
      if (source == nullptr) return FileError{EIO, "cannot add " + full + ": " + zip_strerror(za)};
      if (zip_file_add(za, entry.c_str(), source, ZIP_FL_ENC_GUESS) < 0) {
        // zip_file_add() takes over the source only on success, so here it still has to be freed.
        zip_source_free(source);
        return FileError{EIO, "cannot add " + full + ": " + zip_strerror(za)};
      }
      ++*count;
    }
  }
  return std::nullopt;
}

// The 22-byte end record of an archive without entries.
std::optional<FileError> writeEmptyArchive(const std::string& archive) {
  static const unsigned char kEmpty[22] = {0x50, 0x4b, 0x05, 0x06};
  const int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errorOf(errno, "cannot write " + archive);
  const bool ok = write(fd, kEmpty, sizeof kEmpty) == static_cast<ssize_t>(sizeof kEmpty);
  // Saved before close(), which may overwrite errno.
  const int e = errno;
  if (close(fd) != 0 || !ok) {
    unlink(archive.c_str());
    return errorOf(ok ? EIO : e, "cannot write " + archive);
  }
  return std::nullopt;
}

// Strips trailing slashes first: "/a/voices/" gives "voices", where a plain search for the last
// slash would give an empty name.
std::string nameOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::optional<FileError> zipFolder(const std::string& folder, const std::string& archive) {
  try {
    struct stat st;
    // stat() follows links, so `folder` itself may be a link to a folder, unlike the links found
    // below it.
    if (stat(folder.c_str(), &st) != 0) return errorOf(errno, "cannot read " + folder);
    if (!S_ISDIR(st.st_mode)) return errorOf(ENOTDIR, "cannot archive " + folder);
    if (itemExists(archive)) return errorOf(EEXIST, "cannot write " + archive);

    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (za == nullptr) return FileError{EIO, "cannot write " + archive + ": " + zipErrorText(code)};
    size_t count = 0;
    if (auto error = addFolder(za, folder, "", &count)) {
      zip_discard(za);
      return error;
    }
    if (count == 0) {
      zip_discard(za);  // libzip writes no file for an archive without entries
      if (auto error = writeEmptyArchive(archive)) return error;
    } else if (zip_close(za) != 0) {
      // The text is read before zip_discard() frees the handle, which a failed zip_close() leaves
      // open.
      FileError error{EIO, "cannot write " + archive + ": " + zip_strerror(za)};
      zip_discard(za);
      unlink(archive.c_str());
      return error;
    }
    // zip_close() takes no file mode, so the mode is set once the file exists.
    if (chmod(archive.c_str(), 0600) != 0) {
      const int e = errno;
      unlink(archive.c_str());
      return errorOf(e, "cannot write " + archive);
    }
    return std::nullopt;
  } catch (...) {
    unlink(archive.c_str());
    return FileError{ENOMEM, "cannot write " + archive + ": out of memory"};
  }
}

}  // namespace files

std::optional<files::FileError> FileCoordinator::coordinateReading(const std::string& path,
                                                                   uint32_t options,
                                                                   const Accessor& accessor) {
  try {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      const int e = errno;
      return files::FileError{e, "cannot read " + path + ": " + strerror(e)};
    }
    if ((options & kReadingForUploading) == 0 || !S_ISDIR(st.st_mode)) {
      if (accessor) accessor(path);
      return std::nullopt;
    }
    std::string dir;
    if (auto error = files::makePrivateDirectory(paths::temporaryDirectory(), "archive.", &dir)) {
      return error;
    }
    const std::string archive = dir + "/" + files::nameOf(path) + ".zip";
    if (auto error = files::zipFolder(path, archive)) {
      files::removeItem(dir);
      return error;
    }
    // An exception from the accessor ends here, so the temporary folder is removed in that case
    // too.
    try {
      if (accessor) accessor(archive);
    } catch (...) {
    }
    files::removeItem(dir);
    return std::nullopt;
  } catch (...) {
    return files::FileError{ENOMEM, "cannot read " + path + ": out of memory"};
  }
}

}  // namespace lmplatform
