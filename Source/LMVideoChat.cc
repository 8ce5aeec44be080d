#include "Source/LMVideoChat.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include "Source/Base/LMFoundationDefines.h"
#include "Source/LMVoiceChatDebugger.h"
#include "core/runtime/json_reader.h"
#include "platform/console/console.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/net/http_client.h"

namespace {

// 2001-01-01 00:00:00 UTC in seconds since 1970.
constexpr double kReferenceDate = 978307200.0;

// Whole seconds since 2001-01-01, cut toward zero.
int64_t secondsSinceReferenceDate(double wallTime) {
  const double seconds = std::trunc(wallTime - kReferenceDate);
  if (!std::isfinite(seconds)) return 0;
  if (seconds >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (seconds <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(seconds);
}

// Whether every number in `v` has a JSON form (no NaN or infinity).
bool writable(const Json::Value& v) {
  switch (v.type()) {
    case Json::realValue: return std::isfinite(v.asDouble());
    case Json::arrayValue:
    case Json::objectValue:
      for (const Json::Value& item : v)
        if (!writable(item)) return false;
      return true;
    default: return true;
  }
}

// Any JSON value at the top level, nothing but white space around it; none
// for anything else, also for nesting past the reader's limit.
std::optional<Json::Value> parseJson(const std::string& text) {
  Json::Value root;
  if (!convsdk::JsonReader::ParseStrict(text, &root)) return std::nullopt;
  return root;
}

// Whether a member name is that of a secret (any case): a token, a key, a
// password and the like.
bool secretName(const std::string& name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* const kWords[] = {"token",      "secret",      "passw",        "pwd",
                                       "credential", "signature",   "apikey",       "api_key",
                                       "accesskey",  "access_key",  "privatekey",   "private_key",
                                       "sessionkey", "session_key", "authorization"};
  for (const char* word : kWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The texts held by members named like secrets, at any depth (every text
// inside such a member, also in its arrays and objects).
void collectSecrets(const Json::Value& v, bool inSecret, std::vector<std::string>* secrets) {
  if (v.isObject()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      collectSecrets(*it, inSecret || secretName(it.name()), secrets);
    }
  } else if (v.isArray()) {
    for (const Json::Value& item : v) collectSecrets(item, inSecret, secrets);
  } else if (inSecret && v.isString() && !v.asString().empty()) {
    secrets->push_back(v.asString());
  }
}

bool holdsSecret(const std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (text.find(secret) != std::string::npos) return true;
  }
  return false;
}

// `v` without any secret, for the console: members named like secrets are
// left out at every depth, and so is any member whose name holds one of
// their texts; a text that holds one is replaced.
Json::Value withoutSecrets(const Json::Value& v, const std::vector<std::string>& secrets) {
  if (v.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string name = it.name();
      if (secretName(name) || holdsSecret(name, secrets)) continue;
      out[name] = withoutSecrets(*it, secrets);
    }
    return out;
  }
  if (v.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : v) out.append(withoutSecrets(item, secrets));
    return out;
  }
  if (v.isString() && holdsSecret(v.asString(), secrets)) return Json::Value("<redacted>");
  return v;
}

// The credentials and the agent's user id of a well-formed answer.
struct AuthAnswer {
  RTCAuthInfo auth;
  std::optional<std::string> remoteUserId;
};

std::optional<AuthAnswer> readAuthAnswer(const Json::Value& answer) {
  if (!answer.isObject()) return std::nullopt;
  const Json::Value& data = answer["data"];
  if (!data.isObject()) return std::nullopt;
  for (const char* key : {"appId", "channel", "userIdClient", "token"}) {
    if (!data[key].isString()) return std::nullopt;
  }
  // A number with a whole value in the signed 64-bit range; not a text.
  const Json::Value& timestamp = data["timestamp"];
  if (!timestamp.isNumeric() || !timestamp.isInt64()) return std::nullopt;
  std::optional<std::string> remote;
  if (answer["userIdAvatar"].isString()) remote = answer["userIdAvatar"].asString();
  return AuthAnswer{RTCAuthInfo(data["appId"].asString(), data["channel"].asString(),
                                data["userIdClient"].asString(), "", timestamp.asInt64(),
                                data["token"].asString()),
                    std::move(remote)};
}

// A latency member that is a text: its decimal value (0 when it is none);
// none when the member is missing or of another type.
std::optional<int64_t> latencyValue(const std::optional<Json::Value>& info, const char* key) {
  if (!info || !info->isObject()) return std::nullopt;
  const Json::Value& v = (*info)[key];
  if (!v.isString()) return std::nullopt;
  return LMInt(v, 0);
}

// later - earlier, or -1 when a value is missing or the difference does not
// fit 64 bits.
int64_t latencyCost(std::optional<int64_t> later, std::optional<int64_t> earlier) {
  if (!later || !earlier) return -1;
  int64_t out = 0;
  if (__builtin_sub_overflow(*later, *earlier, &out)) return -1;
  return out;
}

// Calls an application callback when it is set. What it throws stays here:
// the callbacks run on the HTTP client's, the engine's and the queues'
// threads, which must not see it.
template <typename F, typename... Args>
void call(const F& f, Args&&... args) {
  if (!f) return;
  try {
    f(std::forward<Args>(args)...);
  } catch (...) {
    try {
      LMVoiceChatDebugger::shared().log("an application callback threw; dropped", __FILE__, "call",
                                        __LINE__);
    } catch (...) {
    }
  }
}

}  // namespace

// A join under way: it holds the session and the application's completion
// until the engine answered or the time-out ran out, whichever comes first.
struct LMVideoChat::PendingJoin {
  std::mutex mutex;
  std::shared_ptr<LMVideoChat> session;
  StartCompletion completion;
  uint64_t epoch = 0;                // exits_ when the start began
  std::weak_ptr<LMVideoChat> owner;  // also after the answer or the time-out
};

// ---- construction ----

std::shared_ptr<LMVideoChat> LMVideoChat::create(bool enableVolumeDetection, LMRTCAuthParams params,
                                                 std::optional<LMRequestConfig> config,
                                                 bool useSystemAEC) {
  auto rtc = LMRTCManager::create(enableVolumeDetection, useSystemAEC);
  auto manager = LMVoiceChatManager::create(params.voiceId(), params.mode(), params.modelId(),
                                            LMAudioDataChannelMode::asr, useSystemAEC);
  return create(std::move(params), std::move(config), useSystemAEC, std::move(rtc),
                std::move(manager));
}

std::shared_ptr<LMVideoChat> LMVideoChat::create(
    LMRTCAuthParams params, std::optional<LMRequestConfig> config, bool useSystemAEC,
    std::shared_ptr<LMRTCManager> rtcManager,
    std::shared_ptr<LMVoiceChatManager> voiceChatManager) {
  std::shared_ptr<LMVideoChat> chat(new LMVideoChat(std::move(params), std::move(config),
                                                    useSystemAEC, std::move(rtcManager),
                                                    std::move(voiceChatManager)));
  chat->setupRTCCallbacks();
  chat->setupVoiceChatCallbacks();
  return chat;
}

LMVideoChat::LMVideoChat(LMRTCAuthParams params, std::optional<LMRequestConfig> config,
                         bool useSystemAEC, std::shared_ptr<LMRTCManager> rtcManager,
                         std::shared_ptr<LMVoiceChatManager> voiceChatManager)
    : rtcManager_(std::move(rtcManager)),
      voiceChatManager_(std::move(voiceChatManager)),
      params_(std::move(params)),
      config_(std::move(config)),
      useSystemAEC_(useSystemAEC) {}

LMVideoChat::~LMVideoChat() {
  lmplatform::console::print("Video Chat deinit.");
  // Neither timer outlives the session: a probe would go on sending into
  // a channel nobody uses, a keep-alive would go on printing.
  std::shared_ptr<LMGCDTimer> ping, keepAlive;
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    ping = std::move(pingTimer_);
    keepAlive = std::move(keepAliveTimer_);
  }
  if (ping) ping->invalidate();
  if (keepAlive) keepAlive->invalidate();
  // An exit() whose leave has not come yet: the channel is left now, not
  // kept by a session that no longer exists.
  if (leavePending_.exchange(false)) rtcManager_->leaveRTCChannel();
}

