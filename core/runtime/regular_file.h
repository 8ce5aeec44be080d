// Reading a whole file that came from outside (a model, a recording) safely.
//
// Only a regular file is read: a directory, a device (/dev/zero, a
// terminal), a FIFO or a socket is refused before a byte is read, and the
// open itself never blocks (a FIFO without a writer would stall it). The
// read is bounded twice: by the size the file had when it was opened, and
// by the caller's limit, so a file that grows or never ends cannot exhaust
// memory.
//
//   std::vector<unsigned char> bytes;
//   std::string error;
//   if (!convsdk::ReadRegularFile(path, 64 << 20, &bytes, &error)) ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace convsdk {

// Whether `path` names a regular file (symbolic links followed).
bool IsRegularFile(const std::string& path);

// Reads the regular file at `path` whole into `bytes`. False, with a message
// in `error` (when given) and `bytes` empty, when it cannot be opened, is not
// a regular file, is larger than `max_bytes`, cannot be read or memory runs
// out. A file that shrinks while it is read gives what it still holds.
bool ReadRegularFile(const std::string& path, uint64_t max_bytes, std::vector<unsigned char>* bytes,
                     std::string* error = nullptr);

}  // namespace convsdk
