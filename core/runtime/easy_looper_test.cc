#include "core/runtime/easy_looper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/runtime/system_time.h"
#include "tests/support/core/seams.h"
#include "tests/support/threads.h"

namespace convsdk {
namespace {

// Records (tag, what) of every delivered message; can post follow-ups to
// its own looper from inside HandleMessage.
class RecordingHandler : public EasyHandler {
 public:
  RecordingHandler(int tag, std::vector<std::pair<int, int>>* log) : tag_(tag), log_(log) {}
  void HandleMessage(EasyMessage& message) override {
    log_->emplace_back(tag_, message.what);
    if (message.param1 > 0 && looper_ != nullptr) {
      EasyMessage next(message.what * 10);
      next.param1 = message.param1 - 1;
      looper_->SendMessage(self_.lock(), next);
    }
  }
  std::shared_ptr<EasyLooper> looper_;
  std::weak_ptr<EasyHandler> self_;

 private:
  int tag_;
  std::vector<std::pair<int, int>>* log_;
};

TEST(EasyLooperTest, PrepareIsPerThread) {
  std::shared_ptr<EasyLooper> mine;
  std::shared_ptr<EasyLooper> other;
  std::shared_ptr<EasyLooper> other_before;
  std::thread t([&] {
    other_before = EasyLooper::GetLooper();
    other = EasyLooper::Prepare(false);
  });
  t.join();
  mine = EasyLooper::Prepare(false);
  EXPECT_EQ(other_before, nullptr);
  ASSERT_NE(mine, nullptr);
  EXPECT_NE(mine, other);
  EXPECT_EQ(EasyLooper::Prepare(false), mine);
  EXPECT_EQ(EasyLooper::GetLooper(), mine);
}

TEST(EasyLooperTest, FifoWithPostsFromInsideHandlerInSamePass) {
  std::vector<std::pair<int, int>> log;
  auto looper = std::make_shared<EasyLooper>(false);
  auto a = std::make_shared<RecordingHandler>(1, &log);
  auto b = std::make_shared<RecordingHandler>(2, &log);
  a->looper_ = looper;
  a->self_ = a;

  EasyMessage first(1);
  first.param1 = 2;  // posts 10, which posts 100
  looper->SendMessage(a, first);
  looper->SendMessage(b, EasyMessage(2));
  looper->SendMessage(a, EasyMessage(3));
  // Equal due times keep posting order.
  const int64_t t = SystemTime();
  looper->SendMessageAtTime(t, b, EasyMessage(4));
  looper->SendMessageAtTime(t, b, EasyMessage(5));

  EXPECT_EQ(looper->PollOnce(0), EasyLooper::kPollCallback);
  const std::vector<std::pair<int, int>> expected = {{1, 1}, {2, 2},  {1, 3},  {2, 4},
                                                     {2, 5}, {1, 10}, {1, 100}};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(looper->MessageCount(), 0u);
}

// Queue nodes are reused for later messages: order, contents and the
// handler's release after delivery stay as with fresh nodes.
TEST(EasyLooperTest, ReusedNodesKeepOrderAndReleaseTheHandler) {
  std::vector<std::pair<int, int>> log;
  auto looper = std::make_shared<EasyLooper>(false);
  std::vector<std::pair<int, int>> expected;
  for (int round = 0; round < 3; ++round) {
    auto h = std::make_shared<RecordingHandler>(round, &log);
    std::weak_ptr<EasyHandler> weak = h;
    for (int k = 0; k < 100; ++k) {
      looper->SendMessage(h, EasyMessage(k));
      expected.emplace_back(round, k);
    }
    h.reset();
    EXPECT_FALSE(weak.expired());  // the queued messages hold it
    EXPECT_EQ(looper->PollOnce(0), EasyLooper::kPollCallback);
    EXPECT_TRUE(weak.expired()) << "round " << round;
  }
  EXPECT_EQ(log, expected);
  EXPECT_EQ(looper->MessageCount(), 0u);
}

std::atomic<int64_t> g_queue_now{0};
int64_t QueueClock() { return g_queue_now.load(); }

// A looper on a clock the test moves, and a handler recording into `log`.
class EasyLooperClockTest : public testing::Test {
 protected:
  void SetUp() override {
    g_queue_now = 1000000000;
    TestAccess<SystemClock>::SetSource(&QueueClock);
  }
  void TearDown() override { TestAccess<SystemClock>::SetSource(nullptr); }