// ---- callbacks ----

LMVideoChat::MessageCallback LMVideoChat::onMessageReceived() const {
  return onMessageReceived_.get();
}
void LMVideoChat::setOnMessageReceived(MessageCallback callback) {
  onMessageReceived_.set(std::move(callback));
}
LMVideoChat::StateCallback LMVideoChat::onStateChanged() const { return onStateChanged_.get(); }
void LMVideoChat::setOnStateChanged(StateCallback callback) {
  onStateChanged_.set(std::move(callback));
}
LMVideoChat::ErrorCallback LMVideoChat::onErrorReceived() const { return onErrorReceived_.get(); }
void LMVideoChat::setOnErrorReceived(ErrorCallback callback) {
  onErrorReceived_.set(std::move(callback));
}
LMVideoChat::ReadyCallback LMVideoChat::onReadyToSpeech() const { return onReadyToSpeech_.get(); }
void LMVideoChat::setOnReadyToSpeech(ReadyCallback callback) {
  onReadyToSpeech_.set(std::move(callback));
}
LMVideoChat::VolumeCallback LMVideoChat::onVolumeChanged() const { return onVolumeChanged_.get(); }
void LMVideoChat::setOnVolumeChanged(VolumeCallback callback) {
  onVolumeChanged_.set(std::move(callback));
}
LMVideoChat::ChatTimerCallback LMVideoChat::onChatTimerChanged() const {
  return onChatTimerChanged_.get();
}
void LMVideoChat::setOnChatTimerChanged(ChatTimerCallback callback) {
  onChatTimerChanged_.set(std::move(callback));
}
LMVideoChat::FirstFrameCallback LMVideoChat::onFirstFrameReceived() const {
  return onFirstFrameReceived_.get();
}
void LMVideoChat::setOnFirstFrameReceived(FirstFrameCallback callback) {
  onFirstFrameReceived_.set(std::move(callback));
}
LMVideoChat::PerformanceCallback LMVideoChat::onPerformaceDataReceived() const {
  return onPerformaceDataReceived_.get();
}
void LMVideoChat::setOnPerformaceDataReceived(PerformanceCallback callback) {
  onPerformaceDataReceived_.set(std::move(callback));
}

