// Thread helpers of the lifecycle tests: counting the process's threads,
// holding a thread at a point of the test's choosing, and waiting until a
// thread is blocked.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>

namespace convsdk {
namespace test {

// Threads of this process.
int ThreadCount();

// The thread count to come back to. A first thread is created and joined so
// that helper threads a runtime starts with the first thread (the thread
// sanitizer's background thread) are counted in.
int BaselineThreadCount();

// Waits (bounded) until the thread count drops to `expected`; returns the
// last count seen. Threads end just after they signal their join.
int WaitThreadCount(int expected);

// The calling thread's kernel id.
pid_t CurrentThreadId();

// Waits (bounded, 10 s) until thread `tid` of this process is blocked (its
// state is "sleeping"). True when it was seen blocked; false when it ended
// or the state cannot be read.
bool WaitUntilBlocked(pid_t tid);

// Waits (bounded, 10 s) until thread `tid` of this process has ended.
bool WaitUntilEnded(pid_t tid);

// A gate a thread can be held at until the test opens it.
class Gate {
 public:
  // Marks the gate entered and blocks until it is opened.
  void WaitOpen();
  // Blocks until some thread has entered the gate.
  void WaitEntered();
  void Open();
  bool IsOpen();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool entered_ = false;
  bool open_ = false;
};

}  // namespace test
}  // namespace convsdk
