/*
 * Compares a canceller's output with the microphone, echo and near-end signals by summing squares
 * and products over sample ranges. Latency comes first: the lag it finds is what the other
 * measures use to line the output up with the microphone. The two echo-reduction measures over
 * stretches first clip each one to the samples both signals have, while Latency and Sdr check the
 * bounds sample by sample. Convergence calls Erle on one short window at a time and compares it
 * with a steady value from the caller. No state is kept between calls.
 */
#include "bench/support/echo_measures.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace convsdk::bench {
namespace {

// The range counts in microphone samples and the lag is added on reading, so the same from and to
// serve both signals. The lag must not be negative, since i + lag is unsigned.
double Energy(const std::vector<int16_t>& x, size_t from, size_t to, int lag) {
  double e = 0;
  for (size_t i = from; i < to && i + lag < x.size(); ++i) {
    e += static_cast<double>(x[i + lag]) * x[i + lag];
  }
  return e;
}

double Energy(const std::vector<double>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += x[i] * x[i];
  return e;
}

// The stretch clipped so that microphone and lagged output both have it.
std::pair<size_t, size_t> Clip(const std::pair<size_t, size_t>& s, size_t mic, size_t out,
                               int lag) {
  // With 1000 output samples and a lag of 160, microphone samples below 840 have a partner. A lag
  // beyond the output gives 0 instead of an unsigned wrap.
  const size_t end = out > static_cast<size_t>(lag) ? out - static_cast<size_t>(lag) : 0;
  const size_t to = std::min({s.second, mic, end});
  // Capping the start as well keeps from <= to, so to - from cannot wrap in the callers: [900,
  // 1200) clipped at 840 becomes the empty [840, 840).
  return {std::min(s.first, to), to};
}

}  // namespace

double Db(double a, double b) { return 10.0 * std::log10((a + 1e-9) / (b + 1e-9)); }

int Latency(const std::vector<double>& near, const std::vector<int16_t>& out,
            const Stretches& where, int max_lag) {
  int best = 0;
  double best_c = -std::numeric_limits<double>::infinity();
  for (int lag = 0; lag <= max_lag; ++lag) {
    double xy = 0, yy = 0;
    for (const auto& [from, to] : where) {
      for (size_t i = from; i < to && i < near.size() && i + lag < out.size(); ++i) {
        xy += near[i] * out[i + lag];
        yy += static_cast<double>(out[i + lag]) * out[i + lag];
      }
    }
    // Only the output's energy is divided out, as the near end's hardly depends on the lag. A
    // silent output scores 0 instead of dividing by zero.
    const double c = yy > 0 ? xy / std::sqrt(yy) : 0.0;
    // The strict comparison keeps the smallest lag on a tie, so an all-silent output gives 0.
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

double Erle(const std::vector<int16_t>& mic, const std::vector<int16_t>& out, int lag,
            const Stretches& where) {
  // Energies are pooled over the stretches before the ratio is taken, so loud stretches weigh more
  // than in a mean of dB values.
  double m = 0, o = 0;
  for (const auto& s : where) {
    const auto [from, to] = Clip(s, mic.size(), out.size(), lag);
    m += Energy(mic, from, to, 0);
    o += Energy(out, from, to, lag);
  }
  return Db(m, o);
}

double WorstSecondErle(const std::vector<int16_t>& mic, const std::vector<double>& echo,
                       const std::vector<int16_t>& out, int lag, const Stretches& where, int rate) {
  const size_t win = static_cast<size_t>(rate), hop = win / 2;
  double total = 0;
  size_t samples = 0;
  for (const auto& s : where) {
    const auto [from, to] = Clip(s, mic.size(), out.size(), lag);
    total += Energy(echo, from, to);
    samples += to - from;
  }
  // A tenth of the mean echo energy per sample, scaled to one window: a mean of 1000 at 16000 Hz
  // gives 0.1 * 1000 * 16000 = 1.6e6. The max avoids 0 / 0 when the stretches are empty.
  const double floor = 0.1 * total / static_cast<double>(std::max<size_t>(samples, 1)) * win;
  double worst = std::numeric_limits<double>::quiet_NaN();
  for (const auto& s : where) {
    const auto [from, to] = Clip(s, mic.size(), out.size(), lag);
    // Only windows that fit whole are measured: a stretch of 2.5 s has four, starting at 0, 0.5, 1
    // and 1.5 s, and one shorter than a second has none.
    for (size_t w = from; w + win <= to; w += hop) {
      if (Energy(echo, w, w + win) < floor) continue;
      const double e = Db(Energy(mic, w, w + win, 0), Energy(out, w, w + win, lag));
      if (std::isnan(worst) || e < worst) worst = e;
    }
  }
  return worst;
}

double Sdr(const std::vector<double>& near, const std::vector<int16_t>& out, int lag,
           const Stretches& where) {
  double sy = 0, ss = 0;
  for (const auto& [from, to] : where) {
    for (size_t i = from; i < to && i < near.size() && i + lag < out.size(); ++i) {
      sy += near[i] * out[i + lag];
      ss += near[i] * near[i];
    }
  }
  // The least-squares gain that fits the near end to the output, so a pure change of level costs
  // nothing: an output at exactly half the near end gives a = 0.5 and no distortion. What the
  // scaled near end does not explain counts as distortion.
  const double a = sy / std::max(ss, 1e-9);
  double target = 0, distortion = 0;
  for (const auto& [from, to] : where) {
    for (size_t i = from; i < to && i < near.size() && i + lag < out.size(); ++i) {
      const double t = a * near[i];
      const double d = out[i + lag] - t;
      target += t * t;
      distortion += d * d;
    }
  }
  return Db(target, distortion);
}

double Convergence(const std::vector<int16_t>& mic, const std::vector<double>& echo,
                   const std::vector<int16_t>& out, int lag, size_t from, size_t to, double steady,
                   int rate) {
  const size_t win = static_cast<size_t>(rate) / 2, hop = static_cast<size_t>(rate) / 10;
  to = std::min(to, mic.size());
  // An empty range leaves here, before the division by to - from.
  if (to <= from) return -1.0;
  const double mean_echo = Energy(echo, from, to) / static_cast<double>(to - from);
  for (size_t w = from; w + win <= to && w + win + lag <= out.size(); w += hop) {
    if (Energy(echo, w, w + win) < 0.1 * mean_echo * win) continue;  // a far-end pause
    if (Erle(mic, out, lag, {{w, w + win}}) >= steady - 3.0) {
      // The time runs to the window's end, because the whole window is needed to judge it. At
      // 16000 Hz a first match at from + 1600 gives (1600 + 8000) / 16000 = 0.6 s, and the
      // smallest possible result is 0.5 s.
      return static_cast<double>(w + win - from) / rate;
    }
  }
  return -1.0;
}

}  // namespace convsdk::bench
