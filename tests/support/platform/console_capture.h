// Captures the console in tests: every line printed while the object lives
// is collected instead of printed, then the previous sink is back.
//
//   lmplatform::console::ScopedCapture capture;
//   lmplatform::console::print("[RTC] SDK version: 1.0");
//   EXPECT_EQ(capture.lines().back(), "[RTC] SDK version: 1.0");
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/console.h"

namespace lmplatform {
namespace console {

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
