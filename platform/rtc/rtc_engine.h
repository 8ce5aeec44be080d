// The RTC engine the voice-chat layer drives: a process-wide engine that joins
// one channel, publishes an external audio stream, exchanges data messages,
// observes audio frames, renders remote video into a view and reports what
// happens through a delegate and an audio-frame observer.
//
// The engine's own ("class-level") operations go through the installed engine
// factory, so the application (or a test, or a demo) picks the implementation:
//
//   auto factory = std::make_shared<MyRtcEngineFactory>();  // an implementation
//   lmplatform::ScopedRtcEngineFactory use(factory);
//   auto engine = lmplatform::RtcEngine::sharedInstance(delegate, extras);
//
// Without a factory there is no engine: sharedInstance() gives null and
// getSdkVersion() the empty text.
//
// The delegate and the observer are held weakly: an engine never keeps its
// delegate alive, and a delegate that has been released is never called. A
// call that is under way holds a strong reference for its duration.
//
// The numbers passed through this interface (audio source codes, profiles,
// track values, message types, status values) belong to the engine; see the
// implementations for what they make of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/rtc/video_view.h"

namespace lmplatform {

// Connection status values of onConnectionStatusChange.
inline constexpr int32_t kRtcConnectionInit = 0;
inline constexpr int32_t kRtcConnectionDisconnected = 1;
inline constexpr int32_t kRtcConnectionConnecting = 2;
inline constexpr int32_t kRtcConnectionConnected = 3;
inline constexpr int32_t kRtcConnectionReconnecting = 4;
inline constexpr int32_t kRtcConnectionFailed = 5;

// Track values of track notices, subscriptions and view bindings.
inline constexpr int32_t kRtcAudioTrackNone = 0;
inline constexpr int32_t kRtcAudioTrackMic = 1;
inline constexpr int32_t kRtcVideoTrackNone = 0;
inline constexpr int32_t kRtcVideoTrackCamera = 1;
inline constexpr int32_t kRtcVideoTrackScreen = 2;
inline constexpr int32_t kRtcVideoTrackBoth = 3;

// The credentials of one join. The token is a secret: nothing prints it (the
// stream form below leaves it out), and engines never log it.
class RtcAuthInfo {
 public:
  void setAppId(std::string v) { appId_ = std::move(v); }
  void setChannelId(std::string v) { channelId_ = std::move(v); }
  void setUserId(std::string v) { userId_ = std::move(v); }
  void setNonce(std::string v) { nonce_ = std::move(v); }
  void setTimestamp(int64_t v) { timestamp_ = v; }
  void setToken(std::string v) { token_ = std::move(v); }

  const std::string& appId() const { return appId_; }
  const std::string& channelId() const { return channelId_; }
  const std::string& userId() const { return userId_; }
  const std::string& nonce() const { return nonce_; }
  int64_t timestamp() const { return timestamp_; }
  const std::string& token() const { return token_; }

 private:
  std::string appId_, channelId_, userId_, nonce_;
  int64_t timestamp_ = 0;
  std::string token_;
};
// Every value but the token (whose presence alone is shown).
std::ostream& operator<<(std::ostream& os, const RtcAuthInfo& auth);

struct RtcExternalAudioStreamConfig {
  int32_t channels = 0;
  int32_t sampleRate = 0;
  int32_t playoutVolume = 0;
  int32_t publishVolume = 0;
  int32_t publishStream = 0;
};

// Unset members leave the engine's own choice.
struct RtcAudioFrameObserverConfig {
  std::optional<int32_t> sampleRate;
  std::optional<int32_t> channels;
};

// A PCM frame described, not owned: `dataPtr` is the address of the bytes,
// valid for the duration of the call that carries the frame.
struct RtcAudioFrame {
  int32_t bytesPerSample = 0;
  int32_t numOfChannels = 0;
  int32_t numOfSamples = 0;
  uintptr_t dataPtr = 0;
  int32_t samplesPerSec = 0;
};

struct RtcDataChannelMsg {
  int32_t type = 0;
  std::vector<uint8_t> data;
};

struct RtcVideoCanvas {
  std::shared_ptr<VideoView> view;
  int32_t renderMode = 0;
};

struct RtcUserVolumeInfo {
  std::string uid;
  int32_t volume = 0;
};

struct RtcStats {
  int64_t durationMs = 0;
};

// Events of the engine, on the engine's threads. Every operation has an empty
// default, so a delegate implements what it needs.
class RtcEngineDelegate {
 public:
  virtual ~RtcEngineDelegate() = default;
  virtual void onRemoteTrackAvailableNotify(const std::string& uid, int32_t audioTrack,
                                            int32_t videoTrack);
  virtual void onConnectionStatusChange(int32_t status, int32_t reason);
  virtual void onLocalDeviceException(int32_t deviceType, int32_t exceptionType,
                                      const std::optional<std::string>& message);
  virtual void onMediaExtensionMsgReceived(const std::string& uid, int32_t payloadType,
                                           const std::vector<uint8_t>& message);
  virtual void onDataChannelMessage(const std::string& uid, const RtcDataChannelMsg& controlMsg);
  virtual void onFirstVideoFrameReceivedWithUid(const std::string& uid, int32_t videoTrack,
                                                int32_t timeCost);
  virtual void onLeaveChannelResult(int32_t code, const RtcStats& stats);
  virtual void onAudioVolumeCallback(const std::optional<std::vector<RtcUserVolumeInfo>>& volumes,
                                     int32_t totalVolume);
};

// Audio frames of the sources enabled with enableAudioFrameObserver. The
// answer tells the engine whether the observer took the frame.
class RtcAudioFrameDelegate {
 public:
  virtual ~RtcAudioFrameDelegate() = default;
  virtual bool onRemoteUserAudioFrame(const std::optional<std::string>& uid,
                                      const RtcAudioFrame& frame);
  virtual bool onCapturedAudioFrame(const RtcAudioFrame& frame);
};

// Result of a join: code (0 joined), channel, user id, elapsed milliseconds.
using RtcJoinResultHandler = std::function<void(int32_t code, const std::string& channel,
                                                const std::string& userId, int32_t elapsed)>;

class RtcEngine {
 public:
  virtual ~RtcEngine() = default;

