// libFuzzer target: a connected, listening conversation driven through the
// entry object by a sequence of operations read from the input:
//
//   [op][length low][length high][payload of length bytes] ...
//
//   op % 10: 0 GetResponse(payload as text), 1 SendResponseData(text),
//            2 UpdateMessage(text), 3 SendAudioData(payload),
//            4 SendRefData(payload), 5 SetAction(payload[0]),
//            6 SendAudioData of a size read from the payload (4 bytes:
//              below 64 KiB, or, when divisible by 8, just above the
//              transfer buffer),
//            7 many tiny writes (count from 2 payload bytes, size from the
//              third), 8 Interrupt, 9 GetState(payload[0]).
//
// The conversation lives across inputs; one that lost its connection is
// connected again first. Every answer must be a code of the core.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/conv_types.h"
#include "core/conversation.h"
#include "core/engine/conv_engine_options.h"
#include "core/event/conv_event.h"
#include "core/runtime/log.h"
#include "tests/support/core/agent_messages.h"
#include "tests/support/core/fake_aec.h"
#include "tests/support/core/seams.h"

namespace {

using convsdk::Conversation;

void OnEvent(convsdk::ConvEvent* event, void*) {
  if (event != nullptr) (void)event->GetAllResponse();
}

void CheckCode(int32_t code) {
  static const std::set<int32_t> known = {0,  11, 13, 50, 51, 53,  55,  56,  57,   58,
                                          63, 64, 65, 66, 67, 100, 142, 359, -201, -1};
  if (known.count(code) == 0) std::abort();  // a code the host cannot know
}

convsdk::test::FakeAecState& TheAec() {
  static convsdk::test::FakeAecState* aec = new convsdk::test::FakeAecState();
  return *aec;
}

Conversation* TheConversation() {
  static Conversation* conversation = [] {
    convsdk::test::FakeAecState& aec = TheAec();
    aec.echo = true;
    Conversation* c = Conversation::CreateConversation(&OnEvent, nullptr, nullptr);
    convsdk::ConvEngineOptions options;
    options.aec_factory = convsdk::test::FakeAecFactory(&aec);
    convsdk::TestAccess<Conversation>::SetEngineOptions(*c, options);
    // Its threads end before the process-wide objects they use do.
    std::atexit([] { TheConversation()->DestroyConversation(); });
    return c;
  }();
  return conversation;
}

void EnsureListening(Conversation* c) {
  if (c->GetState(convsdk::kStateTypeConnected) == 1 &&
      c->GetState(convsdk::kStateTypeDialog) == convsdk::kConvDialogListening) {
    return;
  }
  c->Disconnect();
  c->Connect("{\"log_level\":5}");
  c->GetResponse(convsdk::test::StartedMessage("fuzz").c_str());
  c->GetResponse(convsdk::test::DialogStateMessage("Listening").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  convsdk::logsdk::Log::SetLogLevel(5);  // no console output
  Conversation* c = TheConversation();
  TheAec().ClearCalls();  // what the stand-in records does not pile up
  EnsureListening(c);
  static std::vector<char> big(600000, 5);
  size_t pos = 0;
  int ops = 0;
  while (pos < size && ops++ < 64) {
    const int op = data[pos++] % 10;
    size_t length = 0;
    if (pos + 2 <= size) {
      length = static_cast<size_t>(data[pos]) | (static_cast<size_t>(data[pos + 1]) << 8);
      pos += 2;
    }
    length = std::min(length, size - pos);
    const uint8_t* payload = data + pos;
    pos += length;
    const std::string text(reinterpret_cast<const char*>(payload), length);
    switch (op) {
      case 0: CheckCode(c->GetResponse(text.c_str())); break;
      case 1: CheckCode(c->SendResponseData(text.c_str())); break;
      case 2: CheckCode(c->UpdateMessage(text.c_str())); break;
      case 3:
        CheckCode(c->SendAudioData(reinterpret_cast<const char*>(payload),
                                   static_cast<int32_t>(length), convsdk::kEncoderPcm, 0));
        break;
      case 4:
        CheckCode(c->SendRefData(reinterpret_cast<const char*>(payload),
                                 static_cast<int32_t>(length), 0));
        break;
      case 5:
        CheckCode(c->SetAction(static_cast<convsdk::ConvAction>(length > 0 ? payload[0] % 16 : 0)));
        break;
      case 6: {
        // Mostly sizes the transfer buffer takes; one in eight beyond it.
        uint32_t n = 0;
        std::memcpy(&n, payload, std::min<size_t>(length, 4));
        n = n % 8 == 0 ? 512000 + n % 1024 : n % 65536;
        CheckCode(c->SendAudioData(big.data(), static_cast<int32_t>(n), convsdk::kEncoderPcm, 0));
        break;
      }
      case 7: {
        const int count = length >= 2 ? (payload[0] | (payload[1] << 8)) % 2048 : 0;
        const int each = length >= 3 ? payload[2] % 8 + 1 : 1;
        for (int i = 0; i < count; ++i) {
          CheckCode(c->SendAudioData(big.data(), each, convsdk::kEncoderPcm, 0));
        }
        break;
      }
      case 8: CheckCode(c->Interrupt()); break;
      default:
        (void)c->GetState(static_cast<convsdk::StateType>(length > 0 ? payload[0] % 8 : 0));
        break;
    }
  }
  return 0;
}
