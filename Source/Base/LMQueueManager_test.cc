/*
 * Exercises the queue manager, the dispatch helpers and LMAtomic. The queue manager tests use real
 * serial queues and fix the order with promises and synchronous runs instead of sleeps. The helper
 * tests swap in a manual main queue and a virtual clock, so there work runs only when a queue is
 * drained and time passes only when advanced; the global queue stays real and is awaited with a
 * time limit.
 */
#include "Source/Base/LMQueueManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Source/Base/LMAtomic.h"
#include "Source/Base/LMFoundationDefines.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"

namespace {

using namespace std::chrono_literals;

TEST(QueueManagerTest, RunOnItsOwnQueueRunsInlineForBothModes) {
  auto q = LMQueueManager::createQueue("lumora.test.inline");
  EXPECT_EQ(q->label(), "lumora.test.inline");
  std::vector<std::string> steps;
  // "async" landing before "after async" shows the block ran inline, since a queued one would have
  // to wait for this task to end. For the same reason a submitted synchronous run would never
  // return here.
  q->sync([&] {
    LMQueueManager::runOn(q, true, [&] { steps.push_back("async"); });
    steps.push_back("after async");
    LMQueueManager::runOn(q, false, [&] { steps.push_back("sync"); });
    steps.push_back("after sync");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"async", "after async", "sync", "after sync"}));
}

TEST(QueueManagerTest, RunOnFromElsewhereQueuesOrWaitsAsAsked) {
  auto q = LMQueueManager::createQueue("lumora.test.elsewhere");
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // While this task waits, nothing behind it on the serial queue can run, which makes the
  // EXPECT_FALSE below certain and not a matter of timing.
  q->async([open] { open.wait(); });  // holds the queue until the gate opens
  std::atomic<bool> ran{false};
  LMQueueManager::runOn(q, [&] { ran = true; });  // asynchronous by default
  EXPECT_FALSE(ran);                              // returned before the block could run
  gate.set_value();
  bool on_queue = false;
  LMQueueManager::runOn(q, false, [&] { on_queue = q->isCurrent(); });
  EXPECT_TRUE(ran);  // the synchronous run waited behind it
  EXPECT_TRUE(on_queue);
}

TEST(QueueManagerTest, OnlyTheLatestQueueOfALabelIsRecognised) {
  auto first = LMQueueManager::createQueue("lumora.test.twice");
  auto second = LMQueueManager::createQueue("lumora.test.twice");
  std::promise<bool> queued_ran_on_first;
  auto done = queued_ran_on_first.get_future();
  bool inline_on_second = false;
  first->async([&] {
    // Shared ownership is needed because the queued block runs after this task, and its locals,
    // are gone.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    LMQueueManager::runOn(first, [&, ran] {
      *ran = true;
      queued_ran_on_first.set_value(first->isCurrent());
    });
    EXPECT_FALSE(*ran);  // not recognised: queued behind this task
  });
  second->sync([&] {
    bool ran = false;
    // runOn() is asynchronous by default, so `ran` can be true on the next line only if the block
    // ran inline.
    LMQueueManager::runOn(second, [&] { ran = true; });
    inline_on_second = ran;
  });
  // Stopping here on a timeout keeps get() from blocking forever if the block never runs.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(inline_on_second);
}

TEST(DispatchHelpersTest, MainRunsInlineOnlyOnTheMainQueue) {
  auto main = lmplatform::ManualQueue::create("main");
  lmplatform::ScopedMainQueue use(main);
  std::vector<std::string> steps;
  // The test thread is not on the manual main queue, so this block waits for drain().
  lm_dispatch_main([&] { steps.push_back("queued"); });
  EXPECT_TRUE(steps.empty());
  main->async([&] {
    lm_dispatch_main([&] { steps.push_back("inline"); });
    steps.push_back("after inline");
  });
  main->drain();
  EXPECT_EQ(steps, (std::vector<std::string>{"queued", "inline", "after inline"}));
}

TEST(DispatchHelpersTest, AfterUsesTheClockAndGlobalUsesTheGlobalQueue) {
  auto clock = std::make_shared<lmplatform::VirtualClock>();
  lmplatform::ScopedClock use_clock(clock);
  auto main = lmplatform::ManualQueue::create("main");
  lmplatform::ScopedMainQueue use_main(main);
  auto other = lmplatform::ManualQueue::create("other");
  std::vector<std::string> steps;
  lm_dispatch_after(0.3, [&] { steps.push_back("main 0.3"); });
  lm_dispatch_after(0.1, other, [&] { steps.push_back("other 0.1"); });
  // 0.3 s is 300000000 ns, so the clock stops one nanosecond short of it. Both queues are drained,
  // so the missing "main 0.3" means not yet due, not merely not yet run.
  clock->advanceNanos(299999999);
  main->drain();
  other->drain();
  EXPECT_EQ(steps, (std::vector<std::string>{"other 0.1"}));
  clock->advanceNanos(1);
  main->drain();
  EXPECT_EQ(steps, (std::vector<std::string>{"other 0.1", "main 0.3"}));

  std::promise<bool> on_global;
  lm_dispatch_global([&] { on_global.set_value(lmplatform::globalQueue()->isCurrent()); });
  auto f = on_global.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(AtomicTest, ReadsAndWritesOfManyThreadsNeverOverlap) {
  // Each value written is 64 copies of one letter, and so is the initial one; a read that mixed
  // two writes would show a second letter.
  LMAtomic<std::string> text(std::string(64, 'a'));
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine(64, static_cast<char>('a' + t));
      for (int i = 0; i < 500; ++i) {
        text = mine;
        const std::string seen = text.wrappedValue();
        if (seen.find_first_not_of(seen[0]) != std::string::npos) ++torn;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
  LMAtomic<int> n(1);
  // The read and the write are separate calls, so this increment is not atomic as a whole; it is
  // exact here because the other threads have been joined.
  n.setWrappedValue(n.wrappedValue() + 1);
  EXPECT_EQ(static_cast<int>(n), 2);
}

}  // namespace
