// Engine lifecycle and command protocol: threads, waits, time-outs and the
// release of what queued commands own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/engine/conv_engine.h"
#include "core/event/conv_event.h"
#include "core/policy/conv_process_policy.h"
#include "core/runtime/easy_looper.h"
#include "core/runtime/handler_thread.h"
#include "tests/support/core/agent_messages.h"
#include "tests/support/core/event_log.h"
#include "tests/support/core/fake_aec.h"
#include "tests/support/core/seams.h"
#include "tests/support/log_capture.h"
#include "tests/support/threads.h"

namespace convsdk {
namespace {

using namespace std::chrono_literals;
using test::Gate;
using Seam = TestAccess<ConvEngine>;

test::EventLog& Events() { return test::EventLog::Shared(); }

// Blocks the engine thread without taking the command lock.
class Blocker : public EasyHandler {
 public:
  explicit Blocker(Gate* gate) : gate_(gate) {}
  void HandleMessage(EasyMessage& /*message*/) override { gate_->WaitOpen(); }

 private:
  Gate* gate_;
};

const std::string kStarted = test::StartedMessage("d1");
constexpr const char* kAvatar = "{\"type\":\"rtc\",\"from_state\":1,\"seq_id\":2,\"to_state\":3}";

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Events().Clear();
    baseline_threads_ = test::BaselineThreadCount();
    // The smallest configuration: duplex mode, no debug output.
    ASSERT_EQ(config_.UpdateConvConfig(nullptr, "{}", true), 0);
  }
  void TearDown() override {
    engine_.reset();
    EXPECT_EQ(test::WaitThreadCount(baseline_threads_), baseline_threads_);
  }

  // Makes the engine with a stand-in echo canceller; `adjust` edits the
  // options first.
  void MakeEngine(const std::function<void(ConvEngineOptions&)>& adjust = nullptr) {
    engine_.reset(new ConvEngine(&test::EventLog::OnEventShared, nullptr, nullptr));
    if (adjust) adjust(options_);
    options_.aec_factory = test::FakeAecFactory(&aec_);
    engine_->SetOptions(options_);
  }

  // A command numbered `what` that takes `delay` (longer than the limit
  // under test).
  static std::function<void(const EasyMessage&)> SlowCommand(int what,
                                                             std::chrono::milliseconds delay) {
    return [what, delay](const EasyMessage& message) {
      if (message.what == what) std::this_thread::sleep_for(delay);
    };
  }

  ConvProcessPolicy* policy() { return engine_->policy(); }

  bool ThreadsRunning() { return Seam::ThreadsRunning(*engine_); }

  // Connects and feeds the agent's Started reply; the connection is set
  // before ConversationStarted reaches the host.
  void ConnectAndStart() {
    ASSERT_EQ(engine_->Initialize(config_), 0);
    ASSERT_EQ(engine_->Connect(config_), 0);
    const int started = Events().Count(ConvEvent::kConversationStarted);
    ASSERT_EQ(engine_->GetResponse(kStarted.c_str()), 0);
    ASSERT_TRUE(Events().WaitFor(ConvEvent::kConversationStarted, started + 1));
    ASSERT_EQ(engine_->GetState(kStateTypeConnected), 1);
  }

  test::FakeAecState aec_;
  ConvConfig config_;
  ConvEngineOptions options_;
  std::unique_ptr<ConvEngine> engine_;
  int baseline_threads_ = 0;
};

TEST_F(EngineTest, EveryOperationWithoutPolicyIs57) {
  MakeEngine();
  const char pcm[4] = {0, 1, 2, 3};
  const std::vector<std::function<int32_t()>> calls = {
      [&] { return engine_->Uninitialize(); },
      [&] { return engine_->Connect(config_); },
      [&] { return engine_->Disconnect(); },
      [&] { return engine_->Interrupt("Tap"); },
      [&] { return engine_->UpdateAudioData(pcm, 4, 0); },
      [&] { return engine_->UpdateRefData(pcm, 4, 0); },
      [&] { return engine_->UpdateResponseData("{\"type\":\"a\",\"text\":\"b\"}"); },
      [&] { return engine_->GetResponse(kStarted.c_str()); },
      [&] { return engine_->SetAction(kMicStarted); },
      [&] { return engine_->GetState(kStateTypeDialog); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i](), kConvErrNotInitialized) << "call " << i;
  }
  // No policy needed: the text copy is released since no thread takes it.
  EXPECT_EQ(engine_->UpdateMessage(kAvatar), 0);
}

