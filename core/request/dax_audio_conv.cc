/*
 * Turns decisions of the engine and the policy into dialog requests, and passes the agent's
 * messages on to the listener. Initialize supplies the host and the listener; without a host the
 * connection check fails and direct requests are refused. Requests take their values from
 * generator_, which Start, the update calls and the agent's Started fill. mutex_ guards host_,
 * listener_, config_ and generator_; it is released before the listener runs but stays held during
 * the host's callback. session_state_ is atomic because it is also used without that mutex.
 */
#include "core/request/dax_audio_conv.h"

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/event/json_text.h"
#include "core/runtime/json_writer.h"
#include "core/runtime/log.h"
#include "core/runtime/version_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "DaxAudioConv";

// The three numbers of an avatar state report from `object`: all JSON
// integers, or all strings read as leading decimal numbers. False for any
// other mix and for numbers that do not fit 32 bits.
bool ReadAvatarNumbers(const Json::Value& object, int32_t* from_state, int32_t* seq_id,
                       int32_t* to_state) {
  const Json::Value& from = object["from_state"];
  const Json::Value& seq = object["seq_id"];
  const Json::Value& to = object["to_state"];
  // The chain stops at the first string that fails to parse, and earlier outputs may be written by
  // then, so the outputs count only when the result is true.
  if (from.isString() && seq.isString() && to.isString()) {
    return DaxRequestGenerator::ParseLeadingInt(from.asCString(), from_state) &&
           DaxRequestGenerator::ParseLeadingInt(seq.asCString(), seq_id) &&
           DaxRequestGenerator::ParseLeadingInt(to.asCString(), to_state);
  }
  // isInt() goes by value, not spelling: 1.0 passes as 1, while 1.5, 99999999999 and true do not.
  if (from.isInt() && seq.isInt() && to.isInt()) {
    *from_state = from.asInt();
    *seq_id = seq.asInt();
    *to_state = to.asInt();
    return true;
  }
  return false;
}

bool HasAllAvatarNumbers(const Json::Value& object) {
  return JsonText::HasNonNull(object, "from_state") && JsonText::HasNonNull(object, "seq_id") &&
         JsonText::HasNonNull(object, "to_state");
}

// One of the three members is enough to mark an agent message as an avatar report, so
// ParseAndPushResponse refuses {"seq_id":7} instead of passing it on as an ordinary message.
bool HasAnyAvatarNumber(const Json::Value& object) {
  return JsonText::HasNonNull(object, "from_state") || JsonText::HasNonNull(object, "seq_id") ||
         JsonText::HasNonNull(object, "to_state");
}

}  // namespace

DaxAudioConv::DaxAudioConv() = default;

// Taking the mutex waits for a request that is being handed to the host, since that route holds it
// throughout. Listener calls run without it, so the owner must let them finish before destroying
// the channel.
DaxAudioConv::~DaxAudioConv() {
  CONV_LOGI(kTag, "DaxAudioConv destructor");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    host_ = nullptr;
  }
  CONV_LOGI(kTag, "DaxAudioConv destructor done");
}

void DaxAudioConv::Initialize(const DaxAudioConvListener& listener, const DaxConfig& config,
                              DaxAudioConvHost* host) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_ = host;
  listener_ = listener;
  config_ = config;
  session_state_ = kAcSessionStateInit;
}

// The caller holds mutex_, so host_ cannot change between the null test and the call.
bool DaxAudioConv::IsConnected() const {
  return host_ != nullptr && host_->DaxConnectionState() != 0;
}

// Uses a copy of the listener because `lock` is released before the callback runs, which lets the
// callback call back into the channel. `lock` is unlocked on return even without a listener, so
// callers must not touch guarded members afterwards.
void DaxAudioConv::DeliverByListenerUnlocking(std::unique_lock<std::mutex>& lock,
                                              const std::string& text) {
  CONV_LOGI(kTag, "Request:%s will been send.", text.c_str());
  const DaxAudioConvListener listener = listener_;
  lock.unlock();
  if (listener.callback == nullptr) return;
  ConvEvent event(text);
  listener.callback(&event, listener.user_data);
}

// The caller holds mutex_, and it stays held during the host's callback. A host that called a
// locking method such as SendHumanSpeech from there on the same thread would block, as the mutex
// is not recursive.
void DaxAudioConv::DeliverEventDirectly(const ConvEvent& event) {
  if (host_ == nullptr) return;
  ConvEvent stamped(event, host_->DaxTaskId(), host_->DaxDialogId());
  host_->DaxCallbackEventToUser(stamped);
}

void DaxAudioConv::DeliverDirectly(const std::string& text) {
  CONV_LOGI(kTag, "Request:%s will been send.", text.c_str());
  DeliverEventDirectly(ConvEvent(text));
}

