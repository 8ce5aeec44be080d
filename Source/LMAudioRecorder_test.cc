/*
 * Runs LMAudioRecorder against a simulated input device, a virtual clock and captured console
 * text, and checks the calls, lines, notices and buffers that come out. A fixture builds a
 * recorder for each test, and the table-driven tests create further recorders on devices of their
 * own. Audio moves when a test calls pump() on the device or, with the I/O thread on, advances the
 * clock; the recorder then hands the bytes to the delegate. Start and stop notices travel through
 * the recorder's callback queue instead, so a test drains that queue before it compares them.
 */
#include "Source/LMAudioRecorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_input_device.h"
#include "platform/audio/audio_session.h"
#include "platform/dispatch/clock.h"
#include "tests/support/platform/console_capture.h"

namespace {

using lmplatform::AudioSession;
using lmplatform::AudioUnitCall;

// Records what the recorder tells it; `onVoice` runs inside voiceRecorded().
class RecordingDelegate : public LMAudioRecorderDelegate {
 public:
  void recorderDidStart() override { note("start"); }
  void recorderDidStop() override { note("stop"); }
  void voiceRecorded(const uint8_t* bytes, int32_t length) override {
    {
      // The lock ends with this block, before onVoice runs. A handler can therefore wait or take a
      // long time while another thread reads notices() or buffers(), and the buffer is already
      // stored when the handler is entered.
      std::lock_guard<std::mutex> lock(mutex_);
      buffers_.emplace_back(bytes, bytes + length);
    }
    if (onVoice) onVoice(bytes, length);
  }
  // The error value is dropped. A "fail" entry is enough to break the exact comparisons of the
  // notice lists below.
  void recorderDidFail(const std::optional<LMError>&) override { note("fail"); }

  // Returns a copy made under the lock, so a test can walk it while further notices arrive.
  std::vector<std::string> notices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }
  std::vector<std::vector<uint8_t>> buffers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffers_;
  }

  // Read without the mutex, so a test assigns it before the pump or clock step that brings the
  // first delivery.
  std::function<void(const uint8_t*, int32_t)> onVoice;

 private:
  void note(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(what);
  }
  // Guards both vectors, since notices arrive on the callback queue and buffers on whichever
  // thread drives the device. It is mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
  std::vector<std::vector<uint8_t>> buffers_;
};

// A recorder on a simulated device of its own (pumped by hand unless a test
// turns the I/O thread on), a virtual clock, a fresh audio session and the
// console captured.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session is one shared object for the whole process; calls recorded by an earlier test
    // would otherwise be counted in this one.
    AudioSession::sharedInstance().reset();
    device_->setIOThreadEnabled(false);
    recorder_ = LMAudioRecorder::create();
    recorder_->setDelegate(delegate_);
  }
  void TearDown() override {
    // The recorder goes first and the queue is drained next, so notices still queued have run
    // before the fixture's members are destroyed.
    recorder_.reset();
    flushNotices();
    AudioSession::sharedInstance().reset();
  }

  void setup() { recorder_->setup(16000, 1, 16); }
  // An empty block run with sync() returns once the blocks queued before it have finished. Called
  // after a start or stop, it makes the delegate's notice list complete.
  static void flushNotices() {
    LMAudioRecorder::callbackQueue()->sync([] {});
  }
  LMAudioRecorder::Completion collect() {
    // Holds a plain pointer to the fixture and appends without a lock, so it suits calls made from
    // the test's own thread.
    return [this](bool ok) { completions_.push_back(ok); };
  }
  // Counts lines equal to the whole text. Lines that hold a changing part, such as a thread
  // address, need a prefix test instead.
  size_t linesEqual(const std::string& text) const {
    const auto lines = capture_.lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
  }
  size_t callsOf(AudioUnitCall call) const {
    const auto calls = device_->calls();
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                             [call](const auto& r) { return r.call == call; }));
  }

  // Declaration order matters: the clock and the device are built before the scoped objects that
  // install them, and destruction runs in reverse, so each scope ends while the object it was
  // given still exists.
  std::shared_ptr<lmplatform::VirtualClock> clock_ = std::make_shared<lmplatform::VirtualClock>();
  lmplatform::ScopedClock use_clock_{clock_};
  std::shared_ptr<lmplatform::AudioInputDevice> device_ = lmplatform::AudioInputDevice::create();
  lmplatform::ScopedAudioInputDevice use_device_{device_};
  lmplatform::console::ScopedCapture capture_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<LMAudioRecorder> recorder_;
  std::vector<bool> completions_;
};

