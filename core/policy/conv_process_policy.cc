/*
 * Implements the parts of the policy that need no dialog rules: the saved dialog-state event, the
 * three recording files, the wake-ups for a pipeline that waits for the player, and the quit
 * request. The first three each have their own mutex, so a slow disk write does not hold up a
 * reader of the saved event. The public recording methods take record_mutex_ and leave appending
 * and opening to two helpers that do no locking themselves.
 */
#include "core/policy/conv_process_policy.h"

#include <ios>

#include "core/conv_types.h"
#include "core/runtime/easy_looper.h"

namespace convsdk {

ConvProcessPolicy::ConvProcessPolicy(const PolicyParts& parts) : parts_(parts) {}

ConvProcessPolicy::~ConvProcessPolicy() { CloseAllRecordings(); }

void ConvProcessPolicy::HandleMessage(EasyMessage& /*msg*/) {}

ConvEvent ConvProcessPolicy::GetSavedDialogStateEvent() {
  std::lock_guard<std::mutex> lock(saved_event_mutex_);
  // The copy is made before the lock is released, so the caller's event is unaffected by a later
  // save.
  return saved_dialog_state_event_;
}

void ConvProcessPolicy::SetSavedDialogStateEvent(const ConvEvent& event) {
  std::lock_guard<std::mutex> lock(saved_event_mutex_);
  saved_dialog_state_event_ = event;
}

namespace {

// The caller must hold record_mutex_. The open check happens under the same lock as closing, so a
// recording cannot be closed between the check and the write.
void AppendTo(RecordingStream& stream, const char* data, int len) {
  if (data == nullptr || len <= 0 || !stream.is_open()) return;
  stream.write(data, len);
}

bool OpenFor(RecordingStream& stream, const std::string& path) {
  if (stream.is_open()) stream.close();
  // Error flags from an earlier write or close are dropped, so they do not carry over to the new
  // file.
  stream.clear();
  // Append mode lets an existing file grow instead of emptying it.
  stream.open(path, std::ios::out | std::ios::binary | std::ios::app);
  return stream.is_open();
}

}  // namespace

void ConvProcessPolicy::AppendRawMicData(const char* data, int len) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  AppendTo(raw_mic_stream_, data, len);
}

void ConvProcessPolicy::AppendRawRefData(const char* data, int len) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  AppendTo(raw_ref_stream_, data, len);
}

void ConvProcessPolicy::AppendAgentAudioData(const char* data, int len) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  AppendTo(agent_audio_stream_, data, len);
}

bool ConvProcessPolicy::IsRawMicRecording() {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return raw_mic_stream_.is_open();
}

bool ConvProcessPolicy::IsAgentAudioRecording() {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return agent_audio_stream_.is_open();
}

// Both files close under one lock; agent audio goes on recording.
void ConvProcessPolicy::CloseRawRecordings() {
  std::lock_guard<std::mutex> lock(record_mutex_);
  if (raw_mic_stream_.is_open()) raw_mic_stream_.close();
  if (raw_ref_stream_.is_open()) raw_ref_stream_.close();
}

void ConvProcessPolicy::CloseAgentAudioRecording() {
  std::lock_guard<std::mutex> lock(record_mutex_);
  if (agent_audio_stream_.is_open()) agent_audio_stream_.close();
}

void ConvProcessPolicy::CloseAllRecordings() {
  std::lock_guard<std::mutex> lock(record_mutex_);
  if (raw_mic_stream_.is_open()) raw_mic_stream_.close();
  if (raw_ref_stream_.is_open()) raw_ref_stream_.close();
  if (agent_audio_stream_.is_open()) agent_audio_stream_.close();
}

bool ConvProcessPolicy::OpenRawMicRecording(const std::string& path) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return OpenFor(raw_mic_stream_, path);
}

bool ConvProcessPolicy::OpenRawRefRecording(const std::string& path) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return OpenFor(raw_ref_stream_, path);
}

bool ConvProcessPolicy::OpenAgentAudioRecording(const std::string& path) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return OpenFor(agent_audio_stream_, path);
}

void ConvProcessPolicy::NotifyPlayerStopped() {
  std::lock_guard<std::mutex> lock(player_wait_mutex_);
  player_wait_cond_.notify_all();
}

void ConvProcessPolicy::RecordPlayerStopped() {
  std::lock_guard<std::mutex> lock(player_wait_mutex_);
  // The state is set before the wake-up and under the same mutex, so a waiter that checks it under
  // that mutex cannot miss the change.
  player_action_ = kPlayerStopped;
  player_wait_cond_.notify_all();
}

QuitResult ConvProcessPolicy::RequestQuit(const std::shared_ptr<HandlerThread>& thread,
                                          const std::shared_ptr<EasyLooper>& looper,
                                          std::chrono::milliseconds limit) {
  // shared_from_this() requires that a shared_ptr already owns the policy, so this must not be
  // called from the constructor or destructor.
  return RequestHandlerThreadQuit(thread, looper, shared_from_this(), message_lock_, release_cond_,
                                  limit, &emptyDestroy);
}

}  // namespace convsdk
