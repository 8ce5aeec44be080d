/*
 * Stores each presentation for inspection and queues its completion until finish() takes it,
 * oldest first. One mutex guards both lists.
 */
#include "tests/support/platform/fake_view_controller.h"

#include <utility>

#include "platform/dispatch/dispatch_queue.h"

namespace lmplatform {

void FakeViewController::presentShareSheet(std::vector<std::string> items, bool animated,
                                           ShareCompletion onFinish) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The thread is checked during the call itself, so the record tells where the code under test
  // presented the sheet.
  presentations_.push_back({std::move(items), animated, isMainThread()});
  open_.push_back(std::move(onFinish));
}

std::vector<FakeViewController::Presentation> FakeViewController::presentations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return presentations_;
}

size_t FakeViewController::openCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.size();
}

bool FakeViewController::finish(ShareOutcome outcome) {
  ShareCompletion done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_.empty()) return false;
    done = std::move(open_.front());
    open_.pop_front();
  }
  // Runs after the lock is released, so the completion may present another sheet without deadlock.
  if (done) done(outcome);
  return true;
}

}  // namespace lmplatform
