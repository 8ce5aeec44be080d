/*
 * Keeps one process-wide table of the files being written, with a count of the streams that hold
 * each. RecordingStream::open() enters a file once its stream is open, close() takes it out again,
 * and InUse() looks a path up before something is deleted. The table's mutex guards the entries; a
 * RecordingStream has no lock of its own.
 */
#include "core/runtime/open_files.h"

#include <sys/stat.h>

#include <map>
#include <utility>

namespace convsdk {

namespace {

struct Registry {
  std::mutex mutex;
  // (device, inode) -> (path when opened, how many streams hold it)
  std::map<std::pair<uint64_t, uint64_t>, std::pair<std::string, int>> files;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // outlives every static stream
  return *registry;
}

bool IdOf(const std::string& path, uint64_t* device, uint64_t* inode) {
  struct stat st;
  // stat follows a symbolic link, so the id is that of the file the stream really writes to.
  if (stat(path.c_str(), &st) != 0) return false;
  *device = static_cast<uint64_t>(st.st_dev);
  *inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

}  // namespace

bool OpenFiles::Add(const std::string& path, Id* id) {
  if (!IdOf(path, &id->device, &id->inode)) return false;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A new entry starts with count 0, so the first stream makes it 1 and a second one on the same
  // file 2. The path kept is that of the latest open.
  auto& entry = r.files[{id->device, id->inode}];
  entry.first = path;
  ++entry.second;
  return true;
}

void OpenFiles::Remove(const Id& id) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.files.find({id.device, id.inode});
  if (it == r.files.end()) return;
  // The entry goes with the last stream: from 2 to 1 the file stays listed.
  if (--it->second.second <= 0) r.files.erase(it);
}

bool OpenFiles::InUse(const std::string& path) {
  struct stat st;
  // lstat judges a link by itself: a link to an open file is not in use, as deleting it leaves the
  // file.
  if (lstat(path.c_str(), &st) != 0) return false;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!S_ISDIR(st.st_mode)) {
    return r.files.count({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}) != 0;
  }
  // A directory: is any open file's path below it, as it was opened?
  const std::string prefix = path + "/";
  // The slash ending the prefix keeps "/a/b" from matching "/a/bc/f". The match is on text, so
  // `path` must be spelled as it was when the files were opened.
  for (const auto& file : r.files) {
    if (file.second.first.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

size_t OpenFiles::Count() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.files.size();
}

RecordingStream::~RecordingStream() { close(); }

bool RecordingStream::open(const std::string& path, std::ios::openmode mode) {
  close();
  stream_.clear();
  stream_.open(path, mode);
  if (!stream_.is_open()) return false;
  // If the id cannot be read, listed_ stays false and close() removes nothing.
  listed_ = OpenFiles::Add(path, &id_);
  return true;
}

void RecordingStream::close() {
  // The stream closes first, so the file stays listed until its last buffered bytes are written.
  if (stream_.is_open()) stream_.close();
  if (listed_) {
    OpenFiles::Remove(id_);
    listed_ = false;
  }
}

}  // namespace convsdk
