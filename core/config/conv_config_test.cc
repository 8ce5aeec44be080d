/*
 * Feeds JSON texts to UpdateConvConfig and checks three results: the returned code, the values
 * seen through the getters, and the lines that reach the captured host log. Most single-key
 * behaviour sits in tables whose rows each run on a fresh ConvConfig, while separate tests cover
 * repeated parses on one object, copying, rejected texts and the task id. The captured log is
 * shared by all steps of a test, so steps that look for a new line clear it first. Expected log
 * texts are literal, so rewording a message in the configuration code means changing it here too.
 */
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 reports false maybe-uninitialized warnings inside <regex> when
// built with sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "core/config/conv_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "core/conv_types.h"
#include "tests/support/log_capture.h"

namespace convsdk {
namespace {

// Googletest builds a new fixture object for each test, so no test sees lines captured by another.
// The host is installed at the verbose level because many of the expected lines are logged at
// debug level.
class ConvConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { capture_.InstallHost(kConvLogLevelVerbose); }
  logsdk::LogCapture capture_;
};

// An empty object is a valid configuration, so the parse succeeds and each getter shows what an
// absent key leaves behind. Changing a default in the header breaks this test first.
TEST_F(ConvConfigTest, EmptyObjectGivesDefaults) {
  ConvConfig config;
  EXPECT_EQ(0, config.UpdateConvConfig(nullptr, "{}", true));
  EXPECT_EQ("", config.GetWorkspace());
  EXPECT_EQ("", config.GetDebugPath());
  EXPECT_FALSE(config.GetEnableSaveLogs());
  EXPECT_FALSE(config.GetEnableSaveWaves());
  // With neither a workspace nor a debug path there is no place to save to, so both save flags are
  // forced off and this line says so.
  EXPECT_TRUE(
      capture_.HostContains("The debug path is empty, take save_wav and save_log to false."));
  EXPECT_EQ(2, config.GetLogLevel());
  EXPECT_EQ(1, config.GetConvMode());
  EXPECT_FALSE(config.GetModeSettingFlag());
  EXPECT_TRUE(config.GetEnableAecModule());
  EXPECT_EQ(2, config.GetChannelSelect());
  EXPECT_EQ(50, config.GetLogFileSize());
  EXPECT_EQ(5, config.GetLogFileCount());
  EXPECT_EQ(100, config.GetSaveWavSize());
  EXPECT_EQ(4, config.GetConvInitTimeout());
  EXPECT_EQ(320, config.GetFrameLen());
  EXPECT_EQ(512000, config.GetMicRingbufSize());
  EXPECT_EQ(1000, config.GetAecApplyScaleMs());
  EXPECT_EQ(10, config.GetAecCallbackFrameMs());
  // No outbound rate is set, so the fixed 48000 Hz counts: 48000 x 320 / 16000 = 960 samples.
  EXPECT_EQ(960, config.GetRefFrameLen());
  const DaxConfig& dax = config.GetDaxConfig();
  // regex_match must cover the whole string, so the id has to be exactly 32 lowercase hex digits
  // with no dashes.
  EXPECT_TRUE(std::regex_match(dax.GetTaskId(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ("pcm", dax.GetFormat());
  EXPECT_TRUE(dax.GetEnableVoiceDetection());
  EXPECT_FALSE(dax.GetEnableForceVoiceDetectionSetting());
  // This name is registered before any attributes arrive; names from "dax_params" are appended
  // after it.
  EXPECT_EQ(std::vector<std::string>{"dialog_attributes"}, dax.GetAllExtendParamsName());
  EXPECT_TRUE(dax.GetCustomParamsRule().isNull());
}

// Every number key logs the value it takes, or (absent) what it keeps, at
// its own level; a value of another type counts as absent.
TEST_F(ConvConfigTest, NumberKeysLogWhatTheyTake) {
  // The first case gives each key a number different from its default. The second gives two keys
  // the wrong type and leaves the others out, and both situations must log the same "no ...
  // setting" wording.
  const struct {
    const char* json;
    std::vector<std::pair<ConvLogLevel, std::string>> lines;
  } cases[] = {
      {"{\"log_file_size\":7,\"log_file_count\":3,\"audio_save_size\":9,\"init_timeout\":2,"
       "\"aec_apply_scale\":300,\"aec_callback_frame_ms\":20,\"inbound_frame_len\":160,"
       "\"channel_select\":1}",
       {{kConvLogLevelInfo, "log_file_size_mb is 7 MB"},
        {kConvLogLevelInfo, "log_file_count is 3"},
        {kConvLogLevelInfo, "audio_save_size_mb is 9 MB"},
        {kConvLogLevelDebug, "conv_init_timeout is 2"},
        {kConvLogLevelDebug, "aec_apply_scale is 300ms"},
        {kConvLogLevelDebug, "aec_callback_frame is 20ms"},
        {kConvLogLevelInfo, "frame_len is 160"},
        {kConvLogLevelInfo, "channel_select is 1"}}},
      {"{\"log_file_size\":\"7\",\"channel_select\":true}",
       {{kConvLogLevelDebug, "no log_file_size_mb setting, use default 50."},
        {kConvLogLevelDebug, "no log_file_count setting, use default 5."},
        {kConvLogLevelDebug, "no audio_save_size_mb setting, use default 100 MB"},
        {kConvLogLevelDebug, "no conv_init_timeout setting, use default 4."},
        {kConvLogLevelDebug, "no aec_apply_scale setting, use default 1000."},
        {kConvLogLevelDebug, "no aec_callback_frame_ms setting, use default 10."},
        {kConvLogLevelDebug, "no channel_select setting, use default 2."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Without this, a line logged for the former case could satisfy the present one.
    capture_.ClearHost();
    ConvConfig config;
    ASSERT_EQ(0, config.UpdateConvConfig(nullptr, c.json, false));
    const auto host = capture_.HostLines();
    for (const auto& want : c.lines) {
      bool found = false;
      // Only the end of a host line is compared, since a prefix such as the task id may precede
      // the message. For the 19 characters of "log_file_count is 3" a line of 40 is compared from
      // position 21. The size test must come first: on a shorter line the unsigned subtraction
      // would wrap and compare would throw std::out_of_range.
      for (const auto& line : host) {
        found = found || (line.first == want.first && line.second.size() >= want.second.size() &&
                          line.second.compare(line.second.size() - want.second.size(),
                                              want.second.size(), want.second) == 0);
      }
      // Checked once per wanted line and without stopping, so one run reports each missing message
      // by its text.
      EXPECT_TRUE(found) << want.second;
    }
  }
}

using Check = std::function<void(const ConvConfig&)>;

// One row of the key table: a JSON text, the code UpdateConvConfig must return, and what must hold
// afterwards. The check is called whatever the result is, and calling an empty std::function
// throws, so rows with nothing to verify pass a lambda with an empty body.
struct KeyCase {
  const char* name;
  const char* json;
  int32_t result;
  Check check;
  const char* log;  // a line part the parse must log, or null
};

// Lets expected JSON be compared as a value tree, so member order and white space in the literals
// do not matter. EXPECT_TRUE is used because the ASSERT macros return without a value and do not
// compile in a function that returns one; after a failed parse the caller still gets a value.
Json::Value Parse(const char* text) {
  Json::Value v;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, v));
  return v;
}

// Rows are independent of each other: each starts from the defaults, so a value that was not named
// in its JSON is a default or derived from another key.
TEST_F(ConvConfigTest, KeysAndAcceptedForms) {
  const KeyCase cases[] = {
      {"workspace gives default debug path", R"({"workspace":"/ws"})", 0,
       [](const ConvConfig& c) {
         EXPECT_EQ("/ws", c.GetWorkspace());
         // Derived from the workspace because the "debug_path" key is absent: "/ws" plus "/debug".
         EXPECT_EQ("/ws/debug", c.GetDebugPath());
       },
       "no debug_path setting, use default workspace/debug"},
      {"debug path and flags", R"({"debug_path":"/d","save_log":true,"save_wav":"TRUE"})", 0,
       [](const ConvConfig& c) {
         EXPECT_EQ("/d", c.GetDebugPath());
         // Flags may be a JSON boolean or the text "true" in any of the tested capitalisations;
         // other text, such as "yes" in a row below, is logged as invalid and leaves the flag off.
         EXPECT_TRUE(c.GetEnableSaveLogs());
         EXPECT_TRUE(c.GetEnableSaveWaves());
       },
       "save_logs_flag is true"},
      {"flag as text in capitals", R"({"debug_path":"/d","save_log":"True"})", 0,
       [](const ConvConfig& c) { EXPECT_TRUE(c.GetEnableSaveLogs()); }, nullptr},
      {"invalid flag text", R"({"debug_path":"/d","save_log":"yes"})", 0,
       [](const ConvConfig& c) { EXPECT_FALSE(c.GetEnableSaveLogs()); },
       "invalid save_logs_flag yes !!!"},
      {"invalid wav flag text", R"({"debug_path":"/d","save_wav":"on"})", 0,
       [](const ConvConfig& c) { EXPECT_FALSE(c.GetEnableSaveWaves()); },
       "invalid save_wavs_flag on !!!"},
      {"empty debug path turns saving off",
       R"({"workspace":"/ws","debug_path":"","save_log":true,"save_wav":true})", 0,
       [](const ConvConfig& c) {
         // An empty debug path that is given explicitly counts as set, so "/ws/debug" is not
         // filled in, and both requested flags are switched off again.
         EXPECT_EQ("", c.GetDebugPath());
         EXPECT_FALSE(c.GetEnableSaveLogs());
         EXPECT_FALSE(c.GetEnableSaveWaves());
       },
       "The debug path is empty"},
      {"no workspace, no debug path", R"({"save_log":true})", 0,
       [](const ConvConfig& c) {
         // The default debug path needs a workspace; without one it stays empty, which overrides
         // the requested "save_log".
         EXPECT_EQ("", c.GetDebugPath());
         EXPECT_FALSE(c.GetEnableSaveLogs());
       },
       "no workspace setting !!!"},
      {"log level number", R"({"log_level":0})", 0,
       [](const ConvConfig& c) { EXPECT_EQ(0, c.GetLogLevel()); }, "log_level is 0"},
      {"log level warn", R"({"log_level":"warn"})", 0,
       [](const ConvConfig& c) { EXPECT_EQ(3, c.GetLogLevel()); }, nullptr},
      {"log level ERROR", R"({"log_level":"ERROR"})", 0,
       [](const ConvConfig& c) { EXPECT_EQ(4, c.GetLogLevel()); }, nullptr},
      {"log level unknown name", R"({"log_level":"loud"})", 0,
       [](const ConvConfig& c) { EXPECT_EQ(2, c.GetLogLevel()); },
       "invalid log_level loud, use default kConvLogLevelInfo."},
      {"integers", R"({"log_file_size":7,"log_file_count":3,"audio_save_size":9,"init_timeout":1,
          "aec_apply_scale":500,"aec_callback_frame_ms":20,"inbound_frame_len":160,
          "channel_select":1})",
       0,
       [](const ConvConfig& c) {
         EXPECT_EQ(7, c.GetLogFileSize());
         EXPECT_EQ(3, c.GetLogFileCount());
         EXPECT_EQ(9, c.GetSaveWavSize());
         EXPECT_EQ(1, c.GetConvInitTimeout());
         EXPECT_EQ(500, c.GetAecApplyScaleMs());
         EXPECT_EQ(20, c.GetAecCallbackFrameMs());
         EXPECT_EQ(160, c.GetFrameLen());
         // The reference frame follows the microphone frame: 48000 x 160 / 16000 = 480.
         EXPECT_EQ(480, c.GetRefFrameLen());
         EXPECT_EQ(1, c.GetChannelSelect());
       },
       "frame_len is 160"},
      {"integers given as text fall back", R"({"log_file_size":"7","init_timeout":true,
          "channel_select":"0","inbound_frame_len":"1"})",
       0,
       [](const ConvConfig& c) {
         // Text and booleans are not converted to numbers: "7" leaves 50, and true leaves the
         // time-out at 4 instead of making it 1.
         EXPECT_EQ(50, c.GetLogFileSize());
         EXPECT_EQ(4, c.GetConvInitTimeout());
         EXPECT_EQ(2, c.GetChannelSelect());
         EXPECT_EQ(320, c.GetFrameLen());
       },
       "no log_file_size_mb setting, use default 50."},
      {"mode name in capitals", R"({"mode":"PUSH2TALK"})", 0,
       [](const ConvConfig& c) {
         // Names are matched without regard to case, and only a mode given by a known name raises
         // the setting flag.
         EXPECT_EQ(2, c.GetConvMode());
         EXPECT_TRUE(c.GetModeSettingFlag());
         EXPECT_EQ("push2talk", c.GetConvModeString());
       },
       "current is PushToTalk, enable AEC"},
      {"mode tap_to_talk", R"({"mode":"tap_to_talk"})", 0,
       [](const ConvConfig& c) {
         EXPECT_EQ(0, c.GetConvMode());
         EXPECT_TRUE(c.GetModeSettingFlag());
       },
       "current is TapToTalk, enable AEC"},
      {"mode mix_duplex", R"({"mode":"Mix_Duplex"})", 0,
       [](const ConvConfig& c) { EXPECT_EQ(1, c.GetConvMode()); }, "current is Duplex, enable AEC"},
      {"mode number", R"({"mode":0})", 0,
       [](const ConvConfig& c) {
         // A number selects the mode just as a name does but leaves the setting flag down, so the
         // flag tells the two forms apart.
         EXPECT_EQ(0, c.GetConvMode());
         EXPECT_FALSE(c.GetModeSettingFlag());
       },
       "conv_mode is 0 (0:kModeTapToTalk, 1:kModeMixDuplex, 2:kModePushToTalk)"},
      {"mode unknown name", R"({"mode":"walkie"})", 0,
       [](const ConvConfig& c) {
         // An unknown name is tolerated: the result is 0 and the mode stays duplex. A number
         // outside 0..2 is refused with 13 instead, as the two rows after this show.
         EXPECT_EQ(1, c.GetConvMode());
         EXPECT_FALSE(c.GetModeSettingFlag());
       },
       "invalid conv_mode walkie, use default kModeMixDuplex."},
      {"mode out of range", R"({"mode":7})", 13, [](const ConvConfig&) {}, "Invalid mode(7)."},
      {"mode negative", R"({"mode":-1})", 13, [](const ConvConfig&) {}, "Invalid mode(-1)."},
      {"dialog strings", R"({"device_id":"dev","user_agent":"ua","dialog_id":"dlg"})", 0,
       [](const ConvConfig& c) {
         EXPECT_EQ("dev", c.GetDaxConfig().GetDeviceId());
         EXPECT_EQ("ua", c.GetDaxConfig().GetUserAgent());
         // The "dialog_id" key lands in the dialog settings. ConvConfig::GetDialogId reads a
         // separate field, the one that SetDialogId writes at run time.
         EXPECT_EQ("dlg", c.GetDaxConfig().GetDialogId());
       },
       "dialog_id is dlg"},
      {"voice only attributes", R"({"dialog_attributes":{"voice":"v1"}})", 0,
       [](const ConvConfig& c) {
         EXPECT_EQ("v1", c.GetDaxConfig().GetVoice());
         // The stored attributes are normalised, not kept verbatim: the missing "inbound_format"
         // is added with the default "pcm".
         EXPECT_EQ(Parse(R"({"voice":"v1","inbound_format":"pcm"})"),
                   c.GetDaxConfig().GetExtendParams("dialog_attributes"));
       },
       R"(dialog_attributes params {"inbound_format":"pcm","voice":"v1"})"},
      {"outbound rate", R"({"dialog_attributes":{"outbound_sample_rate":24000,
          "outbound_format":"opus","inbound_format":"raw"}})",
       0,
       [](const ConvConfig& c) {
         const DaxConfig& d = c.GetDaxConfig();
         // The rate from the attributes replaces the fixed 48000 Hz: 24000 x 320 / 16000 = 480.
         EXPECT_EQ(480, c.GetRefFrameLen());
         EXPECT_EQ(24000, d.GetOutSampleRate());
         EXPECT_EQ("opus", d.GetOutFormat());
         EXPECT_EQ("raw", d.GetFormat());
         EXPECT_EQ(Parse(R"({"outbound_sample_rate":24000,"outbound_format":"opus",
                             "inbound_format":"raw"})"),
                   d.GetExtendParams("dialog_attributes"));
       },
       nullptr},
      // Rates the audio path cannot serve are refused: below 16000 the
      // reference buffers would have no room, far above 48000 they would
      // take gigabytes.
      {"outbound rate lowest", R"({"dialog_attributes":{"outbound_sample_rate":16000}})", 0,
       [](const ConvConfig& c) { EXPECT_EQ(320, c.GetRefFrameLen()); }, nullptr},
      {"outbound rate highest", R"({"dialog_attributes":{"outbound_sample_rate":48000}})", 0,
       [](const ConvConfig& c) { EXPECT_EQ(960, c.GetRefFrameLen()); }, nullptr},
      {"outbound rate too low", R"({"dialog_attributes":{"outbound_sample_rate":15999}})", 53,
       [](const ConvConfig&) {},
       "invalid outbound_sample_rate 15999, the audio path serves 16000 to 48000 Hz."},
      {"outbound rate 1", R"({"dialog_attributes":{"outbound_sample_rate":1}})", 53,
       [](const ConvConfig&) {}, "invalid outbound_sample_rate 1"},
      {"outbound rate too high", R"({"dialog_attributes":{"outbound_sample_rate":2147483647}})", 53,
       [](const ConvConfig&) {}, "invalid outbound_sample_rate 2147483647"},
      {"init timeout zero", R"({"init_timeout":0})", 0,
       [](const ConvConfig& c) { EXPECT_EQ(4, c.GetConvInitTimeout()); },
       "invalid conv_init_timeout 0, use default 4."},
      {"init timeout negative", R"({"init_timeout":-3})", 0,
       [](const ConvConfig& c) { EXPECT_EQ(4, c.GetConvInitTimeout()); },
       "invalid conv_init_timeout -3, use default 4."},
      {"wrongly typed attributes", R"({"dialog_attributes":{"voice":1,"outbound_sample_rate":"x",
          "inbound_format":2,"voice_detection_enabled":"no"}})",
       0,
       [](const ConvConfig& c) {
         const DaxConfig& d = c.GetDaxConfig();
         EXPECT_EQ("", d.GetVoice());
         // Zero means that no rate was given. It passes the range check although it lies below
         // 16000, which is why this row returns 0 and not 53.
         EXPECT_EQ(0, d.GetOutSampleRate());
         EXPECT_EQ("pcm", d.GetFormat());
         // Only a usable setting marks voice detection as forced; the text "no" has the wrong type
         // and leaves the mark down.
         EXPECT_FALSE(d.GetEnableForceVoiceDetectionSetting());
       },
       "no outbound sample_rat setting, use default by server."},
      {"voice detection forced off", R"({"enable_voice_detection":false,
          "dialog_attributes":{"voice":"v"}})",
       0,
       [](const ConvConfig& c) {
         const DaxConfig& d = c.GetDaxConfig();
         EXPECT_FALSE(d.GetEnableVoiceDetection());
         // The top-level key changes the value and also marks it as forced, and the value then
         // shows in the attributes sent with the dialog request.
         EXPECT_TRUE(d.GetEnableForceVoiceDetectionSetting());
         EXPECT_FALSE(d.GetExtendParams("dialog_attributes")["voice_detection_enabled"].asBool());
       },
       "Force to disable VoiceDetection."},
      {"extend members", R"({"Start_dialog_attributes":{"a":1},"_dialog_attributes":{"b":2},
          "x_dialog_attributes":{"c":3},"Stop_dialog_attributes":"text"})",
       0,
       [](const ConvConfig& c) {
         const DaxConfig& d = c.GetDaxConfig();
         // A member is stored when its name is a prefix followed by "_" and a known name, here
         // "dialog_attributes". The prefix itself is free, as "x" shows, but it must not be empty,
         // and the value must be an object.
         EXPECT_EQ(Parse(R"({"a":1})"), d.GetExtendParams("Start_dialog_attributes"));
         EXPECT_TRUE(d.GetExtendParams("_dialog_attributes").isNull());
         EXPECT_EQ(Parse(R"({"c":3})"), d.GetExtendParams("x_dialog_attributes"));
         EXPECT_TRUE(d.GetExtendParams("Stop_dialog_attributes").isNull());  // not an object
         // Lists only the prefixed names that were stored; the plain name and the two refused
         // members do not appear.
         EXPECT_EQ((std::vector<std::string>{"Start_dialog_attributes", "x_dialog_attributes"}),
                   d.GetExtendParamsName("dialog_attributes"));
       },
       nullptr},
      {"dax params and rule", R"({"dax_params":{"avatar":{"id":5},"":{"z":0}},
          "dax_rule":{"Start":["avatar"]},"Start_avatar":{"k":"v"}})",
       0,
       [](const ConvConfig& c) {
         const DaxConfig& d = c.GetDaxConfig();
         // The member with the empty name is skipped, while "avatar" becomes a known name behind
         // the built-in one.
         EXPECT_EQ((std::vector<std::string>{"dialog_attributes", "avatar"}),
                   d.GetAllExtendParamsName());
         EXPECT_EQ(Parse(R"({"id":5})"), d.GetExtendParams("avatar"));
         EXPECT_EQ(Parse(R"({"Start":["avatar"]})"), d.GetCustomParamsRule());
         // Extend members are matched against the names known before this parse.
         EXPECT_TRUE(d.GetExtendParams("Start_avatar").isNull());
       },
       "add (avatar) in extend_params_names"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.ClearHost();
    ConvConfig config;
    // Not an ASSERT, so a wrong code in one row does not keep the rest of the table from running.
    EXPECT_EQ(c.result, config.UpdateConvConfig(nullptr, c.json, true));
    c.check(config);
    if (c.log != nullptr) {
      EXPECT_TRUE(capture_.HostContains(c.log)) << c.log;
    }
  }
}