// ---- message formats ----

Json::Value LMVideoChat::authRequestBody(const LMRTCAuthParams& params, double wallTime) {
  Json::Value bot(Json::objectValue);
  bot["characterId"] = params.characterId();
  bot["content"] = "";
  bot["appId"] = params.appId();
  bot["avatarId"] = params.avatarId();
  bot["avatarModelId"] = params.avatarModelId().value_or("");
  bot["voiceId"] = params.voiceId();
  bot["voicePlatform"] = params.voicePlatform().value_or("");
  bot["voiceModel"] = params.customVoiceModel().value_or("");
  bot["usePlatformChatHistory"] = params.usePlatformChatHistory();
  Json::Value user(Json::objectValue);
  user["userId"] = params.userId();

  Json::Value body(Json::objectValue);
  body["request_id"] = "test_request_id_" + std::to_string(secondsSinceReferenceDate(wallTime));
  body["type"] = std::string(rawValue(params.type()));
  body["aca"]["botProfile"] = bot;
  body["aca"]["userProfile"] = user;
  body["model"] = params.modelId().value_or("");
  if (params.extras()) body = deepMerge(body, *params.extras());
  return body;
}

Json::Value LMVideoChat::readinessProbe(double wallTime) {
  Json::Value probe(Json::objectValue);
  probe["header"]["namespace"] = "VoiceChat";
  probe["header"]["name"] = "IsReady";
  probe["header"]["request_id"] =
      "test_is_ready_" + std::to_string(secondsSinceReferenceDate(wallTime));
  return probe;
}

