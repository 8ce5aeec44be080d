/*
 * Checks the dialog request channel without an engine or a policy, by recording what leaves it on
 * each of its two routes. FakeHost collects requests sent directly and supplies the connection
 * state and ids; ListenerLog collects what the listener receives. The fixture wires both to one
 * channel and captures the log, and tests call Init() before using that channel. Tests then
 * compare return codes, session state, log lines and the parsed JSON of the recorded events, and
 * often check that the other route stayed empty.
 */
#include "core/request/dax_audio_conv.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/conv_types.h"
#include "tests/support/log_capture.h"

namespace convsdk {
namespace {

// Stands in for the engine and its dialog policy.
class FakeHost : public DaxAudioConvHost {
 public:
  int32_t DaxConnectionState() override { return connection_state.load(); }
  std::string DaxTaskId() override { return task_id; }
  std::string DaxDialogId() override { return dialog_id; }
  // The channel calls this with its own mutex held, so calling a locking channel method from here
  // would deadlock. The event is copied because the channel passes a local object.
  void DaxCallbackEventToUser(const ConvEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex);
    direct.push_back(event);
  }
  std::vector<ConvEvent> Direct() {
    std::lock_guard<std::mutex> lock(mutex);
    return direct;
  }

  // Starts disconnected, so a test has to set 1 before any request that checks the connection can
  // succeed.
  std::atomic<int32_t> connection_state{0};
  std::string task_id = "task-1";
  std::string dialog_id = "dialog-1";
  std::mutex mutex;
  std::vector<ConvEvent> direct;
};

// Collects what reaches the listener route.
struct ListenerLog {
  std::mutex mutex;
  std::vector<ConvEvent> events;
  // Optional reaction inside the listener (as the policy's pipeline may
  // send a request while it handles an agent event).
  DaxAudioConv* channel = nullptr;
  // Counts only the sends that returned 0 from inside the callback.
  std::atomic<int> sent_from_listener{0};

  // Copies the event, which is valid only during the call, and then optionally sends a request
  // from inside the callback.
  static void OnMessage(ConvEvent* event, void* user) {
    auto* self = static_cast<ListenerLog*>(user);
    {
      // The scope ends before the channel is called, so this mutex is never held while a request
      // is being sent.
      std::lock_guard<std::mutex> lock(self->mutex);
      self->events.push_back(*event);
    }
    // State 1 is what the agent's "Listening" parses to, so other events, such as Started, trigger
    // no send.
    if (self->channel != nullptr && event->GetMsgType() == ConvEvent::kDialogStateChanged &&
        event->GetDialogStateChanged() == 1) {
      if (self->channel->SendHumanSpeech() == 0) ++self->sent_from_listener;
    }
  }
  std::vector<ConvEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

Json::Value Parse(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  // A parse failure is recorded but does not stop the test; the caller goes on with whatever
  // `root` holds.
  EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << text;
  return root;
}

// The log capture is declared first in the fixture so that it outlives
// everything that logs.
class DaxAudioConvTest : public ::testing::Test {
 protected:
  // Several tests look for lines logged at debug level, such as "dax audio conversation send human
  // speech finish", so the capture is installed at the verbose level.
  DaxAudioConvTest() { log_.InstallHost(kConvLogLevelVerbose); }

  // Initialize copies config_, so a test that needs its own configuration has to fill it before
  // calling this.
  void Init(bool with_listener = true) {
    DaxAudioConvListener listener;
    if (with_listener) {
      listener.callback = &ListenerLog::OnMessage;
      listener.user_data = &listener_log_;
    }
    conv_.Initialize(listener, config_, &host_);
  }

  bool Logged(const std::string& text) { return log_.HostContains(text); }

