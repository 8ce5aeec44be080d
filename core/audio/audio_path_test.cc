// Audio path: framing of microphone and reference audio, sound level, the
// processed-audio output and the echo-canceller calls, with a capturing
// echo canceller in place of the front end and a stand-in for the engine.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_engine.h"
#include "core/audio/audio_process_handler.h"
#include "core/audio/audio_settings.h"
#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/engine/conv_engine.h"
#include "core/event/conv_event.h"
#include "core/runtime/log.h"
#include "tests/support/core/fake_aec.h"
#include "tests/support/core/fake_audio_host.h"
#include "tests/support/core/seams.h"
#include "tests/support/threads.h"

namespace convsdk {
namespace {

using test::FakeAecState;
using test::Ramp;
using Seam = TestAccess<AudioProcessHandler>;

// The handler and the audio engines get raw pointers to host_ and aec_, so both fakes have to
// outlive them. TearDown ends the engine and the handler first, and handler_ is also declared
// last, so it would be destroyed before the fakes in any case.
class AudioPathTest : public ::testing::Test {
 protected:
  // With echo on, the fake canceller hands microphone audio back as processed frames. Tests that
  // only look at the calls made to it switch this off, so that no output events mix in.
  void SetUp() override {
    logsdk::Log::SetLogLevel(kConvLogLevelWarning);
    aec_.echo = true;
  }
  // Some tests also call this by hand between cases, so it has to work a second time: handler_ is
  // null by then and the first step is skipped.
  void TearDown() override {
    if (handler_) handler_->SetAudioEngine(nullptr);
    handler_.reset();
  }

  // The audio path as an engine sets it up: settings from the configuration
  // `json`, the six buffers, the audio engine with its echo canceller.
  void StartAudio(const std::string& json) {
    ConvConfig config;
    ASSERT_EQ(0, config.UpdateConvConfig(nullptr, json.c_str(), true));
    // The order matters from here on: HandleAudioCmdInit sizes the rings from the settings, so
    // SetSettings has to come first, and the audio engine is attached only once it has a
    // canceller.
    const AudioSettings settings = AudioSettings::FromConfig(config);
    handler_ = std::make_shared<AudioProcessHandler>(&host_);
    handler_->SetSettings(settings);
    EasyMessage init;
    ASSERT_EQ(0, handler_->HandleAudioCmdInit(init));
    auto audio = std::make_shared<AudioEngine>(&host_, test::FakeAecFactory(&aec_));
    ASSERT_EQ(0, audio->Initialize(settings));
    handler_->SetAudioEngine(audio);
  }

  std::shared_ptr<AudioEngine> Audio() { return handler_->GetAudioEngine(); }

  std::vector<ConvEvent> EventsOfType(int type) { return host_.events.OfType(type); }

  std::vector<FakeAecState::Call> Calls() { return aec_.Calls(); }

  // Does both halves of a push on the test thread: it fills the transfer ring, then runs the
  // message handler directly. Framing has therefore finished when this returns, and the value is
  // the framing result. The handler drains the ring and does not read len1.
  int32_t PushMic(const std::vector<char>& bytes, uint64_t ts) {
    EXPECT_EQ(bytes.size(),
              handler_->WriteMicTransfer(bytes.data(), static_cast<uint32_t>(bytes.size()), ts));
    EasyMessage msg(MSG_AUDIO_CMD_UPDATE_AUDIO);
    msg.len1 = static_cast<int32_t>(bytes.size());
    return handler_->HandleAudioCmdUpdateAudio(msg);
  }

  // The reference counterpart of PushMic. It returns 0 without framing anything while the "mic"
  // ring is empty; the bytes then stay in the "ref" ring.
  int32_t PushRef(const std::vector<char>& bytes, uint64_t ts) {
    EXPECT_EQ(bytes.size(),
              handler_->WriteRefTransfer(bytes.data(), static_cast<uint32_t>(bytes.size()), ts));
    EasyMessage msg(MSG_AUDIO_CMD_UPDATE_REF);
    msg.len1 = static_cast<int32_t>(bytes.size());
    return handler_->HandleAudioCmdUpdateRef(msg);
  }

