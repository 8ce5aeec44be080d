/*
 * Carries out writes, moves and removals with POSIX calls and reports failures as FileError values
 * built from errno. Writes, and moves of regular files between file systems, share one pattern:
 * fill a temporary file in the target folder, sync it, rename it into place, and unlink it on
 * failure. The helpers return errno values or leave errno set, and the public functions add the
 * message. That is why errno is saved in `e` before clean-up calls, which could change it.
 */
#include "platform/files/file_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace lmplatform {
namespace files {
namespace {

FileError errorOf(int code, const std::string& what) {
  return FileError{code, what + ": " + strerror(code)};
}

// A bare "a" gives ".", "/a" gives "/", and "/x/y" gives "/x".
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new empty file "<dir>/.<name>.XXXXXX" (mode 0600) beside `path`.
int makeTemporaryBeside(const std::string& path, std::string* tmp) {
  // The file has to share the folder with `path`, because rename() cannot cross file systems.
  // mkostemp() replaces the X's in place, which needs the writable, null-terminated buffer.
  std::string pattern = parentOf(path) + "/." + nameOf(path) + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = mkostemp(buffer.data(), O_CLOEXEC);
  if (fd >= 0) *tmp = buffer.data();
  return fd;
}

// write() may take only part of the data: if it takes 4 of 10 bytes, the loop goes on with the
// other 6. On failure errno is left for the caller.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// rename() that fails with EEXIST instead of replacing an existing `to`.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Other errors go back unchanged; moveItem() needs EXDEV to choose the copy.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // The file system has no such flag: decide by hand (not atomic, rarely used).
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from.c_str(), to.c_str());
}

// Copies the regular file `from` to `to` across file systems, then removes
// `from`; returns 0 or an errno value, with nothing changed on failure.
int copyAcross(const std::string& from, const std::string& to, mode_t mode) {
  // O_NOFOLLOW makes the open fail if a link has taken the place of the file since moveItem()
  // looked at it.
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return errno;
  std::string tmp;
  const int out = makeTemporaryBeside(to, &tmp);
  if (out < 0) {
    const int e = errno;
    close(in);
    return e;
  }
  int e = 0;
  // The temporary file starts with mode 0600. The mask drops the file type bits, so 0100640
  // becomes 0640.
  if (fchmod(out, mode & 07777) != 0) e = errno;
  std::vector<char> buffer(1 << 16);
  while (e == 0) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
    } else if (n == 0) {
      break;
    } else if (!writeAll(out, buffer.data(), static_cast<size_t>(n))) {
      e = errno;
    }
  }
  // Synced before the rename, so that the final name does not appear ahead of contents that a
  // crash could still lose.
  if (e == 0 && fsync(out) != 0) e = errno;
  if (close(out) != 0 && e == 0) e = errno;
  close(in);
  if (e == 0 && renameNoReplace(tmp, to) != 0) e = errno;
  if (e != 0) {
    unlink(tmp.c_str());
    return e;
  }
  if (unlink(from.c_str()) != 0) {
    e = errno;
    unlink(to.c_str());  // the original stays; take the copy back
    return e;
  }
  return 0;
}

// Removes the contents first, because rmdir() takes only empty folders. The first error ends the
// walk, and what was removed before it stays removed.
int removeRecursive(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 ? 0 : errno;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return errno;
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    if (const int e = removeRecursive(path + "/" + name)) return e;
  }
  return rmdir(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::optional<FileError> writeFileAtomically(const std::string& path, std::string_view contents,
                                             unsigned mode) {
  std::string tmp;
  const int fd = makeTemporaryBeside(path, &tmp);
  if (fd < 0) return errorOf(errno, "cannot write " + path);
  int e = 0;
  if (fchmod(fd, mode & 07777) != 0) e = errno;
  if (e == 0 && !writeAll(fd, contents.data(), contents.size())) e = errno;
  if (e == 0 && fsync(fd) != 0) e = errno;
  if (close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    unlink(tmp.c_str());
    return errorOf(e, "cannot write " + path);
  }
  return std::nullopt;
}

std::optional<FileError> moveItem(const std::string& from, const std::string& to) {
  const std::string what = "cannot move " + from + " to " + to;
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return errorOf(errno, what);
  if (renameNoReplace(from, to) == 0) return std::nullopt;
  int e = errno;
  if (e == EXDEV) {
    // Only regular files are copied; a link or a folder keeps EXDEV as its error.
    e = S_ISREG(st.st_mode) ? copyAcross(from, to, st.st_mode) : EXDEV;
    if (e == 0) return std::nullopt;
  }
  return errorOf(e, what);
}

std::optional<FileError> removeItem(const std::string& path) {
  if (const int e = removeRecursive(path)) return errorOf(e, "cannot remove " + path);
  return std::nullopt;
}

bool itemExists(const std::string& path) {
  struct stat st;
  // A link whose target is missing counts as existing. A failing lstat(), for instance because a
  // parent folder may not be searched, counts as not existing.
  return lstat(path.c_str(), &st) == 0;
}

std::optional<FileError> makePrivateDirectory(const std::string& parent, const std::string& prefix,
                                              std::string* path) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    return errorOf(errno, "cannot make a folder in " + parent);
  }
  if (path) *path = buffer.data();
  return std::nullopt;
}

}  // namespace files
}  // namespace lmplatform