TEST_F(RecorderTest, SetUpConfiguresTheUnitInOrderAndTheAudioSession) {
  EXPECT_EQ(recorder_->recorderState(), std::nullopt);
  EXPECT_EQ(recorder_->currentDbVolume(), -160.0f);
  setup();

  // The full capture is compared, so an extra, missing or reordered line fails as well as a
  // changed one.
  const std::vector<std::string> lines = {
      "audiorecorder: init",         "audiorecorder: init 1", "audiorecorder: init 1.1",
      "audiorecorder: init 1.2 (0)", "audiorecorder: init 2", "audiorecorder: init 3",
      "audiorecorder: init 4",       "audiorecorder: init 5", "audiorecorder: init 6",
  };
  EXPECT_EQ(capture_.lines(), lines);
  EXPECT_EQ(recorder_->recorderState(), LMAudioRecorderState::initialized);
  EXPECT_NE(recorder_->mRecordUnit(), nullptr);

  struct Expected {
    AudioUnitCall call;
    uint32_t property, scope, element;
  };
  // Stream format is set twice, on scope 1 element 0 and on scope 2 element 1. All four properties
  // come before kInitialize, and rows that set no property expect zeros in the last three fields.
  const Expected order[] = {
      {AudioUnitCall::kFindNext, 0, 0, 0},
      {AudioUnitCall::kInstanceNew, 0, 0, 0},
      {AudioUnitCall::kSetProperty, lmplatform::kAudioPropertyStreamFormat, 1, 0},
      {AudioUnitCall::kSetProperty, lmplatform::kAudioPropertyStreamFormat, 2, 1},
      {AudioUnitCall::kSetProperty, lmplatform::kAudioPropertyEnableIO, 1, 1},
      {AudioUnitCall::kSetProperty, lmplatform::kAudioPropertySetInputCallback, 0, 1},
      {AudioUnitCall::kInitialize, 0, 0, 0},
  };
  const auto calls = device_->calls();
  // Must be an ASSERT: the loop indexes the expected rows by the size of the recorded calls and
  // would run past them if there were more.
  ASSERT_EQ(calls.size(), std::size(order));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].call, order[i].call) << i;
    EXPECT_EQ(calls[i].status, 0) << i;
    EXPECT_EQ(calls[i].property, order[i].property) << i;
    EXPECT_EQ(calls[i].scope, order[i].scope) << i;
    EXPECT_EQ(calls[i].element, order[i].element) << i;
  }

  const auto format = recorder_->mRecordFormat();
  ASSERT_TRUE(format);
  EXPECT_EQ(format->mSampleRate, 16000.0);
  EXPECT_EQ(format->mFormatID, lmplatform::fourCharCode("lpcm"));
  EXPECT_EQ(format->mFormatFlags, 0xCu);
  // 16 bits on 1 channel make 2 bytes per frame, and with 1 frame per packet the packet is 2 bytes
  // too.
  EXPECT_EQ(format->mBytesPerPacket, 2u);
  EXPECT_EQ(format->mFramesPerPacket, 1u);
  EXPECT_EQ(format->mBytesPerFrame, 2u);
  EXPECT_EQ(format->mChannelsPerFrame, 1u);
  EXPECT_EQ(format->mBitsPerChannel, 16u);
  EXPECT_EQ(format->mReserved, 0u);
  EXPECT_EQ(recorder_->sampleRate(), 16000u);

  const auto records = AudioSession::sharedInstance().records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].call, AudioSession::Call::kSetCategory);
  EXPECT_EQ(records[0].category, lmplatform::kAudioSessionCategoryPlayAndRecord);
  EXPECT_EQ(records[0].options, 0x1Du);
  // 0.04 seconds at 16000 Hz is 640 frames, the size most tests pump and the clock step that
  // yields one buffer.
  EXPECT_EQ(records[1].duration, 0.04);
  EXPECT_TRUE(records[2].active);
  EXPECT_EQ(records[2].options, 0u);
  EXPECT_TRUE(AudioSession::sharedInstance().isActive());

  // The unit is made once.
  recorder_->setup(8000, 2, 16);
  // The second setup() asked for 8000 Hz and 2 channels; neither a new unit nor a new rate may
  // result.
  EXPECT_EQ(callsOf(AudioUnitCall::kInstanceNew), 1u);
  EXPECT_EQ(recorder_->sampleRate(), 16000u);
}

