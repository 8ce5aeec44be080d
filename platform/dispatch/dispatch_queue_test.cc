/*
 * Checks the order, identity, lifetime and error rules of the queues, and the clocks behind
 * delayed submissions. Nothing here sleeps: a test holds a worker at a promise, pumps a
 * ManualQueue by hand or advances a VirtualClock, and where the test thread waits on a future it
 * gives up after ten seconds. Results that other threads write into plain locals are read only
 * after a sync(), a join or a ready future. Replacement queues and clocks are installed by scoped
 * objects, so they end with their test.
 */
#include "platform/dispatch/dispatch_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/clock.h"
#include "tests/support/platform/console_capture.h"

namespace lmplatform {
namespace {

using namespace std::chrono_literals;

// Waits until every task queued on `q` before this call has run.
void flush(const std::shared_ptr<DispatchQueue>& q) {
  // The empty task is a marker: first-in, first-out order puts it behind the earlier tasks, and
  // sync() returns once it has run. A ConcurrentQueue gives no such guarantee, since its sync()
  // runs on the caller's thread.
  q->sync([] {});
}

TEST(SerialQueueTest, RunsTasksInOrderOneAtATimeOnItsOwnThread) {
  auto q = SerialQueue::create("fifo");
  std::vector<int> order;  // touched only by the queue's tasks
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::thread::id worker;
  for (int i = 0; i < 200; ++i) {
    q->async([&, i] {
      // fetch_add() returns the old value, so a task running alone sees 0; a second one entering
      // before the fetch_sub() would see 1 and set the flag.
      if (running.fetch_add(1) != 0) overlapped = true;
      worker = std::this_thread::get_id();
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  flush(q);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(SerialQueueTest, KnowsWhetherTheCallerRunsOnIt) {
  auto a = SerialQueue::create("a");
  auto b = SerialQueue::create("b");
  EXPECT_FALSE(a->isCurrent());
  bool a_in_a = false, b_in_a = false, b_in_nested = false, a_in_nested = false;
  a->sync([&] {
    a_in_a = a->isCurrent();
    b_in_a = b->isCurrent();
    // The inner sync() makes b the current queue although a's task has not finished, so
    // isCurrent() cannot tell whether a is further out in the nesting.
    b->sync([&] {
      b_in_nested = b->isCurrent();
      a_in_nested = a->isCurrent();  // only the innermost queue counts
    });
  });
  EXPECT_TRUE(a_in_a);
  EXPECT_FALSE(b_in_a);
  EXPECT_TRUE(b_in_nested);
  EXPECT_FALSE(a_in_nested);
}

TEST(SerialQueueTest, SyncFromItsOwnTaskRunsInlineAndPassesExceptionsOn) {
  auto q = SerialQueue::create("sync");
  std::vector<std::string> steps;
  q->sync([&] {
    steps.push_back("outer");
    q->sync([&] { steps.push_back("inner"); });  // would wait for itself if queued
    steps.push_back("after");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "after"}));
  // The exception must reach this thread and also leave the worker able to run the next sync().
  EXPECT_THROW(q->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  bool still_works = false;
  q->sync([&] { still_works = true; });
  EXPECT_TRUE(still_works);
}

TEST(SerialQueueTest, AsyncExceptionIsReportedAndTheQueueGoesOn) {
  // Must be in place before the throwing task is queued, because the report is printed as soon as
  // the worker runs it.
  console::ScopedCapture capture;
  auto q = SerialQueue::create("throws");
  q->async([] { throw std::runtime_error("bad task"); });
  bool ran = false;
  q->async([&] { ran = true; });
  flush(q);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(capture.contains("\"throws\" threw: bad task"));
}

TEST(SerialQueueTest, ReleaseFromOutsideDrainsQueuedTasksFirst) {
  std::atomic<int> ran{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  {
    auto q = SerialQueue::create("drain");
    // Parks the worker so that none of the ten counting tasks can run before all of them are
    // queued.
    q->async([open] { open.wait(); });
    for (int i = 0; i < 10; ++i) q->async([&] { ran.fetch_add(1); });
    gate.set_value();
  }  // the release waits for the worker, which runs the ten tasks first
  EXPECT_EQ(ran.load(), 10);
}

TEST(SerialQueueTest, LastOwnerReleasedInsideItsOwnTaskDoesNotJoinItself) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::atomic<bool> later_task_ran{false};
  {
    auto q = SerialQueue::create("self-release");
    // A second owner that a task can drop. The task holds the outer pointer, so the queue stays
    // alive after both locals are gone.
    auto holder = std::make_shared<std::shared_ptr<SerialQueue>>(q);
    // Without this gate the reset could run while the test still owns q, and the release on the
    // worker would not be the last one.
    q->async([open] { open.wait(); });
    q->async([holder] { holder->reset(); });  // drops the last owner on the worker
    q->async([&] { later_task_ran = true; });
    // No release on the test thread waits for this worker, so the promise is what tells the test
    // that the drain got this far. Being queued last, it also orders the read of later_task_ran.
    q->async([&done] { done.set_value(); });
  }  // the test's own reference goes here, while the worker waits at the gate
  gate.set_value();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(later_task_ran);
}

TEST(QueueSpecificTest, ValueIsVisibleOnlyFromInsideTheQueue) {
  auto q = SerialQueue::create("specific");
  auto other = SerialQueue::create("other");
  const uint64_t key = DispatchQueue::makeSpecificKey();
  q->setSpecific(key, "specific.value");
  EXPECT_EQ(q->specific(key), "specific.value");
  EXPECT_EQ(DispatchQueue::currentSpecific(key), std::nullopt);
  std::optional<std::string> inside, on_other;
  q->sync([&] { inside = DispatchQueue::currentSpecific(key); });
  other->sync([&] { on_other = DispatchQueue::currentSpecific(key); });
  EXPECT_EQ(inside, "specific.value");
  EXPECT_EQ(on_other, std::nullopt);
  q->removeSpecific(key);
  // inside still holds the old value here, so the nullopt below can only come from this second
  // lookup.
  q->sync([&] { inside = DispatchQueue::currentSpecific(key); });
  EXPECT_EQ(inside, std::nullopt);
}

TEST(ManualQueueTest, DrainRunsEverythingOnTheCallerIncludingTasksQueuedMeanwhile) {
  auto q = ManualQueue::create();
  std::vector<int> order;
  bool current_inside = false;
  q->async([&] {
    order.push_back(1);
    current_inside = q->isCurrent();
    q->async([&] { order.push_back(3); });
    EXPECT_EQ(q->drain(), 0u);  // no nested pumping
  });
  q->async([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(q->pendingCount(), 2u);
  // Two tasks were pending and the first one queued another behind them, so the count is 3 and the
  // new task runs last.
  EXPECT_EQ(q->drain(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(current_inside);
  EXPECT_FALSE(q->isCurrent());
  EXPECT_FALSE(q->runOne());
}

TEST(ManualQueueTest, SyncRunsEarlierTasksThenItsOwnOnTheCaller) {
  auto q = ManualQueue::create();
  std::vector<int> order;
  q->async([&] { order.push_back(1); });
  q->sync([&] {
    order.push_back(2);
    EXPECT_TRUE(q->isCurrent());
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(MainQueueTest, ReplacedMainQueueDecidesWhatTheMainThreadIs) {
  auto manual = ManualQueue::create("test-main");
  {
    ScopedMainQueue use(manual);
    EXPECT_EQ(mainQueue(), manual);
    // Installing the queue does not make this thread the main one; it counts as such only while it
    // runs one of the queue's tasks.
    EXPECT_FALSE(isMainThread());
    bool on_main = false;
    mainQueue()->async([&] { on_main = isMainThread(); });
    manual->drain();
    EXPECT_TRUE(on_main);
  }
  EXPECT_NE(mainQueue(), manual);
  bool default_main = false;
  mainQueue()->sync([&] { default_main = isMainThread(); });
  EXPECT_TRUE(default_main);
}

TEST(GlobalQueueTest, RunsTasksOnThePoolAndCanBeReplaced) {
  std::promise<bool> current;
  auto global = globalQueue(Qos::kDefault);
  global->async([&] { current.set_value(global->isCurrent()); });
  auto f = current.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());

  auto manual = ManualQueue::create("test-global");
  ScopedGlobalQueue use(manual);
  bool ran = false;
  // Asks for a different class than the one used above, since the replacement must answer for
  // every class.
  globalQueue(Qos::kBackground)->async([&] { ran = true; });
  EXPECT_FALSE(ran);
  manual->drain();
  EXPECT_TRUE(ran);
}

TEST(ConcurrentQueueTest, BarrierStepsOfManyThreadsNeverOverlap) {
  auto q = ConcurrentQueue::create("queue.atomic");
  // Deliberately not atomic: overlapping barrier steps could lose increments, and the total would
  // fall short of 4 x 1000.
  int64_t counter = 0;  // only touched inside barrier steps
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) q->syncBarrier([&] { ++counter; });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 4000);
  bool current = false;
  q->sync([&] { current = q->isCurrent(); });
  EXPECT_TRUE(current);
}

TEST(AsyncAfterTest, VirtualClockQueuesTasksAtTheirDeadlinesInOrder) {
  auto clock = std::make_shared<VirtualClock>();
  // Has to come before the dispatchTimeAfter() calls, which compute their deadlines from the
  // current clock.
  ScopedClock use(clock);
  auto q = ManualQueue::create();
  std::vector<std::string> order;
  // The later deadline is submitted first, so the final order shows that deadlines decide, not
  // submission.
  q->asyncAfter(dispatchTimeAfter(2.0), [&] { order.push_back("2s"); });
  q->asyncAfter(dispatchTimeAfter(0.5), [&] { order.push_back("0.5s"); });
  clock->advance(0.4);
  q->drain();
  EXPECT_TRUE(order.empty());
  // 0.4 + 0.1 reaches the 0.5 s deadline exactly, and a deadline equal to the current time counts
  // as due. Advancing only queues the task; drain() runs it.
  clock->advance(0.1);
  q->drain();
  EXPECT_EQ(order, (std::vector<std::string>{"0.5s"}));
  clock->advance(10.0);
  q->drain();
  EXPECT_EQ(order, (std::vector<std::string>{"0.5s", "2s"}));
  EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST(AsyncAfterTest, SystemClockDeliversAShortDelay) {
  auto q = SerialQueue::create("real-delay");
  std::promise<bool> ran;
  q->asyncAfter(dispatchTimeAfter(0.001), [&] { ran.set_value(q->isCurrent()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(ClockTest, VirtualWallTimeMovesWithAdvanceAndCanBeSetBack) {
  VirtualClock clock(0, 1000.0);
  clock.advance(12.5);
  EXPECT_EQ(clock.now(), 12500000000);
  EXPECT_DOUBLE_EQ(clock.wallTime(), 1012.5);
  clock.setWallTime(900.0);
  EXPECT_DOUBLE_EQ(clock.wallTime(), 900.0);
  // Setting the wall time back leaves the monotonic time alone, so pending deadlines do not shift.
  EXPECT_EQ(clock.now(), 12500000000);
  // The fraction is cut off, not rounded: 1999999999.9 ns becomes 1999999999, not 2000000000.
  EXPECT_EQ(secondsToNanos(1.9999999999), 1999999999);
  EXPECT_EQ(secondsToNanos(-0.5), -500000000);
}

}  // namespace
}  // namespace lmplatform