  logsdk::LogCapture log_;
  FakeHost host_;
  ListenerLog listener_log_;
  DaxConfig config_;
  // Declared last and therefore destroyed first, while the host and the listener log it points to
  // still exist.
  DaxAudioConv conv_;
};

// Follows settings from the configuration text into the Start request: plain fields, the mode
// name, and extended parameters. Start_custom gets into the payload because dax_rule lists it
// there.
TEST_F(DaxAudioConvTest, StartSendsTheConfiguredStartRequestByListener) {
  ASSERT_EQ(config_.UpdateDaxConfig(
                nullptr,
                "{\"device_id\":\"dev-9\",\"user_agent\":\"ua\",\"dialog_id\":\"user-dlg\","
                "\"dialog_attributes\":{\"voice\":\"v1\"},\"dax_params\":{\"Start_custom\":"
                "{\"k\":1}},\"dax_rule\":{\"payload\":[\"Start_custom\"]}}",
                false),
            0);
  EXPECT_EQ(conv_.GetSessionState(), DaxAudioConv::kAcSessionStateNew);
  Init();
  EXPECT_EQ(conv_.GetSessionState(), DaxAudioConv::kAcSessionStateInit);
  EXPECT_EQ(conv_.Connect(config_, kModeMixDuplex), 0);
  // Start does not depend on the connection.
  EXPECT_EQ(conv_.Start(config_, kModePushToTalk), 0);
  // Sending Start leaves the state at Init, because only the agent's Started moves it on.
  EXPECT_EQ(conv_.GetSessionState(), DaxAudioConv::kAcSessionStateInit);

  const std::vector<ConvEvent> events = listener_log_.Events();
  ASSERT_EQ(events.size(), 1u);
  // Start uses the listener route, so nothing may arrive at the host directly.
  EXPECT_TRUE(host_.Direct().empty());
  ConvEvent start = events[0];
  EXPECT_EQ(start.GetMsgType(), ConvEvent::kRTCMessage);
  EXPECT_EQ(start.GetSubMsgType(), ConvEvent::kStart);
  // The log line has to contain the very text that was delivered, so the whole request is
  // compared.
  EXPECT_TRUE(Logged(std::string("Request:") + start.GetAllResponse() + " will been send."));
  EXPECT_TRUE(Logged("set dialog_id user-dlg by user."));

  const Json::Value root = Parse(start.GetAllResponse());
  EXPECT_EQ(root["header"]["dialog_id"].asString(), "user-dlg");
  const Json::Value& payload = root["payload"];
  EXPECT_EQ(payload["device_id"].asString(), "dev-9");
  EXPECT_EQ(payload["user_agent"].asString(), "ua");
  EXPECT_EQ(payload["mode"].asString(), "push2talk");
  EXPECT_EQ(payload["sdk_version"].asString().substr(0, 1), "V");
  EXPECT_EQ(payload["dialog_attributes"]["voice"].asString(), "v1");
  EXPECT_EQ(payload["Start_custom"]["k"].asInt(), 1);

  // The request-specific "Start_dialog_attributes" wins over "dialog_attributes".
  DaxConfig special;
  ASSERT_EQ(special.UpdateDaxConfig(
                nullptr,
                "{\"dialog_attributes\":{\"which\":\"general\"},\"dax_params\":"
                "{\"Start_dialog_attributes\":{\"which\":\"start\"},\"Stop_x\":{\"y\":1}}}",
                false),
            0);
  {
    ListenerLog log;
    DaxAudioConv channel;
    channel.Initialize(DaxAudioConvListener{&ListenerLog::OnMessage, &log}, special, &host_);
    EXPECT_EQ(channel.Start(special, kModeTapToTalk), 0);
    ASSERT_EQ(log.Events().size(), 1u);
    const Json::Value special_start = Parse(log.Events()[0].GetAllResponse());
    EXPECT_EQ(special_start["payload"]["dialog_attributes"], Parse("{\"which\":\"start\"}"));
    EXPECT_EQ(special_start["payload"]["mode"].asString(), "tap2talk");
    EXPECT_FALSE(special_start["payload"].isMember("Start_dialog_attributes"));
    EXPECT_FALSE(special_start["payload"].isMember("Stop_x"));  // no rule: not placed
  }

  // Without a listener Start still succeeds.
  DaxAudioConv silent;
  silent.Initialize(DaxAudioConvListener(), config_, &host_);
  // The request is written and then dropped for want of a callback, and the result is still 0.
  EXPECT_EQ(silent.Start(config_, kModeTapToTalk), 0);
}

// A refused Stop must leave no trace: no event and no change of session state. The same call
// succeeds once the connection state is 1.
TEST_F(DaxAudioConvTest, StopNeedsTheConnection) {
  Init();
  EXPECT_EQ(conv_.Stop(), kConvErrTimeout);
  EXPECT_TRUE(listener_log_.Events().empty());
  EXPECT_EQ(conv_.GetSessionState(), DaxAudioConv::kAcSessionStateInit);

  host_.connection_state = 1;
  EXPECT_EQ(conv_.Stop(), 0);
  ASSERT_EQ(listener_log_.Events().size(), 1u);
  EXPECT_EQ(listener_log_.Events()[0].GetSubMsgType(), ConvEvent::kStop);
  EXPECT_EQ(conv_.GetSessionState(), DaxAudioConv::kAcSessionStateStop);
  EXPECT_TRUE(Logged("session_state kAcSessionStateStop"));

  // Without a host nothing is connected.
  DaxAudioConv orphan;
  // The listener is valid here, so the refusal can only come from the null host.
  orphan.Initialize(DaxAudioConvListener{&ListenerLog::OnMessage, &listener_log_}, config_,
                    nullptr);
  EXPECT_EQ(orphan.Stop(), kConvErrTimeout);
  EXPECT_EQ(orphan.SendHumanSpeech(), kConvErrTimeout);
}

// First follows one dialog from Started to Release, then tries combinations of earlier Started,
// earlier Stop and connection state on fresh channels.
TEST_F(DaxAudioConvTest, ReleaseSendsStopAgainWhileTheDialogIsOpen) {
  Init();
  host_.connection_state = 1;
  EXPECT_EQ(conv_.ParseAndPushResponse(
                "{\"header\":{\"name\":\"Started\",\"dialogId\":\"d-1\"},\"payload\":{}}"),
            0);
  EXPECT_EQ(conv_.GetSessionState(), DaxAudioConv::kAcSessionStateStart);
  EXPECT_EQ(conv_.Release(false), 0);
  EXPECT_EQ(conv_.GetSessionState(), DaxAudioConv::kAcSessionStateRelease);
  const std::vector<ConvEvent> events = listener_log_.Events();
  // One event for the agent's Started and one for the Stop that Release sends.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].GetMsgType(), ConvEvent::kConversationStarted);
  EXPECT_EQ(events[1].GetSubMsgType(), ConvEvent::kStop);
  // The id came from the agent's "dialogId", which shows that Started feeds later requests.
  EXPECT_EQ(Parse(events[1].GetAllResponse())["header"]["dialog_id"].asString(), "d-1");

  struct Case {
    bool started;
    bool stopped;  // a Stop went out before the release
    int connection;
    size_t stops;
  };
  const Case cases[] = {
      {false, false, 1, 0},  // never started: warning only
      {true, false, 0, 0},   // no longer connected
      {true, false, 2, 0},   // only exactly 1 counts
      {true, true, 1, 1},    // after Stop (state 3) a second Stop goes out
      {false, true, 1, 1},   // Stop alone also leaves state 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.started << c.stopped << c.connection);
    // Declared before `log` and `host`, so it is destroyed after them; its destructor does not use
    // either one.
    DaxAudioConv other;
    ListenerLog log;
    FakeHost host;
    host.connection_state = c.connection;
    other.Initialize(DaxAudioConvListener{&ListenerLog::OnMessage, &log}, config_, &host);
    if (c.started) other.ParseAndPushResponse("{\"header\":{\"name\":\"Started\"}}");
    if (c.stopped) {
      ASSERT_EQ(other.Stop(), 0);
      ASSERT_EQ(other.GetSessionState(), DaxAudioConv::kAcSessionStateStop);
    }
    // Counting from here leaves out the Started and Stop events of the setup. In the
    // started-and-stopped case this is 2, and Release brings the total to 3, so the difference is
    // 1.
    const size_t before = log.Events().size();
    EXPECT_EQ(other.Release(true), 0);
    const std::vector<ConvEvent> after = log.Events();
    ASSERT_EQ(after.size() - before, c.stops);
    if (c.stops == 1) {
      EXPECT_EQ(after.back().GetSubMsgType(), ConvEvent::kStop);
    }
    EXPECT_EQ(other.GetSessionState(), DaxAudioConv::kAcSessionStateRelease);
  }
  // Comes from the never-started case, where the state is still Init, which is 1.
  EXPECT_TRUE(Logged("invalid dax session state(1)"));
}

TEST_F(DaxAudioConvTest, DirectRequestsAreStampedAndNeedTheConnection) {
  struct Case {
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    int32_t (*send)(DaxAudioConv&);
    int sub_type;
    const char* done_line;
  };
  const Case cases[] = {
      {[](DaxAudioConv& c) { return c.SendHumanSpeech(); }, ConvEvent::kSendSpeech,
       "dax audio conversation send human speech finish"},
      {[](DaxAudioConv& c) { return c.StopHumanSpeech(); }, ConvEvent::kStopSpeech,
       "dax audio conversation stop human speech finish"},
      {[](DaxAudioConv& c) { return c.SendHumanRequestToSpeak("Tap"); }, ConvEvent::kRequestToSpeak,
       "dax audio conversation send human request to speak finish"},
      {[](DaxAudioConv& c) { return c.SendHumanListeningStarted(); },
       ConvEvent::kLocalRespondingStarted,
       "dax audio conversation send human listening started finish"},
      {[](DaxAudioConv& c) { return c.SendHumanListeningEnded(); },
       ConvEvent::kLocalRespondingEnded,
       "dax audio conversation send human listening ended finish"},
      {[](DaxAudioConv& c) {
         return c.SendRequestToRespond("{\"type\":\"transcript\",\"text\":\"hello\"}");
       },
       ConvEvent::kRequestToRespond, "dax audio conversation request to respond finish"},
  };
  Init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub_type);
    // Each request is tried disconnected first, so the count has to stay the same, and then
    // connected, so it has to grow by exactly one. Resetting to 0 matters because the previous
    // round left it at 1.
    host_.connection_state = 0;
    const size_t before = host_.Direct().size();
    EXPECT_EQ(c.send(conv_), kConvErrTimeout);
    EXPECT_EQ(host_.Direct().size(), before);

