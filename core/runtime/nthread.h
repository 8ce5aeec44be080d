// Thread base class of the core: a detached thread running ThreadLoop()
// until it returns false or an exit is requested.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace convsdk {

class NThread {
 public:
  // Join() result when called on the thread itself.
  static constexpr int32_t kJoinSelf = 3;

  NThread();
  virtual ~NThread();
  NThread(const NThread&) = delete;
  NThread& operator=(const NThread&) = delete;

  // Starts the thread: 0 on success, 1 when `name` is empty or the thread
  // already runs.
  virtual int32_t Run(const char* name, int priority);
  // Asks the thread to end after its current ThreadLoop() returns. Does not
  // wake a thread blocked in a wait.
  virtual void RequestExit();
  // Runs once on the new thread before the loop; 0 means ready.
  virtual int ReadyToRun();
  // One iteration; true means call again.
  virtual bool ThreadLoop();

  // Waits (without limit) until the thread function has ended and returns
  // ReadyToRun()'s result; kJoinSelf when called on the thread itself.
  int32_t Join();
  bool IsRunning() const { return running_.load(); }
  bool ExitPending() const { return exit_pending_.load(); }
  // Keeps the object alive while its thread runs.
  void HoldSelf(const std::shared_ptr<NThread>& self);
  // Releases the self reference unless the thread runs (a failed start must
  // neither leak the object nor strip a running thread of its reference).
  void DropSelfIfIdle();
  const std::string& name() const { return name_; }

  // The NThread whose thread this is, or null on a thread no NThread runs
  // (a handler's release message uses it to end its own thread).
  static NThread* Current();

 private:
  void ThreadMain(std::string name, int priority);

  std::string name_;
  std::thread::id thread_id_;
  std::thread thread_;
  std::shared_ptr<NThread> self_;
  std::mutex lock_;
  std::condition_variable exit_cond_;
  std::mutex start_lock_;
  std::condition_variable start_cond_;
  bool started_signal_ = false;  // guarded by start_lock_
  int32_t status_ = 0;
  std::atomic<bool> exit_pending_{false};
  std::atomic<bool> running_{false};
  static constexpr std::chrono::milliseconds kStartTimeout{3000};  // of Run()
};

}  // namespace convsdk
