// Deterministic test signals for the front-end benchmarks: speech-like
// talkers, loudspeaker-room-microphone echo paths and the echo scenarios of
// the echo-quality benchmark. Everything is generated from fixed seeds, so
// every run sees the same samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace echo_bench {

constexpr int kRate = 16000;
constexpr double kPi = 3.14159265358979323846;

// Two-pole resonator (a formant) at f Hz with bandwidth bw Hz, unit gain at f.
class Resonator {
 public:
  void Set(double f, double bw) {
    const double r = std::exp(-kPi * bw / kRate);
    const double w = 2 * kPi * f / kRate;
    a1_ = 2 * r * std::cos(w);
    a2_ = -r * r;
    g_ = (1 - r) * std::sqrt(1 - 2 * r * std::cos(2 * w) + r * r);
  }
  double Step(double x) {
    const double y = g_ * x + a1_ * y1_ + a2_ * y2_;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double a1_ = 0, a2_ = 0, g_ = 0, y1_ = 0, y2_ = 0;
};

// A speech-like talker: syllables of 100-300 ms (mostly voiced: a glottal
// pulse train at a wandering pitch through three moving formants; some
// unvoiced: shaped noise), short gaps between syllables and pauses of up to
// 0.6 s between phrases, scaled to `rms_dbfs` over its active parts.
inline std::vector<double> SpeechLike(size_t n, unsigned seed, double pitch_hz, double rms_dbfs) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> g(0.0, 1.0);
  const double vowels[][3] = {{730, 1090, 2440}, {530, 1840, 2480}, {270, 2290, 3010},
                              {570, 840, 2410},  {300, 870, 2240},  {660, 1720, 2410},
                              {440, 1020, 2240}, {390, 1990, 2550}};
  std::vector<double> x(n, 0.0);
  Resonator f[3];
  double phase = 0.0, tilt = 0.0;
  size_t pos = static_cast<size_t>(u(rng) * 0.2 * kRate);
  int in_phrase = 0;
  while (pos < n) {
    const size_t len = static_cast<size_t>((0.10 + 0.20 * u(rng)) * kRate);
    const bool voiced = u(rng) < 0.8;
    const double* v0 = vowels[static_cast<int>(u(rng) * 8) % 8];
    const double* v1 = vowels[static_cast<int>(u(rng) * 8) % 8];
    const double f0 = pitch_hz * (0.85 + 0.3 * u(rng));
    const double level = 0.5 + 0.5 * u(rng);
    for (size_t i = 0; i < len && pos + i < n; ++i) {
      const double t = static_cast<double>(i) / len;
      if (i % 32 == 0) {
        for (int k = 0; k < 3; ++k) {
          const double fk = voiced ? v0[k] + (v1[k] - v0[k]) * t : 2500.0 + 1500.0 * k;
          f[k].Set(fk, voiced ? 60.0 + 40.0 * k : 400.0 + 200.0 * k);
        }
      }
      double src;
      if (voiced) {
        const double pitch = f0 * (1.0 + 0.08 * std::sin(2 * kPi * 3.0 * (pos + i) / kRate));
        phase += pitch / kRate;
        src = 0.0;
        if (phase >= 1.0) {
          phase -= 1.0;
          src = 1.0;  // glottal pulse
        }
        src += 0.02 * g(rng);  // breath
        tilt = 0.97 * tilt + src;
        src = tilt;
      } else {
        src = 0.3 * g(rng);
      }
      const double env = std::sin(kPi * t) * std::sqrt(std::sin(kPi * t));
      const double y = f[0].Step(src) + 0.6 * f[1].Step(src) + 0.3 * f[2].Step(src);
      x[pos + i] += level * env * y;
    }
    pos += len;
    if (++in_phrase >= 4 + static_cast<int>(u(rng) * 6)) {
      in_phrase = 0;
      pos += static_cast<size_t>((0.3 + 0.3 * u(rng)) * kRate);  // phrase pause
    } else {
      pos += static_cast<size_t>((0.03 + 0.12 * u(rng)) * kRate);
    }
  }
  // The pulse train and its tilt carry a large component below 20 Hz that
  // speech through a microphone does not have (and that every canceller's
  // input filter removes): a second-order high-pass at 80 Hz takes it out.
  {
    const double w = 2 * kPi * 80.0 / kRate, alpha = std::sin(w) / std::sqrt(2.0);
    const double a0 = 1 + alpha, c = std::cos(w);
    const double b0 = (1 + c) / 2 / a0, b1 = -(1 + c) / a0, b2 = b0;
    const double a1 = -2 * c / a0, a2 = (1 - alpha) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
      const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = y;
    }
  }
  // Scale the active parts (20 ms frames above -40 dB of the peak frame).
  double peak = 0;
  std::vector<double> frame_energy;
  for (size_t i = 0; i + 320 <= n; i += 320) {
    double e = 0;
    for (size_t k = 0; k < 320; ++k) e += x[i + k] * x[i + k];
    frame_energy.push_back(e / 320);
    peak = std::max(peak, e / 320);
  }
  double sum = 0;
  size_t count = 0;
  for (double e : frame_energy) {
    if (e > peak * 1e-4) {
      sum += e;
      ++count;
    }
  }
  const double rms = std::sqrt(sum / std::max<size_t>(count, 1));
  const double target = 32768.0 * std::pow(10.0, rms_dbfs / 20.0);
  for (double& s : x) s *= target / std::max(rms, 1e-12);
  return x;
}

