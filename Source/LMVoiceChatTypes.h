// The value types of the library's public programming interface.
//
// Enumerations carry a raw value (a text or an integer). rawValue() gives it;
// fromRawValue<E>() turns a raw value back into the enumeration and gives none
// unless the value equals one of the listed raw values exactly (text is
// compared case-sensitively, without trimming):
//
//   fromRawValue<LMVoiceChatState>("Listening")  -> LMVoiceChatState::listening
//   fromRawValue<LMVoiceChatState>("listening")  -> none
//   rawValue(LMAvatarType::Avatar)               -> "Avatar"
//
// Records are values copied on assignment; fields marked immutable are read
// through accessors of the same name. LMVoiceChatSessionData is a shared
// reference type: make it with std::make_shared and pass the pointer.
#pragma once

#include <json/json.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---- enumerations ----

enum class LMVoiceChatState { idle, listening, responding, thinking };
// A case added to this or another enumeration also needs a row in its LMEnumCases table, because
// rawValue() and fromRawValue() see only the table.
enum class LMVoiceChatEndStatus { finish, cancel };
enum class LMVoiceChatMessageType { speaking, responding };
enum class LMVoiceChatMode { tap2talk, duplex, push2talk };
enum class LMVolumeSourceType { mic, player };
// The raw texts of these cases repeat the enumerator names letter for letter, capitals included,
// so "audioOnly" does not convert back.
enum class LMAvatarType { AudioOnly, Avatar, LocalAvatar };
enum class LMAudioDataChannelMode { vad, asr, both };

// The cases of each enumeration with their raw values, in declaration order.
template <typename E>
struct LMEnumCases;

// The texts here start with a capital while the enumerators do not, which is why the pairs are
// spelled out in a table instead of being taken from the names.
template <>
struct LMEnumCases<LMVoiceChatState> {
  using Raw = std::string_view;
  // The size must equal the number of rows. Too small fails to compile, but too large compiles and
  // leaves value-initialised rows: with 5 here the last would be {idle, ""}, and fromRawValue("")
  // would then give idle instead of none.
  static constexpr std::array<std::pair<LMVoiceChatState, Raw>, 4> cases{{
      {LMVoiceChatState::idle, "Idle"},
      {LMVoiceChatState::listening, "Listening"},
      {LMVoiceChatState::responding, "Responding"},
      {LMVoiceChatState::thinking, "Thinking"},
  }};
};

template <>
struct LMEnumCases<LMVoiceChatEndStatus> {
  using Raw = std::string_view;
  static constexpr std::array<std::pair<LMVoiceChatEndStatus, Raw>, 2> cases{{
      {LMVoiceChatEndStatus::finish, "finish"},
      {LMVoiceChatEndStatus::cancel, "cancel"},
  }};
};

// Raw is an integer here, so fromRawValue() takes a number for this enumeration and a text such as
// "speaking" does not compile.
template <>
struct LMEnumCases<LMVoiceChatMessageType> {
  using Raw = int64_t;
  static constexpr std::array<std::pair<LMVoiceChatMessageType, Raw>, 2> cases{{
      {LMVoiceChatMessageType::speaking, 0},
      {LMVoiceChatMessageType::responding, 1},
  }};
};

template <>
struct LMEnumCases<LMVoiceChatMode> {
  using Raw = std::string_view;
  // The views refer to string literals, so a raw text obtained from rawValue() stays valid for the
  // whole run and needs no copy to be kept.
  static constexpr std::array<std::pair<LMVoiceChatMode, Raw>, 3> cases{{
      {LMVoiceChatMode::tap2talk, "tap2talk"},
      {LMVoiceChatMode::duplex, "duplex"},
      {LMVoiceChatMode::push2talk, "push2talk"},
  }};
};

template <>
struct LMEnumCases<LMVolumeSourceType> {
  using Raw = int64_t;
  static constexpr std::array<std::pair<LMVolumeSourceType, Raw>, 2> cases{{
      {LMVolumeSourceType::mic, 0},
      {LMVolumeSourceType::player, 1},
  }};
};