TEST_F(EngineTest, FullLifecycleStartsAndStopsThreeThreads) {
  logsdk::LogCapture capture;
  MakeEngine();
  ConnectAndStart();
  // Repeated steps are answered as done and change nothing.
  EXPECT_EQ(engine_->Initialize(config_), 0);
  EXPECT_TRUE(capture.ConsoleContains("Initialize has been invoked."));
  EXPECT_EQ(engine_->Connect(config_), 0);
  EXPECT_TRUE(capture.ConsoleContains("Connect has been invoked."));
  EXPECT_TRUE(Seam::EngineThread(*engine_).IsRunning());
  EXPECT_TRUE(Seam::AudioThread(*engine_).IsRunning());
  EXPECT_TRUE(Seam::PolicyThread(*engine_).IsRunning());
  EXPECT_EQ(policy()->state().conv_session_state_.load(), kStateConversationStarted);
  // The Start request went out as an RTCMessage event.
  EXPECT_FALSE(Events().OfType(ConvEvent::kRTCMessage).empty());

  EXPECT_EQ(engine_->Disconnect(), 0);
  EXPECT_EQ(engine_->Uninitialize(), 0);
  EXPECT_FALSE(ThreadsRunning());
  EXPECT_EQ(Seam::EngineLooper(*engine_), nullptr);
  EXPECT_EQ(Seam::AudioLooper(*engine_), nullptr);
  EXPECT_EQ(Seam::PolicyLooper(*engine_), nullptr);
  EXPECT_EQ(policy()->state().conv_session_state_.load(), kStateConversationIdle);
  // A second teardown finds nothing to do.
  EXPECT_EQ(engine_->Uninitialize(), 0);
}

TEST_F(EngineTest, StartUpTimeoutsFailWithEventAndRestoreState) {
  struct Case {
    const char* name;
    int what;
    std::function<void(ConvEngineTimeouts&)> limit;
    int32_t code;
    const char* error;
    const char* line;
  };
  const Case cases[] = {
      {"init", MSG_CONV_CMD_INIT, [](ConvEngineTimeouts& t) { t.init_ms = 20; }, 63,
       "Init timeout.", "wait MSG_CONV_CMD_INIT timeout"},
      {"init zero", -1, [](ConvEngineTimeouts& t) { t.init_ms = 0; }, 63, "Init timeout.",
       "wait MSG_CONV_CMD_INIT timeout"},
      {"connect", MSG_CONV_CMD_CONNECT, [](ConvEngineTimeouts& t) { t.connect_ms = 20; }, 51,
       "Connection timeout", "wait MSG_CONV_CMD_CONNECT timeout"},
      {"start", MSG_CONV_CMD_START, [](ConvEngineTimeouts& t) { t.start_ms = 20; }, 51,
       "Start timeout", "wait MSG_CONV_CMD_START timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logsdk::LogCapture capture;
    Events().Clear();
    MakeEngine([&](ConvEngineOptions& o) {
      o = ConvEngineOptions();
      c.limit(o.timeouts);
      o.command_hook = SlowCommand(c.what, 150ms);
    });
    int32_t ret = engine_->Initialize(config_);
    int32_t state_before = -1;
    if (c.what != MSG_CONV_CMD_INIT && c.what != -1) {
      ASSERT_EQ(ret, 0);
      // Connecting from Idle; the START case fails after CONNECT set 2.
      state_before = c.what == MSG_CONV_CMD_START ? kStateConversationConnected
                                                  : policy()->state().conv_session_state_.load();
      ret = engine_->Connect(config_);
    }
    EXPECT_EQ(ret, c.code);
    EXPECT_TRUE(capture.ConsoleContains(c.line));
    EXPECT_TRUE(capture.ConsoleContains(
        "Initialize with state(kStateConversationIdle) and dialog(Idle) -->>"));
    if (state_before >= 0) {
      EXPECT_TRUE(capture.ConsoleContains(
          "Connect with state(kStateConversationIdle) and dialog(Idle) -->>"));
    }
    auto failed = Events().EntriesOfType(ConvEvent::kConversationFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].error(), c.error);
    EXPECT_EQ(failed[0].status(), c.code);
    if (state_before >= 0) {
      EXPECT_EQ(policy()->state().conv_session_state_.load(), state_before);
    }
    // Teardown after a failed start-up ends every thread it started, even
    // though the session state says Idle.
    EXPECT_EQ(engine_->Uninitialize(), 0);
    EXPECT_FALSE(ThreadsRunning());
    engine_.reset();
  }
}

