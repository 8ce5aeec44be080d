#include "Source/Base/LMVoiceChatUsageTimeManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/system/notification_center.h"

namespace {

// The counter on a manual main queue and a virtual clock; every report is
// recorded together with whether it came on the main thread.
class UsageTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_unique<LMVoiceChatUsageTimeManager>();
    manager_->setDurationSecondsChanged([this](int64_t seconds) {
      reports_.push_back(seconds);
      if (!lmplatform::isMainThread()) ++off_main_;
    });
  }

  // Runs what waits on the main queue, moves the clock, runs what became due.
  void step(double seconds) {
    main_->drain();
    clock_->advance(seconds);
    main_->drain();
  }
  void post(const char* name) {
    lmplatform::NotificationCenter::defaultCenter().postOnMainQueue(name);
    main_->drain();
  }

  std::shared_ptr<lmplatform::VirtualClock> clock_ = std::make_shared<lmplatform::VirtualClock>();
  lmplatform::ScopedClock use_clock_{clock_};
  std::shared_ptr<lmplatform::ManualQueue> main_ = lmplatform::ManualQueue::create("main");
  lmplatform::ScopedMainQueue use_main_{main_};
  std::unique_ptr<LMVoiceChatUsageTimeManager> manager_;
  std::vector<int64_t> reports_;
  int off_main_ = 0;
};

TEST_F(UsageTimeTest, FirstTickOneStepAfterStartThenEveryStep) {
  EXPECT_FALSE(manager_->isTiming());
  manager_->start();
  EXPECT_TRUE(manager_->isTiming());
  step(0.999);
  EXPECT_TRUE(reports_.empty());
  step(0.001);
  step(1.0);
  step(1.0);
  EXPECT_EQ(reports_, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(manager_->durationSeconds(), 3);
  EXPECT_EQ(off_main_, 0);

  manager_->cancel();
  step(0.0);
  reports_.clear();
  manager_->start(2);  // a step of two seconds adds two every two seconds
  step(2.0);
  step(2.0);
  EXPECT_EQ(reports_, (std::vector<int64_t>{5, 7}));
}

TEST_F(UsageTimeTest, SecondStartKeepsTheCountWithoutDoublingTheRate) {
  manager_->start();
  step(1.0);
  step(0.5);
  auto first = manager_->timer();
  manager_->start();  // while timing
  EXPECT_FALSE(first->isFire());
  EXPECT_NE(manager_->timer(), first);
  step(0.5);  // the first timer's beat: nothing
  EXPECT_EQ(reports_, (std::vector<int64_t>{1}));
  step(0.5);
  step(1.0);
  step(1.0);
  EXPECT_EQ(reports_, (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST_F(UsageTimeTest, BackgroundTimeIsAddedOnceOnReturnAndTheTimerStaysStopped) {
  manager_->start();
  for (int i = 0; i < 5; ++i) step(1.0);
  ASSERT_EQ(reports_, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  post(lmplatform::kApplicationWillResignActive);
  EXPECT_FALSE(manager_->isTiming());
  step(12.7);
  EXPECT_EQ(reports_.size(), 5u);  // no ticks in the background
  post(lmplatform::kApplicationDidBecomeActive);
  EXPECT_EQ(reports_, (std::vector<int64_t>{1, 2, 3, 4, 5, 17}));
  EXPECT_EQ(manager_->durationSeconds(), 17);
  step(10.0);
  EXPECT_EQ(reports_.size(), 6u);                 // not restarted
  post(lmplatform::kApplicationDidBecomeActive);  // the stamp is used up
  EXPECT_EQ(reports_.size(), 6u);

  manager_->start();  // the next conversation goes on from the count
  step(1.0);
  EXPECT_EQ(reports_.back(), 18);
  EXPECT_EQ(off_main_, 0);
}

TEST_F(UsageTimeTest, ReturnAddsNothingWhenNotTimingOrWhenTheClockWentBack) {
  post(lmplatform::kApplicationWillResignActive);  // not timing
  step(30.0);
  post(lmplatform::kApplicationDidBecomeActive);
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(manager_->durationSeconds(), 0);

  manager_->start();
  step(1.0);
  post(lmplatform::kApplicationWillResignActive);
  clock_->setWallTime(clock_->wallTime() - 100.0);  // the clock was set back
  post(lmplatform::kApplicationDidBecomeActive);
  clock_->setWallTime(clock_->wallTime() + 500.0);
  post(lmplatform::kApplicationDidBecomeActive);  // the stamp was cleared
  EXPECT_EQ(reports_, (std::vector<int64_t>{1}));
  EXPECT_EQ(manager_->durationSeconds(), 1);
}

TEST_F(UsageTimeTest, CancelStopsAndResetsOnlyWhenAsked) {
  manager_->cancel(true);  // idle: only clears the flag
  EXPECT_FALSE(manager_->isTiming());
  manager_->start();
  step(1.0);
  step(1.0);
  manager_->cancel();
  step(5.0);
  EXPECT_EQ(manager_->durationSeconds(), 2);
  EXPECT_FALSE(manager_->isTiming());
  EXPECT_FALSE(manager_->timer()->isFire());  // kept after it was invalidated
  manager_->cancel(true);
  EXPECT_EQ(manager_->durationSeconds(), 0);
  EXPECT_EQ(reports_, (std::vector<int64_t>{1, 2}));  // no report for the reset
}

TEST_F(UsageTimeTest, ReleasedCounterStopsTicksAndObserving) {
  manager_->start();
  step(1.0);
  clock_->advance(1.0);  // a tick is queued on the main queue ...
  manager_.reset();      // ... and the counter goes before it runs
  main_->drain();
  post(lmplatform::kApplicationWillResignActive);
  step(3.0);
  post(lmplatform::kApplicationDidBecomeActive);
  EXPECT_EQ(reports_, (std::vector<int64_t>{1}));
  EXPECT_EQ(clock_->pendingCount(), 0u);
}

TEST(UsageTimeThreadsTest, StartAndCancelFromAnotherThreadWhileTheMainQueueTicks) {
  std::atomic<int64_t> last{0};
  LMVoiceChatUsageTimeManager manager;
  manager.setDurationSecondsChanged([&](int64_t s) { last = s; });
  // The system clock and the default main queue: short steps, real threads.
  std::thread engine([&] {
    for (int i = 0; i < 50; ++i) {
      manager.start(0);  // a zero step ticks every millisecond and adds nothing
      manager.cancel(i % 10 == 0);
    }
    manager.start(0);
  });
  engine.join();
  lmplatform::mainQueue()->sync([] {});
  manager.cancel();
  lmplatform::mainQueue()->sync([] {});  // a tick that was running has ended
  EXPECT_FALSE(manager.isTiming());
  EXPECT_EQ(manager.durationSeconds(), 0);
  EXPECT_EQ(last.load(), 0);
}

}  // namespace
