// The conversation configuration: engine settings (paths, debug switches,
// log level and file limits, time-outs, mode, audio framing, output channel)
// with the embedded dialog-request settings, read from one JSON object at
// every connect.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "core/config/dax_config.h"

namespace convsdk {

// A value that one thread may replace while others read it (the dialog id
// arrives on the engine thread and is read on the audio thread). Copies take
// the value, not the lock.
template <typename T>
class GuardedValue {
 public:
  GuardedValue() = default;
  explicit GuardedValue(T value) : value_(std::move(value)) {}
  GuardedValue(const GuardedValue& other) : value_(other.Get()) {}
  GuardedValue& operator=(const GuardedValue& other) {
    if (this != &other) Set(other.Get());
    return *this;
  }
  T Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void Set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

class ConvConfig {
 public:
  // Fixed audio constants.
  static constexpr int32_t kOutputSampleRate = 48000;  // reference
  static constexpr int32_t kInputSampleRate = 16000;   // microphone
  // Defaults of the adjustable values.
  static constexpr int32_t kDefaultConvInitTimeout = 4;
  static constexpr int32_t kDefaultFrameLen = 320;
  static constexpr int32_t kDefaultMicRingbufSize = 512000;
  static constexpr int32_t kDefaultLogFileSizeMb = 50;
  static constexpr int32_t kDefaultLogFileCount = 5;
  static constexpr int32_t kDefaultAudioSaveSizeMb = 100;
  static constexpr int32_t kDefaultAecApplyScaleMs = 1000;
  static constexpr int32_t kDefaultAecCallbackFrameMs = 10;
  // Reference ("outbound_sample_rate") rates the audio path serves: the
  // reference buffers are sized as whole multiples of the microphone rate
  // and the echo canceller resamples down to it.
  static constexpr int32_t kMinOutboundSampleRate = 16000;
  static constexpr int32_t kMaxOutboundSampleRate = 48000;

  ConvConfig() = default;

  // Applies the configuration JSON (null: nothing to parse; a text that is not
  // a JSON object is logged and changes nothing), checks the mode and, with
  // `new_task`, makes a new task id. `source`, when given,
  // is copied first. Returns 0, 13 for an invalid mode, or 53 for an
  // "outbound_sample_rate" the audio path cannot serve (outside
  // kMinOutboundSampleRate..kMaxOutboundSampleRate). A non-positive
  // "init_timeout" is replaced by the default.
  int32_t UpdateConvConfig(const ConvConfig* source, const char* json, bool new_task);

  const std::string& GetWorkspace() const { return workspace; }
  const std::string& GetDebugPath() const { return debug_path; }
  bool GetEnableSaveLogs() const { return save_logs_flag; }
  bool GetEnableSaveWaves() const { return save_wavs_flag; }
  int32_t GetLogLevel() const { return log_level; }
  int32_t GetLogFileSize() const { return log_file_size_mb; }  // MB
  int32_t GetLogFileCount() const { return log_file_count; }
  int32_t GetSaveWavSize() const { return audio_save_size_mb; }     // MB
  int32_t GetConvInitTimeout() const { return conv_init_timeout; }  // seconds
  int32_t GetConvMode() const { return conv_mode; }
  bool GetModeSettingFlag() const { return mode_setting_flag_; }
  bool GetEnableAecModule() const { return enable_aec_module_.Get(); }
  int32_t GetFrameLen() const { return frame_len; }
  int32_t GetMicRingbufSize() const { return mic_ringbuf_size_; }
  int32_t GetAecApplyScaleMs() const { return aec_apply_scale; }
  int32_t GetAecCallbackFrameMs() const { return aec_callback_frame; }
  int32_t GetChannelSelect() const { return channel_select; }
  std::string GetDialogId() const { return dialog_id.Get(); }

  // "tap2talk", "duplex", "push2talk" for 0, 1, 2; a negative argument means
  // the current mode; anything else "unknown".
  std::string GetConvModeString(int mode = -1) const;

  // Reference samples per frame: output rate x frame_len / input rate.
  int32_t GetRefFrameLen() const;

  // The agent's dialog id, set at run time.
  void SetDialogId(const std::string& id);

  DaxConfig& GetDaxConfig() { return dax_config_; }
  const DaxConfig& GetDaxConfig() const { return dax_config_; }

 private:
  void ParseConvParameters(const Json::Value& root);
  int32_t CheckMode();
  int32_t CheckAudioRates() const;

  DaxConfig dax_config_;
  std::string workspace;
  std::string debug_path;
  bool save_logs_flag = false;
  bool save_wavs_flag = false;
  int32_t log_file_size_mb = kDefaultLogFileSizeMb;
  int32_t log_file_count = kDefaultLogFileCount;
  int32_t audio_save_size_mb = kDefaultAudioSaveSizeMb;
  int32_t log_level = 2;
  int32_t conv_init_timeout = kDefaultConvInitTimeout;
  int32_t conv_mode = 1;
  bool mode_setting_flag_ = false;
  GuardedValue<bool> enable_aec_module_{true};
  int32_t frame_len = kDefaultFrameLen;
  int32_t mic_ringbuf_size_ = kDefaultMicRingbufSize;
  int32_t aec_apply_scale = kDefaultAecApplyScaleMs;
  int32_t aec_callback_frame = kDefaultAecCallbackFrameMs;
  GuardedValue<std::string> dialog_id;
  int32_t channel_select = 2;
};

}  // namespace convsdk