Json::Value LMVideoChat::keepAliveUpdate() {
  Json::Value update(Json::objectValue);
  update["type"] = "update_info";
  update["attributes"]["keep_alive"] = "true";
  return update;
}

// ---- start ----

void LMVideoChat::start(StartCompletion completion) {
  if (!config_ || !lmplatform::isValidUrl(config_->url())) {
    call(completion, false, std::optional<LMError>(LMError::authFailed()));
    return;
  }
  lmplatform::HttpClient::Headers headers;
  if (config_->headers()) {
    for (const auto& field : *config_->headers()) headers.emplace_back(field.first, field.second);
  }
  lmplatform::console::print(std::string("getAuthInfo use custom request body: ") +
                             (config_->body() ? "true" : "false"));
  std::optional<std::string> body;
  if (config_->body()) {
    body = *config_->body();
  } else {
    const Json::Value built = authRequestBody(params_, lmplatform::clock()->wallTime());
    if (writable(built)) body = LMJsonText(built);  // otherwise sent without a body
  }

  uint64_t epoch;
  {
    std::lock_guard<std::mutex> lock(run_mutex_);
    exited_.store(false);
    epoch = exits_.load();
  }
  std::weak_ptr<LMVideoChat> weak = weak_from_this();
  auto done = std::make_shared<StartCompletion>(std::move(completion));
  makeRequest(
      config_->url(), headers, body,
      [weak, done, epoch](std::optional<Json::Value> answer, std::optional<std::string> error) {
        std::shared_ptr<PendingJoin> pending;
        try {
          std::shared_ptr<LMVideoChat> self = weak.lock();
          std::optional<AuthAnswer> auth;
          if (answer && !error && self) auth = readAuthAnswer(*answer);
          if (auth && self->exitedSince(epoch)) {
            // The user ended the session while the answer was on
            // its way: nothing is joined.
            LMVoiceChatDebugger::shared().log("[RTC] credentials arrived after exit(): not joined",
                                              __FILE__, "start(completion:)", __LINE__);
            auth.reset();
          }
          if (!auth) {
            call(std::exchange(*done, nullptr), false,
                 std::optional<LMError>(LMError::authFailed()));
            return;
          }
          self->rtcManager_->setChannelAuth(auth->auth, auth->remoteUserId);
          pending = std::make_shared<PendingJoin>();
          pending->session = self;
          pending->completion = std::exchange(*done, nullptr);
          pending->epoch = epoch;
          pending->owner = self;
          self->join(pending);
        } catch (...) {
          // Whatever failed, the start is answered once.
          if (pending) {
            finishJoin(pending, false);
          } else {
            call(std::exchange(*done, nullptr), false,
                 std::optional<LMError>(LMError::authFailed()));
          }
        }
      });
}

void LMVideoChat::makeRequest(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    const std::optional<std::string>& body,
    std::function<void(std::optional<Json::Value> answer, std::optional<std::string> error)> done) {
  lmplatform::sharedHttpClient()->post(
      url, headers, body, kRequestTimeout,
      [done = std::move(done)](std::optional<std::string> bytes, int32_t /*status*/,
                               std::optional<std::string> error) {
        bool answered = false;
        try {
          // Any status with a well-formed body is an answer.
          if (!error && bytes) {
            std::optional<Json::Value> parsed = parseJson(*bytes);
            if (!parsed || !parsed->isObject()) {
              answered = true;
              done(std::nullopt, std::nullopt);
              return;
            }
            // The echo leaves the join token out, wherever it stands, and
            // every other value named like a secret.
            std::vector<std::string> secrets;
            collectSecrets(*parsed, false, &secrets);
            lmplatform::console::print(
                LMVoiceChatDebugger::logValue(LMJsonText(withoutSecrets(*parsed, secrets))));
            answered = true;
            done(std::move(parsed), std::nullopt);
            return;
          }
          lmplatform::console::print(error ? LMVoiceChatDebugger::logValue(*error)
                                           : std::string("No data"));
          answered = true;
          done(std::nullopt, std::move(error));
        } catch (...) {
          // Nothing thrown goes back into the HTTP client, and the answer
          // is never lost: it counts as no answer.
          if (!answered) done(std::nullopt, std::nullopt);
        }
      });
}

