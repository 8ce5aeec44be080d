/*
 * Tests the audio unit, the PCM file sources and the audio session. The unit tests share a fixture
 * that puts one configured unit on its own device and virtual clock. Callbacks are driven either
 * by pumping the device on the test's thread or by advancing the clock and waiting for the real
 * I/O thread. The Capture structure renders inside the callback and keeps what it got for later
 * checks. The file tests build WAV bytes by hand in a temporary directory, and the session test
 * checks return values against the recorded calls.
 */
#include "platform/audio/audio_unit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_input_device.h"
#include "platform/audio/audio_session.h"
#include "platform/audio/pcm_source.h"
#include "platform/dispatch/clock.h"
#include "platform/files/file_ops.h"

namespace lmplatform {
namespace {

// Signed 16-bit mono, the layout audio_unit_render() can deliver. At 16000 frames a second a 40 ms
// period is 640 frames.
const AudioStreamBasicDescription kMono16k{16000.0,
                                           kAudioFormatLinearPCM,
                                           kAudioFormatFlagSignedInteger | kAudioFormatFlagPacked,
                                           2,
                                           1,
                                           2,
                                           1,
                                           16,
                                           0};

// What the input callback saw, filled on whichever thread calls it.
struct Capture {
  // Guards the vectors below. The unit handle is set before the start and read by the callback
  // without it.
  std::mutex mutex;
  AudioUnit unit = nullptr;
  std::vector<uint32_t> frames;
  std::vector<std::vector<int16_t>> buffers;
  std::vector<AudioStatus> renders;
  std::vector<std::thread::id> threads;

  static AudioStatus callback(void* context, uint32_t* flags, const AudioTimeStamp* stamp,
                              uint32_t bus, uint32_t frames, AudioBufferList*) {
    auto* self = static_cast<Capture*>(context);
    // Filled with -1 so that samples a render did not write can be told apart.
    std::vector<int16_t> samples(frames, -1);
    AudioBufferList list{1, {{1, frames * 2, samples.data()}}};
    const AudioStatus status = audio_unit_render(self->unit, flags, stamp, bus, frames, &list);
    // Cut to the byte size the render reported. A failed render leaves that size alone, so the
    // full block of -1 values is kept.
    samples.resize(list.mBuffers[0].mDataByteSize / 2);
    // Taken after the render, so it is never held while the unit takes its own locks.
    std::lock_guard<std::mutex> lock(self->mutex);
    self->frames.push_back(frames);
    self->buffers.push_back(samples);
    self->renders.push_back(status);
    self->threads.push_back(std::this_thread::get_id());
    // Passed on so that pump() returns the render's status to the test.
    return status;
  }
};

// A configured, initialised unit on a device of its own, with a virtual
// clock; the I/O thread is off unless a test turns it on.
class AudioUnitTest : public ::testing::Test {
 protected:
  // Each step must succeed for the tests to mean anything, hence the fatal assertions. The unit is
  // left initialised but not started.
  void SetUp() override {
    device_->setIOThreadEnabled(false);
    const ComponentDescription d{kComponentTypeOutput, kComponentSubTypeRemoteIO,
                                 kComponentManufacturerApple, 0, 0};
    AudioComponent c = audio_component_find_next(nullptr, &d);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(audio_component_instance_new(c, &capture_.unit), 0);
    ASSERT_EQ(audio_unit_set_property(capture_.unit, kAudioPropertyStreamFormat, kAudioScopeOutput,
                                      1, &kMono16k, sizeof kMono16k),
              0);
    const uint32_t one = 1;
    // Input is off in a new instance, and without this step no callback would run.
    ASSERT_EQ(audio_unit_set_property(capture_.unit, kAudioPropertyEnableIO, kAudioScopeInput, 1,
                                      &one, sizeof one),
              0);
    const InputCallbackRecord cb{&Capture::callback, &capture_};
    ASSERT_EQ(audio_unit_set_property(capture_.unit, kAudioPropertySetInputCallback,
                                      kAudioScopeGlobal, 1, &cb, sizeof cb),
              0);
    ASSERT_EQ(audio_unit_initialize(capture_.unit), 0);
  }
  void TearDown() override {
    // The unit is null if the test disposed it itself. Disposing here joins the I/O thread while
    // capture_, which its callback writes to, still exists.
    if (capture_.unit) audio_component_instance_dispose(capture_.unit);
  }

