// libFuzzer target: the conversation configuration JSON, parsed as at a
// connect (twice, with a new task) and turned into every value the audio
// path derives from it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/audio/audio_process_handler.h"
#include "core/audio/audio_settings.h"
#include "core/config/conv_config.h"
#include "core/runtime/json_reader.h"
#include "core/runtime/log.h"
#include "frontend/aec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  convsdk::logsdk::Log::SetLogLevel(5);  // no console output
  const std::string text(reinterpret_cast<const char*>(data), size);
  convsdk::ConvConfig config;
  if (config.UpdateConvConfig(nullptr, text.c_str(), true) != 0) return 0;
  config.UpdateConvConfig(nullptr, text.c_str(), true);
  config.UpdateConvConfig(nullptr, nullptr, true);  // as at every Listening
  const convsdk::AudioSettings settings = convsdk::AudioSettings::FromConfig(config);
  // Only a configuration object changes what follows.
  Json::Value root;
  if (!convsdk::JsonReader::Parse(text, &root) || !root.isObject()) return 0;
  // The sizes the audio path derives: its buffers, and the echo
  // canceller's (no model in an empty workspace: it stops after sizing).
  auto handler = std::make_shared<convsdk::AudioProcessHandler>(nullptr);
  handler->SetSettings(settings);
  convsdk::EasyMessage init;
  handler->HandleAudioCmdInit(init);
  convsdk::Aec aec;
  aec.Create("", settings.enable_aec, settings.input_sample_rate, settings.output_sample_rate,
             settings.aec_callback_frame_ms, 200, nullptr, false, "", "", "Avatar");
  (void)config.GetRefFrameLen();
  (void)config.GetConvModeString(-1);
  convsdk::ConvConfig copy;
  copy = config;
  for (const std::string& name : copy.GetDaxConfig().GetAllExtendParamsName()) {
    (void)copy.GetDaxConfig().GetExtendParams(name);
    (void)copy.GetDaxConfig().GetExtendParamsName(name);
  }
  return 0;
}