template <>
struct LMEnumCases<LMAvatarType> {
  using Raw = std::string_view;
  static constexpr std::array<std::pair<LMAvatarType, Raw>, 3> cases{{
      {LMAvatarType::AudioOnly, "AudioOnly"},
      {LMAvatarType::Avatar, "Avatar"},
      {LMAvatarType::LocalAvatar, "LocalAvatar"},
  }};
};

template <>
struct LMEnumCases<LMAudioDataChannelMode> {
  using Raw = int64_t;
  // The numbers are written out instead of being cast from the enumerators, so reordering the
  // enumeration would not change the raw values 0, 1 and 2.
  static constexpr std::array<std::pair<LMAudioDataChannelMode, Raw>, 3> cases{{
      {LMAudioDataChannelMode::vad, 0},
      {LMAudioDataChannelMode::asr, 1},
      {LMAudioDataChannelMode::both, 2},
  }};
};

// The raw value of a case: a text for the text enumerations, an integer for
// the others.
template <typename E>
constexpr typename LMEnumCases<E>::Raw rawValue(E value) {
  // A linear scan is enough for tables of two to four rows, and being constexpr it can also run at
  // compile time.
  for (const auto& c : LMEnumCases<E>::cases) {
    if (c.first == value) return c.second;
  }
  // A value outside the enumeration, such as static_cast<LMVoiceChatMode>(7), matches no row and
  // gets the first row's raw value, here "tap2talk". An enumerator without a row would get the
  // same answer, with no error to show it.
  return LMEnumCases<E>::cases[0].second;  // not reached for a valid case
}

// The case whose raw value equals `raw` exactly, or none.
template <typename E>
constexpr std::optional<E> fromRawValue(typename LMEnumCases<E>::Raw raw) {
  // The first matching row wins, so the raw values in a table have to be distinct for each case to
  // convert back to itself. For LMAudioDataChannelMode, 2 fails against 0 and 1 and then matches
  // both, while 3 runs through the whole table and gives none.
  for (const auto& c : LMEnumCases<E>::cases) {
    // For texts this compares the characters of two string_views, not pointers, so a raw text held
    // in a std::string buffer matches as well as a literal.
    if (c.second == raw) return c.first;
  }
  return std::nullopt;
}

// ---- records ----

// One transcript: the user's recognised speech or the agent's reply text.
struct LMVoiceChatMessage {
  // The text is taken by value and moved into place: a temporary costs no copy, and a caller's
  // named string is copied and left unchanged.
  LMVoiceChatMessage(LMVoiceChatMessageType typeIn, std::optional<std::string> textIn,
                     bool isFinishedIn)
      : type(typeIn), text(std::move(textIn)), isFinished(isFinishedIn) {}

  LMVoiceChatMessageType type;
  // None and an empty string are different states, so test for presence before reading the text;
  // dereferencing an empty optional is undefined behaviour.
  std::optional<std::string> text;
  bool isFinished;  // the text is final for this utterance or reply
};

// The application's conversation parameters (immutable).
class LMRTCAuthParams {
 public:
  // Arguments are matched by position only. Neighbours of one type, such as appId, characterId and
  // userId or the two flags, can be swapped without a compile error. Values are stored as given,
  // with no check for empty strings, and an absent optional has to be passed as std::nullopt
  // because there are no default arguments.
  LMRTCAuthParams(LMAvatarType type, std::optional<std::string> modelId, std::string voiceId,
                  std::string avatarId, std::optional<std::string> avatarModelId,
                  std::optional<std::string> voicePlatform,
                  std::optional<std::string> customVoiceModel, LMVoiceChatMode mode,
                  std::string appId, std::string characterId, std::string userId, bool keepAlive,
                  bool usePlatformChatHistory, std::optional<Json::Value> extras)
      : type_(type),
        modelId_(std::move(modelId)),
        voiceId_(std::move(voiceId)),
        avatarId_(std::move(avatarId)),
        avatarModelId_(std::move(avatarModelId)),
        voicePlatform_(std::move(voicePlatform)),
        customVoiceModel_(std::move(customVoiceModel)),
        mode_(mode),
        appId_(std::move(appId)),
        characterId_(std::move(characterId)),
        userId_(std::move(userId)),
        keepAlive_(keepAlive),
        usePlatformChatHistory_(usePlatformChatHistory),
        extras_(std::move(extras)) {}

