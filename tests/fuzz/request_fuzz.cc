// libFuzzer target: the host's request-to-respond and update messages and
// the agent's messages as the dialog request channel takes them, connected,
// and the engine's own checks of the update message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config/dax_config.h"
#include "core/engine/conv_engine.h"
#include "core/event/conv_event.h"
#include "core/request/dax_audio_conv.h"
#include "core/runtime/log.h"

namespace {

class Host : public convsdk::DaxAudioConvHost {
 public:
  int32_t DaxConnectionState() override { return 1; }
  std::string DaxTaskId() override { return "task"; }
  std::string DaxDialogId() override { return "dialog"; }
  void DaxCallbackEventToUser(const convsdk::ConvEvent& event) override {
    (void)event.GetAllResponse();
  }
};

void OnListener(convsdk::ConvEvent* event, void*) {
  if (event != nullptr) (void)event->GetMsgType();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  convsdk::logsdk::Log::SetLogLevel(5);  // no console output
  static Host host;
  // A fresh channel per input: what one input stores does not pile up.
  convsdk::DaxAudioConv channel_object;
  convsdk::DaxAudioConvListener listener;
  listener.callback = OnListener;
  channel_object.Initialize(listener, convsdk::DaxConfig(), &host);
  convsdk::DaxAudioConv* channel = &channel_object;
  // No policy: the engine checks and copies, nothing runs the commands.
  static convsdk::ConvEngine* engine = new convsdk::ConvEngine(nullptr, nullptr, nullptr);
  const std::string text(reinterpret_cast<const char*>(data), size);
  channel->SendRequestToRespond(text);
  channel->SendAvatarStateChanged(text);
  channel->ParseAndPushResponse(text);
  channel->UpdateParameters(text);
  channel->UpdateCustomParameters(text);
  engine->UpdateMessage(text.c_str());
  engine->UpdateResponseData(text.c_str());
  return 0;
}
