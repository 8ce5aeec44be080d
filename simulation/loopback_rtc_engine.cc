/*
 * Carries RtcEngine calls to a LoopbackHub and the hub's events back to the delegate, the audio
 * observer and the bound views. Device calls write a log line, then store a setting under mutex_
 * or hand copied bytes to the hub; joined_ changes only when the hub calls hubJoined() or
 * hubLeft(). The hub-side methods read those settings under mutex_ to decide whether an event
 * passes, and release the lock before calling out, so a callback may call the engine again. The
 * factory keeps one engine and one log, and the log outlives each engine it destroys.
 */
#include "simulation/loopback_rtc_engine.h"

#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>

#include "platform/dispatch/clock.h"

namespace lmplatform {
namespace {

std::string b(bool v) { return v ? "true" : "false"; }
std::string n(int64_t v) { return std::to_string(v); }

// Sources of enableAudioFrameObserver.
constexpr int32_t kSourceCaptured = 0;
constexpr int32_t kSourcePlayback = 3;

}  // namespace

// Creates nothing yet: write() makes the folder when a line arrives. An empty path turns logging
// off again.
void LoopbackEngineLog::setDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  dir_ = path;
}

std::string LoopbackEngineLog::path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dir_.empty() ? std::string() : dir_ + "/" + kFileName;
}

// Lines written while no folder is set are dropped, not kept for later. The lock covers the whole
// write because callers and both hub threads share the file, and the file is opened anew for each
// line, so a changed folder takes effect with the next one.
void LoopbackEngineLog::write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dir_.empty()) return;
  // The error_code overload keeps a failed creation from throwing; the failure then shows as a
  // stream that did not open, and the line is lost silently.
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  std::ofstream out(dir_ + "/" + kFileName, std::ios::app);
  if (!out) return;
  char stamp[32];
  // The time comes from the platform clock with three decimals, so 12.5 is written as 12.500.
  std::snprintf(stamp, sizeof stamp, "%.3f", clock()->wallTime());
  out << stamp << " " << line << "\n";
}

// The engine has to be owned by a shared_ptr: joining, leaving and sending use shared_from_this(),
// which throws without an owner.
LoopbackRtcEngine::LoopbackRtcEngine(std::shared_ptr<LoopbackHub> hub,
                                     std::shared_ptr<LoopbackEngineLog> log)
    : hub_(std::move(hub)), log_(std::move(log)) {}

std::optional<std::string> LoopbackRtcEngine::joinedChannel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return joined_;
}

// An entry for the user beats the default even when it says no: with the default on and an entry
// of (false, true), video is off and audio is on. It must not lock, since the callers hold mutex_
// and std::mutex is not recursive.
bool LoopbackRtcEngine::videoSubscribed(const std::string& uid) const {
  auto it = subscriptions_.find(uid);
  return it != subscriptions_.end() ? it->second.first : default_sub_video_;
}

bool LoopbackRtcEngine::audioSubscribed(const std::string& uid) const {
  auto it = subscriptions_.find(uid);
  return it != subscriptions_.end() ? it->second.second : default_sub_audio_;
}

