// The test seams of the core's classes: what tests read or set inside them.
#pragma once

#include <memory>

#include "core/audio/audio_engine.h"
#include "core/audio/audio_process_handler.h"
#include "core/config/conv_config.h"
#include "core/conversation.h"
#include "core/engine/conv_engine.h"
#include "core/engine/conv_engine_handler.h"
#include "core/entry/conversation_impl.h"
#include "core/entry/conversation_object.h"
#include "core/policy/conv_process_policy.h"
#include "core/request/dax_audio_conv.h"
#include "core/runtime/easy_looper.h"
#include "core/runtime/handler_thread.h"
#include "core/runtime/system_time.h"
#include "core/runtime/test_access.h"

namespace convsdk {

template <>
struct TestAccess<SystemClock> {
  // Replaces the clock of the message queues (null: the monotonic clock).
  static void SetSource(SystemTimeSource source) {
    SystemClock::source_.store(source, std::memory_order_release);
  }
};

template <>
struct TestAccess<AudioProcessHandler> {
  static BlockRingBuffer& MicTransfer(AudioProcessHandler& h) { return h.mic_transfer_ringbuffer_; }
  static BlockRingBuffer& Mic(AudioProcessHandler& h) { return h.mic_ringbuffer_; }
  static BlockRingBuffer& Ref(AudioProcessHandler& h) { return h.ref_ringbuffer_; }
  static std::atomic<int32_t>& Result(AudioProcessHandler& h) { return h.result_; }
};

template <>
struct TestAccess<ConvEngine> {
  static ConvConfig& Config(ConvEngine& e) { return e.conv_config_; }
  static DaxAudioConv& Requests(ConvEngine& e) { return e.dax_audio_conv_; }
  static AudioProcessHandler& Audio(ConvEngine& e) { return *e.audio_process_handler_; }
  static std::shared_ptr<AudioEngine> AudioEngineOf(ConvEngine& e) { return e.GetAudioEngine(); }
  static int32_t& HandlerResult(ConvEngine& e) { return e.handler_result_; }
  static HandlerThread& EngineThread(ConvEngine& e) { return *e.conv_engine_thread_; }
  static HandlerThread& AudioThread(ConvEngine& e) { return *e.audio_process_thread_; }
  static HandlerThread& PolicyThread(ConvEngine& e) { return *e.conv_policy_thread_; }
  static std::shared_ptr<EasyLooper> EngineLooper(ConvEngine& e) { return e.conv_engine_looper_; }
  static std::shared_ptr<EasyLooper> AudioLooper(ConvEngine& e) {
    return e.audio_process_handler_->Looper();
  }
  static std::shared_ptr<EasyLooper> PolicyLooper(ConvEngine& e) { return e.conv_policy_looper_; }
  static bool ThreadsRunning(ConvEngine& e) {
    return e.conv_engine_thread_->IsRunning() || e.audio_process_thread_->IsRunning() ||
           e.conv_policy_thread_->IsRunning();
  }
  // What Initialize makes before it starts the threads: the policy of
  // `mode` and the audio engine (with the options' echo canceller).
  static int32_t MakePolicyAndAudio(ConvEngine& e, int32_t mode) {
    e.CreateAudioEngine();
    return e.CreatePolicy(mode);
  }
};

template <>
struct TestAccess<Conversation> {
  // Settings (time limits, echo canceller, command hook) for the engines of
  // later connects.
  static void SetEngineOptions(Conversation& c, const ConvEngineOptions& options) {
    ConversationObject::Of(c).SetEngineOptions(options);
  }
};

}  // namespace convsdk