    host_.connection_state = 1;
    EXPECT_EQ(c.send(conv_), 0);
    const std::vector<ConvEvent> direct = host_.Direct();
    ASSERT_EQ(direct.size(), before + 1);
    const ConvEvent& event = direct.back();
    EXPECT_EQ(event.GetMsgType(), ConvEvent::kRTCMessage);
    EXPECT_EQ(event.GetSubMsgType(), c.sub_type);
    EXPECT_STREQ(event.GetTaskId(), "task-1");
    EXPECT_STREQ(event.GetDialogId(), "dialog-1");
    EXPECT_TRUE(Logged(c.done_line));
    // The log shows the request as written, and stamping the ids on the event must not alter that
    // text.
    EXPECT_TRUE(Logged(std::string("Request:") + event.GetAllResponse() + " will been send."));
  }
  EXPECT_TRUE(listener_log_.Events().empty());
  // The last table row is the RequestToRespond, so the newest direct event is the one with the
  // type and text.
  const Json::Value respond = Parse(host_.Direct().back().GetAllResponse());
  EXPECT_EQ(respond["payload"]["type"].asString(), "transcript");
  EXPECT_EQ(respond["payload"]["text"].asString(), "hello");
}

// The connection is up, so each refusal comes from the input: not JSON, not an object, or a type
// or text that is missing, empty or not a string.
TEST_F(DaxAudioConvTest, RequestToRespondChecks) {
  Init();
  host_.connection_state = 1;
  struct Case {
    const char* json;
    int32_t code;
  };
  const Case cases[] = {
      {"not json", kConvErrInvalidParam},
      {"[\"type\",\"text\"]", kConvErrInvalidParam},
      {"{\"text\":\"hello\"}", kConvErrInvalidParam},
      {"{\"type\":\"\",\"text\":\"hello\"}", kConvErrInvalidParam},
      {"{\"type\":5,\"text\":\"hello\"}", kConvErrInvalidParam},
      {"{\"type\":\"kept\",\"text\":\"\"}", kConvErrInvalidParam},
      {"{\"type\":\"kept\",\"text\":[1]}", kConvErrInvalidParam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(conv_.SendRequestToRespond(c.json), c.code);
  }
  EXPECT_TRUE(host_.Direct().empty());
  EXPECT_TRUE(Logged("wrong json format"));
  // The type of a request with an empty text is kept.
  EXPECT_EQ(conv_.GetGenerator().GetRespondType(), "kept");
  // Rows that fail on the type return before storing anything, and no row has a usable text, so
  // the text stays empty.
  EXPECT_EQ(conv_.GetGenerator().GetRespondText(), "");

  // Well-formed input while disconnected gives the connection error, as the input checks pass
  // first.
  host_.connection_state = 0;
  EXPECT_EQ(conv_.SendRequestToRespond("{\"type\":\"a\",\"text\":\"b\"}"), kConvErrTimeout);
  EXPECT_TRUE(host_.Direct().empty());
}

// A zero character decoded from "\u0000" is part of the text: neither the
// type nor the text is cut there.
TEST_F(DaxAudioConvTest, RequestToRespondSendsWholeStrings) {
  Init();
  host_.connection_state = 1;
  ASSERT_EQ(conv_.SendRequestToRespond(R"({"type":"\u0000x","text":"ab\u0000cd"})"), 0);
  ASSERT_FALSE(host_.Direct().empty());
  const Json::Value respond = Parse(host_.Direct().back().GetAllResponse());
  // The explicit lengths are needed because a std::string built from a plain literal would end at
  // the zero; "ab\0cd" counts 5 characters.
  EXPECT_EQ(respond["payload"]["type"].asString(), std::string("\0x", 2));
  EXPECT_EQ(respond["payload"]["text"].asString(), std::string("ab\0cd", 5));
}

// The rows run in order on one channel. The first sets state 2 and the dialog id, the middle rows
// must leave that state alone, and the last one moves it to 3. Numbers such as 99999999999 are
// refused because they exceed 2147483647.
TEST_F(DaxAudioConvTest, ParseAndPushResponseRouting) {
  struct Case {
    const char* text;
    int32_t code;
    int listener_type;  // -1: nothing reaches the listener
    int listener_sub_type;
    int session_state;  // after the call
  };
  const Case cases[] = {
      {"{\"header\":{\"name\":\"Started\",\"dialogId\":\"dlg-9\"},\"payload\":{}}", 0, 2, 2, 2},
      {"{\"header\":{\"name\":\"SpeechContent\"},\"payload\":{\"text\":\"hi\"}}", 0, 17, 17, 2},
      {"{\"from_state\":\"1\",\"seq_id\":\"7\",\"to_state\":\"2\"}", 0, 20, 29, 2},
      {"{\"from_state\":3,\"seq_id\":8,\"to_state\":4}", 0, 20, 29, 2},
      {"{\"header\":{\"name\":\"AvatarStateChanged\"},\"payload\":{\"from_state\":5,"
       "\"seq_id\":9,\"to_state\":6}}",
       0, 20, 29, 2},
      {"{\"from_state\":1,\"seq_id\":\"7\",\"to_state\":\"2\"}", 53, -1, 0, 2},
      {"{\"seq_id\":7}", 53, -1, 0, 2},
      {"{\"header\":{\"name\":\"AvatarStateChanged\"},\"payload\":{\"seq_id\":1}}", 53, -1, 0, 2},
      {"{\"from_state\":\"99999999999\",\"seq_id\":\"7\",\"to_state\":\"2\"}", 53, -1, 0, 2},
      {"{\"from_state\":1,\"seq_id\":99999999999,\"to_state\":2}", 53, -1, 0, 2},
      {"not json", 0, 0, 0, 2},
      {"{\"header\":{\"name\":\"Stopped\"}}", 0, 3, 3, 3},
  };
  Init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t before = listener_log_.Events().size();
    EXPECT_EQ(conv_.ParseAndPushResponse(c.text), c.code);
    const std::vector<ConvEvent> events = listener_log_.Events();
    // A refused avatar report must not reach the listener in any form.
    if (c.listener_type < 0) {
      EXPECT_EQ(events.size(), before);
    } else {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back().GetMsgType(), c.listener_type);
      EXPECT_EQ(events.back().GetSubMsgType(), c.listener_sub_type);
    }
    EXPECT_EQ(conv_.GetSessionState(), c.session_state);
  }
  EXPECT_TRUE(host_.Direct().empty());
  EXPECT_TRUE(Logged("cannot parse and push response."));
  EXPECT_TRUE(Logged("Set dialog_id :dlg-9"));

  // The avatar requests carry integers, and the agent's dialog id.
  const std::vector<ConvEvent> events = listener_log_.Events();
  // Refused rows add no event, so indexes follow the accepted rows: 0 Started, 1 SpeechContent, 2
  // to 4 the avatar reports, 5 "not json", 6 Stopped.
  const Json::Value from_strings = Parse(events[2].GetAllResponse());
  EXPECT_EQ(from_strings["header"]["dialog_id"].asString(), "dlg-9");
  EXPECT_EQ(from_strings["payload"], Parse("{\"from_state\":1,\"seq_id\":7,\"to_state\":2}"));
  EXPECT_EQ(Parse(events[3].GetAllResponse())["payload"],
            Parse("{\"from_state\":3,\"seq_id\":8,\"to_state\":4}"));
  EXPECT_EQ(Parse(events[4].GetAllResponse())["payload"],
            Parse("{\"from_state\":5,\"seq_id\":9,\"to_state\":6}"));
  // Text that cannot be parsed is delivered unchanged.
  EXPECT_STREQ(events[5].GetAllResponse(), "not json");
}

