// Implementation behind Conversation: keeps the configuration, sets up the
// debug log at each connect and creates a fresh ConvEngine for every connect
// (deleted at every disconnect).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/engine/conv_engine.h"

namespace convsdk {

class ConvEvent;

class ConversationImpl {
 public:
  using EventCallback = void (*)(ConvEvent* event, void* user_data);
  using LogCallback = void (*)(ConvLogLevel level, const char* line, void* user_data);

  ConversationImpl(EventCallback event_callback, LogCallback log_callback, void* user_data);
  ~ConversationImpl();
  ConversationImpl(const ConversationImpl&) = delete;
  ConversationImpl& operator=(const ConversationImpl&) = delete;

  int32_t Connect(const char* json);
  int32_t Disconnect();
  int32_t Interrupt();
  int32_t SendAudioData(const char* data, int32_t len, uint64_t timestamp_ms);
  int32_t SendRefData(const char* data, int32_t len, uint64_t timestamp_ms);
  int32_t SendResponseData(const char* json);
  int32_t GetResponse(const char* json);
  int32_t SetAction(ConvAction action);
  int32_t GetState(StateType type);
  int32_t UpdateMessage(const char* json);
  int32_t DestroyConversation();

  void SetEngineOptions(const ConvEngineOptions& options);

  // "MicStarted" ... "PullOutHeadphones" for 0-13, else "Unknown" (logged).
  static const char* GetConvActionStr(int32_t action);

  void* user_data() const { return user_data_; }

 private:
  // Destroys the current engine (its threads end first).
  void DestroyEngineLocked();
  // Runs `body` with the engine under the implementation mutex; without an
  // engine logs "ConvEngine is not created, skip <operation>." and returns 0.
  template <typename Body>
  int32_t WithEngine(const char* operation, Body&& body);
  // WithEngine for an operation that hands a JSON text to the engine's
  // `take`: a null text logs "Parameters is invalid." and returns 53.
  int32_t WithEngineText(const char* operation, const char* json,
                         int32_t (ConvEngine::*take)(const char*));

  EventCallback event_callback_;
  LogCallback log_callback_;
  std::unique_ptr<ConvEngine> engine_;
  ConvConfig config_;
  std::mutex mutex_;
  void* user_data_;
  ConvEngineOptions engine_options_;
};

}  // namespace convsdk