TEST_F(EngineTest, DestroyWithoutUninitializeJoinsThreads) {
  MakeEngine();
  ConnectAndStart();
  Events().Clear();
  engine_.reset();
  EXPECT_EQ(test::WaitThreadCount(baseline_threads_), baseline_threads_);
  // The destruction ran the engine's release: the open dialog got its Stop.
  EXPECT_EQ(1, Events().Count(ConvEvent::kStop));
}

// A waiter on the shared condition gets its own command's result, not the
// result of another command that finished while it waited.
TEST_F(EngineTest, WaiterOnSharedConditionGetsItsOwnResult) {
  MakeEngine();
  ASSERT_EQ(engine_->Initialize(config_), 0);
  Gate gate;
  auto blocker = std::make_shared<Blocker>(&gate);
  Seam::EngineLooper(*engine_)->SendMessage(blocker, EasyMessage(0));
  gate.WaitEntered();
  // Queued first: the avatar report succeeds (0) without a connection.
  ASSERT_EQ(engine_->UpdateMessage(kAvatar), 0);
  std::atomic<int32_t> respond{-100};
  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    waiter_tid = test::CurrentThreadId();
    respond = engine_->UpdateResponseData("{\"type\":\"Answer\",\"text\":\"hello\"}");
  });
  // The waiter blocks only once its command is posted: both commands are
  // queued behind the blocker before it is released.
  while (waiter_tid.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(test::WaitUntilBlocked(waiter_tid.load()));
  ASSERT_EQ(Seam::EngineLooper(*engine_)->MessageCount(), 2u);
  gate.Open();
  waiter.join();
  // Request-to-respond needs a connected dialog: 51 is its own result.
  EXPECT_EQ(respond.load(), kConvErrTimeout);
  EXPECT_EQ(engine_->Uninitialize(), 0);
}

// A thread that has ended by itself (here: a handler threw) while its
// looper is still held still gets the quit protocol at teardown: no one
// takes the release message, the wait runs to its limit and is reported.
TEST_F(EngineTest, TeardownRunsTheQuitProtocolForThreadsThatEnded) {
  struct Thrower : EasyHandler {
    void HandleMessage(EasyMessage& /*message*/) override { throw std::runtime_error("gone"); }
  };
  logsdk::LogCapture log;
  log.InstallHost(kConvLogLevelVerbose);
  MakeEngine([](ConvEngineOptions& o) {
    o.timeouts.audio_release_ms = 20;
    o.timeouts.policy_release_ms = 20;
  });
  ASSERT_EQ(engine_->Initialize(config_), 0);
  auto thrower = std::make_shared<Thrower>();
  Seam::AudioLooper(*engine_)->SendMessage(thrower, EasyMessage(0));
  Seam::PolicyLooper(*engine_)->SendMessage(thrower, EasyMessage(0));
  Seam::AudioThread(*engine_).Join();
  Seam::PolicyThread(*engine_).Join();
  ASSERT_NE(Seam::AudioLooper(*engine_), nullptr);
  ASSERT_NE(Seam::PolicyLooper(*engine_), nullptr);

  EXPECT_EQ(engine_->Uninitialize(), 0);
  EXPECT_TRUE(log.HostContains("wait audio process thread release timeout"));
  EXPECT_TRUE(log.HostContains("wait conv policy thread release timeout"));
  EXPECT_EQ(Seam::AudioLooper(*engine_), nullptr);
  EXPECT_EQ(Seam::PolicyLooper(*engine_), nullptr);
}

