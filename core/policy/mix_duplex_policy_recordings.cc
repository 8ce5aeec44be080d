// The dialog policy's debug recordings: the agent's audio per reply and
// the raw microphone and reference per dialog.
#include <cstdint>
#include <memory>
#include <string>

#include "core/audio/audio_engine.h"
#include "core/audio/audio_process_handler.h"
#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/policy/mix_duplex_policy_common.h"
#include "core/policy/mix_duplex_process_policy.h"
#include "core/request/dax_audio_conv.h"
#include "core/runtime/log.h"
#include "core/runtime/text_utils.h"

namespace convsdk {

using mix_duplex::kTag;

void MixDuplexProcessPolicy::ProcessDataSavingForDebug(const ConvEvent& event) {
  switch (event.GetMsgType()) {
    case ConvEvent::kConversationFailed:
    case ConvEvent::kConversationCompleted:
    // Closes without looking at the save setting, so a recording begun earlier also ends if saving
    // has been switched off since.
    case ConvEvent::kDataOutputCompleted: CloseAgentAudioRecording(); break;
    case ConvEvent::kDataOutputStarted: {
      ConvConfig* config = parts_.config;
      if (config == nullptr || !config->GetEnableSaveWaves()) break;
      // A reply may start without the end of the previous one having arrived; closing first keeps
      // each reply in its own file.
      CloseAgentAudioRecording();
      std::string format = config->GetDaxConfig().GetOutFormat();
      if (format.empty()) format = "pcm";
      // Task id and format become part of a file name, so both are cleaned; an empty format has
      // already become "pcm", which gives "recv_<task id>.pcm".
      std::string path = config->GetDebugPath() + "/recv_" +
                         TextUtils::SanitizeFileComponent(config->GetDaxConfig().GetTaskId()) +
                         "." + TextUtils::SanitizeFileComponent(format);
      // A failed open is only logged, and the event goes on through the pipeline.
      if (!OpenAgentAudioRecording(path)) {
        CONV_LOGW(kTag, "open %s for recording audio from server failed.", path.c_str());
      }
      break;
    }
    default: break;
  }
}

// This method does not read the save setting itself, unlike ProcessDataSavingForDebug.
void MixDuplexProcessPolicy::OpenRawRecordings() {
  ConvConfig* config = parts_.config;
  if (config == nullptr) return;
  const std::string dialog_id = config->GetDialogId();
  if (dialog_id.empty()) return;
  const std::string path = config->GetDebugPath();
  // Path characters in the id must not reach the file system: ../x"y becomes ___x_y.
  const std::string name = TextUtils::SanitizeFileComponent(dialog_id);
  const std::string mic_path = path + "/ori_mic_si_" + name + ".pcm";
  const std::string ref_path = path + "/ori_ref_si_" + name + ".pcm";
  if (!OpenRawMicRecording(mic_path)) {
    CONV_LOGW(kTag, "open %s for recording mic data failed.", mic_path.c_str());
  }
  // Tried even if the microphone file failed; the two recordings do not depend on each other.
  if (!OpenRawRefRecording(ref_path)) {
    CONV_LOGW(kTag, "open %s for recording reference data failed.", ref_path.c_str());
  }
}

}  // namespace convsdk
