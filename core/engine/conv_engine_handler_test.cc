/*
 * Checks ConvEngineHandler by calling HandleMessage on the test thread and then reading the stored
 * result, the policy state, the ring buffers and the events sent. The fixture builds a real engine
 * with a policy and a fake echo canceller, but starts no threads, so each command has finished
 * when the call returns. The tests cover the flush at the end of listening, a session from Stop to
 * Destroy, codes out of range, and results passed on from the policy and the canceller. TestAccess
 * opens the private parts they need.
 */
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
#include "tests/support/core/fake_aec.h"
#include "tests/support/core/seams.h"

namespace convsdk {
namespace {

using Seam = TestAccess<ConvEngine>;

// The handler driven directly on the test thread, with an engine whose
// threads never start.
class EngineHandlerTest : public ::testing::Test {
 protected:
  // Records one number per event: the sub-type for RTC messages and the main type for the rest.
  // Expectations can then compare a plain list such as {kStart}.
  static void OnEvent(ConvEvent* event, void* user) {
    auto* self = static_cast<EngineHandlerTest*>(user);
    std::lock_guard<std::mutex> lock(self->seen_mutex_);
    self->seen_.push_back(event->GetMsgType() == ConvEvent::kRTCMessage ? event->GetSubMsgType()
                                                                        : event->GetMsgType());
  }

  // Swaps the list out, so each check sees only the events since the previous one.
  std::vector<int> TakeSeen() {
    std::lock_guard<std::mutex> lock(seen_mutex_);
    std::vector<int> out;
    out.swap(seen_);
    return out;
  }

  // Suits commands that need nothing but their code; tests that set other fields build the message
  // themselves.
  int Run(int32_t what) {
    EasyMessage message(what);
    handler_->HandleMessage(message);
    return Seam::HandlerResult(*engine_);
  }

  void SetUp() override {
    logsdk::Log::SetLogLevel(logsdk::kLogLevelWarning);
    engine_ = std::make_unique<ConvEngine>(&EngineHandlerTest::OnEvent, nullptr, this);
    ConvEngineOptions options;
    options.aec_factory = test::FakeAecFactory(&aec_);
    // The options have to be in place before Initialize below, which is when the factory makes the
    // fake canceller.
    engine_->SetOptions(options);
    ASSERT_EQ(0, Seam::Config(*engine_).UpdateConvConfig(nullptr, "{\"mode\":1}", true));
    ASSERT_EQ(0, Seam::MakePolicyAndAudio(*engine_, kModeMixDuplex));
    policy_ = engine_->policy();
    EasyMessage init;
    // Repeats by hand the audio steps of HandleConvCmdInit, in the same order, because sending
    // MSG_CONV_CMD_INIT would start the worker threads.
    ASSERT_EQ(0, audio().HandleAudioCmdInit(init));
    ASSERT_EQ(0, Seam::AudioEngineOf(*engine_)->Initialize(audio().Settings()));
    handler_ = std::make_shared<ConvEngineHandler>(engine_.get());
  }

  void TearDown() override {
    // The handler goes first because it keeps a raw pointer to the engine. The engine goes while
    // the fixture is still whole, since its teardown may yet call OnEvent.
    handler_.reset();
    engine_.reset();
  }

  AudioProcessHandler& audio() { return Seam::Audio(*engine_); }
  int& HandlerResult() { return Seam::HandlerResult(*engine_); }

