/*
 * Checks how the bridge translates core events for its delegate and how it gives up its core
 * object. The mapping tests hand events built by the test straight to the static callbacks, so
 * they need no core object and each delegate call is finished when the callback returns. The
 * fixture tests connect a real core object, whose reports come from other threads, so they wait on
 * the recording delegate and on the process's thread count. Release is tried from the test thread,
 * from inside a core callback, and while another object's connect blocks it. Gates fix the order
 * of the threads in the last two cases.
 */
#include "Source/Libs/Headers/NativeConversation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/conversation.h"
#include "core/event/conv_event.h"
#include "core/runtime/log.h"
#include "tests/support/core/agent_messages.h"
#include "tests/support/core/event_log.h"
#include "tests/support/core/fake_aec.h"
#include "tests/support/core/seams.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace {

using convsdk::ConvEvent;
using Operation = NativeConversationSdkDelegate::Operation;
using namespace std::chrono_literals;

const std::set<Operation> kAllOperations = {
    Operation::kEvent,        Operation::kRequest,  Operation::kConnectionChanged,
    Operation::kStateChanged, Operation::kDataSend, Operation::kSoundLevel,
    Operation::kEventTrack,
};

// One delegate call as the test sees it.
struct Call {
  // Says which callback made the record and so how to read the other fields; fields which that
  // callback does not fill keep their defaults.
  std::string operation;
  int64_t number = 0;  // event or request type, state, level, or byte count
  // The status code of an event, but the sound level of a data call, whose number field already
  // holds the byte count.
  int32_t status = 0;
  std::string text;  // result or request text
  std::string error;
  std::string dialog;
  bool terminate = false;
  std::vector<uint8_t> bytes;
  int32_t rate = 0;
  int32_t channel = 0;
  float db = 0;
};

// Records every operation it implements, from whichever thread it comes.
class RecordingDelegate : public NativeConversationSdkDelegate {
 public:
  explicit RecordingDelegate(std::set<Operation> operations = kAllOperations)
      : operations_(std::move(operations)) {}

  // The bridge asks this before each report, so an operation left out of the set is dropped there
  // and leaves no record here.
  bool implements(Operation operation) const override { return operations_.count(operation) > 0; }
  // Copies the texts into strings because the pointers are valid only during the call. Assigning
  // them directly relies on the delegate contract that an absent text is empty and never null.
  void onConvEventCallback(ConvEventType event, int32_t statusCode, const char* errMsg,
                           const char* result, const char* taskId, const char* dialogId,
                           bool terminate) override {
    (void)taskId;
    Call c;
    c.operation = "event";
    c.number = event;
    c.status = statusCode;
    c.error = errMsg;
    c.text = result;
    c.dialog = dialogId;
    c.terminate = terminate;
    add(c);
  }
  void onConvRequestCallback(ConvEventType type, const char* request, const char*,
                             const char*) override {
    Call c;
    c.operation = "request";
    c.number = type;
    c.text = request;
    add(c);
  }
  void onConvConnectionChangedCallback(int32_t connected) override {
    Call c;
    c.operation = "connection";
    c.number = connected;
    add(c);
  }
  void onConvStateChangedCallback(int32_t state) override {
    Call c;
    c.operation = "state";
    c.number = state;
    add(c);
    // Runs after add() has released the mutex, so a hook that blocks here does not stop another
    // thread from reading the recorded calls. It still runs within the core's callback.
    if (onState) onState(state);
  }
  int32_t onConvDataSendCallback(uint8_t* data, int32_t length, int32_t sampleRate, int32_t level,
                                 int32_t channelSelect) override {
    Call c;
    c.operation = "data";
    c.number = length;
    // The bytes belong to the event and are gone after the call, so they are copied out.
    c.bytes.assign(data, data + length);
    c.rate = sampleRate;
    c.status = level;
    c.channel = channelSelect;
    add(c);
    return 0;
  }
  void onConvSoundLevelCallback(int32_t level, float db) override {
    Call c;
    c.operation = "level";
    c.number = level;
    c.db = db;
    add(c);
  }
  void onConvEventTrackCallback(int32_t level, const char* log) override {
    (void)level;
    (void)log;
    // Log lines are only counted. They can come from several threads while the core holds its
    // logging lock, so an atomic counter is used instead of the mutex and the call list.
    log_lines_.fetch_add(1);
  }

