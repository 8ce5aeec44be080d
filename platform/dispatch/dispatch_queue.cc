/*
 * Runs submitted tasks on serial, pooled or hand-pumped queues and tracks which queue the current
 * thread is working for. That mark is a thread-local pointer to a QueueContext, set around a task
 * and restored afterwards; isCurrent and currentSpecific read it. A serial queue has its own
 * worker thread, concurrent queues share one pool, and a manual queue runs tasks on the thread
 * that pumps it. Delayed tasks wait in the clock and enter their queue when due. The main and
 * global queues come from one locked table whose entries can be overridden.
 */
#include "platform/dispatch/dispatch_queue.h"

#include <atomic>
#include <exception>
#include <future>
#include <utility>
#include <vector>

#include "platform/console/console.h"

namespace lmplatform {
namespace {

// Null while the thread runs no queue task. It owns nothing, so whoever opens a CurrentScope must
// keep the context alive until the scope ends.
thread_local const QueueContext* tls_current = nullptr;

void reportThrow(const std::string& label, const char* what) {
  console::print("lmplatform: a task on queue \"" + label + "\" threw: " + what);
}

// The process-wide pool behind every concurrent queue. Never destroyed.
class ThreadPool {
 public:
  static ThreadPool& shared() {
    static ThreadPool* pool = new ThreadPool();
    return *pool;
  }

  void post(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (threads_ == 0) {
      unsigned n = std::thread::hardware_concurrency();
      // Keeps the pool between 2 and 4 threads: a reported 0 (unknown) or 1 gives 2, 3 stays 3,
      // and 16 gives 4.
      threads_ = n < 2 ? 2 : (n > 4 ? 4 : n);
      for (unsigned i = 0; i < threads_; ++i) std::thread([this] { run(); }).detach();
    }
    tasks_.push_back(std::move(task));
    cond_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cond_.wait(lock, [this] { return !tasks_.empty(); });
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();  // wrapped by the queue, never throws
      // Destroys the captured objects before the lock is taken again. A destructor that posts a
      // task would otherwise block on the mutex its own thread holds.
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Task> tasks_;
  unsigned threads_ = 0;
};

struct DispatchGlobals {
  std::mutex mutex;
  std::shared_ptr<DispatchQueue> default_main;
  std::shared_ptr<DispatchQueue> main;  // empty: the default
  std::shared_ptr<DispatchQueue> global_override;
  // Indexed by the numeric value of Qos, so the enumerators must stay within 0 to 4. Each slot is
  // filled on first use.
  std::shared_ptr<DispatchQueue> global[5];
};

DispatchGlobals& globals() {
  static DispatchGlobals* g = new DispatchGlobals();  // lives for the whole process
  return *g;
}

const char* qosLabel(Qos qos) {
  switch (qos) {
    case Qos::kBackground: return "global.background";
    case Qos::kUtility: return "global.utility";
    case Qos::kDefault: return "global.default";
    case Qos::kUserInitiated: return "global.user-initiated";
    case Qos::kUserInteractive: return "global.user-interactive";
  }
  return "global.default";
}

}  // namespace

// ---- QueueContext / DispatchQueue ----

void QueueContext::setSpecific(uint64_t key, std::string value) {
  std::lock_guard<std::mutex> lock(mutex_);
  specifics_[key] = std::move(value);
}

void QueueContext::removeSpecific(uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  specifics_.erase(key);
}

std::optional<std::string> QueueContext::specific(uint64_t key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = specifics_.find(key);
  if (it == specifics_.end()) return std::nullopt;
  // A copy, so the result stays valid if another thread replaces or removes the value after the
  // lock is released.
  return it->second;
}

// Saving the earlier mark lets scopes nest: a task of queue A that calls sync on concurrent queue
// B is marked as B inside, then as A again.
DispatchQueue::CurrentScope::CurrentScope(const QueueContext* context) : previous_(tls_current) {
  tls_current = context;
}

DispatchQueue::CurrentScope::~CurrentScope() { tls_current = previous_; }

// Exceptions end here as a console line, so a throwing task does not take down the worker or pool
// thread that runs it. The shared context keeps the label available for that message.
void DispatchQueue::runReported(const std::shared_ptr<QueueContext>& context, const Task& task) {
  CurrentScope scope(context.get());
  try {
    task();
  } catch (const std::exception& e) {
    reportThrow(context->label(), e.what());
  } catch (...) {
    reportThrow(context->label(), "unknown exception");
  }
}

void DispatchQueue::asyncAfter(DispatchTime deadline, Task task) {
  // The strong reference keeps the queue alive until the deadline. It requires that the queue is
  // already owned by a shared_ptr.
  std::shared_ptr<DispatchQueue> self = shared_from_this();
  clock()->callAt(deadline,
                  [self, task = std::move(task)]() mutable { self->async(std::move(task)); });
}

bool DispatchQueue::isCurrent() const { return tls_current == context_.get(); }

uint64_t DispatchQueue::makeSpecificKey() {
  static std::atomic<uint64_t> next{1};
  // Keys count up from 1, and the atomic add keeps two threads from drawing the same one.
  return next.fetch_add(1);
}

std::optional<std::string> DispatchQueue::currentSpecific(uint64_t key) {
  const QueueContext* current = tls_current;
  if (current == nullptr) return std::nullopt;
  return current->specific(key);
}

// ---- SerialQueue ----

struct SerialQueue::State {
  explicit State(std::string label) : context(std::make_shared<QueueContext>(std::move(label))) {}
  std::shared_ptr<QueueContext> context;
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<Task> tasks;
  bool closing = false;
};

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
  auto state = std::make_shared<State>(std::move(label));
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(state)));
}