// Copies the samples and decides on the audio thread what happens to them, so a mute or leave that
// takes effect before the task runs still applies to audio captured earlier.
void LoopbackRtcEngine::captureMicrophone(const int16_t* pcm, size_t samples, int32_t sampleRate) {
  // The frame carries its sample count as int32_t; a larger count would not survive the cast
  // below.
  if (!pcm || samples == 0 || samples > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return;
  std::vector<uint8_t> bytes(samples * 2);
  std::memcpy(bytes.data(), pcm, bytes.size());
  // dataPtr stays 0 until the task runs, because only then is the final place of the bytes known.
  // For 160 samples the buffer holds 320 bytes.
  RtcAudioFrame frame{2, 1, static_cast<int32_t>(samples), 0, sampleRate};
  // A weak reference, so queued audio does not keep a released engine alive.
  std::weak_ptr<LoopbackRtcEngine> weak = weak_from_this();
  hub_->post(LoopbackChannel::Lane::kAudio, 0, [weak, bytes = std::move(bytes), frame]() mutable {
    auto self = weak.lock();
    if (!self) return;
    frame.dataPtr = reinterpret_cast<uintptr_t>(bytes.data());
    bool observe, publish;
    std::optional<std::string> channel;
    {
      // Takes all three decisions from one consistent state and frees the lock before the observer
      // is called.
      std::lock_guard<std::mutex> lock(self->mutex_);
      observe = self->observed_sources_.count(kSourceCaptured) > 0;
      publish = self->system_record_ && self->publish_audio_ && !self->mic_muted_;
      channel = self->joined_;
    }
    // The observer gets the microphone even when it is muted, unpublished or outside a channel;
    // those conditions limit only what goes to the agent.
    if (observe)
      if (auto o = self->observer_.lock()) o->onCapturedAudioFrame(frame);
    // This moves the bytes away, so it has to come after the observer, whose frame points into
    // them.
    if (publish && channel) self->hub_->deviceAudio(self, *channel, std::move(bytes), frame);
  });
}

// The 0 only says that the request was handed over. The outcome arrives through hubLeft() and
// hubLeaveResult().
int32_t LoopbackRtcEngine::leaveChannel() {
  log_->write("leaveChannel");
  hub_->leave(shared_from_this());
  return 0;
}

// Gates both sources of device audio: the microphone and the external streams.
void LoopbackRtcEngine::publishLocalAudioStream(bool publish) {
  log_->write("publishLocalAudioStream " + b(publish));
  std::lock_guard<std::mutex> lock(mutex_);
  publish_audio_ = publish;
}

void LoopbackRtcEngine::publishLocalVideoStream(bool publish) {
  log_->write("publishLocalVideoStream " + b(publish));
}

// Read at each delivery, so a change also affects users already in the channel, except those with
// an entry from subscribeRemoteMediaStream().
void LoopbackRtcEngine::setDefaultSubscribeAllRemoteAudioStreams(bool subscribe) {
  log_->write("setDefaultSubscribeAllRemoteAudioStreams " + b(subscribe));
  std::lock_guard<std::mutex> lock(mutex_);
  default_sub_audio_ = subscribe;
}

void LoopbackRtcEngine::setDefaultSubscribeAllRemoteVideoStreams(bool subscribe) {
  log_->write("setDefaultSubscribeAllRemoteVideoStreams " + b(subscribe));
  std::lock_guard<std::mutex> lock(mutex_);
  default_sub_video_ = subscribe;
}

void LoopbackRtcEngine::muteAllRemoteAudioPlaying(bool mute) {
  log_->write("muteAllRemoteAudioPlaying " + b(mute));
  std::lock_guard<std::mutex> lock(mutex_);
  remote_playing_muted_ = mute;
}

void LoopbackRtcEngine::setChannelProfile(int32_t profile) {
  log_->write("setChannelProfile " + n(profile));
}

void LoopbackRtcEngine::setAudioProfile(int32_t profile, int32_t audioScene) {
  log_->write("setAudioProfile " + n(profile) + " scene " + n(audioScene));
}

void LoopbackRtcEngine::setAudioOnlyMode(bool audioOnly) {
  log_->write("setAudioOnlyMode " + b(audioOnly));
}

void LoopbackRtcEngine::registerAudioFrameObserver(std::weak_ptr<RtcAudioFrameDelegate> observer) {
  // Has to look at the observer before the next line moves it; a moved-from weak_ptr counts as
  // expired and would be logged as nil.
  log_->write(std::string("registerAudioFrameObserver ") + (observer.expired() ? "nil" : "set"));
  observer_.set(std::move(observer));
}

// Sources form a set, not a count: enabling one twice and disabling it once leaves it off. Of the
// config, only its presence is logged.
void LoopbackRtcEngine::enableAudioFrameObserver(
    bool enable, int32_t audioSource, const std::optional<RtcAudioFrameObserverConfig>& config) {
  log_->write("enableAudioFrameObserver " + b(enable) + " source " + n(audioSource) +
              (config ? " with config" : ""));
  std::lock_guard<std::mutex> lock(mutex_);
  if (enable)
    observed_sources_.insert(audioSource);
  else
    observed_sources_.erase(audioSource);
}

void LoopbackRtcEngine::setParameter(const std::string& json) {
  log_->write("setParameter " + json);
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::istringstream in(json);
  // Each level is checked before a key is looked up in it, because JsonCpp rejects a key lookup on
  // a value such as an array. Malformed or unrelated parameters end here with no change.
  if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return;
  const Json::Value& audio = root["audio"];
  if (!audio.isObject()) return;
  const Json::Value& record = audio["enable_system_audio_device_record"];
  if (!record.isString()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Only these exact upper-case strings count; a JSON false or the string "false" leaves the
  // setting alone. Switching it off stops publishing the microphone, not observing it.
  if (record.asString() == "FALSE") system_record_ = false;
  if (record.asString() == "TRUE") system_record_ = true;
}

int32_t LoopbackRtcEngine::addExternalAudioStream(const RtcExternalAudioStreamConfig& config) {
  int32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbered under the lock so that concurrent callers get different ids: the first stream is 1,
    // the next 2.
    id = next_stream_id_++;
    streams_[id] = config;
  }
  log_->write("addExternalAudioStream " + n(id) + " channels " + n(config.channels) + " rate " +
              n(config.sampleRate));
  return id;
}

// The checks run in a fixed order: an unknown stream is reported as invalid even outside a
// channel, and while publishing is off a frame is dropped with 0 before its fields are examined.
int32_t LoopbackRtcEngine::pushExternalAudioStream(int32_t streamId, const RtcAudioFrame& frame) {
  std::optional<std::string> channel;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!streams_.count(streamId)) return kLoopbackErrInvalid;
    if (!joined_) return kLoopbackErrNotJoined;
    if (!publish_audio_) return 0;
    channel = joined_;
  }
  if (frame.numOfSamples < 0 || frame.bytesPerSample <= 0 || frame.numOfChannels <= 0)
    return kLoopbackErrInvalid;
  // numOfSamples counts per channel: 160 samples of 2 bytes in 2 channels make 640 bytes.
  const uint64_t size = static_cast<uint64_t>(frame.numOfSamples) *
                        static_cast<uint64_t>(frame.bytesPerSample) *
                        static_cast<uint64_t>(frame.numOfChannels);
  // A null pointer is refused only when there are bytes to read, so a frame of zero samples is
  // accepted.
  if (size > (uint64_t{1} << 31) || (size > 0 && frame.dataPtr == 0)) return kLoopbackErrInvalid;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // The copy lets the caller reuse its buffer on return. It is skipped for zero bytes because
  // memcpy must not get null pointers even then.
  if (size) std::memcpy(bytes.data(), reinterpret_cast<const void*>(frame.dataPtr), bytes.size());
  hub_->deviceAudio(shared_from_this(), *channel, std::move(bytes), frame);
  return 0;
}