  // Returns a copy, so a test can examine it while other threads go on recording.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Empties the call list but leaves the log line count as it is.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  int logLines() const { return log_lines_.load(); }
  // Waits (bounded) until a call of `operation` with `number` has come.
  bool waitFor(const std::string& operation, int64_t number) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait and looks through the whole list, so a call
    // that came before waitFor() also counts. After 20 seconds without a match the result is
    // false.
    return cond_.wait_for(lock, 20s, [&] {
      for (const Call& c : calls_) {
        if (c.operation == operation && c.number == number) return true;
      }
      return false;
    });
  }

  // Runs inside the state operation.
  std::function<void(int32_t)> onState;

 private:
  void add(const Call& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(c);
    cond_.notify_all();
  }

  // Never changes after construction, so implements() can read it from different threads without
  // the lock.
  const std::set<Operation> operations_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Call> calls_;
  std::atomic<int> log_lines_{0};
};

// The cast also admits numbers without an enumerator, such as 99, which the mapping must report as
// -1.
ConvEvent eventOfType(int type) { return ConvEvent(static_cast<ConvEvent::ConvEventType>(type)); }

// An RTCMessage whose sub type is `subType`.
ConvEvent requestOfSubType(int subType) {
  ConvEvent event(static_cast<ConvEvent::ConvEventType>(subType));
  // The constructor's number stays behind as the sub type while the main type is replaced. With
  // 21, the bridge sees an RTCMessage of sub type 21 and reports 21 - 7 = 14.
  event.SetMsgType(ConvEvent::kRTCMessage);
  return event;
}

// Enters the bridge the way the core does, through the static callback with a target as user data,
// but on the calling thread.
void deliver(ConvEvent& event, NativeConversationCallbackTarget& target) {
  NativeConversation::conversationListenerOnMessage(&event, &target);
}

struct MappingCase {
  const char* name;
  std::function<ConvEvent()> make;
  const char* operation;  // empty: no call at all
  int64_t number;
};

// Core types are written as plain numbers, so a renumbered core enumerator makes a case fail
// instead of moving along with it. Types 0 and 2 become 2 and 1, which shows the swap of failed
// and started. Request sub types 21 and 29 are the ends of the accepted range and give 14 and 22;
// 20 and 30 lie just outside it and give -1.
const std::vector<MappingCase>& mappingCases() {
  static const std::vector<MappingCase> cases = {
      {"failed", [] { return eventOfType(0); }, "event", 2},
      {"unnamed type 1", [] { return eventOfType(1); }, "event", 0},
      {"started", [] { return eventOfType(2); }, "event", 1},
      {"completed", [] { return eventOfType(3); }, "event", 3},
      {"sentence begin", [] { return eventOfType(4); }, "event", 6},
      {"sentence end", [] { return eventOfType(5); }, "event", 7},
      {"data output started", [] { return eventOfType(6); }, "event", 4},
      {"data output completed", [] { return eventOfType(7); }, "event", 5},
      {"request accepted", [] { return eventOfType(11); }, "event", 8},
      {"request denied", [] { return eventOfType(12); }, "event", 9},
      {"voice request accepted", [] { return eventOfType(13); }, "event", 10},
      {"voice request denied", [] { return eventOfType(14); }, "event", 11},
      {"speech content", [] { return eventOfType(17); }, "event", 12},
      {"responding content", [] { return eventOfType(18); }, "event", 13},
      {"request type as main type", [] { return eventOfType(21); }, "event", -1},
      {"unknown type", [] { return eventOfType(99); }, "event", -1},
      {"Start request", [] { return requestOfSubType(21); }, "request", 14},
      {"RequestToRespond request", [] { return requestOfSubType(26); }, "request", 19},
      {"AvatarStateChanged request", [] { return requestOfSubType(29); }, "request", 22},
      {"RTCMessage sub type 20", [] { return requestOfSubType(20); }, "request", -1},
      {"RTCMessage sub type 30", [] { return requestOfSubType(30); }, "request", -1},
      {"binary", [] { return eventOfType(8); }, "", 0},
      {"sound level", [] { return ConvEvent(-20.5f, 37, ""); }, "level", 37},
      {"dialog state", [] { return ConvEvent(convsdk::test::DialogStateMessage("Thinking")); },
       "state", 3},
      {"disconnected", [] { return eventOfType(15); }, "connection", 0},
      {"connected", [] { return eventOfType(16); }, "connection", 1},
      {"processed audio",
       [] {
         // Four bytes, so the expected number of the data call is 4.
         return ConvEvent(std::vector<uint8_t>{1, 2, 3, 4}, ConvEvent::kUserBinary, 16000, 1);
       },
       "data", 4},
  };
  return cases;
}

