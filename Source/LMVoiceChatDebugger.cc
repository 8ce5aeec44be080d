/*
 * Builds one text line per log call, prints it and, while caching is on, keeps it in memory until
 * it is written out and offered in a share sheet; a second path does the same for a zip of the
 * voice recordings. The line cache and its byte count are touched only on one serial queue, so
 * they need no lock, while the two mode flags are atomics read from other threads. Both exports do
 * their file work on a global queue, go to the main thread for the sheet, and clean up only after
 * the sheet has reported back.
 */
#include "Source/LMVoiceChatDebugger.h"

#include <utility>

#include "Source/Base/LMDateFormatter.h"
#include "Source/Base/LMFoundationDefines.h"
#include "core/runtime/text_utils.h"
#include "platform/console/console.h"
#include "platform/dispatch/clock.h"
#include "platform/files/file_coordinator.h"
#include "platform/files/file_ops.h"
#include "platform/system/notification_center.h"
#include "platform/system/paths.h"

namespace console = lmplatform::console;

namespace {

constexpr const char* kLogTimePattern = "yyyy-MM-dd HH:mm:ss.SSS";
constexpr const char* kLogFileTimePattern = "yyyy-MM-dd HH_mm_ss.SSS";
constexpr const char* kArchiveTimePattern = "yyyy-MM-dd-HH_mm_ss";

// A failed removal is only printed, so the callers still go on to their completion.
void removeTemporary(const std::string& path) {
  if (auto error = lmplatform::files::removeItem(path)) {
    console::print("Failed to remove temporary file: " + error->description);
  }
}

// The part of `file` after its last "/", or all of it.
std::string fileName(const std::string& file) {
  // For "Source/a.cc" the slash is at 6, so the result starts at 7: "a.cc". A path ending in "/"
  // gives an empty name.
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

}  // namespace

// log() shortens its message but does not escape it, so callers have to pass outside text through
// here before building the message.
std::string LMVoiceChatDebugger::logValue(const std::string& text, size_t limit) {
  return convsdk::TextUtils::Printable(text, limit);
}

LMVoiceChatDebugger& LMVoiceChatDebugger::shared() {
  // Held by pointer so that no destructor runs at exit; queued blocks and the observer that
  // capture `this` stay valid until the process ends.
  static LMVoiceChatDebugger* instance = new LMVoiceChatDebugger();
  return *instance;
}

LMVoiceChatDebugger::LMVoiceChatDebugger()
    : log_queue_(lmplatform::SerialQueue::create("lumora.voicechat.log")) {
  // The observer runs on the posting thread; the instance is never released,
  // so the registration is never removed.
  lmplatform::NotificationCenter::defaultCenter().addObserver(
      lmplatform::kApplicationDidReceiveMemoryWarning, nullptr,
      [this](const lmplatform::Notification&) {
        // Emptying comes first: in the other order the warning's own line would be wiped from the
        // cache with the rest.
        onLogQueueSync([this] { removeAllLinesOnQueue(); });
        log("didReceiveMemoryWarningNotification", __FILE__, "init()", 45);
      });
}

void LMVoiceChatDebugger::log(const std::string& message, const std::string& file,
                              const std::string& function, int64_t line) {
  // Taken before the line is queued, so lines from different threads can sit in the cache slightly
  // out of time order.
  std::string text = LMDateFormatter::format(lmplatform::clock()->wallTime(), kLogTimePattern);
  text += ' ';
  text += tag;
  text += " - ";
  text += fileName(file);
  text += ' ';
  text += function;
  text += '.';
  text += std::to_string(line);
  text += " | ";
  // The limit covers the message alone; the prefix built above comes on top of it.
  text += convsdk::TextUtils::Shortened(message, messageLimit);

  // The flag is read once per call: a line already queued is still cached if caching is switched
  // off before the block runs.
  if (!isCaching()) {
    console::print(text);
    return;
  }
  log_queue_->async([this, text = std::move(text)]() mutable {
    console::print(text);
    // Must precede the push_back, which moves `text` away and leaves its size unspecified.
    log_bytes_ += static_cast<int64_t>(text.size());
    log_messages_.push_back(std::move(text));
    const int64_t count = static_cast<int64_t>(log_messages_.size());
    int64_t drop = 0;
    // With 50001 lines, drop = 2000 + 1 = 2001, which leaves 48000. Trimming below the limit means
    // the next 2000 lines need no trim by count.
    if (count > maxCapacity) drop = thresholdSize + (count - maxCapacity);
    // Works on a copy, less the lines already due to go by count, so the byte check below sees
    // only what would remain.
    int64_t bytes = log_bytes_;
    for (int64_t i = 0; i < drop; ++i) bytes -= static_cast<int64_t>(log_messages_[i].size());
    if (bytes > maxCacheBytes) {
      // The newest lines that fit the lower mark stay.
      while (drop < count && bytes > maxCacheBytes - thresholdBytes) {
        // Continues from the count trim's `drop`, so no line is subtracted twice; `drop < count`
        // keeps the index inside the vector.
        bytes -= static_cast<int64_t>(log_messages_[drop].size());
        ++drop;
      }
    }
    if (drop > 0) {
      // One erase for both trims, since each erase at the front shifts all the remaining lines.
      log_messages_.erase(log_messages_.begin(), log_messages_.begin() + drop);
      log_bytes_ = bytes;
    }
  });
}

std::vector<std::string> LMVoiceChatDebugger::cachedLines() {
  std::vector<std::string> copy;
  // Capturing `copy` by reference works because the call returns only after the task has run.
  onLogQueueSync([this, &copy] { copy = log_messages_; });
  return copy;
}

void LMVoiceChatDebugger::onLogQueueSync(const std::function<void()>& task) {
  if (log_queue_->isCurrent()) {
    task();
    return;
  }
  log_queue_->sync(task);
}

void LMVoiceChatDebugger::removeAllLinesOnQueue() {
  // Swapping with an empty vector gives the storage back; clear() would keep the capacity, which
  // is no help on a memory warning.
  std::vector<std::string>().swap(log_messages_);
  log_bytes_ = 0;
}

void LMVoiceChatDebugger::share(const std::shared_ptr<lmplatform::ViewController>& viewController,
                                std::function<void()> completion) {
  if (!viewController) return;
  // Copied before the background work starts, so the file ends with the lines submitted before
  // this call.
  std::vector<std::string> lines = cachedLines();
  lm_dispatch_global(
      [this, viewController, completion = std::move(completion), lines = std::move(lines)] {
        std::string text;
        for (const std::string& line : lines) {
          text += line;
          text += '\n';
        }
        const std::string path =
            lmplatform::paths::temporaryDirectory() + "/voiceChat_" +
            LMDateFormatter::format(lmplatform::clock()->wallTime(), kLogFileTimePattern) + ".log";
        // Returning here leaves the flag and the cache as they were, so a later call can still
        // export the same lines.
        if (auto error = lmplatform::files::writeFileAtomically(path, text, 0600)) {
          console::print("Error writing to log file: " + error->description);
          return;
        }
        lm_dispatch_main([this, viewController, completion, path] {
          lmplatform::presentShareSheet(viewController, {path},
                                        [this, completion, path](lmplatform::ShareOutcome) {
                                          lm_dispatch_main([this, completion, path] {
                                            // Off before emptying: the synchronous emptying waits
                                            // behind appends already queued and removes their
                                            // lines too. In the other order, lines logged between
                                            // the two steps would stay cached.
                                            setIsCaching(false);
                                            onLogQueueSync([this] { removeAllLinesOnQueue(); });
                                            removeTemporary(path);
                                            if (completion) completion();
                                          });
                                        });
        });
      });
}

void LMVoiceChatDebugger::exportAudio(
    const std::shared_ptr<lmplatform::ViewController>& viewController,
    std::function<void(bool exported)> completion) {
  if (!viewController) return;
  lm_dispatch_global([this, viewController, completion = std::move(completion)] {
    const std::string documents = lmplatform::paths::documentsDirectory();
    const std::string folder = documents + "/voices";
    const std::string archive =
        documents + "/voices_" +
        LMDateFormatter::format(lmplatform::clock()->wallTime(), kArchiveTimePattern) + ".zip";
    zipFiles(
        folder, archive,
        [this, viewController, completion, folder, archive](const std::string* path) {
          // `path` points at a string owned by the caller of this callback, so only the yes or no
          // is carried into the asynchronous block; `archive` is captured by value.
          const bool made = path != nullptr;
          lm_dispatch_main([this, viewController, completion, folder, archive, made] {
            if (!made) {
              // Nothing to show and nothing to clean up: the recordings stay.
              if (completion) completion(false);
              return;
            }
            lmplatform::presentShareSheet(
                viewController, {archive},
                [this, completion, folder, archive](lmplatform::ShareOutcome outcome) {
                  lm_dispatch_main([this, completion, folder, archive, outcome] {
                    setIsSavingWav(false);
                    const bool shared = outcome == lmplatform::ShareOutcome::kCompleted;
                    if (shared) {
                      // The recordings go only once they have been handed on.
                      if (auto error = lmplatform::files::removeItem(folder)) {
                        console::print("Failed to remove temporary file: " + error->description);
                      } else {
                        removeTemporary(archive);
                      }
                    } else {
                      removeTemporary(archive);
                    }
                    // Reports the sheet's outcome alone; a removal that failed above does not
                    // change it.
                    if (completion) completion(shared);
                  });
                });
          });
        });
  });
}

void LMVoiceChatDebugger::zipFiles(const std::string& folder, const std::string& destination,
                                   const std::function<void(const std::string* path)>& completion) {
  // The accessor captures locals by reference and `reported` is read right after the call, so this
  // relies on coordinateReading running the accessor before it returns.
  lmplatform::FileCoordinator coordinator;
  bool reported = false;
  auto error = coordinator.coordinateReading(
      folder, lmplatform::FileCoordinator::kReadingForUploading,
      [&](const std::string& temporaryArchive) {
        // Set before the move, so a failed move, which reports null itself, is not reported again
        // below.
        reported = true;
        if (auto moveError = lmplatform::files::moveItem(temporaryArchive, destination)) {
          console::print(moveError->description);
          completion(nullptr);
        } else {
          completion(&destination);
        }
      });
  // Reached with `reported` false only when the accessor never ran; this keeps the promise of
  // exactly one completion call, even if no error was returned.
  if (!reported) {
    if (error) console::print(error->description);
    completion(nullptr);
  }
}
