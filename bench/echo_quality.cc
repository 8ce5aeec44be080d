// Echo quality of the front end against two open-source echo cancellers,
// speexdsp and WebRTC's audio processing module 0.3, in the same run.
//
// Generated, deterministic scenarios (bench/echo_scenarios.h): a speech-like
// far end played through a loudspeaker-room response (40 ms or 180 ms of
// bulk delay, 250 ms reverberation, 15 dB direct-to-reverberant ratio; one
// scenario with a clipping loudspeaker, one whose echo path changes at 16 s),
// a speech-like near end in double talk from 10 s to 16 s and -70 dBFS
// microphone noise. Each scenario runs
//   - through the block chain as fe_process_file runs it (16 kHz reference,
//     the conversation's configuration, the shipped mask model), read at
//     four places: after the subband canceller (the residual suppressor left
//     out), after the residual suppressor (tap "aec"), after the mask (tap
//     "aes", before the output fades) and at the recognition tap "aes_asr"
//     (the mask's gains to the tap's own exponent, with its comfort noise;
//     the conversation sends it to the cloud's recognizer), and its final
//     output;
//   - through the peers of bench/support/peers.h: speexdsp (echo canceller
//     with a filter as long as the scenario's bulk delay plus its echo tail,
//     since it has no delay estimator, then its preprocessor's residual echo
//     suppression) and WebRTC's module (echo canceller, high-pass filter and
//     noise suppression, told the bulk delay; after the path change it is
//     not told the 20 ms more).
//
// Measures (bench/support/echo_measures.h), per scenario and output:
//   ERLE: 10 log10 of microphone over output energy (output aligned by its
//     latency) over the far-end-only stretches after convergence, 5-10 s and
//     18-24 s;
//   worst second: the lowest ERLE of any one-second window (hop 0.5 s) of
//     those stretches;
//   SDR: scale-invariant signal-to-distortion ratio of the aligned output
//     against the near end at the microphone, 11-16 s (double talk);
//   SDR near alone: the same over the stretches where the near end talks
//     and the far end does not (the two near-end scenarios): how much a
//     suppressor distorts speech it should leave alone;
//   convergence: seconds from the start (or from the path change) until the
//     ERLE of a 0.5 s window first comes within 3 dB of the stretch's steady
//     value (5-10 s, or 18-24 s after the change); for the chain measured on
//     the mask output before the fades, since the output's fade-in after the
//     first far-end talk would hide it;
//   latency: the lag of the output behind the near end at the microphone
//     with the largest normalised cross-correlation (0 ... 2400 samples).
//
// Two scenarios have no double talk: "near end in pauses" (the far end
// alone for 10 s, then in turns of 1.2 s with 0.8 s gaps, in which the
// near end talks; with a pause of the far end's phrase a gap can outlast
// the bypass's second) and "no playback" (the near end alone, a silent
// reference: the bypass hands out the microphone). Values a scenario has no
// stretch for are printed as "-".
//
// The verdict lines at the end check the chain's output against its goals:
// ERLE >= 35 dB and no second below 25 dB on the four echo scenarios, SDR
// >= 11 dB in double talk, and with the near end alone an SDR within 1 dB of
// the residual suppressor's output (tap "aec"). The recognition tap is
// measured beside it, not judged: the recognizer's own figures are
// bench/barge_in's.
//
// Usage: echo_quality [model file] [front-end options]
//   model: default the build's mindaes.bin; the front-end options of
//   tools/fe_offline (--aec-taps N, --aec-mode M, --aec-forget F,
//   --plain-canceller, --tde-fixed MS, --tde-auto MS) change the chain's
//   configuration from the conversation's.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/echo_scenarios.h"
#include "bench/support/echo_measures.h"
#include "bench/support/peers.h"
#include "core/runtime/log.h"
#include "tools/fe_offline/fe_offline.h"

