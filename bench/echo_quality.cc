// Echo quality of the front end against speexdsp's echo canceller.
//
// Generated, deterministic scenarios (bench/echo_scenarios.h): a speech-like
// far end played through a loudspeaker-room response (40 ms or 180 ms of
// bulk delay, 250 ms reverberation, 15 dB direct-to-reverberant ratio; one
// scenario with a clipping loudspeaker, one whose echo path changes at 16 s),
// a speech-like near end in double talk from 10 s to 16 s and -70 dBFS
// microphone noise. Each scenario runs
//   - through the block chain as fe_process_file runs it (16 kHz reference,
//     the conversation's configuration, the shipped mask model), read at
//     three places: after the subband canceller (the residual suppressor left
//     out), after the residual suppressor (tap "aec"), after the mask (tap
//     "aes", before the output fades), and its final output;
//   - through speexdsp: speex_echo_cancellation with 10 ms frames and a filter
//     as long as the scenario's bulk delay plus its echo tail (speexdsp has
//     no delay estimator), then the preprocessor with the echo state set
//     (residual echo suppression; its other settings at their defaults).
//
// Measures, per scenario and output:
//   ERLE: 10 log10 of microphone over output energy (output aligned by its
//     latency) over the far-end-only stretches after convergence, 5-10 s and
//     18-24 s;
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
// alone for 10 s, then in turns of 1.2 s with 0.8 s gaps, too short for
// the bypass, in which the near end talks) and "no playback" (the near end
// alone, a silent reference: the bypass hands out the microphone). Values a
// scenario has no stretch for are printed as "-".
//
// Usage: echo_quality [model file]   (default: the build's mindaes.bin)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bench/echo_scenarios.h"
#include "bench/support/peers.h"
#include "core/runtime/log.h"
#include "tools/fe_offline/fe_offline.h"

