/*
 * Implements real and simulated time behind one replaceable process clock. Both clocks keep
 * pending callbacks in a map ordered by due time, with a second map from id to due time, and
 * change the two together under the clock's mutex. The real clock fires entries from a detached
 * timer thread, the simulated one inside advanceNanos on the caller's thread. Both release the
 * mutex while a callback runs, so it may register or cancel entries itself.
 */
#include "platform/dispatch/clock.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace lmplatform {
namespace {

// Steady and system clocks of the standard library; callbacks fire on one
// timer thread that sleeps until the earliest due time.
class SystemClock : public Clock {
 public:
  DispatchTime now() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  double wallTime() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  EntryId callAt(DispatchTime due, Callback fn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The timer thread starts with the first entry, so a process that only reads the time has
    // none. It blocks on the mutex until this call returns.
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { run(); }).detach();
    }
    EntryId id = next_id_++;
    entries_.emplace(Key{due, id}, std::move(fn));
    due_of_.emplace(id, due);
    // The new entry may be due before the one the timer thread sleeps for, so the thread has to
    // look at the front again.
    cond_.notify_one();
    return id;
  }

  void cancel(EntryId id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry map is ordered by due time, so the due time must be found first to rebuild the
    // key. A fired entry is in neither map, which makes a late cancel do nothing.
    auto it = due_of_.find(id);
    if (it == due_of_.end()) return;
    entries_.erase(Key{it->second, id});
    due_of_.erase(it);
  }

 private:
  struct Key {
    DispatchTime due;
    EntryId id;
    // The id breaks ties, so entries with equal due times keep distinct keys and fire in the order
    // they were registered.
    bool operator<(const Key& o) const { return due != o.due ? due < o.due : id < o.id; }
  };

  // The timer thread; the clock is never destroyed, so it runs for the whole
  // process.
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        cond_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      DispatchTime due = first->first.due;
      DispatchTime t = now();
      if (due > t) {
        // Waits in slices of at most an hour, so far deadlines cannot overflow
        // the wait's own arithmetic.
        const int64_t kMaxWait = 3600 * kNanosPerSecond;
        // Any wake-up leads back to the top, where the front entry and the time are read afresh.
        // An entry due in 2.5 hours is waited for in slices of 1, 1 and 0.5 hours unless something
        // wakes the thread earlier.
        cond_.wait_for(lock, std::chrono::nanoseconds(due - t < kMaxWait ? due - t : kMaxWait));
        continue;
      }
      // The entry leaves both maps before the lock is released: the iterator could become invalid
      // once other threads can get in, and a cancel during the callback then finds nothing.
      Callback fn = std::move(first->second);
      due_of_.erase(first->first.id);
      entries_.erase(first);
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // An exception leaving the thread function would end the process, so it stops here and
        // later entries still fire.
        std::fprintf(stderr, "lmplatform: a clock callback threw; ignored\n");
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  bool thread_started_ = false;
  EntryId next_id_ = 1;
  std::map<Key, Callback> entries_;
  std::map<EntryId, DispatchTime> due_of_;
};

// a + b for b >= 0, held at the largest value instead of overflowing.
int64_t saturatingAdd(int64_t a, int64_t b) {
  // Compares with the limit minus b, because a signed a + b that overflows is undefined. With a =
  // INT64_MAX - 5 and b = 10, a is above INT64_MAX - 10 and the limit is returned.
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}

struct ClockGlobals {
  std::mutex mutex;
  // Must be declared before `current`, which is initialised from it. This reference also keeps the
  // system clock alive while it is replaced, as its detached thread goes on using it.
  std::shared_ptr<Clock> system = std::make_shared<SystemClock>();
  std::shared_ptr<Clock> current = system;
};

ClockGlobals& globals() {
  static ClockGlobals* g = new ClockGlobals();  // lives for the whole process
  return *g;
}

}  // namespace

VirtualClock::VirtualClock(DispatchTime start, double wall) : now_(start), wall_(wall) {}

DispatchTime VirtualClock::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

double VirtualClock::wallTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wall_;
}

Clock::EntryId VirtualClock::callAt(DispatchTime due, Callback fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  EntryId id = next_id_++;
  entries_.emplace(Key{due, id}, std::move(fn));
  due_of_.emplace(id, due);
  return id;
}

void VirtualClock::cancel(EntryId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = due_of_.find(id);
  if (it == due_of_.end()) return;
  entries_.erase(Key{it->second, id});
  due_of_.erase(it);
}

void VirtualClock::advanceNanos(int64_t nanos) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A negative amount counts as zero, so the monotonic time does not run backwards.
  const DispatchTime target = saturatingAdd(now_, nanos > 0 ? nanos : 0);
  const double wall_target = wall_ + static_cast<double>(target - now_) / kNanosPerSecond;
  const DispatchTime start = now_;
  const double wall_start = wall_;
  for (;;) {
    // The front is read again each round because callbacks can change the maps. Starting at 1 s
    // and advancing by 3 s, a callback that re-arms itself 1 s ahead fires at 2, 3 and 4 s, since
    // a due time equal to the target still counts.
    auto first = entries_.begin();
    if (first == entries_.end() || first->first.due > target) break;
    // An overdue entry runs without moving time back: at 5 s, an entry due at 3 s sees now() as 5
    // s.
    if (first->first.due > now_) {
      now_ = first->first.due;
      // Derived from the starting point each time, so rounding errors do not add up over many
      // callbacks.
      wall_ = wall_start + static_cast<double>(now_ - start) / kNanosPerSecond;
    }
    Callback fn = std::move(first->second);
    due_of_.erase(first->first.id);
    entries_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
  now_ = target;
  wall_ = wall_target;
}

void VirtualClock::advance(double seconds) { advanceNanos(secondsToNanos(seconds)); }

void VirtualClock::setWallTime(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  wall_ = seconds;
}

size_t VirtualClock::pendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::shared_ptr<Clock> clock() {
  ClockGlobals& g = globals();
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.current;
}

void setClock(std::shared_ptr<Clock> c) {
  ClockGlobals& g = globals();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.current = c ? std::move(c) : g.system;
}

// previous_ is initialised before the body runs, so it holds the clock that is about to be
// replaced. Nested scopes must end in reverse order to restore the right one.
ScopedClock::ScopedClock(std::shared_ptr<Clock> c) : previous_(clock()) { setClock(std::move(c)); }

ScopedClock::~ScopedClock() { setClock(std::move(previous_)); }

DispatchTime dispatchNow() { return clock()->now(); }

int64_t secondsToNanos(double seconds) {
  const double nanos = seconds * static_cast<double>(kNanosPerSecond);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (!std::isfinite(nanos) || nanos >= 9223372036854775808.0 || nanos < -9223372036854775808.0) {
    std::fprintf(stderr, "lmplatform: delay of %g s is not a finite 64-bit nanosecond count\n",
                 seconds);
    std::abort();
  }
  // The range check has to come first, as casting a double that does not fit is undefined. The
  // cast drops the fraction: 2.7 becomes 2 and -2.7 becomes -2.
  return static_cast<int64_t>(nanos);
}

DispatchTime dispatchTimeAfter(double seconds) {
  return saturatingAdd(dispatchNow(), secondsToNanos(seconds));
}

}  // namespace lmplatform
