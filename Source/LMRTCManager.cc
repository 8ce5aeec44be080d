/*
 * Wraps the shared RtcEngine for a voice call with one remote side. Set-up configures the engine
 * and registers the manager as its delegate and audio observer through weak pointers; after that,
 * channel and audio calls are passed on to the engine, and engine events are logged and handed to
 * stored closures. Events run inside a guard that keeps exceptions from the engine's threads, and
 * changes of the remote video view are moved to the main queue. Callers give the credentials with
 * setChannelAuth() before joinRTCChannel(). Pushing audio needs the external stream, which set-up
 * adds when system AEC is off.
 */
#include "Source/LMRTCManager.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "Source/Base/LMFoundationDefines.h"
#include "Source/LMVoiceChatDebugger.h"
#include "core/runtime/json_reader.h"
#include "platform/console/console.h"
#include "platform/system/paths.h"

using lmplatform::RtcAudioFrameObserverConfig;
using lmplatform::RtcEngine;

namespace {

// The engine's set-up text and parameters, word for word.
constexpr const char* kEngineExtras =
    "{\"user_specified_texture_decode\":\"TRUE\",\"user_specified_codec_type\":\"CODEC_TYPE_"
    "HARDWARE_ENCODER_HARDWARE_DECODER\"}";
constexpr const char* kDataChannelParameter =
    "{\"data\":{\"enablePubDataChannel\":true,\"enableSubDataChannel\":true}, "
    "\"net\":{\"enable_ai_low_latency_channel_mode\":true}}";
constexpr const char* kNoSystemRecordParameter =
    "{\"audio\":{\"enable_system_audio_device_record\":\"FALSE\"}}";

// Values the wrapper passes to the engine.
constexpr int32_t kSourceMixed = 5;
// Set-up enables the frame observer separately for each source. The captured source is enabled
// with system AEC alone, the mixed and playback sources in both modes.
constexpr int32_t kSourceCaptured = 0;
constexpr int32_t kSourcePlayback = 3;
// A code for the observer's sampleRate field, unlike the external stream's field of that name,
// which takes 16000 directly.
constexpr int32_t kObserverSampleRateCode = 2;
constexpr int32_t kChannelProfile = 0;
constexpr int32_t kAudioProfile = 1;
constexpr int32_t kAudioScene = 0x300;
constexpr int32_t kLogLevel = 3;
// Used in two ways: compared with the video track reported by the engine, and passed as the track
// whose remote view is set or cleared.
constexpr int32_t kCameraTrack = 1;
constexpr int32_t kSubscribeTrack = 3;
constexpr int32_t kRenderMode = 0;
constexpr int32_t kMicMuteMode = 0;
constexpr int32_t kDataMessageType = 2;
constexpr int32_t kJoinedPlayoutVolume = 100;

// Whether every number in `v` has a JSON form (no NaN or infinity).
bool writable(const Json::Value& v) {
  // Walks nested arrays and objects and stops at the first bad number, so {"a": [1, NaN]} fails as
  // a whole. Empty containers pass.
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

// Outside text (of the service, the agent or the engine) in a log line.
std::string value(const std::string& text) { return LMVoiceChatDebugger::logValue(text); }

std::string bytesDescription(size_t count) { return std::to_string(count) + " bytes"; }

// Keeps "no result" apart from a numeric result in the log; -1 would look like an engine code.
std::string optionalText(const std::optional<int32_t>& v) {
  return v ? std::to_string(*v) : std::string("nil");
}

// Runs one delegate or observer event. Nothing thrown goes back into the
// engine, whose threads would end the process: it is logged and dropped.
template <typename F>
void guarded(const char* event, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    // Building and logging the text can throw as well. Without this inner try the exception would
    // leave a noexcept function and end the process.
    try {
      LMRTCManager::log(std::string("[RTC] ") + event + ": an exception was dropped");
    } catch (...) {
    }
  }
}

}  // namespace

// The token is not among the printed fields, so an RTCAuthInfo can be streamed into a log line
// without it.
std::ostream& operator<<(std::ostream& os, const RTCAuthInfo& auth) {
  return os << "RTCAuthInfo(appId: " << auth.appId() << ", channelId: " << auth.channelId()
            << ", userId: " << auth.userId() << ", nonce: " << auth.nonce()
            << ", timestamp: " << auth.timestamp() << ")";
}