  // The order of these members matters: a clock or device is made before the scope object that
  // installs it, and is destroyed after that scope has restored the previous one.
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  ScopedClock use_clock_{clock_};
  std::shared_ptr<AudioInputDevice> device_ = AudioInputDevice::create();
  ScopedAudioInputDevice use_device_{device_};
  Capture capture_;
};

TEST_F(AudioUnitTest, IOThreadCallsBackEveryPeriodOfThePlatformClock) {
  // Set before the start, because that is when the unit reads it.
  device_->setIOThreadEnabled(true);
  ASSERT_EQ(audio_output_unit_start(capture_.unit), 0);
  // One millisecond short of the first 40 ms period, so no tick has been counted.
  clock_->advance(0.039);
  EXPECT_EQ(device_->callbackCount(), 0u);
  clock_->advance(0.001);
  // The clock is virtual but the I/O thread is real, so the test has to wait for it after each
  // advance.
  ASSERT_TRUE(device_->waitForCallbackCount(1));
  clock_->advance(0.08);  // two more periods, delivered one by one
  // Both periods must be finished before the frame count changes below, since the thread reads the
  // count as it takes each tick.
  ASSERT_TRUE(device_->waitForCallbackCount(3));

  device_->setFramesPerCallback(0);  // a zero count is delivered as such
  clock_->advance(0.04);
  ASSERT_TRUE(device_->waitForCallbackCount(4));

  ASSERT_EQ(audio_output_unit_stop(capture_.unit), 0);
  // A whole second would bring 25 more periods if the stop had not cancelled the armed tick.
  clock_->advance(1.0);
  EXPECT_EQ(clock_->pendingCount(), 0u);
  ASSERT_EQ(audio_component_instance_dispose(capture_.unit), 0);  // joins the I/O thread
  capture_.unit = nullptr;

  EXPECT_EQ(device_->callbackCount(), 4u);
  // Read without the mutex, as the thread that wrote it has been joined.
  EXPECT_EQ(capture_.frames, (std::vector<uint32_t>{640, 640, 640, 0}));
  // None of the callbacks ran on the test's own thread.
  for (const auto& id : capture_.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(AudioUnitTest, RenderFillsFromTheSourceAndShortensAtItsEnd) {
  std::vector<int16_t> samples(1000);
  // The values run from -500 to 499 and are all different, so a lost, repeated or shifted sample
  // would show.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i - 500);
  device_->setSource(makeSampleSource(samples));
  ASSERT_EQ(audio_output_unit_start(capture_.unit), 0);

  // More than one internal block of 256 samples, so this also covers the joins between reads.
  EXPECT_EQ(device_->pump(640), 0);
  EXPECT_EQ(device_->pump(640), 0);  // 360 left
  // Having no samples left is a success with a byte size of 0, not an error.
  EXPECT_EQ(device_->pump(640), 0);  // ended: nothing written
  ASSERT_EQ(capture_.buffers.size(), 3u);
  EXPECT_EQ(capture_.buffers[0], std::vector<int16_t>(samples.begin(), samples.begin() + 640));
  EXPECT_EQ(capture_.buffers[1], std::vector<int16_t>(samples.begin() + 640, samples.end()));
  EXPECT_TRUE(capture_.buffers[2].empty());

  // A failing render writes nothing and leaves the byte count alone.
  device_->setStatus(AudioUnitCall::kRender, -3);
  EXPECT_EQ(device_->pump(4), -3);
  // The byte size stayed at 8, so Capture kept all four samples, still at -1.
  EXPECT_EQ(capture_.buffers.back(), std::vector<int16_t>(4, -1));
}

TEST_F(AudioUnitTest, RenderNeedsAnInitialisedUnitWithACapturableFormat) {
  ASSERT_EQ(audio_output_unit_start(capture_.unit), 0);
  std::vector<int16_t> samples(4, -1);
  AudioBufferList list{1, {{1, 8, samples.data()}}};
  // Bus 0 is the speaker side; captured audio comes from bus 1.
  EXPECT_EQ(audio_unit_render(capture_.unit, nullptr, nullptr, 0, 4, &list),
            kAudioErrInvalidElement);
  EXPECT_EQ(audio_unit_render(capture_.unit, nullptr, nullptr, 1, 4, nullptr), kAudioErrParameter);

  AudioStreamBasicDescription stereo = kMono16k;
  stereo.mChannelsPerFrame = 2;
  stereo.mBytesPerFrame = stereo.mBytesPerPacket = 4;
  // Accepted, because stereo is valid linear PCM; the render refuses it for not being mono.
  ASSERT_EQ(audio_unit_set_property(capture_.unit, kAudioPropertyStreamFormat, kAudioScopeOutput, 1,
                                    &stereo, sizeof stereo),
            0);
  EXPECT_EQ(audio_unit_render(capture_.unit, nullptr, nullptr, 1, 4, &list),
            kAudioErrFormatNotSupported);

  ASSERT_EQ(audio_unit_uninitialize(capture_.unit), 0);
  // The format is still stereo here, which shows that initialisation is checked before the format.
  EXPECT_EQ(audio_unit_render(capture_.unit, nullptr, nullptr, 1, 4, &list),
            kAudioErrUninitialized);
  EXPECT_EQ(device_->pump(4), std::nullopt);  // uninitialising stopped it
  EXPECT_EQ(audio_output_unit_start(capture_.unit), kAudioErrUninitialized);
  // None of the refused renders touched the caller's buffer.
  EXPECT_EQ(samples, std::vector<int16_t>(4, -1));
}

TEST_F(AudioUnitTest, InjectedStatusesAreReportedAndChangeNothing) {
  device_->setStatus(AudioUnitCall::kStart, -10);
  EXPECT_EQ(audio_output_unit_start(capture_.unit), -10);
  EXPECT_EQ(device_->runningUnitCount(), 0u);
  // A status of 0 removes the injected failure, so the next start goes through.
  device_->setStatus(AudioUnitCall::kStart, 0);
  ASSERT_EQ(audio_output_unit_start(capture_.unit), 0);

  device_->setStatus(AudioUnitCall::kStop, -11);
  EXPECT_EQ(audio_output_unit_stop(capture_.unit), -11);
  // The failed stop left the unit running, and the pump below still reaches the callback.
  EXPECT_EQ(device_->runningUnitCount(), 1u);
  EXPECT_TRUE(device_->pump(10).has_value());

  // Aimed at one property; the others keep working, as the checks further down rely on.
  device_->setPropertyStatus(kAudioPropertyEnableIO, -12);
  const uint32_t zero = 0;
  EXPECT_EQ(audio_unit_set_property(capture_.unit, kAudioPropertyEnableIO, kAudioScopeInput, 1,
                                    &zero, sizeof zero),
            -12);
  EXPECT_TRUE(device_->pump(10).has_value());  // input still enabled

  // A copy of the record, so `last` stays valid and unchanged while more calls are made.
  const auto calls = device_->calls();
  ASSERT_GE(calls.size(), 4u);
  const AudioUnitCallRecord& last = calls.back();
  EXPECT_EQ(last.call, AudioUnitCall::kSetProperty);
  EXPECT_EQ(last.status, -12);
  EXPECT_EQ(last.property, kAudioPropertyEnableIO);

  // Wrong sizes, scopes and properties are refused by the unit itself.
  EXPECT_EQ(audio_unit_set_property(capture_.unit, kAudioPropertyStreamFormat, kAudioScopeOutput, 1,
                                    &kMono16k, 39),
            kAudioErrParameter);
  EXPECT_EQ(audio_unit_set_property(capture_.unit, kAudioPropertyStreamFormat, kAudioScopeGlobal, 1,
                                    &kMono16k, sizeof kMono16k),
            kAudioErrInvalidScope);
  // The size and scope would suit some properties, so the refusal comes from the unknown number.
  EXPECT_EQ(audio_unit_set_property(capture_.unit, 1234, kAudioScopeGlobal, 0, &zero, 4),
            kAudioErrInvalidProperty);
}

TEST_F(AudioUnitTest, StopDoesNotWaitForACallbackInFlightButDisposeDoes) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Written by the callback outside the mutex. The join inside dispose makes the write visible to
  // the thread that disposes.
  bool finished = false;  // plain: read after dispose, which must order it
  struct Ctx {
    std::mutex* m;
    std::condition_variable* cv;
    bool *entered, *release, *finished;
  } ctx{&m, &cv, &entered, &release, &finished};
  // The record holds a plain function pointer, so the lambda captures nothing and reaches the
  // test's variables through the context pointer.
  const InputCallbackRecord cb{[](void* c, uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t,
                                  AudioBufferList*) -> AudioStatus {
                                 auto* x = static_cast<Ctx*>(c);
                                 std::unique_lock<std::mutex> lock(*x->m);
                                 *x->entered = true;
                                 x->cv->notify_all();
                                 x->cv->wait(lock, [&] { return *x->release; });
                                 // Unlocked first, so that dispose alone, and not this mutex,
                                 // orders the write to `finished`.
                                 lock.unlock();
                                 *x->finished = true;
                                 return 0;
                               },
                               &ctx};
  ASSERT_EQ(audio_unit_set_property(capture_.unit, kAudioPropertySetInputCallback,
                                    kAudioScopeGlobal, 1, &cb, sizeof cb),
            0);
  device_->setIOThreadEnabled(true);
  ASSERT_EQ(audio_output_unit_start(capture_.unit), 0);
  clock_->advance(0.04);
  {
    std::unique_lock<std::mutex> lock(m);
    // Makes sure that the callback is really in flight before the stop; otherwise the stop might
    // just drop the pending tick.
    cv.wait(lock, [&] { return entered; });
  }
  EXPECT_EQ(audio_output_unit_stop(capture_.unit), 0);  // returns with the callback blocked

  // On a thread of its own, because dispose blocks until the callback returns and the test has to
  // release it meanwhile.
  std::thread disposer([&] {
    EXPECT_EQ(audio_component_instance_dispose(capture_.unit), 0);
    EXPECT_TRUE(finished);
  });
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  // Also keeps the local mutex, condition variable and context alive until the callback and the
  // disposal are both over.
  disposer.join();
  capture_.unit = nullptr;
  // Disposal marks the state as dead, so it is not counted even if something still holds it.
  EXPECT_EQ(device_->liveUnitCount(), 0u);
}

TEST_F(AudioUnitTest, HandlesThatAreNotLiveInstancesAreRefused) {
  ASSERT_EQ(audio_component_instance_dispose(capture_.unit), 0);
  EXPECT_EQ(audio_output_unit_start(capture_.unit), kAudioErrParameter);
  // The old handle is now a dangling pointer; it is looked up by address and not read, so a second
  // disposal is refused.
  EXPECT_EQ(audio_component_instance_dispose(capture_.unit), kAudioErrParameter);
  // Keeps TearDown() from disposing it once more.
  capture_.unit = nullptr;
  EXPECT_EQ(audio_unit_initialize(nullptr), kAudioErrParameter);

  device_->setComponentPresent(false);
  const ComponentDescription d{kComponentTypeOutput, kComponentSubTypeRemoteIO,
                               kComponentManufacturerApple, 0, 0};
  EXPECT_EQ(audio_component_find_next(nullptr, &d), nullptr);
  device_->setComponentPresent(true);
  // Subtype and manufacturer are 0 and match anything, so the type alone rules the component out.
  const ComponentDescription other{fourCharCode("aumx"), 0, 0, 0, 0};
  EXPECT_EQ(audio_component_find_next(nullptr, &other), nullptr);
}

// ---- sources ----

class PcmFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The lowest n bytes of v in little-endian order, as WAV files store numbers: le(0x1234, 2)
  // gives the bytes 34 12.
  static std::string le(uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  }
  static std::string wav(uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data) {
    // Format tag 1 is PCM. For mono at 16000 Hz and 16 bits the byte rate is 32000 and the block
    // size is 2.
    std::string fmt = le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
                      le(channels * bits / 8, 2) + le(bits, 2);
    // A LIST chunk of odd length stands between the format and the data, so the reader must skip
    // an unknown chunk and its padding byte. The zero byte is built with a count because a string
    // literal would end at it.
    std::string body = "WAVE" + std::string("fmt ") + le(16, 4) + fmt + "LIST" + le(3, 4) + "abc" +
                       std::string(1, '\0') + "data" + le(data.size(), 4) + data;
    // The RIFF size covers what follows the size field, starting with the WAVE tag.
    return "RIFF" + le(body.size(), 4) + body;
  }
  void SetUp() override {
    ASSERT_FALSE(files::makePrivateDirectory(::testing::TempDir(), "pcm.", &dir_));
  }
  void TearDown() override { files::removeItem(dir_); }
  std::string dir_;
};

TEST_F(PcmFileTest, ReadsMono16kWavAndRawFilesAndRefusesOtherFormats) {
  // Three samples in six bytes; 0xfffe read as a signed 16-bit number is -2.
  const std::string data = le(0x1234, 2) + le(0xfffe, 2) + le(7, 2);
  std::string error;
  auto wav_source = openPcmFile(write("a.wav", wav(1, 16000, 16, data)), false, &error);
  ASSERT_TRUE(wav_source) << error;
  int16_t out[8] = {};
  // Eight are asked for and three exist, so the count is short; the next read gives 0 because the
  // source does not loop.
  EXPECT_EQ(wav_source->read(out, 8), 3u);
  EXPECT_EQ(out[0], 0x1234);
  EXPECT_EQ(out[1], -2);
  EXPECT_EQ(out[2], 7);
  EXPECT_EQ(wav_source->read(out, 8), 0u);

  auto raw = openPcmFile(write("a.raw", data + "x"), true);  // odd byte dropped, looping
  ASSERT_TRUE(raw);
  // Three samples looped over seven places put the first one at indexes 0, 3 and 6.
  EXPECT_EQ(raw->read(out, 7), 7u);
  EXPECT_EQ(out[3], 0x1234);
  EXPECT_EQ(out[6], 0x1234);

  // The first three differ from the accepted file in one value each: channels, rate or sample
  // size. The last has a valid header but no chunks.
  for (const auto& bad : {wav(2, 16000, 16, data), wav(1, 48000, 16, data), wav(1, 16000, 8, data),
                          std::string("RIFF") + le(4, 4) + "WAVE"}) {
    // Cleared each time, so a message left by the previous file cannot satisfy the check below.
    error.clear();
    EXPECT_FALSE(openPcmFile(write("b.wav", bad), false, &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_FALSE(openPcmFile(dir_ + "/missing.wav", false, &error));
  // Only regular files: a folder and an endless device are refused at once.
  EXPECT_FALSE(openPcmFile(dir_, false, &error));
  // Reading this to its end would never finish, so it has to be refused before its contents are
  // read.
  EXPECT_FALSE(openPcmFile("/dev/zero", false, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// ---- audio session ----

TEST(AudioSessionTest, RecordsEveryCallAndFailsAsInjected) {
  AudioSession session;
  AudioSessionError error;
  EXPECT_TRUE(session.setCategory(kAudioSessionCategoryPlayAndRecord, 0x1D, &error));
  // The failure belongs to one kind of call and stays until it is removed with nullopt.
  session.setFailure(AudioSession::Call::kSetPreferredIOBufferDuration,
                     AudioSessionError{-1, "busy"});
  EXPECT_FALSE(session.setPreferredIOBufferDuration(0.04, &error));
  EXPECT_EQ(error.description, "busy");
  // The failed call did not store its value.
  EXPECT_EQ(session.preferredIOBufferDuration(), 0.0);
  session.setFailure(AudioSession::Call::kSetPreferredIOBufferDuration, std::nullopt);
  // With the injected failure gone, the session itself refuses a negative duration.
  EXPECT_FALSE(session.setPreferredIOBufferDuration(-1.0, &error));
  EXPECT_TRUE(session.setPreferredIOBufferDuration(0.04, &error));
  // An unknown category is refused and the earlier one stays in force, as checked below.
  EXPECT_FALSE(session.setCategory("Karaoke", 0, &error));
  EXPECT_TRUE(session.setActive(true, 0, &error));

  EXPECT_EQ(session.category(), kAudioSessionCategoryPlayAndRecord);
  EXPECT_EQ(session.categoryOptions(), 0x1Du);
  EXPECT_EQ(session.preferredIOBufferDuration(), 0.04);
  EXPECT_TRUE(session.isActive());
  const auto records = session.records();
  // Two category calls, three duration calls and one activation. Refused calls count; setting a
  // failure and reading values do not.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_FALSE(records[1].succeeded);
  // A refused call is recorded with the value that was asked for, although the session never took
  // it on.
  EXPECT_EQ(records[1].duration, 0.04);
  EXPECT_FALSE(records[4].succeeded);
  EXPECT_EQ(records[4].category, "Karaoke");
  // Clears the records and the active flag together.
  session.reset();
  EXPECT_TRUE(session.records().empty());
  EXPECT_FALSE(session.isActive());
}

}  // namespace
}  // namespace lmplatform
