// A callback that any thread may read, run or replace at any time.
//
// The slot holds its callback behind a shared pointer and locks only to
// hand that pointer out or to swap it: a caller runs the callback with no
// lock held, and set() lets the previous callback go after the lock is
// released. So a callback may read, replace or clear its own slot while it
// runs (the caller's reference keeps it alive until it returns), and no
// callback, nor anything it captured, is ever destroyed under the lock.
//
//   LMCallbackSlot<std::function<void(int)>> onLevel;
//   onLevel.set([](int level) { ... });
//   if (auto cb = onLevel.load()) (*cb)(42);   // or: if (auto f = onLevel.get()) f(42);
#pragma once

#include <memory>
#include <mutex>
#include <utility>

template <typename F>
class LMCallbackSlot {
 public:
  LMCallbackSlot() = default;
  LMCallbackSlot(const LMCallbackSlot&) = delete;
  LMCallbackSlot& operator=(const LMCallbackSlot&) = delete;

  // The current callback, null when there is none.
  std::shared_ptr<const F> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn_;
  }

  // A copy of the current callback (empty when there is none), made with no
  // lock held.
  F get() const {
    const std::shared_ptr<const F> fn = load();
    return fn ? *fn : F();
  }

  // Replaces the callback; an empty one clears the slot.
  void set(F f) {
    std::shared_ptr<const F> fn = f ? std::make_shared<const F>(std::move(f)) : nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fn_.swap(fn);
    }
    // `fn` now holds the previous callback, released here.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const F> fn_;
};