int32_t DaxAudioConv::Connect(const DaxConfig& config, ConvMode /*mode*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = config;
  return kConvSuccess;
}

int32_t DaxAudioConv::Start(const DaxConfig& config, ConvMode mode) {
  std::unique_lock<std::mutex> lock(mutex_);
  config_ = config;

  // An empty setting does not clear the generator's parameter: if an earlier Started stored "d-1"
  // as DialogId and this configuration has no dialog id, "d-1" stays in use.
  if (!config_.GetDeviceId().empty()) {
    generator_.SetParam("DeviceId", config_.GetDeviceId());
  }
  if (!config_.GetDialogId().empty()) {
    CONV_LOGI(kTag, "set dialog_id %s by user.", config_.GetDialogId().c_str());
    generator_.SetParam("DialogId", config_.GetDialogId());
  }
  if (!config_.GetUserAgent().empty()) {
    generator_.SetParam("UserAgent", config_.GetUserAgent());
  }
  generator_.SetParam("SdkVersion", VersionUtils::GetVersion().c_str());

  const std::string mode_name =
      static_cast<int>(mode) < 0 ? std::string("unknown") : ConvConfig().GetConvModeString(mode);
  if (mode_name != "unknown") generator_.SetParam("Mode", mode_name.c_str());

  const Json::Value rule = config_.GetCustomParamsRule();
  if (!rule.isNull()) {
    CONV_LOGD(kTag, "\tdax set extend params rule: %s", JsonWriter::Compact(rule).c_str());
    generator_.SetExtendRuleParam(rule);
  }

  const std::vector<std::string> names = config_.GetAllExtendParamsName();
  for (const std::string& name : names) {
    CONV_LOGD(kTag, "\tdax get extend params name: %s ", name.c_str());
    // Only members whose value is a JSON object reach the generator; strings, numbers and unset
    // members are skipped.
    for (const std::string& member : config_.GetExtendParamsName(name)) {
      const Json::Value value = config_.GetExtendParams(member);
      if (value.isObject()) {
        CONV_LOGD(kTag, "\tdax set extend params %s : %s", member.c_str(),
                  JsonWriter::Compact(value).c_str());
        generator_.SetExtendParam(member.c_str(), value);
      }
    }
  }

  // The session state does not change here; it moves to kAcSessionStateStart once
  // ParseAndPushResponse sees the agent's Started.
  DeliverByListenerUnlocking(lock, generator_.GetStartCommand());
  return kConvSuccess;
}

int32_t DaxAudioConv::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!IsConnected()) return kConvErrTimeout;
  // Read now because the delivery below releases the mutex that guards listener_. Without a
  // listener the request reaches nobody, so the session state stays as it was, though the result
  // is success.
  const bool has_listener = listener_.callback != nullptr;
  DeliverByListenerUnlocking(lock, generator_.GetStopCommand());
  if (has_listener) {
    session_state_ = kAcSessionStateStop;
    CONV_LOGI(kTag, "session_state kAcSessionStateStop");
  }
  return kConvSuccess;
}

// Acts on states 2 and 3, so a dialog that Stop() has already closed gets a second Stop. Other
// states only log a warning, but every path ends in kAcSessionStateRelease and returns success.
int32_t DaxAudioConv::Release(bool /*force*/) {
  std::unique_lock<std::mutex> lock(mutex_);
  const int32_t state = session_state_.load();
  CONV_LOGV(kTag, "DaxAudioConv release with session state:%d", state);
  if (state == kAcSessionStateStart || state == kAcSessionStateStop) {
    // Stricter than IsConnected(): a connection state of 2 passes there but sends nothing here.
    if (host_ != nullptr && host_->DaxConnectionState() == 1) {
      DeliverByListenerUnlocking(lock, generator_.GetStopCommand());
    }
  } else {
    CONV_LOGW(kTag, "invalid dax session state(%d)", state);
  }
  session_state_ = kAcSessionStateRelease;
  return kConvSuccess;
}

// Shared path of the requests that take no caller data. Check, writing and delivery happen under
// one lock, so no parameter can change in between.
int32_t DaxAudioConv::SendDirectly(std::string (DaxRequestGenerator::*write)(), const char* done) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!IsConnected()) return kConvErrTimeout;
  DeliverDirectly((generator_.*write)());
  CONV_LOGD(kTag, "%s", done);
  return kConvSuccess;
}

int32_t DaxAudioConv::SendHumanSpeech() {
  return SendDirectly(&DaxRequestGenerator::GetSendHumanSpeechEvent,
                      "dax audio conversation send human speech finish");
}

int32_t DaxAudioConv::StopHumanSpeech() {
  return SendDirectly(&DaxRequestGenerator::GetStopHumanSpeechEvent,
                      "dax audio conversation stop human speech finish");
}

