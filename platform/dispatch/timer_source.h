// Timer sources: an event handler submitted to a queue at a first deadline and
// then, if an interval is set, every interval, driven by the current clock
// (clock.h), so a VirtualClock drives them in tests.
//
// A source is made suspended; schedule() sets its times, setEventHandler() its
// handler, resume() starts it. suspend() pauses it, cancel() ends it for good:
// after cancel() the handler is not called again, not even for a firing that
// was already submitted to the queue but has not run yet. Each firing submits
// one run of the handler (firings are not merged).
//
//   auto t = lmplatform::TimerSource::create(lmplatform::mainQueue());
//   t->schedule(lmplatform::dispatchTimeAfter(1.0), lmplatform::kNanosPerSecond);
//   t->setEventHandler([] { tick(); });
//   t->resume();
//
// The source keeps its queue alive. The clock holds the source only weakly: a
// source released by its last owner stops firing; a handler run already
// submitted keeps the source alive until it has run.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"

namespace lmplatform {

class TimerSource : public std::enable_shared_from_this<TimerSource> {
 public:
  // Interval meaning "fire once".
  static constexpr int64_t kNoRepeat = INT64_MAX;
  // Shorter positive intervals are raised to this (1 ms); an interval of 0 or
  // below counts as 1 ms as well.
  static constexpr int64_t kMinInterval = kNanosPerMilli;

  static std::shared_ptr<TimerSource> create(std::shared_ptr<DispatchQueue> queue);
  ~TimerSource();
  TimerSource(const TimerSource&) = delete;
  TimerSource& operator=(const TimerSource&) = delete;

  // First firing at `start` (monotonic nanoseconds of the current clock, which
  // then drives this source until the next schedule()), then
  // every `interval` nanoseconds (kNoRepeat: once). The leeway is accepted
  // and not used. Re-scheduling a running source restarts it from `start`.
  void schedule(DispatchTime start, int64_t interval, int64_t leeway = 0);
  void setEventHandler(Task handler);

  // Starts a suspended source; no effect while running or after cancel().
  void resume();
  // Pauses a running source; no effect otherwise. A firing missed while
  // suspended comes once, at once, on resume().
  void suspend();
  // Ends the source; idempotent.
  void cancel();

  bool isCancelled() const;
  bool isSuspended() const;

 private:
  explicit TimerSource(std::shared_ptr<DispatchQueue> queue);
  // Registers the next firing with the clock; called with mutex_ held.
  void armLocked(DispatchTime due);
  void disarmLocked();
  void onFire(uint64_t generation, DispatchTime due);

  const std::shared_ptr<DispatchQueue> queue_;
  mutable std::mutex mutex_;
  Task handler_;
  DispatchTime next_due_ = 0;
  int64_t interval_ = kNoRepeat;
  bool scheduled_ = false;
  bool suspended_ = true;
  bool cancelled_ = false;
  bool fired_once_ = false;       // a one-shot source that has fired
  uint64_t generation_ = 0;       // bumped whenever the pending clock entry is dropped
  std::shared_ptr<Clock> clock_;  // the current clock when schedule() was called
  bool armed_ = false;            // a clock entry is pending
  Clock::EntryId armed_id_ = 0;
};

}  // namespace lmplatform