  LMAvatarType type() const { return type_; }
  // The string accessors return references into this object. They must not outlive it, so copy the
  // value when the parameters may be destroyed or assigned over first.
  const std::optional<std::string>& modelId() const { return modelId_; }
  const std::string& voiceId() const { return voiceId_; }
  const std::string& avatarId() const { return avatarId_; }
  const std::optional<std::string>& avatarModelId() const { return avatarModelId_; }
  const std::optional<std::string>& voicePlatform() const { return voicePlatform_; }
  const std::optional<std::string>& customVoiceModel() const { return customVoiceModel_; }
  LMVoiceChatMode mode() const { return mode_; }
  const std::string& appId() const { return appId_; }
  const std::string& characterId() const { return characterId_; }
  const std::string& userId() const { return userId_; }
  bool keepAlive() const { return keepAlive_; }
  bool usePlatformChatHistory() const { return usePlatformChatHistory_; }
  // A JSON object when present; readers check its type before use.
  const std::optional<Json::Value>& extras() const { return extras_; }

 private:
  // The fields are not declared const; they are protected only by being private and having no
  // setters. That keeps assignment of a whole record working, which const members would disable.
  LMAvatarType type_;
  std::optional<std::string> modelId_;
  std::string voiceId_;
  std::string avatarId_;
  std::optional<std::string> avatarModelId_;
  std::optional<std::string> voicePlatform_;
  std::optional<std::string> customVoiceModel_;
  LMVoiceChatMode mode_;
  std::string appId_;
  std::string characterId_;
  std::string userId_;
  bool keepAlive_;
  bool usePlatformChatHistory_;
  // Absent extras and extras holding a JSON null are different states: has_value() is false for
  // the first and true for the second. Copying the record copies the whole JSON tree with it.
  std::optional<Json::Value> extras_;
};

// The application's description of the credential request (immutable).
class LMRequestConfig {
 public:
  using Headers = std::map<std::string, std::string>;

  // The URL is stored without being parsed or checked. For headers and body, none differs from an
  // empty map or an empty string, and the record keeps that difference for its reader.
  LMRequestConfig(std::string url, std::optional<Headers> headers, std::optional<std::string> body)
      : url_(std::move(url)), headers_(std::move(headers)), body_(std::move(body)) {}

  const std::string& url() const { return url_; }
  const std::optional<Headers>& headers() const { return headers_; }
  // Sent as the request body instead of the body the library builds.
  const std::optional<std::string>& body() const { return body_; }

 private:
  std::string url_;
  // The map compares keys case-sensitively, so "X-A" and "x-a" would be two entries although HTTP
  // treats header names as the same in either case. Each spelling holds one value, and iteration
  // goes in key order, not insertion order.
  std::optional<Headers> headers_;
  std::optional<std::string> body_;
};

// A failure for the application: a dotted key ("RTC.AuthFailed") and an
// optional message for people (immutable).
class LMError {
 public:
  // The constructor is public, so errors are not limited to the predefined ones below; a key can
  // also be built at run time, and the message left out with std::nullopt.
  LMError(std::string key, std::optional<std::string> message)
      : key_(std::move(key)), message_(std::move(message)) {}

  const std::string& key() const { return key_; }
  const std::optional<std::string>& message() const { return message_; }

  // Made once, on first use.
  static const LMError& authFailed();
  // C++ guarantees that a function-local static is initialised once even when several threads make
  // the first call together, so these functions need no lock. Compare errors by key(), since a
  // copy has a different address.
  static const LMError& joinChannelFailed();
  static const LMError& voiceChatFailed();

 private:
  // Left non-const so that an LMError variable can be assigned from another one, including from
  // the shared constants, which stay unchanged.
  std::string key_;
  std::optional<std::string> message_;
};

// One reply's latency figures (immutable).
class LMChatPerformace {
 public:
  // All three figures share one type, so a swapped order compiles unnoticed. They are stored as
  // given, with no unit conversion and no range check.
  LMChatPerformace(int64_t llmCost, int64_t ttsCost, int64_t avatarCost)
      : llmCost_(llmCost), ttsCost_(ttsCost), avatarCost_(avatarCost) {}

  int64_t llmCost() const { return llmCost_; }
  int64_t ttsCost() const { return ttsCost_; }
  int64_t avatarCost() const { return avatarCost_; }