// ---- set-up ----

std::shared_ptr<LMRTCManager> LMRTCManager::create(bool enableVolumeDetection, bool useSystemAEC) {
  std::shared_ptr<LMRTCManager> manager(new LMRTCManager());
  // Kept out of the constructor because weak_from_this() is empty until a shared_ptr owns the
  // object. Run there, it would register empty pointers and no event would arrive.
  manager->setUp(enableVolumeDetection, useSystemAEC);
  return manager;
}

void LMRTCManager::setUp(bool enableVolumeDetection, bool useSystemAEC) {
  lmplatform::console::print("[RTC] SDK version: " + RtcEngine::getSdkVersion());

  // The engine gets a weak pointer and so does not keep the manager alive. Events may arrive from
  // here on, before the rest of set-up has run.
  const std::shared_ptr<RtcEngine> engine = RtcEngine::sharedInstance(
      std::weak_ptr<lmplatform::RtcEngineDelegate>(weak_from_this()), kEngineExtras);
  std::atomic_store(&engine_, engine);

  if (engine) {
    // The engine instance is shared and may still be in a channel from earlier use, so it leaves
    // before being configured.
    engine->leaveChannel();
    engine->publishLocalAudioStream(true);
    engine->publishLocalVideoStream(false);
    engine->setDefaultSubscribeAllRemoteAudioStreams(true);
    engine->setDefaultSubscribeAllRemoteVideoStreams(true);
    engine->muteAllRemoteAudioPlaying(false);
    engine->setChannelProfile(kChannelProfile);
    engine->setAudioProfile(kAudioProfile, kAudioScene);
    engine->setAudioOnlyMode(false);
    engine->registerAudioFrameObserver(
        std::weak_ptr<lmplatform::RtcAudioFrameDelegate>(weak_from_this()));
    engine->enableAudioFrameObserver(true, kSourceMixed, std::nullopt);
  }

  // Enabled after a hop to a global queue, possibly after set-up returned.
  if (enableVolumeDetection && engine) {
    // The block owns a reference to the engine rather than to the manager, so it can still run
    // after the manager is gone.
    lm_dispatch_global([engine] { engine->enableAudioVolumeIndication(1000, 3, 0); });
  }

  if (engine) engine->setParameter(kDataChannelParameter);

  if (useSystemAEC) {
    // The engine records and publishes the microphone; there is no stream.
    RtcAudioFrameObserverConfig config;
    config.sampleRate = kObserverSampleRateCode;
    config.channels = 1;
    if (engine) engine->enableAudioFrameObserver(true, kSourceCaptured, config);
  } else {
    // Turns the engine's own recording off before the external stream is added, since the samples
    // come from pushUserAudioData() in this mode.
    if (engine) engine->setParameter(kNoSystemRecordParameter);
    lmplatform::RtcExternalAudioStreamConfig config;
    config.channels = 1;
    config.sampleRate = 16000;
    config.playoutVolume = 0;
    config.publishVolume = 100;
    config.publishStream = 0;
    // Stays empty with system AEC or without an engine. pushUserAudioData() takes that as "no
    // stream" and returns -1.
    if (engine) streamId_ = engine->addExternalAudioStream(config);
    log("added external audio stream: " + optionalText(streamId_));
  }

  if (engine)
    engine->enableAudioFrameObserver(true, kSourcePlayback, RtcAudioFrameObserverConfig{});
  if (engine) engine->setLogLevel(kLogLevel);
  // A static call, so the log directory is set even when no engine was obtained.
  RtcEngine::setLogDirPath(lmplatform::paths::documentsDirectory() + "/voices");
}

void LMRTCManager::destroy() {
  // Returns before the engine is destroyed. The engine is shared, so this affects every manager
  // that uses it, not one instance.
  lm_dispatch_global([] { RtcEngine::destroy(); });
}

