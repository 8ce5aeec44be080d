/*
 * Stands in for the RTC engine and its factory by writing their calls as text into one shared
 * RtcCallLog. Calls that return a code answer with a value the test has set, and joins are
 * answered at once or queued until answerJoin(). The raise methods work the other way, passing
 * events to the registered delegate or audio observer on the calling thread. The log has its own
 * mutex, separate from the one that guards the engine's results and recorded arguments.
 */
#include "tests/support/platform/recording_rtc_engine.h"

#include <utility>

namespace lmplatform {
namespace {

std::string b(bool v) { return v ? "true" : "false"; }
std::string n(int64_t v) { return std::to_string(v); }
// Keeps a missing value apart from a zero one: no value gives "unset", 0 gives "0".
std::string opt(const std::optional<int32_t>& v) { return v ? n(*v) : "unset"; }

// Shows only the format of the frame, so expected log lines need not spell out audio data.
std::string renderFrame(const RtcAudioFrame& f) {
  return "{bytesPerSample:" + n(f.bytesPerSample) + ", numOfChannels:" + n(f.numOfChannels) +
         ", numOfSamples:" + n(f.numOfSamples) + ", samplesPerSec:" + n(f.samplesPerSec) + "}";
}

}  // namespace

// Gives the form tests compare against: muteLocalMic with true and 1 becomes "muteLocalMic(true,
// 1)", and a call without arguments ends in "()".
std::string RtcCall::render() const {
  std::string out = name + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += args[i];
  }
  return out + ")";
}

void RtcCallLog::add(std::string name, std::vector<std::string> args) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(RtcCall{std::move(name), std::move(args)});
}

std::vector<RtcCall> RtcCallLog::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> RtcCallLog::rendered() const {
  std::vector<std::string> out;
  // calls() locks and returns a copy, so the rendering runs without the lock. Taking the mutex
  // here as well would deadlock.
  for (const RtcCall& c : calls()) out.push_back(c.render());
  return out;
}

// The name must match exactly, and the calls keep their logged order.
std::vector<std::string> RtcCallLog::rendered(const std::string& name) const {
  std::vector<std::string> out;
  for (const RtcCall& c : calls())
    if (c.name == name) out.push_back(c.render());
  return out;
}

size_t RtcCallLog::count(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t k = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const RtcCall& c : calls_) k += c.name == name;
  return k;
}

// Empties the call log only; frames, messages, credentials and canvases recorded by the engine
// stay.
void RtcCallLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

RecordingRtcEngine::RecordingRtcEngine(std::shared_ptr<RtcCallLog> log) : log_(std::move(log)) {}

void RecordingRtcEngine::setLeaveResult(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  leave_result_ = code;
}
void RecordingRtcEngine::setAddExternalAudioStreamResult(int32_t streamId) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_id_ = streamId;
}
void RecordingRtcEngine::setPushResult(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  push_result_ = code;
}
void RecordingRtcEngine::setSendResult(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  send_result_ = code;
}
// A code makes later joins answer at once, while nullopt makes them wait for answerJoin(). Joins
// already queued are not affected.
void RecordingRtcEngine::setJoinAnswer(std::optional<int32_t> code) {
  std::lock_guard<std::mutex> lock(mutex_);
  join_answer_ = code;
}

// Answers the oldest waiting join and returns false when there is none. The channel and user id
// come from the join itself; only code and elapsed are the test's choice.
bool RecordingRtcEngine::answerJoin(int32_t code, int32_t elapsed) {
  PendingJoin join;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_joins_.empty()) return false;
    join = std::move(pending_joins_.front());
    pending_joins_.erase(pending_joins_.begin());
  }
  // The join has left the queue and the lock is released, so the handler may join again or call
  // pendingJoins(). Without a handler the join still counts as answered.
  if (join.handler) join.handler(code, join.channel, join.userId, elapsed);
  return true;
}

size_t RecordingRtcEngine::pendingJoins() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_joins_.size();
}

