// Test seam of the logger: captures its console and host-callback output and
// puts its process-wide state back to its initial values on construction and
// destruction.
//
//   convsdk::logsdk::LogCapture capture;          // console only
//   capture.InstallHost(convsdk::logsdk::kLogLevelVerbose);  // and every host line
//   ... code that logs ...
//   EXPECT_TRUE(capture.HostContains("create a new task_id"));
#pragma once

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/log.h"

namespace convsdk {
namespace logsdk {

class LogCapture {
 public:
  LogCapture() {
    Log::ResetState();
    console_ = tmpfile();
    Log::SetConsole(console_);
  }
  ~LogCapture() {
    Log::ResetState();
    if (console_ != nullptr) fclose(console_);
  }

  // Puts the logger's process-wide state back to its initial values.
  static void ResetLogger() { Log::ResetState(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Installs the capturing host callback with the given threshold.
  void InstallHost(int32_t handler_level) {
    Log::InitEventTrackLog(&LogCapture::OnLine, handler_level, this);
  }

  // Everything written to the console so far.
  std::string ConsoleText() {
    std::string text;
    if (console_ == nullptr) return text;
    std::lock_guard<std::mutex> lock(Log::instance());
    fflush(console_);
    long end = ftell(console_);
    rewind(console_);
    text.resize(end > 0 ? static_cast<size_t>(end) : 0);
    if (!text.empty()) text.resize(fread(&text[0], 1, text.size(), console_));
    fseek(console_, 0, SEEK_END);
    return text;
  }

  std::vector<std::pair<ConvLogLevel, std::string>> HostLines() {
    std::lock_guard<std::mutex> lock(host_mutex_);
    return host_lines_;
  }

  bool HostContains(const std::string& part) {
    for (const auto& line : HostLines()) {
      if (line.second.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // True when some host line ends with `tail` (nothing logged after it).
  bool HostEndsWith(const std::string& tail) {
    for (const auto& line : HostLines()) {
      const std::string& text = line.second;
      if (text.size() >= tail.size() &&
          text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
        return true;
      }
    }
    return false;
  }

  bool ConsoleContains(const std::string& part) {
    return ConsoleText().find(part) != std::string::npos;
  }

  void ClearConsole() {
    if (console_ == nullptr) return;
    std::lock_guard<std::mutex> lock(Log::instance());
    fflush(console_);
    if (ftruncate(fileno(console_), 0) != 0) return;
    rewind(console_);
  }

  void ClearHost() {
    std::lock_guard<std::mutex> lock(host_mutex_);
    host_lines_.clear();
  }

 private:
  static void OnLine(ConvLogLevel level, const char* line, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->host_mutex_);
    self->host_lines_.emplace_back(level, line != nullptr ? line : "");
  }

  FILE* console_ = nullptr;
  std::mutex host_mutex_;
  std::vector<std::pair<ConvLogLevel, std::string>> host_lines_;
};

}  // namespace logsdk
}  // namespace convsdk
