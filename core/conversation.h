// The entry object of the conversation core: the only object its host sees.
//
// The host creates it once with its two callbacks, connects it with the
// conversation configuration JSON, feeds it microphone and reference audio,
// agent messages, actions and update messages, disconnects it and finally
// destroys it. Every call is serialised by the object's mutex, so audio
// given during a connect waits until the connect has finished.
//
// Callbacks run on the core's threads or on the calling thread and must not
// call back into this object.
#pragma once

#include <cstdint>

#include "core/conv_types.h"

namespace convsdk {

class ConvEvent;

class Conversation {
 public:
  using EventCallback = void (*)(ConvEvent* event, void* user_data);
  using LogCallback = void (*)(ConvLogLevel level, const char* line, void* user_data);

  // Creates an instance. A null `user_data` is replaced by the new object
  // itself. A log callback is installed in the logger for the rest of the
  // process.
  static Conversation* CreateConversation(EventCallback event_callback, LogCallback log_callback,
                                          void* user_data);

  // Disconnects and destroys the object: 0, after which it must not be used;
  // 66 while a Connect runs (on any instance), nothing destroyed.
  int32_t DestroyConversation();

  int32_t Connect(const char* json);
  int32_t Disconnect();
  int32_t Interrupt();
  // 53 for a null pointer or a zero length. A timestamp of 0 stands for now.
  int32_t SendAudioData(const char* data, int32_t len, EncoderType encoder, uint64_t timestamp_ms);
  int32_t SendRefData(const char* data, int32_t len, uint64_t timestamp_ms);
  // A request-to-respond message {"type": ..., "text": ...}.
  int32_t SendResponseData(const char* json);
  // One agent message.
  int32_t GetResponse(const char* json);
  int32_t SetAction(ConvAction action);
  int32_t GetState(StateType type);
  int32_t UpdateMessage(const char* json);

  // Destroying the object directly disconnects a still-present connection.
  virtual ~Conversation();

  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

 protected:
  // Only CreateConversation makes one: every Conversation is the core's own
  // object, which holds the state behind this interface.
  Conversation();
};

}  // namespace convsdk