TEST(NativeConversationTest, CoreEventsReachTheirOperationWithTheBridgesNumbers) {
  auto bridge = NativeConversation::create();
  auto delegate = std::make_shared<RecordingDelegate>();
  bridge->setDelegate(delegate);
  // Holds the bridge weakly, like the target that create_conversation() makes, so the local shared
  // pointer is what keeps the bridge alive.
  NativeConversationCallbackTarget target(bridge);

  for (const MappingCase& c : mappingCases()) {
    // Without this, the size check below would also count the calls of earlier cases.
    delegate->clear();
    ConvEvent event = c.make();
    deliver(event, target);
    const std::vector<Call> calls = delegate->calls();
    if (std::string(c.operation).empty()) {
      EXPECT_TRUE(calls.empty()) << c.name;
      continue;
    }
    // Exactly one call shows that an event is not reported through two operations. Being fatal,
    // the check also guards the indexing that follows.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].operation, c.operation) << c.name;
    EXPECT_EQ(calls[0].number, c.number) << c.name;
  }
}

TEST(NativeConversationTest, EventArgumentsArePassedAsTheCoreHoldsThem) {
  auto bridge = NativeConversation::create();
  auto delegate = std::make_shared<RecordingDelegate>();
  bridge->setDelegate(delegate);
  NativeConversationCallbackTarget target(bridge);

  // One message carries the code, the error text, the terminate flag and the dialog id, so each
  // can be traced to its own argument of the event callback.
  const std::string failure = convsdk::test::AgentMessage(
      "TaskFailed", R"({"error_code":40030000,"error_message":"boom","terminate":true})",
      R"(,"dialog_id":"d-1")");
  ConvEvent failed(failure, "task-1");
  deliver(failed, target);
  ConvEvent level(-20.5f, 37, "");
  deliver(level, target);
  ConvEvent audio(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}, ConvEvent::kUserBinary, 0, 1);
  deliver(audio, target);
  ConvEvent start(convsdk::test::AgentMessage("Start"));
  deliver(start, target);

  const std::vector<Call> calls = delegate->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].number, kConvEventConversationFailed);
  EXPECT_EQ(calls[0].status, 40030000);
  EXPECT_EQ(calls[0].error, "boom");
  // The result text is the whole agent message, not a part taken from it.
  EXPECT_EQ(calls[0].text, failure);
  EXPECT_EQ(calls[0].dialog, "d-1");
  EXPECT_TRUE(calls[0].terminate);
  // -20.5 has an exact binary form, so comparing the floats for equality is sound.
  EXPECT_EQ(calls[1].db, -20.5f);
  EXPECT_EQ(calls[2].bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(calls[2].rate, 16000);  // a rate of 0 is the default rate
  EXPECT_EQ(calls[2].channel, 1);
  EXPECT_EQ(calls[3].number, kConvRequestStart);
  EXPECT_EQ(calls[3].text, convsdk::test::AgentMessage("Start"));
}