// A rejected text still returns 0, so callers cannot learn of it from the result; the log line is
// the only sign. Valid JSON that is not an object is rejected in the same way as broken syntax.
TEST_F(ConvConfigTest, BadJsonChangesNothing) {
  // 5000 arrays inside one another. Json::Reader descends by recursion and gives up beyond a
  // nesting limit, and this must end as an ordinary rejected text, not as a crash or an escaping
  // exception.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string bad[] = {"{not json", "[1,2]", "5", "", R"("text")", deep};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text.substr(0, 20));
    ConvConfig config;
    // Non-default values are set first, because on a fresh object a reset to the defaults would
    // look the same as no change.
    ASSERT_EQ(0, config.UpdateConvConfig(nullptr, R"({"workspace":"/ws","mode":"push2talk",
        "save_log":true,"log_file_size":8})",
                                         true));
    const std::string task = config.GetDaxConfig().GetTaskId();
    capture_.ClearHost();
    EXPECT_EQ(0, config.UpdateConvConfig(nullptr, text.c_str(), true));
    // The deep text has 10000 characters, so only its first 1000 are looked for. Shorter texts are
    // matched whole, as substr stops at the end of the string.
    EXPECT_TRUE(capture_.HostContains("wrong json format: " + text.substr(0, 1000)));
    EXPECT_EQ("/ws/debug", config.GetDebugPath());
    EXPECT_EQ(2, config.GetConvMode());
    EXPECT_TRUE(config.GetEnableSaveLogs());
    // Shows that no key was processed at all: a valid object without "log_file_size" would have
    // put this back to 50.
    EXPECT_EQ(8, config.GetLogFileSize());
    // The task id is made apart from the parsing, so a rejected text does not hold it back.
    EXPECT_NE(task, config.GetDaxConfig().GetTaskId());
  }

  // Directly on the dialog settings the same.
  DaxConfig dax;
  capture_.ClearHost();
  EXPECT_EQ(0, dax.UpdateDaxConfig(nullptr, "{oops", false));
  EXPECT_TRUE(capture_.HostContains("wrong json format"));
  // Without the new-task flag no id is made, and this object never had one.
  EXPECT_EQ("", dax.GetTaskId());
}

