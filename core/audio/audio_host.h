// What the audio path needs from the engine that owns it: the dialog
// policy's gates and state, the run-time dialog id and the host's event
// callback. The engine implements it; tests give a fake.
#pragma once

#include <cstdint>
#include <string>

namespace convsdk {

class ConvEvent;

class AudioPathHost {
 public:
  virtual ~AudioPathHost() = default;

  // The dialog policy's CheckAction (1 yes, 0 no); 0 while there is none.
  virtual int32_t AudioCheckAction(const std::string& action) = 0;
  // The dialog state (ConvDialogState); Idle while there is no policy.
  virtual int32_t AudioDialogState() = 0;
  // The name of the current session state for log lines ("Unknown" while
  // there is no policy).
  virtual std::string AudioSessionStateName() = 0;
  // The agent's dialog id of the moment (it arrives after the connect).
  virtual std::string AudioDialogId() = 0;
  // Hands `event` to the host's event callback on the calling thread
  // (nothing without a callback).
  virtual void AudioDeliverEvent(ConvEvent& event) = 0;
};

}  // namespace convsdk