TEST(NativeConversationTest, MissingOperationsAndAGoneDelegateDropTheirReports) {
  auto bridge = NativeConversation::create();
  auto onlyState =
      std::make_shared<RecordingDelegate>(std::set<Operation>{Operation::kStateChanged});
  bridge->setDelegate(onlyState);
  NativeConversationCallbackTarget target(bridge);
  for (const MappingCase& c : mappingCases()) {
    ConvEvent event = c.make();
    deliver(event, target);
  }
  NativeConversation::eventTrackListenerOnMessage(convsdk::kConvLogLevelInfo, "line", &target);
  const std::vector<Call> calls = onlyState->calls();
  // The table has one dialog state case. The other events reach delegateFor(), which finds their
  // operation not implemented, or are binary and end before it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "state");
  EXPECT_EQ(onlyState->logLines(), 0);

  // A delegate that is gone, and a target whose bridge is gone.
  {
    auto gone = std::make_shared<RecordingDelegate>();
    // The bridge keeps a weak reference, so this delegate dies at the closing brace and delegate()
    // then gives null.
    bridge->setDelegate(gone);
  }
  EXPECT_EQ(bridge->delegate(), nullptr);
  ConvEvent state = eventOfType(10);
  deliver(state, target);
  // Drops the last owner. The target itself stays valid on the stack, but its weak reference has
  // expired, so both callbacks below end without looking for a delegate.
  bridge.reset();
  deliver(state, target);
  NativeConversation::eventTrackListenerOnMessage(convsdk::kConvLogLevelInfo, "line", &target);
  // Null user data ends the callback before the event is read. These last deliveries have no
  // expectation of their own; they pass by returning normally.
  NativeConversation::conversationListenerOnMessage(&state, nullptr);
}

TEST(NativeConversationTest, WithoutCoreObjectEveryOperationAnswers57AndCreationHappensOnce) {
  auto bridge = NativeConversation::create();
  const uint8_t pcm[4] = {1, 2, 3, 4};
  const std::vector<std::pair<const char*, std::function<int32_t()>>> operations = {
      {"connect", [&] { return bridge->connect("{}"); }},
      {"disconnect", [&] { return bridge->disconnect(); }},
      {"interrupt", [&] { return bridge->interrupt(); }},
      {"send_audio_data", [&] { return bridge->send_audio_data(pcm, 4); }},
      {"send_ref_data", [&] { return bridge->send_ref_data(pcm, 4); }},
      {"send_response_data", [&] { return bridge->send_response_data("{}"); }},
      {"update_message", [&] { return bridge->update_message("{}"); }},
      {"get_response", [&] { return bridge->get_response("{}"); }},
      {"set_action", [&] { return bridge->set_action(0); }},
      {"get_state", [&] { return bridge->get_state(0); }},
      {"destroy_conversation", [&] { return bridge->destroy_conversation(); }},
  };
  // These answers come from the bridge itself, as there is no core object to ask.
  for (const auto& op : operations) EXPECT_EQ(op.second(), 57) << op.first;
  EXPECT_EQ(bridge->conv_sdk(), nullptr);

  EXPECT_EQ(bridge->create_conversation(), 0);
  void* first = bridge->conv_sdk();
  ASSERT_NE(first, nullptr);
  // A second creation returns early and keeps the existing object, hence the same pointer below.
  EXPECT_EQ(bridge->create_conversation(), 0);
  EXPECT_EQ(bridge->conv_sdk(), first);
  // The core answers now: no engine yet, so the calls are skipped.
  EXPECT_EQ(bridge->disconnect(), 0);
  // The bridge passes the null pointer on unchecked, so 53 is the core's own answer and not the
  // bridge's 57.
  EXPECT_EQ(bridge->send_audio_data(nullptr, 4), 53);

  EXPECT_EQ(bridge->destroy_conversation(), 0);
  EXPECT_EQ(bridge->conv_sdk(), nullptr);
  // The first destroy cleared the pointer, so a repeated one is answered like a bridge that never
  // had a core object.
  EXPECT_EQ(bridge->destroy_conversation(), 57);
  EXPECT_EQ(bridge->get_response("{}"), 57);
  EXPECT_EQ(NativeConversation::get_instance(), NativeConversation::get_instance());
}