int32_t DaxAudioConv::SendHumanRequestToSpeak(const std::string& /*reason*/) {
  return SendDirectly(&DaxRequestGenerator::GetRequestToSpeakEvent,
                      "dax audio conversation send human request to speak finish");
}

int32_t DaxAudioConv::SendHumanListeningStarted() {
  return SendDirectly(&DaxRequestGenerator::GetRespondingStartedEvent,
                      "dax audio conversation send human listening started finish");
}

int32_t DaxAudioConv::SendHumanListeningEnded() {
  return SendDirectly(&DaxRequestGenerator::GetRespondingEndedEvent,
                      "dax audio conversation send human listening ended finish");
}

int32_t DaxAudioConv::SendRequestToRespond(const std::string& json) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value root;
  if (!JsonText::ParseObject(json, &root)) {
    CONV_LOGE(kTag, "wrong json format");
    return kConvErrInvalidParam;
  }
  std::string type;
  if (!JsonText::GetString(root, "type", &type) || type.empty()) return kConvErrInvalidParam;
  // Stored before the text is checked: {"type":"kept","text":""} is refused, yet "kept" remains as
  // RespondType.
  generator_.SetParam("RespondType", type);
  std::string text;
  if (!JsonText::GetString(root, "text", &text) || text.empty()) return kConvErrInvalidParam;
  generator_.SetParam("RespondText", text);
  // Checked last, so malformed input gives kConvErrInvalidParam even while disconnected, and a
  // well-formed request has already replaced both stored parameters when this returns
  // kConvErrTimeout.
  if (!IsConnected()) return kConvErrTimeout;
  DeliverDirectly(generator_.GetRequestToRespondEvent());
  CONV_LOGD(kTag, "dax audio conversation request to respond finish");
  return kConvSuccess;
}

bool DaxAudioConv::ReadAvatarReport(const Json::Value& root, int32_t* from_state, int32_t* seq_id,
                                    int32_t* to_state) {
  if (!root.isObject()) return false;
  // The top level wins: once all three members are present there, the payload is not tried, even
  // if mixed kinds make the result false.
  if (HasAllAvatarNumbers(root)) return ReadAvatarNumbers(root, from_state, seq_id, to_state);
  const Json::Value& header = root["header"];
  const Json::Value& payload = root["payload"];
  std::string name;
  if (!header.isObject() || !JsonText::GetString(header, "name", &name) ||
      name != DaxRequestGenerator::kAvatarStateChanged || !payload.isObject() ||
      !HasAllAvatarNumbers(payload)) {
    return false;
  }
  return ReadAvatarNumbers(payload, from_state, seq_id, to_state);
}

// The caller holds mutex_, because the numbers travel through generator_ parameters into the
// request. Those parameters are unchanged when the result is null.
std::unique_ptr<ConvEvent> DaxAudioConv::GenerateAvatarRequestLocked(const std::string& json) {
  Json::Value root;
  if (!JsonText::ParseObject(json, &root)) {
    CONV_LOGE(kTag, "wrong json format");
    return nullptr;
  }
  int32_t from_state = 0;
  int32_t seq_id = 0;
  int32_t to_state = 0;
  if (!ReadAvatarReport(root, &from_state, &seq_id, &to_state)) return nullptr;
  generator_.SetParam("FromState", std::to_string(from_state).c_str());
  generator_.SetParam("SeqId", std::to_string(seq_id).c_str());
  generator_.SetParam("ToState", std::to_string(to_state).c_str());
  const std::string text = generator_.GetAvatarStateChangedEvent();
  CONV_LOGI(kTag, "Request:%s will been send.", text.c_str());
  return std::make_unique<ConvEvent>(text);
}

std::unique_ptr<ConvEvent> DaxAudioConv::ParseAndGenerateRequest(const std::string& json) {
  std::lock_guard<std::mutex> lock(mutex_);
  return GenerateAvatarRequestLocked(json);
}

int32_t DaxAudioConv::SendAvatarStateChanged(const std::string& json) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<ConvEvent> event = GenerateAvatarRequestLocked(json);
  if (!event) {
    CONV_LOGE(kTag, "cannot parse and generate request of avatar.");
    return kConvErrInvalidParam;
  }
  if (host_ == nullptr) {
    CONV_LOGE(kTag, "no engine to send the avatar request to.");
    return kConvErrTimeout;
  }
  DeliverEventDirectly(*event);
  return kConvSuccess;
}