  // These reach the working rings behind the transfer rings, so a test can check what a framing
  // pass left behind or place audio there without starting a pass.
  BlockRingBuffer& MicBuffer() { return Seam::Mic(*handler_); }
  BlockRingBuffer& RefBuffer() { return Seam::Ref(*handler_); }

  FakeAecState aec_;
  test::FakeAudioHost host_;
  std::shared_ptr<AudioProcessHandler> handler_;
};

TEST_F(AudioPathTest, MicrophoneIsCutIntoFramesInOrderWithTheirTimestamps) {
  StartAudio("{}");
  aec_.echo = false;
  const std::vector<char> mic = Ramp(2000);
  EXPECT_EQ(0, PushMic(mic, 100000));

  const std::vector<FakeAecState::Call> calls = Calls();
  ASSERT_EQ(4u, calls.size());
  // 2000 bytes make three full frames of 640 and a rest of 80. The rest goes out as a short frame
  // at once instead of waiting for more audio; it begins at byte 1920, so its timestamp is 100000
  // + 60.
  const size_t sizes[] = {640, 640, 640, 80};
  std::vector<char> joined;
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(sizes[i], calls[i].mic.size()) << "frame " << i;
    EXPECT_TRUE(calls[i].ref.empty()) << "frame " << i;
    // 640 bytes of 16 kHz mono last 20 ms.
    EXPECT_EQ(static_cast<int64_t>(100000 + 20 * i), calls[i].mic_ts) << "frame " << i;
    joined.insert(joined.end(), calls[i].mic.begin(), calls[i].mic.end());
  }
  EXPECT_EQ(mic, joined);
  EXPECT_TRUE(MicBuffer().BlockRingbufferEmpty());
}

TEST_F(AudioPathTest, ReferenceWaitsForMicrophoneAndTravelsInChunksOfFourFrames) {
  StartAudio("{}");
  aec_.echo = false;
  const std::vector<char> ref = Ramp(5000, 7);

  // Reference alone is stored, not framed.
  EXPECT_EQ(0, PushRef(ref, 5000));
  EXPECT_TRUE(Calls().empty());
  // The pass ended before framing because no microphone audio waited, so all 5000 bytes moved from
  // the transfer ring to the "ref" ring and stayed there.
  EXPECT_EQ(5000u, RefBuffer().BlockRingbufferGetFilledLocked());

  // One microphone frame takes 4 x 960 = 3840 bytes of it.
  EXPECT_EQ(0, PushMic(Ramp(640), 6000));
  std::vector<FakeAecState::Call> calls = Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(640u, calls[0].mic.size());
  ASSERT_EQ(3840u, calls[0].ref.size());
  EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + 3840, calls[0].ref.begin()));
  // 5000 - 3840 = 1160 bytes are left, less than one full chunk, and the next microphone frame
  // takes them as they are.
  EXPECT_EQ(1160u, RefBuffer().BlockRingbufferGetFilledLocked());

  // The next frame takes the rest.
  EXPECT_EQ(0, PushMic(Ramp(640), 6020));
  calls = Calls();
  ASSERT_EQ(2u, calls.size());
  ASSERT_EQ(1160u, calls[1].ref.size());
  EXPECT_TRUE(std::equal(ref.begin() + 3840, ref.end(), calls[1].ref.begin()));
  EXPECT_TRUE(RefBuffer().BlockRingbufferEmpty());

  // Reference arriving while microphone audio waits is framed at once.
  MicBuffer().BlockRingbufferWrite(Ramp(640).data(), 640, 7000);
  // The microphone bytes above went straight into the working ring, so no message has framed them
  // yet. This reference push finds them waiting and runs the pass itself.
  EXPECT_EQ(0, PushRef(Ramp(1920), 7000));
  calls = Calls();
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(640u, calls[2].mic.size());
  // 1920 bytes are below the 3840-byte limit for one microphone frame, so a single call carries
  // all of them.
  EXPECT_EQ(1920u, calls[2].ref.size());
}

