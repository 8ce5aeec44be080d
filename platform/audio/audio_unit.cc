/*
 * Simulates an audio input unit behind a C-style interface: opaque handles lead to shared state,
 * and an AudioInputDevice decides statuses and supplies samples. An operation first turns its
 * handle into a UnitState through the registry, then asks the device for an injected status, and
 * changes the state under its mutex if that status is 0. Once started, clock entries count ticks
 * into the state, and the I/O thread takes them one by one and runs the input callback, which
 * fetches samples with audio_unit_render(). A device can also be pumped, which runs the callback
 * on the calling thread. Locks nest in one direction, a state's mutex before its device's, so
 * device methods that visit units copy the list and release the device first.
 */
#include "platform/audio/audio_unit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "platform/audio/audio_input_device.h"
#include "platform/dispatch/clock.h"

namespace lmplatform {

struct OpaqueAudioComponent {
  // Weak because the device owns this component through component_; a shared pointer back would
  // form a cycle and neither would be freed.
  std::weak_ptr<AudioInputDevice> device;
};

// Everything one instance holds; shared with its I/O thread and its clock
// entries, so it outlives the handle while they still run.
struct UnitState {
  explicit UnitState(std::shared_ptr<AudioInputDevice> d) : device(std::move(d)) {}

  // Set at construction and never reassigned, so it is read without taking the mutex.
  const std::shared_ptr<AudioInputDevice> device;
  // Guards the mutable fields below. It must be released around the input callback, which takes it
  // again through audio_unit_render().
  std::mutex mutex;
  // Wakes the I/O thread when a tick is counted or quit is set.
  std::condition_variable cond;
  bool initialized = false;
  bool running = false;
  bool disposed = false;
  // Ends ioLoop(). Stopping leaves it false, so the thread survives a stop and serves the next
  // start.
  bool quit = false;
  // Off until EnableIO is set to 1 on the input scope of element 1; without that a running unit
  // gets no callbacks.
  bool input_enabled = false;
  bool output_enabled = true;
  // Stream formats by scope (input 0, output 1) and element.
  std::optional<AudioStreamBasicDescription> formats[2][2];
  // A null procedure means no callback is installed.
  InputCallbackRecord callback{nullptr, nullptr};
  // Ticks of the platform clock not yet delivered; each start and stop begins
  // a new generation, so entries of an earlier one are ignored.
  uint64_t pending_ticks = 0;
  uint64_t generation = 0;
  // The clock in use when the unit was started. It is kept so that a cancel goes to the clock that
  // holds the entry, even if the platform clock has been replaced since.
  std::shared_ptr<Clock> clock;
  // Names a pending entry only while tick_armed is true.
  Clock::EntryId tick_id = 0;
  bool tick_armed = false;
  // Advanced by callBack() alone, so time stamps carry on across a stop and a restart: three
  // callbacks of 640 frames are stamped 0, 640 and 1280.
  double sample_time = 0.0;
  std::thread thread;

