/*
 * Settles the audio path's values into one struct, so that readers of the copy need no fallback
 * for a rate that is zero or negative.
 */
#include "core/audio/audio_settings.h"

#include "core/config/conv_config.h"

namespace convsdk {

AudioSettings AudioSettings::FromConfig(const ConvConfig& config) {
  AudioSettings s;
  const DaxConfig& dax = config.GetDaxConfig();
  s.input_sample_rate =
      dax.GetSampleRate() > 0 ? dax.GetSampleRate() : ConvConfig::kInputSampleRate;
  s.output_sample_rate =
      dax.GetOutSampleRate() > 0 ? dax.GetOutSampleRate() : ConvConfig::kOutputSampleRate;
  s.mic_ringbuf_size = config.GetMicRingbufSize();
  s.frame_len = config.GetFrameLen();
  // GetRefFrameLen applies the same rate fallbacks as above, so length and rates agree: 320
  // samples at 16000 Hz in and 48000 Hz out give 960.
  s.ref_frame_len = config.GetRefFrameLen();
  s.channel_select = config.GetChannelSelect();
  s.aec_apply_scale_ms = config.GetAecApplyScaleMs();
  s.workspace = config.GetWorkspace();
  s.enable_aec = config.GetEnableAecModule();
  s.aec_callback_frame_ms = config.GetAecCallbackFrameMs();
  s.save_audio = config.GetEnableSaveWaves();
  s.dialog_id = config.GetDialogId();
  s.debug_path = config.GetDebugPath();
  return s;
}

}  // namespace convsdk