TEST_F(ConvConfigTest, EachParseMakesANewTaskId) {
  ConvConfig config;
  ASSERT_EQ(0, config.UpdateConvConfig(nullptr, "{}", true));
  const std::string first = config.GetDaxConfig().GetTaskId();
  // The new id is also handed to the logger, which is how later host lines come to carry it.
  EXPECT_EQ(first, logsdk::Log::GetEventTrackId());
  EXPECT_TRUE(capture_.HostContains("create a new task_id: " + first));
  // The host line carries the task id first.
  EXPECT_EQ(0u, capture_.HostLines().back().second.find("[" + first + "] "));

  // Without text only the task id changes (the policy's per-dialog call).
  ASSERT_EQ(0, config.UpdateConvConfig(nullptr, nullptr, true));
  const std::string second = config.GetDaxConfig().GetTaskId();
  EXPECT_NE(first, second);
  EXPECT_EQ(second, logsdk::Log::GetEventTrackId());

  // Without the new-task flag the id stays; an invalid mode makes none.
  ASSERT_EQ(0, config.UpdateConvConfig(nullptr, "{}", false));
  EXPECT_EQ(second, config.GetDaxConfig().GetTaskId());
  // Mode 3 is the first number above the valid range 0..2. The mode is checked before the id is
  // made, so a refused configuration keeps the id of the running task.
  ASSERT_EQ(13, config.UpdateConvConfig(nullptr, R"({"mode":3})", true));
  EXPECT_EQ(second, config.GetDaxConfig().GetTaskId());
}