// A loudspeaker-to-microphone response: `bulk_ms` of pure delay, a short
// loudspeaker response as the direct path, a few early reflections in the
// first 15 ms and an exponentially decaying diffuse tail (60 dB in `rt60_ms`,
// `drr_db` below the direct path's energy). The whole response has unit
// energy gain times `gain`.
inline std::vector<double> RoomResponse(double bulk_ms, double rt60_ms, double drr_db, double gain,
                                        unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const size_t bulk = static_cast<size_t>(bulk_ms * kRate / 1000.0);
  const size_t tail = static_cast<size_t>(rt60_ms * kRate / 1000.0);
  std::vector<double> direct(48, 0.0), diffuse(tail, 0.0);
  // Loudspeaker: a damped resonance around 700 Hz plus the impulse.
  for (size_t k = 0; k < direct.size(); ++k) {
    direct[k] = (k == 0 ? 1.0 : 0.0) +
                0.6 * std::exp(-0.12 * k) * std::sin(2 * kPi * 700.0 * k / kRate) +
                0.2 * std::exp(-0.3 * k) * g(rng);
  }
  // Early reflections: delayed, attenuated copies of the direct path.
  std::vector<double> early(240, 0.0);
  for (int r = 0; r < 4; ++r) {
    const size_t at = static_cast<size_t>(16 + u(rng) * 200);
    const double a = (u(rng) < 0.5 ? -1 : 1) * (0.15 + 0.25 * u(rng));
    for (size_t k = 0; k < direct.size() && at + k < early.size(); ++k)
      early[at + k] += a * direct[k];
  }
  const double decay = std::log(1000.0) / std::max<double>(tail, 1);  // 60 dB over the tail
  for (size_t k = 0; k < tail; ++k) diffuse[k] = g(rng) * std::exp(-decay * k);
  auto energy = [](const std::vector<double>& v) {
    double e = 0;
    for (double s : v) e += s * s;
    return e;
  };
  const double ed = energy(direct) + energy(early);
  const double scale_tail = std::sqrt(ed * std::pow(10.0, -drr_db / 10.0) / energy(diffuse));
  std::vector<double> h(bulk + std::max(early.size(), tail + 120), 0.0);
  for (size_t k = 0; k < direct.size(); ++k) h[bulk + k] += direct[k];
  for (size_t k = 0; k < early.size(); ++k) h[bulk + k] += early[k];
  for (size_t k = 0; k < tail; ++k) h[bulk + 120 + k] += scale_tail * diffuse[k];
  const double norm = gain / std::sqrt(energy(h));
  for (double& s : h) s *= norm;
  return h;
}

// y = x * h, skipping the leading zeros of h.
inline std::vector<double> Convolve(const std::vector<double>& x, const std::vector<double>& h) {
  size_t first = 0;
  while (first < h.size() && h[first] == 0.0) ++first;
  std::vector<double> y(x.size(), 0.0);
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] == 0.0) continue;
    const size_t end = std::min(h.size(), x.size() - i);
    for (size_t k = first; k < end; ++k) y[i + k] += x[i] * h[k];
  }
  return y;
}

inline std::vector<int16_t> ToPcm(const std::vector<double>& x) {
  std::vector<int16_t> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    y[i] = static_cast<int16_t>(std::lround(std::clamp(x[i], -32768.0, 32767.0)));
  }
  return y;
}

// One echo scenario: the far end played (the reference), the microphone
// (echo + near end + noise) and the parts the measures need.
struct Scenario {
  std::string name;
  bool linear = true;
  double bulk_ms = 0;
  double tail_ms = 0;        // echo response length the reference canceller should cover
  std::vector<int16_t> ref;  // far end as played (the reference)
  std::vector<int16_t> mic;  // what the microphone records
  std::vector<double> echo;  // the echo part of the microphone
  std::vector<double> near;  // the near-end talker at the microphone
  // Segments in samples: far end only, then double talk, then far end only.
  size_t far1_end = 0, dt_end = 0;
  size_t path_change = 0;  // 0: no change
  // Scenarios of the near end alone: no double talk and no far end after
  // far1_end; near_only lists the stretches [from, to) where the near end
  // talks while the far end is silent.
  bool double_talk = true;
  std::vector<std::pair<size_t, size_t>> near_only;
};