void LMRTCManager::log(const std::string& message) {
  // __FILE__ and __LINE__ expand here, so each message carries this position and not that of its
  // caller. The text has to say which event it belongs to.
  LMVoiceChatDebugger::shared().log(message, __FILE__, "log(_:)", __LINE__);
}

// ---- closures ----

LMRTCManager::AudioFrameCallback LMRTCManager::remoteAudioFrameCallback() const {
  // The engine events below read these closures with load() and test the result first. With no
  // closure set, an event goes no further than its log line, and an audio frame is answered with
  // false.
  return remoteAudioFrameCallback_.get();
}
void LMRTCManager::setRemoteAudioFrameCallback(AudioFrameCallback cb) {
  remoteAudioFrameCallback_.set(std::move(cb));
}
LMRTCManager::AudioFrameCallback LMRTCManager::recordedAudioFrameCallback() const {
  return recordedAudioFrameCallback_.get();
}
void LMRTCManager::setRecordedAudioFrameCallback(AudioFrameCallback cb) {
  recordedAudioFrameCallback_.set(std::move(cb));
}
LMRTCManager::SeiInfoCallback LMRTCManager::seiInfoCallback() const {
  return seiInfoCallback_.get();
}
void LMRTCManager::setSeiInfoCallback(SeiInfoCallback cb) { seiInfoCallback_.set(std::move(cb)); }
LMRTCManager::DataChannelMsgCallback LMRTCManager::dataChannelMsgCallback() const {
  return dataChannelMsgCallback_.get();
}
void LMRTCManager::setDataChannelMsgCallback(DataChannelMsgCallback cb) {
  dataChannelMsgCallback_.set(std::move(cb));
}
LMRTCManager::FirstFrameCallback LMRTCManager::firstFrameCallback() const {
  return firstFrameCallback_.get();
}
void LMRTCManager::setFirstFrameCallback(FirstFrameCallback cb) {
  firstFrameCallback_.set(std::move(cb));
}
LMRTCManager::ConnectionStatusCallback LMRTCManager::connectionStatusChanged() const {
  return connectionStatusChanged_.get();
}
void LMRTCManager::setConnectionStatusChanged(ConnectionStatusCallback cb) {
  connectionStatusChanged_.set(std::move(cb));
}
LMRTCManager::PlayoutVolumeCallback LMRTCManager::onPlayoutVolumeChanged() const {
  return onPlayoutVolumeChanged_.get();
}
void LMRTCManager::setOnPlayoutVolumeChanged(PlayoutVolumeCallback cb) {
  onPlayoutVolumeChanged_.set(std::move(cb));
}

// ---- channel ----

void LMRTCManager::setChannelAuth(const RTCAuthInfo& auth,
                                  std::optional<std::string> remoteUserId) {
  // Replaced on every call: passing no id also clears the former one, and the next join then skips
  // the explicit subscription.
  remoteUserId_ = std::move(remoteUserId);
  // Created once and then updated in place; all six fields are overwritten, so nothing of the
  // earlier credentials remains.
  if (!authInfo_) authInfo_ = std::make_shared<lmplatform::RtcAuthInfo>();
  authInfo_->setAppId(auth.appId());
  authInfo_->setChannelId(auth.channelId());
  authInfo_->setUserId(auth.userId());
  authInfo_->setNonce(auth.nonce());
  authInfo_->setTimestamp(auth.timestamp());
  authInfo_->setToken(auth.token());
  // The token stays out of the line, also where another value holds it.
  const std::string& token = auth.token();
  // If the token is "abc", a user id "x-abc" is logged as "<redacted>". The test for an empty
  // token comes first because find() locates an empty string in any text, which would redact every
  // value.
  auto shown = [&token](const std::string& text) {
    return !token.empty() && text.find(token) != std::string::npos ? std::string("<redacted>")
                                                                   : value(text);
  };
  log("[RTC] setChannelAuth: appId: " + shown(auth.appId()) +
      ", channelId: " + shown(auth.channelId()) + ", userId: " + shown(auth.userId()) +
      ", nonce: " + shown(auth.nonce()) + ", timestamp: " + std::to_string(auth.timestamp()));
}

