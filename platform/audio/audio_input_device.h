// The simulated microphone hardware behind the audio input unit
// (audio_unit.h).
//
// One device is current for the process: audio_component_find_next() finds
// its component, and every instance made from it asks the device for its
// statuses and its samples and reports each call to it. The default device
// has a component, succeeds everywhere, captures silence and delivers 640
// frames every 0.04 s. A host that feeds the microphone, or a test, installs
// its own:
//
//   auto device = lmplatform::AudioInputDevice::create();
//   lmplatform::ScopedAudioInputDevice use(device);
//   device->setStatus(lmplatform::AudioUnitCall::kStart, -1);   // the next starts fail
//   device->setSource(lmplatform::makeGeneratorSource(...));
//   device->setIOThreadEnabled(false);
//   ... start the unit ...
//   device->pump(640);  // one input callback, here and now
//
// Timing: a started unit's I/O thread calls the input callback once per
// period (callbackInterval(), on the platform clock: a VirtualClock moves it
// in tests) with framesPerCallback() frames. Ticks that come while a callback
// runs are delivered one after another, none is merged. With the I/O thread
// disabled no ticks are scheduled and only pump() calls back. An instance
// calls back only while it runs with input enabled (kAudioPropertyEnableIO 1
// on the input scope of element 1) and an input callback installed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_unit.h"
#include "platform/audio/pcm_source.h"

namespace lmplatform {

// The unit operations, as reported to the device.
enum class AudioUnitCall {
  kFindNext,
  kInstanceNew,
  kSetProperty,
  kInitialize,
  kStart,
  kStop,
  kRender,
  kUninitialize,
  kDispose,
};

// One reported call (renders are not reported: they come with every
// period). Property, scope and element are set for kSetProperty; kFindNext
// reports 0 when it found the component, else 1.
struct AudioUnitCallRecord {
  AudioUnitCall call;
  AudioStatus status;
  uint32_t property = 0;
  uint32_t scope = 0;
  uint32_t element = 0;
};

struct UnitState;  // one instance's state (audio_unit.cc)

class AudioInputDevice : public std::enable_shared_from_this<AudioInputDevice> {
 public:
  static std::shared_ptr<AudioInputDevice> create();
  ~AudioInputDevice();
  AudioInputDevice(const AudioInputDevice&) = delete;
  AudioInputDevice& operator=(const AudioInputDevice&) = delete;

  // ---- set-up (any time; instances read it at each call) ----

  // Without a component, audio_component_find_next() finds nothing.
  void setComponentPresent(bool present);
  // The status that every later call of this kind reports (0: behave
  // normally). A failing call changes nothing; a failing render writes
  // nothing. kFindNext is not a status call and is ignored here.
  void setStatus(AudioUnitCall call, AudioStatus status);
  // The status of every later set of `property` (0: behave normally); comes
  // before the kSetProperty status.
  void setPropertyStatus(uint32_t property, AudioStatus status);
  void setSource(std::shared_ptr<PcmSource> source);
  void setFramesPerCallback(uint32_t frames);
  void setIOThreadEnabled(bool enabled);

  uint32_t framesPerCallback() const;
  double callbackInterval() const;
  bool ioThreadEnabled() const;

  // ---- driving ----

  // Calls the input callback of the running instance (the newest one when
  // there are several) with `frames` frames on the calling thread, as its I/O
  // thread would, and returns the callback's status; none when no instance
  // made from this device is running with a callback.
  std::optional<AudioStatus> pump(uint32_t frames);

  // ---- observation ----

  std::vector<AudioUnitCallRecord> calls() const;
  void clearCalls();
  // Instances made and not yet disposed; of those, the running ones.
  size_t liveUnitCount() const;
  size_t runningUnitCount() const;
  // Input callbacks that have returned (I/O thread and pump()).
  uint64_t callbackCount() const;
  // Waits until callbackCount() reaches `count` or `timeoutSeconds` of real
  // time pass (a safety net for tests; the clock is not involved). Returns
  // whether the count was reached.
  bool waitForCallbackCount(uint64_t count, double timeoutSeconds = 10.0) const;

  // ---- used by the unit operations (audio_unit.cc) ----

  // The component when present, else null.
  AudioComponent component() const;
  // The injected status of `call` (for kSetProperty, of `property` first).
  AudioStatus statusFor(AudioUnitCall call, uint32_t property = 0) const;
  void record(const AudioUnitCallRecord& record);
  // Reads up to `count` samples of the source (serialised).
  size_t readSamples(int16_t* out, size_t count);
  void callbackReturned();
  void addUnit(const std::shared_ptr<UnitState>& unit);

 private:
  AudioInputDevice();

  mutable std::mutex mutex_;
  mutable std::condition_variable callback_cond_;
  bool component_present_ = true;
  std::map<AudioUnitCall, AudioStatus> statuses_;
  std::map<uint32_t, AudioStatus> property_statuses_;
  uint32_t frames_per_callback_ = 640;
  const double callback_interval_ = 0.04;
  bool io_thread_enabled_ = true;
  std::vector<AudioUnitCallRecord> calls_;
  uint64_t callback_count_ = 0;
  std::vector<std::weak_ptr<UnitState>> units_;

  std::mutex source_mutex_;
  std::shared_ptr<PcmSource> source_;

  std::unique_ptr<OpaqueAudioComponent> component_;
};

// The device audio_component_find_next() uses (the default device unless
// replaced).
std::shared_ptr<AudioInputDevice> currentAudioInputDevice();
// Replaces it; null restores the default device.
void setAudioInputDevice(std::shared_ptr<AudioInputDevice> device);

class ScopedAudioInputDevice {
 public:
  explicit ScopedAudioInputDevice(std::shared_ptr<AudioInputDevice> device);
  ~ScopedAudioInputDevice();
  ScopedAudioInputDevice(const ScopedAudioInputDevice&) = delete;
  ScopedAudioInputDevice& operator=(const ScopedAudioInputDevice&) = delete;

 private:
  std::shared_ptr<AudioInputDevice> previous_;
};

}  // namespace lmplatform
