// Audio path: framing of microphone and reference audio, sound level, the
// processed-audio output and the echo-canceller calls, with a capturing
// echo canceller in place of the front end.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_engine.h"
#include "core/audio/audio_process_handler.h"
#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/engine/conv_engine.h"
#include "core/event/conv_event.h"
#include "core/policy/conv_process_policy.h"
#include "core/runtime/log.h"

namespace convsdk {
namespace {

// What the fake echo canceller saw and how it behaves.
struct FakeAecState {
  struct Call {
    std::vector<char> mic;
    std::vector<char> ref;
    int64_t mic_ts = 0;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  int create_result = 0;
  int creates = 0;
  // For each microphone buffer, hand back a stereo frame: left the
  // microphone sample, right the sample plus one.
  bool echo = true;
  // Incremented without a lock by every call: the audio engine's
  // echo-canceller mutex must keep it consistent (TSan checks).
  int unguarded_calls = 0;
  // Arguments of the last Create and the flags of every Reset.
  struct CreateArgs {
    std::string workspace;
    bool enable_aec = false;
    int mic_rate = 0;
    int ref_rate = 0;
    int callback_frame_ms = 0;
    int tolerate_delay_ms = 0;
    bool save_audio = false;
    std::string dialog_id;
    std::string debug_path;
    std::string mode;
  } create_args;
  std::vector<bool> reset_flags;
  // With a worker: the echo canceller's destruction joins a thread that
  // hands back one more processed frame first, as the front end's worker
  // may; a join that does not end in time is recorded here.
  bool worker = false;
  bool worker_join_timed_out = false;
};

class FakeAec : public AecPort {
 public:
  explicit FakeAec(FakeAecState* state) : state_(state) {}

  ~FakeAec() override { StopWorker(); }

  int Create(const std::string& workspace, bool enable_aec, int mic_rate, int ref_rate,
             int callback_frame_ms, int tolerate_delay_ms, AecOutputCallback output, void* user,
             bool save_audio, const std::string& dialog_id, const std::string& debug_path,
             const std::string& mode) override {
    ++state_->unguarded_calls;
    output_ = output;
    user_ = user;
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->creates;
    state_->create_args = {workspace,         enable_aec, mic_rate,  ref_rate,   callback_frame_ms,
                           tolerate_delay_ms, save_audio, dialog_id, debug_path, mode};
    if (state_->worker && !worker_.joinable() && state_->create_result == 0) StartWorker();
    return state_->create_result;
  }
  int UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t, int mic_bytes,
                  int ref_bytes) override {
    ++state_->unguarded_calls;
    bool echo;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      FakeAecState::Call call;
      if (mic != nullptr && mic_bytes > 0) call.mic.assign(mic, mic + mic_bytes);
      if (ref != nullptr && ref_bytes > 0) call.ref.assign(ref, ref + ref_bytes);
      call.mic_ts = mic_ts;
      state_->calls.push_back(std::move(call));
      echo = state_->echo;
    }
    if (echo && mic != nullptr && mic_bytes >= 2) {
      const int samples = mic_bytes / 2;
      std::vector<int16_t> stereo(static_cast<size_t>(samples) * 2);
      for (int i = 0; i < samples; ++i) {
        int16_t s;
        std::memcpy(&s, mic + 2 * i, 2);
        stereo[2 * i] = s;
        stereo[2 * i + 1] = static_cast<int16_t>(s + 1);
      }
      output_(reinterpret_cast<const unsigned char*>(stereo.data()), samples * 4, user_);
    }
    return 0;
  }
  void PlayerStart() override { ++state_->unguarded_calls; }
  void PlayerStop() override { ++state_->unguarded_calls; }
  void Reset(bool flag) override {
    ++state_->unguarded_calls;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->reset_flags.push_back(flag);
  }
  void UpdateSessionIdForDebug(const std::string&) override { ++state_->unguarded_calls; }
  int AecApplyScale(int) override {
    ++state_->unguarded_calls;
    return 0;
  }

 private:
  struct WorkerControl {
    std::mutex mutex;
    std::condition_variable cond;
    bool stop = false;
    std::promise<void> finished;
  };