TEST_F(DaxAudioConvTest, StartedDialogIdGoesIntoLaterRequests) {
  Init();
  host_.connection_state = 1;
  conv_.ParseAndPushResponse("{\"header\":{\"name\":\"Started\",\"dialog_id\":\"\"}}");
  // An empty id is not stored, so the generator still has none.
  EXPECT_EQ(conv_.GetGenerator().GetDialogId(), "");
  // A "dialog_id" string, even an empty one, hides "dialogId".
  conv_.ParseAndPushResponse(
      "{\"header\":{\"name\":\"Started\",\"dialog_id\":\"\",\"dialogId\":\"hidden\"}}");
  EXPECT_EQ(conv_.GetGenerator().GetDialogId(), "");
  // One that is not a string does not.
  conv_.ParseAndPushResponse(
      "{\"header\":{\"name\":\"Started\",\"dialog_id\":3,\"dialogId\":\"first\"}}");
  EXPECT_EQ(conv_.GetGenerator().GetDialogId(), "first");
  conv_.ParseAndPushResponse(
      "{\"header\":{\"name\":\"Started\",\"dialog_id\":\"second\",\"dialogId\":\"x\"}}");
  EXPECT_EQ(conv_.GetGenerator().GetDialogId(), "second");
  conv_.ParseAndPushResponse("{\"header\":{\"name\":\"Started\",\"dialogId\":\"agent-dlg\"}}");
  // The empty id must not erase "agent-dlg", which the requests below still have to carry.
  conv_.ParseAndPushResponse("{\"header\":{\"name\":\"Started\",\"dialogId\":\"\"}}");
  EXPECT_EQ(conv_.SendHumanSpeech(), 0);
  // SendHumanSpeech goes to the host and Stop to the listener, so the id is checked on both
  // routes.
  EXPECT_EQ(conv_.Stop(), 0);
  EXPECT_EQ(Parse(host_.Direct().back().GetAllResponse())["header"]["dialog_id"].asString(),
            "agent-dlg");
  EXPECT_EQ(Parse(listener_log_.Events().back().GetAllResponse())["header"]["dialog_id"].asString(),
            "agent-dlg");
}