std::vector<RtcAuthInfo> RecordingRtcEngine::joinCredentials() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return join_credentials_;
}
// Holds the addresses joinChannel() was given, for checking which object was passed. They may be
// dereferenced only while the caller's object still exists; joinCredentials() has the stored
// values.
std::vector<const RtcAuthInfo*> RecordingRtcEngine::joinCredentialObjects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return join_objects_;
}
std::vector<RtcAudioFrame> RecordingRtcEngine::pushedFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushed_;
}
std::vector<RtcDataChannelMsg> RecordingRtcEngine::sentMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}
std::vector<std::optional<RtcVideoCanvas>> RecordingRtcEngine::canvases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return canvases_;
}

// As in the other raise methods that return bool, the result tells whether a delegate was there to
// be called, not what it did with the event. The engine's mutex is not taken, so the delegate may
// call back into the engine.
bool RecordingRtcEngine::raiseRemoteTrackAvailable(const std::string& uid, int32_t audioTrack,
                                                   int32_t videoTrack) {
  auto d = delegate_.lock();
  if (d) d->onRemoteTrackAvailableNotify(uid, audioTrack, videoTrack);
  return d != nullptr;
}
bool RecordingRtcEngine::raiseConnectionStatusChange(int32_t status, int32_t reason) {
  auto d = delegate_.lock();
  if (d) d->onConnectionStatusChange(status, reason);
  return d != nullptr;
}
bool RecordingRtcEngine::raiseMediaExtensionMsg(const std::string& uid, int32_t payloadType,
                                                const std::vector<uint8_t>& message) {
  auto d = delegate_.lock();
  if (d) d->onMediaExtensionMsgReceived(uid, payloadType, message);
  return d != nullptr;
}
bool RecordingRtcEngine::raiseDataChannelMessage(const std::string& uid,
                                                 const std::vector<uint8_t>& data, int32_t type) {
  auto d = delegate_.lock();
  if (d) d->onDataChannelMessage(uid, RtcDataChannelMsg{type, data});
  return d != nullptr;
}
bool RecordingRtcEngine::raiseFirstVideoFrame(const std::string& uid, int32_t videoTrack,
                                              int32_t timeCost) {
  auto d = delegate_.lock();
  if (d) d->onFirstVideoFrameReceivedWithUid(uid, videoTrack, timeCost);
  return d != nullptr;
}
bool RecordingRtcEngine::raiseLeaveChannelResult(int32_t code) {
  auto d = delegate_.lock();
  // The statistics are a value-initialised RtcStats; a test can choose only the code.
  if (d) d->onLeaveChannelResult(code, RtcStats{});
  return d != nullptr;
}
bool RecordingRtcEngine::raiseAudioVolume(
    const std::optional<std::vector<RtcUserVolumeInfo>>& volumes, int32_t totalVolume) {
  auto d = delegate_.lock();
  if (d) d->onAudioVolumeCallback(volumes, totalVolume);
  return d != nullptr;
}
// nullopt means that no observer was there, which keeps that case apart from an observer that
// answered false.
std::optional<bool> RecordingRtcEngine::raiseRemoteUserAudioFrame(
    const std::optional<std::string>& uid, const RtcAudioFrame& frame) {
  auto o = observer_.lock();
  if (!o) return std::nullopt;
  return o->onRemoteUserAudioFrame(uid, frame);
}
std::optional<bool> RecordingRtcEngine::raiseCapturedAudioFrame(const RtcAudioFrame& frame) {
  auto o = observer_.lock();
  if (!o) return std::nullopt;
  return o->onCapturedAudioFrame(frame);
}