  // Call with the mutex held. It need not test initialized: a start requires it, and
  // uninitialising halts the unit first.
  bool canCallBack() const {
    return running && !disposed && input_enabled && callback.procedure != nullptr;
  }
};

// What the caller's handle points to. It holds nothing but the pointer to the state, so it can be
// deleted while the I/O thread still uses that state.
struct OpaqueAudioUnit {
  std::shared_ptr<UnitState> state;
};

namespace {

// ---- live handles ----

struct Registry {
  std::mutex mutex;
  std::set<OpaqueAudioUnit*> units;
};

// Allocated and never destroyed, so code that still runs while the process exits can use it.
Registry& registry() {
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

// Turns a handle into its state, or null. The handle is compared by address and read only if it is
// in the set, so null and disposed handles are never dereferenced. The returned pointer keeps the
// state alive if another thread disposes the handle during the operation.
std::shared_ptr<UnitState> lookup(AudioUnit unit) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.units.find(unit);
  return it == r.units.end() ? nullptr : (*it)->state;
}

// ---- the current device ----

struct DeviceGlobals {
  std::mutex mutex;
  std::shared_ptr<AudioInputDevice> current;
  std::shared_ptr<AudioInputDevice> fallback;
};

DeviceGlobals& deviceGlobals() {
  static DeviceGlobals* g = new DeviceGlobals();  // lives for the whole process
  return *g;
}

// ---- ticks ----

void armLocked(const std::shared_ptr<UnitState>& s, DispatchTime due);

// Runs from the clock. The weak pointer keeps a pending entry from prolonging the state's life,
// and the generation check drops an entry that was already on its way when the unit was stopped,
// even if it has been started again since.
void onTick(const std::weak_ptr<UnitState>& weak, uint64_t generation, DispatchTime due) {
  std::shared_ptr<UnitState> s = weak.lock();
  if (!s) return;
  std::lock_guard<std::mutex> lock(s->mutex);
  if (s->generation != generation || !s->running || s->disposed) return;
  s->tick_armed = false;
  // A count and not a flag, so that periods passing faster than the thread handles them still get
  // a callback each.
  ++s->pending_ticks;
  // At least one millisecond, so an interval of zero or less cannot re-arm the tick at the same
  // instant for ever.
  const int64_t interval =
      std::max<int64_t>(secondsToNanos(s->device->callbackInterval()), kNanosPerMilli);
  // Counted from the time this tick was due and not from now, so lateness does not add up: ticks
  // due at 40 ms lead to 80 and 120 ms.
  armLocked(s, due + interval);
  s->cond.notify_all();
}

// Schedules one tick; call with the state locked and its clock set. The entry carries the current
// generation, which onTick() compares with the state's.
void armLocked(const std::shared_ptr<UnitState>& s, DispatchTime due) {
  std::weak_ptr<UnitState> weak = s;
  const uint64_t generation = s->generation;
  s->tick_id = s->clock->callAt(due, [weak, generation, due] { onTick(weak, generation, due); });
  s->tick_armed = true;
}

// Ends delivery of periods; with the state locked.
void haltLocked(UnitState& s) {
  // Cancelling alone would not be enough, since the clock may already be running the entry; the
  // new generation makes onTick() ignore it. Clearing pending_ticks drops periods that were
  // counted but not yet taken by the I/O thread. A callback in flight is not affected.
  s.running = false;
  s.pending_ticks = 0;
  ++s.generation;
  if (s.tick_armed) {
    s.clock->cancel(s.tick_id);
    s.tick_armed = false;
  }
}

// Calls the instance's input callback once with `frames` frames (the state
// unlocked); false when it cannot call back.
bool callBack(const std::shared_ptr<UnitState>& s, std::unique_lock<std::mutex>& lock,
              uint32_t frames, AudioStatus* status) {
  // Checked with the lock held on entry. The lock is held again on return, whichever way the
  // function ends.
  if (!s->canCallBack()) return false;
  // A copy, so a callback record set during the call takes effect from the next callback.
  const InputCallbackRecord cb = s->callback;
  const AudioTimeStamp stamp{s->sample_time, dispatchNow(), 0};
  // Advanced before unlocking, so a pump and the I/O thread calling at the same time get different
  // stamps.
  s->sample_time += frames;
  // The callback may render, stop or dispose this unit, and those operations take the same mutex;
  // holding it here would deadlock.
  lock.unlock();
  uint32_t flags = 0;
  // The result that stands if the callback throws, so nothing escapes into the I/O thread or the
  // pump.
  AudioStatus result = kAudioErrParameter;
  try {
    result = cb.procedure(cb.context, &flags, &stamp, 1, frames, nullptr);
  } catch (...) {
  }
  lock.lock();
  if (status) *status = result;
  // Counted after the callback has returned or thrown, so a waiter that sees the count also knows
  // that the callback is over.
  s->device->callbackReturned();
  return true;
}

// Body of the I/O thread. Its own shared pointer keeps the state alive until the loop ends.
void ioLoop(std::shared_ptr<UnitState> s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    s->cond.wait(lock, [&] { return s->quit || s->pending_ticks > 0; });
    // Tested before the ticks, so disposal does not deliver periods that are still waiting.
    if (s->quit) return;
    // The tick is used up even if callBack() then declines, for example because input is disabled;
    // periods are not saved up for later.
    --s->pending_ticks;
    // Read for each period, so a changed frame count applies from the next tick taken.
    const uint32_t frames = s->device->framesPerCallback();
    callBack(s, lock, frames, nullptr);
  }
}

// What audio_unit_render() can produce: 16-bit signed mono with two bytes to a frame, so samples
// are copied without conversion. A format that was never set fails too.
bool formatIsCapturable(const std::optional<AudioStreamBasicDescription>& f) {
  return f && f->mFormatID == kAudioFormatLinearPCM &&
         (f->mFormatFlags & kAudioFormatFlagSignedInteger) != 0 && f->mBitsPerChannel == 16 &&
         f->mChannelsPerFrame == 1 && f->mBytesPerFrame == 2;
}

// Runs `body`; anything thrown becomes kAudioErrParameter.
template <typename Body>
AudioStatus guarded(Body&& body) {
  try {
    return body();
  } catch (...) {
    return kAudioErrParameter;
  }
}

}  // namespace

