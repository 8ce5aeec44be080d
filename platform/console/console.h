// The console: one line of text at a time, to standard output by default.
//
// Lines are written whole (one lock around each write), so lines of several
// threads never mix. A host may redirect them with a sink:
//
//   lmplatform::console::setSink([](const std::string& line) { log(line); });
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

}  // namespace console
}  // namespace lmplatform