  void StartWorker() {
    control_ = std::make_shared<WorkerControl>();
    std::shared_ptr<WorkerControl> control = control_;
    const AecOutputCallback output = output_;
    void* user = user_;
    worker_ = std::thread([control, output, user] {
      {
        std::unique_lock<std::mutex> lock(control->mutex);
        control->cond.wait(lock, [&] { return control->stop; });
      }
      // The last frame, delivered while the owner is already joining.
      const std::vector<char> stereo = Ramp(640);
      output(reinterpret_cast<const unsigned char*>(stereo.data()), 640, user);
      control->finished.set_value();
    });
  }

  void StopWorker() {
    if (!worker_.joinable()) return;
    std::future<void> finished = control_->finished.get_future();
    {
      std::lock_guard<std::mutex> lock(control_->mutex);
      control_->stop = true;
    }
    control_->cond.notify_all();
    if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // The output callback waits for a lock its destroyer holds.
      state_->worker_join_timed_out = true;
      worker_.detach();
      return;
    }
    worker_.join();
  }

  static std::vector<char> Ramp(int bytes) {
    std::vector<char> out(static_cast<size_t>(bytes));
    for (int i = 0; i + 1 < bytes; i += 2) {
      const int16_t s = static_cast<int16_t>(1 + i / 2);
      std::memcpy(out.data() + i, &s, 2);
    }
    return out;
  }

  FakeAecState* state_;
  AecOutputCallback output_ = nullptr;
  void* user_ = nullptr;
  std::shared_ptr<WorkerControl> control_;
  std::thread worker_;
};

// 16-bit samples 1, 2, 3, ... as bytes.
std::vector<char> Ramp(int bytes, int first = 1) {
  std::vector<char> out(static_cast<size_t>(bytes));
  for (int i = 0; i + 1 < bytes; i += 2) {
    const int16_t s = static_cast<int16_t>(first + i / 2);
    std::memcpy(out.data() + i, &s, 2);
  }
  return out;
}

class AudioPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logsdk::Log::SetLogLevel(kConvLogLevelWarning);
    AudioEngine::SetAecFactory([this] { return std::unique_ptr<AecPort>(new FakeAec(&aec_)); });
  }
  void TearDown() override {
    if (engine_) engine_->Uninitialize();
    engine_.reset();
    AudioEngine::SetAecFactory(nullptr);
  }

  // `json` is the configuration; a generous init time-out keeps a loaded
  // machine from failing the start.
  void StartEngine(const std::string& json) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    ASSERT_TRUE(reader->parse(json.data(), json.data() + json.size(), &root, &errors));
    if (!root.isMember("init_timeout")) root["init_timeout"] = 60;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string text = Json::writeString(writer, root);
    ConvConfig config;
    ASSERT_EQ(0, config.UpdateConvConfig(nullptr, text.c_str(), true));
    engine_.reset(new ConvEngine(&AudioPathTest::OnEvent, nullptr, this));
    ASSERT_EQ(0, engine_->Initialize(config));
    handler_ = engine_->audio_process_handler_.get();
    ASSERT_NE(nullptr, handler_);
  }

  static void OnEvent(ConvEvent* event, void* user) {
    auto* self = static_cast<AudioPathTest*>(user);
    std::lock_guard<std::mutex> lock(self->events_mutex_);
    self->events_.push_back(*event);
  }

  std::vector<ConvEvent> EventsOfType(int type) {
    std::lock_guard<std::mutex> lock(events_mutex_);
    std::vector<ConvEvent> out;
    for (const ConvEvent& e : events_) {
      if (e.GetMsgType() == type) out.push_back(e);
    }
    return out;
  }

  std::vector<FakeAecState::Call> Calls() {
    std::lock_guard<std::mutex> lock(aec_.mutex);
    return aec_.calls;
  }

  int32_t PushMic(const std::vector<char>& bytes, uint64_t ts) {
    EXPECT_EQ(bytes.size(), handler_->mic_transfer_ringbuffer_.BlockRingbufferWrite(
                                bytes.data(), static_cast<uint32_t>(bytes.size()), ts));
    EasyMessage msg(MSG_AUDIO_CMD_UPDATE_AUDIO);
    msg.len1 = static_cast<int32_t>(bytes.size());
    return handler_->HandleAudioCmdUpdateAudio(msg);
  }

  int32_t PushRef(const std::vector<char>& bytes, uint64_t ts) {
    EXPECT_EQ(bytes.size(), handler_->ref_transfer_ringbuffer_.BlockRingbufferWrite(
                                bytes.data(), static_cast<uint32_t>(bytes.size()), ts));
    EasyMessage msg(MSG_AUDIO_CMD_UPDATE_REF);
    msg.len1 = static_cast<int32_t>(bytes.size());
    return handler_->HandleAudioCmdUpdateRef(msg);
  }

  FakeAecState aec_;
  std::unique_ptr<ConvEngine> engine_;
  AudioProcessHandler* handler_ = nullptr;
  std::mutex events_mutex_;
  std::vector<ConvEvent> events_;
};