TEST_F(ConvConfigTest, CopyCarriesDialogSettings) {
  ConvConfig config;
  ASSERT_EQ(0, config.UpdateConvConfig(nullptr, R"({"workspace":"/ws","mode":"tap2talk",
      "dax_params":{"avatar":{"id":5}},"dialog_attributes":{"voice":"v"},
      "dax_rule":{"r":1}})",
                                       true));
  ConvConfig copy;
  // Assigns to an existing object on purpose. ConvConfig can be assigned only because GuardedValue
  // copies its value and leaves the mutex alone; a plain std::mutex member would delete the
  // operator.
  copy = config;
  EXPECT_EQ("/ws/debug", copy.GetDebugPath());
  EXPECT_EQ(0, copy.GetConvMode());
  EXPECT_TRUE(copy.GetModeSettingFlag());
  EXPECT_EQ(config.GetDaxConfig().GetTaskId(), copy.GetDaxConfig().GetTaskId());
  EXPECT_EQ(config.GetDaxConfig().GetAllExtendParamsName(),
            copy.GetDaxConfig().GetAllExtendParamsName());
  EXPECT_EQ(Parse(R"({"id":5})"), copy.GetDaxConfig().GetExtendParams("avatar"));
  EXPECT_EQ(Parse(R"({"r":1})"), copy.GetDaxConfig().GetCustomParamsRule());

  ConvConfig from_source;
  // With a null text and no new task, copying the source is the only thing this call does.
  ASSERT_EQ(0, from_source.UpdateConvConfig(&config, nullptr, false));
  EXPECT_EQ("v", from_source.GetDaxConfig().GetVoice());
}

