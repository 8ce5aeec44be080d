// A host of the conversation core that sees nothing but the installed public
// headers: it connects, hands in the agent's Started reply, waits for the
// core to report the conversation started, sends a little microphone audio
// and disconnects.
//
// Usage: install_consumer <workspace>   (the folder holding "mindaes.bin")
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/conv_types.h"
#include "core/conversation.h"
#include "core/event/conv_event.h"

namespace {

// Runs one conversation from creation to destruction and turns the outcome into the exit status: 0
// if the checked steps succeed, 1 on failure, 2 for a wrong argument count. OnEvent records what
// the core reports in Host under its mutex and wakes main, which waits there for the start. Host
// sits on main's stack and travels as the user pointer, so it has to outlive the conversation.
struct Host {
  std::mutex mutex;
  std::condition_variable cond;
  bool started = false;
  int requests = 0;

  static void OnEvent(convsdk::ConvEvent* event, void* user) {
    auto* host = static_cast<Host*>(user);
    std::lock_guard<std::mutex> lock(host->mutex);
    if (event->GetMsgType() == convsdk::ConvEvent::kConversationStarted) host->started = true;
    if (event->GetMsgType() == convsdk::ConvEvent::kRTCMessage) ++host->requests;
    host->cond.notify_all();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <workspace>\n", argv[0]);
    return 2;
  }
  Host host;
  convsdk::Conversation* conversation =
      convsdk::Conversation::CreateConversation(&Host::OnEvent, nullptr, &host);
  if (conversation == nullptr) return 1;

  const std::string config = "{\"mode\":\"duplex\",\"log_level\":\"error\",\"workspace\":\"" +
                             std::string(argv[1]) + "\"}";
  int32_t ret = conversation->Connect(config.c_str());
  if (ret != convsdk::kConvSuccess) {
    std::fprintf(stderr, "install_consumer: connect failed: %d\n", ret);
    // The conversation exists even when connecting fails, so this early exit has to destroy it
    // too.
    conversation->DestroyConversation();
    return 1;
  }
  // A failure here does not return early; ret is kept for the final check so that the shutdown
  // below still runs.
  ret = conversation->GetResponse(
      "{\"header\":{\"name\":\"Started\",\"dialog_id\":\"consumer\"},\"payload\":{}}");
  bool started = false;
  {
    std::unique_lock<std::mutex> lock(host.mutex);
    // The predicate is tested before sleeping, so a start reported before this wait is not missed.
    // After 10 seconds without one it yields false and main carries on to the summary.
    started = host.cond.wait_for(lock, std::chrono::seconds(10), [&] { return host.started; });
  }
  const std::vector<char> pcm(640, 0);
  const int32_t sent = conversation->SendAudioData(pcm.data(), static_cast<int32_t>(pcm.size()),
                                                   convsdk::kEncoderPcm, 0);
  // Read before Disconnect, since the final check expects 1.
  const int32_t connected = conversation->GetState(convsdk::kStateTypeConnected);
  const int32_t stopped = conversation->Disconnect();
  const int32_t destroyed = conversation->DestroyConversation();

  std::printf(
      "install_consumer: started %s, requests %d, connected %d, send %d, disconnect %d, "
      "destroy %d\n",
      started ? "yes" : "no", host.requests, connected, sent, stopped, destroyed);
  // ret now holds the GetResponse result, and at least one kRTCMessage event must have arrived.
  const bool ok = ret == 0 && started && host.requests >= 1 && connected == 1 && sent == 0 &&
                  stopped == 0 && destroyed == 0;
  return ok ? 0 : 1;
}
