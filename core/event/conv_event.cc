/*
 * Turns JSON envelopes, local failures, audio frames and sound levels into one copyable record.
 * For text, ParseResponse reads the header first, lets ParseMsgType map the name to type numbers,
 * and then reads the payload, part of which depends on that type. Type and sub type agree for
 * agent messages, while the core's own requests share the type RTCMessage and differ in the sub
 * type. UserBinary audio goes through AssignUserBinary, which also measures its level. A record
 * has no lock, and GetMsgTypeString writes to it, so sharing one between threads needs outside
 * locking.
 */
#include "core/event/conv_event.h"

#include <json/json.h>

#include "core/conv_types.h"
#include "core/event/json_text.h"
#include "core/runtime/data_utils.h"
#include "core/runtime/json_writer.h"
#include "core/runtime/log.h"
#include "core/runtime/text_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "ConvEvent";
constexpr const char* kUnknown = "Unknown";

// Silence as the level measurement reports it.
constexpr float kSilenceDb = -160.0f;
constexpr int kSilenceLevel = 0;

struct NameEntry {
  const char* name;
  int32_t type;
};

// Agent message names and the event type each one gives.
constexpr NameEntry kMessageNames[] = {
    {"Started", ConvEvent::kConversationStarted},
    {"Stopped", ConvEvent::kConversationCompleted},
    {"TaskFailed", ConvEvent::kConversationFailed},
    {"Error", ConvEvent::kConversationFailed},
    {"DialogStateChanged", ConvEvent::kDialogStateChanged},
    {"Binary", ConvEvent::kBinary},
    {"RequestAccepted", ConvEvent::kRequestAccepted},
    {"RequestDenied", ConvEvent::kRequestDenied},
    {"RespondingStarted", ConvEvent::kDataOutputStarted},
    {"RespondingEnded", ConvEvent::kDataOutputCompleted},
    {"SpeechContent", ConvEvent::kSpeechContent},
    {"RespondingContent", ConvEvent::kRespondingContent},
    {"UserBinary", ConvEvent::kUserBinary},
    {"RTCMessage", ConvEvent::kRTCMessage},
    {"SpeechBegin", ConvEvent::kSentenceBegin},
    {"SpeechEnded", ConvEvent::kSentenceEnd},
};

// The core's own dialog requests, recognised as RTCMessage sub types.
constexpr NameEntry kRequestNames[] = {
    {"Start", ConvEvent::kStart},
    {"Stop", ConvEvent::kStop},
    {"SendSpeech", ConvEvent::kSendSpeech},
    {"StopSpeech", ConvEvent::kStopSpeech},
    {"RequestToSpeak", ConvEvent::kRequestToSpeak},
    {"RequestToRespond", ConvEvent::kRequestToRespond},
    {"LocalRespondingStarted", ConvEvent::kLocalRespondingStarted},
    {"LocalRespondingEnded", ConvEvent::kLocalRespondingEnded},
    {"AvatarStateChanged", ConvEvent::kAvatarStateChanged},
};

// Type names indexed by type number; null where a number has no name.
constexpr const char* kTypeNames[] = {
    "ConversationFailed",      // 0
    nullptr,                   // 1
    "ConversationStarted",     // 2
    "ConversationCompleted",   // 3
    "SentenceBegin",           // 4
    "SentenceEnd",             // 5
    "DataOutputStarted",       // 6
    "DataOutputCompleted",     // 7
    "Binary",                  // 8
    "SoundLevel",              // 9
    "DialogStateChanged",      // 10
    "RequestAccepted",         // 11
    "RequestDenied",           // 12
    "VoiceRequestAccepted",    // 13
    "VoiceRequestDenied",      // 14
    "ConnectionDisconnected",  // 15
    "ConnectionConnected",     // 16
    "SpeechContent",           // 17
    "RespondingContent",       // 18
    "UserBinary",              // 19
    "RTCMessage",              // 20
    "Start",                   // 21
    "Stop",                    // 22
    "SendSpeech",              // 23
    "StopSpeech",              // 24
    "RequestToSpeak",          // 25
    "RequestToRespond",        // 26
    "LocalRespondingStarted",  // 27
    "LocalRespondingEnded",    // 28
    "AvatarStateChanged",      // 29
};
constexpr int kTypeNameCount = static_cast<int>(sizeof(kTypeNames) / sizeof(kTypeNames[0]));