// A bridge whose core object is connected with the front end's own echo
// canceller and the build's model.
class ConnectedBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the test makes a core object, so threads still running above this number at the
    // end belong to the conversation or its destruction.
    baseline_ = convsdk::test::BaselineThreadCount();
    ASSERT_TRUE(dir_.CopyIn(CONVSDK_RESOURCES_DIR "/mindaes.bin", "mindaes.bin"));
    bridge_->setDelegate(delegate_);
  }
  void TearDown() override {
    // Does nothing if the test has already released the bridge; otherwise it destroys the core
    // object here. The thread count is polled because threads may need a moment to end.
    bridge_.reset();
    EXPECT_EQ(convsdk::test::WaitThreadCount(baseline_), baseline_);
  }

  // Brings the bridge to a running conversation: create, connect, then feed in the agent's started
  // message as if it had arrived from the service. Returns void because the fatal assertions
  // require it.
  void connectAndStart() {
    ASSERT_EQ(bridge_->create_conversation(), 0);
    const std::string config = R"({"mode":"duplex","log_level":"error","workspace":")" +
                               dir_.path() + R"(","debug_path":")" + dir_.path() + R"("})";
    ASSERT_EQ(bridge_->connect(config.c_str()), 0);
    ASSERT_EQ(bridge_->get_response(convsdk::test::StartedMessage("bridge-dialog").c_str()), 0);
    // The event is reported from a core thread, so a return of 0 from get_response() does not yet
    // mean that the delegate has seen it.
    ASSERT_TRUE(delegate_->waitFor("event", kConvEventConversationStarted));
  }

  int baseline_ = 0;
  // Declared before the bridge and so destroyed after it, which keeps the workspace in place as
  // long as the bridge may use it.
  convsdk::test::TempDir dir_{"native_conversation"};
  std::shared_ptr<NativeConversation> bridge_ = NativeConversation::create();
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

// The release destroys the core object (which stops the conversation and
// raises its last events) without any of them reaching the delegate, and
// the core's process-wide log callback reaches nobody afterwards.
TEST_F(ConnectedBridgeTest, ReleaseReachesNobody) {
  connectAndStart();
  EXPECT_GT(delegate_->logLines(), 0);  // the host log stream came through
  const size_t before = delegate_->calls().size();
  const int linesBefore = delegate_->logLines();

  // The fixture holds the sole reference and this thread is outside any callback, so the
  // destructor destroys the core object right here and not on the reaper's thread.
  bridge_.reset();
  EXPECT_EQ(convsdk::test::WaitThreadCount(baseline_), baseline_);
  // The core's logger still calls back with the target kept for the process. That target's bridge
  // is gone, so the line must not raise the count.
  convsdk::logsdk::Log::i("BridgeTest", __LINE__, "a core line after the release");
  EXPECT_EQ(delegate_->calls().size(), before);
  EXPECT_EQ(delegate_->logLines(), linesBefore);
}