TEST_F(AudioPathTest, MessagesStoreTheirResultForTheWaitingPolicy) {
  StartAudio("{}");
  aec_.echo = false;
  const std::vector<char> mic = Ramp(1280);
  ASSERT_EQ(1280u, handler_->WriteMicTransfer(mic.data(), 1280, 0));
  // The message has no sequence number in param3, so no hand-over slot is completed and the
  // outcome can be read only from the stored result.
  EasyMessage push(MSG_AUDIO_CMD_UPDATE_AUDIO);
  push.len1 = 1280;
  handler_->HandleMessage(push);
  EXPECT_EQ(0, Seam::Result(*handler_).load());
  EXPECT_EQ(2u, Calls().size());

  // Without an echo canceller the framing error is what the waiter reads.
  Audio()->Uninitialize();
  ASSERT_EQ(640u, handler_->WriteMicTransfer(mic.data(), 640, 0));
  handler_->HandleMessage(push);
  EXPECT_EQ(kConvErrAecDestroyed, Seam::Result(*handler_).load());

  // An unknown message changes nothing.
  EasyMessage unknown(9);
  handler_->HandleMessage(unknown);
  EXPECT_EQ(kConvErrAecDestroyed, Seam::Result(*handler_).load());
  // Still the two calls of the first push: the refused frame never reached the canceller, and the
  // unknown message framed nothing.
  EXPECT_EQ(2u, Calls().size());
}

// Blocks the thread it runs on until the gate opens.
class GateHandler : public EasyHandler {
 public:
  explicit GateHandler(test::Gate* gate) : gate_(gate) {}
  // Runs on the looper's thread, so messages posted after this one stay queued until the test
  // opens the gate.
  void HandleMessage(EasyMessage& /*msg*/) override { gate_->WaitOpen(); }

 private:
  test::Gate* gate_;
};

// A hand-over waits for the result of its own message: the end of another
// message on the same condition does not hand it a stale result.
TEST_F(AudioPathTest, HandOverWaitsForItsOwnMessage) {
  StartAudio("{}");
  Audio()->Uninitialize();  // framing now fails with 142
  auto thread = std::make_shared<HandlerThread>("audio_process_thread");
  ASSERT_EQ(0, thread->Start(thread));
  // HandOver looks up the looper attached here; without one it returns at once with no_thread set
  // and posts nothing.
  handler_->AttachLooper(thread->GetLooper());
  test::Gate gate;
  thread->GetLooper()->SendMessage(std::make_shared<GateHandler>(&gate), EasyMessage(0));
  gate.WaitEntered();

  // Written by the waiter thread and read only after its join, so it needs no lock.
  AudioProcessHandler::HandOverResult result;
  std::thread waiter([&] {
    EasyMessage msg;
    msg.len1 = 640;
    // The limit of 20 seconds only keeps a broken hand-over from hanging the test. In a good run
    // the answer comes as soon as the gate opens.
    result = handler_->HandOver(MSG_AUDIO_CMD_UPDATE_AUDIO, msg, 20000);
  });
  // Its message is queued behind the gate; the waiter posts under the
  // message mutex, so the push below runs only once it waits.
  while (thread->GetLooper()->MessageCount() == 0) std::this_thread::yield();
  // Another push ends on the same condition (empty transfer buffer: 0).
  EasyMessage other(MSG_AUDIO_CMD_UPDATE_AUDIO);
  // Handled here on the test thread with param3 at 0. It stores 0 and notifies the waiter's
  // condition, but leaves the waiter's slot undone, so the waiter has to go back to sleep.
  handler_->HandleMessage(other);
  // The waiter's own message finds audio and fails in the framing.
  const std::vector<char> mic = Ramp(640);
  ASSERT_EQ(640u, handler_->WriteMicTransfer(mic.data(), 640, 0));
  gate.Open();
  waiter.join();
  EXPECT_FALSE(result.timed_out);
  // A waiter that took the shared result after the first wake-up would have returned 0 here
  // instead of 142.
  EXPECT_EQ(kConvErrAecDestroyed, result.result);
  // The quit has to be answered before Join, since the thread leaves its loop only when asked. The
  // looper is detached last because RequestQuit still needs it.
  EXPECT_FALSE(handler_->RequestQuit(thread, std::chrono::milliseconds(5000)).timed_out);
  thread->Join();
  handler_->AttachLooper(nullptr);
}