int32_t DaxAudioConv::ParseAndPushResponse(const std::string& text) {
  // The listener runs without the channel mutex: the policy's pipeline may
  // send requests (SendSpeech) from inside it. The mutex guards only the
  // request writer and the listener copy.
  DaxAudioConvListener listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener = listener_;
  }
  auto deliver = [&listener](ConvEvent* event) {
    if (listener.callback != nullptr) listener.callback(event, listener.user_data);
  };

  Json::Value root;
  const bool is_object = JsonText::ParseObject(text, &root);
  bool avatar_report = false;
  if (is_object) {
    const Json::Value& header = root["header"];
    std::string name;
    if (header.isObject() && JsonText::GetString(header, "name", &name)) {
      if (name == "Started") {
        // State and dialog id are stored before the message is delivered, so a request the
        // listener sends while handling Started already carries the new id.
        session_state_ = kAcSessionStateStart;
        CONV_LOGI(kTag, "session_state kAcSessionStateStart");
        std::string dialog_id;
        // "dialogId" is tried only when "dialog_id" yields no string. An empty id is then ignored,
        // which keeps the one stored earlier.
        if (JsonText::GetString(header, "dialog_id", &dialog_id) ||
            JsonText::GetString(header, "dialogId", &dialog_id)) {
          if (!dialog_id.empty()) {
            CONV_LOGI(kTag, "Set dialog_id :%s", dialog_id.c_str());
            std::lock_guard<std::mutex> lock(mutex_);
            generator_.SetParam("DialogId", dialog_id);
          }
        }
      } else if (name == "Stopped") {
        session_state_ = kAcSessionStateStop;
        CONV_LOGI(kTag, "session_state kAcSessionStateStop");
      } else if (name == DaxRequestGenerator::kAvatarStateChanged) {
        avatar_report = true;
      }
    }
  }

  // The listener gets the request built from the report, not the agent's own text. A report that
  // cannot be read never reaches the listener.
  if (avatar_report || (is_object && HasAnyAvatarNumber(root))) {
    std::unique_ptr<ConvEvent> request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      request = GenerateAvatarRequestLocked(text);
    }
    if (!request) {
      CONV_LOGE(kTag, "cannot parse and push response.");
      return kConvErrInvalidParam;
    }
    deliver(request.get());
    return kConvSuccess;
  }

  // Text that is not a JSON object also ends up here and counts as success.
  ConvEvent event(text);
  deliver(&event);
  return kConvSuccess;
}

// The generator gets what the configuration returns after the store, so the two agree; on null it
// keeps its earlier value. The caller holds mutex_.
void DaxAudioConv::SetExtendParamLocked(const std::string& name, const Json::Value& value) {
  CONV_LOGD(kTag, "set extend params(%s: %s)", name.c_str(), JsonWriter::Compact(value).c_str());
  config_.SetExtendParams(name, value);
  const Json::Value stored = config_.GetExtendParams(name);
  if (!stored.isNull()) generator_.SetExtendParam(name.c_str(), stored);
}

int32_t DaxAudioConv::UpdateParameters(const std::string& json) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value root;
  if (!JsonText::ParseObject(json, &root)) {
    CONV_LOGE(kTag, "wrong json format");
    return kConvErrInvalidParam;
  }
  const std::vector<std::string> names = config_.GetAllExtendParamsName();
  for (const std::string& name : names) {
    // The loop walks the registered names, not the message, so members under other names are
    // ignored without an error.
    const Json::Value& value = root[name];
    if (value.isObject()) SetExtendParamLocked(name, value);
  }
  return kConvSuccess;
}

int32_t DaxAudioConv::UpdateCustomParameters(const std::string& json) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value root;
  if (!JsonText::ParseObject(json, &root)) {
    CONV_LOGE(kTag, "wrong json format");
    return kConvErrInvalidParam;
  }
  const Json::Value& rule = root["dax_rule"];
  if (rule.isObject()) {
    config_.SetCustomParamsRule(rule);
    generator_.SetExtendRuleParam(rule);
  }
  const Json::Value& params = root["dax_params"];
  if (params.isObject()) {
    // Names are registered first because the loop below visits registered names only. With
    // {"Stop_reason":{"why":"bye"},"Stop_text":"x"} both names are added, but only Stop_reason
    // passes the object test and gets a value.
    for (const std::string& member : params.getMemberNames()) config_.AddExtendParamsName(member);
    const std::vector<std::string> names = config_.GetAllExtendParamsName();
    for (const std::string& name : names) {
      const Json::Value* value = params.find(name.data(), name.data() + name.size());
      if (value != nullptr && value->isObject()) SetExtendParamLocked(name, *value);
    }
  }
  return kConvSuccess;
}

// The generator's own result is passed on, so an unknown key such as "Nope" gives -1.
int32_t DaxAudioConv::SetDaxParameter(const std::string& key, const std::string& value) {
  if (key.empty() || value.empty()) return kConvErrEmptyParam;
  std::lock_guard<std::mutex> lock(mutex_);
  return generator_.SetParam(key.c_str(), value.c_str());
}

DaxConfig DaxAudioConv::GetDaxConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

DaxRequestGenerator DaxAudioConv::GetGenerator() {
  std::lock_guard<std::mutex> lock(mutex_);
  return generator_;
}

}  // namespace convsdk