  std::vector<std::pair<int, int>> log;
  std::shared_ptr<EasyLooper> looper = std::make_shared<EasyLooper>(false);
  std::shared_ptr<RecordingHandler> h = std::make_shared<RecordingHandler>(1, &log);
};

// A message due later stays queued until the queue's clock reaches it.
TEST_F(EasyLooperClockTest, TimedMessageWaitsForTheQueueClock) {
  looper->SendMessage(h, EasyMessage(6));
  looper->SendMessageAtTime(g_queue_now + 5000000, h, EasyMessage(7));  // 5 ms ahead
  EXPECT_EQ(looper->PollOnce(0), EasyLooper::kPollCallback);
  EXPECT_EQ(log, (std::vector<std::pair<int, int>>{{1, 6}}));
  g_queue_now += 4999999;
  EXPECT_EQ(looper->PollOnce(0), EasyLooper::kPollWake);
  EXPECT_EQ(looper->MessageCount(), 1u);
  g_queue_now += 1;
  EXPECT_EQ(looper->PollOnce(0), EasyLooper::kPollCallback);
  EXPECT_EQ(log, (std::vector<std::pair<int, int>>{{1, 6}, {1, 7}}));
}

// Posted out of due order, messages run by due time, equal times in
// posting order, whether a message lands at the head, between or at the tail.
TEST_F(EasyLooperClockTest, MessagesRunInDueOrder) {
  const int64_t t = g_queue_now;
  const std::vector<std::pair<int64_t, int>> posts = {
      {t + 30, 3}, {t + 10, 1}, {t + 20, 2}, {t + 10, 11}, {t + 40, 4}, {t + 20, 21}, {t, 0}};
  for (const auto& post : posts) looper->SendMessageAtTime(post.first, h, EasyMessage(post.second));
  g_queue_now += 40;
  EXPECT_EQ(looper->PollOnce(0), EasyLooper::kPollCallback);
  const std::vector<std::pair<int, int>> expected = {{1, 0},  {1, 1}, {1, 11}, {1, 2},
                                                     {1, 21}, {1, 3}, {1, 4}};
  EXPECT_EQ(log, expected);
}

std::vector<int> g_destroyed;
void RecordDestroy(EasyMessage& message) { g_destroyed.push_back(message.what); }

TEST(EasyLooperTest, RemoveMessagesByHandlerAndWhat) {
  struct Case {
    int what;
    std::vector<int> destroyed;
    std::vector<std::pair<int, int>> delivered;
  };
  const Case cases[] = {
      {-1, {10, 11, 10}, {{2, 10}, {2, 11}}},                   // all of h1
      {10, {10, 10}, {{1, 11}, {2, 10}, {2, 11}}},              // h1's 10 only
      {12, {}, {{1, 10}, {1, 11}, {1, 10}, {2, 10}, {2, 11}}},  // none match
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int, int>> log;
    auto looper = std::make_shared<EasyLooper>(false);
    auto h1 = std::make_shared<RecordingHandler>(1, &log);
    auto h2 = std::make_shared<RecordingHandler>(2, &log);
    looper->SendMessage(h1, EasyMessage(10));
    looper->SendMessage(h2, EasyMessage(10));
    looper->SendMessage(h1, EasyMessage(11));
    looper->SendMessage(h2, EasyMessage(11));
    looper->SendMessage(h1, EasyMessage(10));
    g_destroyed.clear();
    looper->RemoveMessages(h1, c.what, &RecordDestroy);
    EXPECT_EQ(g_destroyed, c.destroyed) << "what=" << c.what;
    looper->PollOnce(0);
    std::vector<std::pair<int, int>> expected = c.delivered;
    // Delivery keeps posting order across handlers.
    std::vector<std::pair<int, int>> order = {{1, 10}, {2, 10}, {1, 11}, {2, 11}, {1, 10}};
    std::vector<std::pair<int, int>> want;
    for (const auto& e : order) {
      auto it = std::find(expected.begin(), expected.end(), e);
      if (it != expected.end()) {
        want.push_back(e);
        expected.erase(it);
      }
    }
    EXPECT_EQ(log, want) << "what=" << c.what;
  }
  // A null destroy callback is allowed.
  std::vector<std::pair<int, int>> log;
  auto looper = std::make_shared<EasyLooper>(false);
  auto h = std::make_shared<RecordingHandler>(1, &log);
  looper->SendMessage(h, EasyMessage(1));
  looper->RemoveMessages(h, -1, nullptr);
  EXPECT_EQ(looper->MessageCount(), 0u);
}

TEST(EasyLooperTest, PollOnceNonBlockingAndBlocking) {
  std::vector<std::pair<int, int>> log;
  auto looper = std::make_shared<EasyLooper>(false);
  auto h = std::make_shared<RecordingHandler>(1, &log);
  int fd = 7;
  int events = 7;
  void* data = &fd;
  EXPECT_EQ(looper->PollOnce(0, &fd, &events, &data), EasyLooper::kPollWake);
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(data, nullptr);

  // Blocks until another thread posts.
  // The post comes once this thread waits in the poll.
  const pid_t poller = test::CurrentThreadId();
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    test::WaitUntilBlocked(poller);
    posted = true;
    looper->SendMessage(h, EasyMessage(5));
  });
  EXPECT_EQ(looper->PollOnce(-1), EasyLooper::kPollCallback);
  EXPECT_TRUE(posted.load());
  poster.join();
  ASSERT_EQ(log.size(), 1u);

  // A bare wake-up ends a blocking wait without a delivery.
  std::thread waker([&] {
    test::WaitUntilBlocked(poller);
    looper->Wake();
  });
  EXPECT_EQ(looper->PollOnce(-1), EasyLooper::kPollWake);
  waker.join();

  // A timed wait returns -1 when nothing arrives.
  EXPECT_EQ(looper->PollOnce(5), EasyLooper::kPollWake);
}

}  // namespace
}  // namespace convsdk
