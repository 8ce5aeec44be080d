// Microphone capture: 16 kHz mono 16-bit PCM through the plain input/output
// audio unit, handed buffer by buffer to a delegate.
//
//   auto recorder = LMAudioRecorder::create();
//   recorder->setup(16000, 1, 16);   // makes the unit, sets the audio session
//   recorder->setDelegate(self);     // held weakly
//   recorder->startRecorder();       // voiceRecorded() on the audio I/O thread
//   recorder->stopRecorder(true);    // recorderDidStop() on the callback queue
//
// Every captured buffer goes synchronously, on the audio input thread, to
// the delegate's voiceRecorded() (the bytes are valid only during the call),
// and its level in dB becomes currentDbVolume(). Starts and stops are told to
// the delegate on the process-wide serial queue "LMAudioRecorderCallback";
// those notices hold the recorder weakly and do nothing once it is gone.
// Failures are console lines and, for start and stop, a completion with
// false; recorderDidFail() is never called.
//
// Threads: setup, start and stop run on the caller's thread; start and stop
// (and the destructor) are serialised by one lock, which is never held while
// a completion or a delegate operation runs and which the capture callback
// never takes, so a stop never waits for a buffer being delivered. The
// destructor stops and releases the unit and waits for its I/O thread, so no
// capture callback runs on a released recorder.
//
// A recorder is always owned by std::shared_ptr (create()).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Source/LMVoiceChatTypes.h"
#include "platform/audio/audio_unit.h"
#include "platform/dispatch/dispatch_queue.h"

enum class LMAudioRecorderState { idle, initialized, start, stop };
enum class LMAudioRecorderStopReason {
  appToBackground,
  appExit,
  unauthorized,
  startFailed,
  unknown
};

template <>
struct LMEnumCases<LMAudioRecorderState> {
  using Raw = int64_t;
  static constexpr std::array<std::pair<LMAudioRecorderState, Raw>, 4> cases{{
      {LMAudioRecorderState::idle, 0},
      {LMAudioRecorderState::initialized, 1},
      {LMAudioRecorderState::start, 2},
      {LMAudioRecorderState::stop, 3},
  }};
};

template <>
struct LMEnumCases<LMAudioRecorderStopReason> {
  using Raw = int64_t;
  static constexpr std::array<std::pair<LMAudioRecorderStopReason, Raw>, 5> cases{{
      {LMAudioRecorderStopReason::appToBackground, 0},
      {LMAudioRecorderStopReason::appExit, 1},
      {LMAudioRecorderStopReason::unauthorized, 2},
      {LMAudioRecorderStopReason::startFailed, 3},
      {LMAudioRecorderStopReason::unknown, 4},
  }};
};

class LMAudioRecorderDelegate {
 public:
  virtual ~LMAudioRecorderDelegate() = default;
  // After a successful start, on the callback queue.
  virtual void recorderDidStart() = 0;
  // After a stop asked with notification, on the callback queue.
  virtual void recorderDidStop() = 0;
  // Every captured buffer, synchronously on the audio input thread; `bytes`
  // is valid only during the call.
  virtual void voiceRecorded(const uint8_t* bytes, int32_t length) = 0;
  // Never called by the recorder.
  virtual void recorderDidFail(const std::optional<LMError>& error) = 0;
};

class LMAudioRecorder : public std::enable_shared_from_this<LMAudioRecorder> {
 public:
  using Completion = std::function<void(bool success)>;

  // A recorder without a unit: no state, level -160.
  static std::shared_ptr<LMAudioRecorder> create();
  // Stops the unit, uninitialises and disposes of it; waits for a capture
  // callback in flight (unless called from it). The audio session stays
  // active.
  ~LMAudioRecorder();
  LMAudioRecorder(const LMAudioRecorder&) = delete;
  LMAudioRecorder& operator=(const LMAudioRecorder&) = delete;

  // The process-wide serial queue "LMAudioRecorderCallback" of the start and
  // stop notices (made on first use).
  static std::shared_ptr<lmplatform::DispatchQueue> callbackQueue();

  std::shared_ptr<LMAudioRecorderDelegate> delegate() const;
  void setDelegate(std::weak_ptr<LMAudioRecorderDelegate> delegate);

  uint32_t sampleRate() const;
  uint32_t numOfChannels() const;
  uint32_t bitsPerChannel() const;
  // The format applied to the unit; none until set-up has built it.
  std::optional<lmplatform::AudioStreamBasicDescription> mRecordFormat() const;
  // The unit; null until made, and when making it failed.
  lmplatform::AudioUnit mRecordUnit() const;
  // None at creation; `idle` is never set by the recorder. Writable: start
  // and stop act on the written value.
  std::optional<LMAudioRecorderState> recorderState() const;
  void setRecorderState(std::optional<LMAudioRecorderState> state);
  // Level of the last captured buffer in dB, at least -160.
  float currentDbVolume() const { return current_db_volume_.load(); }

  // Stores the format values, makes and configures the unit (the first time,
  // or again after making it failed), then puts the shared audio session
  // into play-and-record with a 0.04 s preferred I/O buffer and activates it.
  // Every failure is a console line only.
  void setup(uint32_t sampleRate, uint32_t numOfChannels, uint32_t bitsPerChannel);

  // Starts capture; `completion` (if any) gets the result on the calling
  // thread. Already started: true at once, nothing else.
  void startRecorder(Completion completion = nullptr);
  // Stops capture, telling the delegate when `shouldNotify`. Already
  // stopped: true at once, nothing else. A failed unit stop gives false and
  // leaves the state as it was, so a later stop tries again.
  void stopRecorder(bool shouldNotify, Completion completion = nullptr);

  // The unit's input callback for element 1; `context` is the recorder,
  // without a reference held by the unit.
  static lmplatform::AudioStatus recordCallback(void* context, uint32_t* actionFlags,
                                                const lmplatform::AudioTimeStamp* timeStamp,
                                                uint32_t bus, uint32_t frames,
                                                lmplatform::AudioBufferList* data);

 private:
  struct Token {};

 public:
  explicit LMAudioRecorder(Token);

 private:
  void configureRecorder();
  void setAudioCategoryWithOptions();
  void handleVoiceFrame(const uint8_t* bytes, int32_t length);
  float calculateVolumeFromPCMData(const uint8_t* bytes, uint32_t length);
  // Submits a notice to the callback queue that calls `notice` on the
  // delegate if the recorder and the delegate still exist.
  void submitNotice(void (LMAudioRecorderDelegate::*notice)());

  // Serialises setup, start, stop and destruction; guards the fields below
  // it. Never held across completions or delegate calls.
  mutable std::mutex mutex_;
  uint32_t sample_rate_ = 0;
  uint32_t num_of_channels_ = 0;
  uint32_t bits_per_channel_ = 0;
  std::optional<LMAudioRecorderState> recorder_state_;

  // Read by the capture callback without the lock: written only by set-up
  // before the unit can run, and by the destructor after it has stopped.
  std::atomic<lmplatform::AudioUnit> record_unit_{nullptr};
  std::optional<lmplatform::AudioStreamBasicDescription> record_format_;
  std::atomic<bool> has_record_format_{false};

  mutable std::mutex delegate_mutex_;  // held only to copy the reference
  std::weak_ptr<LMAudioRecorderDelegate> delegate_;

  std::atomic<float> current_db_volume_{-160.0f};
};