TEST_F(EngineTest, TimeoutsAfterStartUpAreReportedAsTimeouts) {
  struct Case {
    const char* name;
    int what;
    std::function<void(ConvEngineTimeouts&)> limit;
    std::function<int32_t(ConvEngine&)> call;
    int32_t dialog_state;  // one in which the operation may run
    const char* done;      // logged when the operation goes on after the time-out
  };
  const Case cases[] = {
      {"disconnect", MSG_CONV_CMD_STOP, [](ConvEngineTimeouts& t) { t.stop_ms = 20; },
       [](ConvEngine& e) { return e.Disconnect(); }, kConvDialogIdle, "Disconnect done"},
      {"interrupt", MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK,
       [](ConvEngineTimeouts& t) { t.interrupt_ms = 20; },
       [](ConvEngine& e) { return e.Interrupt("Tap"); }, kConvDialogResponding, nullptr},
      {"request to respond", MSG_CONV_CMD_REQUEST_TO_RESPOND,
       [](ConvEngineTimeouts& t) { t.request_to_respond_ms = 20; },
       [](ConvEngine& e) { return e.UpdateResponseData("{\"type\":\"a\",\"text\":\"b\"}"); },
       kConvDialogIdle, nullptr},
  };
  logsdk::LogCapture log;
  log.InstallHost(kConvLogLevelVerbose);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeEngine([&](ConvEngineOptions& o) {
      o = ConvEngineOptions();
      c.limit(o.timeouts);
      o.command_hook = SlowCommand(c.what, 150ms);
    });
    ConnectAndStart();
    policy()->state().dialog_state_ = c.dialog_state;
    log.ClearHost();
    EXPECT_EQ(c.call(*engine_), kConvErrTimeout);
    if (c.done != nullptr) {
      EXPECT_TRUE(log.HostContains(c.done));
    }
    EXPECT_EQ(engine_->Uninitialize(), 0);
    engine_.reset();
  }
}

// A connect repeated while microphone audio is still being framed hands the
// audio side a new copy of its settings: the audio thread and the echo
// canceller's output never read the configuration the connect assigns (the
// thread sanitizer build checks). The host's calls come from one thread, as
// the entry object serialises them.
TEST_F(EngineTest, RepeatedConnectWhileAudioFlows) {
  aec_.echo = true;
  MakeEngine();
  ASSERT_EQ(engine_->Initialize(config_), 0);
  ASSERT_EQ(engine_->Connect(config_), 0);
  ConvConfig other;
  ASSERT_EQ(other.UpdateConvConfig(nullptr, "{\"channel_select\":0}", true), 0);
  const std::vector<char> pcm = test::Ramp(640);
  for (int i = 0; i < 10; ++i) {
    policy()->state().dialog_state_ = kConvDialogListening;
    for (int k = 0; k < 5; ++k) ASSERT_EQ(engine_->UpdateAudioData(pcm.data(), 640, 0), 0);
    EXPECT_EQ(engine_->Connect(i % 2 ? config_ : other), 0);
  }
  // Frames keep coming back after the last connect.
  policy()->state().dialog_state_ = kConvDialogListening;
  const int frames = Events().Count(ConvEvent::kUserBinary);
  ASSERT_EQ(engine_->UpdateAudioData(pcm.data(), 640, 0), 0);
  EXPECT_TRUE(Events().WaitFor(ConvEvent::kUserBinary, frames + 1));
  EXPECT_EQ(engine_->Uninitialize(), 0);
}

TEST_F(EngineTest, InterruptDeniedOrNothingToInterrupt) {
  MakeEngine();
  ConnectAndStart();
  policy()->state().dialog_state_ = kConvDialogResponding;
  policy()->state().interruption_policy_ = kInterruptionPolicyDeny;
  Events().Clear();
  EXPECT_EQ(engine_->Interrupt("Tap"), kConvErrInterruptDenied);
  EXPECT_EQ(Events().OfType(ConvEvent::kRequestDenied).size(), 1u);

  policy()->state().is_connected_ = 0;
  policy()->state().is_failed_ = true;
  const int32_t state = policy()->state().conv_session_state_;
  EXPECT_EQ(engine_->Interrupt("Tap"), 0);
  EXPECT_EQ(policy()->state().conv_session_state_.load(), state);  // nothing was sent
  EXPECT_EQ(engine_->Uninitialize(), 0);
}

