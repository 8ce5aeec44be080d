// Storage helpers of the containers: zero-filled blocks aligned for
// four-lane loads and stores.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace linalg_detail {

constexpr std::size_t kLinalgAlignment = 32;  // one complex group

// Zero-filled block of at least bytes bytes, or null when memory runs out.
inline void* linalg_alloc_zeroed(std::size_t bytes) {
  std::size_t rounded = (bytes + kLinalgAlignment - 1) / kLinalgAlignment * kLinalgAlignment;
  if (rounded == 0) rounded = kLinalgAlignment;
  void* p = std::aligned_alloc(kLinalgAlignment, rounded);
  if (p != nullptr) std::memset(p, 0, rounded);
  return p;
}

inline void linalg_release(void* p) { std::free(p); }

// Zero-filled pointer table (ordinary allocation).
template <typename T>
T* linalg_table(std::size_t count) {
  return static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)));
}

}  // namespace linalg_detail
