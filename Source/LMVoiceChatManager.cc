/*
 * Links an app with the conversation core and, unless the system cancels the echo, with an audio
 * recorder. Commands become tasks on one conversation queue, which hold the manager weakly and are
 * dropped once it is gone. In the other direction the core calls the delegate methods, which log
 * the event, parse its JSON and pass the result to the closures the app has set. The manager must
 * be made through create(), because its delegates and tasks need a shared owner. One mutex guards
 * the two paths, which are found on first use, and another the last event message that parsed.
 */
#include "Source/LMVoiceChatManager.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "Source/Base/LMFoundationDefines.h"
#include "Source/Base/LMQueueManager.h"
#include "Source/LMVoiceChatDebugger.h"
#include "core/runtime/json_reader.h"
#include "platform/files/file_ops.h"
#include "platform/system/paths.h"

namespace {

constexpr const char* kQueueLabel = "lumora.voicechat";
// Status codes of a failed conversation that the manager reacts to.
constexpr int32_t kCodeContentModeration = 40020000;
// Both codes are treated alike in handleFailure: the conversation is disconnected and the usage
// time cancelled.
constexpr int32_t kCodeFatal = 40030000;
constexpr int32_t kCodeFatalToo = 40000004;
// The reply asked for after the agent's content moderation was triggered,
// and how long after the failure it is asked for.
constexpr const char* kModerationReplyType = "transcript";
// In English: sorry, please try another topic.
constexpr const char* kModerationReplyText = "不好意思，请换个话题试试";
constexpr double kModerationReplyDelay = 0.3;

// JSON cannot express NaN or infinity, so a single such number at any depth, as in {"a": [1,
// NaN]}, has to stop the conversion. Only doubles can hold one; arrays and objects are searched
// member by member.
bool allNumbersFinite(const Json::Value& value) {
  if (value.isDouble() && !std::isfinite(value.asDouble())) return false;
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& member : value) {
      if (!allNumbersFinite(member)) return false;
    }
  }
  return true;
}

// The text as one JSON object (strict JSON, UTF-8), or none; also none for
// nesting past the reader's limit.
std::optional<Json::Value> parseObject(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string bytes(text);
  // Checked on the raw bytes before parsing, so that broken UTF-8 never reaches the reader.
  if (!lm_isValidUTF8(bytes)) return std::nullopt;
  Json::Value root;
  // Valid JSON with another root, such as [1, 2] or 5, also gives none.
  if (!convsdk::JsonReader::ParseStrict(bytes, &root) || !root.isObject()) return std::nullopt;
  return root;
}

// The member `key` of `object` when both are objects, else none.
std::optional<Json::Value> memberObject(const std::optional<Json::Value>& object, const char* key) {
  // None in gives none out, so lookups can be nested, as for payload and then customInfo, without
  // a check between them.
  if (!object || !object->isObject()) return std::nullopt;
  const Json::Value* member = object->find(key, key + strlen(key));
  if (member == nullptr || !member->isObject()) return std::nullopt;
  // A copy, so the result does not depend on the life of the object it was found in.
  return *member;
}

// A JSON value read as a boolean: true and false, and the numbers 1 and 0.
std::optional<bool> readBool(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  // 1 and 1.0 both read as true. Another number, such as 2, or a text such as "true" gives none,
  // and the caller chooses what that means.
  if (value.isNumeric()) {
    const double number = value.asDouble();
    if (number == 1.0) return true;
    if (number == 0.0) return false;
  }
  return std::nullopt;
}

// Outside text (of the core, from the agent) in a log line.
std::string value(const char* text) { return LMVoiceChatDebugger::logValue(text); }

const char* stateLogText(LMVoiceChatState state) {
  // The switch has no default, so a compiler can warn when a state is added without a text. The
  // return after it serves values outside the enumeration.
  switch (state) {
    case LMVoiceChatState::idle: return "state to DIALOG_IDLE";
    case LMVoiceChatState::listening: return "state to DIALOG_LISTENING";
    case LMVoiceChatState::responding: return "state to DIALOG_RESPONDING";
    case LMVoiceChatState::thinking: return "state to DIALOG_THINKING";
  }
  return "";
}

}  // namespace