// Absent keys do not all behave alike on a second parse: some keep the current value and others
// return to their default. Code that sends partial updates depends on which key does which.
TEST_F(ConvConfigTest, LaterParsesStartFromTheCurrentValues) {
  ConvConfig config;
  ASSERT_EQ(0, config.UpdateConvConfig(nullptr, R"({"workspace":"/a","mode":"push2talk",
      "log_level":"error","log_file_size":8,"channel_select":0,"save_log":true})",
                                       true));
  ASSERT_EQ(0, config.UpdateConvConfig(nullptr, R"({"workspace":"/b","log_level":"loud"})", true));
  EXPECT_EQ("/b", config.GetWorkspace());
  EXPECT_EQ("/a/debug", config.GetDebugPath());  // a debug path once set stays
  EXPECT_EQ(2, config.GetConvMode());            // an absent mode keeps the value...
  EXPECT_FALSE(config.GetModeSettingFlag());     // ...but is no longer named
  EXPECT_EQ(4, config.GetLogLevel());            // an unknown name keeps the level
  EXPECT_EQ(50, config.GetLogFileSize());        // absent: back to the default
  // An absent "channel_select" keeps its value, unlike "log_file_size" just above.
  EXPECT_EQ(0, config.GetChannelSelect());
  // The flag survives because the debug path is still "/a/debug"; an empty path would have cleared
  // it.
  EXPECT_TRUE(config.GetEnableSaveLogs());
}

