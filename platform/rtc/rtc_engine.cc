/*
 * Holds the process-wide slot for the engine factory and routes the engine's static operations
 * through it. Each of those takes its own reference to the installed factory and calls it outside
 * the lock, or falls back to an empty result or no action when none is installed. The empty bodies
 * of the delegate and observer defaults are here too.
 */
#include "platform/rtc/rtc_engine.h"

#include <mutex>
#include <utility>

namespace lmplatform {

std::ostream& operator<<(std::ostream& os, const RtcAuthInfo& auth) {
  return os << "{appId: " << auth.appId() << ", channelId: " << auth.channelId()
            << ", userId: " << auth.userId() << ", nonce: " << auth.nonce()
            << ", timestamp: " << auth.timestamp()
            << ", token: " << (auth.token().empty() ? "none" : "<set>") << "}";
}

void RtcEngineDelegate::onRemoteTrackAvailableNotify(const std::string&, int32_t, int32_t) {}
void RtcEngineDelegate::onConnectionStatusChange(int32_t, int32_t) {}
void RtcEngineDelegate::onLocalDeviceException(int32_t, int32_t,
                                               const std::optional<std::string>&) {}
void RtcEngineDelegate::onMediaExtensionMsgReceived(const std::string&, int32_t,
                                                    const std::vector<uint8_t>&) {}
void RtcEngineDelegate::onDataChannelMessage(const std::string&, const RtcDataChannelMsg&) {}
void RtcEngineDelegate::onFirstVideoFrameReceivedWithUid(const std::string&, int32_t, int32_t) {}
void RtcEngineDelegate::onLeaveChannelResult(int32_t, const RtcStats&) {}
void RtcEngineDelegate::onAudioVolumeCallback(const std::optional<std::vector<RtcUserVolumeInfo>>&,
                                              int32_t) {}

bool RtcAudioFrameDelegate::onRemoteUserAudioFrame(const std::optional<std::string>&,
                                                   const RtcAudioFrame&) {
  // False tells the engine that the frame was not taken.
  return false;
}
bool RtcAudioFrameDelegate::onCapturedAudioFrame(const RtcAudioFrame&) { return false; }

namespace {

// Function-local statics are built on first use, so a factory can be installed even during static
// initialisation. Touch the slot only with this mutex held.
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<RtcEngineFactory>& factorySlot() {
  static std::shared_ptr<RtcEngineFactory> f;
  return f;
}

}  // namespace

std::shared_ptr<RtcEngineFactory> rtcEngineFactory() {
  std::lock_guard<std::mutex> lock(factoryMutex());
  return factorySlot();
}

void setRtcEngineFactory(std::shared_ptr<RtcEngineFactory> factory) {
  // Declared outside the block so that it outlives the lock. A factory's destructor may call back
  // into these functions, and the mutex is not recursive.
  std::shared_ptr<RtcEngineFactory> old;
  {
    std::lock_guard<std::mutex> lock(factoryMutex());
    old = std::exchange(factorySlot(), std::move(factory));
  }
  // `old` is released outside the lock.
}

// The previous factory is read before the new one is installed, in two separate lockings, so
// nested scopes must end in reverse order.
ScopedRtcEngineFactory::ScopedRtcEngineFactory(std::shared_ptr<RtcEngineFactory> factory)
    : previous_(rtcEngineFactory()) {
  setRtcEngineFactory(std::move(factory));
}

ScopedRtcEngineFactory::~ScopedRtcEngineFactory() { setRtcEngineFactory(std::move(previous_)); }

std::string RtcEngine::getSdkVersion() {
  // The local reference keeps the factory alive through the call, even if another thread replaces
  // it meanwhile.
  auto f = rtcEngineFactory();
  return f ? f->sdkVersion() : std::string();
}

std::shared_ptr<RtcEngine> RtcEngine::sharedInstance(std::weak_ptr<RtcEngineDelegate> delegate,
                                                     const std::string& extras) {
  auto f = rtcEngineFactory();
  return f ? f->sharedInstance(std::move(delegate), extras) : nullptr;
}

void RtcEngine::setLogDirPath(const std::string& path) {
  if (auto f = rtcEngineFactory()) f->setLogDirPath(path);
}

void RtcEngine::destroy() {
  if (auto f = rtcEngineFactory()) f->destroy();
}

}  // namespace lmplatform