TEST_F(AudioPathTest, MicrophoneIsCutIntoFramesInOrderWithTheirTimestamps) {
  StartEngine("{}");
  aec_.echo = false;
  const std::vector<char> mic = Ramp(2000);
  EXPECT_EQ(0, PushMic(mic, 100000));

  const std::vector<FakeAecState::Call> calls = Calls();
  ASSERT_EQ(4u, calls.size());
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
  EXPECT_TRUE(handler_->mic_ringbuffer_.BlockRingbufferEmpty());
}

TEST_F(AudioPathTest, ReferenceWaitsForMicrophoneAndTravelsInChunksOfFourFrames) {
  StartEngine("{}");
  aec_.echo = false;
  const std::vector<char> ref = Ramp(5000, 7);

  // Reference alone is stored, not framed.
  EXPECT_EQ(0, PushRef(ref, 5000));
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(5000u, handler_->ref_ringbuffer_.BlockRingbufferGetFilledLocked());

  // One microphone frame takes 4 x 960 = 3840 bytes of it.
  EXPECT_EQ(0, PushMic(Ramp(640), 6000));
  std::vector<FakeAecState::Call> calls = Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(640u, calls[0].mic.size());
  ASSERT_EQ(3840u, calls[0].ref.size());
  EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + 3840, calls[0].ref.begin()));
  EXPECT_EQ(1160u, handler_->ref_ringbuffer_.BlockRingbufferGetFilledLocked());

  // The next frame takes the rest.
  EXPECT_EQ(0, PushMic(Ramp(640), 6020));
  calls = Calls();
  ASSERT_EQ(2u, calls.size());
  ASSERT_EQ(1160u, calls[1].ref.size());
  EXPECT_TRUE(std::equal(ref.begin() + 3840, ref.end(), calls[1].ref.begin()));
  EXPECT_TRUE(handler_->ref_ringbuffer_.BlockRingbufferEmpty());

  // Reference arriving while microphone audio waits is framed at once.
  handler_->mic_ringbuffer_.BlockRingbufferWrite(Ramp(640).data(), 640, 7000);
  EXPECT_EQ(0, PushRef(Ramp(1920), 7000));
  calls = Calls();
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(640u, calls[2].mic.size());
  EXPECT_EQ(1920u, calls[2].ref.size());
}

TEST_F(AudioPathTest, MessagesStoreTheirResultForTheWaitingPolicy) {
  StartEngine("{}");
  aec_.echo = false;
  const std::vector<char> mic = Ramp(1280);
  ASSERT_EQ(1280u, handler_->mic_transfer_ringbuffer_.BlockRingbufferWrite(mic.data(), 1280, 0));
  EasyMessage push(MSG_AUDIO_CMD_UPDATE_AUDIO);
  push.len1 = 1280;
  handler_->HandleMessage(push);
  EXPECT_EQ(0, handler_->result_.load());
  EXPECT_EQ(2u, Calls().size());

  // Without an echo canceller the framing error is what the waiter reads.
  engine_->audio_engine_->Uninitialize();
  ASSERT_EQ(640u, handler_->mic_transfer_ringbuffer_.BlockRingbufferWrite(mic.data(), 640, 0));
  handler_->HandleMessage(push);
  EXPECT_EQ(kConvErrAecDestroyed, handler_->result_.load());

  // An unknown message changes nothing.
  EasyMessage unknown(9);
  handler_->HandleMessage(unknown);
  EXPECT_EQ(kConvErrAecDestroyed, handler_->result_.load());
  EXPECT_EQ(2u, Calls().size());
}