// The text after `head` in the first host line that holds it.
std::string LoggedText(logsdk::LogCapture& capture, const std::string& head) {
  // The earliest match wins, so a head that is logged several times yields the first text. The
  // rest of the line is returned untouched, including a trailing newline.
  for (const auto& line : capture.HostLines()) {
    const size_t at = line.second.find(head);
    if (at != std::string::npos) return line.second.substr(at + head.size());
  }
  // A readable marker instead of an empty string, so a failed comparison shows that the line was
  // missing and not that its text was empty.
  return "(not logged)";
}

// Members come out sorted by name, since jsoncpp keeps objects ordered: "b" before "a" in the
// input is logged as "a" before "b".
TEST_F(ConvConfigTest, LoggedJsonTexts) {
  ConvConfig config;
  ASSERT_EQ(0, config.UpdateConvConfig(nullptr, R"({"dax_rule":{"b":1,"a":[2]},
      "dax_params":{"p":{"k":"v"}},"dialog_attributes":{"voice":"v"}})",
                                       true));
  // The fast writer's text, newline included...
  EXPECT_EQ("{\"a\":[2],\"b\":1}\n",
            LoggedText(capture_, "set custome params rule in DaxConfig: "));
  EXPECT_EQ("{\"k\":\"v\"}\n", LoggedText(capture_, "set extend params (p) in DaxConfig: "));
  // Called only for its log line. An unknown name is no error: it yields a null value, which is
  // logged as "null".
  config.GetDaxConfig().GetExtendParams("missing");
  EXPECT_EQ("null\n", LoggedText(capture_, "get extend params missing: "));
  // ...except the normalised attributes, written by the stream writer.
  EXPECT_EQ("{\"inbound_format\":\"pcm\",\"voice\":\"v\"}",
            LoggedText(capture_, "dialog_attributes params "));
}