// The base class is initialised first, so state->context is read before `state` is moved into
// state_.
SerialQueue::SerialQueue(std::shared_ptr<State> state)
    : DispatchQueue(state->context), state_(std::move(state)) {
  // The worker gets its own reference to the state instead of `this`, so it can go on after the
  // queue object is gone.
  worker_ = std::thread(&SerialQueue::workerLoop, state_);
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Set under the mutex so the worker cannot miss it between testing its condition and going to
    // sleep. Tasks already queued still run, because the worker leaves only once the list is
    // empty.
    state_->closing = true;
  }
  state_->cond.notify_all();
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();  // released from one of its own tasks: it cannot wait for itself
  } else {
    worker_.join();
  }
}

void SerialQueue::workerLoop(std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->cond.wait(lock, [&] { return !state->tasks.empty() || state->closing; });
    if (state->tasks.empty()) return;  // closing and drained
    Task task = std::move(state->tasks.front());
    state->tasks.pop_front();
    // Running the task unlocked lets it submit more work to this same queue.
    lock.unlock();
    runReported(state->context, task);
    task = nullptr;  // captured owners go here, still on the worker
    lock.lock();
  }
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->cond.notify_one();
}

void SerialQueue::sync(Task task) {
  // Queueing the task and waiting from the queue's own worker would never finish, as only that
  // worker could run it.
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // Capturing locals by reference works because this call blocks on the future until the task has
  // finished. An exception travels through the promise to the caller and is not printed as it is
  // for async.
  async([&task, &done] {
    try {
      task();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

// ---- ConcurrentQueue ----

struct ConcurrentQueue::Gate {
  // Held shared by ordinary tasks and exclusively by a barrier.
  std::shared_mutex mutex;
};

std::shared_ptr<ConcurrentQueue> ConcurrentQueue::create(std::string label) {
  return std::shared_ptr<ConcurrentQueue>(
      new ConcurrentQueue(std::make_shared<QueueContext>(std::move(label))));
}

ConcurrentQueue::ConcurrentQueue(std::shared_ptr<QueueContext> context)
    : DispatchQueue(std::move(context)), gate_(std::make_shared<Gate>()) {}

void ConcurrentQueue::async(Task task) {
  // Captures the context and gate, not the queue, so posted tasks still run after the queue is
  // released. The gate is taken when a task starts: a barrier keeps out running tasks, while those
  // still waiting in the pool may run after it.
  ThreadPool::shared().post([context = context_, gate = gate_, task = std::move(task)] {
    std::shared_lock<std::shared_mutex> lock(gate->mutex);
    runReported(context, task);
  });
}

void ConcurrentQueue::sync(Task task) {
  // Runs on the calling thread, side by side with other ordinary tasks. An exception reaches the
  // caller, and the guards undo the mark and the lock on the way.
  std::shared_lock<std::shared_mutex> lock(gate_->mutex);
  CurrentScope scope(context_.get());
  task();
}

void ConcurrentQueue::syncBarrier(Task task) {
  // Waits until no task holds the gate, then keeps new ones from starting until the barrier task
  // returns.
  std::unique_lock<std::shared_mutex> lock(gate_->mutex);
  CurrentScope scope(context_.get());
  task();
}

// ---- ManualQueue ----

std::shared_ptr<ManualQueue> ManualQueue::create(std::string label) {
  return std::shared_ptr<ManualQueue>(new ManualQueue(std::move(label)));
}

ManualQueue::ManualQueue(std::string label)
    : DispatchQueue(std::make_shared<QueueContext>(std::move(label))) {}

void ManualQueue::async(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
}

// Callers hold pump_, which keeps tasks in order and one at a time. mutex_ covers only the
// removal, so the running task can call async on this queue.
bool ManualQueue::popAndRun() {
  Task task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  runReported(context_, task);
  return true;
}

size_t ManualQueue::drain() {
  // A task of this queue runs while its thread already holds pump_, and locking that again would
  // hang; a nested drain therefore does nothing.
  if (isCurrent()) return 0;
  std::lock_guard<std::mutex> pump(pump_);
  // Tasks added during the drain are run and counted too: with three queued and one of them adding
  // another, the result is 4.
  size_t ran = 0;
  while (popAndRun()) ++ran;
  return ran;
}

bool ManualQueue::runOne() {
  if (isCurrent()) return false;
  std::lock_guard<std::mutex> pump(pump_);
  return popAndRun();
}

size_t ManualQueue::pendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

void ManualQueue::sync(Task task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::lock_guard<std::mutex> pump(pump_);
  // Only the backlog present at this moment runs ahead of the given task. With two tasks queued
  // and the first adding a third, those two run, then the given task, and the third stays pending.
  size_t before;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    before = tasks_.size();
  }
  for (size_t i = 0; i < before && popAndRun(); ++i) {
  }
  // The task runs directly and not through runReported, so its exceptions reach the caller.
  CurrentScope scope(context_.get());
  task();
}

// ---- main and global queues ----

std::shared_ptr<DispatchQueue> mainQueue() {
  DispatchGlobals& g = globals();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.main) return g.main;
  // Created under the lock, so threads asking at the same time get the same queue. It is kept
  // while an override is in place and returned again afterwards.
  if (!g.default_main) g.default_main = SerialQueue::create("main");
  return g.default_main;
}

void setMainQueue(std::shared_ptr<DispatchQueue> queue) {
  DispatchGlobals& g = globals();
  std::shared_ptr<DispatchQueue> old;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    old = std::move(g.main);
    g.main = std::move(queue);
  }
  // `old` is released here, outside the lock: its release may drain tasks.
}

// Tells whether this thread is now running a main queue task, not which thread it is. With a
// ManualQueue installed, that is true on whichever thread pumps it, while it runs a task.
bool isMainThread() { return mainQueue()->isCurrent(); }

std::shared_ptr<DispatchQueue> globalQueue(Qos qos) {
  DispatchGlobals& g = globals();
  std::lock_guard<std::mutex> lock(g.mutex);
  // An override stands in for all Qos levels at once.
  if (g.global_override) return g.global_override;
  auto& q = g.global[static_cast<int>(qos)];
  if (!q) q = ConcurrentQueue::create(qosLabel(qos));
  return q;
}

void setGlobalQueue(std::shared_ptr<DispatchQueue> queue) {
  DispatchGlobals& g = globals();
  // Declared outside the locked block so that the old queue is released after unlocking. Its
  // destructor may wait for tasks that themselves look up a queue and need this mutex.
  std::shared_ptr<DispatchQueue> old;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    old = std::move(g.global_override);
    g.global_override = std::move(queue);
  }
}

namespace {
// Gives the override alone, null when there is none. Had the scopes saved mainQueue() instead,
// restoring it would install the default queue as an override.
std::shared_ptr<DispatchQueue> currentMainOverride() {
  DispatchGlobals& g = globals();
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.main;
}
std::shared_ptr<DispatchQueue> currentGlobalOverride() {
  DispatchGlobals& g = globals();
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.global_override;
}
}  // namespace

ScopedMainQueue::ScopedMainQueue(std::shared_ptr<DispatchQueue> queue)
    : previous_(currentMainOverride()) {
  setMainQueue(std::move(queue));
}

ScopedMainQueue::~ScopedMainQueue() { setMainQueue(std::move(previous_)); }

// Saves the earlier override before installing the new one, so nested scopes have to end in
// reverse order. A saved null brings back the separate queues per Qos.
ScopedGlobalQueue::ScopedGlobalQueue(std::shared_ptr<DispatchQueue> queue)
    : previous_(currentGlobalOverride()) {
  setGlobalQueue(std::move(queue));
}

ScopedGlobalQueue::~ScopedGlobalQueue() { setGlobalQueue(std::move(previous_)); }

}  // namespace lmplatform