void LMRTCManager::joinRTCChannel(std::function<void(bool)> completion) {
  log("[RTC] joinChannel called.");
  // Runs before the checks, so even a join that goes no further has left the old channel and
  // queued the clearing of its remote view.
  leaveRTCChannel();
  // The completion is called from the engine's join result alone, so returning here or at the
  // engine check ends the call without it.
  if (!authInfo_) return;
  const std::shared_ptr<RtcEngine> engine = this->engine();
  if (remoteUserId_ && engine)
    engine->subscribeRemoteMediaStream(*remoteUserId_, kSubscribeTrack, true, true);
  if (!engine) return;
  // The engine keeps this callback until the join ends; a strong pointer would hold the manager
  // alive for that long.
  std::weak_ptr<LMRTCManager> weak = weak_from_this();
  engine->joinChannel(
      *authInfo_, authInfo_->userId(),
      [weak, completion = std::move(completion)](int32_t code, const std::string& channel,
                                                 const std::string& userId, int32_t /*elapsed*/) {
        // Two guards in a row, so that an exception while logging or setting the volume does not
        // cost the caller its completion. The completion also runs when the manager no longer
        // exists.
        guarded("joinChannel result", [&] {
          if (auto self = weak.lock()) {
            log("[RTC] joinChannel result 1: error:" + std::to_string(code) +
                " channel:" + value(channel) + " userId:" + value(userId));
            self->setPlayoutVolume(kJoinedPlayoutVolume);
          }
        });
        guarded("joinChannel completion", [&] {
          // Code 0 is the one result reported as success.
          if (completion) completion(code == 0);
        });
      });
}

bool LMRTCManager::leaveRTCChannel() {
  const std::shared_ptr<RtcEngine> engine = this->engine();
  std::optional<int32_t> code;
  if (engine) code = engine->leaveChannel();
  // uid_ holds the last user whose track was announced. It is copied into the block, so a later
  // announcement cannot change which view is cleared.
  if (std::optional<std::string> uid = uid_.wrappedValue()) {
    std::weak_ptr<LMRTCManager> weak = weak_from_this();
    lm_dispatch_main([weak, uid = std::move(*uid)] {
      auto self = weak.lock();
      if (!self) return;
      // An empty canvas detaches the view. The engine is looked up again because the block runs
      // later, on the main queue.
      if (auto e = self->engine()) e->setRemoteViewConfig(std::nullopt, uid, kCameraTrack);
    });
  }
  log("[RTC] leaveChannel: " + std::to_string(code ? *code : -1));
  // True needs both an engine and code 0; without an engine the log shows -1 and the result is
  // false.
  return code && *code == 0;
}

void LMRTCManager::setAudioMute(bool mute) {
  if (auto e = engine()) e->muteAllRemoteAudioPlaying(mute);
}

void LMRTCManager::muteLocalMic(bool mute) {
  if (auto e = engine()) e->muteLocalMic(mute, kMicMuteMode);
}

void LMRTCManager::setPlayoutVolume(int32_t volume) {
  if (auto e = engine()) e->setPlayoutVolume(volume);
}

void LMRTCManager::setRemoteView(std::shared_ptr<lmplatform::VideoView> view) {
  // Stores the view without attaching it. It is taken up when the next remote track notice is
  // handled.
  videoView_ = std::move(view);
}

std::optional<int32_t> LMRTCManager::pushUserAudioData(const uint8_t* data, int32_t length) {
  lmplatform::RtcAudioFrame frame;
  frame.bytesPerSample = 2;
  frame.numOfChannels = 1;
  // Two bytes per mono sample: 640 bytes are 320 samples, or 20 ms at 16000 Hz.
  frame.numOfSamples = length / 2;
  // The frame carries the address of the caller's bytes, not a copy, so they must stay valid
  // throughout this call.
  frame.dataPtr = reinterpret_cast<uintptr_t>(data);
  frame.samplesPerSec = 16000;
  // Checked before the arguments, so without a stream every call gives -1 and writes no log line.
  if (!streamId_) return -1;
  // A negative count would describe a negative frame, and a null pointer
  // bytes that are not there: neither reaches the engine.
  if (length < 0 || (data == nullptr && length > 0)) {
    log("[RTC] pushUserAudioData: " + std::to_string(length) + ", refused");
    return -1;
  }
  std::optional<int32_t> result;
  // Remains empty if the engine is missing, which the caller can tell from the -1 of a refusal.
  if (auto e = engine()) result = e->pushExternalAudioStream(*streamId_, frame);
  log("[RTC] pushUserAudioData: " + std::to_string(length) + ", result: " + optionalText(result));
  return result;
}