// Each row injects one fault before set-up. Without a component or an instance, set-up ends early
// and the state stays empty; after the other faults it prints its line and carries on to "init 6".
TEST_F(RecorderTest, SetUpFailuresArePrintedAndOnlyAMissingUnitStopsIt) {
  const struct {
    const char* name;
    std::function<void(lmplatform::AudioInputDevice&)> inject;
    // One stream format fault gives two equal lines, because the injected status meets both calls
    // that set that property.
    std::vector<std::string> failures;  // lines other than the "init" progress
    bool reachesInit6;
    std::optional<LMAudioRecorderState> state;
    // The line the following start must print. It also decides the expected completion: true for
    // "audiorecorder: startedRecorder" and false for the others. After a failed kInitialize the
    // state is still initialized, and the failure shows up at start, as -10867.
    const char* startLine;
  } cases[] = {
      {"no component",
       [](auto& d) { d.setComponentPresent(false); },
       {"audiorecorder: Could not find RemoteIO component"},
       false,
       std::nullopt,
       "in recorder _start, mRecordUnit is nil"},
      {"instance",
       [](auto& d) { d.setStatus(AudioUnitCall::kInstanceNew, -66); },
       {"AudioComponentInstanceNew inputComponent failed(-66)"},
       false,
       std::nullopt,
       "in recorder _start, mRecordUnit is nil"},
      {"stream format",
       [](auto& d) { d.setPropertyStatus(lmplatform::kAudioPropertyStreamFormat, -10868); },
       {"kAudioUnitProperty_StreamFormat set output failed:-10868",
        "kAudioUnitProperty_StreamFormat set output failed:-10868"},
       true,
       LMAudioRecorderState::initialized,
       "audiorecorder: startedRecorder"},
      {"enable input",
       [](auto& d) { d.setPropertyStatus(lmplatform::kAudioPropertyEnableIO, -5); },
       {"kAudioOutputUnitProperty_EnableIO set input failed:-5"},
       true,
       LMAudioRecorderState::initialized,
       "audiorecorder: startedRecorder"},
      {"callback",
       [](auto& d) { d.setPropertyStatus(lmplatform::kAudioPropertySetInputCallback, -6); },
       {"Setting input callback failed:-6"},
       true,
       LMAudioRecorderState::initialized,
       "audiorecorder: startedRecorder"},
      {"initialize",
       [](auto& d) { d.setStatus(AudioUnitCall::kInitialize, -7); },
       {"AudioUnitInitialize mRecordUnit failed:-7"},
       true,
       LMAudioRecorderState::initialized,
       "AudioOutputUnitStart failed! status(-10867"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = lmplatform::AudioInputDevice::create();
    device->setIOThreadEnabled(false);
    // Takes the place of the fixture's device until the end of the row. It has to be in force, and
    // the fault injected, before the recorder is created and set up.
    lmplatform::ScopedAudioInputDevice use(device);
    c.inject(*device);
    capture_.clear();
    auto recorder = LMAudioRecorder::create();
    recorder->setup(16000, 1, 16);

    std::vector<std::string> failures;
    bool init6 = false;
    for (const auto& line : capture_.lines()) {
      // rfind with position 0 is a prefix test. The "Could not find RemoteIO component" line
      // begins with "audiorecorder: " but not with "audiorecorder: init", so it counts as a
      // failure line.
      if (line.rfind("audiorecorder: init", 0) != 0) failures.push_back(line);
      init6 = init6 || line == "audiorecorder: init 6";
    }
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(init6, c.reachesInit6);
    EXPECT_EQ(recorder->recorderState(), c.state);
    EXPECT_EQ(recorder->mRecordUnit() != nullptr, c.state.has_value());
    // The session is not reset between rows, so the count grows from row to row. A complete set-up
    // adds three calls, and one cut short after one or two would leave a remainder.
    EXPECT_EQ(AudioSession::sharedInstance().records().size() % 3, 0u);  // the session is set

    capture_.clear();
    // Starts out empty so that a completion that never ran differs from one that reported false.
    // Reading it straight after the call also requires the completion to have run before
    // startRecorder() returned.
    std::optional<bool> started;
    recorder->startRecorder([&](bool ok) { started = ok; });
    EXPECT_TRUE(capture_.contains(c.startLine)) << capture_.lines().back();
    EXPECT_EQ(started, std::string(c.startLine) == "audiorecorder: startedRecorder");
  }
}

// The failed call is itself recorded, so a fault in the second of the three session calls leaves
// two records and the third call is not made.
TEST_F(RecorderTest, AudioSessionStopsAtItsFirstFailure) {
  const struct {
    AudioSession::Call failing;
    size_t calls;
  } cases[] = {
      {AudioSession::Call::kSetCategory, 1},
      {AudioSession::Call::kSetPreferredIOBufferDuration, 2},
      {AudioSession::Call::kSetActive, 3},
  };
  for (const auto& c : cases) {
    AudioSession::sharedInstance().reset();
    AudioSession::sharedInstance().setFailure(c.failing, lmplatform::AudioSessionError{1, "busy"});
    capture_.clear();
    // The temporary recorder is gone at the end of this statement; its calls remain readable in
    // the shared session.
    LMAudioRecorder::create()->setup(16000, 1, 16);
    EXPECT_EQ(AudioSession::sharedInstance().records().size(), c.calls);
    EXPECT_EQ(capture_.lines().back(), "setAudioCategoryWithOptions error: busy");
  }
}

// Start and stop sequences: completions, notices and the final state.
TEST_F(RecorderTest, StartAndStopFollowTheStateTable) {
  // The two write steps set the state directly and do not touch the unit. A later start or stop
  // that finds the state already there completes true without a notice or a unit call, as the
  // "written states" row expects.
  enum Step { kStart, kStop, kStopQuiet, kWriteStart, kWriteStop };
  // The "before set-up" row expects false, false, true: a stop and a start without a unit both
  // report failure, yet the last stop completes true with the state at stop, and no notice is sent
  // on the way.
  const struct {
    const char* name;
    bool setUp;
    std::vector<Step> steps;
    std::vector<bool> completions;
    std::vector<std::string> notices;
    std::optional<LMAudioRecorderState> state;
    // Counts kStart calls that reached the device, which shows whether a repeated start was
    // answered from the state alone: "double start" has two true completions but one unit start.
    size_t unitStarts;
  } cases[] = {
      {"double start",
       true,
       {kStart, kStart},
       {true, true},
       {"start"},
       LMAudioRecorderState::start,
       1},
      {"double stop",
       true,
       {kStart, kStop, kStop},
       {true, true, true},
       {"start", "stop"},
       LMAudioRecorderState::stop,
       1},
      {"stop without notice",
       true,
       {kStart, kStopQuiet},
       {true, true},
       {"start"},
       LMAudioRecorderState::stop,
       1},
      {"restart after stop",
       true,
       {kStart, kStop, kStart},
       {true, true, true},
       {"start", "stop", "start"},
       LMAudioRecorderState::start,
       2},
      {"before set-up",
       false,
       {kStop, kStart, kStop},
       {false, false, true},
       {},
       LMAudioRecorderState::stop,
       0},
      {"written states",
       true,
       {kWriteStart, kStart, kWriteStop, kStop},
       {true, true},
       {},
       LMAudioRecorderState::stop,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = lmplatform::AudioInputDevice::create();
    device->setIOThreadEnabled(false);
    lmplatform::ScopedAudioInputDevice use(device);
    // A delegate and a device of its own keep one row's notices and calls out of the next row's
    // comparison.
    auto delegate = std::make_shared<RecordingDelegate>();
    auto recorder = LMAudioRecorder::create();
    recorder->setDelegate(delegate);
    if (c.setUp) recorder->setup(16000, 1, 16);
    completions_.clear();
    capture_.clear();
    for (Step s : c.steps) {
      switch (s) {
        case kStart: recorder->startRecorder(collect()); break;
        case kStop: recorder->stopRecorder(true, collect()); break;
        case kStopQuiet: recorder->stopRecorder(false, collect()); break;
        case kWriteStart: recorder->setRecorderState(LMAudioRecorderState::start); break;
        case kWriteStop: recorder->setRecorderState(LMAudioRecorderState::stop); break;
      }
    }
    flushNotices();
    EXPECT_EQ(completions_, c.completions);
    EXPECT_EQ(delegate->notices(), c.notices);
    EXPECT_EQ(recorder->recorderState(), c.state);
    const auto calls = device->calls();
    EXPECT_EQ(static_cast<size_t>(
                  std::count_if(calls.begin(), calls.end(),
                                [](const auto& r) { return r.call == AudioUnitCall::kStart; })),
              c.unitStarts);
  }
  // The texts of the repeated calls.
  capture_.clear();
  // The fixture's recorder has not been set up yet, so this start meets the missing unit. The
  // sequence after it runs each call twice, and the second of each pair has to print the "has
  // started" or "has stopped" line.
  recorder_->startRecorder();
  EXPECT_EQ(linesEqual("in recorder _start, mRecordUnit is nil"), 1u);
  setup();
  recorder_->startRecorder();
  recorder_->startRecorder();
  EXPECT_EQ(linesEqual("in recorder _start, state has started!"), 1u);
  EXPECT_EQ(linesEqual("audiorecorder: startedRecorder"), 1u);
  recorder_->stopRecorder(false);
  recorder_->stopRecorder(false);
  EXPECT_EQ(linesEqual("audiorecorder: stopped"), 1u);
  EXPECT_EQ(linesEqual("in recorder stop, state has stopped!"), 1u);
  // The thread description ends in an address that varies between runs, so these two lines are
  // matched by their beginnings.
  const auto lines = capture_.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("audiorecorder: stop, shouldNotify is NO, <Thread: 0x", 0) == 0;
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("audiorecorder: startRecorder, <Thread: 0x", 0) == 0;
  }));
}