// The connection state is left at 0 throughout, yet the report is delivered. The extra "type"
// member has no effect on the result.
TEST_F(DaxAudioConvTest, AvatarStateChangedGoesDirectlyWithoutConnectionCheck) {
  Init();
  EXPECT_EQ(conv_.SendAvatarStateChanged("{\"type\":\"rtc\",\"from_state\":\"0\",\"seq_id\":\"1\","
                                         "\"to_state\":\"3\"}"),
            0);
  ASSERT_EQ(host_.Direct().size(), 1u);
  const ConvEvent event = host_.Direct()[0];
  EXPECT_EQ(event.GetSubMsgType(), ConvEvent::kAvatarStateChanged);
  EXPECT_STREQ(event.GetTaskId(), "task-1");
  EXPECT_EQ(Parse(event.GetAllResponse())["payload"],
            Parse("{\"from_state\":0,\"seq_id\":1,\"to_state\":3}"));

  // Valid JSON without the three numbers and text that is not JSON give the same code, and the
  // direct count stays at 1.
  EXPECT_EQ(conv_.SendAvatarStateChanged("{\"type\":\"rtc\"}"), kConvErrInvalidParam);
  EXPECT_EQ(conv_.SendAvatarStateChanged("{"), kConvErrInvalidParam);
  EXPECT_EQ(host_.Direct().size(), 1u);
  EXPECT_TRUE(Logged("cannot parse and generate request of avatar."));

  // A boolean is not taken as an integer, whereas 1.0 below is, because its value is whole.
  EXPECT_EQ(conv_.ParseAndGenerateRequest("{\"from_state\":true,\"seq_id\":1,\"to_state\":2}"),
            nullptr);
  std::unique_ptr<ConvEvent> generated =
      conv_.ParseAndGenerateRequest("{\"from_state\":1.0,\"seq_id\":2,\"to_state\":3}");
  ASSERT_NE(generated, nullptr);
  EXPECT_EQ(generated->GetSubMsgType(), ConvEvent::kAvatarStateChanged);

  // No host to deliver to.
  DaxAudioConv orphan;
  // This channel was never initialised. The report itself is valid, so the code names the absent
  // host rather than the input.
  EXPECT_EQ(orphan.SendAvatarStateChanged("{\"from_state\":1,\"seq_id\":2,\"to_state\":3}"),
            kConvErrTimeout);
}