// ---- the device ----

AudioInputDevice::AudioInputDevice()
    : source_(makeSilenceSource()), component_(std::make_unique<OpaqueAudioComponent>()) {}

AudioInputDevice::~AudioInputDevice() = default;

// The back link needs a shared pointer to the device, which does not exist inside the constructor,
// so it is set here before the device is handed out.
std::shared_ptr<AudioInputDevice> AudioInputDevice::create() {
  std::shared_ptr<AudioInputDevice> device(new AudioInputDevice());
  device->component_->device = device;
  return device;
}

void AudioInputDevice::setComponentPresent(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  component_present_ = present;
}

// Makes later operations of this kind report `status`. A status of 0 lifts an earlier failure.
void AudioInputDevice::setStatus(AudioUnitCall call, AudioStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  statuses_[call] = status;
}

void AudioInputDevice::setPropertyStatus(uint32_t property, AudioStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  property_statuses_[property] = status;
}

// The source has a mutex of its own, so a slow read does not hold up the device's other settings
// and counters. Null means silence, so source_ is never null.
void AudioInputDevice::setSource(std::shared_ptr<PcmSource> source) {
  std::lock_guard<std::mutex> lock(source_mutex_);
  source_ = source ? std::move(source) : makeSilenceSource();
}

void AudioInputDevice::setFramesPerCallback(uint32_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_per_callback_ = frames;
}

void AudioInputDevice::setIOThreadEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  io_thread_enabled_ = enabled;
}

bool AudioInputDevice::ioThreadEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return io_thread_enabled_;
}

// The component belongs to the device, so the pointer must not be used after the device is gone.
AudioComponent AudioInputDevice::component() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return component_present_ ? component_.get() : nullptr;
}

uint32_t AudioInputDevice::framesPerCallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_per_callback_;
}

double AudioInputDevice::callbackInterval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callback_interval_;
}

// Runs one callback on the calling thread, without a tick or the I/O thread. The newest instance
// is tried first and the first one able to call back gives the result; nullopt means that none
// could.
std::optional<AudioStatus> AudioInputDevice::pump(uint32_t frames) {
  std::vector<std::shared_ptr<UnitState>> units;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = units_.rbegin(); it != units_.rend(); ++it) {
      // Strong references let the device mutex go before any state is locked. callBack() takes the
      // device mutex while it holds the state's, so nesting them the other way round here could
      // deadlock.
      if (auto s = it->lock()) units.push_back(std::move(s));
    }
  }
  for (const auto& s : units) {
    std::unique_lock<std::mutex> lock(s->mutex);
    AudioStatus status = 0;
    if (callBack(s, lock, frames, &status)) return status;
  }
  return std::nullopt;
}

