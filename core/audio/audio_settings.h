// The configuration values the audio path works with, copied from the
// engine's configuration at each initialise and connect. The audio thread
// and the echo canceller's worker read only this copy, never the
// configuration object that a later connect assigns.
#pragma once

#include <cstdint>
#include <string>

namespace convsdk {

class ConvConfig;

struct AudioSettings {
  // Rates as used: the configured ones, or 16000 (microphone) and 48000
  // (reference) when unset.
  int32_t input_sample_rate = 16000;
  int32_t output_sample_rate = 48000;
  int32_t mic_ringbuf_size = 512000;  // bytes
  int32_t frame_len = 320;            // microphone samples per frame
  int32_t ref_frame_len = 960;        // reference samples per frame
  int32_t channel_select = 2;
  int32_t aec_apply_scale_ms = 1000;
  // Creation of the echo canceller.
  std::string workspace;
  bool enable_aec = true;
  int32_t aec_callback_frame_ms = 10;
  bool save_audio = false;
  std::string dialog_id;
  std::string debug_path;

  static AudioSettings FromConfig(const ConvConfig& config);
};

}  // namespace convsdk