// Released on the core's engine thread (the delegate drops the last owner
// inside a state report): the core object is destroyed from another thread,
// and the conversation's threads all end.
TEST_F(ConnectedBridgeTest, ReleaseInsideACoreCallbackDestroysTheCoreElsewhere) {
  connectAndStart();
  convsdk::test::Gate gate;
  // A second owner, so that resetting the fixture's reference does not yet release the bridge.
  std::shared_ptr<NativeConversation> held = bridge_;
  std::atomic<bool> dropped{false};
  delegate_->onState = [&](int32_t) {
    // Holds the core's thread inside the callback until the test has given up its own reference.
    gate.WaitOpen();
    // The running callback still has a reference of its own, so the destructor runs when that
    // callback unwinds. The callback depth is still above zero then, which sends the destruction
    // to the reaper's thread.
    held.reset();
    dropped = true;
  };
  ASSERT_EQ(bridge_->get_response(convsdk::test::DialogStateMessage("Listening").c_str()), 0);
  // Ensures the hook is running before the reference is dropped. Otherwise the timing of the
  // release would depend on the scheduler.
  gate.WaitEntered();
  bridge_.reset();  // the delegate's copy is now the last one
  gate.Open();
  // Also waits for the reaper's thread, which ends once its queue is empty. The hook refers to
  // locals of this test, so they must outlive it.
  EXPECT_EQ(convsdk::test::WaitThreadCount(baseline_), baseline_);
  EXPECT_TRUE(dropped.load());
}

// While a connect of another core object runs, the core refuses to destroy
// (66): the release waits it out and destroys afterwards.
TEST(NativeConversationReleaseTest, ReleaseRetriesWhileAnotherConnectRuns) {
  convsdk::logsdk::LogCapture capture;
  convsdk::test::FakeAecState aec;
  convsdk::test::Gate gate;
  // Made directly on the core, without a bridge: the refusal depends on a connect anywhere in the
  // process, not on the object being destroyed.
  convsdk::Conversation* other = convsdk::Conversation::CreateConversation(
      &convsdk::test::EventLog::OnEventShared, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  convsdk::ConvEngineOptions options;
  options.aec_factory = convsdk::test::FakeAecFactory(&aec);
  options.command_hook = [&gate](const convsdk::EasyMessage& m) {
    // Stops the connect command halfway, which keeps the connect in progress until the gate opens.
    if (m.what == convsdk::MSG_CONV_CMD_CONNECT) gate.WaitOpen();
  };
  convsdk::TestAccess<convsdk::Conversation>::SetEngineOptions(*other, options);
  std::thread connector([other] { other->Connect("{}"); });
  // Until the command has reached the gate, a release could find no connect running and succeed at
  // the first attempt.
  gate.WaitEntered();

  auto bridge = NativeConversation::create();
  ASSERT_EQ(bridge->create_conversation(), 0);
  std::atomic<bool> released{false};
  // The destructor loops until the connect has ended. On this thread it would never return, since
  // the gate is opened further down.
  std::thread releaser([&] {
    bridge.reset();
    released = true;
  });
  // Must match the core's log text exactly, because the refusals are counted by searching the
  // captured console output for it.
  const std::string refusal =
      "Has invoked Connect() in progress, ignore this DestroyConversation().";
  auto refusals = [&] {
    const std::string text = capture.ConsoleText();
    size_t n = 0;
    for (size_t at = text.find(refusal); at != std::string::npos; at = text.find(refusal, at + 1)) {
      ++n;
    }
    return n;
  };
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // One refusal would only show the first attempt; the second proves a retry. The destructor
  // pauses 10 ms between attempts, so the 20 second limit is reached only if no retry comes.
  while (refusals() < 2 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(refusals(), 2u);  // asked again after the first refusal
  EXPECT_FALSE(released.load());

  // Opening the gate lets the connect finish, after which the release's next attempt can succeed.
  // Both threads are joined before their locals go out of scope.
  gate.Open();
  connector.join();
  releaser.join();
  EXPECT_TRUE(released.load());
  // No connect is running any more, so this object is destroyed at the first attempt.
  EXPECT_EQ(other->DestroyConversation(), 0);
}

}  // namespace
