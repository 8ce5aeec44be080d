// libFuzzer target: the event record made from an agent message or request
// text, read back through every getter, copied, retyped and rewritten.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/event/conv_event.h"
#include "core/runtime/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  convsdk::logsdk::Log::SetLogLevel(5);  // no console output
  const std::string text(reinterpret_cast<const char*>(data), size);
  convsdk::ConvEvent event(text, "task");
  convsdk::ConvEvent failed(text, "local failure", 51, size % 2 == 0);
  for (convsdk::ConvEvent* e : {&event, &failed}) {
    (void)e->GetStatusCode();
    (void)e->GetAllResponse();
    (void)e->GetErrorMessage();
    (void)e->GetDialogId();
    (void)e->GetTaskId();
    (void)e->GetTerminate();
    (void)e->GetMsgTypeString(-1);
    (void)e->GetDialogStateChanged();
    (void)e->GetInterruptionPolicy();
    convsdk::ConvEvent copy(*e, "task-2", "dialog-2");
    copy.SetDialogStateChanged(static_cast<int>(size % 4));
    (void)copy.GetAllResponse();
  }
  // Audio records: any length, any bytes.
  std::vector<uint8_t> bytes(data, data + size);
  convsdk::ConvEvent audio(bytes, convsdk::ConvEvent::kUserBinary, 0, 2);
  (void)audio.GetSoundLevel();
  (void)event.ParseMsgType(text);
  return 0;
}