 private:
  int64_t llmCost_;
  int64_t ttsCost_;
  int64_t avatarCost_;
};

// ---- interface-only types ----

// Session bookkeeping for the application; a shared reference type (hold it
// through std::shared_ptr; copies are not allowed).
class LMVoiceChatSessionData {
 public:
  // Every optional starts as none and isVideoChat as false, so a new object needs no further
  // set-up before it is shared.
  LMVoiceChatSessionData() = default;
  // Declaring the copy operations deleted also keeps the compiler from generating moves. The
  // object therefore stays where it was made, and all holders of the pointer see one set of
  // fields.
  LMVoiceChatSessionData(const LMVoiceChatSessionData&) = delete;
  LMVoiceChatSessionData& operator=(const LMVoiceChatSessionData&) = delete;

  // The fields are public and carry no lock, so holders on different threads have to synchronise
  // their own reads and writes.
  std::optional<std::string> lastMessageId;
  std::optional<std::string> voiceChatSessionId;
  std::optional<std::string> timeSessionId;
  std::optional<std::string> textSessionId;
  std::optional<std::string> textMsgId;
  std::optional<std::string> kemoParentMsgId;
  // None means that no duration has been recorded, which is different from a recorded 0.
  std::optional<int64_t> chatDuration;
  // This is a free text, not an LMVoiceChatEndStatus, so nothing here limits it to "finish" or
  // "cancel"; use rawValue() to write a case and fromRawValue() to read one back.
  std::optional<std::string> endStatus;
  // The only field that is not an optional, so it needs this initialiser: without it, a plain
  // local object would start with an indeterminate value.
  bool isVideoChat = false;
};

// The agent's role (immutable).
class LMVoiceChatAgentRoleData {
 public:
  // All seven parameters have the same type, so only their order tells them apart and a mix-up
  // compiles. There is no default constructor either: an unknown value has to be passed as
  // std::nullopt.
  LMVoiceChatAgentRoleData(std::optional<std::string> kemoSessionId,
                           std::optional<std::string> kemoParentMsgId,
                           std::optional<std::string> agentId,
                           std::optional<std::string> agentAvatarUrl,
                           std::optional<std::string> agentName, std::optional<std::string> prompt,
                           std::optional<std::string> silentPrompt)
      : kemoSessionId_(std::move(kemoSessionId)),
        kemoParentMsgId_(std::move(kemoParentMsgId)),
        agentId_(std::move(agentId)),
        agentAvatarUrl_(std::move(agentAvatarUrl)),
        agentName_(std::move(agentName)),
        prompt_(std::move(prompt)),
        silentPrompt_(std::move(silentPrompt)) {}

  const std::optional<std::string>& kemoSessionId() const { return kemoSessionId_; }
  const std::optional<std::string>& kemoParentMsgId() const { return kemoParentMsgId_; }
  const std::optional<std::string>& agentId() const { return agentId_; }
  const std::optional<std::string>& agentAvatarUrl() const { return agentAvatarUrl_; }
  const std::optional<std::string>& agentName() const { return agentName_; }
  const std::optional<std::string>& prompt() const { return prompt_; }
  const std::optional<std::string>& silentPrompt() const { return silentPrompt_; }

 private:
  // Each accessor hands out a reference to one of these fields, so changing a field's type changes
  // the public interface too.
  std::optional<std::string> kemoSessionId_;
  std::optional<std::string> kemoParentMsgId_;
  std::optional<std::string> agentId_;
  std::optional<std::string> agentAvatarUrl_;
  std::optional<std::string> agentName_;
  std::optional<std::string> prompt_;
  std::optional<std::string> silentPrompt_;
};

// A voice the application can offer (all fields mutable).
struct LMVoiceRole {
  // Must be declared because the constructor below suppresses the implicit one. It leaves every
  // field none, ready to be filled one by one.
  LMVoiceRole() = default;
  LMVoiceRole(std::optional<std::string> voiceIn, std::optional<std::string> nameIn,
              std::optional<std::string> codeIn, std::optional<std::string> avatarIdIn,
              std::optional<std::string> genderIn, std::optional<int32_t> sampleRateIn,
              std::optional<std::string> formatIn, std::optional<std::vector<int64_t>> colorIn,
              std::optional<bool> defaultRoleIn, std::optional<bool> visibleIn)
      : voice(std::move(voiceIn)),
        name(std::move(nameIn)),
        code(std::move(codeIn)),
        avatarId(std::move(avatarIdIn)),
        gender(std::move(genderIn)),
        sampleRate(sampleRateIn),
        format(std::move(formatIn)),
        color(std::move(colorIn)),
        defaultRole(defaultRoleIn),
        visible(visibleIn) {}

