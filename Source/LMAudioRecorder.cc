/*
 * Drives a RemoteIO audio unit to capture microphone PCM and pass it to a weakly held delegate.
 * setup() builds and configures the unit and activates the audio session, after which
 * startRecorder() and stopRecorder() switch the unit on and off and queue notices for the
 * delegate. Captured data takes another path: the unit calls recordCallback(), which renders into
 * a local buffer, hands the bytes to the delegate and then stores their level. Control methods
 * share state under mutex_, while the capture path relies on atomics and on a format published
 * once.
 */
#include "Source/LMAudioRecorder.h"

#include <climits>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/audio_session.h"
#include "platform/console/console.h"
#include "platform/system/thread_info.h"

namespace console = lmplatform::console;
using lmplatform::AudioStatus;
using lmplatform::AudioUnit;

namespace {

void print(const std::string& line) { console::print(line); }

std::string statusText(AudioStatus status) { return std::to_string(status); }

}  // namespace

// Shared ownership is required, because the notices and the capture callback reach the recorder
// through weak_from_this(). The constructor is public for make_shared, but its Token parameter has
// a private type that outside code cannot name.
std::shared_ptr<LMAudioRecorder> LMAudioRecorder::create() {
  return std::make_shared<LMAudioRecorder>(Token{});
}

LMAudioRecorder::LMAudioRecorder(Token) {}

// By the time this runs the last shared reference is gone, so weak_from_this().lock() in a
// callback still in flight, or in a queued notice, already yields null and the members are left
// alone.
LMAudioRecorder::~LMAudioRecorder() {
  std::lock_guard<std::mutex> lock(mutex_);
  AudioUnit unit = record_unit_.load();
  if (unit == nullptr) return;
  // Stopped first, so no period is delivered while the unit is taken apart;
  // the dispose waits for a callback still running.
  lmplatform::audio_output_unit_stop(unit);
  lmplatform::audio_unit_uninitialize(unit);
  lmplatform::audio_component_instance_dispose(unit);
  record_unit_.store(nullptr);
}

std::shared_ptr<lmplatform::DispatchQueue> LMAudioRecorder::callbackQueue() {
  // The pointer is deliberately not deleted, so the queue stays usable during static destruction
  // at process exit. Initialisation of a local static is thread-safe.
  static const std::shared_ptr<lmplatform::DispatchQueue>* queue =
      new std::shared_ptr<lmplatform::DispatchQueue>(
          lmplatform::SerialQueue::create("LMAudioRecorderCallback"));
  return *queue;
}

// The strong reference returned keeps the delegate alive for the length of the caller's use, even
// if its owner lets go meanwhile.
std::shared_ptr<LMAudioRecorderDelegate> LMAudioRecorder::delegate() const {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return delegate_.lock();
}

void LMAudioRecorder::setDelegate(std::weak_ptr<LMAudioRecorderDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}

uint32_t LMAudioRecorder::sampleRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sample_rate_;
}

uint32_t LMAudioRecorder::numOfChannels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return num_of_channels_;
}

uint32_t LMAudioRecorder::bitsPerChannel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bits_per_channel_;
}

std::optional<lmplatform::AudioStreamBasicDescription> LMAudioRecorder::mRecordFormat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_format_;
}

AudioUnit LMAudioRecorder::mRecordUnit() const { return record_unit_.load(); }

std::optional<LMAudioRecorderState> LMAudioRecorder::recorderState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recorder_state_;
}

// Changes only the recorded state, not the unit: after writing `start`, startRecorder() reports
// success without starting anything.
void LMAudioRecorder::setRecorderState(std::optional<LMAudioRecorderState> state) {
  std::lock_guard<std::mutex> lock(mutex_);
  recorder_state_ = state;
}

void LMAudioRecorder::setup(uint32_t sampleRate, uint32_t numOfChannels, uint32_t bitsPerChannel) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The unit is made once: a second set-up would leave the first unit
    // running with this recorder as its callback context.
    if (record_unit_.load() == nullptr) {
      // Once a unit exists these values stay as first given, so the getters keep describing the
      // format the unit was configured with.
      sample_rate_ = sampleRate;
      num_of_channels_ = numOfChannels;
      bits_per_channel_ = bitsPerChannel;
      configureRecorder();
    }
  }
  // Runs on every call, also when the unit was already there, so a repeated setup() applies the
  // category and activates the session again. The lock is released by then.
  setAudioCategoryWithOptions();
}