  // These and aec_ are declared before engine_; members are destroyed in reverse order, so the
  // engine cannot outlive what its callback and the fake write to.
  std::mutex seen_mutex_;
  std::vector<int> seen_;
  test::FakeAecState aec_;
  std::unique_ptr<ConvEngine> engine_;
  // Borrowed from the engine and dangling once engine_ is reset.
  ConvProcessPolicy* policy_ = nullptr;
  std::shared_ptr<ConvEngineHandler> handler_;
};

TEST_F(EngineHandlerTest, ListeningEndedFlushesTheReferenceAndStopsThePlayer) {
  std::vector<uint8_t> ref(1920, 3);
  BlockRingBuffer& ring = TestAccess<AudioProcessHandler>::Ref(audio());
  // Two writes with different timestamps show that the flush joins the blocks and keeps the stamp
  // of the first.
  ASSERT_EQ(960u, ring.BlockRingbufferWrite(ref.data(), 960, 5000));
  ASSERT_EQ(960u, ring.BlockRingbufferWrite(ref.data() + 960, 960, 5010));

  EasyMessage ended(MSG_CONV_CMD_HUMAN_LISTENING_ENDED);
  handler_->HandleMessage(ended);
  // Not connected: the LocalRespondingEnded request is refused.
  EXPECT_EQ(kConvErrTimeout, HandlerResult());
  EXPECT_EQ(0u, ring.BlockRingbufferGetFilledLocked());
  {
    // The inner scope releases the mutex before the handler runs again; a fake recording under the
    // same mutex would otherwise block.
    std::lock_guard<std::mutex> lock(aec_.mutex);
    ASSERT_EQ(1u, aec_.calls.size());
    EXPECT_EQ(0, aec_.calls[0].mic_bytes);
    EXPECT_EQ(1920, aec_.calls[0].ref_bytes);
    EXPECT_EQ(5000, aec_.calls[0].ref_ts);
    EXPECT_EQ(1, aec_.player_stops);
  }

  // With nothing left the flush is skipped; the player still stops.
  handler_->HandleMessage(ended);
  std::lock_guard<std::mutex> lock(aec_.mutex);
  EXPECT_EQ(1u, aec_.calls.size());
  EXPECT_EQ(2, aec_.player_stops);
}

TEST_F(EngineHandlerTest, SessionCommandsMoveTheStateAndSendTheirRequests) {
  EasyMessage init;
  policy_->HandlePolicyCmdInit(init);  // the request channel reports to the policy
  using AudioSeam = TestAccess<AudioProcessHandler>;
  std::vector<uint8_t> pcm(640, 1);
  // The same 640 bytes go into three buffers, so the START check can tell the two that are emptied
  // from the one that is kept.
  ASSERT_EQ(640u, AudioSeam::Mic(audio()).BlockRingbufferWrite(pcm.data(), 640, 1));
  ASSERT_EQ(640u, AudioSeam::Ref(audio()).BlockRingbufferWrite(pcm.data(), 640, 1));
  ASSERT_EQ(640u, AudioSeam::MicTransfer(audio()).BlockRingbufferWrite(pcm.data(), 640, 1));

  // Stop before the agent's Started: nothing to stop.
  EXPECT_EQ(kConvErrTimeout, Run(MSG_CONV_CMD_STOP));
  EXPECT_TRUE(TakeSeen().empty());

  EXPECT_EQ(0, Run(MSG_CONV_CMD_CONNECT));
  EXPECT_EQ(kStateConversationConnected, policy_->state().conv_session_state_.load());
  EXPECT_TRUE(TakeSeen().empty());

  // START empties the working buffers (not the transfer buffers) and sends
  // the Start request.
  EXPECT_EQ(0, Run(MSG_CONV_CMD_START));
  EXPECT_EQ(kStateConversationStarted, policy_->state().conv_session_state_.load());
  EXPECT_EQ(0u, AudioSeam::Mic(audio()).BlockRingbufferGetFilledLocked());
  EXPECT_EQ(0u, AudioSeam::Ref(audio()).BlockRingbufferGetFilledLocked());
  EXPECT_EQ(640u, AudioSeam::MicTransfer(audio()).BlockRingbufferGetFilledLocked());
  EXPECT_EQ((std::vector<int>{ConvEvent::kStart}), TakeSeen());

  // Feeds in the agent's answer as if it had arrived from the server. It sets is_connected_, which
  // is what lets the next STOP succeed where the first was refused.
  Seam::Requests(*engine_).ParseAndPushResponse(
      "{\"header\":{\"name\":\"Started\",\"dialog_id\":\"d\"},\"payload\":{}}");
  ASSERT_EQ(1, policy_->state().is_connected_.load());
  // Discards the events caused by the answer, so the next check sees only Stop.
  TakeSeen();
  EXPECT_EQ(0, Run(MSG_CONV_CMD_STOP));
  EXPECT_EQ((std::vector<int>{ConvEvent::kStop}), TakeSeen());

  // DESTROY: the dialog is still open, so the release sends Stop once more
  // before the connection is cleared; the session ends Idle.
  policy_->state().initialized_ = true;
  EXPECT_EQ(0, Run(MSG_CONV_CMD_DESTROY));
  EXPECT_EQ((std::vector<int>{ConvEvent::kStop}), TakeSeen());
  EXPECT_EQ(0, policy_->state().is_connected_.load());
  EXPECT_EQ(kStateConversationIdle, policy_->state().conv_session_state_.load());
  EXPECT_FALSE(policy_->state().initialized_);
  // The echo canceller is gone.
  EXPECT_EQ(kConvErrAecDestroyed, Seam::AudioEngineOf(*engine_)->AecReset(false));
}

TEST_F(EngineHandlerTest, UnknownCommandChangesNothing) {
  // 7 is a marker: an accepted command would first reset the result to 0, so a surviving 7 shows
  // that the message was rejected before that.
  HandlerResult() = 7;
  EasyMessage unknown(MSG_CONV_CMD_MAX + 1);
  handler_->HandleMessage(unknown);
  EXPECT_EQ(7, HandlerResult());
  EasyMessage negative(-1);
  handler_->HandleMessage(negative);
  EXPECT_EQ(7, HandlerResult());
}

TEST_F(EngineHandlerTest, PolicyCommandsHandOverTheirResults) {
  // A text command without its copy: the policy answers 11.
  EasyMessage response(MSG_CONV_CMD_GET_RESPONSE_FROM_USER);
  // The message has no text set, and the policy's error must come through HandleMessage unchanged.
  handler_->HandleMessage(response);
  EXPECT_EQ(kConvErrNoMemory, HandlerResult());

  // Interrupt request while not connected: 51.
  EasyMessage speak(MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK);
  speak.text = "Tap";
  handler_->HandleMessage(speak);
  EXPECT_EQ(kConvErrTimeout, HandlerResult());

  // Apply-scale goes to the echo canceller (0).
  EasyMessage scale(MSG_CONV_CMD_TRIGGER_AEC_APPLY_SCALE);
  handler_->HandleMessage(scale);
  EXPECT_EQ(0, HandlerResult());
}

}  // namespace
}  // namespace convsdk