  // ---- the engine's own operations (through the installed factory) ----
  static std::string getSdkVersion();
  // The process-wide engine, made on first use; every call makes `delegate`
  // the engine's delegate. `extras` is the engine's set-up text.
  static std::shared_ptr<RtcEngine> sharedInstance(std::weak_ptr<RtcEngineDelegate> delegate,
                                                   const std::string& extras);
  // Folder for the engine's own log files.
  static void setLogDirPath(const std::string& path);
  // Releases the shared engine.
  static void destroy();

  // ---- operations of the engine ----
  virtual int32_t leaveChannel() = 0;
  virtual void publishLocalAudioStream(bool publish) = 0;
  virtual void publishLocalVideoStream(bool publish) = 0;
  virtual void setDefaultSubscribeAllRemoteAudioStreams(bool subscribe) = 0;
  virtual void setDefaultSubscribeAllRemoteVideoStreams(bool subscribe) = 0;
  virtual void muteAllRemoteAudioPlaying(bool mute) = 0;
  virtual void setChannelProfile(int32_t profile) = 0;
  virtual void setAudioProfile(int32_t profile, int32_t audioScene) = 0;
  virtual void setAudioOnlyMode(bool audioOnly) = 0;
  virtual void registerAudioFrameObserver(std::weak_ptr<RtcAudioFrameDelegate> observer) = 0;
  virtual void enableAudioFrameObserver(
      bool enable, int32_t audioSource,
      const std::optional<RtcAudioFrameObserverConfig>& config) = 0;
  virtual void setParameter(const std::string& json) = 0;
  // The new stream's id.
  virtual int32_t addExternalAudioStream(const RtcExternalAudioStreamConfig& config) = 0;
  // Reads the frame's bytes before it returns; 0 when pushed.
  virtual int32_t pushExternalAudioStream(int32_t streamId, const RtcAudioFrame& frame) = 0;
  virtual void setLogLevel(int32_t level) = 0;
  virtual void enableAudioVolumeIndication(int32_t interval, int32_t smooth, int32_t reportVad) = 0;
  virtual void subscribeRemoteMediaStream(const std::string& uid, int32_t videoTrack, bool subVideo,
                                          bool subAudio) = 0;
  // Copies what it needs of `auth` before it returns; `onResult` runs once,
  // later, on an engine thread.
  virtual void joinChannel(const RtcAuthInfo& auth, const std::string& name,
                           RtcJoinResultHandler onResult) = 0;
  // No canvas unbinds the user's track.
  virtual void setRemoteViewConfig(const std::optional<RtcVideoCanvas>& canvas,
                                   const std::string& uid, int32_t track) = 0;
  virtual void muteLocalMic(bool mute, int32_t mode) = 0;
  virtual void setPlayoutVolume(int32_t volume) = 0;
  // 0 when sent.
  virtual int32_t sendDataChannelMessage(const RtcDataChannelMsg& msg) = 0;
};

// The engine class's own operations, provided by an implementation.
class RtcEngineFactory {
 public:
  virtual ~RtcEngineFactory() = default;
  virtual std::string sdkVersion() = 0;
  virtual std::shared_ptr<RtcEngine> sharedInstance(std::weak_ptr<RtcEngineDelegate> delegate,
                                                    const std::string& extras) = 0;
  virtual void setLogDirPath(const std::string& path) = 0;
  virtual void destroy() = 0;
};

// The installed factory (none at first); nullptr uninstalls.
std::shared_ptr<RtcEngineFactory> rtcEngineFactory();
void setRtcEngineFactory(std::shared_ptr<RtcEngineFactory> factory);

// Installs a factory for the object's lifetime, then puts back the previous.
class ScopedRtcEngineFactory {
 public:
  explicit ScopedRtcEngineFactory(std::shared_ptr<RtcEngineFactory> factory);
  ~ScopedRtcEngineFactory();
  ScopedRtcEngineFactory(const ScopedRtcEngineFactory&) = delete;
  ScopedRtcEngineFactory& operator=(const ScopedRtcEngineFactory&) = delete;

 private:
  std::shared_ptr<RtcEngineFactory> previous_;
};

// A weakly held delegate or observer, replaceable from any thread.
template <typename T>
class WeakSlot {
 public:
  void set(std::weak_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }
  // A strong reference for one call, or null once the holder is gone.
  std::shared_ptr<T> lock() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<T> value_;
};

}  // namespace lmplatform
