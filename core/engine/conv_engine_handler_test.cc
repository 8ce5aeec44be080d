#include "core/engine/conv_engine_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/audio/audio_engine.h"
#include "core/audio/audio_process_handler.h"
#include "core/conv_types.h"
#include "core/engine/conv_engine.h"
#include "core/event/conv_event.h"
#include "core/policy/mix_duplex_process_policy.h"
#include "core/runtime/log.h"

namespace convsdk {
namespace {

struct AecCalls {
  std::mutex mutex;
  int player_stops = 0;
  std::vector<int> mic_sizes;
  std::vector<int> ref_sizes;
  std::vector<int64_t> ref_timestamps;
};

class RecordingAec : public AecPort {
 public:
  explicit RecordingAec(AecCalls* calls) : calls_(calls) {}
  int Create(const std::string&, bool, int, int, int, int, AecOutputCallback, void*, bool,
             const std::string&, const std::string&, const std::string&) override {
    return 0;
  }
  int UpdateAudio(const char*, const char*, int64_t, int64_t ref_ts, int mic_bytes,
                  int ref_bytes) override {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    calls_->mic_sizes.push_back(mic_bytes);
    calls_->ref_sizes.push_back(ref_bytes);
    calls_->ref_timestamps.push_back(ref_ts);
    return 0;
  }
  void PlayerStart() override {}
  void PlayerStop() override {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    ++calls_->player_stops;
  }
  void Reset(bool) override {}
  void UpdateSessionIdForDebug(const std::string&) override {}
  int AecApplyScale(int) override { return 0; }

 private:
  AecCalls* calls_;
};

// The handler driven directly on the test thread, with an engine whose
// threads never start.
class EngineHandlerTest : public ::testing::Test {
 protected:
  static void OnEvent(ConvEvent* event, void* user) {
    auto* self = static_cast<EngineHandlerTest*>(user);
    std::lock_guard<std::mutex> lock(self->seen_mutex_);
    self->seen_.push_back(event->GetMsgType() == ConvEvent::kRTCMessage ? event->GetSubMsgType()
                                                                        : event->GetMsgType());
  }

  std::vector<int> TakeSeen() {
    std::lock_guard<std::mutex> lock(seen_mutex_);
    std::vector<int> out;
    out.swap(seen_);
    return out;
  }

  int Run(int32_t what) {
    EasyMessage message(what);
    handler_->HandleMessage(message);
    return engine_->handler_result_;
  }

  void SetUp() override {
    logsdk::Log::SetLogLevel(logsdk::kLogLevelWarning);
    AudioEngine::SetAecFactory([this]() { return std::make_unique<RecordingAec>(&calls_); });
    engine_ = std::make_unique<ConvEngine>(&EngineHandlerTest::OnEvent, nullptr, this);
    ASSERT_EQ(0, engine_->conv_config_.UpdateConvConfig(nullptr, "{\"mode\":1}", true));
    policy_ = std::make_shared<MixDuplexProcessPolicy>(engine_.get(), true);
    engine_->conv_process_policy_ = policy_;
    EasyMessage init;
    ASSERT_EQ(0, engine_->audio_process_handler_->HandleAudioCmdInit(init));
    engine_->audio_engine_ = std::make_shared<AudioEngine>(engine_.get());
    ASSERT_EQ(0, engine_->audio_engine_->Initialize(engine_.get()));
    handler_ = std::make_shared<ConvEngineHandler>(engine_.get());
  }

  void TearDown() override {
    handler_.reset();
    engine_->audio_engine_.reset();
    engine_->conv_process_policy_.reset();
    policy_.reset();
    engine_.reset();
    AudioEngine::SetAecFactory(nullptr);
  }

