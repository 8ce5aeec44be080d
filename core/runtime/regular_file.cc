#include "core/runtime/regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace convsdk {
namespace {

bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

}  // namespace

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ReadRegularFile(const std::string& path, uint64_t max_bytes, std::vector<unsigned char>* bytes,
                     std::string* error) {
  bytes->clear();
  // Without blocking: a FIFO opens at once and is then refused as what it
  // is. The descriptor is checked, not the name, so nothing can be put in
  // the file's place between the check and the read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(error, "cannot read " + path + ": " + std::strerror(e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(error, path + " is a directory, not a file");
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(error, path + " is not a regular file (a device, FIFO or socket)");
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes) {
    ::close(fd);
    return Fail(error, path + ": " + std::to_string(size) + " bytes, more than the " +
                           std::to_string(max_bytes) + " accepted");
  }
  try {
    bytes->resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    bytes->clear();
    return Fail(error, path + ": no memory for " + std::to_string(size) + " bytes");
  }
  size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      bytes->clear();
      return Fail(error, "cannot read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;  // shorter now than when it was opened
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes->resize(done);
  return true;
}

}  // namespace convsdk
