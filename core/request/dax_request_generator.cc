/*
 * Builds the JSON text of the dialog requests from values stored beforehand. The setters only fill
 * members; a Get...Command or Get...Event call then assembles a payload and passes it to
 * WriteRequest, which adds a header with a new request id, applies the custom rule to Start and
 * Stop, and serialises the result. Stored values stay set from one request to the next, so a value
 * has to be set before the first request that should carry it. Of the stored members, writing a
 * request changes just the request id.
 */
#include "core/request/dax_request_generator.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/runtime/json_writer.h"
#include "core/runtime/log.h"
#include "core/runtime/random_utils.h"

namespace convsdk {

namespace {
constexpr const char* kTag = "DaxRequestGenerator";
}  // namespace

DaxRequestGenerator::DaxRequestGenerator() = default;
DaxRequestGenerator::~DaxRequestGenerator() = default;

bool DaxRequestGenerator::ParseLeadingInt(const char* text, int32_t* out) {
  if (text == nullptr) return false;
  // strtol reports overflow through errno and does not clear it on success, so a stale ERANGE from
  // an earlier call would make a valid number look out of range.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Both tests are needed. Where long has 64 bits, 99999999999 parses without ERANGE and only the
  // comparison refuses it; where long has 32 bits, only ERANGE can. A refusal leaves *out
  // untouched.
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  if (out != nullptr) *out = static_cast<int32_t>(value);  // 0 without digits, as atoi
  return true;
}

int32_t DaxRequestGenerator::SetParam(const char* key, const char* value) {
  // Checked before the conversion, because building a std::string from a null pointer is
  // undefined.
  if (value == nullptr) return -1;
  return SetParam(key, std::string(value));
}

int32_t DaxRequestGenerator::SetParam(const char* key, const std::string& value) {
  if (key == nullptr) return -1;
  // Pairs a key with a pointer to member, so a single loop serves the text parameters and a new
  // one needs just another row.
  struct TextKey {
    const char* key;
    std::string DaxRequestGenerator::*member;
  };
  static const TextKey kTextKeys[] = {
      {"RequestId", &DaxRequestGenerator::request_id_},
      {"NameSpace", &DaxRequestGenerator::name_space_},
      {"Name", &DaxRequestGenerator::name_},
      {"DialogId", &DaxRequestGenerator::dialog_id_},
      {"UserAgent", &DaxRequestGenerator::user_agent_},
      {"SdkVersion", &DaxRequestGenerator::sdk_version_},
      {"DeviceId", &DaxRequestGenerator::device_id_},
      {"Mode", &DaxRequestGenerator::mode_},
      {"RespondType", &DaxRequestGenerator::respond_type_},
      {"RespondText", &DaxRequestGenerator::respond_text_},
  };
  for (const TextKey& entry : kTextKeys) {
    if (std::strcmp(key, entry.key) == 0) {
      this->*entry.member = value;
      return 0;
    }
  }
  struct IntKey {
    const char* key;
    int32_t DaxRequestGenerator::*member;
  };
  static const IntKey kIntKeys[] = {
      {"FromState", &DaxRequestGenerator::from_state_},
      {"SeqId", &DaxRequestGenerator::seq_id_},
      {"ToState", &DaxRequestGenerator::to_state_},
  };
  for (const IntKey& entry : kIntKeys) {
    if (std::strcmp(key, entry.key) == 0) {
      // Parsed into a local first, so a refused number leaves the member as it was: with 12
      // stored, "99999999999" returns -1 and 12 stays.
      int32_t number = 0;
      if (!ParseLeadingInt(value.c_str(), &number)) {
        CONV_LOGE(kTag, "value of %s out of range: %s", key, value.c_str());
        return -1;
      }
      this->*entry.member = number;
      return 0;
    }
  }
  return -1;
}

int32_t DaxRequestGenerator::SetExtendParam(const char* name, const Json::Value& value) {
  if (name == nullptr) return -1;
  CONV_LOGV(kTag, "set extend param %s : %s.", name, JsonWriter::Compact(value).c_str());
  // The member starts as JSON null and becomes an object with the first stored parameter; until
  // then both readers below return or skip without a lookup.
  if (!extend_params_.isObject()) extend_params_ = Json::Value(Json::objectValue);
  extend_params_[name] = value;
  return 0;
}

int32_t DaxRequestGenerator::SetExtendRuleParam(const Json::Value& rule) {
  CONV_LOGV(kTag, "set extend rule %s.", JsonWriter::Compact(rule).c_str());
  // The shape is not checked here; AddAllCustomParams skips what does not fit when a Start or Stop
  // is written.
  custom_params_rule_ = rule;
  return 0;
}

void DaxRequestGenerator::GeneratePublicHeader(Json::Value& header, const std::string& name) {
  header["namespace"] = name_space_;
  header["name"] = name;
  // Replaces an id set through the "RequestId" key as well, so the stored id belongs to the latest
  // request.
  request_id_ = RandomUtils::random_uuid();
  header["request_id"] = request_id_;
  if (!dialog_id_.empty()) header["dialog_id"] = dialog_id_;
}

void DaxRequestGenerator::AddExtendParams(Json::Value& payload, const std::string& key,
                                          const std::string& name) {
  if (!extend_params_.isObject()) return;
  // For name "Start" and key "dialog_attributes" this gives "Start_dialog_attributes". An empty
  // name leaves only the plain key to look up.
  const std::string special = name.empty() ? std::string() : name + "_" + key;
  if (!special.empty()) {
    const Json::Value* found = extend_params_.find(special.data(), special.data() + special.size());
    if (found != nullptr) {
      CONV_LOGD(kTag, "add special key:%s", special.c_str());
      payload[key] = *found;
      return;
    }
  }
  const Json::Value* found = extend_params_.find(key.data(), key.data() + key.size());
  if (found != nullptr) {
    CONV_LOGD(kTag, "add key:%s", key.c_str());
    payload[key] = *found;
  }
}

void DaxRequestGenerator::AddAllCustomParams(Json::Value& root, const std::string& name) {
  if (!custom_params_rule_.isObject() || !root.isObject()) return;
  // The underscore belongs to the prefix: for "Start" the entry "Start_extra" matches, while
  // "Stop_extra" or a bare "Start" does not.
  const std::string prefix = name + "_";
  for (const std::string& section : custom_params_rule_.getMemberNames()) {
    CONV_LOGD(kTag, "now add json about (%s) in addAllCustomParams", section.c_str());
    const Json::Value& rule = custom_params_rule_;
    const Json::Value& names = rule[section];
    const Json::Value* current = root.find(section.data(), section.data() + section.size());
    const bool has_object = current != nullptr && current->isObject();
    // Edits a copy, so root changes only if something is added. A section that is absent or not an
    // object starts from null, which JsonCpp turns into an object at the first member assignment.
    Json::Value target = has_object ? *current : Json::Value();
    bool added = false;
    if (names.isArray()) {
      for (const Json::Value& entry : names) {
        if (!entry.isString()) continue;
        const std::string member = entry.asString();
        if (member.compare(0, prefix.size(), prefix) != 0) continue;
        if (!extend_params_.isObject()) continue;
        const Json::Value* value =
            extend_params_.find(member.data(), member.data() + member.size());
        if (value == nullptr || !value->isObject()) continue;
        // Unlike in AddExtendParams, the member keeps its full prefixed name.
        target[member] = *value;
        added = true;
      }
    }
    if (added && !target.isNull()) root[section] = target;
  }
}

std::string DaxRequestGenerator::WriteRequest(const std::string& name, Json::Value payload) {
  Json::Value root(Json::objectValue);
  Json::Value header(Json::objectValue);
  GeneratePublicHeader(header, name);
  root["header"] = header;
  root["payload"] = payload;
  // Runs once header and payload are in root, because the rule looks its sections up there. Added
  // names begin with "Start_" or "Stop_", so they cannot replace the standard fields.
  if (name == start_name_ || name == stop_name_) AddAllCustomParams(root, name);
  return JsonWriter::Fast(root);
}

std::string DaxRequestGenerator::GetStartCommand() {
  Json::Value payload(Json::objectValue);
  if (!user_agent_.empty()) payload["user_agent"] = user_agent_;
  if (!device_id_.empty()) payload["device_id"] = device_id_;
  if (!sdk_version_.empty()) payload["sdk_version"] = sdk_version_;
  if (!mode_.empty()) payload["mode"] = mode_;
  // Added before WriteRequest, so the rule extends a payload that already holds these attributes.
  AddExtendParams(payload, "dialog_attributes", start_name_);
  return WriteRequest(start_name_, payload);
}

std::string DaxRequestGenerator::GetStopCommand() {
  return WriteRequest(stop_name_, Json::Value(Json::objectValue));
}

std::string DaxRequestGenerator::GetSendHumanSpeechEvent() {
  return WriteRequest(send_speech_name_, Json::Value(Json::objectValue));
}

std::string DaxRequestGenerator::GetStopHumanSpeechEvent() {
  return WriteRequest(stop_speech_name_, Json::Value(Json::objectValue));
}

std::string DaxRequestGenerator::GetRequestToSpeakEvent() {
  return WriteRequest(request_to_speak_name_, Json::Value(Json::objectValue));
}

std::string DaxRequestGenerator::GetRequestToRespondEvent() {
  Json::Value payload(Json::objectValue);
  // Written even when empty, unlike the optional fields of Start.
  payload["type"] = respond_type_;
  payload["text"] = respond_text_;
  return WriteRequest(request_to_respond_name_, payload);
}

std::string DaxRequestGenerator::GetRespondingStartedEvent() {
  return WriteRequest(responding_started_name_, Json::Value(Json::objectValue));
}

std::string DaxRequestGenerator::GetRespondingEndedEvent() {
  return WriteRequest(responding_ended_name_, Json::Value(Json::objectValue));
}

std::string DaxRequestGenerator::GetAvatarStateChangedEvent() {
  Json::Value payload(Json::objectValue);
  payload["from_state"] = from_state_;
  payload["seq_id"] = seq_id_;
  payload["to_state"] = to_state_;
  return WriteRequest(avatar_state_changed_name_, payload);
}

}  // namespace convsdk