TEST_F(AudioPathTest, LeftoverReferenceGoesOutWithoutMicrophone) {
  StartEngine("{}");
  std::vector<char> ref = Ramp(1000);
  EasyMessage msg;
  msg.param1 = 1;
  msg.data2 = reinterpret_cast<uint8_t*>(ref.data());
  msg.len2 = 1000;
  msg.timestamp2 = 42;
  EXPECT_EQ(0, handler_->HandleAudioCmdPushRef(msg));
  const std::vector<FakeAecState::Call> calls = Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_TRUE(calls[0].mic.empty());
  EXPECT_EQ(ref, calls[0].ref);
  EXPECT_TRUE(EventsOfType(ConvEvent::kUserBinary).empty());
}

TEST_F(AudioPathTest, SoundLevelIsReportedOnlyWhileListening) {
  StartEngine("{}");
  ConvProcessPolicy* policy = engine_->conv_process_policy_.get();
  ASSERT_NE(nullptr, policy);
  const struct {
    int dialog_state;
    size_t expected_events;
  } cases[] = {{kConvDialogIdle, 0},
               {kConvDialogListening, 1},
               {kConvDialogResponding, 0},
               {kConvDialogThinking, 0}};
  std::vector<char> loud(640);
  for (size_t i = 0; i + 1 < loud.size(); i += 2) {
    const int16_t s = (i / 2) % 2 ? 20000 : -20000;
    std::memcpy(loud.data() + i, &s, 2);
  }
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(events_mutex_);
      events_.clear();
    }
    policy->dialog_state_ = c.dialog_state;
    EXPECT_EQ(0, PushMic(loud, 1000));
    const std::vector<ConvEvent> levels = EventsOfType(ConvEvent::kSoundLevel);
    ASSERT_EQ(c.expected_events, levels.size()) << "dialog state " << c.dialog_state;
    if (!levels.empty()) {
      EXPECT_GT(levels[0].GetSoundLevel(), 50);
      EXPECT_GT(levels[0].GetSoundDb(), -160.0f);
    }
  }
  policy->dialog_state_ = kConvDialogIdle;
}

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
  StartEngine("{\"channel_select\":" + std::to_string(c.channel_select) + "}");
  // 320 microphone bytes come back as one 640-byte stereo frame.
  EXPECT_EQ(0, engine_->audio_engine_->UpdateAudioData(Ramp(320).data(), 320, 0, nullptr, 0, 0,
                                                       kWorkTypeOnlyAec));
  const std::vector<ConvEvent> out = EventsOfType(ConvEvent::kUserBinary);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(c.expected_bytes, out[0].GetBinaryDataSize());
  EXPECT_EQ(c.expected_select, out[0].GetChannelSelect());
  EXPECT_EQ(16000, out[0].GetSampleRate());
  int16_t first;
  std::memcpy(&first, out[0].GetBinaryDataInChar(), 2);
  EXPECT_EQ(c.first_sample, first);
  if (c.expected_bytes == 320) {
    // Every sample of the kept channel, in order.
    int16_t last;
    std::memcpy(&last, out[0].GetBinaryDataInChar() + 318, 2);
    EXPECT_EQ(c.first_sample + 159, last);
  }
}

INSTANTIATE_TEST_SUITE_P(AllSelections, ChannelSelectTest,
                         ::testing::Values(ChannelCase{0, 320, 0, 1}, ChannelCase{1, 320, 1, 2},
                                           ChannelCase{2, 640, 2, 1},
                                           // Outside 0-2: both channels.
                                           ChannelCase{3, 640, 2, 1}, ChannelCase{-1, 640, 2, 1}));

