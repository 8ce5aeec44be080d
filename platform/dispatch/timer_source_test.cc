/*
 * Checks the firing rules of TimerSource on a virtual clock, so that no test waits in real time.
 * The fixture installs the clock, creates a manual queue and counts handler runs in fired_.
 * Advancing the clock puts due firings on the queue, and draining the queue runs their handlers.
 * The tests do both through step(), or separately to look at the state in between.
 */
#include "platform/dispatch/timer_source.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"

namespace lmplatform {
namespace {

constexpr int64_t kSecond = kNanosPerSecond;

class TimerSourceTest : public ::testing::Test {
 protected:
  // Moves the virtual clock and runs what became due on the queue.
  void step(double seconds) {
    // The clock goes first: draining before it would leave the new firings queued until the next
    // step.
    clock_->advance(seconds);
    queue_->drain();
  }

  std::shared_ptr<TimerSource> makeCounting(DispatchTime start, int64_t interval) {
    auto t = TimerSource::create(queue_);
    t->schedule(start, interval);
    t->setEventHandler([this] { ++fired_; });
    return t;
  }

  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  // Declared after clock_, which it takes on construction, so it is also destroyed before clock_.
  ScopedClock use_clock_{clock_};
  std::shared_ptr<ManualQueue> queue_ = ManualQueue::create("timers");
  int fired_ = 0;
};

TEST_F(TimerSourceTest, StartsSuspendedAndOneShotFiresOnce) {
  auto t = makeCounting(dispatchTimeAfter(1.0), TimerSource::kNoRepeat);
  step(5.0);
  EXPECT_EQ(fired_, 0);  // never resumed
  t->resume();
  step(0.0);  // the deadline has passed: fires at once
  EXPECT_EQ(fired_, 1);
  step(10.0);
  // Suspending and resuming must not arm a spent one-shot timer again.
  t->suspend();
  t->resume();
  step(10.0);
  EXPECT_EQ(fired_, 1);
  EXPECT_EQ(clock_->pendingCount(), 0u);
}

TEST_F(TimerSourceTest, RepeatingFiresAtStartThenEveryInterval) {
  auto t = makeCounting(dispatchNow(), kSecond);
  t->resume();
  step(0.0);
  EXPECT_EQ(fired_, 1);
  step(0.999);
  EXPECT_EQ(fired_, 1);
  step(0.001);
  EXPECT_EQ(fired_, 2);
  step(3.5);  // 2, 3 and 4 s after the start
  EXPECT_EQ(fired_, 5);
}

TEST_F(TimerSourceTest, SuspendPausesAndResumeDeliversTheMissedFiringOnce) {
  auto t = makeCounting(dispatchTimeAfter(1.0), kSecond);
  t->resume();
  step(1.0);
  ASSERT_EQ(fired_, 1);
  t->suspend();
  t->suspend();  // no effect
  step(5.0);
  EXPECT_EQ(fired_, 1);
  EXPECT_TRUE(t->isSuspended());
  // One resume undoes both suspensions. The clock stands at 6 s, with the firings of 2 to 6 s
  // missed.
  t->resume();
  step(0.0);
  EXPECT_EQ(fired_, 2);  // one catch-up firing, not five
  step(1.0);
  EXPECT_EQ(fired_, 3);
}

TEST_F(TimerSourceTest, CancelAlsoDropsAFiringAlreadyQueued) {
  auto t = makeCounting(dispatchTimeAfter(1.0), kSecond);
  t->resume();
  // The queue is left undrained so that the firing is still waiting when cancel() comes.
  clock_->advance(1.0);
  ASSERT_EQ(queue_->pendingCount(), 1u);
  t->cancel();
  queue_->drain();
  EXPECT_EQ(fired_, 0);
  t->resume();  // no effect after cancel
  t->schedule(dispatchNow(), kSecond);
  step(5.0);
  EXPECT_EQ(fired_, 0);
  EXPECT_TRUE(t->isCancelled());
  EXPECT_EQ(clock_->pendingCount(), 0u);
}

TEST_F(TimerSourceTest, ReleasedSourceStopsAndMayBeReleasedFromItsOwnHandler) {
  auto t = makeCounting(dispatchTimeAfter(1.0), kSecond);
  t->resume();
  t.reset();
  step(5.0);
  EXPECT_EQ(fired_, 0);
  EXPECT_EQ(clock_->pendingCount(), 0u);

  auto owner = std::make_shared<std::shared_ptr<TimerSource>>(TimerSource::create(queue_));
  (*owner)->schedule(dispatchTimeAfter(1.0), kSecond);
  (*owner)->setEventHandler([this, owner] {
    ++fired_;
    owner->reset();  // the last owner goes while the handler runs
  });
  (*owner)->resume();
  step(1.0);
  EXPECT_EQ(fired_, 1);
  step(5.0);
  EXPECT_EQ(fired_, 1);
}

TEST_F(TimerSourceTest, RescheduleRestartsFromTheNewStart) {
  auto t = makeCounting(dispatchTimeAfter(1.0), kSecond);
  t->resume();
  step(0.5);
  // At 0.5 s the start moves to 3.5 s, so nothing may fire by 3.4 s, not even at the old 1, 2 and
  // 3 s. The firing after 3.5 s is due at 5.5 s.
  t->schedule(dispatchTimeAfter(3.0), 2 * kSecond);
  step(2.9);
  EXPECT_EQ(fired_, 0);
  step(0.1);
  EXPECT_EQ(fired_, 1);
  step(2.0);
  EXPECT_EQ(fired_, 2);
}

}  // namespace
}  // namespace lmplatform