TEST_F(DaxAudioConvTest, ParameterUpdates) {
  Init();
  EXPECT_EQ(conv_.UpdateParameters("{\"type\":\"update_dax_parameters\",\"dialog_attributes\":"
                                   "\"a string\"}"),
            0);
  // "dialog_attributes" is a registered name, but a string is not an object, so nothing is stored
  // and the call still returns 0.
  EXPECT_TRUE(conv_.GetGenerator().GetExtendParams().isNull());
  EXPECT_EQ(conv_.UpdateParameters("{\"dialog_attributes\":{\"voice\":\"v2\"},\"other\":{}}"), 0);
  EXPECT_EQ(conv_.UpdateParameters("not json"), kConvErrInvalidParam);
  EXPECT_EQ(conv_.UpdateCustomParameters("["), kConvErrInvalidParam);
  EXPECT_EQ(conv_.UpdateCustomParameters(
                "{\"dax_rule\":{\"payload\":[\"Stop_reason\"]},\"dax_params\":{\"Stop_reason\":"
                "{\"why\":\"bye\"},\"Stop_text\":\"x\"}}"),
            0);
  const DaxConfig config = conv_.GetDaxConfig();
  EXPECT_EQ(config.GetExtendParams("dialog_attributes")["voice"].asString(), "v2");
  // "other" was an object but not a registered name, so UpdateParameters passed over it.
  EXPECT_TRUE(config.GetExtendParams("other").isNull());
  EXPECT_EQ(config.GetCustomParamsRule()["payload"][0].asString(), "Stop_reason");

  host_.connection_state = 1;
  EXPECT_EQ(conv_.Stop(), 0);
  const Json::Value stop = Parse(listener_log_.Events().back().GetAllResponse());
  // The comparison covers the whole payload, so it also shows what stays out: Stop_text, whose
  // value is a string, and dialog_attributes, which was set above.
  EXPECT_EQ(stop["payload"], Parse("{\"Stop_reason\":{\"why\":\"bye\"}}"));

  EXPECT_EQ(conv_.SetDaxParameter("", "x"), kConvErrEmptyParam);
  EXPECT_EQ(conv_.SetDaxParameter("DialogId", ""), kConvErrEmptyParam);
  // The -1 comes from the generator, which does not know the key; the empty cases above are caught
  // before it is asked.
  EXPECT_EQ(conv_.SetDaxParameter("Nope", "x"), -1);
  EXPECT_EQ(conv_.SetDaxParameter("Mode", "duplex"), 0);
}

