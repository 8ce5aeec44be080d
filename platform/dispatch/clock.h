// The one clock behind every delay and timer of the platform layer.
//
// A clock tells two times: a monotonic time in nanoseconds (the "dispatch
// time" that deadlines, delays and timers use) and the wall time in seconds
// since 1970. It also runs callbacks once its monotonic time reaches a due
// time; timer sources and delayed queue submissions are built on that.
//
// The process uses one replaceable clock (clock() / setClock()). By default it
// is the system clock, which fires callbacks from a timer thread of its own.
// A run in simulated time (the session demo's faster than real time, every
// test) installs a VirtualClock: its time stands still until advance() moves
// it, and advance() runs every callback that becomes due on the calling
// thread, in due order, so no test waits real seconds.
//
//   auto clock = std::make_shared<lmplatform::VirtualClock>();
//   lmplatform::ScopedClock use(clock);
//   queue->asyncAfter(lmplatform::dispatchTimeAfter(2.0), task);
//   clock->advance(2.0);  // task is now queued on `queue`
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace lmplatform {

// Monotonic nanoseconds of the current clock.
using DispatchTime = int64_t;

inline constexpr int64_t kNanosPerSecond = 1000000000;
inline constexpr int64_t kNanosPerMilli = 1000000;

class Clock {
 public:
  using Callback = std::function<void()>;
  using EntryId = uint64_t;

  virtual ~Clock() = default;

  // Monotonic time in nanoseconds.
  virtual DispatchTime now() const = 0;
  // Wall time in seconds since 1970-01-01 00:00:00 UTC.
  virtual double wallTime() const = 0;

  // Runs `fn` once now() has reached `due` (at once, but never inline, when
  // `due` has already passed). The callback runs on the clock's own context
  // (the system clock's timer thread; the thread that advances a virtual
  // clock) and should only hand work on, e.g. submit it to a queue.
  virtual EntryId callAt(DispatchTime due, Callback fn) = 0;
  // Forgets an entry that has not fired yet; unknown ids are ignored. A
  // callback that is already running is not waited for.
  virtual void cancel(EntryId id) = 0;
};

// A clock whose time moves only when told to.
class VirtualClock : public Clock {
 public:
  // Starts at monotonic time `start` and at wall time `wall`.
  explicit VirtualClock(DispatchTime start = kNanosPerSecond, double wall = 1.7e9);

  DispatchTime now() const override;
  double wallTime() const override;
  EntryId callAt(DispatchTime due, Callback fn) override;
  void cancel(EntryId id) override;

  // Moves both times forward by `nanos` (or `seconds`) and runs, on the
  // calling thread, every callback whose due time is reached, earliest first.
  // While a callback runs, now() is its due time, so a repeating timer re-arms
  // from there and fires as often as the advance covers. advance(0) runs the
  // entries that are already due.
  void advanceNanos(int64_t nanos);
  void advance(double seconds);
  // Sets the wall time alone (e.g. back into the past); the monotonic time
  // and the pending entries are untouched.
  void setWallTime(double seconds);
  // Number of entries that have not fired yet.
  size_t pendingCount() const;

 private:
  struct Key {
    DispatchTime due;
    EntryId id;
    bool operator<(const Key& o) const { return due != o.due ? due < o.due : id < o.id; }
  };

  mutable std::mutex mutex_;
  DispatchTime now_;
  double wall_;
  EntryId next_id_ = 1;
  std::map<Key, Callback> entries_;
  std::map<EntryId, DispatchTime> due_of_;
};

// The current clock of the process (the system clock unless replaced).
std::shared_ptr<Clock> clock();
// Replaces the current clock; nullptr restores the system clock. Entries that
// were registered with the previous clock stay with it.
void setClock(std::shared_ptr<Clock> clock);

// Installs a clock for the lifetime of the object, then puts back the one
// that was current before.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

// now() of the current clock.
DispatchTime dispatchNow();
// now() of the current clock plus `seconds`, cut to whole nanoseconds toward
// zero. A delay that is not finite or does not fit 64 bits is a programming
// error and stops the process with a message.
DispatchTime dispatchTimeAfter(double seconds);
// `seconds` as whole nanoseconds toward zero, with the same fatal check.
int64_t secondsToNanos(double seconds);

}  // namespace lmplatform
