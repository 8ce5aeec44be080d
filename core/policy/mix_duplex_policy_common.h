// Shared by the source files of MixDuplexProcessPolicy (one per role: the
// object and its pieces, commands, gates, event pipeline, recordings, disk
// clean-up).
#pragma once

#include <chrono>

namespace convsdk {
namespace mix_duplex {

inline constexpr const char* kTag = "MixDuplexProcessPolicy";

inline const char* BoolText(bool value) { return value ? "true" : "false"; }

using SteadyClock = std::chrono::steady_clock;

}  // namespace mix_duplex
}  // namespace convsdk
