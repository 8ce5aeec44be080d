/*
 * Accumulates elapsed seconds in a shared State block that a repeating main-queue timer advances
 * by its step, and fills the gap while the application is inactive with the difference of two
 * wall-clock readings. Resigning active writes a stamp and stops the timer; becoming active takes
 * the stamp, adds the difference and reports the count. The public methods, the tick and both
 * notification handlers meet in State, whose counters are atomic, whose timer changes under
 * timer_mutex and whose callback is copied under callback_mutex.
 */
#include "Source/Base/LMVoiceChatUsageTimeManager.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#include "Source/Base/LMFoundationDefines.h"
#include "platform/dispatch/clock.h"

// Everything the timer and the notification handlers reach, held weakly by
// them so that they do nothing once the manager is gone.
struct LMVoiceChatUsageTimeManager::State {
  std::atomic<int64_t> durationSeconds{0};
  std::atomic<bool> isTiming{false};
  std::atomic<double> resignActiveTimeStamp{0.0};  // seconds since 1970; 0: none

  std::mutex timer_mutex;  // guards `timer` and orders start/cancel/resign
  std::shared_ptr<LMGCDTimer> timer;

  mutable std::mutex callback_mutex;
  DurationCallback durationSecondsChanged;

  // Returns a copy, so the caller runs it with callback_mutex released; a callback may then
  // replace itself through setDurationSecondsChanged() without deadlock.
  DurationCallback callback() const {
    std::lock_guard<std::mutex> lock(callback_mutex);
    return durationSecondsChanged;
  }

  // The caller holds timer_mutex, which is not recursive, so this must not lock it again.
  void cancelLocked(bool resetDuration) {
    if (timer) timer->invalidate();
    isTiming = false;
    if (resetDuration) durationSeconds = 0;
  }
};

LMVoiceChatUsageTimeManager::LMVoiceChatUsageTimeManager() : state_(std::make_shared<State>()) {
  auto& center = lmplatform::NotificationCenter::defaultCenter();
  std::weak_ptr<State> weak = state_;
  // The handlers run on the main thread, as the ticks do, whichever thread
  // posts the notification.
  become_active_token_ = center.addObserver(lmplatform::kApplicationDidBecomeActive, nullptr,
                                            [weak](const lmplatform::Notification&) {
                                              lm_dispatch_main([weak] {
                                                if (auto state = weak.lock())
                                                  onAppBecomeActive(state);
                                              });
                                            });
  resign_active_token_ = center.addObserver(lmplatform::kApplicationWillResignActive, nullptr,
                                            [weak](const lmplatform::Notification&) {
                                              lm_dispatch_main([weak] {
                                                if (auto state = weak.lock())
                                                  onAppResignActive(state);
                                              });
                                            });
}

LMVoiceChatUsageTimeManager::~LMVoiceChatUsageTimeManager() {
  auto& center = lmplatform::NotificationCenter::defaultCenter();
  center.removeObserver(become_active_token_);
  center.removeObserver(resign_active_token_);
  // Taken out under the lock, invalidated and released after it. A tick that has already locked
  // its weak pointer keeps State alive until it ends, even past this destructor.
  std::shared_ptr<LMGCDTimer> timer;
  {
    std::lock_guard<std::mutex> lock(state_->timer_mutex);
    timer = std::move(state_->timer);
  }
  if (timer) timer->invalidate();
}

void LMVoiceChatUsageTimeManager::start(int64_t step) {
  // State owns the timer and the timer holds the handler, so a strong capture would make a cycle.
  std::weak_ptr<State> weak = state_;
  std::shared_ptr<LMGCDTimer> old;
  {
    std::lock_guard<std::mutex> lock(state_->timer_mutex);
    state_->cancelLocked(false);
    old = std::move(state_->timer);
    const double interval = static_cast<double>(step);
    state_->timer = LMGCDTimer::create(interval, true, lmplatform::dispatchTimeAfter(interval),
                                       lmplatform::mainQueue(), [weak, step](LMGCDTimer&) {
                                         std::shared_ptr<State> state = weak.lock();
                                         if (!state) return;
                                         // fetch_add returns the value before the addition, so
                                         // step is added again to report this tick's own total: 3
                                         // counted with a step of 2 reports 5.
                                         const int64_t total =
                                             state->durationSeconds.fetch_add(step) + step;
                                         if (DurationCallback cb = state->callback()) cb(total);
                                       });
    state_->isTiming = true;
  }
  // The invalidated timer is released outside the lock.
}

void LMVoiceChatUsageTimeManager::cancel(bool resetDuration) {
  std::lock_guard<std::mutex> lock(state_->timer_mutex);
  state_->cancelLocked(resetDuration);
}

void LMVoiceChatUsageTimeManager::onAppResignActive(const std::shared_ptr<State>& state) {
  std::lock_guard<std::mutex> lock(state->timer_mutex);
  // Must come before cancelLocked(), which clears isTiming; in the other order the stamp would
  // always be 0 and the time away would be lost.
  state->resignActiveTimeStamp = state->isTiming ? lmplatform::clock()->wallTime() : 0.0;
  state->cancelLocked(false);
}

void LMVoiceChatUsageTimeManager::onAppBecomeActive(const std::shared_ptr<State>& state) {
  // Reading and clearing in one operation lets a stamp count once; a second activation finds 0 and
  // returns.
  const double stamp = state->resignActiveTimeStamp.exchange(0.0);
  if (!(stamp > 0)) return;
  const double elapsed = lmplatform::clock()->wallTime() - stamp;
  if (elapsed > 0) {
    // The fraction is dropped: 5 counted and 12.7 s away give 17. Less than a second away adds 0
    // but is still reported.
    state->durationSeconds.fetch_add(static_cast<int64_t>(std::trunc(elapsed)));
    if (state->callback()) {
      std::weak_ptr<State> weak = state;
      // The report carries the count at the moment it runs.
      lm_dispatch_main([weak] {
        std::shared_ptr<State> s = weak.lock();
        if (!s) return;
        // Fetched again rather than captured, so a callback replaced or removed since the check
        // above is respected.
        if (DurationCallback cb = s->callback()) cb(s->durationSeconds.load());
      });
    }
  }
}

int64_t LMVoiceChatUsageTimeManager::durationSeconds() const {
  return state_->durationSeconds.load();
}

bool LMVoiceChatUsageTimeManager::isTiming() const { return state_->isTiming.load(); }

std::shared_ptr<LMGCDTimer> LMVoiceChatUsageTimeManager::timer() const {
  std::lock_guard<std::mutex> lock(state_->timer_mutex);
  return state_->timer;
}

LMVoiceChatUsageTimeManager::DurationCallback LMVoiceChatUsageTimeManager::durationSecondsChanged()
    const {
  return state_->callback();
}

void LMVoiceChatUsageTimeManager::setDurationSecondsChanged(DurationCallback callback) {
  std::lock_guard<std::mutex> lock(state_->callback_mutex);
  state_->durationSecondsChanged = std::move(callback);
}