  std::mutex seen_mutex_;
  std::vector<int> seen_;
  AecCalls calls_;
  std::unique_ptr<ConvEngine> engine_;
  std::shared_ptr<MixDuplexProcessPolicy> policy_;
  std::shared_ptr<ConvEngineHandler> handler_;
};

TEST_F(EngineHandlerTest, ListeningEndedFlushesTheReferenceAndStopsThePlayer) {
  std::vector<uint8_t> ref(1920, 3);
  BlockRingBuffer& ring = engine_->audio_process_handler_->ref_ringbuffer_;
  ASSERT_EQ(960u, ring.BlockRingbufferWrite(ref.data(), 960, 5000));
  ASSERT_EQ(960u, ring.BlockRingbufferWrite(ref.data() + 960, 960, 5010));

  EasyMessage ended(MSG_CONV_CMD_HUMAN_LISTENING_ENDED);
  handler_->HandleMessage(ended);
  // Not connected: the LocalRespondingEnded request is refused.
  EXPECT_EQ(kConvErrTimeout, engine_->handler_result_);
  EXPECT_EQ(0u, ring.BlockRingbufferGetFilledLocked());
  {
    std::lock_guard<std::mutex> lock(calls_.mutex);
    ASSERT_EQ(1u, calls_.ref_sizes.size());
    EXPECT_EQ(0, calls_.mic_sizes[0]);
    EXPECT_EQ(1920, calls_.ref_sizes[0]);
    EXPECT_EQ(5000, calls_.ref_timestamps[0]);
    EXPECT_EQ(1, calls_.player_stops);
  }

  // With nothing left the flush is skipped; the player still stops.
  handler_->HandleMessage(ended);
  std::lock_guard<std::mutex> lock(calls_.mutex);
  EXPECT_EQ(1u, calls_.ref_sizes.size());
  EXPECT_EQ(2, calls_.player_stops);
}

TEST_F(EngineHandlerTest, SessionCommandsMoveTheStateAndSendTheirRequests) {
  EasyMessage init;
  policy_->HandlePolicyCmdInit(init);  // the request channel reports to the policy
  AudioProcessHandler& audio = *engine_->audio_process_handler_;
  std::vector<uint8_t> pcm(640, 1);
  ASSERT_EQ(640u, audio.mic_ringbuffer_.BlockRingbufferWrite(pcm.data(), 640, 1));
  ASSERT_EQ(640u, audio.ref_ringbuffer_.BlockRingbufferWrite(pcm.data(), 640, 1));
  ASSERT_EQ(640u, audio.mic_transfer_ringbuffer_.BlockRingbufferWrite(pcm.data(), 640, 1));

  // Stop before the agent's Started: nothing to stop.
  EXPECT_EQ(kConvErrTimeout, Run(MSG_CONV_CMD_STOP));
  EXPECT_TRUE(TakeSeen().empty());

  EXPECT_EQ(0, Run(MSG_CONV_CMD_CONNECT));
  EXPECT_EQ(kStateConversationConnected, policy_->conv_session_state_.load());
  EXPECT_TRUE(TakeSeen().empty());

  // START empties the working buffers (not the transfer buffers) and sends
  // the Start request.
  EXPECT_EQ(0, Run(MSG_CONV_CMD_START));
  EXPECT_EQ(kStateConversationStarted, policy_->conv_session_state_.load());
  EXPECT_EQ(0u, audio.mic_ringbuffer_.BlockRingbufferGetFilledLocked());
  EXPECT_EQ(0u, audio.ref_ringbuffer_.BlockRingbufferGetFilledLocked());
  EXPECT_EQ(640u, audio.mic_transfer_ringbuffer_.BlockRingbufferGetFilledLocked());
  EXPECT_EQ((std::vector<int>{ConvEvent::kStart}), TakeSeen());

  engine_->dax_audio_conv_.ParseAndPushResponse(
      "{\"header\":{\"name\":\"Started\",\"dialog_id\":\"d\"},\"payload\":{}}");
  ASSERT_EQ(1, policy_->is_connected_.load());
  TakeSeen();
  EXPECT_EQ(0, Run(MSG_CONV_CMD_STOP));
  EXPECT_EQ((std::vector<int>{ConvEvent::kStop}), TakeSeen());

  // DESTROY: the dialog is still open, so the release sends Stop once more
  // before the connection is cleared; the session ends Idle.
  policy_->initialized_ = true;
  EXPECT_EQ(0, Run(MSG_CONV_CMD_DESTROY));
  EXPECT_EQ((std::vector<int>{ConvEvent::kStop}), TakeSeen());
  EXPECT_EQ(0, policy_->is_connected_.load());
  EXPECT_EQ(kStateConversationIdle, policy_->conv_session_state_.load());
  EXPECT_FALSE(policy_->initialized_);
  // The echo canceller is gone.
  EXPECT_EQ(kConvErrAecDestroyed, engine_->audio_engine_->AecReset());
}

TEST_F(EngineHandlerTest, UnknownCommandChangesNothing) {
  engine_->handler_result_ = 7;
  EasyMessage unknown(MSG_CONV_CMD_MAX + 1);
  handler_->HandleMessage(unknown);
  EXPECT_EQ(7, engine_->handler_result_);
  EasyMessage negative(-1);
  handler_->HandleMessage(negative);
  EXPECT_EQ(7, engine_->handler_result_);
}

TEST_F(EngineHandlerTest, PolicyCommandsHandOverTheirResults) {
  // A text command without its copy: the policy answers 11.
  EasyMessage response(MSG_CONV_CMD_GET_RESPONSE_FROM_USER);
  handler_->HandleMessage(response);
  EXPECT_EQ(kConvErrNoMemory, engine_->handler_result_);

  // Interrupt request while not connected: 51.
  EasyMessage speak(MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK);
  speak.text = "Tap";
  handler_->HandleMessage(speak);
  EXPECT_EQ(kConvErrTimeout, engine_->handler_result_);

  // Apply-scale goes to the echo canceller (0).
  EasyMessage scale(MSG_CONV_CMD_TRIGGER_AEC_APPLY_SCALE);
  handler_->HandleMessage(scale);
  EXPECT_EQ(0, engine_->handler_result_);
}

}  // namespace
}  // namespace convsdk