// Gives none for anything but an object and for numbers JSON cannot hold. The commands below turn
// none into a null pointer for the core.
std::optional<std::string> toUTF8String(const Json::Value& dictionary) {
  if (!dictionary.isObject() || !allNumbersFinite(dictionary)) return std::nullopt;
  return LMJsonText(dictionary, "  ");
}

// Only the type changes: nothing is copied or checked, so the pointer is just as valid as the
// address passed in.
uint8_t* toUInt8Ptr(intptr_t address, int32_t length) {
  (void)length;
  return reinterpret_cast<uint8_t*>(address);
}

// ---- construction ----

std::shared_ptr<LMVoiceChatManager> LMVoiceChatManager::create(std::string voice,
                                                               LMVoiceChatMode mode,
                                                               std::optional<std::string> modelId,
                                                               LMAudioDataChannelMode channelMode,
                                                               bool useSystemAEC) {
  std::shared_ptr<LMVoiceChatManager> manager(new LMVoiceChatManager(
      std::move(voice), mode, std::move(modelId), channelMode, useSystemAEC));
  // weak_from_this() is empty until a shared_ptr owns the object, so this cannot be done in the
  // constructor.
  manager->attachDelegates();
  return manager;
}

LMVoiceChatManager::LMVoiceChatManager(std::string voice, LMVoiceChatMode mode,
                                       std::optional<std::string> modelId,
                                       LMAudioDataChannelMode channelMode, bool useSystemAEC)
    : conversationQueue_(LMQueueManager::createQueue(kQueueLabel)),
      conversation_(NativeConversation::create()),
      usageTimeManager_(std::make_unique<LMVoiceChatUsageTimeManager>()),
      voice_(std::move(voice)),
      mode_(mode),
      modelId_(std::move(modelId)),
      channelMode_(channelMode) {
  // With the system's echo cancellation recorder_ stays null, so each use of it has to check
  // first.
  if (!useSystemAEC) {
    recorder_ = LMAudioRecorder::create();
    recorder_->setup(16000, 1, 16);
  }
}

void LMVoiceChatManager::attachDelegates() {
  // The manager holds both objects, so they get weak references back; strong ones could form a
  // cycle that keeps them all alive.
  conversation_->setDelegate(weak_from_this());
  if (recorder_) recorder_->setDelegate(weak_from_this());
}

LMVoiceChatManager::~LMVoiceChatManager() = default;

// ---- paths ----

std::optional<std::string> LMVoiceChatManager::workspace() {
  // connect() asks on the caller's thread and connectConfiguration() again on the queue, hence the
  // lock around the search and the stored result.
  std::lock_guard<std::mutex> lock(paths_mutex_);
  if (!workspace_) {
    // The platform's bundle form first, then the plain folder the build
    // writes and the installation ships.
    std::optional<std::string> path = lmplatform::paths::pathForResource("LmResources", "bundle");
    if (!path) path = lmplatform::paths::pathForResource("LmResources", "");
    workspace_ = path;
  }
  return *workspace_;
}

std::string LMVoiceChatManager::debugPath() {
  std::lock_guard<std::mutex> lock(paths_mutex_);
  if (!debugPath_) {
    const std::string path = lmplatform::paths::documentsDirectory() + "/voices";
    // A folder that is already there is left alone, with the access rights it has.
    if (!lmplatform::files::itemExists(path)) {
      // The recordings and transcripts are the user's: only the user may
      // read them. A failure is left to the core, which tries again.
      std::error_code error;
      // Missing parents are made with default rights; only the voices folder itself gets 0700. The
      // error argument keeps a failure from throwing.
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
      ::mkdir(path.c_str(), 0700);
    }
    // Remembered whether or not the folder could be made; later calls return the path without
    // looking at the disk again.
    debugPath_ = path;
  }
  return *debugPath_;
}