void LoopbackRtcEngine::setLogLevel(int32_t level) { log_->write("setLogLevel " + n(level)); }

void LoopbackRtcEngine::enableAudioVolumeIndication(int32_t interval, int32_t smooth,
                                                    int32_t reportVad) {
  log_->write("enableAudioVolumeIndication " + n(interval) + " smooth " + n(smooth) + " vad " +
              n(reportVad));
  std::lock_guard<std::mutex> lock(mutex_);
  // Acts only as a switch: the interval sets no timer, and lists pass on whenever the agent sends
  // them.
  volume_indication_ = interval > 0;
}

void LoopbackRtcEngine::subscribeRemoteMediaStream(const std::string& uid, int32_t videoTrack,
                                                   bool subVideo, bool subAudio) {
  log_->write("subscribeRemoteMediaStream uid:" + uid + " track " + n(videoTrack) + " video " +
              b(subVideo) + " audio " + b(subAudio));
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a video track the video half stays off whatever was asked: (no track, true, true) is
  // stored as (false, true). The entry replaces an earlier one and stays after a leave, so the
  // defaults no longer apply to this user.
  subscriptions_[uid] = {subVideo && videoTrack != kRtcVideoTrackNone, subAudio};
}

void LoopbackRtcEngine::joinChannel(const RtcAuthInfo& auth, const std::string& name,
                                    RtcJoinResultHandler onResult) {
  // The token is left out of the log on purpose; the name is used nowhere else.
  log_->write("joinChannel appId:" + auth.appId() + " channel:" + auth.channelId() +
              " user:" + auth.userId() + " name:" + name);
  LoopbackHub::JoinRequest request{auth.appId(), auth.channelId(), auth.userId(), auth.token(),
                                   dispatchNow()};
  // The result handler holds the engine weakly, so it does not prolong its life. The caller's
  // handler runs even if the engine is gone by then; only the log line is lost.
  std::weak_ptr<LoopbackRtcEngine> weak = weak_from_this();
  hub_->join(shared_from_this(), std::move(request),
             [weak, onResult = std::move(onResult)](int32_t code, const std::string& channel,
                                                    const std::string& user, int32_t elapsed) {
               if (auto self = weak.lock())
                 self->log_->write("join result " + n(code) + " channel:" + channel +
                                   " user:" + user + " elapsed " + n(elapsed));
               if (onResult) onResult(code, channel, user, elapsed);
             });
}