TEST_F(AudioPathTest, NullOrEmptyProcessedFrameIsDropped) {
  StartEngine("{}");
  AudioEngine* audio = engine_->audio_engine_.get();
  const std::vector<char> frame = Ramp(640);
  const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
  AudioEngine::AecToVadAndAsrCallback(nullptr, 0, audio);
  AudioEngine::AecToVadAndAsrCallback(nullptr, 640, audio);
  AudioEngine::AecToVadAndAsrCallback(bytes, 0, audio);
  AudioEngine::AecToVadAndAsrCallback(bytes, -4, audio);
  AudioEngine::AecToVadAndAsrCallback(bytes, 640, nullptr);
  EXPECT_TRUE(EventsOfType(ConvEvent::kUserBinary).empty());
  AudioEngine::AecToVadAndAsrCallback(bytes, 640, audio);
  EXPECT_EQ(1u, EventsOfType(ConvEvent::kUserBinary).size());
}

TEST_F(AudioPathTest, EchoCancellerCallsAreSerialised) {
  StartEngine("{}");
  aec_.echo = false;
  std::shared_ptr<AudioEngine> audio = engine_->audio_engine_;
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
      audio->AecReset();
      audio->Start();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      audio->AecApplyScale();
      audio->UpdateSessionIdForDebug("dialog");
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(before + 7 * kRounds, aec_.unguarded_calls);
}

TEST_F(AudioPathTest, WithoutEchoCancellerFramesAreRefused) {
  StartEngine("{}");
  std::shared_ptr<AudioEngine> audio = engine_->audio_engine_;
  const std::vector<char> mic = Ramp(640);
  // Both sides empty: nothing to do.
  EXPECT_EQ(0, audio->UpdateAudioData(nullptr, 0, 0, nullptr, 0, 0, 3));
  EXPECT_EQ(0, audio->UpdateAudioData(mic.data(), 0, 0, mic.data(), 0, 0, 3));
  EXPECT_TRUE(Calls().empty());

  EXPECT_EQ(0, audio->Uninitialize());
  EXPECT_FALSE(audio->HasAec());
  EXPECT_EQ(kConvErrAecDestroyed, audio->UpdateAudioData(mic.data(), 640, 0, nullptr, 0, 0, 3));
  EXPECT_EQ(kConvErrAecDestroyed, audio->Start());
  EXPECT_EQ(kConvErrAecDestroyed, audio->AecReset());
  EXPECT_EQ(0, audio->AecApplyScale());
  EXPECT_EQ(0, audio->HandleAecCmdPlayerStart());
  EXPECT_TRUE(Calls().empty());

  // Framing stops at the first refused frame; the rest stays in "mic".
  EXPECT_EQ(kConvErrAecDestroyed, PushMic(Ramp(1280), 0));
  EXPECT_EQ(640u, handler_->mic_ringbuffer_.BlockRingbufferGetFilledLocked());
}

TEST_F(AudioPathTest, FailedCreateLeavesNoEchoCanceller) {
  aec_.create_result = -7;
  ConvEngine engine(&AudioPathTest::OnEvent, nullptr, this);
  AudioEngine audio(&engine);
  EXPECT_EQ(-7, audio.Initialize(&engine));
  EXPECT_FALSE(audio.HasAec());
  const std::vector<char> mic = Ramp(640);
  EXPECT_EQ(kConvErrAecDestroyed, audio.UpdateAudioData(mic.data(), 640, 0, nullptr, 0, 0, 3));
  EXPECT_TRUE(Calls().empty());

  aec_.create_result = 0;
  EXPECT_EQ(0, audio.Initialize(&engine));
  EXPECT_TRUE(audio.HasAec());
  EXPECT_EQ(0, audio.UpdateAudioData(mic.data(), 640, 0, nullptr, 0, 0, 3));
  EXPECT_EQ(1u, Calls().size());
}

TEST_F(AudioPathTest, FrameLengthOfTheConfigurationIsChecked) {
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
    aec_.calls.clear();
    aec_.echo = false;
    StartEngine(c.json);
    EXPECT_EQ(0, PushRef(Ramp(5000), 0));
    EXPECT_EQ(c.expected_code, PushMic(Ramp(2000), 0));
    const std::vector<FakeAecState::Call> calls = Calls();
    ASSERT_EQ(c.expected_calls, calls.size());
    if (c.expected_calls == 1) {
      EXPECT_EQ(2000u, calls[0].mic.size());
      EXPECT_EQ(5000u, calls[0].ref.size());
    } else {
      // A refused pass keeps the audio for the next one.
      EXPECT_EQ(2000u, handler_->mic_ringbuffer_.BlockRingbufferGetFilledLocked());
      EXPECT_EQ(5000u, handler_->ref_ringbuffer_.BlockRingbufferGetFilledLocked());
    }
    engine_->Uninitialize();
    engine_.reset();
  }
}

