#include "frontend/fe_conversation.h"

namespace convsdk {
namespace {

// The conversation's echo canceller, chosen on the mask's validation set
// (tools/mask_training/README.md).
constexpr int32_t kAecTaps = 0;
constexpr int32_t kAecMode = 0;
constexpr float kAecForget = 0.0f;

}  // namespace

void FeConversationConfig(const std::string& mode, fe_config* cfg) {
  if (cfg == nullptr) return;
  fe_get_defaultParams(cfg);
  if (mode == kFeAvatarMode) cfg->alg_TDE_fixed = 30;
  cfg->alg_AEC_taps = kAecTaps;
  cfg->alg_AEC_mode = kAecMode;
  cfg->alg_AEC_forget = kAecForget;
}

}  // namespace convsdk
