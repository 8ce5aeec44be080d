#include "core/runtime/handler_thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/threads.h"

namespace convsdk {
namespace {

using namespace std::chrono_literals;

// A handler with the release protocol: message 1 ends its thread and
// notifies release_cond_; message 7 blocks until Unblock().
class QuitHandler : public EasyHandler {
 public:
  void HandleMessage(EasyMessage& message) override {
    if (message.what == 7) {
      std::unique_lock<std::mutex> lock(block_mutex_);
      in_block_ = true;
      block_cond_.notify_all();
      block_cond_.wait(lock, [this] { return unblocked_; });
      return;
    }
    std::lock_guard<std::mutex> lock(release_lock_);
    if (message.what == 1) {
      ++released_;
      thread_->RequestExit();
      release_cond_.notify_all();
    } else {
      ++handled_;
    }
  }
  void WaitBlocked() {
    std::unique_lock<std::mutex> lock(block_mutex_);
    block_cond_.wait(lock, [this] { return in_block_; });
  }
  void Unblock() {
    std::lock_guard<std::mutex> lock(block_mutex_);
    unblocked_ = true;
    block_cond_.notify_all();
  }

  std::shared_ptr<HandlerThread> thread_;
  std::mutex release_lock_;
  std::condition_variable release_cond_;
  int released_ = 0;  // guarded by release_lock_
  int handled_ = 0;   // guarded by release_lock_

