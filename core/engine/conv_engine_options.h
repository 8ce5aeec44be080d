// Settings the entry object hands to every engine it makes: the time limits
// of the engine's waits, the echo canceller to drive and a hook that runs at
// the start of every command.
#pragma once

#include <cstdint>
#include <functional>

#include "core/audio/aec_port.h"
#include "core/runtime/easy_message.h"

namespace convsdk {

// Time limits of the engine's waits, in milliseconds.
struct ConvEngineTimeouts {
  int32_t init_ms = -1;  // negative: the configuration's init time-out (seconds)
  int32_t destroy_ms = 8000;
  int32_t connect_ms = 16000;
  int32_t start_ms = 14000;
  int32_t stop_ms = 8000;
  int32_t interrupt_ms = 8000;
  int32_t speech_ms = 8000;  // SetAction: push-to-talk start, stop and mute
  int32_t request_to_respond_ms = 8000;
  int32_t audio_release_ms = 1000;   // quit of "audio_process_thread"
  int32_t policy_release_ms = 4000;  // quit of "conv_policy_thread"
};

struct ConvEngineOptions {
  ConvEngineTimeouts timeouts;
  // Makes the echo canceller at every initialise (empty: the front end's).
  AecFactory aec_factory;
  // Runs on "conv_engine_thread" at the start of every command, under the
  // command lock (lets tests hold a command at a point of their choosing).
  // Empty: nothing.
  std::function<void(const EasyMessage&)> command_hook;
};

}  // namespace convsdk