// Null covers three cases: negative numbers, numbers past the table and the gap in it. With 30
// entries, 29 gives "AvatarStateChanged", while 1 and 30 give null.
const char* TypeName(int type) {
  if (type < 0 || type >= kTypeNameCount) return nullptr;
  return kTypeNames[type];
}

// Matching is case-sensitive, so "listening" gives 0. The numbers must stay in step with
// DialogStateText, which maps them back.
int DialogStateFromText(const std::string& state) {
  if (state == "Listening") return 1;
  if (state == "Responding") return 2;
  if (state == "Thinking") return 3;
  return 0;  // "Idle" and every other text
}

int InterruptionPolicyFromText(const std::string& policy) {
  if (policy == "Accept") return 1;
  if (policy == "Deny") return 2;
  if (policy == "Ask") return 3;
  return 0;
}

const char* DialogStateText(int state) {
  switch (state) {
    case 0: return "Idle";
    case 1: return "Listening";
    case 2: return "Responding";
    case 3: return "Thinking";
    default: return nullptr;
  }
}

}  // namespace

ConvEvent::ConvEvent() = default;

ConvEvent::ConvEvent(const std::string& response) : ConvEvent(response, std::string()) {}

ConvEvent::ConvEvent(const std::string& response, const std::string& task_id)
    : all_response_(response), task_id_(task_id) {
  // An unknown header name also leaves the type at 0, since ParseMsgType then changes nothing.
  ParseResponse(response);
}

ConvEvent::ConvEvent(const std::string& response, const std::string& error_message, int code)
    : ConvEvent(response, error_message, code, false) {}

// A boolean "terminate" in the payload replaces the argument, because parsing runs after the
// initialisers.
ConvEvent::ConvEvent(const std::string& response, const std::string& error_message, int code,
                     bool terminate)
    : all_response_(response), terminate_(terminate) {
  // The given message and code count only if parsing fails. Plain text "timeout" with an empty
  // message and code 7 gives type 0, error message "timeout" and status 7; with a JSON object both
  // arguments are ignored.
  if (!ParseResponse(response)) {
    msg_type_ = kConversationFailed;
    sub_msg_type_ = kConversationFailed;
    error_message_ = error_message.empty() ? response : error_message;
    if (code != 0) status_code_ = code;
  }
}

ConvEvent::ConvEvent(ConvEventType type) : msg_type_(type), sub_msg_type_(type) {}

ConvEvent::ConvEvent(ConvEventType type, const std::string& task_id, const std::string& dialog_id)
    : msg_type_(type), sub_msg_type_(type), task_id_(task_id) {
  if (!dialog_id.empty()) dialog_id_ = dialog_id;
}

ConvEvent::ConvEvent(const std::vector<uint8_t>& data, ConvEventType type, int sample_rate,
                     int channel_select)
    : msg_type_(type),
      sub_msg_type_(kBinary),
      binary_data_(data),
      sample_rate_(sample_rate == 0 ? kDefaultSampleRate : sample_rate),
      channel_select_(channel_select) {
  if (type != kUserBinary) return;
  // Null data means the bytes are already in binary_data_, so this call only sets the fields and
  // measures the level.
  AssignUserBinary(nullptr, 0, sample_rate, channel_select);
}