TEST_F(AudioPathTest, SidesWithoutBytesAreNotPassedOn) {
  StartEngine("{}");
  aec_.echo = false;
  std::shared_ptr<AudioEngine> audio = engine_->audio_engine_;
  const std::vector<char> mic = Ramp(640);
  const std::vector<char> ref = Ramp(960);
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
    aec_.calls.clear();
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
  StartEngine(
      "{\"mode\":\"duplex\",\"workspace\":\"ws\",\"debug_path\":\"dbg\",\"save_wav\":true,"
      "\"aec_callback_frame_ms\":20,\"dialog_attributes\":{\"outbound_sample_rate\":24000}}");
  FakeAecState::CreateArgs args;
  {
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
  EXPECT_EQ("", args.dialog_id);
  EXPECT_EQ("dbg", args.debug_path);
  EXPECT_EQ("Avatar", args.mode);
  // Reference buffers: (24000 / 16000) x the microphone ring size.
  const std::vector<char> ref = Ramp(600000);
  EXPECT_EQ(0u, handler_->ref_ringbuffer_.BlockRingbufferWrite(ref.data(), 600000, 0));
  EXPECT_EQ(512000u, handler_->ref_ringbuffer_.BlockRingbufferWrite(ref.data(), 512000, 0));
}

TEST_F(AudioPathTest, ResetsTakeTheirVoiceInterruptionFlag) {
  StartEngine("{}");
  ConvProcessPolicy* policy = engine_->conv_process_policy_.get();
  std::shared_ptr<AudioEngine> audio = engine_->audio_engine_;
  {
    std::lock_guard<std::mutex> lock(aec_.mutex);
    aec_.reset_flags.clear();
  }
  policy->enable_voice_interrupt_ = true;
  policy->enable_voice_interrupt_future = false;
  EXPECT_EQ(0, audio->Start());
  EXPECT_EQ(0, audio->AecReset());
  policy->enable_voice_interrupt_ = false;
  policy->enable_voice_interrupt_future = true;
  EXPECT_EQ(0, audio->Start());
  EXPECT_EQ(0, audio->AecReset());
  std::lock_guard<std::mutex> lock(aec_.mutex);
  EXPECT_EQ((std::vector<bool>{true, false, false, true}), aec_.reset_flags);
}

// Destroying the echo canceller joins its worker, which may be handing back
// a frame at that moment: the output road must not wait for anything the
// destroyer holds (the audio engine's mutexes, the engine's command lock).
TEST_F(AudioPathTest, LastFrameOfTheWorkerIsDeliveredWhileTheEchoCancellerIsDestroyed) {
  enum Way { kAudioUninitialize, kAudioEngineDestroyed, kEngineUninitialize };
  for (Way way : {kAudioUninitialize, kAudioEngineDestroyed, kEngineUninitialize}) {
    SCOPED_TRACE(static_cast<int>(way));
    {
      std::lock_guard<std::mutex> lock(events_mutex_);
      events_.clear();
    }
    aec_.worker = true;
    aec_.worker_join_timed_out = false;
    StartEngine("{}");
    switch (way) {
      case kAudioUninitialize: EXPECT_EQ(0, engine_->audio_engine_->Uninitialize()); break;
      case kAudioEngineDestroyed: engine_->audio_engine_.reset(); break;
      case kEngineUninitialize: EXPECT_EQ(0, engine_->Uninitialize()); break;
    }
    EXPECT_FALSE(aec_.worker_join_timed_out);
    EXPECT_EQ(1u, EventsOfType(ConvEvent::kUserBinary).size());
    engine_->Uninitialize();
    engine_.reset();
  }
  aec_.worker = false;
}

}  // namespace
}  // namespace convsdk