int32_t RecordingRtcEngine::leaveChannel() {
  // The log entry is complete before the engine's mutex is taken. The other methods that need both
  // keep this order too, so the two locks are never held together.
  log_->add("leaveChannel");
  std::lock_guard<std::mutex> lock(mutex_);
  return leave_result_;
}
void RecordingRtcEngine::publishLocalAudioStream(bool publish) {
  log_->add("publishLocalAudioStream", {b(publish)});
}
void RecordingRtcEngine::publishLocalVideoStream(bool publish) {
  log_->add("publishLocalVideoStream", {b(publish)});
}
void RecordingRtcEngine::setDefaultSubscribeAllRemoteAudioStreams(bool subscribe) {
  log_->add("setDefaultSubscribeAllRemoteAudioStreams", {b(subscribe)});
}
void RecordingRtcEngine::setDefaultSubscribeAllRemoteVideoStreams(bool subscribe) {
  log_->add("setDefaultSubscribeAllRemoteVideoStreams", {b(subscribe)});
}
void RecordingRtcEngine::muteAllRemoteAudioPlaying(bool mute) {
  log_->add("muteAllRemoteAudioPlaying", {b(mute)});
}
void RecordingRtcEngine::setChannelProfile(int32_t profile) {
  log_->add("setChannelProfile", {n(profile)});
}
void RecordingRtcEngine::setAudioProfile(int32_t profile, int32_t audioScene) {
  log_->add("setAudioProfile", {n(profile), n(audioScene)});
}
void RecordingRtcEngine::setAudioOnlyMode(bool audioOnly) {
  log_->add("setAudioOnlyMode", {b(audioOnly)});
}
void RecordingRtcEngine::registerAudioFrameObserver(std::weak_ptr<RtcAudioFrameDelegate> observer) {
  // Must be read before the move below: a moved-from weak_ptr is empty, and the log would then say
  // "nil" for live observers too.
  const bool live = !observer.expired();
  observer_.set(std::move(observer));
  log_->add("registerAudioFrameObserver", {live ? "observer" : "nil"});
}
void RecordingRtcEngine::enableAudioFrameObserver(
    bool enable, int32_t audioSource, const std::optional<RtcAudioFrameObserverConfig>& config) {
  // A missing config logs "nil", while a config with a missing field logs that field as unset, as
  // in "{sampleRate:16000, channels:unset}".
  log_->add("enableAudioFrameObserver", {b(enable), n(audioSource),
                                         config ? "{sampleRate:" + opt(config->sampleRate) +
                                                      ", channels:" + opt(config->channels) + "}"
                                                : "nil"});
}
void RecordingRtcEngine::setParameter(const std::string& json) {
  log_->add("setParameter", {json});
}
int32_t RecordingRtcEngine::addExternalAudioStream(const RtcExternalAudioStreamConfig& c) {
  log_->add("addExternalAudioStream",
            {"{channels:" + n(c.channels) + ", sampleRate:" + n(c.sampleRate) +
             ", playoutVolume:" + n(c.playoutVolume) + ", publishVolume:" + n(c.publishVolume) +
             ", publishStream:" + n(c.publishStream) + "}"});
  // Every call returns the id last set by setAddExternalAudioStreamResult(), so two added streams
  // share an id unless the test changes it in between.
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_id_;
}
int32_t RecordingRtcEngine::pushExternalAudioStream(int32_t streamId, const RtcAudioFrame& frame) {
  log_->add("pushExternalAudioStream", {n(streamId), renderFrame(frame)});
  std::lock_guard<std::mutex> lock(mutex_);
  // The frame is recorded whatever the push result is, so a test that simulates failing pushes
  // still sees each attempt in pushedFrames().
  pushed_.push_back(frame);
  return push_result_;
}
void RecordingRtcEngine::setLogLevel(int32_t level) { log_->add("setLogLevel", {n(level)}); }
void RecordingRtcEngine::enableAudioVolumeIndication(int32_t interval, int32_t smooth,
                                                     int32_t reportVad) {
  log_->add("enableAudioVolumeIndication", {n(interval), n(smooth), n(reportVad)});
}
void RecordingRtcEngine::subscribeRemoteMediaStream(const std::string& uid, int32_t videoTrack,
                                                    bool subVideo, bool subAudio) {
  log_->add("subscribeRemoteMediaStream", {uid, n(videoTrack), b(subVideo), b(subAudio)});
}
void RecordingRtcEngine::joinChannel(const RtcAuthInfo& auth, const std::string& name,
                                     RtcJoinResultHandler onResult) {
  // A fixed placeholder stands in the log for the credentials, so the line depends only on `name`.
  // Tests read the real values through joinCredentials().
  log_->add("joinChannel", {"<credentials>", name});
  std::optional<int32_t> answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    join_credentials_.push_back(auth);
    join_objects_.push_back(&auth);
    // The answer is read and the join queued under one lock, so a setJoinAnswer() on another
    // thread cannot fall in between: a join is either answered here or queued.
    answer = join_answer_;
    // The ids are taken now because `auth` is only a reference and may be gone by the time
    // answerJoin() runs.
    if (!answer) pending_joins_.push_back(PendingJoin{auth.channelId(), auth.userId(), onResult});
  }
  // An immediate answer runs the handler before joinChannel() returns, with elapsed 0 and without
  // the lock, so the handler may use the engine.
  if (answer && onResult) onResult(*answer, auth.channelId(), auth.userId(), 0);
}
void RecordingRtcEngine::setRemoteViewConfig(const std::optional<RtcVideoCanvas>& canvas,
                                             const std::string& uid, int32_t track) {
  // Three cases stay distinct in the log: no canvas gives "nil", a canvas without a view gives
  // "{view:nil, ...}", and otherwise the view's name appears.
  std::string c = "nil";
  if (canvas)
    c = "{view:" + (canvas->view ? canvas->view->name() : std::string("nil")) +
        ", renderMode:" + n(canvas->renderMode) + "}";
  log_->add("setRemoteViewConfig", {c, uid, n(track)});
  std::lock_guard<std::mutex> lock(mutex_);
  // A call without a canvas is stored as an empty optional, so canvases() has one entry per call
  // in call order.
  canvases_.push_back(canvas);
}
void RecordingRtcEngine::muteLocalMic(bool mute, int32_t mode) {
  log_->add("muteLocalMic", {b(mute), n(mode)});
}
void RecordingRtcEngine::setPlayoutVolume(int32_t volume) {
  log_->add("setPlayoutVolume", {n(volume)});
}
int32_t RecordingRtcEngine::sendDataChannelMessage(const RtcDataChannelMsg& msg) {
  // The payload bytes are logged as text: type 1 with the bytes of "hi" gives "{type:1, data:hi}".
  log_->add(
      "sendDataChannelMessage",
      {"{type:" + n(msg.type) + ", data:" + std::string(msg.data.begin(), msg.data.end()) + "}"});
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.push_back(msg);
  return send_result_;
}