TEST_F(DaxAudioConvTest, MalformedAgentMessagesNeverCrash) {
  Init();
  host_.connection_state = 1;
  // JsonCpp throws when nesting exceeds its stack limit, so 3000 open brackets check that no such
  // exception leaves the channel.
  std::string deep(3000, '[');
  deep += std::string(3000, ']');
  const std::vector<std::string> texts = {
      "",
      "null",
      "[]",
      "\"Started\"",
      "{\"header\":\"Started\"}",
      "{\"header\":{\"name\":[\"Started\"]}}",
      "{\"header\":{\"name\":null,\"dialogId\":5}}",
      "{\"header\":{\"name\":\"Started\",\"dialog_id\":{},\"dialogId\":[]}}",
      "{\"header\":{\"name\":\"AvatarStateChanged\"},\"payload\":\"x\"}",
      "{\"header\":{\"name\":\"AvatarStateChanged\"},\"payload\":[1,2,3]}",
      "{\"header\":[],\"from_state\":{},\"seq_id\":[],\"to_state\":null}",
      "{\"from_state\":\"\",\"seq_id\":\"\",\"to_state\":\"\"}",
      "{\"from_state\":1e99,\"seq_id\":-1e99,\"to_state\":0}",
      "{\"from_state\":-2147483649,\"seq_id\":1,\"to_state\":2}",
      "{\"from_state\":\"-99999999999999999999999\",\"seq_id\":\"1\",\"to_state\":\"2\"}",
      "{\"header\":{\"name\":\"DialogStateChanged\"},\"payload\":{\"state\":[]}}",
      deep,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    // Starts at a value that is not an accepted result, so a call that throws before assigning
    // also fails the check below.
    int32_t code = -1;
    EXPECT_NO_THROW(code = conv_.ParseAndPushResponse(text));
    EXPECT_TRUE(code == 0 || code == kConvErrInvalidParam) << code;
    EXPECT_NO_THROW(conv_.SendAvatarStateChanged(text));
    EXPECT_NO_THROW(conv_.SendRequestToRespond(text));
    EXPECT_NO_THROW(conv_.UpdateParameters(text));
    EXPECT_NO_THROW(conv_.UpdateCustomParameters(text));
  }
  // A mutex left locked by one of the calls above would make this Stop hang.
  EXPECT_EQ(conv_.Stop(), 0);  // still usable
}

