// The core driven as a careless or hostile host would drive it: odd and
// oversized audio, bursts of tiny writes, malformed and deeply nested JSON,
// throwing callbacks. Every case must keep the audio it accepted, answer
// with a code that says what happened, and leave every thread running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/engine/conv_engine.h"
#include "core/event/conv_event.h"
#include "core/policy/conv_process_policy.h"
#include "core/policy/mix_duplex_process_policy.h"
#include "core/runtime/easy_handler.h"
#include "core/runtime/easy_looper.h"
#include "tests/support/core/agent_messages.h"
#include "tests/support/core/event_log.h"
#include "tests/support/core/fake_aec.h"
#include "tests/support/core/seams.h"
#include "tests/support/log_capture.h"
#include "tests/support/threads.h"

namespace convsdk {
namespace {

using namespace std::chrono_literals;
using test::FakeAecState;
using test::Gate;

test::EventLog& Events() { return test::EventLog::Shared(); }

// Marks the point a queue has reached.
class Marker : public EasyHandler {
 public:
  void HandleMessage(EasyMessage& /*message*/) override { reached.set_value(); }
  std::promise<void> reached;
};

class HostileHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logsdk::Log::SetLogLevel(kConvLogLevelWarning);
    Events().Clear();
    baseline_threads_ = test::BaselineThreadCount();
    ASSERT_EQ(config_.UpdateConvConfig(nullptr, "{}", true), 0);
  }
  void TearDown() override {
    engine_.reset();
    EXPECT_EQ(test::WaitThreadCount(baseline_threads_), baseline_threads_);
  }

  // A connected engine whose agent has started and is listening, so that
  // audio is taken; `adjust` edits the options first.
  void StartListening(const std::function<void(ConvEngineOptions&)>& adjust = nullptr,
                      ConvEngine::EventCallback on_event = &test::EventLog::OnEventShared) {
    ConvEngineOptions options;
    options.aec_factory = test::FakeAecFactory(&aec_);
    if (adjust) adjust(options);
    engine_.reset(new ConvEngine(on_event, nullptr, nullptr));
    engine_->SetOptions(options);
    ASSERT_EQ(engine_->Initialize(config_), 0);
    ASSERT_EQ(engine_->Connect(config_), 0);
    ASSERT_EQ(engine_->GetResponse(test::StartedMessage("d1").c_str()), 0);
    ASSERT_EQ(engine_->GetResponse(test::DialogStateMessage("Listening").c_str()), 0);
    Barrier();
    ASSERT_EQ(engine_->GetState(kStateTypeDialog), kConvDialogListening);
  }

  // Options whose command hook holds the engine thread at the first command
  // `what` after `hold` is set, until `gate` opens.
  static std::function<void(ConvEngineOptions&)> HoldOnce(int what, Gate* gate,
                                                          std::atomic<bool>* hold) {
    return [what, gate, hold](ConvEngineOptions& o) {
      o.command_hook = [what, gate, hold](const EasyMessage& m) {
        if (m.what == what && hold->exchange(false)) gate->WaitOpen();
      };
    };
  }

  // Returns once every command posted before it has run (each audio
  // hand-over included): a marker queued behind them on the engine thread.
  void Barrier() {
    auto marker = std::make_shared<Marker>();
    std::future<void> reached = marker->reached.get_future();
    std::shared_ptr<EasyLooper> looper = TestAccess<ConvEngine>::EngineLooper(*engine_);
    ASSERT_NE(looper, nullptr);
    looper->SendMessage(marker, EasyMessage(0));
    ASSERT_EQ(reached.wait_for(20s), std::future_status::ready);
  }

  // Microphone and reference bytes that reached the echo canceller, in order.
  void Delivered(std::vector<char>* mic, std::vector<char>* ref, bool* aligned = nullptr) {
    mic->clear();
    ref->clear();
    if (aligned != nullptr) *aligned = true;
    for (const FakeAecState::Call& call : aec_.Calls()) {
      mic->insert(mic->end(), call.mic.begin(), call.mic.end());
      ref->insert(ref->end(), call.ref.begin(), call.ref.end());
      if (aligned != nullptr && (call.mic.size() % 2 != 0 || call.ref.size() % 2 != 0)) {
        *aligned = false;
      }
    }
  }

  FakeAecState aec_;
  ConvConfig config_;
  std::unique_ptr<ConvEngine> engine_;
  int baseline_threads_ = 0;
};

