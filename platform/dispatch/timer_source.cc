/*
 * Turns clock entries into handler runs on a queue. An armed entry calls onFire(), which arms the
 * next entry of a repeating source and then submits a task that looks up the handler only when it
 * runs. One mutex guards the state; it is released before the submission and before the handler
 * runs, so a handler may call cancel() or schedule() on its own source.
 */
#include "platform/dispatch/timer_source.h"

#include <utility>

namespace lmplatform {

std::shared_ptr<TimerSource> TimerSource::create(std::shared_ptr<DispatchQueue> queue) {
  return std::shared_ptr<TimerSource>(new TimerSource(std::move(queue)));
}

TimerSource::TimerSource(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}

TimerSource::~TimerSource() {
  std::lock_guard<std::mutex> lock(mutex_);
  disarmLocked();
}

void TimerSource::schedule(DispatchTime start, int64_t interval, int64_t /*leeway*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return;
  if (interval != kNoRepeat && interval < kMinInterval) interval = kMinInterval;
  interval_ = interval;
  next_due_ = start;
  // Must precede the change of clock_, because armed_id_ is only meaningful to the clock that
  // issued it.
  disarmLocked();
  clock_ = clock();
  scheduled_ = true;
  fired_once_ = false;
  if (!suspended_) armLocked(next_due_);
}

void TimerSource::setEventHandler(Task handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void TimerSource::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_ || !suspended_) return;
  suspended_ = false;
  if (scheduled_ && !fired_once_) armLocked(next_due_);
}

void TimerSource::suspend() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_ || suspended_) return;
  suspended_ = true;
  disarmLocked();
}

void TimerSource::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  disarmLocked();
  handler_ = nullptr;
}

bool TimerSource::isCancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

bool TimerSource::isSuspended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suspended_;
}

void TimerSource::armLocked(DispatchTime due) {
  const uint64_t generation = generation_;
  std::weak_ptr<TimerSource> weak = weak_from_this();
  armed_id_ = clock_->callAt(due, [weak, generation, due] {
    if (auto self = weak.lock()) self->onFire(generation, due);
  });
  armed_ = true;
}

void TimerSource::disarmLocked() {
  ++generation_;
  if (armed_) {
    clock_->cancel(armed_id_);
    armed_ = false;
  }
}

void TimerSource::onFire(uint64_t generation, DispatchTime due) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An entry already on its way when it was disarmed can still arrive; its old generation gives
    // it away.
    if (generation != generation_ || cancelled_ || suspended_) return;
    armed_ = false;
    if (interval_ == kNoRepeat) {
      fired_once_ = true;
    } else {
      // Next firing one interval after this one; intervals already missed
      // (a late wake-up) are skipped rather than fired in a burst.
      DispatchTime next = due + interval_;
      const DispatchTime now = clock_->now();
      // With due 100, interval 10 and now 135, next starts at 110 and moves by (25 / 10 + 1) * 10
      // = 30 to 140, which keeps the original rhythm.
      if (next <= now) next += ((now - next) / interval_ + 1) * interval_;
      next_due_ = next;
      armLocked(next);
    }
  }
  std::shared_ptr<TimerSource> self = shared_from_this();
  queue_->async([self] {
    Task handler;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->cancelled_) return;
      // Copied under the lock so that a concurrent cancel() or setEventHandler() cannot destroy
      // the function while it runs.
      handler = self->handler_;
    }
    if (handler) handler();
  });
}

}  // namespace lmplatform