void LoopbackRtcEngine::setRemoteViewConfig(const std::optional<RtcVideoCanvas>& canvas,
                                            const std::string& uid, int32_t track) {
  log_->write("setRemoteViewConfig uid:" + uid + " track " + n(track) +
              (canvas && canvas->view ? " bound" : " unbound"));
  // Only the camera track has a view here, which is why canvases_ needs no track in its key. A
  // missing canvas or one without a view unbinds the user.
  if (track != kRtcVideoTrackCamera) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (canvas && canvas->view)
    canvases_[uid] = *canvas;
  else
    canvases_.erase(uid);
}

// Stops the microphone from being published, but neither its observer nor external streams.
void LoopbackRtcEngine::muteLocalMic(bool mute, int32_t mode) {
  log_->write("muteLocalMic " + b(mute) + " mode " + n(mode));
  std::lock_guard<std::mutex> lock(mutex_);
  mic_muted_ = mute;
}

void LoopbackRtcEngine::setPlayoutVolume(int32_t volume) {
  log_->write("setPlayoutVolume " + n(volume));
  std::lock_guard<std::mutex> lock(mutex_);
  playout_volume_ = volume;
}

int32_t LoopbackRtcEngine::sendDataChannelMessage(const RtcDataChannelMsg& msg) {
  // One copy serves the log line, the check and the hand-over, so they agree even if the hub ends
  // the channel in between.
  std::optional<std::string> channel = joinedChannel();
  log_->write("sendDataChannelMessage type " + n(msg.type) + " bytes " + n(msg.data.size()) +
              (channel ? "" : " (not joined)"));
  if (!channel) return kLoopbackErrNotJoined;
  hub_->deviceData(shared_from_this(), *channel, msg.data);
  return 0;
}

// From here on external audio and data messages are accepted instead of answered with
// kLoopbackErrNotJoined.
void LoopbackRtcEngine::hubJoined(const std::string& channelId) {
  std::lock_guard<std::mutex> lock(mutex_);
  joined_ = channelId;
}

// Clears only the channel. Subscriptions, views, streams and observed sources carry over to the
// next join.
void LoopbackRtcEngine::hubLeft() {
  std::lock_guard<std::mutex> lock(mutex_);
  joined_.reset();
}

void LoopbackRtcEngine::hubStatus(int32_t status, int32_t reason) {
  log_->write("connection status " + n(status) + " reason " + n(reason));
  if (auto d = delegate_.lock()) d->onConnectionStatusChange(status, reason);
}

void LoopbackRtcEngine::hubLeaveResult(int32_t code) {
  log_->write("leave result " + n(code));
  // The statistics are blank; the engine gathers none.
  if (auto d = delegate_.lock()) d->onLeaveChannelResult(code, RtcStats{});
}

// Passes on regardless of subscriptions, unlike the video events below.
void LoopbackRtcEngine::hubTrackNotice(const std::string& uid, int32_t audioTrack,
                                       int32_t videoTrack) {
  log_->write("remote tracks uid:" + uid + " audio " + n(audioTrack) + " video " + n(videoTrack));
  if (auto d = delegate_.lock()) d->onRemoteTrackAvailableNotify(uid, audioTrack, videoTrack);
}

void LoopbackRtcEngine::hubFirstVideoFrame(const std::string& uid, int32_t videoTrack,
                                           int32_t timeCost) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unsubscribed user's event is dropped before the log, so it leaves no trace there.
    if (!videoSubscribed(uid)) return;
  }
  log_->write("first video frame uid:" + uid + " cost " + n(timeCost));
  if (auto d = delegate_.lock()) d->onFirstVideoFrameReceivedWithUid(uid, videoTrack, timeCost);
}

