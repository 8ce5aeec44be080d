// The object behind every Conversation the core hands out: the state of the
// entry object (the mutex serialising its calls and the implementation) and
// the process-wide statics of all instances.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/conversation.h"
#include "core/engine/conv_engine_options.h"
#include "core/entry/conversation_impl.h"

namespace convsdk {

class ConversationObject final : public Conversation {
 public:
  // Every Conversation is one (CreateConversation makes nothing else).
  static ConversationObject& Of(Conversation& conversation) {
    return static_cast<ConversationObject&>(conversation);
  }

  ConversationObject() = default;
  // Disconnects a still-present connection and destroys the implementation.
  ~ConversationObject() override;

  // Settings (time limits, echo canceller, command hook) for the engines of
  // later connects.
  void SetEngineOptions(const ConvEngineOptions& options);

  std::mutex mutex_;
  std::unique_ptr<ConversationImpl> impl_;

  // Serialises creation and destruction of all instances.
  static std::mutex instances_lock_;
  // Set while any Connect runs.
  static std::atomic<bool> connecting_flag_;
};

}  // namespace convsdk
