#include "Source/Base/LMGCDTimer.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"

namespace {

// A virtual clock and a manual main queue; step() runs what waits on the
// main queue (timer starts), moves the clock and runs what became due.
class GCDTimerTest : public ::testing::Test {
 protected:
  void step(double seconds) {
    main_->drain();
    clock_->advance(seconds);
    main_->drain();
  }

  LMGCDTimer::Block counter() {
    return [this](LMGCDTimer&) { ++fired_; };
  }

  std::shared_ptr<lmplatform::VirtualClock> clock_ = std::make_shared<lmplatform::VirtualClock>();
  lmplatform::ScopedClock use_clock_{clock_};
  std::shared_ptr<lmplatform::ManualQueue> main_ = lmplatform::ManualQueue::create("main");
  lmplatform::ScopedMainQueue use_main_{main_};
  int fired_ = 0;
};

TEST_F(GCDTimerTest, OneShotCallsItsBlockOnceWithItself) {
  LMGCDTimer* seen = nullptr;
  auto timer = LMGCDTimer::create(1.0, false, lmplatform::dispatchTimeAfter(2.0), nullptr,
                                  [&](LMGCDTimer& t) {
                                    seen = &t;
                                    ++fired_;
                                  });
  main_->drain();  // the start
  EXPECT_TRUE(timer->isFire());
  step(1.9);
  EXPECT_EQ(fired_, 0);
  step(0.1);
  EXPECT_EQ(fired_, 1);
  EXPECT_EQ(seen, timer.get());
  step(10.0);
  EXPECT_EQ(fired_, 1);
  EXPECT_TRUE(timer->isFire());  // a finished one-shot still counts as running
}

TEST_F(GCDTimerTest, RepeatingWithoutDeadlineFiresAtOnceThenEveryInterval) {
  auto timer = LMGCDTimer::scheduledTimer(1.0, true, nullptr, counter());
  EXPECT_FALSE(timer->isFire());  // made off the main thread: starts with the main queue
  step(0.0);
  EXPECT_EQ(fired_, 1);
  step(1.0);
  step(1.0);
  EXPECT_EQ(fired_, 3);
  timer->restart();  // running: no effect
  step(1.0);
  EXPECT_EQ(fired_, 4);
}

TEST_F(GCDTimerTest, StopAndRestartFollowTheStateTable) {
  auto timer =
      LMGCDTimer::create(1.0, true, lmplatform::dispatchTimeAfter(1.0), nullptr, counter());
  timer->restart();  // before the start: no effect
  main_->drain();
  step(1.0);
  ASSERT_EQ(fired_, 1);
  timer->stop();
  EXPECT_FALSE(timer->isFire());
  timer->stop();  // stopped: no effect
  step(1.5);
  EXPECT_EQ(fired_, 1);
  timer->restart();
  EXPECT_TRUE(timer->isFire());
  step(0.0);  // the firing missed while stopped comes once, at once
  EXPECT_EQ(fired_, 2);
  step(0.4);
  EXPECT_EQ(fired_, 2);
  step(0.1);  // then on the regular beat again
  EXPECT_EQ(fired_, 3);
  timer->invalidate();
  timer->restart();
  step(5.0);
  EXPECT_EQ(fired_, 3);
  EXPECT_FALSE(timer->isFire());
}

TEST_F(GCDTimerTest, InvalidateBeforeTheMainQueueStartsItSticks) {
  auto timer = LMGCDTimer::scheduledTimer(1.0, true, nullptr, counter());
  timer->invalidate();
  step(0.0);  // the queued start runs now and must not revive the timer
  step(5.0);
  EXPECT_EQ(fired_, 0);
  EXPECT_FALSE(timer->isFire());
}

TEST_F(GCDTimerTest, MadeOnTheMainThreadItRunsWhenCreateReturns) {
  std::shared_ptr<LMGCDTimer> timer;
  main_->sync([&] { timer = LMGCDTimer::scheduledTimer(1.0, true, nullptr, counter()); });
  EXPECT_TRUE(timer->isFire());
  EXPECT_EQ(main_->pendingCount(), 0u);
}

TEST_F(GCDTimerTest, ReleaseEndsTheTimerAlsoFromInsideItsBlock) {
  auto timer = LMGCDTimer::scheduledTimer(1.0, true, nullptr, counter());
  step(0.0);
  ASSERT_EQ(fired_, 1);
  clock_->advance(1.0);  // a firing is queued on the main queue ...
  timer.reset();         // ... and the timer goes before it runs
  main_->drain();
  step(5.0);
  EXPECT_EQ(fired_, 1);

  auto holder = std::make_shared<std::shared_ptr<LMGCDTimer>>();
  *holder = LMGCDTimer::scheduledTimer(1.0, true, nullptr, [this, holder](LMGCDTimer&) {
    ++fired_;
    holder->reset();  // the last reference goes inside the block
  });
  step(0.0);
  step(5.0);
  EXPECT_EQ(fired_, 2);
  EXPECT_EQ(clock_->pendingCount(), 0u);
}

TEST_F(GCDTimerTest, RunsOnTheQueueItWasGiven) {
  auto other = lmplatform::ManualQueue::create("other");
  bool on_other = false;
  auto timer = LMGCDTimer::scheduledTimer(0.5, false, other,
                                          [&](LMGCDTimer&) { on_other = other->isCurrent(); });
  step(0.0);  // start on the main queue, firing queued on `other`
  EXPECT_FALSE(on_other);
  other->drain();
  EXPECT_TRUE(on_other);
}

}  // namespace