std::vector<AudioUnitCallRecord> AudioInputDevice::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void AudioInputDevice::clearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

size_t AudioInputDevice::liveUnitCount() const {
  std::vector<std::shared_ptr<UnitState>> units;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& w : units_) {
      if (auto s = w.lock()) units.push_back(std::move(s));
    }
  }
  size_t n = 0;
  for (const auto& s : units) {
    std::lock_guard<std::mutex> lock(s->mutex);
    // An expired pointer is not the only sign of a dead unit: its I/O thread may hold the state
    // for a while after disposal.
    if (!s->disposed) ++n;
  }
  return n;
}

size_t AudioInputDevice::runningUnitCount() const {
  std::vector<std::shared_ptr<UnitState>> units;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& w : units_) {
      if (auto s = w.lock()) units.push_back(std::move(s));
    }
  }
  size_t n = 0;
  for (const auto& s : units) {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->running && !s->disposed) ++n;
  }
  return n;
}

uint64_t AudioInputDevice::callbackCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callback_count_;
}

// `count` is a total since the device was made, not a number of further callbacks. False means the
// time ran out first.
bool AudioInputDevice::waitForCallbackCount(uint64_t count, double timeoutSeconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return callback_cond_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                 [&] { return callback_count_ >= count; });
}

// A non-zero status set for the property wins; otherwise the status for the kind of call applies,
// and 0 if there is none. A property status of 0 therefore does not hide a failure set for all
// property calls.
AudioStatus AudioInputDevice::statusFor(AudioUnitCall call, uint32_t property) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (call == AudioUnitCall::kSetProperty) {
    auto p = property_statuses_.find(property);
    if (p != property_statuses_.end() && p->second != 0) return p->second;
  }
  auto it = statuses_.find(call);
  return it == statuses_.end() ? 0 : it->second;
}

void AudioInputDevice::record(const AudioUnitCallRecord& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(r);
}

// A result below `count` tells audio_unit_render() to stop asking.
size_t AudioInputDevice::readSamples(int16_t* out, size_t count) {
  std::lock_guard<std::mutex> lock(source_mutex_);
  return source_->read(out, count);
}

void AudioInputDevice::callbackReturned() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++callback_count_;
  callback_cond_.notify_all();
}

void AudioInputDevice::addUnit(const std::shared_ptr<UnitState>& unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries of freed units are dropped here, so the list does not grow with every instance ever
  // made. Adding at the end keeps the oldest first, which pump() relies on when it walks
  // backwards.
  units_.erase(std::remove_if(units_.begin(), units_.end(),
                              [](const std::weak_ptr<UnitState>& w) { return w.expired(); }),
               units_.end());
  units_.push_back(unit);
}

std::shared_ptr<AudioInputDevice> currentAudioInputDevice() {
  DeviceGlobals& g = deviceGlobals();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.current) return g.current;
  // Made on first use and then kept, so callers without a current device share the same one.
  if (!g.fallback) g.fallback = AudioInputDevice::create();
  return g.fallback;
}

// Affects later lookups; units already made keep the device they were made on. Null brings back
// the fallback.
void setAudioInputDevice(std::shared_ptr<AudioInputDevice> device) {
  DeviceGlobals& g = deviceGlobals();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.current = std::move(device);
}

ScopedAudioInputDevice::ScopedAudioInputDevice(std::shared_ptr<AudioInputDevice> device) {
  DeviceGlobals& g = deviceGlobals();
  std::lock_guard<std::mutex> lock(g.mutex);
  // Saved and replaced under one lock, so no other change can slip in between. Nested scopes must
  // end in reverse order, or an outer device is restored too early.
  previous_ = std::move(g.current);
  g.current = std::move(device);
}

