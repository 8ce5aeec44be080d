/*
 * Checks the generated requests either as whole texts or as parsed trees. Masked swaps the random
 * request id for a fixed mark so that complete texts can be compared, while Parse and Object turn
 * text into trees for checks on single members and for building inputs. One test also passes the
 * texts to ConvEvent, which ties the writer to the code that classifies such messages. Masked
 * reads the id stored in the generator, so it has to receive the latest request written.
 */
#include "core/request/dax_request_generator.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "core/event/conv_event.h"
#include "tests/support/log_capture.h"

namespace convsdk {
namespace {

// GoogleTest builds a new fixture for each test, so parameters and rules set in one test do not
// reach another.
class DaxRequestGeneratorTest : public ::testing::Test {
 protected:
  // The text with its 32-digit request id replaced by "<ID>"; the id must
  // be the one the generator stored.
  std::string Masked(const std::string& text) {
    // The argument is evaluated before this body runs, so in Masked(generator_.GetStartCommand())
    // the stored id is already the one in the text.
    const std::string id = generator_.GetRequestId();
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Member name and value are searched together, so the same digits under a different member
    // would not count.
    const std::string quoted = "\"request_id\":\"" + id + "\"";
    std::string out = text;
    const size_t pos = out.find(quoted);
    EXPECT_NE(pos, std::string::npos) << text;
    // Guarded because replace throws std::out_of_range when the position is npos, which would hide
    // the failure recorded above.
    if (pos != std::string::npos) out.replace(pos, quoted.size(), "\"request_id\":\"<ID>\"");
    return out;
  }

  static Json::Value Parse(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so needs a void
    // function. After a parse failure the caller still gets root and goes on.
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << text;
    return root;
  }

  static Json::Value Object(const std::string& text) { return Parse(text); }

