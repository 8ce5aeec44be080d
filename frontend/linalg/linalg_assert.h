// Fatal precondition check of the signal-processing containers and kernels.
//
// LINALG_ASSERT(expr) stops the process when expr is false, naming the
// function, the source file, the line and the expression. Unlike assert() it
// is compiled in every build type (NDEBUG does not remove it).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/runtime/log.h"

namespace linalg_detail {

// File name without its directories ("BLAS.cc").
inline const char* linalg_base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

[[noreturn]] inline void linalg_assert_fail(const char* function, const char* file, int line,
                                            const char* expression) {
  const char* name = linalg_base_name(file);
  convsdk::logsdk::Log::e("linalg", line, "%s: %s:%d: assertion failed: %s", function, name, line,
                          expression);
  std::fprintf(stderr, "%s: %s:%d: assertion failed: %s\n", function, name, line, expression);
  std::fflush(stderr);
  std::abort();
}

}  // namespace linalg_detail

#define LINALG_ASSERT(expr)                                                     \
  do {                                                                          \
    if (!(expr)) {                                                              \
      ::linalg_detail::linalg_assert_fail(__func__, __FILE__, __LINE__, #expr); \
    }                                                                           \
  } while (0)
