/*
 * Runs a message queue that any thread may fill and one thread empties. Senders insert envelopes
 * by due time under lock_, and the thread in PollOnce sleeps in epoll_wait and then delivers what
 * is due with the lock released. A pipe joins the two sides: a sender writes to it when its
 * message becomes the head, and the poller reads it. next_message_uptime_ carries the head's due
 * time from one dispatch pass to the next wait. Prepare and GetLooper find the calling thread's
 * looper through a thread-specific slot.
 */
#include "core/runtime/easy_looper.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "core/runtime/log.h"
#include "core/runtime/system_time.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "EasyLooper";
constexpr int kEpollMaxEvents = 16;
constexpr int64_t kNoTimedMessage = std::numeric_limits<int64_t>::max();

// The thread-specific slot holds a weak reference: the owner of the looper
// (the HandlerThread, or whoever called Prepare) keeps it alive. The slot's
// thread-exit destructor frees only the slot's own record.
pthread_once_t g_tls_once = PTHREAD_ONCE_INIT;
pthread_key_t g_tls_key;
bool g_tls_key_ok = false;

void FreeTlsRecord(void* record) { delete static_cast<std::weak_ptr<EasyLooper>*>(record); }

// pthread_once cannot pass on a failure of its routine, so the outcome is kept in a flag that
// EnsureTlsKey tests afterwards.
void InitTlsKey() { g_tls_key_ok = pthread_key_create(&g_tls_key, FreeTlsRecord) == 0; }

void EnsureTlsKey() {
  if (pthread_once(&g_tls_once, InitTlsKey) != 0) {
    CONV_LOGE(kTag, "pthread_once failed");
    std::abort();
  }
  if (!g_tls_key_ok) {
    CONV_LOGE(kTag, "counld not allocate TLS key");
    std::abort();
  }
}

// Call EnsureTlsKey first, since the key is not valid before. The result is null on a thread that
// has never prepared a looper.
std::weak_ptr<EasyLooper>* TlsRecord() {
  return static_cast<std::weak_ptr<EasyLooper>*>(pthread_getspecific(g_tls_key));
}

}  // namespace

void emptyDestroy(EasyMessage& /*message*/) {}

EasyLooper::EasyLooper(bool allow_non_callbacks)
    : allow_non_callbacks_(allow_non_callbacks), next_message_uptime_(kNoTimedMessage) {
  int fds[2] = {-1, -1};
  // Non-blocking ends keep a sender from hanging on a full pipe and the poller from hanging on an
  // empty one.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    CONV_LOGE(kTag, "cannot create wake pipe, err=%s", strerror(errno));
  } else {
    wake_read_fd_ = fds[0];
    wake_write_fd_ = fds[1];
  }
  std::lock_guard<std::mutex> guard(lock_);
  RebuildEpollLocked();
}

// Messages still queued are dropped without a destroy callback. Call RemoveMessages first when
// they own something that has to be released.
EasyLooper::~EasyLooper() {
  CONV_LOGD(kTag, "destory EasyLooper");
  if (wake_read_fd_ >= 0) close(wake_read_fd_);
  if (wake_write_fd_ >= 0) close(wake_write_fd_);
  if (epoll_fd_ >= 0) {
    CONV_LOGD(kTag, "destory EasyLooper: close epoll_fd_ %d", epoll_fd_);
    close(epoll_fd_);
  }
}

void EasyLooper::RebuildEpollLocked() {
  if (epoll_fd_ >= 0) {
    CONV_LOGI(kTag, "RebuildEpollLocked: close epoll_fd_ %d", epoll_fd_);
    close(epoll_fd_);
    epoll_fd_ = -1;
  }
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    CONV_LOGE(kTag, "cannot create epoll instance, err=%s", strerror(errno));
    return;
  }
  CONV_LOGD(kTag, "RebuildEpollLocked: open epoll_fd_ %d", epoll_fd_);
  struct epoll_event item;
  memset(&item, 0, sizeof(item));
  // Without EPOLLET the watch is level-triggered, so a signal left unread ends the next wait too.
  item.events = EPOLLIN;
  item.data.fd = wake_read_fd_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_read_fd_, &item) != 0) {
    CONV_LOGE(kTag, "cannot add wake event fd to epoll instance, err=%s", strerror(errno));
  }
}

