/*
 * Creates labelled serial queues and runs work inline when the caller is already on the target
 * queue. createQueue() records a key per label in a process-wide table and marks the queue under
 * it; runOn() finds the key by label and checks the current queue for that mark.
 */
#include "Source/Base/LMQueueManager.h"

#include <optional>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"

namespace {

// Label -> queue-specific key, shared by the whole process.
struct QueueKeys {
  std::mutex mutex;
  std::map<std::string, uint64_t> keys;
};

QueueKeys& queueKeys() {
  static QueueKeys* table = new QueueKeys();  // lives for the whole process
  return *table;
}

}  // namespace

std::shared_ptr<lmplatform::DispatchQueue> LMQueueManager::createQueue(const std::string& label) {
  std::shared_ptr<lmplatform::DispatchQueue> queue = lmplatform::SerialQueue::create(label);
  const uint64_t key = lmplatform::DispatchQueue::makeSpecificKey();
  {
    QueueKeys& table = queueKeys();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.keys[label] = key;  // a label created again keeps the later key
  }
  queue->setSpecific(key, label + ".value");
  return queue;
}

void LMQueueManager::runOn(const std::shared_ptr<lmplatform::DispatchQueue>& queue, bool isAsync,
                           std::function<void()> block) {
  if (!queue || !block) return;
  std::optional<uint64_t> key;
  {
    // The key is copied out and the lock released before the block runs, because the block may
    // itself call createQueue() or runOn() and take this mutex.
    QueueKeys& table = queueKeys();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.keys.find(queue->label());
    if (it != table.keys.end()) key = it->second;
  }
  if (key && lmplatform::DispatchQueue::currentSpecific(*key) == queue->label() + ".value") {
    block();
    return;
  }
  if (isAsync) {
    queue->async(std::move(block));
  } else {
    queue->sync(std::move(block));
  }
}