// Many tiny writes between two reads of the audio thread share the
// transfer buffer's blocks: none of them is dropped.
TEST_F(HostileHostTest, BurstsOfTinyWritesLoseNothing) {
  Gate gate;
  std::atomic<bool> hold{true};
  StartListening(HoldOnce(MSG_CONV_CMD_PUSH_REF, &gate, &hold));
  // The engine thread is held at the first reference push, so every write
  // below lands in the transfer buffers before anything is read.
  const std::vector<char> ref = test::Ramp(4000, 3);
  const std::vector<char> mic = test::Ramp(2000, 9);
  ASSERT_EQ(engine_->UpdateRefData(ref.data(), 2, 0), 0);
  gate.WaitEntered();
  for (size_t i = 2; i < ref.size(); i += 2) {
    ASSERT_EQ(engine_->UpdateRefData(ref.data() + i, 2, 0), 0) << i;
  }
  for (size_t i = 0; i < mic.size(); ++i) {
    ASSERT_EQ(engine_->UpdateAudioData(mic.data() + i, 1, 0), 0) << i;
  }
  gate.Open();
  Barrier();
  std::vector<char> got_mic, got_ref;
  Delivered(&got_mic, &got_ref);
  EXPECT_EQ(got_mic, mic);
  EXPECT_EQ(got_ref, ref);
  engine_.reset();  // before the hook's gate goes
}

// The last byte of an odd-sized write waits for the next write of the same
// side: every frame stays sample-aligned and no byte is lost or doubled.
TEST_F(HostileHostTest, OddByteCountsKeepTheStreamSampleAligned) {
  StartListening();
  const std::vector<char> stream = test::Ramp(4000, 1);
  const size_t sizes[] = {641, 1, 639, 3, 1, 1, 1000, 713};
  size_t offset = 0;
  for (size_t size : sizes) {
    ASSERT_EQ(engine_->UpdateAudioData(stream.data() + offset, static_cast<int32_t>(size), 0), 0);
    ASSERT_EQ(engine_->UpdateRefData(stream.data() + offset, static_cast<int32_t>(size), 0), 0);
    offset += size;
  }
  ASSERT_EQ(offset % 2, 1u);  // one byte still waits
  Barrier();
  std::vector<char> got_mic, got_ref;
  bool aligned = false;
  Delivered(&got_mic, &got_ref, &aligned);
  EXPECT_TRUE(aligned);
  const std::vector<char> expected(stream.begin(), stream.begin() + offset - 1);
  EXPECT_EQ(got_mic, expected);
  // Reference travels with microphone frames; what is left waits in "ref".
  EXPECT_EQ(got_ref, std::vector<char>(expected.begin(), expected.begin() + got_ref.size()));
}

// A write larger than the transfer buffer takes nothing and says so; one
// that has to push out unread audio reports the loss.
TEST_F(HostileHostTest, OversizedWritesAndOverflowAreReported) {
  Gate gate;
  std::atomic<bool> hold{false};
  StartListening(HoldOnce(MSG_CONV_CMD_PUSH_DATA, &gate, &hold));
  std::vector<char> big(512002, 1);
  EXPECT_EQ(engine_->UpdateAudioData(big.data(), static_cast<int32_t>(big.size()), 0),
            kConvErrInvalidParam);
  EXPECT_EQ(engine_->UpdateRefData(big.data(), 1536002, 0), kConvErrInvalidParam);
  Barrier();
  EXPECT_TRUE(aec_.Calls().empty());

  // Held engine thread: the transfer buffer (512000 bytes) fills up.
  hold = true;
  EXPECT_EQ(engine_->UpdateAudioData(big.data(), 300000, 0), 0);
  gate.WaitEntered();
  EXPECT_EQ(engine_->UpdateAudioData(big.data(), 200000, 0), 0);
  EXPECT_EQ(engine_->UpdateAudioData(big.data(), 100000, 0), kConvErrInitTimeout);
  gate.Open();
  Barrier();
  engine_.reset();  // before the hook's gate goes
}