TEST_F(ConvConfigTest, ModeStringsAndDialogId) {
  ConvConfig config;
  const struct {
    int mode;
    // The -1 case asks for the current mode, which is 1 on an unparsed object, hence "duplex". 3
    // is the first number without a name.
    const char* text;
  } cases[] = {{0, "tap2talk"}, {1, "duplex"}, {2, "push2talk"}, {3, "unknown"}, {-1, "duplex"}};
  for (const auto& c : cases) EXPECT_EQ(c.text, config.GetConvModeString(c.mode));

  config.SetDialogId("d-1");
  EXPECT_EQ("d-1", config.GetDialogId());
  EXPECT_TRUE(capture_.HostContains("Update current dialog_id: d-1"));
}

TEST_F(ConvConfigTest, DialogSettersTouchTheAttributes) {
  DaxConfig dax;
  dax.SetEnableVoiceDetection(false);  // no attributes yet: only the field
  EXPECT_FALSE(dax.GetEnableVoiceDetection());
  // The setter does not create attributes that were never given, so the value stays null.
  EXPECT_TRUE(dax.GetExtendParams("dialog_attributes").isNull());

  ASSERT_EQ(0, dax.UpdateDaxConfig(nullptr, R"({"dialog_attributes":{"voice":"v"}})", true));
  EXPECT_TRUE(std::regex_match(dax.GetTaskId(), std::regex("[0-9a-f]{32}")));
  dax.SetEnableVoiceDetection(true);
  // Once attributes exist the setter writes through to them, so a change made after the parse
  // still reaches the request.
  EXPECT_TRUE(dax.GetExtendParams("dialog_attributes")["voice_detection_enabled"].asBool());

  dax.SetOutFormat("mp3");
  dax.SetOutSampleRate(22050);
  EXPECT_EQ("mp3", dax.GetOutFormat());
  EXPECT_EQ(22050, dax.GetOutSampleRate());
  // The old rate in the message is 0 because the parsed attributes held only a voice.
  EXPECT_TRUE(capture_.HostContains("Set outbound sample_rate from (0) to (22050)."));
}

// 48000 x 2000000000 / 16000 is 6000000000, beyond the int32_t maximum of 2147483647, so
// GetRefFrameLen returns that maximum. The parse itself accepts the length; a wrapped result could
// be negative or far too small for whoever sizes buffers with it.
TEST_F(ConvConfigTest, HugeFrameLengthDoesNotWrapTheReferenceFrame) {
  ConvConfig config;
  ASSERT_EQ(0, config.UpdateConvConfig(nullptr, R"({"inbound_frame_len":2000000000})", true));
  EXPECT_EQ(INT32_MAX, config.GetRefFrameLen());
}

}  // namespace
}  // namespace convsdk