TEST_F(AudioPathTest, LeftoverReferenceGoesOutWithoutMicrophone) {
  StartAudio("{}");
  std::vector<char> ref = Ramp(1000);
  EasyMessage msg;
  // The message is built as PushLeftoverReference builds it: param1 is the work type and data2
  // points at the caller's bytes, which have to stay alive for the call.
  msg.param1 = 1;
  msg.data2 = reinterpret_cast<uint8_t*>(ref.data());
  msg.len2 = 1000;
  msg.timestamp2 = 42;
  EXPECT_EQ(0, handler_->HandleAudioCmdPushRef(msg));
  const std::vector<FakeAecState::Call> calls = Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_TRUE(calls[0].mic.empty());
  EXPECT_EQ(ref, calls[0].ref);
  // Echo is on here, yet a call without microphone bytes yields no processed frame.
  EXPECT_TRUE(EventsOfType(ConvEvent::kUserBinary).empty());
}

TEST_F(AudioPathTest, SoundLevelIsReportedOnlyWhileListening) {
  StartAudio("{}");
  // The level is computed when bytes leave the transfer ring, before framing, so a push gives at
  // most one level event, and only in the listening state.
  const struct {
    int dialog_state;
    size_t expected_events;
  } cases[] = {{kConvDialogIdle, 0},
               {kConvDialogListening, 1},
               {kConvDialogResponding, 0},
               {kConvDialogThinking, 0}};
  std::vector<char> loud(640);
  for (size_t i = 0; i + 1 < loud.size(); i += 2) {
    // Samples alternate between -20000 and 20000, starting with -20000 at i = 0, which gives a
    // loud signal well above the level of 50 checked below.
    const int16_t s = (i / 2) % 2 ? 20000 : -20000;
    std::memcpy(loud.data() + i, &s, 2);
  }
  for (const auto& c : cases) {
    // The log collects events across cases, so it has to be emptied or the listening case's event
    // would count for the later states.
    host_.events.Clear();
    host_.dialog_state = c.dialog_state;
    EXPECT_EQ(0, PushMic(loud, 1000));
    const std::vector<ConvEvent> levels = EventsOfType(ConvEvent::kSoundLevel);
    ASSERT_EQ(c.expected_events, levels.size()) << "dialog state " << c.dialog_state;
    if (!levels.empty()) {
      EXPECT_GT(levels[0].GetSoundLevel(), 50);
      // -160 is the value ReportSoundLevel starts from, so anything above it shows that the level
      // was really calculated.
      EXPECT_GT(levels[0].GetSoundDb(), -160.0f);
    }
  }
  host_.dialog_state = kConvDialogIdle;
}

// A 640-byte stereo frame holds 160 samples per channel, so keeping one channel leaves 320 bytes
// and keeping both leaves 640.
struct ChannelCase {
  int channel_select;
  int expected_bytes;  // for a 640-byte stereo frame
  int expected_select;
  int first_sample;  // first sample of the event: 1 left, 2 right
};

class ChannelSelectTest : public AudioPathTest,
                          public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelSelectTest, ProcessedFrameKeepsTheSelectedChannel) {
  const ChannelCase c = GetParam();
  // The selection travels through the configuration JSON as in real use. The frame is then given
  // to the audio engine directly, so the rings play no part in this test.
  StartAudio("{\"channel_select\":" + std::to_string(c.channel_select) + "}");
  // 320 microphone bytes come back as one 640-byte stereo frame.
  EXPECT_EQ(0, Audio()->UpdateAudioData(Ramp(320).data(), 320, 0, nullptr, 0, 0, kWorkTypeOnlyAec));
  const std::vector<ConvEvent> out = EventsOfType(ConvEvent::kUserBinary);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(c.expected_bytes, out[0].GetBinaryDataSize());
  // The event reports the selection that was applied, not the configured number: 3 and -1 both
  // come out as 2.
  EXPECT_EQ(c.expected_select, out[0].GetChannelSelect());
  EXPECT_EQ(16000, out[0].GetSampleRate());
  int16_t first;
  std::memcpy(&first, out[0].GetBinaryDataInChar(), 2);
  EXPECT_EQ(c.first_sample, first);
  if (c.expected_bytes == 320) {
    // Every sample of the kept channel, in order.
    int16_t last;
    std::memcpy(&last, out[0].GetBinaryDataInChar() + 318, 2);
    // Byte 318 is where the 160th sample starts. The left channel runs from 1 to 160 and the right
    // from 2 to 161, so a sample taken from the wrong channel would shift the last value.
    EXPECT_EQ(c.first_sample + 159, last);
  }
}

