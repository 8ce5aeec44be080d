// Reading a whole file of raw samples (16-bit PCM or 32-bit floats, in the
// machine's byte order) for the mask-training programs.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace mask_training {

// False when the file cannot be opened, is empty or cannot be read whole.
template <typename T>
bool ReadRawFile(const std::string& path, std::vector<T>* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fseek(f, 0, SEEK_END);
  const long bytes = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  out->assign(static_cast<size_t>(bytes > 0 ? bytes / static_cast<long>(sizeof(T)) : 0), T());
  const bool ok = std::fread(out->data(), sizeof(T), out->size(), f) == out->size();
  std::fclose(f);
  return ok && !out->empty();
}

}  // namespace mask_training
