// Dispatch queues of our own: serial queues with a worker thread, concurrent
// queues on one shared thread pool, the main queue, and a manually pumped
// queue (for a host that runs its own event loop, and for tests).
//
// Every queue is made by a factory and held by std::shared_ptr. A task that
// is queued keeps running even when the last owner lets go of the queue: the
// queue drains what was submitted before it goes away. A delayed submission
// (asyncAfter) and a timer source keep their queue alive until they are done.
//
// "Is this the current queue" is known through a thread-local record of the
// queue whose task is running, which also carries queue-specific values:
//
//   auto q = lmplatform::SerialQueue::create("lumora.voicechat");
//   auto key = lmplatform::DispatchQueue::makeSpecificKey();
//   q->setSpecific(key, "lumora.voicechat.value");
//   q->async([] { /* DispatchQueue::currentSpecific(key) is the value here */ });
//
// Exceptions: an exception thrown by a task given to sync() reaches the
// caller of sync(); one thrown by an asynchronous task is caught and reported
// as a console line, so nothing thrown leaves a worker thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "platform/dispatch/clock.h"

namespace lmplatform {

using Task = std::function<void()>;

// Quality-of-service classes of the global queues.
enum class Qos { kBackground, kUtility, kDefault, kUserInitiated, kUserInteractive };

// What the thread-local "current queue" points at: the label, the
// queue-specific values and the identity of one queue. It outlives the queue
// object while tasks of the queue still run.
class QueueContext {
 public:
  explicit QueueContext(std::string label) : label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  void setSpecific(uint64_t key, std::string value);
  void removeSpecific(uint64_t key);
  std::optional<std::string> specific(uint64_t key) const;

 private:
  const std::string label_;
  mutable std::mutex mutex_;
  std::map<uint64_t, std::string> specifics_;
};

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  virtual ~DispatchQueue() = default;
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return context_->label(); }

  // Queues `task` and returns at once.
  virtual void async(Task task) = 0;
  // Runs `task` on the queue and returns when it has finished. On a serial
  // queue whose own task calls sync() on it, the task runs inline instead of
  // waiting for itself.
  virtual void sync(Task task) = 0;
  // Queues `task` once the current clock reaches `deadline` (monotonic
  // nanoseconds, see dispatchTimeAfter()). The pending entry keeps the queue
  // alive.
  void asyncAfter(DispatchTime deadline, Task task);

  // True while the calling thread runs a task of this queue (the innermost
  // one when sync() calls nest).
  bool isCurrent() const;

  // Queue-specific values: a value set on this queue under a key, and the
  // value under a key for the queue the caller currently runs on (none when
  // the caller runs on no queue or that queue has no value for the key).
  static uint64_t makeSpecificKey();
  void setSpecific(uint64_t key, std::string value) {
    context_->setSpecific(key, std::move(value));
  }
  void removeSpecific(uint64_t key) { context_->removeSpecific(key); }
  std::optional<std::string> specific(uint64_t key) const { return context_->specific(key); }
  static std::optional<std::string> currentSpecific(uint64_t key);

 protected:
  explicit DispatchQueue(std::shared_ptr<QueueContext> context) : context_(std::move(context)) {}

  // Runs `task` with `context` as the calling thread's current queue; an
  // exception is reported on the console and swallowed.
  static void runReported(const std::shared_ptr<QueueContext>& context, const Task& task);
  // Marks the calling thread as running on `context` for the scope's life.
  class CurrentScope {
   public:
    explicit CurrentScope(const QueueContext* context);
    ~CurrentScope();
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

   private:
    const QueueContext* previous_;
  };

  const std::shared_ptr<QueueContext> context_;
};

// A serial queue: one worker thread runs the tasks one at a time, first in,
// first out. Releasing the last owner drains the queued tasks and joins the
// worker, except when the release happens on the worker itself (inside one of
// its own tasks): then the worker is detached and ends after the drain.
class SerialQueue : public DispatchQueue {
 public:
  static std::shared_ptr<SerialQueue> create(std::string label);
  ~SerialQueue() override;

  void async(Task task) override;
  void sync(Task task) override;

 private:
  struct State;
  SerialQueue(std::shared_ptr<State> state);
  static void workerLoop(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread worker_;
};

// A concurrent queue without threads of its own: asynchronous tasks run on
// the process-wide thread pool, synchronous ones on the caller's thread.
// syncBarrier() runs its task alone: no other task of this queue overlaps it.
class ConcurrentQueue : public DispatchQueue {
 public:
  static std::shared_ptr<ConcurrentQueue> create(std::string label);

  void async(Task task) override;
  void sync(Task task) override;
  void syncBarrier(Task task);

 private:
  struct Gate;
  ConcurrentQueue(std::shared_ptr<QueueContext> context);
  std::shared_ptr<Gate> gate_;
};

// A queue that its owner pumps (a host's own event loop, a test): tasks wait
// until a thread pumps them with drain() or runOne(); they run on that
// thread, which counts as on the queue meanwhile. sync() runs the tasks
// queued before it and then its own task on the calling thread (so it never
// waits for a pump). One pump at a time. Tasks still queued when the queue
// is released are dropped without running.
class ManualQueue : public DispatchQueue {
 public:
  static std::shared_ptr<ManualQueue> create(std::string label = "manual");

  void async(Task task) override;
  void sync(Task task) override;

  // Runs tasks until none is queued, including tasks queued meanwhile;
  // returns how many ran. Called from inside one of its own tasks it runs
  // nothing and returns 0.
  size_t drain();
  // Runs the oldest queued task, if any; returns whether one ran.
  bool runOne();
  size_t pendingCount() const;

 private:
  explicit ManualQueue(std::string label);
  bool popAndRun();

  mutable std::mutex mutex_;
  std::deque<Task> tasks_;
  std::mutex pump_;
};

// The main queue: one serial queue chosen for the process (by default a
// SerialQueue labelled "main" whose worker is the "main thread"). A host
// with an event loop of its own, or a test, replaces it, usually with a
// ManualQueue; nullptr restores the default.
std::shared_ptr<DispatchQueue> mainQueue();
void setMainQueue(std::shared_ptr<DispatchQueue> queue);
// Whether the calling thread runs a task of the main queue.
bool isMainThread();

// The global concurrent queue of a quality-of-service class (all classes
// share one thread pool). setGlobalQueue() makes every class answer with the
// given queue (for runs in one thread's order, as tests make them); nullptr
// restores the pool's queues.
std::shared_ptr<DispatchQueue> globalQueue(Qos qos = Qos::kDefault);
void setGlobalQueue(std::shared_ptr<DispatchQueue> queue);

// Installs a main queue (or a global queue) for the object's lifetime.
class ScopedMainQueue {
 public:
  explicit ScopedMainQueue(std::shared_ptr<DispatchQueue> queue);
  ~ScopedMainQueue();
  ScopedMainQueue(const ScopedMainQueue&) = delete;
  ScopedMainQueue& operator=(const ScopedMainQueue&) = delete;

 private:
  std::shared_ptr<DispatchQueue> previous_;
};

class ScopedGlobalQueue {
 public:
  explicit ScopedGlobalQueue(std::shared_ptr<DispatchQueue> queue);
  ~ScopedGlobalQueue();
  ScopedGlobalQueue(const ScopedGlobalQueue&) = delete;
  ScopedGlobalQueue& operator=(const ScopedGlobalQueue&) = delete;

 private:
  std::shared_ptr<DispatchQueue> previous_;
};

}  // namespace lmplatform