// SendHumanSpeech locks the channel mutex, so if ParseAndPushResponse held it while calling the
// listener, this test would block instead of finishing.
TEST_F(DaxAudioConvTest, ListenerMaySendRequestsWhileHandlingAnAgentEvent) {
  listener_log_.channel = &conv_;
  Init();
  host_.connection_state = 1;
  EXPECT_EQ(conv_.ParseAndPushResponse("{\"header\":{\"name\":\"DialogStateChanged\"},"
                                       "\"payload\":{\"state\":\"Listening\"}}"),
            0);
  EXPECT_EQ(listener_log_.sent_from_listener.load(), 1);
  ASSERT_EQ(host_.Direct().size(), 1u);
  EXPECT_EQ(host_.Direct()[0].GetSubMsgType(), ConvEvent::kSendSpeech);
}

TEST_F(DaxAudioConvTest, AgentMessagesAndRequestsFromTwoThreads) {
  Init();
  host_.connection_state = 1;
  // This thread writes the dialog id and the avatar numbers into the generator while the main
  // thread reads it for requests and changes the extended parameters.
  std::thread agent([this] {
    for (int i = 0; i < 200; ++i) {
      conv_.ParseAndPushResponse("{\"header\":{\"name\":\"Started\",\"dialogId\":\"d" +
                                 std::to_string(i) + "\"}}");
      conv_.ParseAndPushResponse("{\"from_state\":1,\"seq_id\":" + std::to_string(i) +
                                 ",\"to_state\":2}");
    }
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(conv_.SendHumanSpeech(), 0);
    EXPECT_EQ(conv_.UpdateParameters("{\"dialog_attributes\":{\"n\":1}}"), 0);
  }
  agent.join();
  // Each of the 200 rounds sends one speech request to the host, while the agent thread causes two
  // listener events, Started and the avatar request, giving 400. UpdateParameters produces no
  // event on either route.
  EXPECT_EQ(host_.Direct().size(), 200u);
  EXPECT_EQ(listener_log_.Events().size(), 400u);
}

}  // namespace
}  // namespace convsdk
