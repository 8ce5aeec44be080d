/*
 * Runs ReadyToRun once and then ThreadLoop repeatedly on a detached thread, until the loop returns
 * false or RequestExit is seen. Since the thread is detached, Join waits on running_ and
 * exit_cond_ under lock_. The start signal has its own mutex because Run keeps lock_ while it
 * waits for the new thread.
 */
#include "core/runtime/nthread.h"

#include <sys/resource.h>

#include <chrono>
#include <exception>

#include "core/runtime/log.h"

namespace convsdk {

namespace {
constexpr const char* kTag = "NThread";
// The NThread whose thread function runs on this thread.
thread_local NThread* current_thread = nullptr;
}  // namespace

// Null on a thread that Run did not start.
NThread* NThread::Current() { return current_thread; }

NThread::NThread() = default;

NThread::~NThread() {
  CONV_LOGD(kTag, "nthread join in destructor");
  // The thread was detached at start; nothing to join here.
}

int32_t NThread::Run(const char* name, int priority) {
  if (name == nullptr || name[0] == '\0') {
    CONV_LOGE(kTag, "thread name is empty");
    return 1;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (running_.load()) {
    CONV_LOGE(kTag, "thread already run");
    return 1;
  }
  status_ = 0;
  exit_pending_.store(false);

  // Locked before the thread exists and released only by the wait, so the start signal cannot be
  // missed.
  std::unique_lock<std::mutex> start_lock(start_lock_);
  started_signal_ = false;
  auto begin = std::chrono::steady_clock::now();
  // Running only once the thread exists: a failed start (no memory, no
  // thread) leaves nothing for Join to wait for.
  try {
    name_ = name;
    running_.store(true);
    thread_ = std::thread(&NThread::ThreadMain, this, std::string(name), priority);
  } catch (const std::exception& ex) {
    running_.store(false);
    CONV_LOGE(kTag, "create thread %s failed: %s", name, ex.what());
    return 1;
  } catch (...) {
    running_.store(false);
    CONV_LOGE(kTag, "create thread %s failed", name);
    return 1;
  }
  thread_id_ = thread_.get_id();
  thread_.detach();

  const std::chrono::milliseconds limit = kStartTimeout;
  // A timeout is only logged: the thread exists, so Run still returns 0.
  start_cond_.wait_until(start_lock, begin + limit, [this] { return started_signal_; });
  if (std::chrono::steady_clock::now() - begin < limit) {
    CONV_LOGV(kTag, "thread %s start", name);
  } else {
    CONV_LOGW(kTag, "start thread %s timeout", name);
  }
  return 0;
}

void NThread::ThreadMain(std::string name, int priority) {
  current_thread = this;
  setpriority(PRIO_PROCESS, 0, priority);
  {
    std::lock_guard<std::mutex> start_lock(start_lock_);
    started_signal_ = true;
  }
  start_cond_.notify_all();

  std::unique_lock<std::mutex> lock(lock_, std::defer_lock);
  try {
    int status = ReadyToRun();
    {
      std::lock_guard<std::mutex> guard(lock_);
      status_ = status;
    }
    // A nonzero status skips the loop and becomes the result of Join.
    if (status == 0 && !exit_pending_.load()) {
      for (;;) {
        bool keep = ThreadLoop();
        lock.lock();
        if (!keep || exit_pending_.load()) {
          break;  // leave holding lock_
        }
        lock.unlock();
      }
    }
  } catch (const std::exception& ex) {
    CONV_LOGE(kTag, "occur expcetion force exit %s", ex.what());
  } catch (...) {
    CONV_LOGE(kTag, "occur expcetion force exit %s", name.c_str());
  }
  // After an exception the lock is not held; after a normal loop end it already is.
  if (!lock.owns_lock()) {
    lock.lock();
  }
  running_.store(false);
  current_thread = nullptr;
  // Taken under the lock but released last, since dropping the final reference destroys lock_
  // itself.
  std::shared_ptr<NThread> self = std::move(self_);
  exit_cond_.notify_all();
  lock.unlock();
  // May destroy this object: nothing below touches members.
  self.reset();
}

void NThread::RequestExit() {
  CONV_LOGD(kTag, "RequestExit %s", name_.c_str());
  // Only sets a flag; a ThreadLoop call in progress finishes first.
  exit_pending_.store(true);
}

int NThread::ReadyToRun() { return 0; }

bool NThread::ThreadLoop() {
  CONV_LOGE(kTag, "should not enter here");
  return false;
}

int32_t NThread::Join() {
  CONV_LOGD(kTag, "Join %s", name_.c_str());
  std::unique_lock<std::mutex> lock(lock_);
  // Waiting here for its own end would never return.
  if (running_.load() && std::this_thread::get_id() == thread_id_) {
    CONV_LOGW(kTag, "call Join in self may block");
    return kJoinSelf;
  }
  exit_cond_.wait(lock, [this] { return !running_.load(); });
  CONV_LOGD(kTag, "Join %s, condition done", name_.c_str());
  return status_;
}

void NThread::HoldSelf(const std::shared_ptr<NThread>& self) {
  std::lock_guard<std::mutex> guard(lock_);
  self_ = self;
}

void NThread::DropSelfIfIdle() {
  // Declared outside the block so that the reference, perhaps the last, is dropped after lock_ is
  // released.
  std::shared_ptr<NThread> self;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_.load()) {
      self = std::move(self_);
    }
  }
}

}  // namespace convsdk