// The engine gets the factory's own log, so calls to both appear in one sequence. log_ must be
// initialised before engine_, which copies it.
RecordingRtcEngineFactory::RecordingRtcEngineFactory()
    : log_(std::make_shared<RtcCallLog>()), engine_(std::make_shared<RecordingRtcEngine>(log_)) {}

std::string RecordingRtcEngineFactory::sdkVersion() {
  // Logged under the name getSdkVersion, not that of this method; filters and counts have to use
  // the logged name.
  log_->add("getSdkVersion");
  return kVersion;
}

// Hands out the same engine each time and replaces only its delegate, so results set and calls
// recorded earlier carry over. The delegate is tested for the log before it is moved away.
std::shared_ptr<RtcEngine> RecordingRtcEngineFactory::sharedInstance(
    std::weak_ptr<RtcEngineDelegate> delegate, const std::string& extras) {
  log_->add("sharedInstance", {delegate.expired() ? "nil" : "delegate", extras});
  engine_->setDelegate(std::move(delegate));
  return engine_;
}

void RecordingRtcEngineFactory::setLogDirPath(const std::string& path) {
  log_->add("setLogDirPath", {path});
}

// Only logs the call: the engine keeps its delegate and recordings, and the next sharedInstance()
// returns it again.
void RecordingRtcEngineFactory::destroy() { log_->add("destroy"); }

}  // namespace lmplatform