// Refilling a record keeps whatever is not set here, such as the task and dialog ids, from its
// earlier use. `data` must not point into binary_data_, which assign overwrites.
void ConvEvent::AssignUserBinary(const uint8_t* data, size_t size, int sample_rate,
                                 int channel_select) {
  msg_type_ = kUserBinary;
  sub_msg_type_ = kUserBinary;
  if (data != nullptr) binary_data_.assign(data, data + size);
  sample_rate_ = sample_rate == 0 ? kDefaultSampleRate : sample_rate;
  channel_select_ = channel_select;
  // Cleared first so that a refilled record cannot show the level of its previous frame when the
  // length check below returns early.
  sound_db_ = 0.0f;
  sound_level_ = 0;
  size = binary_data_.size();
  // Ten bytes leave a remainder of 2: the data is kept, but dB and level both stay at 0 instead of
  // taking the silence values.
  if (size % 4 != 0) return;  // a trailing partial frame: no level
  if (size == 0) {
    sound_db_ = kSilenceDb;
    sound_level_ = kSilenceLevel;
    return;
  }
  // The second 16-bit channel of interleaved stereo frames, gathered in a
  // buffer of this thread (made once per thread, reused frame after frame).
  thread_local std::vector<char> gathered;
  gathered.clear();
  gathered.reserve(size / 2);
  // Each 4-byte frame gives its last two bytes, in order: 8 input bytes yield those at 2, 3, 6 and
  // 7, that is two samples.
  for (size_t i = 0; i + 3 < size; i += 4) {
    gathered.push_back(static_cast<char>(binary_data_[i + 2]));
    gathered.push_back(static_cast<char>(binary_data_[i + 3]));
  }
  int level = kSilenceLevel;
  float db = kSilenceDb;
  DataUtils::CalSoundLevelInDB(gathered.data(), static_cast<int>(gathered.size()), &level, &db);
  sound_level_ = level;
  sound_db_ = db;
}

ConvEvent::ConvEvent(float db, int level, const std::string& dialog_id)
    : msg_type_(kSoundLevel), sub_msg_type_(kSoundLevel), sound_db_(db), sound_level_(level) {
  if (!dialog_id.empty()) dialog_id_ = dialog_id;
}

ConvEvent::ConvEvent(const ConvEvent& other) { CopyFrom(other); }

ConvEvent::ConvEvent(const ConvEvent& other, const std::string& task_id,
                     const std::string& dialog_id) {
  CopyFrom(other);
  if (!task_id.empty()) task_id_ = task_id;
  if (!dialog_id.empty()) dialog_id_ = dialog_id;
}