TEST_F(RecorderTest, FailedUnitStartOrStopReportsFalseAndKeepsTheState) {
  setup();
  // A refused start leaves the state at initialized. Had it moved to start, the second attempt
  // would be taken for a repeat and the unit would not be started.
  device_->setStatus(AudioUnitCall::kStart, -2);
  recorder_->startRecorder(collect());
  EXPECT_EQ(linesEqual("AudioOutputUnitStart failed! status(-2"), 1u);
  EXPECT_EQ(recorder_->recorderState(), LMAudioRecorderState::initialized);
  device_->setStatus(AudioUnitCall::kStart, 0);
  recorder_->startRecorder(collect());

  device_->setStatus(AudioUnitCall::kStop, -1);
  recorder_->stopRecorder(true, collect());
  flushNotices();
  EXPECT_EQ(completions_, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(linesEqual("AudioUnit StopRecord(-1"), 1u);
  EXPECT_EQ(linesEqual("audiorecorder: stopped"), 0u);
  // One notice for three calls so far: neither the failed start nor the failed stop sends any.
  EXPECT_EQ(delegate_->notices(), std::vector<std::string>{"start"});
  // Capture goes on, and the state still says so: the next stop tries again.
  EXPECT_EQ(recorder_->recorderState(), LMAudioRecorderState::start);
  EXPECT_EQ(device_->runningUnitCount(), 1u);

  device_->setStatus(AudioUnitCall::kStop, 0);
  recorder_->stopRecorder(true, collect());
  flushNotices();
  EXPECT_EQ(completions_.back(), true);
  EXPECT_EQ(delegate_->notices(), (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(device_->runningUnitCount(), 0u);
}

TEST_F(RecorderTest, EveryBufferIsHandedOverWithItsLevel) {
  setup();
  recorder_->startRecorder();
  // A constant full-scale signal. 32767 is 0x7FFF, stored low byte first as FF 7F, and 640 frames
  // of 2 bytes make 1280 bytes.
  device_->setSource(lmplatform::makeGeneratorSource([](uint64_t) { return int16_t{32767}; }));
  EXPECT_EQ(device_->pump(640), 0);
  auto buffers = delegate_->buffers();  // delivered before pump() returned
  ASSERT_EQ(buffers.size(), 1u);
  ASSERT_EQ(buffers[0].size(), 1280u);
  EXPECT_EQ(buffers[0][0], 0xFF);
  EXPECT_EQ(buffers[0][1], 0x7F);
  EXPECT_EQ(recorder_->currentDbVolume(), 0.0f);

  // 3277 is about a tenth of full scale, and 20 * log10(0.1) is -20 dB. The tolerance covers the
  // rounding of 3276.7 up to a whole sample.
  device_->setSource(lmplatform::makeGeneratorSource([](uint64_t) { return int16_t{3277}; }));
  device_->pump(320);
  EXPECT_NEAR(recorder_->currentDbVolume(), -20.0f, 0.01f);
  device_->setSource(nullptr);  // silence
  device_->pump(640);
  // Silence has no finite level in decibels, so it reads as the floor of -160, the same value as
  // before set-up.
  EXPECT_EQ(recorder_->currentDbVolume(), -160.0f);

  // A failing render still delivers a fresh zero-filled buffer and reports
  // the render's status.
  device_->setSource(lmplatform::makeGeneratorSource([](uint64_t) { return int16_t{1000}; }));
  // Puts non-zero samples through first. If the failing render reused that memory, the zero check
  // below would find them.
  device_->pump(8);
  device_->setStatus(AudioUnitCall::kRender, -9);
  EXPECT_EQ(device_->pump(8), -9);
  buffers = delegate_->buffers();
  // Five so far: 640, 320, 640 and 8 frames, then the 8 of the failed render, which are 16 zero
  // bytes.
  ASSERT_EQ(buffers.size(), 5u);
  EXPECT_EQ(buffers[4], std::vector<uint8_t>(16, 0));
  device_->setStatus(AudioUnitCall::kRender, 0);

  // A render that delivers fewer bytes is handed over at that size; one
  // that delivers none is not handed over.
  device_->setSource(lmplatform::makeSampleSource(std::vector<int16_t>(100, 5)));
  EXPECT_EQ(device_->pump(640), 0);
  EXPECT_EQ(device_->pump(640), 0);
  buffers = delegate_->buffers();
  ASSERT_EQ(buffers.size(), 6u);
  EXPECT_EQ(buffers[5].size(), 200u);

  // Zero frames: a line, status 0, nothing else.
  capture_.clear();
  EXPECT_EQ(device_->pump(0), 0);
  EXPECT_EQ(capture_.lines(), std::vector<std::string>{"inNumberFrames is 0"});
  EXPECT_EQ(delegate_->buffers().size(), 6u);
}

TEST_F(RecorderTest, CallbackWithoutUnitOrRecorderDeliversNothing) {
  EXPECT_EQ(LMAudioRecorder::recordCallback(recorder_.get(), nullptr, nullptr, 1, 640, nullptr),
            -1);  // not set up: no unit, no format
  EXPECT_EQ(LMAudioRecorder::recordCallback(nullptr, nullptr, nullptr, 1, 640, nullptr), -1);
  // With zero frames the result is 0 even without a recorder, so the frame count is checked before
  // the recorder pointer.
  EXPECT_EQ(LMAudioRecorder::recordCallback(nullptr, nullptr, nullptr, 1, 0, nullptr), 0);
  EXPECT_TRUE(delegate_->buffers().empty());
  EXPECT_EQ(recorder_->currentDbVolume(), -160.0f);
}

TEST_F(RecorderTest, DestructionStopsBeforeDisposingAndSilencesQueuedNotices) {
  setup();
  recorder_->startRecorder();
  // Lets the first start notice through; the notices queued from here on are the ones that must be
  // silenced.
  flushNotices();
  // Hold the callback queue so the stop notice stays queued.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The block refers to this test's locals and keeps the queue busy until release is set. The
  // flush at the end therefore also guards their lifetime.
  LMAudioRecorder::callbackQueue()->async([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
  });
  recorder_->stopRecorder(true);
  // Starts the unit again, so that destruction finds it running and has to stop it. It also puts a
  // second notice behind the held stop notice.
  recorder_->startRecorder();
  // Leaves just the calls made by destruction in the record.
  device_->clearCalls();
  recorder_.reset();

  const auto calls = device_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].call, AudioUnitCall::kStop);
  EXPECT_EQ(calls[1].call, AudioUnitCall::kUninitialize);
  EXPECT_EQ(calls[2].call, AudioUnitCall::kDispose);
  EXPECT_EQ(device_->liveUnitCount(), 0u);
  EXPECT_EQ(device_->pump(640), std::nullopt);

  {
    std::lock_guard<std::mutex> lock(m);
    // Release has to come before the flush, which would otherwise wait for a block that is itself
    // waiting.
    release = true;
  }
  cv.notify_all();
  flushNotices();
  // The stop and second start were still queued when the recorder went away, so the list keeps its
  // single entry.
  EXPECT_EQ(delegate_->notices(), std::vector<std::string>{"start"});
}

TEST_F(RecorderTest, RecorderReleasedInsideItsOwnCallbackEndsCleanly) {
  device_->setIOThreadEnabled(true);
  setup();
  recorder_->startRecorder();
  flushNotices();  // the start notice holds the recorder while it runs
  // The only owner is dropped by the delegate, on the audio thread.
  auto owner = std::make_shared<std::shared_ptr<LMAudioRecorder>>(std::move(recorder_));
  // The handler shares ownership of the holder, not of the recorder, so reset() releases the
  // recorder while its own callback is still on the stack. recorder_ was emptied by the move, and
  // TearDown then has nothing to release.
  delegate_->onVoice = [owner](const uint8_t*, int32_t) { owner->reset(); };
  clock_->advance(0.04);
  // The callback runs on the I/O thread, so the test waits for it before it looks at the units.
  ASSERT_TRUE(device_->waitForCallbackCount(1));
  EXPECT_EQ(device_->liveUnitCount(), 0u);
  // Ten more buffer periods pass, and the count must stay at one.
  clock_->advance(0.4);
  EXPECT_EQ(device_->callbackCount(), 1u);
  EXPECT_EQ(delegate_->buffers().size(), 1u);
}

TEST_F(RecorderTest, StopReturnsWhileABufferIsBeingDelivered) {
  setup();
  recorder_->startRecorder();
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, stopped = false;
  // Runs on the audio thread and keeps the delivery open until the main thread has finished its
  // stop. cv.wait gives up the mutex meanwhile, so the main thread can lock it.
  delegate_->onVoice = [&](const uint8_t*, int32_t) {
    std::unique_lock<std::mutex> lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return stopped; });
  };
  std::thread audio([&] { device_->pump(640); });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return inside; });
  }
  std::optional<bool> result;
  // If stopRecorder() waited for the delivery, neither side could go on: the handler is released
  // by the lines after this one.
  recorder_->stopRecorder(true, [&](bool ok) { result = ok; });  // must not wait for it
  {
    std::lock_guard<std::mutex> lock(m);
    stopped = true;
  }
  cv.notify_all();
  audio.join();
  EXPECT_EQ(result, true);
}

