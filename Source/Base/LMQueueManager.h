// Serial queues that know whether the caller already runs on them.
//
// createQueue() registers a queue-specific key under the queue's label and
// stores "<label>.value" on the queue under it; runOn() reads that key for the
// caller's current queue and runs the block inline when it matches, else
// submits it (asynchronously or synchronously as asked).
//
// Of several queues created with one label only the latest is recognised;
// runOn() from inside an earlier one always submits, so a synchronous runOn()
// must not be asked from inside such a queue or one not made here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/dispatch_queue.h"

class LMQueueManager {
 public:
  LMQueueManager() = delete;

  // A new serial queue labelled `label`.
  static std::shared_ptr<lmplatform::DispatchQueue> createQueue(const std::string& label);

  // Runs `block` on `queue`: at once on the calling thread when it already runs
  // on that queue; otherwise queued (isAsync) or run there while the caller
  // waits.
  static void runOn(const std::shared_ptr<lmplatform::DispatchQueue>& queue, bool isAsync,
                    std::function<void()> block);
  static void runOn(const std::shared_ptr<lmplatform::DispatchQueue>& queue,
                    std::function<void()> block) {
    runOn(queue, true, std::move(block));
  }
};
