// Handler of "conv_engine_thread": runs the engine's commands one at a time.
//
// HandleMessage holds the engine's cv_lock_ for the whole of every command,
// starts it with handler_result_ 0 and ConvEngine::RunCommandHook, and ends
// it with ConvEngine::FinishCommand, which stores handler_result_, hands the
// result to the command's waiter (matched by the message's param3) and
// notifies the command's condition. Each command has its own method.
// HandleConvCmdDestroy may also run on the calling thread after the engine
// thread has ended (ConvEngine's teardown), so it must not rely on running
// on "conv_engine_thread".
#pragma once

#include <cstdint>

#include "core/runtime/easy_handler.h"
#include "core/runtime/easy_message.h"

namespace convsdk {

class ConvEngine;

class ConvEngineHandler : public EasyHandler {
 public:
  explicit ConvEngineHandler(ConvEngine* engine);
  ~ConvEngineHandler() override;

  void HandleMessage(EasyMessage& message) override;
  // The work of one command; its result.
  int32_t Dispatch(EasyMessage& message);

  int32_t HandleConvCmdInit(EasyMessage& message);
  int32_t HandleConvCmdDestroy(EasyMessage& message);
  int32_t HandleConvCmdConnect(EasyMessage& message);
  int32_t HandleConvCmdStart(EasyMessage& message);
  int32_t HandleConvCmdStop(EasyMessage& message);
  int32_t HandleConvCmdSendHumanSpeech(EasyMessage& message);
  int32_t HandleConvCmdStopHumanSpeech(EasyMessage& message);
  int32_t HandleConvCmdHumanRequestToSpeak(EasyMessage& message);
  int32_t HandleConvCmdHumanListeningStarted(EasyMessage& message);
  int32_t HandleConvCmdHumanListeningEnded(EasyMessage& message);
  int32_t HandleConvCmdPushData(EasyMessage& message);
  int32_t HandleConvCmdPushRef(EasyMessage& message);
  int32_t HandleConvCmdAvatarStateChanged(EasyMessage& message);
  int32_t HandleConvCmdUpdateDaxParameters(EasyMessage& message);
  int32_t HandleConvCmdUpdateCustomDaxParameters(EasyMessage& message);
  int32_t HandleConvCmdRequestToRespond(EasyMessage& message);
  int32_t HandleConvCmdTriggerAecApplyScale(EasyMessage& message);
  int32_t HandleConvCmdGetResponse(EasyMessage& message);

 private:
  ConvEngine* engine_;  // not owned: the engine owns this handler
};

}  // namespace convsdk
