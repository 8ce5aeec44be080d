// The platform layer's logger and debug exporter.
//
// Every log line of the platform layer goes through log(), which prints it to
// the console as
//
//   2024-09-14 10:20:30.123 LMVoiceChat - Recorder.src start().42 | ready
//
// (local time, the tag, the caller's file name after its last "/", the
// function, the line number and the message). While isCaching() is on, the
// line is also kept in an in-memory cache of at most 50000 lines; the line
// after the 50000th trims the cache to the newest 48000.
//
// The cache is owned by the serial queue "lumora.voicechat.log": appends and
// trims run there asynchronously, copies and emptyings synchronously (inline
// when the caller already runs on that queue, so nothing waits for itself).
// A memory warning of the application empties the cache and logs
// "didReceiveMemoryWarningNotification".
//
// log() never calls into the conversation core, so the core may call it while
// holding its logging lock. The one instance is shared(), made on first use
// and never released:
//
//   LMVoiceChatDebugger::shared().log("ready", __FILE__, "start()", __LINE__);
//   LMLog("ready");  // the same with this file, function and line
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"

class LMVoiceChatDebugger {
 public:
  // The most lines the cache keeps, and how far below it a trim goes.
  static constexpr int64_t maxCapacity = 50000;
  static constexpr int64_t thresholdSize = 2000;
  // The tag written into every line.
  static constexpr const char* tag = "LMVoiceChat";

  // The one instance (thread-safe creation on first use).
  static LMVoiceChatDebugger& shared();

  LMVoiceChatDebugger(const LMVoiceChatDebugger&) = delete;
  LMVoiceChatDebugger& operator=(const LMVoiceChatDebugger&) = delete;

  // Formats, prints and (while caching) caches one line. Callable from any
  // thread; the time stamp is taken on the calling thread. Without caching the
  // line is printed on the calling thread; with caching it is printed, cached
  // and trimmed on the log queue in submission order.
  void log(const std::string& message, const std::string& file, const std::string& function,
           int64_t line);

  // Whether lines are cached; off at creation. Atomic.
  bool isCaching() const { return is_caching_.load(); }
  void setIsCaching(bool on) { is_caching_.store(on); }
  // Off at creation; the recordings export switches it off. Atomic.
  bool isSavingWav() const { return is_saving_wav_.load(); }
  void setIsSavingWav(bool on) { is_saving_wav_.store(on); }

  // A copy of the cache, oldest line first, taken on the log queue (after
  // every line submitted before the call).
  std::vector<std::string> cachedLines();

  // The serial queue that owns the cache.
  const std::shared_ptr<lmplatform::DispatchQueue>& logQueue() const { return log_queue_; }

 private:
  LMVoiceChatDebugger();
  ~LMVoiceChatDebugger() = delete;  // never released

  // Runs `task` on the log queue and waits; inline when already there.
  void onLogQueueSync(const std::function<void()>& task);
  // Empties the cache and releases its storage; on the log queue only.
  void removeAllLinesOnQueue();
  const std::shared_ptr<lmplatform::DispatchQueue> log_queue_;
  std::vector<std::string> log_messages_;  // on log_queue_ only
  std::atomic<bool> is_caching_{false};
  std::atomic<bool> is_saving_wav_{false};
};

// Logs `message` through the shared debugger with this file, function and
// line.
#define LMLog(message) LMVoiceChatDebugger::shared().log((message), __FILE__, __func__, __LINE__)
