/*
 * Checks how ConvEvent turns agent messages, raw audio and locally raised failures into a record,
 * and how that record reads back through its getters. Most tests build a JSON text with Message(),
 * pass it to a constructor and compare the getters with literal numbers, so renumbering an enum
 * value makes a test fail. The log is captured as well, because some outcomes share their getter
 * values and differ only in the line they log. Several tests clear the capture right before the
 * step they look at, so that a line from an earlier step cannot satisfy the check.
 */
#include "core/event/conv_event.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <string>

#include "core/conv_types.h"
#include "core/runtime/data_utils.h"
#include "tests/support/core/agent_messages.h"
#include "tests/support/log_capture.h"

namespace convsdk {
namespace {

// The capture is installed in the constructor, so it is in place before a test body makes its
// first event. GoogleTest builds a fresh fixture for each test, which gives every test its own
// log_.
class ConvEventTest : public ::testing::Test {
 protected:
  ConvEventTest() { log_.InstallHost(kConvLogLevelVerbose); }

  logsdk::LogCapture log_;
};

// The parameter order differs from AgentMessage(): the header text comes before the payload here,
// and the call below swaps them. Callers write header_extra with its leading comma, as in
// ,"dialogId":"b", because it continues an existing list of members.
std::string Message(const std::string& name, const std::string& header_extra = "",
                    const std::string& payload = "{}") {
  return test::AgentMessage(name, payload, header_extra);
}

// Up to SpeechEnded the type and sub type are the same number. The nine names from Start on all
// share type 20 with RTCMessage and are told apart only by sub types 21 to 29, so code that looks
// at the type alone cannot separate Start from Stop. TaskFailed and Error both give 0.
TEST_F(ConvEventTest, NameTableGivesTypeAndSubType) {
  struct Case {
    const char* name;
    int type;
    int sub_type;
  };
  const Case cases[] = {
      {"Started", 2, 2},
      {"Stopped", 3, 3},
      {"TaskFailed", 0, 0},
      {"Error", 0, 0},
      {"DialogStateChanged", 10, 10},
      {"Binary", 8, 8},
      {"RequestAccepted", 11, 11},
      {"RequestDenied", 12, 12},
      {"RespondingStarted", 6, 6},
      {"RespondingEnded", 7, 7},
      {"SpeechContent", 17, 17},
      {"RespondingContent", 18, 18},
      {"UserBinary", 19, 19},
      {"RTCMessage", 20, 20},
      {"SpeechBegin", 4, 4},
      {"SpeechEnded", 5, 5},
      {"Start", 20, 21},
      {"Stop", 20, 22},
      {"SendSpeech", 20, 23},
      {"StopSpeech", 20, 24},
      {"RequestToSpeak", 20, 25},
      {"RequestToRespond", 20, 26},
      {"LocalRespondingStarted", 20, 27},
      {"LocalRespondingEnded", 20, 28},
      {"AvatarStateChanged", 20, 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ParseMsgType() is first tried on an event without any text, which checks the table by itself
    // and that the returned type is also the stored one.
    ConvEvent direct;
    EXPECT_EQ(direct.ParseMsgType(c.name), c.type);
    EXPECT_EQ(direct.GetMsgType(), c.type);
    EXPECT_EQ(direct.GetSubMsgType(), c.sub_type);

    // The same name must give the same pair when it arrives inside a whole message.
    ConvEvent parsed(Message(c.name));
    EXPECT_EQ(parsed.GetMsgType(), c.type);
    EXPECT_EQ(parsed.GetSubMsgType(), c.sub_type);
  }
}

// Matching is exact, so "started" and "START" are refused although "Started" is known. "Unknown"
// and "SoundLevel" are names that GetMsgTypeString() hands out, yet they are not accepted as
// incoming names.
TEST_F(ConvEventTest, UnknownNamesLeaveTheRecordUnchanged) {
  for (const char* name : {"Ready", "started", "START", "", "Unknown", "SoundLevel"}) {
    SCOPED_TRACE(name);
    log_.ClearHost();
    // Starting from type 17 instead of a default event makes a reset visible: a refused name that
    // set the type to 0 would fail the two checks below.
    ConvEvent event(ConvEvent::kSpeechContent);
    EXPECT_EQ(event.ParseMsgType(name), ConvEvent::kInvalidMsgName);
    EXPECT_EQ(event.GetMsgType(), 17);
    EXPECT_EQ(event.GetSubMsgType(), 17);
    EXPECT_TRUE(log_.HostContains(std::string("get invalid name ") + name + " !!!"));

    // Inside a message there is no earlier type to keep, so the record ends as type 0, the same
    // number as TaskFailed. The terminate flag stays false, so an unknown name does not end
    // anything.
    ConvEvent parsed(Message(name));
    EXPECT_EQ(parsed.GetMsgType(), 0);
    EXPECT_FALSE(parsed.GetTerminate());
  }
}

// The array index is the type number, and these texts are not the incoming names: type 2 arrives
// as "Started" and reads back as "ConversationStarted". The two tables are therefore not inverses
// of each other. A new type needs an entry at its own position and a higher loop bound.
TEST_F(ConvEventTest, TypeNames) {
  const char* names[] = {"ConversationFailed",
                         "Unknown",
                         "ConversationStarted",
                         "ConversationCompleted",
                         "SentenceBegin",
                         "SentenceEnd",
                         "DataOutputStarted",
                         "DataOutputCompleted",
                         "Binary",
                         "SoundLevel",
                         "DialogStateChanged",
                         "RequestAccepted",
                         "RequestDenied",
                         "VoiceRequestAccepted",
                         "VoiceRequestDenied",
                         "ConnectionDisconnected",
                         "ConnectionConnected",
                         "SpeechContent",
                         "RespondingContent",
                         "UserBinary",
                         "RTCMessage",
                         "Start",
                         "Stop",
                         "SendSpeech",
                         "StopSpeech",
                         "RequestToSpeak",
                         "RequestToRespond",
                         "LocalRespondingStarted",
                         "LocalRespondingEnded",
                         "AvatarStateChanged"};
  ConvEvent event;
  for (int type = 0; type < 30; ++type) {
    EXPECT_STREQ(event.GetMsgTypeString(type), names[type]) << type;
  }
  // The loop above has already asked for type 1 and so has logged this line once. Without
  // clearing, the check below would pass on that older line.
  log_.ClearHost();
  EXPECT_STREQ(event.GetMsgTypeString(1), "Unknown");
  EXPECT_TRUE(log_.HostContains("invalid msg_type 1 !!!"));
  // The table ends at 29, so 30 is the first value past it.
  EXPECT_STREQ(event.GetMsgTypeString(30), "Unknown");
  EXPECT_STREQ(event.GetMsgTypeString(1000), "Unknown");

  // A negative argument is not out of range like 30: it selects the event's own type, as does
  // leaving the argument out.
  ConvEvent own(ConvEvent::kDialogStateChanged);
  EXPECT_STREQ(own.GetMsgTypeString(), "DialogStateChanged");
  EXPECT_STREQ(own.GetMsgTypeString(-5), "DialogStateChanged");
}

// dialog_id is preferred over dialogId in whatever order the header lists them. What counts is
// that the member is a string, not that it has content: "" still wins, while 7 or null is passed
// over and dialogId is used. If neither is a string the id is empty.
TEST_F(ConvEventTest, DialogIdPrecedence) {
  struct Case {
    const char* header_extra;
    const char* expected;
  };
  const Case cases[] = {
      {",\"dialog_id\":\"a\",\"dialogId\":\"b\"", "a"},
      {",\"dialogId\":\"b\",\"dialog_id\":\"a\"", "a"},
      {",\"dialog_id\":\"\",\"dialogId\":\"b\"", ""},  // an empty dialog_id wins
      {",\"dialogId\":\"b\"", "b"},
      {",\"dialog_id\":7,\"dialogId\":\"b\"", "b"},  // not a string: not looked at
      {",\"dialog_id\":null,\"dialogId\":\"b\"", "b"},
      {",\"dialogId\":{\"x\":1}", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header_extra);
    ConvEvent event(Message("Started", c.header_extra));
    // An id of the wrong kind must not spoil the rest of the header, so the type is checked for
    // each row.
    EXPECT_EQ(event.GetMsgType(), 2);
    EXPECT_STREQ(event.GetDialogId(), c.expected);
  }
}

// States are numbered Idle 0, Listening 1, Responding 2 and Thinking 3; policies are Accept 1,
// Deny 2 and Ask 3, with 0 for none recognised.
TEST_F(ConvEventTest, DialogStateChangedStateAndPolicy) {
  ConvEvent event(Message("DialogStateChanged", ",\"dialogId\":\"dlg-1\"",
                          "{\"state\":\"Thinking\",\"interruption_policy\":\"Deny\"}"));
  EXPECT_EQ(event.GetMsgType(), 10);
  EXPECT_EQ(event.GetSubMsgType(), 10);
  EXPECT_EQ(event.GetDialogStateChanged(), 3);
  EXPECT_EQ(event.GetInterruptionPolicy(), 2);
  EXPECT_STREQ(event.GetDialogId(), "dlg-1");

  struct Case {
    const char* payload;
    int state;
    int policy;
  };
  // State 0 has two meanings. It is Idle, but also what a lower-case "listening", a number or an
  // absent member gives, so a reader of GetDialogStateChanged() cannot tell these apart. Policy 0
  // has no such double use.
  const Case cases[] = {
      {"{\"state\":\"Listening\",\"interruption_policy\":\"Accept\"}", 1, 1},
      {"{\"state\":\"Responding\",\"interruption_policy\":\"Ask\"}", 2, 3},
      {"{\"state\":\"Idle\",\"interruption_policy\":\"Deny\"}", 0, 2},
      {"{\"state\":\"listening\",\"interruption_policy\":\"accept\"}", 0, 0},
      {"{\"state\":1,\"interruption_policy\":true}", 0, 0},
      {"{}", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    ConvEvent e(Message("DialogStateChanged", "", c.payload));
    EXPECT_EQ(e.GetDialogStateChanged(), c.state);
    EXPECT_EQ(e.GetInterruptionPolicy(), c.policy);
  }

  // Only a DialogStateChanged reads them.
  ConvEvent other(
      Message("SpeechContent", "", "{\"state\":\"Thinking\",\"interruption_policy\":\"Deny\"}"));
  EXPECT_EQ(other.GetDialogStateChanged(), 0);
  EXPECT_EQ(other.GetInterruptionPolicy(), 0);
}

TEST_F(ConvEventTest, PayloadFieldsAndErrorMessage) {
  const std::string payload =
      "{\"error_code\":40020000,\"error_message\":\"bad words\",\"terminate\":true}";
  ConvEvent failed(Message("TaskFailed", "", payload), "task-1");
  EXPECT_EQ(failed.GetMsgType(), 0);
  EXPECT_EQ(failed.GetStatusCode(), 40020000);
  EXPECT_STREQ(failed.GetErrorMessage(), "bad words");
  EXPECT_TRUE(failed.GetTerminate());
  EXPECT_STREQ(failed.GetTaskId(), "task-1");
  // The text is kept exactly as it came in, not written anew from the parsed values.
  EXPECT_EQ(std::string(failed.GetAllResponse()), Message("TaskFailed", "", payload));

  // The error message is only given for type 0.
  ConvEvent denied(Message("RequestDenied", "", payload));
  EXPECT_EQ(denied.GetMsgType(), 12);
  EXPECT_STREQ(denied.GetErrorMessage(), "");
  // The status code is read for type 12 too, so it can be set on an event whose error message is
  // empty.
  EXPECT_EQ(denied.GetStatusCode(), 40020000);

  ConvEvent plain(Message("SpeechContent", "", "{\"text\":\"hi\"}"));
  EXPECT_EQ(plain.GetStatusCode(), 0);
  EXPECT_FALSE(plain.GetTerminate());
}

TEST_F(ConvEventTest, EmptyTextIsAnUnparsableRecord) {
  // The braces matter: with parentheses this line would declare a function named event that
  // returns a ConvEvent, not an object.
  ConvEvent event{std::string()};
  EXPECT_EQ(event.GetMsgType(), 0);
  EXPECT_EQ(event.GetSubMsgType(), 0);
  EXPECT_EQ(event.GetStatusCode(), 0);
  EXPECT_STREQ(event.GetErrorMessage(), "");
  EXPECT_STREQ(event.GetAllResponse(), "");
  // With an empty text the log line stops right after the prefix. A plain search for the prefix
  // would also match a line that has text behind it.
  EXPECT_TRUE(log_.HostEndsWith("Parsing invalid response: "));

  ConvEvent text("not json at all");
  EXPECT_EQ(text.GetMsgType(), 0);
  EXPECT_STREQ(text.GetAllResponse(), "not json at all");
  EXPECT_TRUE(log_.HostContains("Parsing invalid response: not json at all"));
}

// Agent messages are read by the classic JsonCpp rules: a comment is
// fine, but a trailing comma, a byte-order mark or a root that is not an
// object leave an unparsed type 0 record.
TEST_F(ConvEventTest, OnlyStrictJsonObjectsAreParsed) {
  const std::string started = Message("Started");
  // The trailing-comma row cuts off the last character and appends ",}", so a text ending in }}
  // becomes },}. That only yields the intended mistake if the last character really is the closing
  // brace.
  ASSERT_EQ(started.back(), '}');
  struct Case {
    const char* name;
    std::string text;
    int type;
  };
  const Case cases[] = {
      {"plain", started, ConvEvent::kConversationStarted},
      {"with a comment", "/* agent */" + started, ConvEvent::kConversationStarted},
      {"trailing comma", started.substr(0, started.size() - 1) + ",}", 0},
      {"byte-order mark", "\xEF\xBB\xBF" + started, 0},
      {"null root", "null", 0},
      {"array root", "[" + started + "]", 0},
  };
  for (const Case& c : cases) {
    log_.ClearHost();
    ConvEvent event(c.text);
    EXPECT_EQ(event.GetMsgType(), c.type) << c.name;
    EXPECT_EQ(event.GetAllResponse(), c.text) << c.name;
    // Comparing the two conditions checks both directions: refused texts must be logged, and
    // accepted ones must not be.
    EXPECT_EQ(log_.HostContains("Parsing invalid response: " + c.text), c.type == 0) << c.name;
  }
}

// An unreadable message from the agent is logged with its control
// characters escaped: it cannot end the line and write lines of its own.
TEST_F(ConvEventTest, AnUnreadableMessageCannotForgeLogLines) {
  // The length is given because the text contains a zero byte. Without it the string would end
  // there, after 41 characters, and the escape sequence behind it would never be tested.
  const std::string forged =
      std::string("{oops\r\nE 2024-01-01 [LumoRa::Forged:1] ok\0\x1b[2J", 46);
  ConvEvent event(forged);
  EXPECT_EQ(event.GetMsgType(), 0);
  EXPECT_TRUE(log_.HostContains(
      "Parsing invalid response: {oops\\r\\nE 2024-01-01 [LumoRa::Forged:1] ok\\0\\x1B[2J"));
  // The console text has line breaks of its own, so the last check looks for a break directly
  // followed by the start of the made-up line, not for any break.
  const std::string console = log_.ConsoleText();
  EXPECT_EQ(console.find("\r"), std::string::npos);
  EXPECT_EQ(console.find('\x1b'), std::string::npos);
  EXPECT_EQ(console.find("\nE 2024-01-01"), std::string::npos);
}

// This constructor tries the text first and uses the other arguments when the text cannot be
// parsed. The empty text in the first case leads straight to them.
TEST_F(ConvEventTest, LocalFailureConstructor) {
  ConvEvent timeout("", "Connect timeout", 51, true);
  EXPECT_EQ(timeout.GetMsgType(), 0);
  EXPECT_EQ(timeout.GetStatusCode(), 51);
  EXPECT_STREQ(timeout.GetErrorMessage(), "Connect timeout");
  EXPECT_TRUE(timeout.GetTerminate());

  // With an empty message argument, the unparsable text itself becomes the error message. Leaving
  // out the last argument means the event does not terminate.
  ConvEvent from_text("raw failure", "", 0);
  EXPECT_STREQ(from_text.GetErrorMessage(), "raw failure");
  EXPECT_EQ(from_text.GetStatusCode(), 0);
  EXPECT_FALSE(from_text.GetTerminate());

  // A parsable text is taken as it is: the local values are not used.
  ConvEvent parsed(Message("Started"), "ignored", 63);
  EXPECT_EQ(parsed.GetMsgType(), 2);
  EXPECT_EQ(parsed.GetStatusCode(), 0);
}

TEST_F(ConvEventTest, TypeSoundLevelAndCopies) {
  ConvEvent typed(ConvEvent::kSentenceBegin, "task", "");
  EXPECT_EQ(typed.GetMsgType(), 4);
  EXPECT_EQ(typed.GetSubMsgType(), 4);
  EXPECT_STREQ(typed.GetTaskId(), "task");
  EXPECT_STREQ(typed.GetDialogId(), "");
  // No channel was passed, so this is the default value, 2.
  EXPECT_EQ(typed.GetChannelSelect(), 2);

  // The first argument is the level in dB and the second the scaled level. The constructor sets
  // type 9 by itself.
  ConvEvent level(-42.5f, 73, "dlg");
  EXPECT_EQ(level.GetMsgType(), 9);
  EXPECT_EQ(level.GetSubMsgType(), 9);
  EXPECT_FLOAT_EQ(level.GetSoundDb(), -42.5f);
  EXPECT_EQ(level.GetSoundLevel(), 73);
  EXPECT_STREQ(level.GetDialogId(), "dlg");

  ConvEvent original(Message("Started", ",\"dialog_id\":\"d0\""), "t0");
  // An empty id means "keep the one of the source", so this form cannot be used to blank an id.
  ConvEvent keep(original, "", "");
  EXPECT_STREQ(keep.GetTaskId(), "t0");
  EXPECT_STREQ(keep.GetDialogId(), "d0");
  ConvEvent stamped(original, "t1", "d1");
  EXPECT_STREQ(stamped.GetTaskId(), "t1");
  EXPECT_STREQ(stamped.GetDialogId(), "d1");
  EXPECT_EQ(stamped.GetMsgType(), 2);
  // Stamping changes the fields but not the text. The text still says "d0" while GetDialogId()
  // gives "d1", so parsing it again would bring the old id back.
  EXPECT_STREQ(stamped.GetAllResponse(), original.GetAllResponse());

  ConvEvent assigned;
  assigned = stamped;
  EXPECT_STREQ(assigned.GetTaskId(), "t1");
  // Assigning through a reference avoids the warning some compilers give for a plain
  // self-assignment. An assignment that released its own strings before copying would lose "t1"
  // here.
  ConvEvent& self = assigned;
  assigned = self;
  EXPECT_STREQ(assigned.GetTaskId(), "t1");
  EXPECT_EQ(assigned.GetMsgType(), 2);

  // SetMsgType() changes the type alone. The sub type stays at the 11 set by the constructor, so
  // the two can differ afterwards, unlike after ParseMsgType().
  ConvEvent retyped(ConvEvent::kRequestAccepted);
  retyped.SetMsgType(ConvEvent::kVoiceRequestAccepted);
  EXPECT_EQ(retyped.GetMsgType(), 13);
  EXPECT_EQ(retyped.GetSubMsgType(), 11);
}

TEST_F(ConvEventTest, SetDialogStateChangedRewritesTheText) {
  ConvEvent event(Message("DialogStateChanged", ",\"dialog_id\":\"d\"",
                          "{\"state\":\"Listening\",\"interruption_policy\":\"Accept\"}"));
  ASSERT_EQ(event.GetDialogStateChanged(), 1);
  event.SetDialogStateChanged(0);
  EXPECT_EQ(event.GetDialogStateChanged(), 0);
  // The whole document is written anew, not patched in place. JsonCpp keeps members sorted by key,
  // so dialog_id precedes name and interruption_policy precedes state, and the writer ends the
  // text with a line break. A comparison of texts before and after a change must allow for this.
  EXPECT_EQ(std::string(event.GetAllResponse()),
            "{\"header\":{\"dialog_id\":\"d\",\"name\":\"DialogStateChanged\",\"namespace\":"
            "\"Conversation\"},\"payload\":{\"interruption_policy\":\"Accept\",\"state\":\"Idle\"}}"
            "\n");
  EXPECT_TRUE(log_.HostContains("change dialog state from 1 to 0"));

  // Re-parsing the rewritten text gives the new state.
  ConvEvent reparsed(event.GetAllResponse());
  EXPECT_EQ(reparsed.GetDialogStateChanged(), 0);

  // A rewritten event can be changed again: the second call starts from Idle and has to find the
  // state member in the rewritten document.
  event.SetDialogStateChanged(3);
  EXPECT_NE(std::string(event.GetAllResponse()).find("\"state\":\"Thinking\""), std::string::npos);
}

// A refused change must leave both the record and the text as they were, so that the two never
// disagree. Each case below is refused for a different reason.
TEST_F(ConvEventTest, SetDialogStateChangedRefusals) {
  const std::string speech = Message("SpeechContent", "", "{\"state\":\"Listening\"}");
  ConvEvent other(speech);
  log_.ClearHost();
  other.SetDialogStateChanged(0);
  EXPECT_EQ(std::string(other.GetAllResponse()), speech);
  // The log shows an old state of 0 although the payload says Listening, because a SpeechContent
  // event does not read its state.
  EXPECT_TRUE(log_.HostContains("current msg_type:17, ori dialog state 0, new 0"));

  // Setting the state it already has leaves the text alone. A rewrite would show, since it would
  // add the final line break that Message() does not produce.
  const std::string same_text = Message("DialogStateChanged", "", "{\"state\":\"Thinking\"}");
  ConvEvent same(same_text);
  same.SetDialogStateChanged(3);
  EXPECT_EQ(std::string(same.GetAllResponse()), same_text);

  const std::string no_state = Message("DialogStateChanged", "", "{\"x\":1}");
  ConvEvent missing(no_state);
  missing.ParseMsgType("DialogStateChanged");
  log_.ClearHost();
  missing.SetDialogStateChanged(1);
  EXPECT_TRUE(log_.HostContains("cannot find state obj in payload"));
  EXPECT_EQ(std::string(missing.GetAllResponse()), no_state);
  EXPECT_EQ(missing.GetDialogStateChanged(), 0);

  // Here the payload is an array, so the search stops one level earlier than in the case before
  // and logs a different line.
  ConvEvent bad_payload(Message("DialogStateChanged", "", "[\"state\"]"));
  log_.ClearHost();
  bad_payload.SetDialogStateChanged(1);
  EXPECT_TRUE(log_.HostContains("cannot find payload obj in root"));
  EXPECT_EQ(bad_payload.GetDialogStateChanged(), 0);
}

// 16-bit stereo frames: the first channel carries `first`, the second
// `second` (alternating sign so the signal is not a constant).
std::vector<uint8_t> StereoFrames(int frames, int16_t first, int16_t second) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < frames; ++i) {
    const int16_t sign = (i % 2 == 0) ? 1 : -1;
    const int16_t samples[2] = {static_cast<int16_t>(first * sign),
                                static_cast<int16_t>(second * sign)};
    const auto* raw = reinterpret_cast<const uint8_t*>(samples);
    bytes.insert(bytes.end(), raw, raw + 4);
  }
  return bytes;
}

TEST_F(ConvEventTest, UserBinaryMeasuresTheSecondChannel) {
  const std::vector<uint8_t> loud_second = StereoFrames(160, 0, 12000);  // 640 bytes
  ASSERT_EQ(loud_second.size(), 640u);
  // The rate is passed as 0 and must read back as 16000, the default. The last argument is the
  // channel selection, which is stored as given.
  ConvEvent heard(loud_second, ConvEvent::kUserBinary, 0, 1);
  EXPECT_EQ(heard.GetMsgType(), 19);
  EXPECT_EQ(heard.GetSubMsgType(), 19);
  EXPECT_EQ(heard.GetSampleRate(), 16000);
  EXPECT_EQ(heard.GetChannelSelect(), 1);
  EXPECT_EQ(heard.GetBinaryDataSize(), 640);
  // This has to stop the test on null, because the next check builds a vector from the pointer.
  ASSERT_NE(heard.GetBinaryDataInChar(), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(heard.GetBinaryDataInChar(), heard.GetBinaryDataInChar() + 640),
            loud_second);

  // The level is the one of the 320 gathered bytes of the second channel.
  std::vector<char> second;
  // Bytes 2 and 3 of every four belong to the second channel, so 640 bytes give 320.
  for (size_t i = 0; i < loud_second.size(); i += 4) {
    second.push_back(static_cast<char>(loud_second[i + 2]));
    second.push_back(static_cast<char>(loud_second[i + 3]));
  }
  // These start values match neither an unmeasured event (0 and 0.0) nor silence (0 and -160.0),
  // so a call that left them untouched could not pass unnoticed.
  int level = -1;
  float db = 1.0f;
  DataUtils::CalSoundLevelInDB(second.data(), static_cast<int>(second.size()), &level, &db);
  EXPECT_EQ(heard.GetSoundLevel(), level);
  EXPECT_FLOAT_EQ(heard.GetSoundDb(), db);
  // The comparison with the helper would also hold if both gave 0, so a fixed lower bound is
  // checked too.
  EXPECT_GT(heard.GetSoundLevel(), 50);

  // Loud only on the first channel: the measured channel is silent.
  ConvEvent quiet(StereoFrames(160, 12000, 0), ConvEvent::kUserBinary, 48000, 0);
  EXPECT_EQ(quiet.GetSampleRate(), 48000);
  EXPECT_LT(quiet.GetSoundLevel(), 10);
  EXPECT_LT(quiet.GetSoundDb(), heard.GetSoundDb());

  // A trailing partial frame: nothing measured.
  std::vector<uint8_t> partial = loud_second;
  partial.push_back(1);
  partial.push_back(2);
  // 642 bytes are 160 whole frames and two bytes over. The data is kept in full, but the level
  // stays at its unmeasured values.
  ConvEvent odd(partial, ConvEvent::kUserBinary, 16000, 2);
  EXPECT_EQ(odd.GetBinaryDataSize(), 642);
  EXPECT_EQ(odd.GetSoundLevel(), 0);
  EXPECT_FLOAT_EQ(odd.GetSoundDb(), 0.0f);
}

// An empty block counts as measured silence, -160 dB, not as the unmeasured 0.0 dB of a partial
// frame. NaN is ruled out separately because averaging zero samples could produce 0/0.
TEST_F(ConvEventTest, EmptyUserBinaryIsSilence) {
  ConvEvent empty(std::vector<uint8_t>(), ConvEvent::kUserBinary, 0, 2);
  EXPECT_EQ(empty.GetBinaryDataSize(), 0);
  EXPECT_EQ(empty.GetBinaryDataInChar(), nullptr);
  EXPECT_FALSE(std::isnan(empty.GetSoundDb()));
  EXPECT_FLOAT_EQ(empty.GetSoundDb(), -160.0f);
  EXPECT_EQ(empty.GetSoundLevel(), 0);
}

TEST_F(ConvEventTest, AgentAudioIsNotMeasured) {
  // Both channels are loud, so a level of 0 can only mean that the audio was not measured.
  ConvEvent audio(StereoFrames(160, 12000, 12000), ConvEvent::kBinary, 24000, 2);
  EXPECT_EQ(audio.GetMsgType(), 8);
  EXPECT_EQ(audio.GetSubMsgType(), 8);
  EXPECT_EQ(audio.GetSampleRate(), 24000);
  EXPECT_EQ(audio.GetSoundLevel(), 0);
  EXPECT_EQ(audio.GetBinaryDataSize(), 640);
}

TEST_F(ConvEventTest, MalformedMessagesNeverThrow) {
  // Every brace is closed, so the syntax is correct and only the depth of 5000 objects makes the
  // text unacceptable. JsonCpp answers excessive nesting with an exception, which must not leave
  // the constructor.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 5000; ++i) deep += "}";

  struct Case {
    std::string text;
    int type;
    int status;
  };
  // A member of the wrong kind costs only its own field: the Started row keeps type 2 with both
  // ids unusable. An error code must be an integer that fits in 32 bits, so 99999999999999, 1e300,
  // 12.5 and the string "40020000" all read as 0, while -7 is kept. A terminate of "yes" is not
  // true.
  const std::vector<Case> cases = {
      {"[1,2,3]", 0, 0},
      {"\"just a string\"", 0, 0},
      {"null", 0, 0},
      {"42", 0, 0},
      {"{", 0, 0},
      {"{\"header\":", 0, 0},
      {"{\"header\":5,\"payload\":6}", 0, 0},
      {"{\"header\":[\"name\"],\"payload\":\"x\"}", 0, 0},
      {"{\"header\":{\"name\":5}}", 0, 0},
      {"{\"header\":{\"name\":{\"n\":1}},\"payload\":{}}", 0, 0},
      {"{\"header\":{\"name\":\"Started\",\"dialog_id\":[1],\"dialogId\":5}}", 2, 0},
      {"{\"header\":{\"name\":\"DialogStateChanged\"},\"payload\":[1]}", 10, 0},
      {"{\"header\":{\"name\":\"DialogStateChanged\"},\"payload\":{\"state\":{},"
       "\"interruption_policy\":[]}}",
       10, 0},
      {"{\"header\":{\"name\":\"TaskFailed\"},\"payload\":{\"error_code\":\"40020000\"}}", 0, 0},
      {"{\"header\":{\"name\":\"TaskFailed\"},\"payload\":{\"error_code\":99999999999999}}", 0, 0},
      {"{\"header\":{\"name\":\"TaskFailed\"},\"payload\":{\"error_code\":1e300}}", 0, 0},
      {"{\"header\":{\"name\":\"TaskFailed\"},\"payload\":{\"error_code\":-7,"
       "\"error_message\":9,\"terminate\":\"yes\"}}",
       0, -7},
      {"{\"header\":{\"name\":\"Error\"},\"payload\":{\"error_code\":12.5}}", 0, 0},
      {"{\"header\":{\"name\":\"SpeechContent\"} /* comment */ ,\"payload\":{}}", 17, 0},
      {"{\"header\":{\"name\":\"Sp\\u0000eech\"}}", 0, 0},
      {std::string("{\"header\":{\"name\":\"\xff\xfe\"}}"), 0, 0},
      {deep, 0, 0},
  };
  for (const Case& c : cases) {
    // The nested text is 30001 characters long, so the trace shows only its beginning.
    SCOPED_TRACE(c.text.substr(0, 80));
    // The text is compared before the two state changes, since those may rewrite it. The terminate
    // flag passed to the local-failure constructor must come back true for every row, including
    // those whose text parses.
    EXPECT_NO_THROW({
      ConvEvent event(c.text);
      EXPECT_EQ(event.GetMsgType(), c.type);
      EXPECT_EQ(event.GetStatusCode(), c.status);
      EXPECT_FALSE(event.GetTerminate());
      EXPECT_EQ(std::string(event.GetAllResponse()), c.text);
      event.SetDialogStateChanged(1);
      event.SetDialogStateChanged(0);
      ConvEvent failure(c.text, "local", 51, true);
      EXPECT_TRUE(failure.GetTerminate());
    });
  }
}

}  // namespace
}  // namespace convsdk
