// A repeating or one-shot timer whose block runs on a dispatch queue (the
// main queue by default).
//
// The timer is started through lm_dispatch_main: made on the main thread it
// runs when create() returns; made elsewhere it starts when the main queue
// runs the start. Its block receives the timer itself. A one-shot timer ends
// its source after the first firing (isFire() stays true). stop() suspends,
// restart() resumes, invalidate() ends it for good; releasing the last
// reference invalidates it. The firing holds the timer only weakly, so a
// released timer never calls its block.
//
//   auto timer = LMGCDTimer::scheduledTimer(1.0, true, nullptr,
//                                           [](LMGCDTimer&) { tick(); });
//   ...
//   timer->invalidate();
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/timer_source.h"

class LMGCDTimer : public std::enable_shared_from_this<LMGCDTimer> {
 public:
  using Block = std::function<void(LMGCDTimer& timer)>;

  // `timeInterval` seconds between firings (cut to whole milliseconds toward
  // zero; an interval that is not finite or does not fit stops the process);
  // first firing at `deadline` (monotonic nanoseconds, see
  // lmplatform::dispatchTimeAfter), now when empty; `queue` null means the
  // main queue.
  static std::shared_ptr<LMGCDTimer> create(double timeInterval, bool repeats,
                                            std::optional<lmplatform::DispatchTime> deadline,
                                            std::shared_ptr<lmplatform::DispatchQueue> queue,
                                            Block block);
  // create() with an empty deadline.
  static std::shared_ptr<LMGCDTimer> scheduledTimer(
      double timeInterval, bool repeats, std::shared_ptr<lmplatform::DispatchQueue> queue,
      Block block);

  ~LMGCDTimer();
  LMGCDTimer(const LMGCDTimer&) = delete;
  LMGCDTimer& operator=(const LMGCDTimer&) = delete;

  // Running -> stopped (source suspended); no effect otherwise.
  void stop();
  // Stopped -> running (source resumed); no effect otherwise, also before the
  // start has run on the main queue.
  void restart();
  // Any state -> invalidated (source cancelled); idempotent. A start still
  // waiting for the main queue then does nothing.
  void invalidate();

  // Whether the timer counts as running.
  bool isFire() const { return isFire_.load(); }

 private:
  LMGCDTimer() = default;
  void setUp(double timeInterval, bool repeats, std::optional<lmplatform::DispatchTime> deadline,
             std::shared_ptr<lmplatform::DispatchQueue> queue, Block block);

  std::mutex mutex_;  // orders stop/restart/invalidate and the start
  std::shared_ptr<lmplatform::TimerSource> timer_;
  std::atomic<bool> isFire_{false};
  bool started_ = false;
  bool invalidated_ = false;
};
