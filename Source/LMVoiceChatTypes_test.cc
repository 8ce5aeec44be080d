/*
 * Checks the value types through their public interface alone. The enumeration tests share one
 * template that walks each LMEnumCases table in both directions and then tries raw values that
 * must be refused. The other tests cover the identity and texts of the predefined errors, the
 * difference between the shared session object and the copied records, and the order of
 * constructor arguments. No test depends on state left by another, so they can run in any order.
 */
#include "Source/LMVoiceChatTypes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>

namespace {

// Every case's raw value converts back to the case; the listed near misses
// give none.
template <typename E>
void expectRoundTripsAndRejects(std::initializer_list<typename LMEnumCases<E>::Raw> misses) {
  // Collects the cases already met; std::hash works for enumerations, so no custom hash is needed.
  std::unordered_set<E> seen;
  for (const auto& c : LMEnumCases<E>::cases) {
    EXPECT_EQ(rawValue(c.first), c.second);
    // Also catches two rows with the same raw value: the lookup would return the first row's case
    // for the second one.
    EXPECT_EQ(fromRawValue<E>(c.second), c.first);
    // insert() reports false for a case already in the set, so a case listed twice fails here.
    EXPECT_TRUE(seen.insert(c.first).second);  // hashes by case
  }
  // The rejected value is appended to the failure message, since the line number alone would not
  // tell which entry of the list failed.
  for (const auto& raw : misses) EXPECT_EQ(fromRawValue<E>(raw), std::nullopt) << raw;
}

TEST(EnumerationTest, ExactRawValuesOnly) {
  // The misses vary one thing at a time: case, a leading space, a trailing space and no text at
  // all. The empty text would also expose an unfilled row in the table.
  expectRoundTripsAndRejects<LMVoiceChatState>(
      {"idle", " Listening", "Listening ", "", "LISTENING"});
  expectRoundTripsAndRejects<LMVoiceChatEndStatus>({"Finish", "", "cancel "});
  expectRoundTripsAndRejects<LMVoiceChatMode>({"Duplex", "tap_to_talk", "", "push2talk\n"});
  expectRoundTripsAndRejects<LMAvatarType>({"avatar", "audioOnly", "", " Avatar"});
  // For the integer enumerations the misses lie on both sides of the valid range, here 0 to 1.
  expectRoundTripsAndRejects<LMVoiceChatMessageType>({2, 3, -1});
  expectRoundTripsAndRejects<LMVolumeSourceType>({2, -1, 100});
  expectRoundTripsAndRejects<LMAudioDataChannelMode>({3, -1});

  EXPECT_EQ(fromRawValue<LMVoiceChatState>("Listening"), LMVoiceChatState::listening);
  EXPECT_EQ(fromRawValue<LMAudioDataChannelMode>(2), LMAudioDataChannelMode::both);
  EXPECT_EQ(rawValue(LMAvatarType::Avatar), "Avatar");
  EXPECT_EQ(rawValue(LMVoiceChatState::thinking), "Thinking");
  EXPECT_EQ(rawValue(LMAudioDataChannelMode::asr), 1);
  // The dialog-state numbers follow the declaration order.
  EXPECT_EQ(static_cast<int>(LMVoiceChatState::responding), 2);
}

TEST(ErrorTest, ConstantsAreMadeOnceWithTheirTexts) {
  // Compares addresses, not contents, so it would fail if each call built a new object.
  EXPECT_EQ(&LMError::authFailed(), &LMError::authFailed());
  EXPECT_EQ(LMError::authFailed().key(), "RTC.AuthFailed");
  // An optional compared with a plain text is equal only when it holds a value, so this checks the
  // presence of the message as well.
  EXPECT_EQ(LMError::authFailed().message(), "Zentra鉴权失败");
  EXPECT_EQ(LMError::joinChannelFailed().key(), "RTC.JoinChannelFailed");
  EXPECT_EQ(LMError::joinChannelFailed().message(), "加入RTCChannel失败");
  EXPECT_EQ(LMError::voiceChatFailed().key(), "VoiceChat.ConversationFailed");
  EXPECT_EQ(LMError::voiceChatFailed().message(), "VoiceChat服务失败");
  // A key made outside the predefined set, with no message; it stays const to show that changing
  // the copy does not reach it.
  const LMError failure("VoiceChat.40030000", std::nullopt);
  LMError copy = failure;
  copy = LMError::authFailed();  // records are assignable as a whole
  EXPECT_EQ(failure.key(), "VoiceChat.40030000");
  EXPECT_EQ(copy.key(), "RTC.AuthFailed");
}

TEST(RecordTest, SessionDataIsSharedWhileRecordsAreCopied) {
  auto data = std::make_shared<LMVoiceChatSessionData>();
  EXPECT_FALSE(data->isVideoChat);
  EXPECT_FALSE(data->lastMessageId || data->voiceChatSessionId || data->timeSessionId ||
               data->textSessionId || data->textMsgId || data->kemoParentMsgId ||
               data->chatDuration || data->endStatus);
  // Copies the pointer, not the object, so the writes through other must be visible through data.
  std::shared_ptr<LMVoiceChatSessionData> other = data;
  other->chatDuration = 42;
  other->isVideoChat = true;
  EXPECT_EQ(data->chatDuration, 42);
  EXPECT_TRUE(data->isVideoChat);

  LMVoiceRole role("v1", "Name", std::nullopt, std::nullopt, "f", 16000, "pcm",
                   std::vector<int64_t>{1, 2}, true, false);
  LMVoiceRole copy = role;
  copy.voice = "v2";
  // The list has to be the copy's own: if storage were shared, the original would show 1, 2, 3
  // below.
  copy.color->push_back(3);
  EXPECT_EQ(role.voice, "v1");
  EXPECT_EQ(role.color, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(LMVoiceRole().sampleRate, std::nullopt);

  LMVoiceChatMessage message(LMVoiceChatMessageType::speaking, "hi", false);
  LMVoiceChatMessage changed = message;
  changed.isFinished = true;
  EXPECT_FALSE(message.isFinished);
}

TEST(RecordTest, ParametersKeepTheirFieldsInOrder) {
  Json::Value extras(Json::objectValue);
  extras["k"] = 1;
  // Neighbouring arguments of the same type get different values, including true and false for the
  // two flags, so a swap in the constructor or an accessor shows up.
  const LMRTCAuthParams params(LMAvatarType::LocalAvatar, std::nullopt, "voice", "avatar",
                               "avatarModel", std::nullopt, "custom", LMVoiceChatMode::push2talk,
                               "app", "character", "user", true, false, extras);
  EXPECT_EQ(params.type(), LMAvatarType::LocalAvatar);
  EXPECT_EQ(params.modelId(), std::nullopt);
  EXPECT_EQ(params.voiceId(), "voice");
  EXPECT_EQ(params.avatarId(), "avatar");
  EXPECT_EQ(params.avatarModelId(), "avatarModel");
  EXPECT_EQ(params.voicePlatform(), std::nullopt);
  EXPECT_EQ(params.customVoiceModel(), "custom");
  EXPECT_EQ(params.mode(), LMVoiceChatMode::push2talk);
  EXPECT_EQ(params.appId(), "app");
  EXPECT_EQ(params.characterId(), "character");
  EXPECT_EQ(params.userId(), "user");
  EXPECT_TRUE(params.keepAlive());
  EXPECT_FALSE(params.usePlatformChatHistory());
  EXPECT_EQ(params.extras(), extras);

  const LMRequestConfig config("https://host/auth", LMRequestConfig::Headers{{"X-A", "1"}},
                               std::nullopt);
  EXPECT_EQ(config.url(), "https://host/auth");
  // The -> relies on the headers having been given above; at() throws for a missing key, which
  // would fail the test instead of adding an entry.
  EXPECT_EQ(config.headers()->at("X-A"), "1");
  EXPECT_EQ(config.body(), std::nullopt);

  // Three different numbers, so that exchanged fields cannot pass.
  const LMChatPerformace performance(1, 2, 3);
  EXPECT_EQ(performance.llmCost(), 1);
  EXPECT_EQ(performance.ttsCost(), 2);
  EXPECT_EQ(performance.avatarCost(), 3);

  LMVoiceChatEventData event;
  EXPECT_FALSE(event.header || event.payload);
  // Assigns a whole Header to the empty optional first; reading event.header-> before that would
  // be undefined.
  event.header =
      LMVoiceChatEventData::Header("Started", "Dialog", std::nullopt, std::nullopt, true);
  EXPECT_EQ(event.header->namespace_, "Dialog");
  LMVoiceChatEventData::AvatarAuthInfo::RTCParam rtc;
  EXPECT_FALSE(rtc.token || rtc.timestamp || rtc.gslb);
}

}  // namespace