  std::optional<std::string> voice;
  std::optional<std::string> name;
  std::optional<std::string> code;
  std::optional<std::string> avatarId;
  std::optional<std::string> gender;
  std::optional<int32_t> sampleRate;
  std::optional<std::string> format;
  // Neither the number of entries nor their range is checked. Copying a role copies the list, so
  // appending to the copy leaves the original as it was.
  std::optional<std::vector<int64_t>> color;
  // An optional flag has three states. A condition such as if (role.defaultRole) tests whether a
  // value is present, so a stored false passes it; use value_or(false) or compare with true to
  // test the flag itself.
  std::optional<bool> defaultRole;
  std::optional<bool> visible;
};

// An event envelope of a header and a payload, with its nested records (all
// fields mutable and optional).
struct LMVoiceChatEventData {
  // The nested records are defined before those that contain them, because std::optional needs a
  // complete type: VoiceSession comes before AgentChat, and PayLoad after all the records it
  // holds.
  struct Header {
    Header() = default;
    Header(std::optional<std::string> nameIn, std::optional<std::string> namespaceIn,
           std::optional<std::string> request_idIn, std::optional<std::string> session_idIn,
           std::optional<bool> keep_contextIn)
        : name(std::move(nameIn)),
          namespace_(std::move(namespaceIn)),
          request_id(std::move(request_idIn)),
          session_id(std::move(session_idIn)),
          keep_context(keep_contextIn) {}

    std::optional<std::string> name;
    // The trailing underscore is needed because namespace is a C++ keyword.
    std::optional<std::string> namespace_;  // the member "namespace"
    std::optional<std::string> request_id;
    std::optional<std::string> session_id;
    std::optional<bool> keep_context;
  };

  struct VoiceSession {
    VoiceSession() = default;
    VoiceSession(std::optional<int64_t> voice_session_idIn, std::optional<int64_t> voice_durationIn,
                 std::optional<int64_t> voice_chat_countIn)
        : voice_session_id(voice_session_idIn),
          voice_duration(voice_durationIn),
          voice_chat_count(voice_chat_countIn) {}

    // A number here, while the session_id fields of Header and AgentChat are texts, so the two
    // kinds cannot be compared without a conversion.
    std::optional<int64_t> voice_session_id;
    std::optional<int64_t> voice_duration;
    std::optional<int64_t> voice_chat_count;
  };

  struct AgentChat {
    AgentChat() = default;
    // The total is stored as passed and is not worked out from the list: sessions of 3 and 4 with
    // a total of 10 keep the 10. Code that adds a session has to update both.
    AgentChat(std::optional<std::vector<VoiceSession>> voice_sessionsIn,
              std::optional<int64_t> total_voice_durationIn, std::optional<std::string> agent_idIn,
              std::optional<std::string> msg_idIn, std::optional<std::string> parent_msg_idIn,
              std::optional<std::string> session_idIn)
        : voice_sessions(std::move(voice_sessionsIn)),
          total_voice_duration(total_voice_durationIn),
          agent_id(std::move(agent_idIn)),
          msg_id(std::move(msg_idIn)),
          parent_msg_id(std::move(parent_msg_idIn)),
          session_id(std::move(session_idIn)) {}

    std::optional<std::vector<VoiceSession>> voice_sessions;
    std::optional<int64_t> total_voice_duration;
    std::optional<std::string> agent_id;
    std::optional<std::string> msg_id;
    std::optional<std::string> parent_msg_id;
    std::optional<std::string> session_id;
  };

