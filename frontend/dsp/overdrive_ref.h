// The overdrive reference of a loudspeaker's signal: what its saturation adds
// to the sound, for an echo canceller to follow beside the signal itself.
//
// A small loudspeaker driven near its limit compresses the peaks of what it
// plays, a memoryless odd function of the signal that no linear filter of
// the signal follows. The reference here is such a function: the
// saturation k s t(x / (k s)) of the signal x, where t(z) = z (27 + z^2) /
// (27 + 9 z^2) is a rational curve close to tanh that reaches 1 with a
// slope of 0 at z = 3 and stays there beyond, k the knee below and s the
// signal's running level (its root mean square over about a second of
// blocks, so that the shape is the same at every playback level), less its
// linear part (the running projection onto x), so that it carries only
// what a linear filter of x does not. The echo of a real loudspeaker's
// overdrive is not exactly this function of its input; a canceller takes
// from it the share that matches, per bin, with a gain of its own
// (TwoLevelAEC_setOverdrive).
//
//   OverdriveRef od;
//   OverdriveRef_init(&od);
//   OverdriveRef_process(&od, ref, out, 160);   // every block
#pragma once

// The saturation's knee in units of the signal's running level: speech
// peaks 4-5 times its level, so the peaks bend and the rest is nearly
// linear.
constexpr float kOverdriveRefKnee = 3.0f;
// The running averages' factor per block (about a second of 10 ms blocks).
constexpr double kOverdriveRefSmooth = 0.99;
// Blocks whose mean square is below this leave the averages as they are.
constexpr double kOverdriveRefSilence = 1e-9;

struct OverdriveRef {
  double power;  // running mean square of the signal (0: no active block yet)
  double cross;  // running mean of the saturated signal times the signal
};

void OverdriveRef_init(OverdriveRef* od);
// One block of n samples (full scale 1); in and out may not overlap. A
// silent signal gives silence.
void OverdriveRef_process(OverdriveRef* od, const float* in, float* out, int n);
