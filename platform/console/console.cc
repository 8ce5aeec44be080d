#include "platform/console/console.h"

#include <cstdio>
#include <memory>
#include <utility>

namespace lmplatform {
namespace console {
namespace {

struct ConsoleGlobals {
  std::mutex mutex;  // held while a line is written
  Sink sink;
};

ConsoleGlobals& globals() {
  static ConsoleGlobals* g = new ConsoleGlobals();  // lives for the whole process
  return *g;
}

}  // namespace

void print(std::string_view line) {
  ConsoleGlobals& g = globals();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.sink) {
    g.sink(std::string(line));
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Sink setSink(Sink sink) {
  ConsoleGlobals& g = globals();
  std::lock_guard<std::mutex> lock(g.mutex);
  Sink previous = std::move(g.sink);
  g.sink = std::move(sink);
  return previous;
}

ScopedCapture::ScopedCapture() : lines_(std::make_shared<Lines>()) {
  std::shared_ptr<Lines> lines = lines_;
  previous_ = setSink([lines](const std::string& line) {
    std::lock_guard<std::mutex> lock(lines->mutex);
    lines->lines.push_back(line);
  });
}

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