// Supplementary data follows the video subscription, not the audio one.
void LoopbackRtcEngine::hubMediaExtension(const std::string& uid, int32_t payloadType,
                                          const std::vector<uint8_t>& payload) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!videoSubscribed(uid)) return;
  }
  if (auto d = delegate_.lock()) d->onMediaExtensionMsgReceived(uid, payloadType, payload);
}

void LoopbackRtcEngine::hubVideoFrame(const std::string& uid) {
  std::shared_ptr<VideoView> view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!videoSubscribed(uid)) return;
    auto it = canvases_.find(uid);
    // Holding a shared reference keeps the view alive while it draws outside the lock, even if
    // another thread unbinds it meanwhile. Without a bound view the frame is dropped.
    if (it != canvases_.end()) view = it->second.view;
  }
  if (view) view->render(uid);
}

void LoopbackRtcEngine::hubData(const std::string& uid, const std::vector<uint8_t>& data) {
  log_->write("data message uid:" + uid + " bytes " + n(data.size()));
  // The type is always 2 on arrival; a sender's type is not handed on with the bytes.
  if (auto d = delegate_.lock()) d->onDataChannelMessage(uid, RtcDataChannelMsg{2, data});
}

void LoopbackRtcEngine::hubVolumes(const std::optional<std::vector<RtcUserVolumeInfo>>& volumes,
                                   int32_t total) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!volume_indication_) return;
  }
  if (auto d = delegate_.lock()) d->onAudioVolumeCallback(volumes, total);
}

// Needs both the playback source enabled and the user's audio subscribed. The frame points into
// pcm, so an observer that keeps the audio must copy it during the call.
void LoopbackRtcEngine::hubRemoteAudio(const std::string& uid, const std::vector<int16_t>& pcm,
                                       int32_t sampleRate, int32_t channels) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!observed_sources_.count(kSourcePlayback) || !audioSubscribed(uid) || channels <= 0) return;
  }
  // The count is per channel: 320 values in 2 channels give 160. The check on channels above also
  // keeps this from dividing by zero.
  RtcAudioFrame frame{2, channels, static_cast<int32_t>(pcm.size() / channels),
                      reinterpret_cast<uintptr_t>(pcm.data()), sampleRate};
  if (auto o = observer_.lock()) o->onRemoteUserAudioFrame(uid, frame);
}

// The log is made here rather than with the engine, so a folder can be set before first use and
// stays set after destroy().
LoopbackRtcEngineFactory::LoopbackRtcEngineFactory(std::shared_ptr<LoopbackHub> hub)
    : hub_(std::move(hub)), log_(std::make_shared<LoopbackEngineLog>()) {}

std::shared_ptr<LoopbackRtcEngine> LoopbackRtcEngineFactory::engine() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_;
}

std::string LoopbackRtcEngineFactory::sdkVersion() { return "loopback-1.0"; }

// Later calls return the same engine but replace its delegate, so the last caller receives the
// events. The extras are only logged.
std::shared_ptr<RtcEngine> LoopbackRtcEngineFactory::sharedInstance(
    std::weak_ptr<RtcEngineDelegate> delegate, const std::string& extras) {
  std::shared_ptr<LoopbackRtcEngine> engine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!engine_) engine_ = std::make_shared<LoopbackRtcEngine>(hub_, log_);
    // A reference of its own keeps the engine valid below if destroy() runs on another thread.
    engine = engine_;
  }
  log_->write("sharedInstance extras " + extras);
  engine->setDelegate(std::move(delegate));
  return engine;
}

void LoopbackRtcEngineFactory::setLogDirPath(const std::string& path) {
  log_->setDirectory(path);
  log_->write("log folder set");
}

// Gives up only the factory's reference: whoever still holds the engine keeps it working. The next
// sharedInstance() makes a new one with default settings.
void LoopbackRtcEngineFactory::destroy() {
  log_->write("destroy");
  std::lock_guard<std::mutex> lock(mutex_);
  engine_.reset();
}

}  // namespace lmplatform