// The caller holds mutex_. Without a component, or when creating the instance fails, it returns
// before recorder_state_ is touched; a later property failure is logged and the remaining steps
// still run.
void LMAudioRecorder::configureRecorder() {
  using namespace lmplatform;
  print("audiorecorder: init");
  const ComponentDescription description{kComponentTypeOutput, kComponentSubTypeRemoteIO,
                                         kComponentManufacturerApple, 0, 0};
  print("audiorecorder: init 1");
  AudioComponent component = audio_component_find_next(nullptr, &description);
  if (component == nullptr) {
    print("audiorecorder: Could not find RemoteIO component");
    return;
  }

  print("audiorecorder: init 1.1");
  AudioUnit unit = nullptr;
  AudioStatus status = audio_component_instance_new(component, &unit);
  record_unit_.store(unit);
  print("audiorecorder: init 1.2 (" + statusText(status) + ")");
  if (status != 0) {
    print("AudioComponentInstanceNew inputComponent failed(" + statusText(status) + ")");
    return;
  }

  print("audiorecorder: init 2");
  AudioStreamBasicDescription format;
  format.mSampleRate = static_cast<double>(sample_rate_);
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagSignedInteger | kAudioFormatFlagPacked;
  // Packed PCM has one frame per packet, so both byte sizes are equal: 16 bits and 1 channel give
  // 16 / 8 * 1 = 2 bytes.
  format.mBytesPerPacket = (bits_per_channel_ / 8) * num_of_channels_;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = (bits_per_channel_ / 8) * num_of_channels_;
  format.mChannelsPerFrame = num_of_channels_;
  format.mBitsPerChannel = bits_per_channel_;
  format.mReserved = 0;
  record_format_ = format;
  // Set after record_format_ is complete. The release store pairs with the acquire load in
  // recordCallback(), so a callback that sees true also sees the whole format without taking
  // mutex_.
  has_record_format_.store(true, std::memory_order_release);
  print("audiorecorder: init 3");

  if (unit == nullptr) return;

  // On RemoteIO, element 0 is the output side and element 1 the microphone. The input scope of 0
  // is what the application would supply for playback; the output scope of 1, set next, is what
  // capture delivers.
  status = audio_unit_set_property(unit, kAudioPropertyStreamFormat, kAudioScopeInput, 0, &format,
                                   sizeof format);
  if (status != 0) print("kAudioUnitProperty_StreamFormat set output failed:" + statusText(status));
  status = audio_unit_set_property(unit, kAudioPropertyStreamFormat, kAudioScopeOutput, 1, &format,
                                   sizeof format);
  if (status != 0) print("kAudioUnitProperty_StreamFormat set output failed:" + statusText(status));

  print("audiorecorder: init 4");
  const uint32_t enable = 1;
  // RemoteIO has microphone input switched off by default. It has to be enabled before the unit is
  // initialised below.
  status = audio_unit_set_property(unit, kAudioPropertyEnableIO, kAudioScopeInput, 1, &enable,
                                   sizeof enable);
  if (status != 0)
    print("kAudioOutputUnitProperty_EnableIO set input failed:" + statusText(status));

  print("audiorecorder: init 5");
  // The context is the raw `this`, which recordCallback() casts back to LMAudioRecorder*; both
  // ends must keep the same type.
  const InputCallbackRecord callback{&LMAudioRecorder::recordCallback, this};
  status = audio_unit_set_property(unit, kAudioPropertySetInputCallback, kAudioScopeGlobal, 1,
                                   &callback, sizeof callback);
  if (status != 0) print("Setting input callback failed:" + statusText(status));

  print("audiorecorder: init 6");
  status = audio_unit_initialize(unit);
  if (status != 0) print("AudioUnitInitialize mRecordUnit failed:" + statusText(status));

  recorder_state_ = LMAudioRecorderState::initialized;
}