ScopedAudioInputDevice::~ScopedAudioInputDevice() { setAudioInputDevice(std::move(previous_)); }

// ---- the unit operations ----

AudioComponent audio_component_find_next(AudioComponent after,
                                         const ComponentDescription* description) {
  try {
    std::shared_ptr<AudioInputDevice> device = currentAudioInputDevice();
    AudioComponent found = nullptr;
    // The device has a single component, so there is nothing after any given one.
    if (after == nullptr && description != nullptr) {
      auto matches = [](uint32_t wanted, uint32_t have) { return wanted == 0 || wanted == have; };
      AudioComponent component = device->component();
      if (component && matches(description->componentType, kComponentTypeOutput) &&
          matches(description->componentSubType, kComponentSubTypeRemoteIO) &&
          matches(description->componentManufacturer, kComponentManufacturerApple)) {
        found = component;
      }
    }
    // A search that finds nothing is recorded with status 1; it has no status of its own to
    // return.
    device->record({AudioUnitCall::kFindNext, found ? 0 : 1});
    return found;
  } catch (...) {
    return nullptr;
  }
}

AudioStatus audio_component_instance_new(AudioComponent component, AudioUnit* out) {
  return guarded([&]() -> AudioStatus {
    // Failures up to the device check are not recorded, as there is no device yet to record them.
    if (out == nullptr) return kAudioErrParameter;
    *out = nullptr;
    std::shared_ptr<AudioInputDevice> device = component ? component->device.lock() : nullptr;
    if (!device) return kAudioErrParameter;
    // An injected failure leaves `*out` null and makes no state.
    const AudioStatus status = device->statusFor(AudioUnitCall::kInstanceNew);
    if (status == 0) {
      auto state = std::make_shared<UnitState>(device);
      auto handle = std::make_unique<OpaqueAudioUnit>();
      handle->state = state;
      {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.units.insert(handle.get());
      }
      device->addUnit(state);
      *out = handle.release();
    }
    device->record({AudioUnitCall::kInstanceNew, status});
    return status;
  });
}

AudioStatus audio_unit_set_property(AudioUnit unit, uint32_t property, uint32_t scope,
                                    uint32_t element, const void* data, uint32_t size) {
  return guarded([&]() -> AudioStatus {
    std::shared_ptr<UnitState> s = lookup(unit);
    if (!s) return kAudioErrParameter;
    // An injected status comes before the argument checks and leaves the unit unchanged.
    AudioStatus status = s->device->statusFor(AudioUnitCall::kSetProperty, property);
    if (status == 0) {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (data == nullptr) {
        status = kAudioErrParameter;
      } else if (property == kAudioPropertyStreamFormat) {
        AudioStreamBasicDescription format;
        if (size != sizeof format) {
          status = kAudioErrParameter;
        } else if (scope != kAudioScopeInput && scope != kAudioScopeOutput) {
          status = kAudioErrInvalidScope;
        } else if (element > 1) {
          status = kAudioErrInvalidElement;
        } else {
          // Copied rather than cast, since `data` is untyped and may not be aligned for the
          // structure.
          std::memcpy(&format, data, sizeof format);
          // The rate test is written as a negation so that NaN is refused along with zero and
          // negative rates.
          if (format.mFormatID != kAudioFormatLinearPCM || format.mChannelsPerFrame == 0 ||
              format.mBitsPerChannel == 0 || !(format.mSampleRate > 0)) {
            status = kAudioErrFormatNotSupported;
          } else {
            // Other PCM layouts are stored as well; audio_unit_render() decides what it can
            // deliver. Output scope with element 1 lands in formats[1][1], the entry it checks.
            s->formats[scope == kAudioScopeInput ? 0 : 1][element] = format;
          }
        }
      } else if (property == kAudioPropertyEnableIO) {
        uint32_t value;
        if (size != sizeof value) {
          status = kAudioErrParameter;
        } else {
          std::memcpy(&value, data, sizeof value);
          if (value > 1) {
            status = kAudioErrInvalidPropertyValue;
          } else if (scope == kAudioScopeInput && element == 1) {
            s->input_enabled = value == 1;
          } else if (scope == kAudioScopeOutput && element == 0) {
            s->output_enabled = value == 1;
          } else {
            // Any other pairing of scope and element ends here, whichever of the two is wrong.
            status = kAudioErrInvalidElement;
          }
        }
      } else if (property == kAudioPropertySetInputCallback) {
        if (size != sizeof(InputCallbackRecord)) {
          status = kAudioErrParameter;
        } else if (scope != kAudioScopeGlobal) {
          status = kAudioErrInvalidScope;
        } else if (element > 1) {
          // Elements 0 and 1 are both accepted and share the one callback slot.
          status = kAudioErrInvalidElement;
        } else {
          std::memcpy(&s->callback, data, sizeof(InputCallbackRecord));
        }
      } else {
        status = kAudioErrInvalidProperty;
      }
    }
    // Refusals by the unit itself are recorded too, with the status the caller gets.
    s->device->record({AudioUnitCall::kSetProperty, status, property, scope, element});
    return status;
  });
}