INSTANTIATE_TEST_SUITE_P(AllSelections, ChannelSelectTest,
                         ::testing::Values(ChannelCase{0, 320, 0, 1}, ChannelCase{1, 320, 1, 2},
                                           ChannelCase{2, 640, 2, 1},
                                           // Outside 0-2: both channels.
                                           ChannelCase{3, 640, 2, 1}, ChannelCase{-1, 640, 2, 1}));

TEST_F(AudioPathTest, NullOrEmptyProcessedFrameIsDropped) {
  StartAudio("{}");
  // The raw pointer outlives the temporary shared pointer because handler_ still owns the audio
  // engine.
  AudioEngine* audio = Audio().get();
  const std::vector<char> frame = Ramp(640);
  const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
  AudioEngine::AecToVadAndAsrCallback(nullptr, 0, audio);
  AudioEngine::AecToVadAndAsrCallback(nullptr, 640, audio);
  AudioEngine::AecToVadAndAsrCallback(bytes, 0, audio);
  AudioEngine::AecToVadAndAsrCallback(bytes, -4, audio);
  AudioEngine::AecToVadAndAsrCallback(bytes, 640, nullptr);
  EXPECT_TRUE(EventsOfType(ConvEvent::kUserBinary).empty());
  // One good frame at the end shows that the callback does deliver; without it, an empty event log
  // above would prove nothing.
  AudioEngine::AecToVadAndAsrCallback(bytes, 640, audio);
  EXPECT_EQ(1u, EventsOfType(ConvEvent::kUserBinary).size());
}

// The events of successive frames are each what a new event of that frame
// would be (the road refills one event per thread): bytes and level follow
// the frame, and a frame of a partial stereo sample carries no level.
TEST_F(AudioPathTest, SuccessiveFramesGiveTheirOwnEvents) {
  StartAudio("{}");
  AudioEngine* audio = Audio().get();
  const std::vector<char> loud = Ramp(640);
  // Shorter than the loud frame before it, so bytes left over from that frame in a reused event
  // would show up as a wrong size or content.
  const std::vector<char> quiet(320, 0);
  // A 16-bit stereo sample takes 4 bytes: 642 bytes are 160 of them and 2 bytes over.
  const std::vector<char> partial = Ramp(642);
  // The loud frame comes again after the partial one to show that a missing level does not stick
  // to the next event.
  for (const std::vector<char>* f : {&loud, &quiet, &partial, &loud}) {
    AudioEngine::AecToVadAndAsrCallback(reinterpret_cast<const unsigned char*>(f->data()),
                                        static_cast<int>(f->size()), audio);
  }
  const std::vector<ConvEvent> out = EventsOfType(ConvEvent::kUserBinary);
  ASSERT_EQ(4u, out.size());
  const std::vector<const std::vector<char>*> frames = {&loud, &quiet, &partial, &loud};
  for (size_t i = 0; i < out.size(); ++i) {
    std::vector<uint8_t> bytes(frames[i]->begin(), frames[i]->end());
    const ConvEvent fresh(bytes, ConvEvent::kUserBinary, 16000, 2);
    EXPECT_EQ(fresh.GetBinaryData(), out[i].GetBinaryData()) << i;
    EXPECT_EQ(fresh.GetSoundLevel(), out[i].GetSoundLevel()) << i;
    EXPECT_EQ(fresh.GetSampleRate(), out[i].GetSampleRate()) << i;
    EXPECT_EQ(fresh.GetChannelSelect(), out[i].GetChannelSelect()) << i;
  }
  // The loop above compares each event with a fresh one. This check makes sure the frames differ
  // in level at all, so that a stale level could not pass unnoticed.
  EXPECT_NE(out[0].GetSoundLevel(), out[1].GetSoundLevel());
  EXPECT_EQ(0, out[2].GetSoundLevel());
}

