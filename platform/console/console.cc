/*
 * Sends each line to an installed callback or to standard output, choosing between them under one
 * process-wide mutex. Because the mutex is held through the write, replacing the sink waits for a
 * line in progress.
 */
#include "platform/console/console.h"

#include <cstdio>
#include <mutex>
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
  // Written by length, since a string_view need not end in a null byte.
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

}  // namespace console
}  // namespace lmplatform
