#include "frontend/fe_conversation.h"

namespace convsdk {
namespace {

// The conversation's echo canceller, chosen on the mask's validation set
// (tools/mask_training/README.md): 21 taps per bin (210 ms of the echo
// path instead of 20 ms), one level, each bin re-estimated every 20 blocks
// with a forgetting factor of 0.97 (a time constant of 6.7 s instead of
// 0.07 s), so that the estimator no longer takes the near end of double
// talk into the echo path. The chain's own values stay reachable with 0.
constexpr int32_t kAecTaps = 21;
constexpr int32_t kAecMode = 16;
constexpr float kAecForget = 0.97f;
// With that memory the canceller must not follow every small move of the
// delay estimate (a 21-tap filter covers them: each move costs seconds of
// reconvergence), and must drop what it learnt when the alignment really
// moves (an echo-path change): the applied delay moves by 15 ms or more
// only, and each move starts the canceller's estimates again (and once
// more when the canceller's window has left the old alignment).
constexpr int32_t kTdeMinMoveMs = 15;
constexpr int32_t kAecRestart = 1;
// An echo-path change leaves the estimate of the old path in the canceller
// until the delay estimate moves (0.7-1 s later, if it moves at all), and
// that estimate adds echo: when the output stays above the microphone for
// 200 ms while the far end plays, the estimates start again.
constexpr int32_t kAecDivergeMs = 200;
// The delay estimate leaves the echo's lag for one to a few estimates at a
// time (double talk, a pause's tail, a second peak of the room's response);
// with a restart at each move, every such visit costs seconds of
// reconvergence. A move needs 6 estimates in a row (0.3 s of far-end
// speech).
constexpr int32_t kTdeConfirm = 6;
// A far end that repeats itself (a held vowel, a second peak of the room)
// or double talk can raise a peak elsewhere for longer than that while the
// echo still arrives at the applied lag; a move then waits until the
// applied lag's correlation is below 60 % of the new peak's, which an
// echo-path change gives within the confirmations.
constexpr int32_t kTdeOldPeak = 60;
// The correlation reaches about twice the search range, and a far end that
// repeats itself peaks there (near twice the echo's lag, at the end of a
// phrase): estimates beyond the range are none.
constexpr int32_t kTdeInRange = 1;
// In double talk the near end enters the estimator's statistics: a window
// whose echo estimate is weaker than the residual weighs that much less.
constexpr float kAecRobust = 1.0f;
// A small loudspeaker played loud compresses the far end's peaks, and the
// linear filters leave that part of the echo: the overdrive stage takes it
// (one gain per bin over about 10 s of blocks).
constexpr float kAecOverdrive = 0.999f;
// The residual suppressor: a one-frame Wiener gain that takes the residual
// echo to be a fiftieth of the echo estimate, so that it leaves the removal
// of what the canceller leaves to the mask. The two-frame filter at 0.2
// removed near end with the echo (the near end in the far end's pauses came
// out 5.7 dB lower), which no mask after it could restore.
constexpr int32_t kResPower = 1;
constexpr float kResLevel = 0.02f;
// After a second of the far end's silence the chain is bypassed and takes a
// fresh delay estimate. From nothing, the applied delay would move twice (to
// the fixed delay, then to the estimate), and each move restarts the
// canceller: every agent turn after a pause would start with about a second
// of no echo cancellation. Kept, the delay moves only when the fresh
// estimates confirm a new one.
constexpr int32_t kTdeKeep = 1;
// The output's fade-in at each later return from the bypass hid a
// canceller starting again; with the delay and the estimates kept it hides
// only the near end of a user who talks as the agent comes back (the first
// 0.3 s of it 13-40 dB down). The first return's fade (4 s, over the
// canceller's start from nothing) stays.
constexpr int32_t kScaleNoLaterFade = 1;
// The mask silences the bins where echo dominates, and the microphone's
// own background goes with it: holes that come and go with the agent's
// speech, which a recognizer reads as sounds. The recognition tap gets
// comfort noise at a tenth of the mask input's noise floor where the gains
// took it lower (the user's barge-in sentences: 57.9 -> 50.4 % word error
// rate, and 57.6 -> 47.9 % on another draw of them); the cleaned output
// stays as the mask leaves it.
constexpr float kAesComfort = 0.1f;
// The recognizer also loses the user's syllables where the echo overlaps
// them and the mask's gains are low but not nought: the tap takes the
// square root of the mask's gains (the barge-in sentences with the comfort
// noise: 50.4 -> 47.5 % word error rate, and 47.9 -> 46.7 and 47.0 -> 41.8 %
// on two other draws of them), the output the gains themselves.
constexpr float kAesBetaAsr = 0.5f;

}  // namespace

void FeConversationConfig(const std::string& mode, fe_config* cfg) {
  if (cfg == nullptr) return;
  fe_get_defaultParams(cfg);
  if (mode == kFeAvatarMode) cfg->alg_TDE_fixed = 30;
  cfg->alg_AEC_taps = kAecTaps;
  cfg->alg_AEC_mode = kAecMode;
  cfg->alg_AEC_forget = kAecForget;
  cfg->alg_TDE_minMove = kTdeMinMoveMs;
  cfg->alg_TDE_confirm = kTdeConfirm;
  cfg->alg_TDE_oldPeak = kTdeOldPeak;
  cfg->alg_TDE_inRange = kTdeInRange;
  cfg->alg_AEC_restart = kAecRestart;
  cfg->alg_AEC_divergeMs = kAecDivergeMs;
  cfg->alg_AEC_robust = kAecRobust;
  cfg->alg_AEC_overdrive = kAecOverdrive;
  cfg->alg_RES_power = kResPower;
  cfg->alg_RES_level = kResLevel;
  cfg->alg_TDE_keep = kTdeKeep;
  cfg->alg_SCALE_noLaterFade = kScaleNoLaterFade;
  cfg->alg_AES_comfort = kAesComfort;
  cfg->alg_AES_beta_asr = kAesBetaAsr;
}

}  // namespace convsdk
