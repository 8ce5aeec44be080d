/*
 * Formats the calling thread's pthread handle with a number that a thread draws once, on its first
 * call, and then keeps.
 */
#include "platform/system/thread_info.h"

#include <pthread.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "platform/dispatch/dispatch_queue.h"

namespace lmplatform {

std::string currentThreadDescription() {
  static std::atomic<uint64_t> next_number{1};
  thread_local const uint64_t number = next_number.fetch_add(1);
  // The longest text takes 74 characters and the terminator, so nothing is cut.
  char text[96];
  std::snprintf(text, sizeof text, "<Thread: 0x%" PRIxPTR ">{number = %" PRIu64 ", name = %s}",
                static_cast<uintptr_t>(pthread_self()), number, isMainThread() ? "main" : "(null)");
  return text;
}

}  // namespace lmplatform
