// A named thread that owns an EasyLooper and polls it until asked to end.
//
// Owner's order: construct, Start(self), GetLooper() (keep it), post with
// EasyLooper::SendMessage; to stop, use the quit protocol:
//   1. lock the mutex guarding the handler's release condition;
//   2. looper->RemoveMessages(handler, -1, destroy);
//   3. post the release message (what 1);
//   4. wait on the release condition for the limit (monotonic clock);
//   5. the release handler frees its resources, calls RequestExit() on its
//      own thread and notifies the condition;
//   6. on a timeout the owner logs and calls RequestExit() itself;
//   7. unlock; Join() if still running; drop the looper.
// RequestHandlerThreadQuit() below implements steps 1-6.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/runtime/easy_handler.h"
#include "core/runtime/easy_looper.h"
#include "core/runtime/nthread.h"

namespace convsdk {

class HandlerThread : public NThread {
 public:
  explicit HandlerThread(const std::string& name);
  ~HandlerThread() override;

  // 0 when the thread runs and its looper exists, 1 otherwise. `self` must
  // be the shared reference owning this object.
  int32_t Start(const std::shared_ptr<HandlerThread>& self);
  // The looper while the thread runs, otherwise null (logged).
  std::shared_ptr<EasyLooper> GetLooper();

  int ReadyToRun() override;
  bool ThreadLoop() override;

 private:
  std::string thread_name_;
  std::shared_ptr<EasyLooper> looper_;
  std::mutex looper_lock_;
  std::condition_variable looper_cond_;
  bool prepared_ = false;
  bool ready_done_ = false;
};

// Result of RequestHandlerThreadQuit.
struct QuitResult {
  bool timed_out = false;  // the release condition was not notified in time
};

// Steps 1-6 of the quit protocol for `thread`. `release_lock` guards
// `release_cond`, which the release handler (message `what` 1 for `handler`)
// notifies after calling RequestExit() on its own thread. The wait ends when
// the thread has an exit pending or has ended, or at `limit` (monotonic
// clock); on a timeout RequestExit() is called here and `timed_out` is set,
// so the caller logs its own warning. `destroy` is handed to RemoveMessages.
// A null `looper` posts nothing. The caller then joins the thread (when it
// still runs) and drops the looper (step 7).
QuitResult RequestHandlerThreadQuit(const std::shared_ptr<HandlerThread>& thread,
                                    const std::shared_ptr<EasyLooper>& looper,
                                    const std::shared_ptr<EasyHandler>& handler,
                                    std::mutex& release_lock, std::condition_variable& release_cond,
                                    std::chrono::milliseconds limit, EasyMessageDestroy destroy);

}  // namespace convsdk