  // The names are in camel case here (msgId) but in snake case in AgentChat (msg_id). They are
  // separate fields, and setting one does not change the other.
  struct ChatExtraInfo {
    ChatExtraInfo() = default;
    ChatExtraInfo(std::optional<std::string> msgIdIn, std::optional<std::string> parentMsgIdIn,
                  std::optional<std::string> sessionIdIn)
        : msgId(std::move(msgIdIn)),
          parentMsgId(std::move(parentMsgIdIn)),
          sessionId(std::move(sessionIdIn)) {}

    std::optional<std::string> msgId;
    std::optional<std::string> parentMsgId;
    std::optional<std::string> sessionId;
  };

  struct AvatarAuthInfo {
    // Every field may be absent on its own, so a present RTCParam does not mean that it is
    // complete; check each value that is needed.
    struct RTCParam {
      RTCParam() = default;
      RTCParam(std::optional<std::string> app_idIn, std::optional<std::string> channel_idIn,
               std::optional<std::string> user_idIn, std::optional<std::string> nonceIn,
               std::optional<int64_t> timestampIn, std::optional<std::string> tokenIn,
               std::optional<std::vector<std::string>> gslbIn)
          : app_id(std::move(app_idIn)),
            channel_id(std::move(channel_idIn)),
            user_id(std::move(user_idIn)),
            nonce(std::move(nonceIn)),
            timestamp(timestampIn),
            token(std::move(tokenIn)),
            gslb(std::move(gslbIn)) {}

      std::optional<std::string> app_id;
      std::optional<std::string> channel_id;
      std::optional<std::string> user_id;
      std::optional<std::string> nonce;
      // Kept as a plain integer; the type does not fix a unit or an epoch.
      std::optional<int64_t> timestamp;
      std::optional<std::string> token;
      std::optional<std::vector<std::string>> gslb;
    };

    AvatarAuthInfo() = default;
    AvatarAuthInfo(std::optional<RTCParam> rtc_paramIn, std::optional<std::string> avatar_user_idIn)
        : rtc_param(std::move(rtc_paramIn)), avatar_user_id(std::move(avatar_user_idIn)) {}

    // Reaching a nested value takes a presence test at each level: the payload, its avatar, this
    // field and then the field inside it. Using -> on an empty optional is undefined behaviour,
    // not an exception.
    std::optional<RTCParam> rtc_param;
    std::optional<std::string> avatar_user_id;
  };

  struct PayLoad {
    PayLoad() = default;
    // The arguments are taken by value and moved, so passing temporaries or std::move avoids
    // copying the nested lists and texts.
    PayLoad(std::optional<AgentChat> agent_chatIn, std::optional<LMVoiceChatMode> modeIn,
            std::optional<AvatarAuthInfo> avatarIn, std::optional<ChatExtraInfo> extra_infoIn,
            std::optional<std::string> textIn, std::optional<bool> finishedIn,
            std::optional<std::string> actionIn,
            std::optional<std::vector<std::string>> suggest_questionsIn)
        : agent_chat(std::move(agent_chatIn)),
          mode(modeIn),
          avatar(std::move(avatarIn)),
          extra_info(std::move(extra_infoIn)),
          text(std::move(textIn)),
          finished(finishedIn),
          action(std::move(actionIn)),
          suggest_questions(std::move(suggest_questionsIn)) {}

    std::optional<AgentChat> agent_chat;
    // Holds the case, not its raw text. The result of fromRawValue<LMVoiceChatMode>() can be
    // assigned directly: "duplex" gives duplex, while "Duplex" gives none and then looks the same
    // as an absent mode.
    std::optional<LMVoiceChatMode> mode;
    std::optional<AvatarAuthInfo> avatar;
    std::optional<ChatExtraInfo> extra_info;
    std::optional<std::string> text;
    // Absent, false and true are three different answers, so test the value and not just its
    // presence.
    std::optional<bool> finished;
    std::optional<std::string> action;
    // None and an empty list are distinct: the first says nothing was given, the second that the
    // list was given with no entries.
    std::optional<std::vector<std::string>> suggest_questions;
  };

  // Both parts start as none, so assign a Header or a PayLoad before writing to the fields inside
  // it.
  LMVoiceChatEventData() = default;
  LMVoiceChatEventData(std::optional<Header> headerIn, std::optional<PayLoad> payloadIn)
      : header(std::move(headerIn)), payload(std::move(payloadIn)) {}

  std::optional<Header> header;
  std::optional<PayLoad> payload;
};