Json::Value LMVoiceChatManager::connectConfiguration() {
  Json::Value config(Json::objectValue);
  // connect() has already returned when no folder was found, so the fallback does not come into
  // play on that path.
  config["workspace"] = workspace().value_or("");
  config["debug_path"] = debugPath();
  config["save_wav"] = true;
  config["save_log"] = true;
  config["mode"] = std::string(rawValue(mode_));
  config["channel_select"] = static_cast<Json::Int64>(rawValue(channelMode_));
  config["log_level"] = "verbose";
  Json::Value attributes(Json::objectValue);
  attributes["voice"] = voice_;
  // Without a model the key is left out altogether, not sent as null.
  if (modelId_) attributes["model_id"] = *modelId_;
  config["dialog_attributes"] = attributes;
  return config;
}

// ---- queue ----

void LMVoiceChatManager::log(const std::string& message) {
  // The file is this one, but function and number are fixed texts, so each line logged through
  // here shows the same place: "LMVoiceChatManager.cc log(_:).456 | ...".
  LMVoiceChatDebugger::shared().log(message, __FILE__, "log(_:)", 456);
}

void LMVoiceChatManager::runOnConversationQueue(bool isAsync, std::function<void()> block) {
  LMQueueManager::runOn(conversationQueue_, isAsync, std::move(block));
}

void LMVoiceChatManager::submit(std::function<void(LMVoiceChatManager& self)> task) {
  // The weak reference keeps waiting tasks from prolonging the manager's life. A task should use
  // the self it is handed and not capture this, which may be gone by the time it runs.
  std::weak_ptr<LMVoiceChatManager> weak = weak_from_this();
  runOnConversationQueue(true, [weak, task = std::move(task)] {
    // The lock holds the manager until the task returns; if it is gone already, the task is
    // dropped without a trace.
    if (std::shared_ptr<LMVoiceChatManager> self = weak.lock()) task(*self);
  });
}

// ---- commands ----

void LMVoiceChatManager::createConversation() {
  // The result is only logged: connect() goes on to the connect call whatever comes back here.
  const int32_t result = conversation_->create_conversation();
  log("创建会话: " + std::to_string(result));
}

void LMVoiceChatManager::connect() {
  // Without the resource folder nothing is queued, logged or reported to the caller.
  if (!workspace()) return;
  submit([](LMVoiceChatManager& self) {
    // Already on the queue: the creation runs here, before the connect.
    self.createConversation();
    // Built when the task runs, so the configuration is put together on the queue and not on the
    // caller's thread.
    const std::optional<std::string> text = toUTF8String(self.connectConfiguration());
    const int32_t result = self.conversation_->connect(text ? text->c_str() : nullptr);
    self.log("连接会话: " + std::to_string(result));
  });
}

void LMVoiceChatManager::disconnect() {
  // The recorder is told to stop at once on the caller's thread, ahead of the disconnect, which
  // waits its turn on the queue.
  stopRecorder();
  submit([](LMVoiceChatManager& self) {
    self.log("disconnect started");
    const int32_t result = self.conversation_->disconnect();
    self.log("disconnect finished: " + std::to_string(result));
  });
}

void LMVoiceChatManager::interrupt(std::function<void(bool accepted)> completion) {
  // In push2talk mode nothing is sent and the completion is not called.
  if (mode_ == LMVoiceChatMode::push2talk) return;
  submit([completion = std::move(completion)](LMVoiceChatManager& self) {
    const int32_t result = self.conversation_->interrupt();
    // Runs on the conversation queue, not on the caller's thread; a result of 0 means accepted.
    if (completion) completion(result == 0);
  });
}

void LMVoiceChatManager::setDuplexMode(bool isOn) {
  const int32_t action =
      isOn ? convsdk::kEnableVoiceInterruption : convsdk::kDisableVoiceInterruption;
  submit([action](LMVoiceChatManager& self) { self.conversation_->set_action(action); });
}

