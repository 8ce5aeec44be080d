#include "core/runtime/handler_thread.h"

#include "core/runtime/log.h"

namespace convsdk {

namespace {
constexpr const char* kTag = "HandlerThread";
}  // namespace

HandlerThread::HandlerThread(const std::string& name) : thread_name_(name) {}

HandlerThread::~HandlerThread() = default;

int32_t HandlerThread::Start(const std::shared_ptr<HandlerThread>& self) {
  std::unique_lock<std::mutex> lock(looper_lock_);
  ready_done_ = false;
  prepared_ = false;
  HoldSelf(self);
  int32_t ret = Run(thread_name_.c_str(), 0);
  if (ret != 0) {
    DropSelfIfIdle();
    return ret;
  }
  looper_cond_.wait(lock, [this] { return ready_done_; });
  if (!prepared_) {
    CONV_LOGW(kTag, "prepare looper failed");
    return 1;
  }
  return 0;
}

std::shared_ptr<EasyLooper> HandlerThread::GetLooper() {
  std::lock_guard<std::mutex> lock(looper_lock_);
  if (!IsRunning() || looper_ == nullptr) {
    CONV_LOGE(kTag, "cannot get looper, thread not run");
    return nullptr;
  }
  return looper_;
}

int HandlerThread::ReadyToRun() {
  std::lock_guard<std::mutex> lock(looper_lock_);
  looper_ = EasyLooper::Prepare(false);
  prepared_ = looper_ != nullptr;
  if (!prepared_) {
    CONV_LOGE(kTag, "create looper failed");
  }
  ready_done_ = true;
  looper_cond_.notify_all();
  return prepared_ ? 0 : 1;
}

bool HandlerThread::ThreadLoop() {
  std::shared_ptr<EasyLooper> looper;
  {
    std::lock_guard<std::mutex> lock(looper_lock_);
    looper = looper_;
  }
  int r = looper != nullptr ? looper->PollOnce(-1) : EasyLooper::kPollError;
  if (r == EasyLooper::kPollWake || r == EasyLooper::kPollCallback ||
      r == EasyLooper::kPollTimeout) {
    return true;
  }
  CONV_LOGE(kTag, "HandlerThread poll with %d", r);
  return false;
}

QuitResult RequestHandlerThreadQuit(const std::shared_ptr<HandlerThread>& thread,
                                    const std::shared_ptr<EasyLooper>& looper,
                                    const std::shared_ptr<EasyHandler>& handler,
                                    std::mutex& release_lock, std::condition_variable& release_cond,
                                    std::chrono::milliseconds limit, EasyMessageDestroy destroy) {
  QuitResult result;
  std::unique_lock<std::mutex> lock(release_lock);
  if (looper != nullptr) {
    looper->RemoveMessages(handler, -1, destroy);
    EasyMessage release(1);
    looper->SendMessage(handler, release);
  }
  auto begin = std::chrono::steady_clock::now();
  // The release handler asks its own thread to end before it notifies. A
  // thread that has already ended without being asked takes no release
  // message: the wait runs to its limit.
  auto finished = [&thread] { return thread == nullptr || thread->ExitPending(); };
  result.timed_out = !release_cond.wait_until(lock, begin + limit, finished);
  if (result.timed_out && thread != nullptr) {
    thread->RequestExit();
    // RequestExit alone does not wake a thread that waits on an empty
    // queue; without this wake-up the owner's Join could block forever.
    if (looper != nullptr) {
      looper->Wake();
    }
  }
  return result;
}

}  // namespace convsdk