namespace {

using echo_bench::kRate;
using echo_bench::Scenario;

constexpr int kFrame = 160;
constexpr int kMaxLag = 2400;

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

struct Measures {
  std::string system;
  double erle1 = 0, erle2 = 0, sdr = 0, conv = 0, conv2 = -2;  // -2: no path change
  double near_sdr = kNone;                                     // NaN: not measured
  int latency = 0;
  bool adaptive = true;  // convergence applies
};

double Db(double a, double b) { return 10.0 * std::log10((a + 1e-9) / (b + 1e-9)); }

int Latency(const std::vector<double>& near, const std::vector<int16_t>& out, size_t from,
            size_t to) {
  int best = 0;
  double best_c = -1e300;
  for (int lag = 0; lag <= kMaxLag; ++lag) {
    double xy = 0, yy = 0;
    for (size_t i = from; i < to && i + lag < out.size(); ++i) {
      xy += near[i] * out[i + lag];
      yy += static_cast<double>(out[i + lag]) * out[i + lag];
    }
    const double c = yy > 0 ? xy / std::sqrt(yy) : 0.0;
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

double Energy(const std::vector<int16_t>& x, size_t from, size_t to, int lag) {
  double e = 0;
  for (size_t i = from; i < to && i + lag < x.size(); ++i) {
    e += static_cast<double>(x[i + lag]) * x[i + lag];
  }
  return e;
}

double Erle(const Scenario& s, const std::vector<int16_t>& out, int lag, size_t from, size_t to) {
  to = std::min(to, out.size() - static_cast<size_t>(lag));
  return Db(Energy(s.mic, from, to, 0), Energy(out, from, to, lag));
}

// Scale-invariant SDR of out (aligned) against the near end over the
// stretches [from, to).
double Sdr(const Scenario& s, const std::vector<int16_t>& out, int lag,
           const std::vector<std::pair<size_t, size_t>>& stretches) {
  double sy = 0, ss = 0;
  for (const auto& [from, to] : stretches) {
    for (size_t i = from; i < to && i + lag < out.size(); ++i) {
      sy += s.near[i] * out[i + lag];
      ss += s.near[i] * s.near[i];
    }
  }
  const double a = sy / std::max(ss, 1e-9);
  double target = 0, distortion = 0;
  for (const auto& [from, to] : stretches) {
    for (size_t i = from; i < to && i + lag < out.size(); ++i) {
      const double t = a * s.near[i];
      const double d = out[i + lag] - t;
      target += t * t;
      distortion += d * d;
    }
  }
  return Db(target, distortion);
}

double Sdr(const Scenario& s, const std::vector<int16_t>& out, int lag, size_t from, size_t to) {
  return Sdr(s, out, lag, {{from, to}});
}

// Seconds after `from` until the ERLE of a 0.5 s window (hop 0.1 s, windows
// with far-end echo only) first comes within 3 dB of `steady`; -1 if never.
double Convergence(const Scenario& s, const std::vector<int16_t>& out, int lag, size_t from,
                   size_t to, double steady) {
  const size_t win = kRate / 2, hop = kRate / 10;
  double mean_echo = 0;
  for (size_t i = from; i < to; ++i) mean_echo += s.echo[i] * s.echo[i];
  mean_echo /= static_cast<double>(to - from);
  for (size_t w = from; w + win <= to && w + win + lag <= out.size(); w += hop) {
    double echo = 0;
    for (size_t i = w; i < w + win; ++i) echo += s.echo[i] * s.echo[i];
    if (echo < 0.1 * mean_echo * win) continue;  // a far-end pause
    if (Erle(s, out, lag, w, w + win) >= steady - 3.0) {
      return static_cast<double>(w + win - from) / kRate;
    }
  }
  return -1.0;
}

// A scenario without double talk: the near-end stretches give the latency
// and the near-alone SDR; the far end alone (if any) before far1_end the
// first ERLE and the convergence.
Measures MeasureNearEnd(const std::string& system, const Scenario& s,
                        const std::vector<int16_t>& out, const std::vector<int16_t>& conv_signal) {
  Measures m;
  m.system = system;
  const size_t from = s.near_only.front().first, to = s.near_only.back().second;
  m.latency = Latency(s.near, out, from, to);
  m.near_sdr = Sdr(s, out, m.latency, s.near_only);
  m.erle2 = kNone;
  m.sdr = kNone;
  if (s.far1_end == 0) {
    m.erle1 = kNone;
    m.adaptive = false;
    return m;
  }
  m.erle1 = Erle(s, out, m.latency, 5 * kRate, s.far1_end);
  const int conv_lag = Latency(s.near, conv_signal, from, to);
  m.conv = Convergence(s, conv_signal, conv_lag, 0, s.far1_end,
                       Erle(s, conv_signal, conv_lag, 5 * kRate, s.far1_end));
  return m;
}

Measures Measure(const std::string& system, const Scenario& s, const std::vector<int16_t>& out,
                 const std::vector<int16_t>& conv_signal) {
  Measures m;
  m.system = system;
  if (!s.double_talk) return MeasureNearEnd(system, s, out, conv_signal);
  m.latency = Latency(s.near, out, s.far1_end, s.dt_end);
  const int lag = m.latency;
  m.erle1 = Erle(s, out, lag, 5 * kRate, s.far1_end);
  m.erle2 = Erle(s, out, lag, 18 * kRate, s.mic.size());
  m.sdr = Sdr(s, out, lag, 11 * kRate, s.dt_end);
  const int conv_lag = Latency(s.near, conv_signal, s.far1_end, s.dt_end);
  m.conv = Convergence(s, conv_signal, conv_lag, 0, s.far1_end,
                       Erle(s, conv_signal, conv_lag, 5 * kRate, s.far1_end));
  if (s.path_change != 0) {
    m.conv2 = Convergence(s, conv_signal, conv_lag, s.path_change, s.mic.size(),
                          Erle(s, conv_signal, conv_lag, 18 * kRate, s.mic.size()));
  }
  return m;
}

bool RunChain(const Scenario& s, const std::string& model, const char* tap, bool skip_res,
              std::vector<int16_t>* out, std::vector<int16_t>* tap_out) {
  fe_offline::Options options;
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

void PrintRow(const std::string& scenario, const Measures& m) {
  char conv[32];
  if (!m.adaptive) {
    std::snprintf(conv, sizeof(conv), "-");
  } else if (m.conv2 > -2) {
    std::snprintf(conv, sizeof(conv), "%.1f / %.1f", m.conv, m.conv2);
  } else {
    std::snprintf(conv, sizeof(conv), "%.1f", m.conv);
  }
  auto value = [](double v, int width) {
    char text[32];
    if (std::isnan(v)) {
      std::snprintf(text, sizeof(text), "%*s", width, "-");
    } else {
      std::snprintf(text, sizeof(text), "%*.1f", width, v);
    }
    return std::string(text);
  };
  std::printf("| %-18s | %-24s | %s | %s | %s | %s | %-11s | %7d |\n", scenario.c_str(),
              m.system.c_str(), value(m.erle1, 7).c_str(), value(m.erle2, 7).c_str(),
              value(m.sdr, 6).c_str(), value(m.near_sdr, 7).c_str(), conv, m.latency);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string model =
      argc > 1 ? argv[1] : std::string(CONVSDK_RESOURCES_DIR) + "/mindaes.bin";
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::kLogLevelError);
  const std::vector<Scenario> scenarios = echo_bench::AllScenarios();
  std::printf("Echo quality, model %s\n\n", model.c_str());
  std::printf(
      "| scenario           | output                   | ERLE dB | ERLE dB | SDR dB | SDR dB  "
      "| conv. s     | latency |\n");
  std::printf(
      "|                    |                          |  5-10 s | 18-24 s | 11-16 s| near    "
      "| (change)    | samples |\n");
  std::printf(
      "|                    |                          |         |         |        | alone   "
      "|             |         |\n");
  std::printf(
      "|--------------------|--------------------------|---------|---------|--------|---------"
      "|-------------|---------|\n");
  struct Verdict {
    std::string name;
    bool linear;
    Measures chain, speex;
  };
  std::vector<Verdict> verdicts;
  for (const Scenario& s : scenarios) {
    std::vector<int16_t> canceller, suppressor, mask, out, unused;
    if (!RunChain(s, model, "aec", true, &unused, &canceller) ||
        !RunChain(s, model, "aec", false, &unused, &suppressor) ||
        !RunChain(s, model, "aes", false, &out, &mask)) {
      return 1;
    }
    const std::vector<int16_t> speex_out =
        RunPeer(convsdk::bench::MakeSpeexPeer(static_cast<int>(std::ceil(s.tail_ms))).get(), s);
    const std::vector<int16_t> mic = s.mic;
    Measures input = Measure("microphone", s, mic, mic);
    input.adaptive = false;
    PrintRow(s.name, input);
    PrintRow("", Measure("chain: canceller", s, canceller, canceller));
    PrintRow("", Measure("chain: + suppressor", s, suppressor, suppressor));
    PrintRow("", Measure("chain: + mask", s, mask, mask));
    const Measures chain = Measure("chain: output", s, out, mask);
    PrintRow("", chain);
    const Measures speex = Measure("speexdsp", s, speex_out, speex_out);
    PrintRow("", speex);
    verdicts.push_back({s.name, s.linear, chain, speex});
  }
  std::printf(
      "\nGoals (chain output): ahead of speexdsp in ERLE and SDR; ERLE >= 30 dB on the "
      "linear scenarios; SDR >= 10 dB in double talk.\n");
  for (const Verdict& v : verdicts) {
    if (std::isnan(v.chain.sdr)) {
      std::printf("  %-17s near end alone: SDR %5.1f vs %5.1f dB: %s\n", v.name.c_str(),
                  v.chain.near_sdr, v.speex.near_sdr,
                  v.chain.near_sdr > v.speex.near_sdr ? "ahead" : "behind");
      continue;
    }
    const double erle = std::min(v.chain.erle1, v.chain.erle2);
    const double speex_erle = std::min(v.speex.erle1, v.speex.erle2);
    std::printf(
        "  %-17s ERLE %5.1f vs %5.1f dB: %s; SDR %5.1f vs %5.1f dB: %s; ERLE >= 30: %s; "
        "SDR >= 10: %s\n",
        v.name.c_str(), erle, speex_erle, erle > speex_erle ? "ahead" : "behind", v.chain.sdr,
        v.speex.sdr, v.chain.sdr > v.speex.sdr ? "ahead" : "behind",
        v.linear ? (erle >= 30.0 ? "yes" : "no") : "n/a", v.chain.sdr >= 10.0 ? "yes" : "no");
  }
  return 0;
}