void LMVoiceChatManager::processRTCResponse(const std::optional<Json::Value>& message) {
  submit([message](LMVoiceChatManager& self) {
    // Without a message, or with one that cannot be written as JSON, the core is still called,
    // with a null pointer.
    const std::optional<std::string> text = message ? toUTF8String(*message) : std::nullopt;
    self.conversation_->get_response(text ? text->c_str() : nullptr);
  });
}

void LMVoiceChatManager::updateMessage(const Json::Value& message) {
  submit([message](LMVoiceChatManager& self) {
    const std::optional<std::string> text = toUTF8String(message);
    self.conversation_->update_message(text ? text->c_str() : nullptr);
  });
}

void LMVoiceChatManager::requestToRespond(const std::string& type, const std::string& text) {
  Json::Value request(Json::objectValue);
  request["type"] = type;
  request["text"] = text;
  // The request is captured by value, as the arguments may be gone when the task runs. A
  // moderation reply goes out as an object with "type" set to "transcript" and the text beside it.
  submit([request](LMVoiceChatManager& self) {
    const std::optional<std::string> json = toUTF8String(request);
    self.conversation_->send_response_data(json ? json->c_str() : nullptr);
  });
}

void LMVoiceChatManager::sendRefData(const uint8_t* data, int32_t len) {
  // Null or empty frames stop here; the copy below needs a real range of len bytes.
  if (data == nullptr || len <= 0) return;
  // The one copy of the frame; it goes with the task and is released with
  // it, also when the task finds no manager.
  submit([copy = std::vector<uint8_t>(data, data + len)](LMVoiceChatManager& self) {
    self.conversation_->send_ref_data(copy.data(), static_cast<int32_t>(copy.size()));
  });
}

void LMVoiceChatManager::sendAudioData(const uint8_t* data, int32_t len) {
  if (data == nullptr || len <= 0) return;
  // The task owns a copy, as for the reference data, so the caller may reuse its buffer as soon as
  // this returns.
  submit([copy = std::vector<uint8_t>(data, data + len)](LMVoiceChatManager& self) {
    self.conversation_->send_audio_data(copy.data(), static_cast<int32_t>(copy.size()));
  });
}

void LMVoiceChatManager::startSpeech() {
  submit(
      [](LMVoiceChatManager& self) { self.conversation_->set_action(convsdk::kStartHumanSpeech); });
  // The recorder starts on the caller's thread while the action above is only queued, so the two
  // have no fixed order.
  startRecorder();
}

void LMVoiceChatManager::stopSpeech() {
  submit(
      [](LMVoiceChatManager& self) { self.conversation_->set_action(convsdk::kStopHumanSpeech); });
  stopRecorder();
}

void LMVoiceChatManager::cancelSpeech() {
  submit([](LMVoiceChatManager& self) {
    self.conversation_->set_action(convsdk::kCancelHumanSpeech);
  });
  stopRecorder();
}

void LMVoiceChatManager::startRecorder() {
  // Does nothing when the system cancels the echo, as there is no recorder then; the app can bring
  // in its audio through sendAudioData().
  if (recorder_) recorder_->startRecorder();
}

void LMVoiceChatManager::stopRecorder() {
  if (recorder_) recorder_->stopRecorder(true);
}

// ---- bridge delegate ----

bool LMVoiceChatManager::implements(Operation operation) const {
  // Connection changes have no handler here. Any other operation counts as implemented, also one
  // added later, so a new one needs its method or an exception here.
  return operation != Operation::kConnectionChanged;
}