void LMRTCManager::sendDataChannelMsg(const Json::Value& message) {
  lmplatform::RtcDataChannelMsg msg;
  msg.type = kDataMessageType;
  // Messages that are not objects, or that hold NaN or infinity, are dropped here without a log
  // line.
  if (!message.isObject() || !writable(message)) return;
  const std::string text = LMJsonText(message);
  // The bytes go out without a terminating zero; the vector's size gives the length.
  msg.data.assign(text.begin(), text.end());
  std::optional<int32_t> result;
  if (auto e = engine()) result = e->sendDataChannelMessage(msg);
  log("[RTC] sendDataChannelMsg: " + std::to_string(result ? *result : -1) + ", data " +
      value(text));
}

// ---- delegate ----

RTCConnectionStatus LMRTCManager::connectionStatus(int32_t engineStatus) {
  switch (engineStatus) {
    case 0: return RTCConnectionStatus::inited;
    case 1: return RTCConnectionStatus::disconnected;
    case 2: return RTCConnectionStatus::connecting;
    case 3: return RTCConnectionStatus::connected;
    case 4: return RTCConnectionStatus::reconnecting;
    case 5: return RTCConnectionStatus::failed;
    // Codes outside 0 to 5 read as inited, the same as 0, so a closure cannot tell the two apart;
    // the raw number is in the event's log line.
    default: return RTCConnectionStatus::inited;
  }
}

void LMRTCManager::onRemoteTrackAvailableNotify(const std::string& uid, int32_t /*audioTrack*/,
                                                int32_t videoTrack) {
  guarded("onRemoteTrackAvailableNotify", [&] {
    // Remembered for leaveRTCChannel(), which clears this user's view.
    uid_ = std::optional<std::string>(uid);
    std::weak_ptr<LMRTCManager> weak = weak_from_this();
    // Captures copies, because the block runs after the event has returned and its references may
    // be gone.
    lm_dispatch_main([weak, uid, videoTrack] {
      auto self = weak.lock();
      if (!self) return;
      auto e = self->engine();
      if (!e) return;
      // Read when the block runs, so a view set between the event and this point is still used.
      std::shared_ptr<lmplatform::VideoView> view = self->videoView_.wrappedValue();
      // A missing view, or a track value other than the camera's, clears the remote view instead
      // of leaving the former one attached.
      if (videoTrack == kCameraTrack && view)
        e->setRemoteViewConfig(lmplatform::RtcVideoCanvas{view, kRenderMode}, uid, kCameraTrack);
      else
        e->setRemoteViewConfig(std::nullopt, uid, kCameraTrack);
    });
  });
}

void LMRTCManager::onConnectionStatusChange(int32_t status, int32_t reason) {
  guarded("onConnectionStatusChange", [&] {
    log("[RTC] onConnectionStatusChange: status:" + std::to_string(status) +
        " reason:" + std::to_string(reason));
    if (auto cb = connectionStatusChanged_.load()) (*cb)(connectionStatus(status));
  });
}

// Ignored: the event is neither logged nor passed to a closure.
void LMRTCManager::onLocalDeviceException(int32_t, int32_t, const std::optional<std::string>&) {}

void LMRTCManager::onMediaExtensionMsgReceived(const std::string& uid, int32_t /*payloadType*/,
                                               const std::vector<uint8_t>& message) {
  guarded("onMediaExtensionMsgReceived", [&] {
    // Logs the size of the message and not its content; the closure gets the bytes themselves.
    log("[RTC] onMediaExtensionMsgReceived: uid:" + value(uid) +
        " message:" + bytesDescription(message.size()));
    if (auto cb = seiInfoCallback_.load()) (*cb)(uid, message);
  });
}

