// Helpers of the libFuzzer targets: the input read as a stream of values,
// and a scratch file for readers that take a path.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

// The input, front to back; past its end every value reads as 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  bool empty() const { return left_ == 0; }
  size_t left() const { return left_; }
  uint8_t u8() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  float f32() {
    const uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
  }
  // Up to `n` bytes; `*got` says how many there were.
  const uint8_t* take(size_t n, size_t* got) {
    *got = std::min(n, left_);
    const uint8_t* at = p_;
    p_ += *got;
    left_ -= *got;
    return at;
  }
  std::string rest() {
    size_t n = 0;
    const uint8_t* at = take(left_, &n);
    return std::string(reinterpret_cast<const char*>(at), n);
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

// A file of this process that each input rewrites, removed at exit.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/convsdk_fuzz_" +
            std::to_string(getpid()) + "_" + name;
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& write(const void* data, size_t size) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether `line` holds a raw control character (C0 or DEL): what a log line
// built from outside data must never carry.
inline bool HasControlCharacter(const std::string& line) {
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace fuzz