namespace {

using convsdk::bench::Stretches;
using echo_bench::kRate;
using echo_bench::Scenario;

constexpr int kFrame = 160;
constexpr int kMaxLag = 2400;

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// ERLE goals on the echo scenarios, SDR goal in double talk, and how far
// the chain may fall below its suppressor's output with the near end alone.
constexpr double kErleGoal = 35.0;
constexpr double kWorstSecondGoal = 25.0;
constexpr double kSdrGoal = 11.0;
constexpr double kNearAloneSlack = 1.0;

struct Measures {
  std::string system;
  double erle1 = 0, erle2 = 0, worst = kNone, sdr = 0, conv = 0, conv2 = -2;  // -2: no change
  double near_sdr = kNone;                                                    // NaN: not measured
  int latency = 0;
  bool adaptive = true;  // convergence applies
};

double Erle(const Scenario& s, const std::vector<int16_t>& out, int lag, size_t from, size_t to) {
  return convsdk::bench::Erle(s.mic, out, lag, {{from, to}});
}

double Convergence(const Scenario& s, const std::vector<int16_t>& out, int lag, size_t from,
                   size_t to, double steady) {
  return convsdk::bench::Convergence(s.mic, s.echo, out, lag, from, to, steady, kRate);
}

// A scenario without double talk: the near-end stretches give the latency
// and the near-alone SDR; the far end alone (if any) before far1_end the
// first ERLE and the convergence.
Measures MeasureNearEnd(const std::string& system, const Scenario& s,
                        const std::vector<int16_t>& out, const std::vector<int16_t>& conv_signal) {
  Measures m;
  m.system = system;
  const Stretches near_span = {{s.near_only.front().first, s.near_only.back().second}};
  m.latency = convsdk::bench::Latency(s.near, out, near_span, kMaxLag);
  m.near_sdr = convsdk::bench::Sdr(s.near, out, m.latency, s.near_only);
  m.erle2 = kNone;
  m.sdr = kNone;
  if (s.far1_end == 0) {
    m.erle1 = kNone;
    m.adaptive = false;
    return m;
  }
  m.erle1 = Erle(s, out, m.latency, 5 * kRate, s.far1_end);
  m.worst = convsdk::bench::WorstSecondErle(s.mic, s.echo, out, m.latency,
                                            {{5 * kRate, s.far1_end}}, kRate);
  const int conv_lag = convsdk::bench::Latency(s.near, conv_signal, near_span, kMaxLag);
  m.conv = Convergence(s, conv_signal, conv_lag, 0, s.far1_end,
                       Erle(s, conv_signal, conv_lag, 5 * kRate, s.far1_end));
  return m;
}

Measures Measure(const std::string& system, const Scenario& s, const std::vector<int16_t>& out,
                 const std::vector<int16_t>& conv_signal) {
  Measures m;
  m.system = system;
  if (!s.double_talk) return MeasureNearEnd(system, s, out, conv_signal);
  const Stretches dt = {{s.far1_end, s.dt_end}};
  m.latency = convsdk::bench::Latency(s.near, out, dt, kMaxLag);
  const int lag = m.latency;
  m.erle1 = Erle(s, out, lag, 5 * kRate, s.far1_end);
  m.erle2 = Erle(s, out, lag, 18 * kRate, s.mic.size());
  m.worst = convsdk::bench::WorstSecondErle(
      s.mic, s.echo, out, lag, {{5 * kRate, s.far1_end}, {18 * kRate, s.mic.size()}}, kRate);
  m.sdr = convsdk::bench::Sdr(s.near, out, lag, {{11 * kRate, s.dt_end}});
  const int conv_lag = convsdk::bench::Latency(s.near, conv_signal, dt, kMaxLag);
  m.conv = Convergence(s, conv_signal, conv_lag, 0, s.far1_end,
                       Erle(s, conv_signal, conv_lag, 5 * kRate, s.far1_end));
  if (s.path_change != 0) {
    m.conv2 = Convergence(s, conv_signal, conv_lag, s.path_change, s.mic.size(),
                          Erle(s, conv_signal, conv_lag, 18 * kRate, s.mic.size()));
  }
  return m;
}

bool RunChain(const Scenario& s, const std::string& model, const fe_offline::ChainSettings& chain,
              const char* tap, bool skip_res, std::vector<int16_t>* out,
              std::vector<int16_t>* tap_out) {
  fe_offline::Options options;
  options.chain = chain;
  options.model = model;
  options.ref_rate = kRate;
  options.tap = tap;
  options.skip_suppressor = skip_res;
  std::string error;
  if (!fe_offline::Process(s.mic, s.ref, options, out, tap_out, &error)) {
    std::fprintf(stderr, "echo_quality: %s: %s\n", s.name.c_str(), error.c_str());
    return false;
  }
  return true;
}

// Runs a peer over the scenario, block by block; the last partial block
// stays silent.
std::vector<int16_t> RunPeer(convsdk::bench::EchoPeer* peer, const Scenario& s) {
  std::vector<int16_t> out(s.mic.size(), 0);
  const size_t n = s.mic.size() / kFrame * kFrame;
  for (size_t i = 0; i < n; i += kFrame) peer->Process(&s.mic[i], &s.ref[i], &out[i]);
  return out;
}

std::string Value(double v, int width) {
  char text[32];
  if (std::isnan(v)) {
    std::snprintf(text, sizeof(text), "%*s", width, "-");
  } else {
    std::snprintf(text, sizeof(text), "%*.1f", width, v);
  }
  return text;
}

void PrintRow(const std::string& scenario, const Measures& m) {
  char conv[32];
  if (!m.adaptive) {
    std::snprintf(conv, sizeof(conv), "-");
  } else if (m.conv2 > -2) {
    std::snprintf(conv, sizeof(conv), "%.1f / %.1f", m.conv, m.conv2);
  } else {
    std::snprintf(conv, sizeof(conv), "%.1f", m.conv);
  }
  std::printf("| %-18s | %-20s | %s | %s | %s | %s | %s | %-11s | %7d |\n", scenario.c_str(),
              m.system.c_str(), Value(m.erle1, 7).c_str(), Value(m.erle2, 7).c_str(),
              Value(m.worst, 6).c_str(), Value(m.sdr, 7).c_str(), Value(m.near_sdr, 7).c_str(),
              conv, m.latency);
}

const char* YesNo(bool b) { return b ? "yes" : "NO"; }

}  // namespace

