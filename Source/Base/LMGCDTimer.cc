/*
 * Wraps a dispatch timer source in a small state machine guarded by one mutex. Creation schedules
 * the source and hands its first resume to the main queue; stop() and restart() then suspend and
 * resume it in turn, and invalidate() cancels it for good. The firing handler and the queued start
 * both reach the timer through weak pointers, so neither keeps it alive while it waits.
 */
#include "Source/Base/LMGCDTimer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "Source/Base/LMFoundationDefines.h"

namespace {

// Seconds as whole milliseconds toward zero, then as nanoseconds; a value
// that does not fit is a programming error.
int64_t intervalNanos(double seconds) {
  const double millis = seconds * 1000.0;
  if (!std::isfinite(millis) || millis >= 9223372036854775808.0 ||
      millis < -9223372036854775808.0) {
    std::fprintf(stderr, "LMGCDTimer: interval of %g s is not a finite millisecond count\n",
                 seconds);
    std::abort();
  }
  // The cast drops the fraction: 0.0015 s is 1.5 here and becomes 1 ms.
  const int64_t ms = static_cast<int64_t>(millis);
  // A count that fits as milliseconds but not as nanoseconds is capped instead of stopping the
  // process; a negative one becomes 0.
  if (ms > INT64_MAX / lmplatform::kNanosPerMilli) return INT64_MAX - 1;
  if (ms < 0) return 0;
  return ms * lmplatform::kNanosPerMilli;
}

}  // namespace

std::shared_ptr<LMGCDTimer> LMGCDTimer::create(double timeInterval, bool repeats,
                                               std::optional<lmplatform::DispatchTime> deadline,
                                               std::shared_ptr<lmplatform::DispatchQueue> queue,
                                               Block block) {
  // weak_from_this() in setUp() needs a shared owner to exist already, so that work cannot move
  // into the constructor.
  std::shared_ptr<LMGCDTimer> timer(new LMGCDTimer());
  timer->setUp(timeInterval, repeats, deadline, std::move(queue), std::move(block));
  return timer;
}

std::shared_ptr<LMGCDTimer> LMGCDTimer::scheduledTimer(
    double timeInterval, bool repeats, std::shared_ptr<lmplatform::DispatchQueue> queue,
    Block block) {
  return create(timeInterval, repeats, std::nullopt, std::move(queue), std::move(block));
}

void LMGCDTimer::setUp(double timeInterval, bool repeats,
                       std::optional<lmplatform::DispatchTime> deadline,
                       std::shared_ptr<lmplatform::DispatchQueue> queue, Block block) {
  if (!queue) queue = lmplatform::mainQueue();
  auto source = lmplatform::TimerSource::create(queue);
  const lmplatform::DispatchTime start = deadline ? *deadline : lmplatform::dispatchNow();
  source->schedule(start, intervalNanos(timeInterval), /*leeway=*/1);

  std::weak_ptr<LMGCDTimer> weak = weak_from_this();
  // The source holds the handler, so a strong pointer to the source inside it would be a cycle.
  std::weak_ptr<lmplatform::TimerSource> weak_source = source;
  source->setEventHandler([weak, weak_source, repeats, block = std::move(block)] {
    // Held until the handler returns, so the block may drop the last outside reference without
    // destroying the timer beneath it.
    std::shared_ptr<LMGCDTimer> self = weak.lock();
    if (!self) return;
    if (block) block(*self);
    if (!repeats) {
      if (auto s = weak_source.lock()) s->cancel();  // isFire stays true
    }
  });
  {
    // The lock must end before lm_dispatch_main, which on the main thread runs the start at once
    // and takes this non-recursive mutex again.
    std::lock_guard<std::mutex> lock(mutex_);
    timer_ = source;
  }

  lm_dispatch_main([weak] {
    std::shared_ptr<LMGCDTimer> self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->invalidated_ || self->started_) return;
    self->started_ = true;
    self->timer_->resume();
    self->isFire_ = true;
  });
}

LMGCDTimer::~LMGCDTimer() { invalidate(); }

void LMGCDTimer::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isFire_ || invalidated_) return;
  timer_->suspend();
  isFire_ = false;
}

void LMGCDTimer::restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isFire_ || invalidated_ || !started_) return;
  timer_->resume();
  isFire_ = true;
}

void LMGCDTimer::invalidate() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (invalidated_) return;
  invalidated_ = true;
  isFire_ = false;
  if (timer_) timer_->cancel();
}
