/*
 * Builds the predefined errors as heap objects that are never deleted, so the returned references
 * stay usable even while static objects are being destroyed at exit.
 */
#include "Source/LMVoiceChatTypes.h"

const LMError& LMError::authFailed() {
  static const LMError* error = new LMError("RTC.AuthFailed", "Zentra鉴权失败");
  return *error;
}

const LMError& LMError::joinChannelFailed() {
  static const LMError* error = new LMError("RTC.JoinChannelFailed", "加入RTCChannel失败");
  return *error;
}

const LMError& LMError::voiceChatFailed() {
  static const LMError* error = new LMError("VoiceChat.ConversationFailed", "VoiceChat服务失败");
  return *error;
}
