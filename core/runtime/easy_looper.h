// Per-thread message queue with a pipe wake-up watched by epoll.
//
// Every message is due at once (SystemTime() when posted), so delivery is
// first in, first out per looper, one message at a time. A message posted
// while a handler runs (also from inside the handler) is delivered in the
// same dispatch pass.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "core/runtime/easy_handler.h"
#include "core/runtime/easy_message.h"

namespace convsdk {

// Called on a message that RemoveMessages takes out of the queue, under the
// looper's lock; it may release what the message owns.
using EasyMessageDestroy = void (*)(EasyMessage& message);
// The do-nothing destroy callback.
void emptyDestroy(EasyMessage& message);

class EasyLooper {
 public:
  // PollOnce results.
  static constexpr int kPollWake = -1;      // woken, interrupted or timed out
  static constexpr int kPollCallback = -2;  // at least one message delivered
  static constexpr int kPollTimeout = -3;   // not produced; accepted by HandlerThread
  static constexpr int kPollError = -4;     // the kernel wait failed

  struct MessageEnvelope {
    int64_t uptime = 0;  // due time, nanoseconds of SystemTime()
    std::shared_ptr<EasyHandler> handler;
    EasyMessage message;
  };

  explicit EasyLooper(bool allow_non_callbacks);
  ~EasyLooper();
  EasyLooper(const EasyLooper&) = delete;
  EasyLooper& operator=(const EasyLooper&) = delete;

  // The calling thread's looper, created and attached to the thread when it
  // has none. A different flag for an existing looper stops the process.
  static std::shared_ptr<EasyLooper> Prepare(bool allow_non_callbacks);
  // The calling thread's looper, or null.
  static std::shared_ptr<EasyLooper> GetLooper();

  bool GetAllowNonCallbacks() const { return allow_non_callbacks_; }

  // Queues a copy of `message` for `handler`, due now. Never blocks on the
  // receiver.
  void SendMessage(const std::shared_ptr<EasyHandler>& handler, const EasyMessage& message);
  void SendMessageAtTime(int64_t uptime, const std::shared_ptr<EasyHandler>& handler,
                         const EasyMessage& message);

  // Removes every queued message of `handler` whose `what` equals `what`
  // (every message of `handler` when `what` is negative), calling `destroy`
  // on each first when it is set.
  void RemoveMessages(const std::shared_ptr<EasyHandler>& handler, int what,
                      EasyMessageDestroy destroy);

  // Waits at most `timeout_millis` (negative: without limit, 0: do not
  // wait) and delivers every due message. Returns kPollWake, kPollCallback
  // or kPollError. The optional out-parameters are always set to 0 / null.
  int PollOnce(int timeout_millis, int* out_fd = nullptr, int* out_events = nullptr,
               void** out_data = nullptr);

  // Makes a waiting PollOnce return.
  void Wake();

  // Number of queued messages (for tests and diagnostics).
  size_t MessageCount();

 private:
  int PollInner(int timeout_millis);
  void RebuildEpollLocked();
  void Awoken();

  const bool allow_non_callbacks_;
  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;
  int epoll_fd_ = -1;

  std::mutex lock_;
  std::list<MessageEnvelope> message_envelopes_;
  // Nodes of delivered messages kept for the next ones (at most
  // kSpareEnvelopes), so that a steady stream of messages allocates nothing.
  static constexpr size_t kSpareEnvelopes = 64;
  std::list<MessageEnvelope> spare_envelopes_;
  bool sending_message_ = false;
  int64_t next_message_uptime_;
};

}  // namespace convsdk