AudioStatus audio_unit_initialize(AudioUnit unit) {
  return guarded([&]() -> AudioStatus {
    std::shared_ptr<UnitState> s = lookup(unit);
    if (!s) return kAudioErrParameter;
    const AudioStatus status = s->device->statusFor(AudioUnitCall::kInitialize);
    if (status == 0) {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->initialized = true;
    }
    s->device->record({AudioUnitCall::kInitialize, status});
    return status;
  });
}

AudioStatus audio_unit_uninitialize(AudioUnit unit) {
  return guarded([&]() -> AudioStatus {
    std::shared_ptr<UnitState> s = lookup(unit);
    if (!s) return kAudioErrParameter;
    const AudioStatus status = s->device->statusFor(AudioUnitCall::kUninitialize);
    if (status == 0) {
      std::lock_guard<std::mutex> lock(s->mutex);
      // Halted before initialized is cleared, which keeps the rule that a running unit is
      // initialised. An injected failure leaves the unit running.
      if (s->running) haltLocked(*s);
      s->initialized = false;
    }
    s->device->record({AudioUnitCall::kUninitialize, status});
    return status;
  });
}

AudioStatus audio_output_unit_start(AudioUnit unit) {
  return guarded([&]() -> AudioStatus {
    std::shared_ptr<UnitState> s = lookup(unit);
    if (!s) return kAudioErrParameter;
    AudioStatus status = s->device->statusFor(AudioUnitCall::kStart);
    if (status == 0) {
      const bool io_thread = s->device->ioThreadEnabled();
      const int64_t interval =
          std::max<int64_t>(secondsToNanos(s->device->callbackInterval()), kNanosPerMilli);
      std::lock_guard<std::mutex> lock(s->mutex);
      if (!s->initialized) {
        status = kAudioErrUninitialized;
      } else if (!s->running) {
        // With the I/O thread disabled the unit counts as running, but callbacks come from pump()
        // alone.
        s->running = true;
        ++s->generation;
        if (io_thread) {
          // A thread left waiting by an earlier stop is still joinable and is used again.
          if (!s->thread.joinable()) s->thread = std::thread(ioLoop, s);
          s->clock = clock();
          // The first callback comes one full interval after the start, not at once.
          armLocked(s, s->clock->now() + interval);
        }
      }
    }
    s->device->record({AudioUnitCall::kStart, status});
    return status;
  });
}