void LMVideoChat::join(const std::shared_ptr<PendingJoin>& pending) {
  rtcManager_->joinRTCChannel([pending](bool joined) { finishJoin(pending, joined); });
  // The engine may never answer (no engine, a lost result): the join then
  // counts as failed, and the session is no longer held by it.
  lm_dispatch_after(kJoinTimeout, lmplatform::globalQueue(), [pending] {
    bool waiting;
    {
      std::lock_guard<std::mutex> lock(pending->mutex);
      waiting = pending->session != nullptr;
    }
    if (waiting) {
      LMVoiceChatDebugger::shared().log("[RTC] joinChannel not answered in time", __FILE__,
                                        "start(completion:)", __LINE__);
    }
    finishJoin(pending, false);
  });
}

void LMVideoChat::finishJoin(const std::shared_ptr<PendingJoin>& pending, bool joined) {
  std::shared_ptr<LMVideoChat> session;
  StartCompletion completion;
  {
    std::lock_guard<std::mutex> lock(pending->mutex);
    session = std::move(pending->session);
    completion = std::move(pending->completion);
  }
  const uint64_t epoch = pending->epoch;
  // exit() came while the join was under way: a join that entered the
  // channel leaves it at once (also one that answers after the time-out),
  // unless the application started again meanwhile, whose own join leaves
  // and joins by itself.
  auto leaveIfExited = [&](const std::shared_ptr<LMVideoChat>& chat) {
    if (!joined || !chat || !chat->exitedSince(epoch) || !chat->exited_.load()) return;
    LMVoiceChatDebugger::shared().log("[RTC] joined after exit(): leaving at once", __FILE__,
                                      "start(completion:)", __LINE__);
    chat->rtcManager_->leaveRTCChannel();
  };
  if (!session) {  // already answered
    leaveIfExited(pending->owner.lock());
    return;
  }
  if (session->exitedSince(epoch)) {
    leaveIfExited(session);
    // The start fails, and no probe begins.
    call(completion, false, std::optional<LMError>(LMError::joinChannelFailed()));
    return;
  }
  if (joined) {
    call(completion, true, std::optional<LMError>());
  } else {
    call(completion, false, std::optional<LMError>(LMError::joinChannelFailed()));
  }
  // Whatever the join gave, the probe starts; the block holds the session
  // until it ran.
  lmplatform::mainQueue()->async([session, epoch] { session->startProbe(epoch); });
}

// ---- readiness probe ----

void LMVideoChat::startProbe(uint64_t epoch) {
  if (exitedSince(epoch)) return;
  std::weak_ptr<LMVideoChat> weak = weak_from_this();
  std::shared_ptr<LMGCDTimer> timer =
      LMGCDTimer::create(kProbeInterval, true, lmplatform::dispatchTimeAfter(kProbeInterval),
                         nullptr, [weak](LMGCDTimer&) {
                           if (auto self = weak.lock()) self->sendProbe();
                         });
  std::shared_ptr<LMGCDTimer> old;
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    // exit() counts itself before it takes the timers: either it is seen
    // here, or it finds this timer and stops it.
    if (exitedSince(epoch)) {
      timer->invalidate();
      return;
    }
    old = std::move(pingTimer_);
    // The earlier probe stops before this one takes its place.
    if (old) old->invalidate();
    pingTimer_ = timer;
  }
  sendProbe();  // the first one at once, the next ones every 2 s
}

void LMVideoChat::sendProbe() {
  if (exited_.load()) return;  // a tick that was already queued at exit()
  rtcManager_->sendDataChannelMsg(readinessProbe(lmplatform::clock()->wallTime()));
}

void LMVideoChat::stopProbe() {
  std::shared_ptr<LMGCDTimer> timer;
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    timer = pingTimer_;
  }
  if (timer) timer->invalidate();
}

// ---- keep-alive and exit ----

