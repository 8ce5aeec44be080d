// The console: one line of text at a time, to standard output by default.
//
// Lines are written whole (one lock around each write), so lines of several
// threads never mix. Tests redirect them with a sink or capture them:
//
//   lmplatform::console::ScopedCapture capture;
//   lmplatform::console::print("[RTC] SDK version: 1.0");
//   EXPECT_EQ(capture.lines().back(), "[RTC] SDK version: 1.0");
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lmplatform {
namespace console {

// Receives each line without its line break.
using Sink = std::function<void(const std::string& line)>;

// Writes `line` and a line break to the current sink.
void print(std::string_view line);

// Replaces the sink; an empty sink restores standard output. Returns the
// previous sink (empty for standard output). The sink runs under the console
// lock and must not print itself.
Sink setSink(Sink sink);

// Collects every printed line for the object's lifetime (instead of printing
// it), then restores the previous sink.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<std::string> lines() const;
  // Whether some line contains `text`.
  bool contains(std::string_view text) const;
  void clear();

 private:
  struct Lines {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> lines_;
  Sink previous_;
};

}  // namespace console
}  // namespace lmplatform