void LMVoiceChatManager::onConvStateChangedCallback(int32_t state) {
  std::optional<LMVoiceChatState> chatState;
  switch (state) {
    case kConvDialogStateIdle: chatState = LMVoiceChatState::idle; break;
    case kConvDialogStateListening: chatState = LMVoiceChatState::listening; break;
    case kConvDialogStateResponding: chatState = LMVoiceChatState::responding; break;
    case kConvDialogStateThinking: chatState = LMVoiceChatState::thinking; break;
    default: break;
  }
  // An unknown number is logged and otherwise ignored: the last known state stays and the app is
  // not called.
  if (!chatState) {
    log("unknown state: " + std::to_string(state));
    return;
  }
  log(stateLogText(*chatState));
  // Stored before the call, so a callback that asks for chatState() already gets the new state.
  chatState_ = *chatState;
  // The closure is held in a local, so what is tested is also what is called, even if the app
  // replaces it in between.
  if (StateDidChange callback = voiceChatStateDidChange()) callback(*chatState);
}

void LMVoiceChatManager::onConvSoundLevelCallback(int32_t level, float db) {
  (void)db;
  if (VolumeChanged callback = onRecordingVolumeChanged()) {
    // Scales the level by a hundredth without clamping: 50 becomes 0.5.
    callback(static_cast<float>(level) / 100.0f);
  }
}

void LMVoiceChatManager::onConvRequestCallback(ConvEventType type, const char* request,
                                               const char* taskId, const char* dialogId) {
  (void)taskId;
  (void)dialogId;
  const char* text = request != nullptr ? request : "";
  // Logged before parsing, so a request that turns out not to be a JSON object still leaves a
  // trace.
  log(std::string("    request data received:\n    event_type: ") + std::to_string(type) +
      "\n    data: " + value(text));
  const std::optional<Json::Value> object = parseObject(text);
  if (!object) return;
  if (RequestDataReady callback = requestDataReady()) callback(type, *object);
}

int32_t LMVoiceChatManager::onConvDataSendCallback(uint8_t* data, int32_t length,
                                                   int32_t sampleRate, int32_t level,
                                                   int32_t channelSelect) {
  log("audio data to send, len:" + std::to_string(length) +
      ", sample:" + std::to_string(sampleRate) + ", level:" + std::to_string(level) +
      ", channel:" + std::to_string(channelSelect));
  // A null buffer is logged but not passed on. The pointer goes to the callback as it came,
  // without a copy, and the core gets 0 in every case.
  if (data != nullptr) {
    if (AudioDataProcessed callback = onAudioDataProcessed()) {
      callback(data, length, sampleRate, level, channelSelect);
    }
  }
  return 0;
}

void LMVoiceChatManager::onConvEventCallback(ConvEventType event, int32_t statusCode,
                                             const char* errMsg, const char* result,
                                             const char* taskId, const char* dialogId,
                                             bool terminate) {
  (void)taskId;
  (void)dialogId;
  const char* error = errMsg != nullptr ? errMsg : "";
  const char* response = result != nullptr ? result : "";
  log(std::string("    event received: ") + std::to_string(event) +
      ",\n    code: " + std::to_string(statusCode) + ",\n    error: " + value(error) +
      ",\n    terminate: " + (terminate ? "true" : "false") + ",\n    result: " + value(response));

  const std::optional<Json::Value> parsed = parseObject(response);
  // Written again from the parsed value and passed through logValue, so that control characters or
  // great length cannot upset the log.
  if (parsed) log("updated chat response: " + LMVoiceChatDebugger::logValue(LMJsonText(*parsed)));
  // The message this event works on: its own, or the last one that parsed.
  std::optional<Json::Value> message;
  {
    // The lock covers only the stored message. The callbacks below run without it, so one that
    // causes another event does not block on this mutex.
    std::lock_guard<std::mutex> lock(event_mutex_);
    // Each event that parses replaces the stored message, whatever its type; one that does not
    // parse leaves it alone. A speech event with an empty result after {"payload": {"text": "hi"}}
    // therefore reports "hi" again.
    if (parsed) eventData_ = parsed;
    if (event == kConvEventDataOutputCompleted || event == kConvEventSpeechContent ||
        event == kConvEventRespondingContent) {
      message = eventData_;
    }
  }

  switch (event) {
    case kConvEventConversationStarted:
      if (ConversationStarted callback = conversationStarted()) callback();
      // In push2talk mode the recorder waits for startSpeech().
      if (mode_ != LMVoiceChatMode::push2talk) startRecorder();
      usageTimeManager_->start();
      break;
    case kConvEventConversationFailed: handleFailure(statusCode, error, terminate); break;
    case kConvEventDataOutputCompleted: {
      const std::optional<Json::Value> info =
          memberObject(memberObject(message, "payload"), "customInfo");
      // Called also when the message has no customInfo; the argument is then none.
      if (RespondingEnded callback = respondingEnded()) callback(info);
      break;
    }
    case kConvEventSpeechContent:
    case kConvEventRespondingContent: {
      const std::optional<Json::Value> payload = memberObject(message, "payload");
      std::optional<std::string> text;
      bool finished = false;
      if (payload) {
        // On a const object a missing key reads as a null value and is not inserted, so the text
        // then stays none.
        const Json::Value& textValue = (*payload)["text"];
        if (textValue.isString()) text = textValue.asString();
        // A missing or unreadable flag counts as not finished; the number 1 counts as finished.
        finished = readBool((*payload)["finished"]).value_or(false);
      }
      const LMVoiceChatMessage chatMessage(event == kConvEventSpeechContent
                                               ? LMVoiceChatMessageType::speaking
                                               : LMVoiceChatMessageType::responding,
                                           text, finished);
      // Called even without a payload, with no text and finished set to false.
      if (ChatMessageReceived callback = didReceiveChatMessage()) callback(chatMessage);
      break;
    }
    default: break;
  }
}