// The microphone: echo and near end with noise 70 dB below full scale; the
// scenario keeps both parts for the measures.
inline void AddMicrophone(Scenario* s, std::vector<double> echo, std::vector<double> near) {
  std::mt19937 rng(59);
  std::normal_distribution<double> noise(0.0, 32768.0 * std::pow(10.0, -70.0 / 20.0));
  std::vector<double> mic(echo.size());
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = echo[i] + near[i] + noise(rng);
  s->mic = ToPcm(mic);
  s->echo = std::move(echo);
  s->near = std::move(near);
}

// Layout of every scenario (24 s): far end only 0-10 s, double talk 10-16 s,
// far end only 16-24 s. Far end at -20 dBFS, echo at about the same level at
// the microphone, near end at -26 dBFS, microphone noise at -70 dBFS.
inline Scenario MakeScenario(const std::string& name, double bulk_ms, bool clipping,
                             bool path_change) {
  Scenario s;
  s.name = name;
  s.linear = !clipping;
  s.bulk_ms = bulk_ms;
  const double rt60 = 250.0;
  s.tail_ms = bulk_ms + rt60 + (path_change ? 40.0 : 20.0);
  const size_t n = 24 * kRate;
  s.far1_end = 10 * kRate;
  s.dt_end = 16 * kRate;
  const std::vector<double> far = SpeechLike(n, 11, 120.0, -20.0);
  std::vector<double> near = SpeechLike(n, 23, 210.0, -26.0);
  for (size_t i = 0; i < n; ++i) {
    if (i < s.far1_end || i >= s.dt_end) near[i] = 0.0;
  }
  s.ref = ToPcm(far);
  // The loudspeaker: linear, or overdriven into a soft clip.
  std::vector<double> played(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = s.ref[i] / 32768.0;
    played[i] = clipping ? 32768.0 * 0.25 * std::tanh(4.0 * x) : s.ref[i];
  }
  // Room: 15 dB direct-to-reverberant ratio, 250 ms reverberation.
  const std::vector<double> h1 = RoomResponse(bulk_ms, rt60, 15.0, 1.0, 31);
  std::vector<double> echo = Convolve(played, h1);
  if (path_change) {
    // From 16 s on another response (the device moved and its audio route
    // changed): new reflections and tail, 4 dB louder, 20 ms more delay.
    s.path_change = s.dt_end;
    const std::vector<double> h2 = RoomResponse(bulk_ms + 20.0, rt60, 12.0, 1.6, 47);
    const std::vector<double> echo2 = Convolve(played, h2);
    for (size_t i = s.path_change; i < n; ++i) echo[i] = echo2[i];
  }
  AddMicrophone(&s, std::move(echo), std::move(near));
  return s;
}

// The near end alone, so that a suppressor that eats speech shows. With
// playback (`with_far`): the far end talks alone for 10 s, then in turns of
// 1.2 s with gaps of 0.8 s, and the near end talks in the gaps (a gap
// alone is too short for the bypass, which waits 1 s of silence, but one
// that a pause of the talker's phrase joins is not); the room is that of
// "linear, 40 ms". Without playback the reference stays silent and the near
// end talks from 2 s on. Same levels and noise as MakeScenario.
inline Scenario MakeNearEndScenario(const std::string& name, bool with_far) {
  Scenario s;
  s.name = name;
  s.bulk_ms = 40.0;
  s.tail_ms = 40.0 + 250.0 + 20.0;
  s.double_talk = false;
  const size_t n = 24 * kRate;
  s.far1_end = with_far ? 10 * kRate : 0;
  s.dt_end = s.far1_end;
  std::vector<double> far = SpeechLike(n, 11, 120.0, -20.0);
  std::vector<double> near = SpeechLike(n, 23, 210.0, -26.0);
  const size_t turn = 2 * kRate, talk = 6 * kRate / 5;
  for (size_t i = 0; i < n; ++i) {
    bool near_talks;
    if (with_far) {
      near_talks = i >= s.far1_end && (i - s.far1_end) % turn >= talk;
    } else {
      near_talks = i >= 2 * kRate;
      far[i] = 0.0;
    }
    if (with_far && i >= s.far1_end && near_talks) far[i] = 0.0;
    if (!near_talks) near[i] = 0.0;
  }
  if (with_far) {
    for (size_t t = s.far1_end + talk; t < n; t += turn)
      s.near_only.push_back({t, t + turn - talk});
  } else {
    s.near_only.push_back({2 * kRate, n});
  }
  s.ref = ToPcm(far);
  const std::vector<double> h = RoomResponse(40.0, 250.0, 15.0, 1.0, 31);
  std::vector<double> played(s.ref.begin(), s.ref.end());
  std::vector<double> echo = Convolve(played, h);
  AddMicrophone(&s, std::move(echo), std::move(near));
  return s;
}

inline std::vector<Scenario> AllScenarios() {
  return {MakeScenario("linear, 40 ms", 40.0, false, false),
          MakeScenario("linear, 180 ms", 180.0, false, false),
          MakeScenario("clipping speaker", 40.0, true, false),
          MakeScenario("echo-path change", 40.0, false, true),
          MakeNearEndScenario("near end in pauses", true),
          MakeNearEndScenario("no playback", false)};
}

}  // namespace echo_bench