std::shared_ptr<EasyLooper> EasyLooper::Prepare(bool allow_non_callbacks) {
  EnsureTlsKey();
  std::weak_ptr<EasyLooper>* record = TlsRecord();
  std::shared_ptr<EasyLooper> looper = record != nullptr ? record->lock() : nullptr;
  if (looper == nullptr) {
    looper = std::make_shared<EasyLooper>(allow_non_callbacks);
    // A record whose looper has died is reused, so a thread has at most one record to free at
    // exit.
    if (record == nullptr) {
      record = new std::weak_ptr<EasyLooper>();
      pthread_setspecific(g_tls_key, record);
    }
    *record = looper;
  } else if (looper->GetAllowNonCallbacks() != allow_non_callbacks) {
    CONV_LOGE(kTag, "set looper with allow_non_callbacks with %d but read %d",
              allow_non_callbacks ? 1 : 0, looper->GetAllowNonCallbacks() ? 1 : 0);
    std::abort();
  }
  return looper;
}

std::shared_ptr<EasyLooper> EasyLooper::GetLooper() {
  EnsureTlsKey();
  std::weak_ptr<EasyLooper>* record = TlsRecord();
  return record != nullptr ? record->lock() : nullptr;
}

void EasyLooper::SendMessage(const std::shared_ptr<EasyHandler>& handler,
                             const EasyMessage& message) {
  SendMessageAtTime(SystemTime(), handler, message);
}

void EasyLooper::SendMessageAtTime(int64_t uptime, const std::shared_ptr<EasyHandler>& handler,
                                   const EasyMessage& message) {
  bool is_head = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // After the last message due no later: messages mostly arrive in due
    // order, so the search from the tail ends at once however long the
    // queue is.
    auto it = message_envelopes_.end();
    // The strict comparison puts a message behind those with the same time: into 10, 20, 30 a new
    // 20 goes just before 30.
    while (it != message_envelopes_.begin() && std::prev(it)->uptime > uptime) {
      --it;
    }
    is_head = it == message_envelopes_.begin();
    if (spare_envelopes_.empty()) {
      message_envelopes_.insert(it, MessageEnvelope{uptime, handler, message});
    } else {
      MessageEnvelope& reused = spare_envelopes_.front();
      reused.uptime = uptime;
      reused.handler = handler;
      reused.message = message;
      // The node is moved only after the copies are done, so a copy that throws leaves the queue
      // unchanged.
      message_envelopes_.splice(it, spare_envelopes_, spare_envelopes_.begin());
    }
    // A handler is running: the loop re-examines the list when it returns.
    if (sending_message_) {
      return;
    }
  }
  // Only a new head can shorten the current wait. Waking after the lock is released spares the
  // poller from blocking on it at once.
  if (is_head) {
    Wake();
  }
}

// A message that PollInner has already taken out for delivery is beyond reach here, so its handler
// may still run after this returns.
void EasyLooper::RemoveMessages(const std::shared_ptr<EasyHandler>& handler, int what,
                                EasyMessageDestroy destroy) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = message_envelopes_.begin(); it != message_envelopes_.end();) {
    if (it->handler != handler || (what >= 0 && it->message.what != what)) {
      ++it;
      continue;
    }
    if (destroy != nullptr) {
      // The callback must not call back into this looper, because lock_ is held and not recursive.
      destroy(it->message);
    }
    it = message_envelopes_.erase(it);
  }
}

size_t EasyLooper::MessageCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return message_envelopes_.size();
}

int EasyLooper::PollOnce(int timeout_millis, int* out_fd, int* out_events, void** out_data) {
  int result = 0;
  // PollInner's results are all negative, so it runs once: the first pass polls, the second clears
  // the outputs and returns.
  for (;;) {
    if (result != 0) {
      if (out_fd != nullptr) *out_fd = 0;
      if (out_events != nullptr) *out_events = 0;
      if (out_data != nullptr) *out_data = nullptr;
      return result;
    }
    result = PollInner(timeout_millis);
  }
}