void LMAudioRecorder::setAudioCategoryWithOptions() {
  using namespace lmplatform;
  AudioSession& session = AudioSession::sharedInstance();
  constexpr uint64_t kOptions = kAudioSessionOptionDefaultToSpeaker |
                                kAudioSessionOptionAllowBluetooth |
                                kAudioSessionOptionInterruptSpokenAudioAndMixWithOthers;
  static_assert(kOptions == 0x1D, "play-and-record options");
  AudioSessionError error;
  // The calls short-circuit: the first failure skips the rest, so the session is not activated
  // after a rejected category, and `error` describes that failure. A 0.04 s buffer at 16000 Hz is
  // 640 frames, but the duration is a preference the system need not meet.
  if (!session.setCategory(kAudioSessionCategoryPlayAndRecord, kOptions, &error) ||
      !session.setPreferredIOBufferDuration(0.04, &error) || !session.setActive(true, 0, &error)) {
    print("setAudioCategoryWithOptions error: " + error.description);
  }
}

void LMAudioRecorder::startRecorder(Completion completion) {
  print("audiorecorder: startRecorder, " + lmplatform::currentThreadDescription());
  bool result = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    AudioUnit unit = record_unit_.load();
    if (unit == nullptr) {
      print("in recorder _start, mRecordUnit is nil");
    } else if (recorder_state_ == LMAudioRecorderState::start) {
      print("in recorder _start, state has started!");
      result = true;
    } else {
      // Reached from every state but `start`, an unset one included, since an empty optional
      // equals no value. On failure the state is left as it was, so another call tries the unit
      // again.
      const AudioStatus status = lmplatform::audio_output_unit_start(unit);
      if (status == 0) {
        print("audiorecorder: startedRecorder");
        recorder_state_ = LMAudioRecorderState::start;
        // Queued while mutex_ is held, so on the serial queue the notices keep the order of the
        // state changes. The delegate itself is called later, from the queue.
        submitNotice(&LMAudioRecorderDelegate::recorderDidStart);
        result = true;
      } else {
        print("AudioOutputUnitStart failed! status(" + statusText(status));
      }
    }
  }
  // Outside the lock, so the completion may call startRecorder() or stopRecorder() on this
  // recorder without deadlock.
  if (completion) completion(result);
}

void LMAudioRecorder::stopRecorder(bool shouldNotify, Completion completion) {
  print(std::string("audiorecorder: stop, shouldNotify is ") + (shouldNotify ? "YES" : "NO") +
        ", " + lmplatform::currentThreadDescription());
  bool result = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (recorder_state_ == LMAudioRecorderState::stop) {
      print("in recorder stop, state has stopped!");
      result = true;
    } else {
      // Kept for the failure branch. recorderState() takes the same lock, so no reader sees the
      // provisional `stop` before the unit has answered.
      const std::optional<LMAudioRecorderState> previous = recorder_state_;
      recorder_state_ = LMAudioRecorderState::stop;
      AudioUnit unit = record_unit_.load();
      if (unit != nullptr) {
        const AudioStatus status = lmplatform::audio_output_unit_stop(unit);
        if (status != 0) {
          print("AudioUnit StopRecord(" + statusText(status));
          // Capture may still be running: keep the state that says so, so
          // the next stop tries again instead of reporting success.
          recorder_state_ = previous;
        } else {
          print("audiorecorder: stopped");
          if (shouldNotify) submitNotice(&LMAudioRecorderDelegate::recorderDidStop);
          result = true;
        }
      }
    }
  }
  if (completion) completion(result);
}

// The delegate is looked up when the block runs, not when it is queued, so one replaced in between
// receives the notice in place of the old one.
void LMAudioRecorder::submitNotice(void (LMAudioRecorderDelegate::*notice)()) {
  std::weak_ptr<LMAudioRecorder> weak = weak_from_this();
  callbackQueue()->async([weak, notice] {
    std::shared_ptr<LMAudioRecorder> self = weak.lock();
    if (!self) return;
    if (std::shared_ptr<LMAudioRecorderDelegate> d = self->delegate()) ((*d).*notice)();
  });
}

