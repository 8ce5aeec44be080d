// The dialog policy object: construction, the listener of the request
// channel, the engine's pieces it works with, the audio buffers and the
// simulated Idle text.
#include "core/policy/mix_duplex_process_policy.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/audio/audio_engine.h"
#include "core/audio/audio_process_handler.h"
#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/policy/mix_duplex_policy_common.h"
#include "core/request/dax_audio_conv.h"
#include "core/runtime/log.h"

namespace convsdk {

using mix_duplex::BoolText;
using mix_duplex::kTag;

namespace {

// Appends the value as a quoted JSON string. Bytes from 0x20 up, apart from the quote and the
// backslash, are copied as they are, so UTF-8 text passes through unchanged.
void AppendJsonString(std::string* out, const std::string& value) {
  out->push_back('"');
  // The unsigned type matters: as a signed char, a UTF-8 byte above 0x7f would be negative and
  // fall under the control character test below.
  for (unsigned char c : value) {
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(c));
          out->append(buf);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

}  // namespace

// The channel passes the policy as an untyped pointer, so it has to be the very
// MixDuplexProcessPolicy pointer and the object must still be alive. Both pointers are checked
// before OnMessage takes the event by reference.
void MixDuplexPolicyOnMessage(ConvEvent* event, void* policy_ptr) {
  auto* policy = static_cast<MixDuplexProcessPolicy*>(policy_ptr);
  if (policy == nullptr) {
    CONV_LOGE(kTag, "conv_engine pointer in dax is null");
    return;
  }
  if (event == nullptr) return;
  policy->OnMessage(*event);
}

// ---------------------------------------------------------------------------

MixDuplexProcessPolicy::MixDuplexProcessPolicy(const PolicyParts& parts,
                                               bool enable_voice_interrupt)
    : ConvProcessPolicy(parts) {
  // Set in the body because these fields are inherited, and an initializer list can name only the
  // class's own members and its bases.
  enable_voice_interrupt_ = enable_voice_interrupt;
  interruption_policy_ = kInterruptionPolicyAsk;
  CONV_LOGD(kTag, "new MixDuplexProcessPolicy, enable_voice_interrupt:%s",
            BoolText(enable_voice_interrupt));
}

MixDuplexProcessPolicy::~MixDuplexProcessPolicy() { CloseAllRecordings(); }

// --- The engine's pieces -------------------------------------------------------

std::shared_ptr<AudioEngine> MixDuplexProcessPolicy::Audio() {
  // Null without an audio path or without an engine, so callers have to check. The shared pointer
  // keeps the engine alive while they use it.
  return parts_.audio ? parts_.audio->GetAudioEngine() : nullptr;
}

std::string MixDuplexProcessPolicy::TaskId() {
  return parts_.config != nullptr ? parts_.config->GetDaxConfig().GetTaskId() : std::string();
}

std::string MixDuplexProcessPolicy::DialogId() {
  return parts_.config != nullptr ? parts_.config->GetDialogId() : std::string();
}

int32_t MixDuplexProcessPolicy::ConvMode() {
  // Without a configuration the mode counts as duplex, so CheckTaskState treats the call as not
  // push-to-talk.
  return parts_.config != nullptr ? parts_.config->GetConvMode() : kModeMixDuplex;
}

void MixDuplexProcessPolicy::DeliverToHost(ConvEvent& event) {
  // The host gets the event by non-const reference and may change it; without a host the event is
  // dropped.
  if (parts_.host != nullptr) parts_.host->PolicyDeliverEvent(event);
}

// --- Audio buffers ---------------------------------------------------------

void MixDuplexProcessPolicy::ResetAudioBuffers(unsigned which) {
  if (parts_.audio) parts_.audio->ResetBuffers(which);
}

void MixDuplexProcessPolicy::ResetAllAudioBuffers() {
  ResetAudioBuffers(AudioProcessHandler::kAllBuffers);
}

AudioProcessHandler::BufferLevels MixDuplexProcessPolicy::GetRingbufLevels() {
  return parts_.audio ? parts_.audio->GetBufferLevels() : AudioProcessHandler::BufferLevels();
}

// --- Text helpers ----------------------------------------------------------

std::string MixDuplexProcessPolicy::BuildSimulatedIdleText(const std::string& task_id,
                                                           const std::string& id_key,
                                                           const std::string& dialog_id) {
  // Built by hand so that the order of the keys and the absence of blanks stay fixed. For "t1",
  // "dialog_id" and "d2" the payload part reads {"state":"Idle","dialog_id":"d2"}.
  std::string text =
      "{\"header\":{\"namespace\":\"Conversation\",\"name\":\"DialogStateChanged\","
      "\"request_id\":";
  AppendJsonString(&text, task_id);
  text += "},\"payload\":{\"state\":\"Idle\",";
  // The key is a parameter because the simulated events differ: an empty recognition uses
  // "session_id", a push-to-talk stop while muted uses "dialog_id".
  AppendJsonString(&text, id_key);
  text += ":";
  AppendJsonString(&text, dialog_id);
  text += "}}";
  return text;
}

}  // namespace convsdk