void LMVoiceChatManager::handleFailure(int32_t statusCode, const char* errMsg, bool terminate) {
  if (statusCode == kCodeContentModeration) {
    // Asked for on the queue, never from inside the core's callback.
    std::weak_ptr<LMVoiceChatManager> weak = weak_from_this();
    const std::string type = kModerationReplyType;
    const std::string text = kModerationReplyText;
    // The state is read when the delay is over, not when the failure arrives, and the weak
    // reference lets the manager go in the meantime.
    lm_dispatch_after(kModerationReplyDelay, conversationQueue_, [weak, type, text] {
      std::shared_ptr<LMVoiceChatManager> self = weak.lock();
      if (!self) return;
      const LMVoiceChatState state = self->chatState();
      self->log("触发内容审核，当前状态: Optional(\"" + std::string(rawValue(state)) + "\")");
      // Only a conversation that is listening by then gets the reply. The request is queued once
      // more as a task of its own.
      if (state == LMVoiceChatState::listening) self->requestToRespond(type, text);
    });
  } else if (statusCode == kCodeFatal || statusCode == kCodeFatalToo) {
    // This only queues the core's disconnect, so it does not run inside the callback that is
    // reporting the failure.
    disconnect();
    usageTimeManager_->cancel();
  }
  // Independent of the branches above: a moderation failure that ends the conversation is reported
  // as well. Code 40030000 reaches the app as "VoiceChat.40030000".
  if (terminate) {
    if (ConversationFailed callback = conversationFailed()) {
      callback(LMError("VoiceChat." + std::to_string(statusCode), std::string(errMsg)));
    }
  }
}

void LMVoiceChatManager::onConvEventTrackCallback(int32_t level, const char* text) {
  (void)level;
  log(value(text != nullptr ? text : ""));
}

// ---- recorder delegate ----

void LMVoiceChatManager::recorderDidStart() { log("recorderDidStart"); }

void LMVoiceChatManager::recorderDidStop() { log("recorderDidStop"); }

void LMVoiceChatManager::voiceRecorded(const uint8_t* bytes, int32_t length) {
  // Passed on within the recorder's own call, without the copy and the queue that sendAudioData()
  // uses, so these frames have no fixed order against queued commands.
  conversation_->send_audio_data(bytes, length);
}

void LMVoiceChatManager::recorderDidFail(const std::optional<LMError>& error) {
  (void)error;
  log("recorderDidFail");
}