AudioStatus audio_output_unit_stop(AudioUnit unit) {
  return guarded([&]() -> AudioStatus {
    std::shared_ptr<UnitState> s = lookup(unit);
    if (!s) return kAudioErrParameter;
    const AudioStatus status = s->device->statusFor(AudioUnitCall::kStop);
    if (status == 0) {
      std::lock_guard<std::mutex> lock(s->mutex);
      // The thread is neither ended nor joined here. The mutex is free during a callback, so this
      // works from inside one. Stopping a stopped unit succeeds.
      if (s->running) haltLocked(*s);
    }
    s->device->record({AudioUnitCall::kStop, status});
    return status;
  });
}

AudioStatus audio_unit_render(AudioUnit unit, uint32_t* actionFlags,
                              const AudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                              AudioBufferList* data) {
  (void)actionFlags;
  (void)timeStamp;
  // Works on any initialised unit, running or not, and leaves no call record on the device.
  return guarded([&]() -> AudioStatus {
    std::shared_ptr<UnitState> s = lookup(unit);
    if (!s) return kAudioErrParameter;
    const AudioStatus injected = s->device->statusFor(AudioUnitCall::kRender);
    if (injected != 0) return injected;
    if (data == nullptr || data->mNumberBuffers < 1 || data->mBuffers[0].mData == nullptr) {
      return kAudioErrParameter;
    }
    {
      // Released before the samples are read, so a slow source does not block a stop or a tick.
      std::lock_guard<std::mutex> lock(s->mutex);
      if (!s->initialized) return kAudioErrUninitialized;
      if (bus != 1) return kAudioErrInvalidElement;
      if (!formatIsCapturable(s->formats[1][1])) return kAudioErrFormatNotSupported;
    }
    AudioBuffer& buffer = data->mBuffers[0];
    // Limited by both the request and the buffer's capacity; an odd last byte is left out, so 7
    // bytes hold 3 samples.
    const size_t wanted = std::min<size_t>(frames, buffer.mDataByteSize / 2);
    // Through a local block, so the caller's buffer needs no alignment.
    unsigned char* out = static_cast<unsigned char*>(buffer.mData);
    int16_t block[256];
    size_t written = 0;
    while (written < wanted) {
      // A request for 640 frames is read as 256, 256 and 128.
      const size_t ask = std::min(wanted - written, sizeof block / sizeof block[0]);
      const size_t got = s->device->readSamples(block, ask);
      std::memcpy(out + written * 2, block, got * 2);
      written += got;
      // A short read ends the loop. With 360 samples left, reads of 256 and 104 give a byte size
      // of 720.
      if (got < ask) break;
    }
    buffer.mDataByteSize = static_cast<uint32_t>(written * 2);
    return 0;
  });
}

AudioStatus audio_component_instance_dispose(AudioUnit unit) {
  return guarded([&]() -> AudioStatus {
    {
      Registry& r = registry();
      std::lock_guard<std::mutex> lock(r.mutex);
      // Erasing under the registry lock decides who owns the handle: of two disposals at once, one
      // goes on and the other is refused.
      if (r.units.erase(unit) == 0) return kAudioErrParameter;
    }
    std::unique_ptr<OpaqueAudioUnit> handle(unit);
    std::shared_ptr<UnitState> s = handle->state;
    // Reported at the end but never acted on: unlike the other operations, disposal goes ahead
    // even with an injected failure.
    const AudioStatus status = s->device->statusFor(AudioUnitCall::kDispose);
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->running) haltLocked(*s);
      s->initialized = false;
      s->disposed = true;
      s->quit = true;
      s->cond.notify_all();
      // Moved out so that it can be joined without the mutex, which the loop needs in order to see
      // quit and leave.
      thread = std::move(s->thread);
    }
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // called from our own callback: the loop ends after it returns
      } else {
        thread.join();
      }
    }
    s->device->record({AudioUnitCall::kDispose, status});
    return status;
  });
}

}  // namespace lmplatform