TEST_F(AudioPathTest, EchoCancellerCallsAreSerialised) {
  StartAudio("{}");
  aec_.echo = false;
  std::shared_ptr<AudioEngine> audio = Audio();
  // Taken after StartAudio, so calls counted during the set-up do not disturb the sum.
  const int before = aec_.unguarded_calls;
  constexpr int kRounds = 200;
  const std::vector<char> mic = Ramp(640);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) audio->UpdateAudioData(mic.data(), 640, 0, nullptr, 0, 0, 3);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      audio->HandleAecCmdPlayerStart();
      audio->HandleAecCmdPlayerStop();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      audio->AecReset(true);
      audio->Start(false);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      audio->AecApplyScale();
      audio->UpdateSessionIdForDebug("dialog");
    }
  });
  for (std::thread& t : threads) t.join();
  // One round makes 1 + 2 + 2 + 2 = 7 canceller calls over the four threads, 1400 in 200 rounds.
  // The fake must keep this counter without a guard of its own, otherwise overlapping calls could
  // not lose a count and the test would show nothing.
  EXPECT_EQ(before + 7 * kRounds, aec_.unguarded_calls);
}

TEST_F(AudioPathTest, WithoutEchoCancellerFramesAreRefused) {
  StartAudio("{}");
  std::shared_ptr<AudioEngine> audio = Audio();
  const std::vector<char> mic = Ramp(640);
  // Both sides empty: nothing to do.
  EXPECT_EQ(0, audio->UpdateAudioData(nullptr, 0, 0, nullptr, 0, 0, 3));
  // Valid pointers with zero lengths count as empty too, so this is success and not an error.
  EXPECT_EQ(0, audio->UpdateAudioData(mic.data(), 0, 0, mic.data(), 0, 0, 3));
  EXPECT_TRUE(Calls().empty());

  EXPECT_EQ(0, audio->Uninitialize());
  EXPECT_FALSE(audio->HasAec());
  EXPECT_EQ(kConvErrAecDestroyed, audio->UpdateAudioData(mic.data(), 640, 0, nullptr, 0, 0, 3));
  EXPECT_EQ(kConvErrAecDestroyed, audio->Start(true));
  EXPECT_EQ(kConvErrAecDestroyed, audio->AecReset(true));
  // Without a canceller, these two calls report 0, while Start, AecReset and a frame with audio
  // report kConvErrAecDestroyed.
  EXPECT_EQ(0, audio->AecApplyScale());
  EXPECT_EQ(0, audio->HandleAecCmdPlayerStart());
  EXPECT_TRUE(Calls().empty());

  // Framing stops at the first refused frame; the rest stays in "mic".
  EXPECT_EQ(kConvErrAecDestroyed, PushMic(Ramp(1280), 0));
  // Of 1280 bytes, the first 640 had already been read out when the frame was refused and are not
  // put back; only the second frame is still there.
  EXPECT_EQ(640u, MicBuffer().BlockRingbufferGetFilledLocked());
}

TEST_F(AudioPathTest, FailedCreateLeavesNoEchoCanceller) {
  // The fake reads this when the canceller is created, so it has to be set before Initialize.
  aec_.create_result = -7;
  AudioEngine audio(&host_, test::FakeAecFactory(&aec_));
  const AudioSettings settings;
  EXPECT_EQ(-7, audio.Initialize(settings));
  EXPECT_FALSE(audio.HasAec());
  const std::vector<char> mic = Ramp(640);
  EXPECT_EQ(kConvErrAecDestroyed, audio.UpdateAudioData(mic.data(), 640, 0, nullptr, 0, 0, 3));
  EXPECT_TRUE(Calls().empty());

  aec_.create_result = 0;
  // A failed Initialize leaves the object usable: the same audio engine can be initialised again
  // and then accepts frames.
  EXPECT_EQ(0, audio.Initialize(settings));
  EXPECT_TRUE(audio.HasAec());
  EXPECT_EQ(0, audio.UpdateAudioData(mic.data(), 640, 0, nullptr, 0, 0, 3));
  EXPECT_EQ(1u, Calls().size());
}