void LMVideoChat::sendKeepLiveMsg() {
  std::weak_ptr<LMVideoChat> weak = weak_from_this();
  const uint64_t epoch = exits_.load();
  lmplatform::mainQueue()->async([weak, epoch] {
    std::shared_ptr<LMVideoChat> self = weak.lock();
    // An exit() since the call stopped the keep-alive before it began.
    if (!self || self->exitedSince(epoch)) return;
    std::shared_ptr<LMGCDTimer> timer = LMGCDTimer::create(
        kKeepAliveInterval, true, lmplatform::dispatchTimeAfter(kKeepAliveInterval), nullptr,
        [weak](LMGCDTimer&) {
          lmplatform::console::print("[VoiceChat] send keep_alive msg");
          if (auto chat = weak.lock()) chat->voiceChatManager_->updateMessage(keepAliveUpdate());
        });
    std::lock_guard<std::mutex> lock(self->timers_mutex_);
    if (self->exitedSince(epoch)) {
      timer->invalidate();
      return;
    }
    if (self->keepAliveTimer_) self->keepAliveTimer_->invalidate();
    self->keepAliveTimer_ = std::move(timer);
  });
}

void LMVideoChat::exit() {
  {
    std::lock_guard<std::mutex> lock(run_mutex_);
    // Counted before the timers are taken (see startProbe).
    exited_.store(true);
    exits_.fetch_add(1);
    std::shared_ptr<LMGCDTimer> keepAlive, ping;
    {
      std::lock_guard<std::mutex> timers(timers_mutex_);
      keepAlive = std::move(keepAliveTimer_);
      ping = std::move(pingTimer_);
    }
    if (keepAlive) keepAlive->invalidate();
    // A probe left running would go on sending into a channel being left.
    if (ping) ping->invalidate();
    // Queued after any connect() a Ready asked for before this exit().
    voiceChatManager_->disconnect();
  }
  leavePending_.store(true);
  std::weak_ptr<LMVideoChat> weak = weak_from_this();
  lm_dispatch_after(kLeaveDelay, [weak] {
    if (auto self = weak.lock()) {
      self->leavePending_.store(false);
      self->rtcManager_->leaveRTCChannel();
    }
  });
}

// ---- forwarding ----

void LMVideoChat::interrupt(std::function<void(bool accepted)> completion) {
  voiceChatManager_->interrupt(std::move(completion));
}

void LMVideoChat::setDuplexMode(bool isOn) { voiceChatManager_->setDuplexMode(isOn); }

void LMVideoChat::startSpeech() {
  if (params_.mode() == LMVoiceChatMode::push2talk) voiceChatManager_->startSpeech();
}

void LMVideoChat::stopSpeech() {
  if (params_.mode() == LMVoiceChatMode::push2talk) voiceChatManager_->stopSpeech();
}

void LMVideoChat::cancelSpeech() {
  if (params_.mode() == LMVoiceChatMode::push2talk) voiceChatManager_->cancelSpeech();
}

void LMVideoChat::muteLocalMic(bool mute) {
  if (useSystemAEC_) {
    rtcManager_->muteLocalMic(mute);
  } else if (mute) {
    voiceChatManager_->stopRecorder();
  } else {
    voiceChatManager_->startRecorder();
  }
}

void LMVideoChat::requestToRespond(const std::string& type, const std::string& text) {
  voiceChatManager_->requestToRespond(type, text);
}

void LMVideoChat::setupRTCView(std::shared_ptr<lmplatform::VideoView> view) {
  rtcManager_->setRemoteView(std::move(view));
}

std::optional<int32_t> LMVideoChat::debugPushUserAudioData(const uint8_t* data, int32_t length) {
  return rtcManager_->pushUserAudioData(data, length);
}

void LMVideoChat::debugStartLogs() { LMVoiceChatDebugger::shared().setIsCaching(true); }

void LMVideoChat::debugExportLogs(std::shared_ptr<lmplatform::ViewController> viewController,
                                  std::function<void()> completion) {
  LMVoiceChatDebugger& debugger = LMVoiceChatDebugger::shared();
  if (!debugger.isCaching()) return;
  debugger.share(viewController, [completion = std::move(completion)] { call(completion); });
}

