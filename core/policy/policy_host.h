// What the dialog policy is given by the engine that owns it.
#pragma once

#include <memory>

#include "core/request/dax_audio_conv.h"

namespace convsdk {

class AudioProcessHandler;
class ConvConfig;
class ConvEvent;

// The engine as the policy sees it: the host's event callback, and the host
// of the dialog request channel (the policy initialises the channel with
// it).
class PolicyHost : public DaxAudioConvHost {
 public:
  ~PolicyHost() override = default;

  // True when the host has an event callback.
  virtual bool PolicyHasEventCallback() = 0;
  // Hands `event` to the host's event callback on the calling thread.
  virtual void PolicyDeliverEvent(ConvEvent& event) = 0;
};

// The engine's pieces the policy works with; all outlive the policy.
struct PolicyParts {
  PolicyHost* host = nullptr;                  // the engine (not owned)
  ConvConfig* config = nullptr;                // the engine's configuration (not owned)
  DaxAudioConv* requests = nullptr;            // the dialog request channel (not owned)
  std::shared_ptr<AudioProcessHandler> audio;  // the audio path
};

}  // namespace convsdk