TEST_F(AudioPathTest, FrameLengthOfTheConfigurationIsChecked) {
  // The frame length counts 16-bit samples, so 320 means 640 bytes. Values below 1 are refused
  // when a pass starts, not when the configuration is read, which is why StartAudio succeeds in
  // every case.
  const struct {
    const char* json;
    int32_t expected_code;
    size_t expected_calls;
  } cases[] = {
      {"{\"inbound_frame_len\":0}", kConvErrInvalidParam, 0},
      {"{\"inbound_frame_len\":-320}", kConvErrInvalidParam, 0},
      // Far more than the buffers hold: one frame takes all of it.
      {"{\"inbound_frame_len\":100000000}", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    aec_.ClearCalls();
    aec_.echo = false;
    StartAudio(c.json);
    // The reference goes first and returns 0 even for a bad frame length, because with no
    // microphone audio waiting the pass stops before that length is looked at.
    EXPECT_EQ(0, PushRef(Ramp(5000), 0));
    EXPECT_EQ(c.expected_code, PushMic(Ramp(2000), 0));
    const std::vector<FakeAecState::Call> calls = Calls();
    ASSERT_EQ(c.expected_calls, calls.size());
    if (c.expected_calls == 1) {
      // The frame would be 200000000 bytes, but a pass reads no more than the rings hold, so one
      // call takes all 2000 and 5000 bytes.
      EXPECT_EQ(2000u, calls[0].mic.size());
      EXPECT_EQ(5000u, calls[0].ref.size());
    } else {
      // A refused pass keeps the audio for the next one.
      EXPECT_EQ(2000u, MicBuffer().BlockRingbufferGetFilledLocked());
      EXPECT_EQ(5000u, RefBuffer().BlockRingbufferGetFilledLocked());
    }
    // Each case needs a handler built from its own configuration, so the old one is taken down
    // before the next StartAudio.
    TearDown();
  }
}

TEST_F(AudioPathTest, SidesWithoutBytesAreNotPassedOn) {
  StartAudio("{}");
  aec_.echo = false;
  std::shared_ptr<AudioEngine> audio = Audio();
  const std::vector<char> mic = Ramp(640);
  const std::vector<char> ref = Ramp(960);
  // A side counts only with a non-null pointer and a positive length. With one such side the call
  // goes out and the other side is passed as empty; with none, nothing is called and the result is
  // still 0.
  const struct {
    const char* mic;
    int mic_len;
    const char* ref;
    int ref_len;
    size_t expected_mic;  // SIZE_MAX: no call
    size_t expected_ref;
  } cases[] = {
      {mic.data(), -5, nullptr, 0, SIZE_MAX, 0},  {mic.data(), -5, ref.data(), -1, SIZE_MAX, 0},
      {nullptr, 640, ref.data(), 0, SIZE_MAX, 0}, {mic.data(), 640, ref.data(), -3, 640, 0},
      {nullptr, 640, ref.data(), 960, 0, 960},
  };
  for (const auto& c : cases) {
    aec_.ClearCalls();
    EXPECT_EQ(0, audio->UpdateAudioData(c.mic, c.mic_len, 0, c.ref, c.ref_len, 0, 3));
    const std::vector<FakeAecState::Call> calls = Calls();
    if (c.expected_mic == SIZE_MAX) {
      EXPECT_TRUE(calls.empty()) << c.mic_len << "/" << c.ref_len;
      continue;
    }
    ASSERT_EQ(1u, calls.size()) << c.mic_len << "/" << c.ref_len;
    EXPECT_EQ(c.expected_mic, calls[0].mic.size());
    EXPECT_EQ(c.expected_ref, calls[0].ref.size());
  }
}

TEST_F(AudioPathTest, EchoCancellerIsCreatedFromTheConfiguration) {
  StartAudio(
      "{\"mode\":\"duplex\",\"workspace\":\"ws\",\"debug_path\":\"dbg\",\"save_wav\":true,"
      "\"aec_callback_frame_ms\":20,\"dialog_attributes\":{\"outbound_sample_rate\":24000}}");
  FakeAecState::CreateArgs args;
  {
    // The arguments are copied under the fake's lock and checked after it is released.
    std::lock_guard<std::mutex> lock(aec_.mutex);
    args = aec_.create_args;
  }
  EXPECT_EQ("ws", args.workspace);
  EXPECT_TRUE(args.enable_aec);
  EXPECT_EQ(16000, args.mic_rate);
  EXPECT_EQ(24000, args.ref_rate);
  EXPECT_EQ(20, args.callback_frame_ms);
  EXPECT_EQ(200, args.tolerate_delay_ms);
  EXPECT_TRUE(args.save_audio);
  // The dialog id arrives only after the connect, so the canceller is created with an empty one.
  EXPECT_EQ("", args.dialog_id);
  EXPECT_EQ("dbg", args.debug_path);
  EXPECT_EQ("Avatar", args.mode);
  // Reference buffers: (24000 / 16000) x the microphone ring size.
  const std::vector<char> ref = Ramp(600000);
  EXPECT_EQ(0u, RefBuffer().BlockRingbufferWrite(ref.data(), 600000, 0));
  // The rate ratio is an integer division, so 24000 / 16000 counts as 1 and the reference ring is
  // as large as the microphone ring. The larger write above was refused whole, so the ring is
  // still empty for this one.
  EXPECT_EQ(512000u, RefBuffer().BlockRingbufferWrite(ref.data(), 512000, 0));
}

// Destroying the echo canceller joins its worker, which may be handing back
// a frame at that moment: the output road must not wait for anything the
// destroyer holds (the audio engine's mutexes, the engine's command lock).
TEST_F(AudioPathTest, LastFrameOfTheWorkerIsDeliveredWhileTheEchoCancellerIsDestroyed) {
  // Three routes to the same destruction, each holding different locks: the audio engine is
  // uninitialised, its last owner lets go, or the whole engine is torn down.
  enum Way { kAudioUninitialize, kAudioEngineDestroyed, kEngineUninitialize };
  for (Way way : {kAudioUninitialize, kAudioEngineDestroyed, kEngineUninitialize}) {
    SCOPED_TRACE(static_cast<int>(way));
    aec_.worker = true;
    aec_.worker_join_timed_out = false;
    // Declared before the engine, which holds a pointer to it, so the log is destroyed after the
    // engine.
    test::EventLog engine_events;
    std::unique_ptr<ConvEngine> engine;
    std::vector<ConvEvent> frames;
    switch (way) {
      case kAudioUninitialize:
        host_.events.Clear();
        StartAudio("{}");
        EXPECT_EQ(0, Audio()->Uninitialize());
        frames = EventsOfType(ConvEvent::kUserBinary);
        break;
      case kAudioEngineDestroyed:
        host_.events.Clear();
        StartAudio("{}");
        // This drops the last reference, so the canceller ends inside this call. The test must not
        // keep a copy from Audio() here, or the destruction would come later.
        handler_->SetAudioEngine(nullptr);
        frames = EventsOfType(ConvEvent::kUserBinary);
        break;
      case kEngineUninitialize: {
        // The engine's teardown holds its command lock while the echo
        // canceller is destroyed.
        ConvEngineOptions options;
        options.aec_factory = test::FakeAecFactory(&aec_);
        engine.reset(new ConvEngine(&test::EventLog::OnEvent, nullptr, &engine_events));
        engine->SetOptions(options);
        ConvConfig config;
        ASSERT_EQ(0, config.UpdateConvConfig(nullptr, "{\"init_timeout\":60}", true));
        ASSERT_EQ(0, engine->Initialize(config));
        EXPECT_EQ(0, engine->Uninitialize());
        frames = engine_events.OfType(ConvEvent::kUserBinary);
        break;
      }
    }
    // If the output path waited for a lock held by the destroying thread, the join could not
    // finish in time, and this flag reports that.
    EXPECT_FALSE(aec_.worker_join_timed_out);
    // Exactly the one frame the worker was handing back: it is neither lost in the teardown nor
    // delivered twice.
    EXPECT_EQ(1u, frames.size());
    TearDown();
  }
  aec_.worker = false;
}

}  // namespace
}  // namespace convsdk