ConvEvent& ConvEvent::operator=(const ConvEvent& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

// A new field must be added here by hand or copies will lose it. msg_type_string_ is left out
// because GetMsgTypeString rebuilds it on each call.
void ConvEvent::CopyFrom(const ConvEvent& other) {
  status_code_ = other.status_code_;
  all_response_ = other.all_response_;
  error_message_ = other.error_message_;
  msg_type_ = other.msg_type_;
  sub_msg_type_ = other.sub_msg_type_;
  dialog_state_ = other.dialog_state_;
  interruption_policy_ = other.interruption_policy_;
  task_id_ = other.task_id_;
  dialog_id_ = other.dialog_id_;
  terminate_ = other.terminate_;
  binary_data_ = other.binary_data_;
  sound_db_ = other.sound_db_;
  sound_level_ = other.sound_level_;
  sample_rate_ = other.sample_rate_;
  channel_select_ = other.channel_select_;
}

bool ConvEvent::ParseResponse(const std::string& response) {
  Json::Value root;
  if (!JsonText::ParseObject(response, &root)) {
    CONV_LOGE(kTag, "Parsing invalid response: %s", TextUtils::Printable(response).c_str());
    return false;
  }

  const Json::Value& header = root["header"];
  if (header.isObject()) {
    std::string name;
    if (JsonText::GetString(header, "name", &name)) ParseMsgType(name);
    std::string dialog_id;
    // The second spelling is tried only when the first lookup fails. An empty id leaves the
    // earlier one in place.
    if (JsonText::GetString(header, "dialog_id", &dialog_id) ||
        JsonText::GetString(header, "dialogId", &dialog_id)) {
      if (!dialog_id.empty()) dialog_id_ = dialog_id;
    }
  }

  const Json::Value& payload = root["payload"];
  if (payload.isObject()) {
    const Json::Value& code = payload["error_code"];
    // A missing key reads as null and fails the type test, so status_code_ keeps its value; so
    // does an integer outside the int range, such as 3000000000.
    if (code.isInt()) status_code_ = code.asInt();
    std::string error_message;
    if (JsonText::GetString(payload, "error_message", &error_message)) {
      error_message_ = error_message;
    }
    const Json::Value& terminate = payload["terminate"];
    if (terminate.isBool()) terminate_ = terminate.asBool();
    if (msg_type_ == kDialogStateChanged) {
      std::string text;
      if (JsonText::GetString(payload, "state", &text)) dialog_state_ = DialogStateFromText(text);
      if (JsonText::GetString(payload, "interruption_policy", &text)) {
        interruption_policy_ = InterruptionPolicyFromText(text);
      }
    }
  }
  return true;
}

int ConvEvent::ParseMsgType(const std::string& name) {
  for (const NameEntry& entry : kMessageNames) {
    if (name == entry.name) {
      msg_type_ = entry.type;
      sub_msg_type_ = entry.type;
      return msg_type_;
    }
  }
  for (const NameEntry& entry : kRequestNames) {
    if (name == entry.name) {
      msg_type_ = entry.type;
      sub_msg_type_ = entry.type;
      CONV_LOGD(kTag, "Current sub_msg_type is %s", GetMsgTypeString(entry.type));
      // The type becomes the common wrapper and only the sub type tells requests apart: "Stop"
      // ends as type 20 with sub type 22.
      msg_type_ = kRTCMessage;
      return msg_type_;
    }
  }
  CONV_LOGE(kTag, "get invalid name %s !!!", name.c_str());
  return kInvalidMsgName;
}

// The pointer refers to msg_type_string_ and holds only until the next call on this record, so
// copy the name before asking for another.
const char* ConvEvent::GetMsgTypeString(int type) {
  msg_type_string_ = kUnknown;
  // For a wrapped request the default gives "RTCMessage"; pass GetSubMsgType() to get the
  // request's name.
  if (type < 0) type = msg_type_;
  const char* name = TypeName(type);
  if (name != nullptr) {
    msg_type_string_ = name;
  } else {
    CONV_LOGE(kTag, "invalid msg_type %d !!!", type);
  }
  return msg_type_string_.c_str();
}

void ConvEvent::SetMsgType(ConvEventType type) { msg_type_ = type; }

void ConvEvent::SetDialogStateChanged(int state) {
  if (msg_type_ != kDialogStateChanged || dialog_state_ == state) {
    CONV_LOGW(kTag, "current msg_type:%d, ori dialog state %d, new %d", msg_type_, dialog_state_,
              state);
    return;
  }
  Json::Value root;
  // The returns in this check and the next come before any change, so the text and dialog_state_
  // stay as they were.
  if (!JsonText::ParseObject(all_response_, &root) || !root["payload"].isObject()) {
    CONV_LOGW(kTag, "cannot find payload obj in root");
    return;
  }
  Json::Value payload = root["payload"];
  // This lookup adds a null "state" when there is none, but only to the local copy, which the
  // return discards.
  if (payload["state"].isNull()) {
    CONV_LOGW(kTag, "cannot find state obj in payload");
    return;
  }
  const char* text = DialogStateText(state);
  if (text != nullptr) {
    payload["state"] = text;
    root["payload"] = payload;
    // The whole text is serialised anew, so its spacing may differ from what arrived, and pointers
    // obtained earlier from GetAllResponse() no longer hold.
    all_response_ = JsonWriter::Fast(root);
  }
  CONV_LOGD(kTag, "change dialog state from %d to %d, new response:%s", dialog_state_, state,
            all_response_.c_str());
  dialog_state_ = state;
}

const char* ConvEvent::GetErrorMessage() const {
  // An "error_message" parsed for another type stays stored but hidden, and shows if SetMsgType
  // later makes the record type 0.
  return msg_type_ == kConversationFailed ? error_message_.c_str() : "";
}

const char* ConvEvent::GetBinaryDataInChar() const {
  // data() of an empty vector may or may not be null, hence the test. No terminating zero is added
  // to the bytes, so read them with GetBinaryDataSize().
  if (binary_data_.empty()) return nullptr;
  return reinterpret_cast<const char*>(binary_data_.data());
}

}  // namespace convsdk
