/*
 * Swaps the console's sink for one that appends each line to a mutex-guarded list, which the
 * readers lock as well.
 */
#include "tests/support/platform/console_capture.h"

#include <utility>

namespace lmplatform {
namespace console {

ScopedCapture::ScopedCapture() : lines_(std::make_shared<Lines>()) {
  // The sink shares ownership of the list instead of using `this`, so the list lives as long as
  // either does.
  std::shared_ptr<Lines> lines = lines_;
  previous_ = setSink([lines](const std::string& line) {
    std::lock_guard<std::mutex> lock(lines->mutex);
    lines->lines.push_back(line);
  });
}

// Nested captures must end in reverse order, as each restores the sink it found.
ScopedCapture::~ScopedCapture() { setSink(std::move(previous_)); }

std::vector<std::string> ScopedCapture::lines() const {
  std::lock_guard<std::mutex> lock(lines_->mutex);
  return lines_->lines;
}

bool ScopedCapture::contains(std::string_view text) const {
  std::lock_guard<std::mutex> lock(lines_->mutex);
  for (const std::string& line : lines_->lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void ScopedCapture::clear() {
  std::lock_guard<std::mutex> lock(lines_->mutex);
  lines_->lines.clear();
}

}  // namespace console
}  // namespace lmplatform