// ---- callbacks of the RTC wrapper ----

void LMVideoChat::setupRTCCallbacks() {
  rtcAvatarStatusId_.store(2);
  rtcSequentialId_.store(-1);
  std::weak_ptr<LMVideoChat> weak = weak_from_this();
  rtcManager_->setRemoteAudioFrameCallback([weak](const RTCAudioFrame& frame) {
    if (auto self = weak.lock()) self->handleAudioFrame(frame, /*remote=*/true);
  });
  rtcManager_->setRecordedAudioFrameCallback([weak](const RTCAudioFrame& frame) {
    if (auto self = weak.lock()) self->handleAudioFrame(frame, /*remote=*/false);
  });
  rtcManager_->setDataChannelMsgCallback(
      [weak](const std::string& /*uid*/, const std::optional<Json::Value>& message) {
        if (auto self = weak.lock()) self->handleDataChannelMessage(message);
      });
  rtcManager_->setFirstFrameCallback([weak](int32_t /*timeCost*/) {
    if (auto self = weak.lock()) call(self->onFirstFrameReceived());
  });
  rtcManager_->setSeiInfoCallback(
      [weak](const std::string& /*uid*/, const std::vector<uint8_t>& payload) {
        if (auto self = weak.lock()) self->handleSeiInfo(payload);
      });
  rtcManager_->setOnPlayoutVolumeChanged([weak](float level) {
    if (auto self = weak.lock()) call(self->onVolumeChanged(), level, LMVolumeSourceType::player);
  });
}

void LMVideoChat::handleDataChannelMessage(const std::optional<Json::Value>& message) {
  if (!message || !message->isObject()) return;
  const Json::Value& header = (*message)["header"];
  if (!header.isObject()) return;
  const Json::Value& name = header["name"];
  if (name.isString() && name.asString() == "Ready") {
    auto exited = [this] {
      if (!exited_.load()) return false;
      // An answer to a probe sent before exit(): the user has ended the
      // session, so no conversation starts.
      LMVoiceChatDebugger::shared().log("[RTC] Ready after exit(): ignored", __FILE__,
                                        "setupRTCCallbacks()", __LINE__);
      return true;
    };
    {
      std::lock_guard<std::mutex> lock(run_mutex_);
      if (exited()) return;
    }
    lmplatform::console::print("[RTC] All parties joined channel.");
    stopProbe();
    call(onReadyToSpeech());
    // Checked again: the application may have ended the session meanwhile
    // (also from the callback).
    std::lock_guard<std::mutex> lock(run_mutex_);
    if (exited()) return;
    voiceChatManager_->connect();
    return;
  }
  voiceChatManager_->processRTCResponse(message);
}

void LMVideoChat::handleAudioFrame(const RTCAudioFrame& frame, bool remote) {
  // In 64 bits no product of two 32-bit counts overflows; a count that
  // is negative or does not fit the manager's 32-bit length is dropped.
  const int64_t bytes =
      static_cast<int64_t>(frame.numOfSamples()) * static_cast<int64_t>(frame.bytesPerSample());
  if (bytes <= 0 || bytes > std::numeric_limits<int32_t>::max()) return;
  if (frame.dataPtr() == 0) return;
  const auto length = static_cast<int32_t>(bytes);
  const uint8_t* data = toUInt8Ptr(static_cast<intptr_t>(frame.dataPtr()), length);
  if (remote) {
    voiceChatManager_->sendRefData(data, length);
  } else {
    voiceChatManager_->sendAudioData(data, length);
  }
}