// Waits (bounded) until the console holds `text`.
bool WaitForConsole(logsdk::LogCapture& capture, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!capture.ConsoleContains(text)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The wait for the player after a tap interrupt runs on the engine thread;
// the host's PlayerStopped ends it from the host's thread instead of
// queueing behind it.
TEST_F(HostileHostTest, PlayerStoppedEndsThePlayerWaitAtOnce) {
  logsdk::LogCapture capture;
  StartListening();
  auto* policy = dynamic_cast<MixDuplexProcessPolicy*>(engine_->policy());
  ASSERT_NE(policy, nullptr);
  policy->SetPlayerWaitTimeoutMs(60000);
  ASSERT_EQ(engine_->GetResponse(test::DialogStateMessage("Responding").c_str()), 0);
  Barrier();
  ASSERT_EQ(engine_->SetAction(kPlayerStarted), 0);
  ASSERT_EQ(engine_->Interrupt("Tap"), 0);
  ASSERT_EQ(engine_->GetResponse(test::DialogStateMessage("Listening").c_str()), 0);
  ASSERT_TRUE(WaitForConsole(capture, "Waiting kPlayerStopped ..."));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(engine_->SetAction(kPlayerStopped), 0);
  Barrier();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(capture.ConsoleContains("Waiting kPlayerStopped done."));
  EXPECT_FALSE(capture.ConsoleContains("Waiting kPlayerStopped timeout"));
  EXPECT_EQ(engine_->GetState(kStateTypeDialog), kConvDialogListening);
  EXPECT_EQ(engine_->GetState(kStateTypePlayerAction), kPlayerStopped);
}

// Nesting deeper than the JSON reader's stack limit makes it throw: every
// text entry point only fails the parse.
TEST_F(HostileHostTest, DeeplyNestedJsonIsOnlyAParseFailure) {
  StartListening();
  std::string arrays(1000, '[');
  std::string objects;
  for (int i = 0; i < 1000; ++i) objects += "{\"a\":";
  for (const std::string& text : {arrays, objects}) {
    EXPECT_EQ(engine_->UpdateMessage(text.c_str()), kConvErrInvalidParam);
    EXPECT_EQ(engine_->UpdateResponseData(text.c_str()), kConvErrInvalidParam);
    EXPECT_EQ(engine_->GetResponse(text.c_str()), 0);  // an agent event that fails to parse
    ConvConfig config;
    EXPECT_EQ(config.UpdateConvConfig(nullptr, text.c_str(), true), 0);
  }
  Barrier();
  EXPECT_EQ(engine_->GetState(kStateTypeConnected), 1);
}

// Agent events queued before a disconnect's Stop are handled after it set
// the session state to Stopping and move it on; the conversation still ends
// with exactly one ConversationCompleted.
TEST_F(HostileHostTest, DisconnectBehindQueuedAgentEventsEndsWithOneCompleted) {
  Gate gate;
  std::atomic<bool> hold{false};
  StartListening(HoldOnce(MSG_CONV_CMD_GET_RESPONSE_FROM_USER, &gate, &hold));
  hold = true;
  ASSERT_EQ(engine_->GetResponse(test::AgentMessage("RespondingStarted").c_str()), 0);
  gate.WaitEntered();
  ASSERT_EQ(engine_->GetResponse(test::AgentMessage("SpeechBegin").c_str()), 0);
  std::atomic<int32_t> disconnected{-1};
  std::thread host([&] { disconnected = engine_->Disconnect(); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (engine_->policy()->state().conv_session_state_ != kStateConversationStopping &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  gate.Open();
  host.join();
  EXPECT_EQ(disconnected.load(), 0);
  EXPECT_EQ(engine_->Uninitialize(), 0);
  EXPECT_EQ(Events().Count(ConvEvent::kConversationCompleted), 1);

  // The agent's own Stopped after the Stop request ends it as well: no second.
  Events().Clear();
  engine_.reset();
  StartListening();
  ASSERT_EQ(engine_->Disconnect(), 0);
  ASSERT_EQ(engine_->GetResponse(test::AgentMessage("Stopped").c_str()), 0);
  Barrier();
  EXPECT_EQ(engine_->Uninitialize(), 0);
  EXPECT_EQ(Events().Count(ConvEvent::kConversationCompleted), 1);
}

// A voice interruption the agent denies before any voice activity was
// recorded keeps the session state: with Idle instead, the disconnect that
// follows would find nothing to do ("has been invoked"), and the dialog
// would end without its ConversationCompleted.
TEST_F(HostileHostTest, VoiceDenialBeforeAnySpeechLeavesTheDisconnectWorking) {
  StartListening();
  ASSERT_EQ(engine_->GetResponse(test::DialogStateMessage("Responding").c_str()), 0);
  ASSERT_EQ(engine_->GetResponse(test::AgentMessage("RequestDenied").c_str()), 0);
  Barrier();
  EXPECT_EQ(Events().Count(ConvEvent::kVoiceRequestDenied), 1);
  EXPECT_EQ(engine_->policy()->state().conv_session_state_.load(), kStateConversationStarted);
  EXPECT_EQ(engine_->Disconnect(), 0);
  EXPECT_EQ(engine_->Uninitialize(), 0);
  EXPECT_EQ(Events().Count(ConvEvent::kConversationCompleted), 1);
}

// A host whose event callback throws on every event, on whichever thread
// it is called: the core's threads go on, every call keeps its answer.
TEST_F(HostileHostTest, ThrowingEventCallbackEndsNoThread) {
  struct Thrower {
    static void OnEvent(ConvEvent* event, void* user) {
      test::EventLog::OnEventShared(event, user);
      throw std::runtime_error("host failure");
    }
  };
  aec_.echo = true;  // processed audio comes back as UserBinary events
  StartListening(nullptr, &Thrower::OnEvent);
  const std::vector<char> mic = test::Ramp(1280);
  EXPECT_EQ(engine_->UpdateAudioData(mic.data(), 1280, 0), 0);
  Barrier();
  EXPECT_GT(Events().Count(ConvEvent::kUserBinary), 0);
  EXPECT_GT(Events().Count(ConvEvent::kSoundLevel), 0);
  EXPECT_EQ(engine_->UpdateResponseData("{\"type\":\"t\",\"text\":\"x\"}"), 0);
  EXPECT_EQ(engine_->Disconnect(), 0);
  EXPECT_EQ(engine_->Uninitialize(), 0);
  EXPECT_EQ(Events().Count(ConvEvent::kConversationCompleted), 1);
}

}  // namespace
}  // namespace convsdk