TEST_F(EngineTest, UpdateMessageForms) {
  logsdk::LogCapture log;
  log.InstallHost(kConvLogLevelVerbose);
  MakeEngine();
  ASSERT_EQ(engine_->Initialize(config_), 0);
  constexpr const char* kUnsupported = "unsupported json parameters";
  constexpr const char* kIllegal = "illegal json parameters";
  constexpr const char* kNoAvatar = "cannot parse and generate request of avatar.";
  constexpr const char* kFormat = "wrong json format";
  struct Case {
    const char* json;
    int32_t code;
    const char* error;  // the error logged for a refused message
  };
  const Case cases[] = {
      {"{\"type\":\"update_info\"}", 53, kUnsupported},
      {"{\"header\":{\"name\":\"Stop\"}}", 53, "Invalid name of request in UpdateMessage."},
      {kAvatar, 0, nullptr},
      {"{\"header\":{\"name\":\"AvatarStateChanged\"},\"payload\":{\"from_state\":1,"
       "\"seq_id\":2,\"to_state\":3}}",
       0, nullptr},
      {"{\"type\":\"update_dax_parameters\",\"dialog_attributes\":{\"a\":1}}", 0, nullptr},
      {"{\"type\":\"update_custom_dax_parameters\",\"dax_rule\":{}}", 0, nullptr},
      // Avatar reports that yield no request get the command's answer.
      {"{\"type\":\"rtc\"}", 53, kNoAvatar},
      {"{\"type\":\"rtc\",\"from_state\":1,\"seq_id\":\"2\",\"to_state\":3}", 53, kNoAvatar},
      {"{\"header\":{\"name\":\"AvatarStateChanged\"},\"payload\":{\"seq_id\":2}}", 53, kNoAvatar},
      {"{\"type\":\"\"}", 53, kIllegal},
      {"{}", 53, kIllegal},
      // null is JSON without members.
      {"null", 53, kIllegal},
      {"[1,2]", 53, kFormat},
      {"not json", 53, kFormat},
      {"{\"type\":\"rtc\",\"from_state\":1,\"seq_id\":2,\"to_state\":3,}", 53, kFormat},
      {nullptr, 53, kFormat},
  };
  for (const Case& c : cases) {
    const char* name = c.json ? c.json : "(null)";
    log.ClearHost();
    EXPECT_EQ(engine_->UpdateMessage(c.json), c.code) << name;
    if (c.error != nullptr) {
      EXPECT_TRUE(log.HostContains(c.error)) << name;
    }
  }
  EXPECT_EQ(engine_->Uninitialize(), 0);
  // After the engine thread has ended the copy is released at once.
  EXPECT_EQ(engine_->UpdateMessage(kAvatar), 0);
}

TEST_F(EngineTest, TextCopiesOfRemovedCommandsAreReleased) {
  MakeEngine();
  ASSERT_EQ(engine_->Initialize(config_), 0);
  Gate gate;
  auto blocker = std::make_shared<Blocker>(&gate);
  Seam::EngineLooper(*engine_)->SendMessage(blocker, EasyMessage(0));
  gate.WaitEntered();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(engine_->UpdateMessage(kAvatar), 0);
  ASSERT_EQ(engine_->GetResponse(kStarted.c_str()), 0);
  // The blocker is released once the teardown waits for its DESTROY.
  const pid_t main_tid = test::CurrentThreadId();
  std::thread opener([&] {
    test::WaitUntilBlocked(main_tid);
    gate.Open();
  });
  // Removes the four queued commands (their copies freed), then DESTROY.
  EXPECT_EQ(engine_->Uninitialize(), 0);
  opener.join();
  EXPECT_FALSE(ThreadsRunning());
}

TEST_F(EngineTest, ActionsAndStateSelectors) {
  MakeEngine();
  ASSERT_EQ(engine_->Initialize(config_), 0);
  EXPECT_EQ(engine_->SetAction(static_cast<ConvAction>(14)), kConvErrInvalidAction);
  EXPECT_EQ(engine_->GetState(static_cast<StateType>(6)), kConvErrInvalidStateType);
  EXPECT_EQ(engine_->SetAction(kMicStarted), 0);
  EXPECT_EQ(engine_->GetState(kStateTypeMicAction), kMicStarted);
  EXPECT_EQ(engine_->SetAction(kAppEnterBackground), 0);
  EXPECT_EQ(engine_->GetState(kStateTypeAppAction), kAppEnterBackground);
  EXPECT_EQ(engine_->SetAction(kEnableVoiceInterruption), 0);
  EXPECT_TRUE(policy()->state().enable_voice_interrupt_future.load());
  EXPECT_TRUE(policy()->state().aec_reset_pending_.load());
  EXPECT_EQ(engine_->GetState(kStateTypeInterruptionPolicy), kInterruptionPolicyAsk);
  EXPECT_EQ(engine_->Uninitialize(), 0);

  // Push-to-talk ignores the voice-interruption switches.
  ConvConfig p2t;
  ASSERT_EQ(p2t.UpdateConvConfig(nullptr, "{\"mode\":\"push2talk\"}", true), 0);
  MakeEngine();
  ASSERT_EQ(engine_->Initialize(p2t), 0);
  EXPECT_EQ(engine_->SetAction(kEnableVoiceInterruption), 0);
  EXPECT_FALSE(policy()->state().enable_voice_interrupt_future.load());
  EXPECT_FALSE(policy()->state().aec_reset_pending_.load());
  EXPECT_EQ(engine_->Uninitialize(), 0);
}

}  // namespace
}  // namespace convsdk