  // Keeps the generator's log lines off the console; declared first so that
  // it outlives the generator.
  logsdk::LogCapture log_;
  DaxRequestGenerator generator_;
};

TEST_F(DaxRequestGeneratorTest, EmptyStart) {
  // Unset optional fields are left out altogether, and the namespace comes from its default.
  EXPECT_EQ(Masked(generator_.GetStartCommand()),
            "{\"header\":{\"name\":\"Start\",\"namespace\":\"VoiceChat\",\"request_id\":\"<ID>\"},"
            "\"payload\":{}}\n");
}

TEST_F(DaxRequestGeneratorTest, FullStart) {
  EXPECT_EQ(generator_.SetParam("DialogId", "dlg-7"), 0);
  EXPECT_EQ(generator_.SetParam("UserAgent", "ua/1"), 0);
  EXPECT_EQ(generator_.SetParam("DeviceId", "dev-1"), 0);
  EXPECT_EQ(generator_.SetParam("SdkVersion", "V0.5.6-02B-20261218"), 0);
  EXPECT_EQ(generator_.SetParam("Mode", "duplex"), 0);
  EXPECT_EQ(generator_.SetExtendParam("dialog_attributes", Object("{\"voice\":\"x\",\"b\":[1]}")),
            0);
  // The dialog id goes into the header, the other parameters into the payload. Members are sorted
  // at each level, so "b" comes before "voice" although the input had them the other way round.
  EXPECT_EQ(Masked(generator_.GetStartCommand()),
            "{\"header\":{\"dialog_id\":\"dlg-7\",\"name\":\"Start\",\"namespace\":\"VoiceChat\","
            "\"request_id\":\"<ID>\"},\"payload\":{\"device_id\":\"dev-1\",\"dialog_attributes\":"
            "{\"b\":[1],\"voice\":\"x\"},\"mode\":\"duplex\",\"sdk_version\":"
            "\"V0.5.6-02B-20261218\",\"user_agent\":\"ua/1\"}}\n");

  // The dialog id stays for every later request; the namespace can change.
  EXPECT_EQ(generator_.SetParam("NameSpace", "Other"), 0);
  // The payload is empty although the device id and the others are still stored, because only
  // Start writes them.
  EXPECT_EQ(Masked(generator_.GetStopHumanSpeechEvent()),
            "{\"header\":{\"dialog_id\":\"dlg-7\",\"name\":\"StopSpeech\",\"namespace\":\"Other\","
            "\"request_id\":\"<ID>\"},\"payload\":{}}\n");
}

TEST_F(DaxRequestGeneratorTest, RequestToRespondAndAvatarState) {
  // Before the parameters are set, both members are present as empty strings.
  EXPECT_EQ(Masked(generator_.GetRequestToRespondEvent()),
            "{\"header\":{\"name\":\"RequestToRespond\",\"namespace\":\"VoiceChat\","
            "\"request_id\":\"<ID>\"},\"payload\":{\"text\":\"\",\"type\":\"\"}}\n");
  generator_.SetParam("RespondType", "transcript");
  generator_.SetParam("RespondText", "say \"hi\"");
  // The inner quotes must come out escaped, each with a backslash before it.
  EXPECT_EQ(Masked(generator_.GetRequestToRespondEvent()),
            "{\"header\":{\"name\":\"RequestToRespond\",\"namespace\":\"VoiceChat\","
            "\"request_id\":\"<ID>\"},\"payload\":{\"text\":\"say \\\"hi\\\"\",\"type\":"
            "\"transcript\"}}\n");

  generator_.SetParam("FromState", "1");
  generator_.SetParam("SeqId", "7");
  generator_.SetParam("ToState", "2");
  // The values were given as text but are written as JSON numbers, without quotes.
  EXPECT_EQ(Masked(generator_.GetAvatarStateChangedEvent()),
            "{\"header\":{\"name\":\"AvatarStateChanged\",\"namespace\":\"VoiceChat\","
            "\"request_id\":\"<ID>\"},\"payload\":{\"from_state\":1,\"seq_id\":7,\"to_state\":2}}"
            "\n");
}

TEST_F(DaxRequestGeneratorTest, EveryWriterIsRecognisedAsItsRequest) {
  struct Case {
    std::function<std::string(DaxRequestGenerator&)> write;
    const char* name;
    int sub_type;
  };
  // The final check on the number of ids counts these rows, so a new row changes that number too.
  const Case cases[] = {
      {&DaxRequestGenerator::GetStartCommand, "Start", 21},
      {&DaxRequestGenerator::GetStopCommand, "Stop", 22},
      {&DaxRequestGenerator::GetSendHumanSpeechEvent, "SendSpeech", 23},
      {&DaxRequestGenerator::GetStopHumanSpeechEvent, "StopSpeech", 24},
      {&DaxRequestGenerator::GetRequestToSpeakEvent, "RequestToSpeak", 25},
      {&DaxRequestGenerator::GetRequestToRespondEvent, "RequestToRespond", 26},
      {&DaxRequestGenerator::GetRespondingStartedEvent, "LocalRespondingStarted", 27},
      {&DaxRequestGenerator::GetRespondingEndedEvent, "LocalRespondingEnded", 28},
      {&DaxRequestGenerator::GetAvatarStateChangedEvent, "AvatarStateChanged", 29},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    // Adds the request name to failure messages, which would otherwise not tell the loop passes
    // apart.
    SCOPED_TRACE(c.name);
    const std::string text = c.write(generator_);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Holds for the whole text because no value containing a blank has been stored in this test.
    EXPECT_EQ(text.find(' '), std::string::npos);
    const Json::Value root = Parse(text);
    // Comparing the full list, which JsonCpp returns sorted, also fails on an unexpected third
    // root member.
    EXPECT_EQ(root.getMemberNames(), (std::vector<std::string>{"header", "payload"}));
    EXPECT_EQ(root["header"]["name"].asString(), c.name);
    EXPECT_EQ(root["header"]["request_id"].asString(), generator_.GetRequestId());
    EXPECT_TRUE(root["payload"].isObject());
    // A set drops duplicates, so its size equals the number of cases only if the ids all differ.
    ids.insert(generator_.GetRequestId());

    ConvEvent event(text);
    EXPECT_EQ(event.GetMsgType(), ConvEvent::kRTCMessage);
    EXPECT_EQ(event.GetSubMsgType(), c.sub_type);
  }
  EXPECT_EQ(ids.size(), 9u);  // a fresh request id every time
}

TEST_F(DaxRequestGeneratorTest, SpecialDialogAttributesWin) {
  // Both variants are stored, so the result depends on which key is looked up first.
  generator_.SetExtendParam("dialog_attributes", Object("{\"which\":\"general\"}"));
  generator_.SetExtendParam("Start_dialog_attributes", Object("{\"which\":\"start\"}"));
  const Json::Value start = Parse(generator_.GetStartCommand());
  EXPECT_EQ(start["payload"]["dialog_attributes"]["which"].asString(), "start");
  // The chosen value appears under the plain key, not under the name it was stored with.
  EXPECT_FALSE(start["payload"].isMember("Start_dialog_attributes"));

  // Other requests never carry extend parameters without a rule.
  const Json::Value stop = Parse(generator_.GetStopCommand());
  EXPECT_EQ(stop["payload"], Json::Value(Json::objectValue));
}

TEST_F(DaxRequestGeneratorTest, CustomRulePlacesPrefixedParameters) {
  generator_.SetExtendParam("Start_extra", Object("{\"s\":1}"));
  generator_.SetExtendParam("Stop_extra", Object("{\"t\":2}"));
  generator_.SetExtendParam("Start_text", Json::Value("a string"));
  generator_.SetExtendParam("SendSpeech_extra", Object("{\"u\":3}"));
  // In the payload list only "Start_extra" fits a Start. "Stop_extra" and "SendSpeech_extra" fail
  // on the prefix, "Start_text" on its value type, "Start_missing" on the lookup, and 7 is not a
  // string. The "header" rule is not an array, so it adds nothing.
  generator_.SetExtendRuleParam(
      Object("{\"payload\":[\"Start_extra\",\"Stop_extra\",\"Start_text\",\"Start_missing\",7,"
             "\"SendSpeech_extra\"],\"context\":[\"Start_extra\"],\"other\":[\"Start_text\"],"
             "\"header\":\"not an array\"}"));

  // The raw text is kept beside the tree because the order of members can only be checked in the
  // text.
  const std::string start_text = generator_.GetStartCommand();
  const Json::Value start = Parse(start_text);
  EXPECT_EQ(start["payload"]["Start_extra"], Object("{\"s\":1}"));
  EXPECT_FALSE(start["payload"].isMember("Stop_extra"));
  EXPECT_FALSE(start["payload"].isMember("Start_text"));  // not an object: skipped
  EXPECT_FALSE(start["payload"].isMember("Start_missing"));
  EXPECT_EQ(start["context"]["Start_extra"], Object("{\"s\":1}"));  // created section
  EXPECT_FALSE(start.isMember("other"));                            // nothing added: not created
  EXPECT_EQ(start["header"]["name"].asString(), "Start");
  // The created section takes its sorted place among the root members.
  EXPECT_LT(start_text.find("\"context\""), start_text.find("\"header\""));

  const Json::Value stop = Parse(generator_.GetStopCommand());
  // The same rule now runs with the prefix "Stop_", which picks "Stop_extra" alone. "context"
  // lists just a Start parameter, so that section is not created.
  EXPECT_EQ(stop["payload"], Object("{\"Stop_extra\":{\"t\":2}}"));
  EXPECT_FALSE(stop.isMember("context"));

  const Json::Value speech = Parse(generator_.GetSendHumanSpeechEvent());
  // "SendSpeech_extra" is in the rule and would match its own request's prefix, but WriteRequest
  // applies the rule to Start and Stop alone.
  EXPECT_EQ(speech["payload"], Json::Value(Json::objectValue));

  // A rule that is not an object is ignored.
  generator_.SetExtendRuleParam(Json::Value("rule"));
  // The previous rule has been replaced too, since "Stop_extra" no longer appears.
  EXPECT_EQ(Parse(generator_.GetStopCommand())["payload"], Json::Value(Json::objectValue));
}

TEST_F(DaxRequestGeneratorTest, SetParamKeysAndNumbers) {
  // Parsing stops at the first character that is not a digit, so "12abc" stores 12.
  EXPECT_EQ(generator_.SetParam("SeqId", "12abc"), 0);
  EXPECT_EQ(generator_.GetSeqId(), 12);
  EXPECT_EQ(generator_.SetParam("FromState", "  -3"), 0);
  EXPECT_EQ(generator_.GetFromState(), -3);
  // Text without digits counts as success and stores 0.
  EXPECT_EQ(generator_.SetParam("ToState", "none"), 0);
  EXPECT_EQ(generator_.GetToState(), 0);

  // Numbers that do not fit 32 bits are refused and change nothing.
  EXPECT_EQ(generator_.SetParam("SeqId", "99999999999"), -1);
  // One below the smallest 32-bit value; 2147483647 further down is the largest one accepted.
  EXPECT_EQ(generator_.SetParam("SeqId", "-2147483649"), -1);
  EXPECT_EQ(generator_.GetSeqId(), 12);
  EXPECT_EQ(generator_.SetParam("SeqId", "2147483647"), 0);
  EXPECT_EQ(generator_.GetSeqId(), 2147483647);

  // Masked on both sides, as the two texts carry different request ids and would otherwise never
  // be equal.
  const std::string before = Masked(generator_.GetStartCommand());
  // Keys are compared with their case, so this does not reach "DialogId".
  EXPECT_EQ(generator_.SetParam("dialogid", "x"), -1);
  EXPECT_EQ(generator_.SetParam("Unknown", "x"), -1);
  EXPECT_EQ(generator_.SetParam(nullptr, "x"), -1);
  // nullptr selects the const char* overload, whose null check returns before a string is built.
  EXPECT_EQ(generator_.SetParam("DialogId", nullptr), -1);
  EXPECT_EQ(Masked(generator_.GetStartCommand()), before);

  // "Name" is kept but the writers use their fixed names.
  EXPECT_EQ(generator_.SetParam("Name", "Other"), 0);
  EXPECT_EQ(Parse(generator_.GetStopCommand())["header"]["name"].asString(), "Stop");
  // "RequestId" is overwritten by every request.
  EXPECT_EQ(generator_.SetParam("RequestId", "fixed"), 0);
  generator_.GetStopCommand();
  EXPECT_NE(generator_.GetRequestId(), "fixed");
}

}  // namespace
}  // namespace convsdk