int main(int argc, char** argv) {
  std::string model = std::string(CONVSDK_RESOURCES_DIR) + "/mindaes.bin";
  fe_offline::ChainSettings chain;
  for (int i = 1; i < argc; ++i) {
    std::string error;
    const int taken = fe_offline::ParseChainOption(argc, argv, &i, &chain, &error);
    if (taken < 0) {
      std::fprintf(stderr, "echo_quality: %s\n", error.c_str());
      return 2;
    }
    if (taken > 0) continue;
    if (i == 1 && argv[i][0] != '-') {
      model = argv[i];
    } else {
      std::fprintf(stderr, "usage: echo_quality [model file] [options]\n%s",
                   fe_offline::kChainOptionsHelp);
      return 2;
    }
  }
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::kLogLevelError);
  const std::vector<Scenario> scenarios = echo_bench::AllScenarios();
  std::printf("Echo quality, model %s\n\n", model.c_str());
  std::printf(
      "| scenario           | output               | ERLE dB | ERLE dB | worst  | SDR dB  "
      "| SDR dB  | conv. s     | latency |\n");
  std::printf(
      "|                    |                      |  5-10 s | 18-24 s | second | 11-16 s "
      "| near    | (change)    | samples |\n");
  std::printf(
      "|                    |                      |         |         | dB     |         "
      "| alone   |             |         |\n");
  std::printf(
      "|--------------------|----------------------|---------|---------|--------|---------"
      "|---------|-------------|---------|\n");
  struct Verdict {
    std::string name;
    Measures suppressor, chain, speex, webrtc;
  };
  std::vector<Verdict> verdicts;
  for (const Scenario& s : scenarios) {
    std::vector<int16_t> canceller, suppressor, mask, out, asr, unused;
    if (!RunChain(s, model, chain, "aec", true, &unused, &canceller) ||
        !RunChain(s, model, chain, "aec", false, &unused, &suppressor) ||
        !RunChain(s, model, chain, "aes", false, &out, &mask) ||
        !RunChain(s, model, chain, "aes_asr", false, &unused, &asr)) {
      return 1;
    }
    const std::unique_ptr<convsdk::bench::EchoPeer> speex =
        convsdk::bench::MakeSpeexPeer(static_cast<int>(std::ceil(s.tail_ms)));
    const std::unique_ptr<convsdk::bench::EchoPeer> webrtc =
        convsdk::bench::MakeWebRtcPeer(static_cast<int>(std::lround(s.bulk_ms)));
    if (!webrtc) {
      std::fprintf(stderr, "echo_quality: WebRTC's audio processing does not start\n");
      return 1;
    }
    const std::vector<int16_t> speex_out = RunPeer(speex.get(), s);
    const std::vector<int16_t> webrtc_out = RunPeer(webrtc.get(), s);
    const std::vector<int16_t> mic = s.mic;
    Measures input = Measure("microphone", s, mic, mic);
    input.adaptive = false;
    PrintRow(s.name, input);
    PrintRow("", Measure("chain: canceller", s, canceller, canceller));
    Verdict v;
    v.name = s.name;
    v.suppressor = Measure("chain: + suppressor", s, suppressor, suppressor);
    PrintRow("", v.suppressor);
    PrintRow("", Measure("chain: + mask", s, mask, mask));
    v.chain = Measure("chain: output", s, out, mask);
    PrintRow("", v.chain);
    PrintRow("", Measure("chain: tap \"aes_asr\"", s, asr, asr));
    v.speex = Measure("speexdsp", s, speex_out, speex_out);
    PrintRow("", v.speex);
    v.webrtc = Measure("WebRTC (told delay)", s, webrtc_out, webrtc_out);
    PrintRow("", v.webrtc);
    verdicts.push_back(v);
  }
  std::printf(
      "\nGoals (chain output; speexdsp and WebRTC beside it): ERLE >= %.0f dB and no second "
      "below %.0f dB on every echo scenario; SDR >= %.0f dB in double talk; with the near end "
      "alone, SDR within %.0f dB of the suppressor's output (tap \"aec\").\n",
      kErleGoal, kWorstSecondGoal, kSdrGoal, kNearAloneSlack);
  bool all = true;
  for (const Verdict& v : verdicts) {
    if (std::isnan(v.chain.sdr)) {
      const bool ok = v.chain.near_sdr >= v.suppressor.near_sdr - kNearAloneSlack;
      all = all && ok;
      std::printf(
          "  %-18s near end alone: SDR %5.1f dB, suppressor %5.1f dB: %s (speexdsp %5.1f, "
          "WebRTC %5.1f)\n",
          v.name.c_str(), v.chain.near_sdr, v.suppressor.near_sdr, YesNo(ok), v.speex.near_sdr,
          v.webrtc.near_sdr);
      continue;
    }
    auto erle = [](const Measures& m) { return std::min(m.erle1, m.erle2); };
    const bool erle_ok = erle(v.chain) >= kErleGoal;
    const bool worst_ok = v.chain.worst >= kWorstSecondGoal;
    const bool sdr_ok = v.chain.sdr >= kSdrGoal;
    all = all && erle_ok && worst_ok && sdr_ok;
    std::printf(
        "  %-18s ERLE %5.1f dB: %-3s (speexdsp %5.1f, WebRTC %5.1f); worst second %5.1f dB: "
        "%-3s (%5.1f, %5.1f); SDR %5.1f dB: %-3s (%5.1f, %5.1f)\n",
        v.name.c_str(), erle(v.chain), YesNo(erle_ok), erle(v.speex), erle(v.webrtc), v.chain.worst,
        YesNo(worst_ok), v.speex.worst, v.webrtc.worst, v.chain.sdr, YesNo(sdr_ok), v.speex.sdr,
        v.webrtc.sdr);
  }
  std::printf("All goals met: %s\n", all ? "yes" : "no");
  return 0;
}
