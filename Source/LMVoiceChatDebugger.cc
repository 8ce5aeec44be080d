#include "Source/LMVoiceChatDebugger.h"

#include <utility>

#include "Source/Base/LMDateFormatter.h"
#include "platform/dispatch/clock.h"
#include "platform/system/console.h"
#include "platform/system/notification_center.h"

namespace console = lmplatform::console;

namespace {

constexpr const char* kLogTimePattern = "yyyy-MM-dd HH:mm:ss.SSS";

// The part of `file` after its last "/", or all of it.
std::string fileName(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

}  // namespace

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
  text += message;

  if (!isCaching()) {
    console::print(text);
    return;
  }
  log_queue_->async([this, text = std::move(text)]() mutable {
    console::print(text);
    log_messages_.push_back(std::move(text));
    const int64_t count = static_cast<int64_t>(log_messages_.size());
    if (count > maxCapacity) {
      const int64_t drop = thresholdSize + (count - maxCapacity);
      log_messages_.erase(log_messages_.begin(), log_messages_.begin() + drop);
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
}
