// The front end's containers allocate with the C allocator and the rest of
// the program with operator new, so both are replaced. Sanitizer builds
// bring their own allocator; there only operator new is counted.
#include "bench/support/counting_allocator.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// Both atomics are constant-initialised, so allocations made by static constructors before main
// already find them valid, with counting off.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
// Runs inside malloc and operator new, so it must not allocate itself or it would recurse. Relaxed
// order is enough: the counter needs only atomic increments and publishes no other data.
inline void CountAllocation() {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}
}  // namespace

namespace bench_support {

void StartCountingAllocations() {
  // The count is cleared before the flag goes up. In the other order, an allocation counted by
  // another thread in between would be wiped out.
  g_allocations.store(0);
  g_counting.store(true);
}

long StopCountingAllocations() {
  g_counting.store(false);
  return g_allocations.load();
}

}  // namespace bench_support

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define BENCH_COUNT_MALLOC 1
extern "C" {
// These are glibc's own entry points. The replacements below forward to them, because calling
// malloc from here would come straight back into the replacement.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  CountAllocation();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  CountAllocation();
  return __libc_calloc(n, m);
}
// One call counts as one allocation, even when the block shrinks or stays where it is.
void* realloc(void* p, size_t n) {
  CountAllocation();
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n) {
  CountAllocation();
  return __libc_memalign(a, n);
}
void* memalign(size_t a, size_t n) {
  CountAllocation();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  CountAllocation();
  void* p = __libc_memalign(a, n);
  // The error is the return value, as POSIX has it, and *out keeps its old value on this path.
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }
}
#endif

namespace {
// With BENCH_COUNT_MALLOC this goes to the __libc_ functions directly. Through the replaced
// malloc, one operator new would count twice. An align of 0 asks for the default alignment.
void* Allocate(std::size_t n, std::size_t align) {
  CountAllocation();
  // malloc(0) may return null, which AllocateOrThrow would take for exhausted memory, while
  // operator new must return a non-null pointer for zero bytes.
  if (n == 0) n = 1;
  if (align > alignof(std::max_align_t)) {
#ifdef BENCH_COUNT_MALLOC
    return __libc_memalign(align, n);
#else
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes
    // at 64 become (100 + 63) / 64 * 64 = 128.
    return std::aligned_alloc(align, (n + align - 1) / align * align);
#endif
  }
#ifdef BENCH_COUNT_MALLOC
  return __libc_malloc(n);
#else
  return std::malloc(n);
#endif
}
void* AllocateOrThrow(std::size_t n, std::size_t align) {
  void* p = Allocate(n, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Out of line, so that the compiler does not pair free() with new.
__attribute__((noinline)) void Release(void* p) noexcept {
#ifdef BENCH_COUNT_MALLOC
  // free also takes blocks from memalign, so one function serves the plain and the aligned forms
  // of delete, which ignore the size and alignment they are given.
  __libc_free(p);
#else
  std::free(p);
#endif
}
}  // namespace

void* operator new(std::size_t n) { return AllocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