void LMRTCManager::onDataChannelMessage(const std::string& uid,
                                        const lmplatform::RtcDataChannelMsg& controlMsg) {
  guarded("onDataChannelMessage", [&] {
    log("[RTC] onDataChannelMessage: uid:" + value(uid) +
        " message:" + bytesDescription(controlMsg.data.size()));
    // Any JSON value at the top level; no comments, nothing after the
    // value. A message that cannot be read (also one nested past the
    // reader's limit) is logged and dropped.
    const char* begin = reinterpret_cast<const char*>(controlMsg.data.data());
    Json::Value root;
    std::string errors;
    // The data has no terminating zero, so the reader is given its size.
    if (!convsdk::JsonReader::ParseStrict(begin, controlMsg.data.size(), &root, &errors)) {
      // The reader's description, on one line.
      std::replace(errors.begin(), errors.end(), '\n', ' ');
      while (!errors.empty() && errors.back() == ' ') errors.pop_back();
      log(value(errors));
      return;
    }
    std::optional<Json::Value> dictionary;
    // A top-level array such as [1,2] is valid JSON but no dictionary: the log says "nil" and the
    // closure is still called, with an empty optional.
    if (root.isObject()) dictionary = std::move(root);
    log("data channel json: " + (dictionary ? value(LMJsonText(*dictionary)) : std::string("nil")));
    if (auto cb = dataChannelMsgCallback_.load()) (*cb)(uid, dictionary);
  });
}

void LMRTCManager::onFirstVideoFrameReceivedWithUid(const std::string& uid, int32_t /*videoTrack*/,
                                                    int32_t timeCost) {
  guarded("onFirstVideoFrameReceived", [&] {
    log("[RTC] onFirstVideoFrameReceived: uid:" + value(uid) +
        " timeCost:" + std::to_string(timeCost));
    if (auto cb = firstFrameCallback_.load()) (*cb)(timeCost);
  });
}

// Adds a log line and nothing more; the view was already dealt with by leaveRTCChannel().
void LMRTCManager::onLeaveChannelResult(int32_t code, const lmplatform::RtcStats&) {
  guarded("onLeaveChannelResult",
          [&] { log("[RTC] onLeaveChannelResult: code:" + std::to_string(code)); });
}

void LMRTCManager::onAudioVolumeCallback(
    const std::optional<std::vector<lmplatform::RtcUserVolumeInfo>>& volumes, int32_t) {
  guarded("onAudioVolumeCallback", [&] {
    // Finds the loudest entry, leaving out the one with uid "0", and scales it by 255: volumes of
    // 51 and 102 give 0.4. A missing or empty list reports 0, so a listener sees the level fall
    // back.
    int32_t level = 0;
    if (volumes) {
      for (const auto& info : *volumes)
        if (info.uid != "0") level = std::max(level, info.volume);
    }
    if (auto cb = onPlayoutVolumeChanged_.load()) (*cb)(static_cast<float>(level) / 255.0f);
  });
}

bool LMRTCManager::onRemoteUserAudioFrame(const std::optional<std::string>&,
                                          const lmplatform::RtcAudioFrame& frame) {
  // Loaded once, so the check and the call use the same closure even if another thread replaces it
  // in between.
  auto cb = remoteAudioFrameCallback_.load();
  if (!cb) return false;
  guarded("onRemoteUserAudioFrame", [&] {
    (*cb)(RTCAudioFrame(frame.dataPtr, frame.numOfSamples, frame.bytesPerSample,
                        frame.numOfChannels, frame.samplesPerSec));
  });
  // Says that a closure was there to take the frame. It is true even if that closure threw, since
  // the guard has dropped the exception.
  return true;
}

// Works like the remote frame handler but serves the recorded-audio closure, so each direction can
// be listened to on its own.
bool LMRTCManager::onCapturedAudioFrame(const lmplatform::RtcAudioFrame& frame) {
  auto cb = recordedAudioFrameCallback_.load();
  if (!cb) return false;
  guarded("onCapturedAudioFrame", [&] {
    (*cb)(RTCAudioFrame(frame.dataPtr, frame.numOfSamples, frame.bytesPerSample,
                        frame.numOfChannels, frame.samplesPerSec));
  });
  return true;
}
