#include "Source/LMVoiceChatDebugger.h"

#include <utility>

#include "Source/Base/LMDateFormatter.h"
#include "Source/Base/LMFoundationDefines.h"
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

void removeTemporary(const std::string& path) {
  if (auto error = lmplatform::files::removeItem(path)) {
    console::print("Failed to remove temporary file: " + error->description);
  }
}

// The part of `file` after its last "/", or all of it.
std::string fileName(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// `text` cut to at most `limit` bytes, not inside a UTF-8 sequence, with
// the note; unchanged when it fits.
std::string shortened(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "... [shortened, " + std::to_string(text.size()) + " bytes in all]";
}

}  // namespace

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (no overlong
// form, no surrogate, nothing above U+10FFFF), 0 when there is none.
size_t sequenceLength(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char c = at(0);
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string LMVoiceChatDebugger::logValue(const std::string& text, size_t limit) {
  const std::string cut = shortened(text, limit);
  std::string out;
  out.reserve(cut.size());
  static const char kHex[] = "0123456789ABCDEF";
  auto escape = [&](const char* prefix, unsigned char c) {
    out += prefix;
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  for (size_t i = 0; i < cut.size();) {
    const auto c = static_cast<unsigned char>(cut[i]);
    if (c >= 0x80) {
      const size_t n = sequenceLength(cut, i);
      if (n == 0) {
        escape("\\x", c);  // not UTF-8: a lone byte a terminal might take as C1
        ++i;
      } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(cut[i + 1]) <= 0x9F) {
        // U+0080 to U+009F: C1 controls (a terminal takes U+009B as CSI).
        escape("\\u00", static_cast<unsigned char>(cut[i + 1]));
        i += 2;
      } else {
        out.append(cut, i, n);
        i += n;
      }
      continue;
    }
    ++i;
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: escape("\\x", c);
    }
  }
  return out;
}

LMVoiceChatDebugger& LMVoiceChatDebugger::shared() {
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
        onLogQueueSync([this] { removeAllLinesOnQueue(); });
        log("didReceiveMemoryWarningNotification", __FILE__, "init()", 45);
      });
}

void LMVoiceChatDebugger::log(const std::string& message, const std::string& file,
                              const std::string& function, int64_t line) {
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
  text += shortened(message, messageLimit);

  if (!isCaching()) {
    console::print(text);
    return;
  }
  log_queue_->async([this, text = std::move(text)]() mutable {
    console::print(text);
    log_bytes_ += static_cast<int64_t>(text.size());
    log_messages_.push_back(std::move(text));
    const int64_t count = static_cast<int64_t>(log_messages_.size());
    int64_t drop = 0;
    if (count > maxCapacity) drop = thresholdSize + (count - maxCapacity);
    int64_t bytes = log_bytes_;
    for (int64_t i = 0; i < drop; ++i) bytes -= static_cast<int64_t>(log_messages_[i].size());
    if (bytes > maxCacheBytes) {
      // The newest lines that fit the lower mark stay.
      while (drop < count && bytes > maxCacheBytes - thresholdBytes) {
        bytes -= static_cast<int64_t>(log_messages_[drop].size());
        ++drop;
      }
    }
    if (drop > 0) {
      log_messages_.erase(log_messages_.begin(), log_messages_.begin() + drop);
      log_bytes_ = bytes;
    }
  });
}

std::vector<std::string> LMVoiceChatDebugger::cachedLines() {
  std::vector<std::string> copy;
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
  std::vector<std::string>().swap(log_messages_);
  log_bytes_ = 0;
}

void LMVoiceChatDebugger::share(const std::shared_ptr<lmplatform::ViewController>& viewController,
                                std::function<void()> completion) {
  if (!viewController) return;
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
        if (auto error = lmplatform::files::writeFileAtomically(path, text, 0600)) {
          console::print("Error writing to log file: " + error->description);
          return;
        }
        lm_dispatch_main([this, viewController, completion, path] {
          lmplatform::presentShareSheet(viewController, {path},
                                        [this, completion, path](lmplatform::ShareOutcome) {
                                          lm_dispatch_main([this, completion, path] {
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
                    if (completion) completion(shared);
                  });
                });
          });
        });
  });
}

void LMVoiceChatDebugger::zipFiles(const std::string& folder, const std::string& destination,
                                   const std::function<void(const std::string* path)>& completion) {
  lmplatform::FileCoordinator coordinator;
  bool reported = false;
  auto error = coordinator.coordinateReading(
      folder, lmplatform::FileCoordinator::kReadingForUploading,
      [&](const std::string& temporaryArchive) {
        reported = true;
        if (auto moveError = lmplatform::files::moveItem(temporaryArchive, destination)) {
          console::print(moveError->description);
          completion(nullptr);
        } else {
          completion(&destination);
        }
      });
  if (!reported) {
    if (error) console::print(error->description);
    completion(nullptr);
  }
}