AudioStatus LMAudioRecorder::recordCallback(void* context, uint32_t* actionFlags,
                                            const lmplatform::AudioTimeStamp* timeStamp,
                                            uint32_t bus, uint32_t frames,
                                            lmplatform::AudioBufferList* data) {
  (void)data;
  // No exception may escape into the audio unit that calls this; a failed allocation or a throwing
  // delegate becomes -1.
  try {
    if (frames == 0) {
      print("inNumberFrames is " + std::to_string(frames));
      return 0;
    }
    auto* recorder = static_cast<LMAudioRecorder*>(context);
    if (recorder == nullptr) return -1;
    // Held for this buffer only; a recorder being destroyed gives nothing.
    std::shared_ptr<LMAudioRecorder> self = recorder->weak_from_this().lock();
    // If the owner lets go during this buffer, `self` is the last reference and the destructor
    // runs here, on the audio thread, when it leaves scope.
    if (!self) return -1;
    AudioUnit unit = self->record_unit_.load();
    if (unit == nullptr) return -1;
    if (!self->has_record_format_.load(std::memory_order_acquire)) return -1;
    // Keeps the doubled size within int32_t, the type voiceRecorded() takes: the largest accepted
    // count, 1073741823 frames, gives 2147483646 bytes.
    if (frames > INT32_MAX / 2) return lmplatform::kAudioErrParameter;

    std::vector<int16_t> samples(frames);  // a fresh zero-filled buffer for every call
    lmplatform::AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = self->record_format_->mChannelsPerFrame;
    // Two bytes a frame, one 16-bit mono sample: 640 frames make 1280 bytes, exactly the size of
    // `samples`.
    list.mBuffers[0].mDataByteSize = frames * 2;
    list.mBuffers[0].mData = samples.data();
    const AudioStatus status =
        lmplatform::audio_unit_render(unit, actionFlags, timeStamp, bus, frames, &list);

    const lmplatform::AudioBuffer& buffer = list.mBuffers[0];
    uint32_t size = buffer.mDataByteSize;
    // Rendering may change the size or point mData at other memory. While the memory is still
    // `samples`, a larger reported size is cut to what was allocated, so 2000 bytes for 640 frames
    // become 1280.
    if (buffer.mData == samples.data() && size > frames * 2) size = frames * 2;
    if (size != 0 && buffer.mData != nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(buffer.mData);
      self->handleVoiceFrame(bytes, static_cast<int32_t>(size));
      // Comes after the delegate, so currentDbVolume() read inside voiceRecorded() still gives the
      // level of the previous buffer.
      self->calculateVolumeFromPCMData(bytes, size);
    }
    return status;
  } catch (...) {
    return -1;
  }
}

// Without a delegate the bytes are dropped, though the caller still updates the level.
void LMAudioRecorder::handleVoiceFrame(const uint8_t* bytes, int32_t length) {
  if (std::shared_ptr<LMAudioRecorderDelegate> d = delegate()) d->voiceRecorded(bytes, length);
}

// Gives the root mean square in dB relative to full scale: samples all at 3277 are about 0.1 of
// 32767, hence about -20 dB. Fewer than two bytes hold no sample and store -160.
float LMAudioRecorder::calculateVolumeFromPCMData(const uint8_t* bytes, uint32_t length) {
  // An odd last byte is ignored: 5 bytes count as 2 samples.
  const uint32_t n = length / 2;
  float level = -160.0f;
  if (n > 0) {
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
      // Joins the bytes low one first, so it needs no alignment and does not depend on the host's
      // byte order: 0x00, 0x80 gives 0x8000, which is -32768.
      const auto sample = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      const float v = static_cast<float>(sample) / 32767.0f;
      sum += v * v;
    }
    const float rms = std::sqrt(sum / static_cast<float>(n));
    const float db = 20.0f * std::log10(rms);
    if (db > level) level = db;  // also keeps -160 for silence (-inf)
  }
  // Atomic because currentDbVolume() reads it from other threads without a lock.
  current_db_volume_.store(level);
  return level;
}