 private:
  std::mutex block_mutex_;
  std::condition_variable block_cond_;
  bool in_block_ = false;
  bool unblocked_ = false;
};

struct Started {
  std::shared_ptr<HandlerThread> thread;
  std::shared_ptr<EasyLooper> looper;
  std::shared_ptr<QuitHandler> handler;
};

// Posts one message, waits until it is handled and then until the thread
// is blocked again (in its queue wait: nothing else in the loop blocks), so
// an exit requested afterwards meets a waiting thread. Returns the thread's
// kernel id.
pid_t WaitUntilIdle(const std::shared_ptr<EasyLooper>& looper) {
  struct Ping : EasyHandler {
    void HandleMessage(EasyMessage& /*message*/) override {
      std::lock_guard<std::mutex> lock(m);
      tid = test::CurrentThreadId();
      c.notify_all();
    }
    std::mutex m;
    std::condition_variable c;
    pid_t tid = 0;
  };
  auto ping = std::make_shared<Ping>();
  looper->SendMessage(ping, EasyMessage(0));
  pid_t tid;
  {
    std::unique_lock<std::mutex> lock(ping->m);
    ping->c.wait(lock, [&] { return ping->tid != 0; });
    tid = ping->tid;
  }
  EXPECT_TRUE(test::WaitUntilBlocked(tid));
  return tid;
}

Started StartThread(const char* name) {
  Started s;
  s.thread = std::make_shared<HandlerThread>(name);
  EXPECT_EQ(s.thread->Start(s.thread), 0);
  s.looper = s.thread->GetLooper();
  EXPECT_NE(s.looper, nullptr);
  s.handler = std::make_shared<QuitHandler>();
  s.handler->thread_ = s.thread;
  return s;
}

TEST(HandlerThreadTest, QuitProtocolInTime) {
  Started s = StartThread("quit_in_time");
  for (int i = 0; i < 3; ++i) s.looper->SendMessage(s.handler, EasyMessage(5));
  QuitResult r = RequestHandlerThreadQuit(s.thread, s.looper, s.handler, s.handler->release_lock_,
                                          s.handler->release_cond_, 5s, &emptyDestroy);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(s.thread->Join(), 0);
  EXPECT_FALSE(s.thread->IsRunning());
  std::lock_guard<std::mutex> lock(s.handler->release_lock_);
  EXPECT_EQ(s.handler->released_, 1);
  EXPECT_LE(s.handler->handled_, 3);  // queued work may be dropped
  s.handler->thread_.reset();
}

TEST(HandlerThreadTest, QuitProtocolAgainstStuckHandler) {
  Started s = StartThread("quit_stuck");
  s.looper->SendMessage(s.handler, EasyMessage(7));
  s.handler->WaitBlocked();
  // Queued behind the stuck message: removed by the protocol.
  s.looper->SendMessage(s.handler, EasyMessage(5));
  QuitResult r = RequestHandlerThreadQuit(s.thread, s.looper, s.handler, s.handler->release_lock_,
                                          s.handler->release_cond_, 30ms, &emptyDestroy);
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(s.thread->ExitPending());
  EXPECT_TRUE(s.thread->IsRunning());  // still inside the stuck message
  // Let the stuck message end only once the join below waits for it.
  const pid_t main_tid = test::CurrentThreadId();
  std::thread unblocker([&] {
    test::WaitUntilBlocked(main_tid);
    s.handler->Unblock();
  });
  EXPECT_EQ(s.thread->Join(), 0);  // waits until the stuck message ends
  unblocker.join();
  EXPECT_FALSE(s.thread->IsRunning());
  std::lock_guard<std::mutex> lock(s.handler->release_lock_);
  EXPECT_EQ(s.handler->handled_, 0);
  s.handler->thread_.reset();
}

TEST(HandlerThreadTest, RequestExitEndsThreadOnlyAfterWakeUp) {
  Started s = StartThread("request_exit");
  const pid_t tid = WaitUntilIdle(s.looper);
  s.thread->RequestExit();
  // Still waiting on its empty queue: blocked, running.
  EXPECT_TRUE(test::WaitUntilBlocked(tid));
  EXPECT_TRUE(s.thread->IsRunning());
  s.looper->Wake();
  EXPECT_EQ(s.thread->Join(), 0);
  EXPECT_FALSE(s.thread->IsRunning());
  EXPECT_EQ(s.thread->GetLooper(), nullptr);  // not running any more
  s.handler->thread_.reset();
}

// Joins itself from inside a message and records the result.
class SelfJoinHandler : public EasyHandler {
 public:
  void HandleMessage(EasyMessage& /*message*/) override {
    result_ = thread_->Join();
    thread_->RequestExit();
    done_ = true;
  }
  std::shared_ptr<HandlerThread> thread_;
  std::atomic<int> result_{-1};
  std::atomic<bool> done_{false};
};

TEST(HandlerThreadTest, RunAndJoinEdgeCases) {
  auto thread = std::make_shared<HandlerThread>("edge");
  EXPECT_EQ(thread->Run("", 0), 1);  // empty name
  EXPECT_EQ(thread->Start(thread), 0);
  EXPECT_EQ(thread->Start(thread), 1);  // already runs
  auto looper = thread->GetLooper();
  ASSERT_NE(looper, nullptr);
  auto handler = std::make_shared<SelfJoinHandler>();
  handler->thread_ = thread;
  looper->SendMessage(handler, EasyMessage(0));
  EXPECT_EQ(thread->Join(), 0);
  EXPECT_TRUE(handler->done_.load());
  EXPECT_EQ(handler->result_.load(), NThread::kJoinSelf);
  EXPECT_EQ(thread->Join(), 0);  // after the end: at once
  handler->thread_.reset();
}

// The thread function outlives every outside reference: HoldSelf keeps the
// object alive until the thread ends.
TEST(HandlerThreadTest, ThreadKeepsItselfAlive) {
  std::weak_ptr<HandlerThread> weak;
  std::shared_ptr<EasyLooper> looper;
  pid_t tid = 0;
  {
    auto thread = std::make_shared<HandlerThread>("self_held");
    ASSERT_EQ(thread->Start(thread), 0);
    looper = thread->GetLooper();
    weak = thread;
    tid = WaitUntilIdle(looper);
    thread->RequestExit();
  }
  EXPECT_FALSE(weak.expired());
  looper->Wake();
  // The thread drops its own reference before it ends.
  EXPECT_TRUE(test::WaitUntilEnded(tid));
  EXPECT_TRUE(weak.expired());
}

// An exception out of a handler ends its thread (nothing escapes it): the
// join returns, the thread no longer runs and messages queued behind the
// throwing one stay undelivered.
class ThrowingHandler : public EasyHandler {
 public:
  void HandleMessage(EasyMessage& message) override {
    if (message.what == 9) throw std::runtime_error("handler failed");
    std::lock_guard<std::mutex> lock(mutex_);
    ++handled_;
    cond_.notify_all();
  }
  int handled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_;
  }
  bool WaitHandled(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, 10s, [&] { return handled_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int handled_ = 0;
};

TEST(HandlerThreadTest, ExceptionFromHandlerEndsThread) {
  logsdk::LogCapture capture;
  auto thread = std::make_shared<HandlerThread>("throwing");
  ASSERT_EQ(thread->Start(thread), 0);
  auto looper = thread->GetLooper();
  ASSERT_NE(looper, nullptr);
  auto handler = std::make_shared<ThrowingHandler>();
  looper->SendMessage(handler, EasyMessage(1));
  looper->SendMessage(handler, EasyMessage(9));
  looper->SendMessage(handler, EasyMessage(2));
  EXPECT_EQ(thread->Join(), 0);
  EXPECT_FALSE(thread->IsRunning());
  EXPECT_EQ(handler->handled(), 1);
  EXPECT_EQ(looper->MessageCount(), 1u);
  EXPECT_TRUE(capture.ConsoleContains("occur expcetion force exit handler failed"));
  // The thread can be started again and its new looper delivers.
  ASSERT_EQ(thread->Start(thread), 0);
  auto again = thread->GetLooper();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, looper);
  again->SendMessage(handler, EasyMessage(3));
  EXPECT_TRUE(handler->WaitHandled(2));
  EXPECT_EQ(handler->handled(), 2);
  thread->RequestExit();
  again->Wake();
  EXPECT_EQ(thread->Join(), 0);
}

}  // namespace
}  // namespace convsdk
