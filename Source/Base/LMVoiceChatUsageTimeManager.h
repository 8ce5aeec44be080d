// Counts how many seconds a conversation has lasted.
//
// start() runs a repeating timer on the main queue that adds the step to
// durationSeconds() every step seconds, first one step after the start, and
// reports each new total through durationSecondsChanged. When the application
// leaves the foreground while counting, the timer stops and the moment is
// noted; on its return the whole seconds spent away are added in one step and
// reported once; counting then stays stopped until the next start().
//
// The count is never reset except by cancel(true): a later start() goes on
// from the count reached before.
//
// Ticks, the lifecycle handlers and every call of durationSecondsChanged run
// on the main thread; start() and cancel() may come from any thread (the
// counters are atomic and the timer is swapped under a lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Source/Base/LMGCDTimer.h"
#include "platform/system/notification_center.h"

class LMVoiceChatUsageTimeManager {
 public:
  using DurationCallback = std::function<void(int64_t seconds)>;

  // A counter at 0, not timing, observing the application's did-become-active
  // and will-resign-active notifications of the default centre.
  LMVoiceChatUsageTimeManager();
  // Stops observing and ends the timer.
  ~LMVoiceChatUsageTimeManager();
  LMVoiceChatUsageTimeManager(const LMVoiceChatUsageTimeManager&) = delete;
  LMVoiceChatUsageTimeManager& operator=(const LMVoiceChatUsageTimeManager&) = delete;

  // Ends any running timer (the count stays) and starts a new one.
  void start(int64_t step = 1);
  // Stops the timer; with resetDuration also sets the count to 0 (no report).
  void cancel(bool resetDuration = false);

  int64_t durationSeconds() const;
  bool isTiming() const;
  // The current timer (kept after it is invalidated until the next start).
  std::shared_ptr<LMGCDTimer> timer() const;

  DurationCallback durationSecondsChanged() const;
  void setDurationSecondsChanged(DurationCallback callback);

 private:
  struct State;
  static void onAppResignActive(const std::shared_ptr<State>& state);
  static void onAppBecomeActive(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  lmplatform::NotificationCenter::Token become_active_token_ = 0;
  lmplatform::NotificationCenter::Token resign_active_token_ = 0;
};
