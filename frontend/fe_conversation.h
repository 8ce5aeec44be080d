// The front-end configuration a conversation runs: the one place that fills
// it, for the echo-canceller interface (convsdk::Aec) and for the offline
// tools and benchmarks that must measure what a conversation runs.
#pragma once

#include <string>

#include "frontend/fe_api.h"

namespace convsdk {

// The mode of a conversation with the avatar (the core's Aec::Create mode).
constexpr const char* kFeAvatarMode = "Avatar";

// Fills `cfg` with fe_get_defaultParams, then for `mode` exactly "Avatar"
// a fixed reference delay of 30 ms (alg_TDE_fixed), and in every mode the
// conversation's echo-canceller settings (alg_AEC_taps, alg_AEC_mode,
// alg_AEC_forget, alg_TDE_minMove, alg_TDE_confirm, alg_TDE_oldPeak,
// alg_TDE_inRange, alg_AEC_restart, alg_AEC_divergeMs, alg_TDE_keep,
// alg_AEC_robust, alg_AEC_overdrive), residual-suppressor settings (alg_RES_power,
// alg_RES_level), output-fade setting (alg_SCALE_noLaterFade) and the
// recognition tap's comfort noise (alg_AES_comfort); 0 in them gives the
// chain's own. The recognition tap's exponent (alg_AES_beta_asr) is 0.5; a
// negative one gives the model file's.
// Model files stay null.
void FeConversationConfig(const std::string& mode, fe_config* cfg);

}  // namespace convsdk