TEST_F(RecorderTest, StartAndStopFromTwoThreadsWhileCapturing) {
  device_->setIOThreadEnabled(true);
  setup();
  // Counts the two working threads. The clock thread goes on ticking until both are done, so
  // buffers keep coming during the starts and stops.
  std::atomic<int> running{2};
  std::thread engine([&] {
    for (int i = 0; i < 300; ++i) recorder_->startRecorder();
    --running;
  });
  std::thread application([&] {
    for (int i = 0; i < 300; ++i) recorder_->stopRecorder(true);
    --running;
  });
  std::thread ticks([&] {
    while (running.load() > 0) clock_->advance(0.04);
  });
  engine.join();
  application.join();
  ticks.join();

  // Which thread made the last call is left to chance. This stop gives a definite end state in
  // either case.
  recorder_->stopRecorder(true);
  flushNotices();
  EXPECT_EQ(recorder_->recorderState(), LMAudioRecorderState::stop);
  EXPECT_EQ(device_->runningUnitCount(), 0u);
  // Notices never repeat: each start is followed by at most one stop.
  const auto notices = delegate_->notices();
  // Starts at 1 because each entry is compared with the one before it; a list of no or one entry
  // passes.
  for (size_t i = 1; i < notices.size(); ++i) {
    EXPECT_FALSE(notices[i] == "start" && notices[i - 1] == "start") << i;
  }
}

}  // namespace
