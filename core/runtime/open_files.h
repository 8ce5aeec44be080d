// The files the core holds open for writing, so that the clean-up of the
// debug directory never deletes one of them (a deleted file that is still
// open keeps its space until it is closed, unseen by any measurement).
//
// RecordingStream is the output file stream of every recording and the
// debug log: while it is open, its file (known by device and inode, so a
// rename does not hide it) is listed in OpenFiles.
#pragma once

#include <cstdint>
#include <fstream>
#include <ios>
#include <mutex>
#include <string>

namespace convsdk {

class OpenFiles {
 public:
  // True when the file at `path` is open in a RecordingStream, or, for a
  // directory, when one is open below it.
  static bool InUse(const std::string& path);

  // Files currently open (for diagnostics and tests).
  static size_t Count();

 private:
  friend class RecordingStream;
  struct Id {
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  // Lists the open file `path`; false when its identity cannot be read.
  static bool Add(const std::string& path, Id* id);
  static void Remove(const Id& id);
};

class RecordingStream {
 public:
  RecordingStream() = default;
  ~RecordingStream();
  RecordingStream(const RecordingStream&) = delete;
  RecordingStream& operator=(const RecordingStream&) = delete;

  // Opens `path` (closing an earlier file first); true when open.
  bool open(const std::string& path, std::ios::openmode mode);
  void close();
  bool is_open() const { return stream_.is_open(); }
  void clear() { stream_.clear(); }
  std::ostream& write(const char* data, std::streamsize size) { return stream_.write(data, size); }
  std::ostream& flush() { return stream_.flush(); }
  template <typename T>
  RecordingStream& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

 private:
  std::ofstream stream_;
  bool listed_ = false;
  OpenFiles::Id id_;
};

}  // namespace convsdk