void LMVideoChat::handleSeiInfo(const std::vector<uint8_t>& payload) {
  const std::string text(payload.begin(), payload.end());
  if (!lm_isValidUTF8(text)) return;
  const std::optional<std::vector<uint8_t>> record = lm_base64DecodeData(text);
  if (!record || record->size() != 16) return;
  const int64_t status = *LMDataInt64(record->data(), 8);
  const int64_t sequence = *LMDataInt64(record->data() + 8, 8);

  const int64_t storedStatus = rtcAvatarStatusId_.load();
  const int64_t storedSequence = rtcSequentialId_.load();
  const bool newer = storedSequence == -1 || storedSequence < sequence;
  if (newer && status != storedStatus) {
    Json::Value report(Json::objectValue);
    report["from_state"] = Json::Int64(storedStatus);
    report["to_state"] = Json::Int64(status);
    report["seq_id"] = Json::Int64(sequence);
    voiceChatManager_->processRTCResponse(report);
  }
  lmplatform::console::print("[RTC] SEI: " + std::to_string(status) + ", " +
                             std::to_string(sequence));
  rtcAvatarStatusId_.store(status);
  rtcSequentialId_.store(sequence);
}

// ---- callbacks of the conversation manager ----

void LMVideoChat::setupVoiceChatCallbacks() {
  std::weak_ptr<LMVideoChat> weak = weak_from_this();
  LMVoiceChatManager& manager = *voiceChatManager_;
  manager.setOnAudioDataProcessed(
      [weak](uint8_t* data, int32_t length, int32_t /*rate*/, int32_t /*level*/, int32_t) {
        auto self = weak.lock();
        // With the system's echo cancellation the engine publishes the
        // microphone itself. After exit() nothing more goes into the
        // channel.
        if (!self || self->useSystemAEC_ || self->exited_.load()) return;
        self->rtcManager_->pushUserAudioData(data, length);
      });
  manager.setRequestDataReady([weak](int64_t /*type*/, const Json::Value& request) {
    if (auto self = weak.lock()) self->rtcManager_->sendDataChannelMsg(request);
  });
  manager.setDidReceiveChatMessage([weak](const LMVoiceChatMessage& message) {
    if (auto self = weak.lock()) call(self->onMessageReceived(), message);
  });
  manager.setVoiceChatStateDidChange([weak](LMVoiceChatState state) {
    if (auto self = weak.lock()) call(self->onStateChanged(), state);
  });
  manager.setConversationFailed([weak](const LMError& error) {
    auto self = weak.lock();
    if (!self) return;
    // At once (exit() waits 0.5 s), and before the application hears of it.
    self->rtcManager_->leaveRTCChannel();
    call(self->onErrorReceived(), error);
  });
  manager.usageTimeManager().setDurationSecondsChanged([weak](int64_t seconds) {
    if (auto self = weak.lock()) call(self->onChatTimerChanged(), seconds);
  });
  manager.setOnRecordingVolumeChanged([weak](float level) {
    if (auto self = weak.lock()) call(self->onVolumeChanged(), level, LMVolumeSourceType::mic);
  });
  manager.setRespondingEnded([weak](const std::optional<Json::Value>& customInfo) {
    if (auto self = weak.lock()) self->handleRespondingEnded(customInfo);
  });
}

void LMVideoChat::handleRespondingEnded(const std::optional<Json::Value>& customInfo) {
  const std::optional<int64_t> request = latencyValue(customInfo, "llmRequestTime");
  const std::optional<int64_t> firstToken = latencyValue(customInfo, "llmFirstTokenTime");
  const std::optional<int64_t> firstByte = latencyValue(customInfo, "ttsFirstByteTime");
  const std::optional<int64_t> responding = latencyValue(customInfo, "respondingStartTime");
  const int64_t llmCost = latencyCost(firstToken, request);
  const int64_t ttsCost = latencyCost(firstByte, firstToken);
  const int64_t avatarCost = latencyCost(responding, firstByte);
  LMVoiceChatDebugger::shared().log("[RT] LLM: " + std::to_string(llmCost) +
                                        ", TTS: " + std::to_string(ttsCost) +
                                        ", Avatar: " + std::to_string(avatarCost),
                                    __FILE__, "setupVoiceChatCallbacks()", __LINE__);
  call(onPerformaceDataReceived(), LMChatPerformace(llmCost, ttsCost, avatarCost));
}
