// Measures of an echo canceller's output against the parts of the
// microphone signal it was made of (the echo, the near end), shared by the
// echo-quality benchmark and the barge-in benchmark's runner, so that both
// report the same figures.
//
// A stretch is a sample range [from, to) of the microphone; `lag` is the
// output's latency behind the microphone (from Latency), and output sample
// i + lag is compared with microphone sample i.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace convsdk::bench {

using Stretches = std::vector<std::pair<size_t, size_t>>;

// 10 log10(a / b), both kept off zero.
double Db(double a, double b);

// The lag (0 ... max_lag samples) of `out` behind `near` with the largest
// normalised cross-correlation over the stretches.
int Latency(const std::vector<double>& near, const std::vector<int16_t>& out,
            const Stretches& where, int max_lag);

// Echo reduction: microphone over output energy, dB, over the stretches.
double Erle(const std::vector<int16_t>& mic, const std::vector<int16_t>& out, int lag,
            const Stretches& where);

// The lowest echo reduction of any one-second window (hop 0.5 s) inside the
// stretches, leaving out windows whose echo energy is below a tenth of the
// stretches' mean (far-end pauses); NaN when there is no such window.
double WorstSecondErle(const std::vector<int16_t>& mic, const std::vector<double>& echo,
                       const std::vector<int16_t>& out, int lag, const Stretches& where, int rate);

// Scale-invariant signal-to-distortion ratio, dB, of the output against the
// near end at the microphone over the stretches.
double Sdr(const std::vector<double>& near, const std::vector<int16_t>& out, int lag,
           const Stretches& where);

// Seconds after `from` until the echo reduction of a 0.5 s window (hop
// 0.1 s, leaving out far-end pauses) first comes within 3 dB of `steady`;
// -1 if never before `to`.
double Convergence(const std::vector<int16_t>& mic, const std::vector<double>& echo,
                   const std::vector<int16_t>& out, int lag, size_t from, size_t to, double steady,
                   int rate);

}  // namespace convsdk::bench
