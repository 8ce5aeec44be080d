// Shared numbering of the conversation core: return codes, log levels,
// session and dialog states, modes, actions and state selectors.
#pragma once

#include <cstdint>

namespace convsdk {

// Return codes shared by every core operation. 0 is success.
enum ConvRetCode : int32_t {
  kConvSuccess = 0,
  kConvErrNoMemory = 11,
  kConvErrInvalidMode = 13,
  kConvErrPolicyCreate = 50,
  kConvErrTimeout = 51,       // time-out, or a request while not connected
  kConvErrInvalidParam = 53,  // invalid parameters or JSON
  kConvErrInvalidState = 55,
  kConvErrAlreadyDone = 56,
  kConvErrNotInitialized = 57,
  kConvErrSkipped = 58,      // treated as success
  kConvErrInitTimeout = 63,  // initialisation or audio-thread time-out
  kConvErrInterruptDenied = 64,
  kConvInterruptAcceptedNoRequest = 65,  // stays inside the core (engine returns 0)
  kConvErrDestroyInConnect = 66,
  kConvErrInvalidAction = 67,
  kConvErrThreadEnded = 100,  // engine thread ended during initialisation
  kConvErrAecDestroyed = 142,
  kConvErrEmptyParam = 359,         // stays inside the core
  kConvErrEventNameUnknown = -201,  // stays inside the core
  kConvErrInvalidStateType = -1,
};

// Log levels; the same numbers as logsdk::LogLevel.
enum ConvLogLevel : int32_t {
  kConvLogLevelVerbose = 0,
  kConvLogLevelDebug = 1,
  kConvLogLevelInfo = 2,
  kConvLogLevelWarning = 3,
  kConvLogLevelError = 4,
};

// Session state of the core (9 is not used).
enum ConvSessionState : int32_t {
  kStateConversationIdle = 0,
  kStateConversationConnecting = 1,
  kStateConversationConnected = 2,
  kStateConversationStarting = 3,
  kStateConversationStarted = 4,
  kStateConversationStopping = 5,
  kStateConversationStopped = 6,
  kStateConversationFailed = 7,
  kStateConversationInterrupting = 8,
  kStateSentenceBegin = 10,
  kStateSentenceEnd = 11,
  kStateDataOutputStarted = 12,
  kStateDataOutputCompleted = 13,
};

// Dialog state reported by the agent.
enum ConvDialogState : int32_t {
  kConvDialogIdle = 0,
  kConvDialogListening = 1,
  kConvDialogResponding = 2,
  kConvDialogThinking = 3,
};

// Interruption policy carried by dialog-state events.
enum ConvInterruptionPolicy : int32_t {
  kInterruptionPolicyNone = 0,
  kInterruptionPolicyAccept = 1,
  kInterruptionPolicyDeny = 2,
  kInterruptionPolicyAsk = 3,
};

// Conversation mode.
enum ConvMode : int32_t {
  kModeTapToTalk = 0,
  kModeMixDuplex = 1,
  kModePushToTalk = 2,
};

// Host actions given to SetAction.
enum ConvAction : int32_t {
  kMicStarted = 0,
  kMicStopped = 1,
  kPlayerStarted = 2,
  kPlayerStopped = 3,
  kAppEnterBackground = 4,
  kAppEnterForeground = 5,
  kEnableVoiceInterruption = 6,
  kDisableVoiceInterruption = 7,
  kVoiceMute = 8,
  kVoiceUnmute = 9,
  kStartHumanSpeech = 10,
  kStopHumanSpeech = 11,
  kCancelHumanSpeech = 12,
  kPullOutHeadphones = 13,
};

// The actions' names, indexed by ConvAction ("SetAction %s done ..." and the
// other log lines of the core name actions so).
inline constexpr const char* kConvActionNames[] = {
    "MicStarted",
    "MicStopped",
    "PlayerStarted",
    "PlayerStopped",
    "AppEnterBackground",
    "AppEnterForeground",
    "EnableVoiceInterruption",
    "DisableVoiceInterruption",
    "VoiceMute",
    "VoiceUnmute",
    "StartHumanSpeech",
    "StopHumanSpeech",
    "CancelHumanSpeech",
    "PullOutHeadphones",
};
inline constexpr int32_t kConvActionCount =
    static_cast<int32_t>(sizeof(kConvActionNames) / sizeof(kConvActionNames[0]));
static_assert(kConvActionCount == kPullOutHeadphones + 1, "a name for every action");

// Selector of GetState.
enum StateType : int32_t {
  kStateTypeDialog = 0,
  kStateTypeConnected = 1,
  kStateTypeInterruptionPolicy = 2,
  kStateTypeMicAction = 3,
  kStateTypePlayerAction = 4,
  kStateTypeAppAction = 5,
};

// Encoding of audio given to SendAudioData; only raw PCM exists.
enum EncoderType : int32_t {
  kEncoderPcm = 0,
};

}  // namespace convsdk
