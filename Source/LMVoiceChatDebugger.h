// The platform layer's logger and debug exporter.
//
// Every log line of the platform layer goes through log(), which prints it to
// the console as
//
//   2024-09-14 10:20:30.123 LMVoiceChat - Recorder.src start().42 | ready
//
// (local time, the tag, the caller's file name after its last "/", the
// function, the line number and the message). While isCaching() is on, the
// line is also kept in an in-memory cache of at most 50000 lines and 32 MiB;
// the line after the 50000th trims the cache to the newest 48000, a line
// that takes it past 32 MiB trims it to the newest lines within 30 MiB.
//
// Text from outside (the credential service's values, the agent's and the
// engine's texts) goes into a line through logValue(): its control
// characters are escaped, so it cannot start a line of its own, and a very
// long one is shortened, the line saying so. A message longer than 64 KiB
// is shortened the same way.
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
#include "platform/ui/share_sheet.h"

class LMVoiceChatDebugger {
 public:
  // The most lines the cache keeps, and how far below it a trim goes.
  static constexpr int64_t maxCapacity = 50000;
  static constexpr int64_t thresholdSize = 2000;
  // The most bytes the cache keeps, and how far below it a trim goes.
  static constexpr int64_t maxCacheBytes = 32 * 1024 * 1024;
  static constexpr int64_t thresholdBytes = 2 * 1024 * 1024;
  // The longest outside value, and the longest message, in bytes.
  static constexpr size_t valueLimit = 16 * 1024;
  static constexpr size_t messageLimit = 64 * 1024;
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

  // `text` for a log line: each control character (C0, DEL and C1) and
  // each byte that is not UTF-8 as an escape ("\\n", "\\r", "\\t", "\\0",
  // "\\x1B", "\\u009B", "\\xFF"); a text longer
  // than `limit` bytes is cut there (at a character boundary) and ends in
  // "... [shortened, N bytes in all]".
  static std::string logValue(const std::string& text, size_t limit = valueLimit);

  // Whether lines are cached; off at creation. Atomic.
  bool isCaching() const { return is_caching_.load(); }
  void setIsCaching(bool on) { is_caching_.store(on); }
  // Off at creation; the recordings export switches it off. Atomic.
  bool isSavingWav() const { return is_saving_wav_.load(); }
  void setIsSavingWav(bool on) { is_saving_wav_.store(on); }

  // Writes the cached lines (each followed by "\n") to
  // "voiceChat_<yyyy-MM-dd HH_mm_ss.SSS>.log" in the temporary folder (mode
  // 0600, written on a global queue) and presents the share sheet with that
  // file from `viewController` on the main thread. When the sheet finishes
  // (any outcome), on the main thread: caching goes off, the cache is
  // emptied, the file is removed and `completion` is called. Without a view
  // controller nothing happens. When the file cannot be written, a console
  // line says so and nothing else happens (no sheet, no completion).
  void share(const std::shared_ptr<lmplatform::ViewController>& viewController,
             std::function<void()> completion);

  // Archives the Documents folder "voices" (on a global queue) as
  // "voices_<yyyy-MM-dd-HH_mm_ss>.zip" in the Documents folder and presents
  // the share sheet with it on the main thread. When the sheet finishes, on
  // the main thread: isSavingWav goes off; after a completed share the
  // recordings folder and then the archive are removed, after a cancelled or
  // failed one only the archive; then `completion(true)` after a completed
  // share, else `completion(false)`. When no archive could be made (no
  // folder, archive not written or not moved into place) nothing is removed,
  // no sheet is shown and `completion(false)` comes on the main thread.
  // Without a view controller nothing happens.
  void exportAudio(const std::shared_ptr<lmplatform::ViewController>& viewController,
                   std::function<void(bool exported)> completion);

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
  // Zips `folder` into the new file `destination` through a file
  // coordinator; reports the destination's path, or null when no archive was
  // made (the reason is printed). Called exactly once.
  static void zipFiles(const std::string& folder, const std::string& destination,
                       const std::function<void(const std::string* path)>& completion);
  const std::shared_ptr<lmplatform::DispatchQueue> log_queue_;
  std::vector<std::string> log_messages_;  // on log_queue_ only
  int64_t log_bytes_ = 0;                  // their sizes, on log_queue_ only
  std::atomic<bool> is_caching_{false};
  std::atomic<bool> is_saving_wav_{false};
};

// Logs `message` through the shared debugger with this file, function and
// line.
#define LMLog(message) LMVoiceChatDebugger::shared().log((message), __FILE__, __func__, __LINE__)
