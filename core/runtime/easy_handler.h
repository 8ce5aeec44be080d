// Base of every object that receives messages on a handler thread.
#pragma once

#include "core/runtime/easy_message.h"

namespace convsdk {

// Handlers are held by shared ownership; a looper keeps a shared reference
// to the handler of every queued message, so a handler lives at least until
// its queued messages are delivered or removed.
class EasyHandler {
 public:
  virtual ~EasyHandler();
  // Runs on the looper's own thread, one message at a time.
  virtual void HandleMessage(EasyMessage& message) = 0;
};

}  // namespace convsdk