void EasyLooper::Wake() {
  uint64_t inc = 1;
  ssize_t n;
  do {
    n = write(wake_write_fd_, &inc, sizeof(inc));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // EAGAIN means the pipe is full of unread signals, so the poller will wake anyway.
    if (errno != EAGAIN) {
      CONV_LOGE(kTag, "cannot write wake signal, err = %s", strerror(errno));
    }
  } else if (n != static_cast<ssize_t>(sizeof(inc))) {
    CONV_LOGE(kTag, "cannot write wake signal, err = %s", "short write");
  }
}

void EasyLooper::Awoken() {
  uint64_t counter = 0;
  ssize_t n;
  do {
    // One call takes one 8-byte signal. If several were written, the rest make the next wait
    // return immediately.
    n = read(wake_read_fd_, &counter, sizeof(counter));
  } while (n < 0 && errno == EINTR);
}

int EasyLooper::PollInner(int timeout_millis) {
  int64_t next_wake;
  {
    std::lock_guard<std::mutex> guard(lock_);
    next_wake = next_message_uptime_;
  }
  if (timeout_millis != 0 && next_wake != kNoTimedMessage) {
    int delay = ToMillisecondTimeoutDelay(SystemTime(), next_wake);
    // The shorter wait wins: with a message due in 5 ms, a timeout of -1 becomes 5 and a timeout
    // of 3 stays 3.
    if (delay >= 0 && (timeout_millis < 0 || delay < timeout_millis)) {
      timeout_millis = delay;
    }
  }

  struct epoll_event events[kEpollMaxEvents];
  int count =
      epoll_wait(epoll_fd_, events, kEpollMaxEvents, timeout_millis < 0 ? -1 : timeout_millis);
  // Saved at once, because taking the lock or logging may change errno.
  int wait_errno = errno;

  std::unique_lock<std::mutex> lock(lock_);
  int result = kPollWake;
  if (count < 0) {
    if (wait_errno != EINTR) {
      CONV_LOGI(kTag, "poll failed with an unexpected error %s", strerror(wait_errno));
      result = kPollError;
    }
  } else {
    for (int i = 0; i < count; ++i) {
      int fd = events[i].data.fd;
      uint32_t kinds = events[i].events;
      if (fd == wake_read_fd_) {
        if (kinds & EPOLLIN) {
          Awoken();
        } else {
          CONV_LOGE(kTag, "ignore unexpected epoll events 0x%0x on wake event fd", kinds);
        }
      } else {
        CONV_LOGE(kTag,
                  "ignoring unexpected epoll events 0x%x on fd %d that is no longer registered",
                  kinds, fd);
      }
    }
  }

  next_message_uptime_ = kNoTimedMessage;
  while (!message_envelopes_.empty()) {
    // The clock is read again for each message, so one posted by the handler that just ran can be
    // delivered in this pass.
    int64_t now = SystemTime();
    MessageEnvelope& head = message_envelopes_.front();
    if (head.uptime > now) {
      next_message_uptime_ = head.uptime;
      break;
    }
    // Handler and message are taken out of the node before the lock is released, because other
    // threads may then change the list or reuse the node.
    std::shared_ptr<EasyHandler> handler = std::move(head.handler);
    EasyMessage message = head.message;
    if (spare_envelopes_.size() < kSpareEnvelopes) {
      head.handler.reset();
      spare_envelopes_.splice(spare_envelopes_.begin(), message_envelopes_,
                              message_envelopes_.begin());
    } else {
      message_envelopes_.pop_front();
    }
    // Set before unlocking, so senders skip the wake-up while this loop is going to look at the
    // queue again. Unlocking lets the handler post to this looper without deadlock.
    sending_message_ = true;
    lock.unlock();
    try {
      handler->HandleMessage(message);
    } catch (...) {
      lock.lock();
      // If the flag stayed set, later senders would skip Wake and a sleeping poller would miss
      // their messages.
      sending_message_ = false;
      throw;
    }
    // This may be the last reference. Dropping it before locking lets the handler's destructor
    // call RemoveMessages without deadlock.
    handler.reset();
    lock.lock();
    sending_message_ = false;
    result = kPollCallback;
  }
  return result;
}

}  // namespace convsdk
