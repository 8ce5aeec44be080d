// The barge-in benchmark's C++ side (bench/barge_in/barge_in.py drives it):
// runs the peer echo cancellers of bench/support/peers.h over a scenario's
// WAV files and measures any canceller's output as bench/echo_quality does.
//
//   peer_runner peers DIR
//     reads DIR/mic.wav, DIR/ref.wav and DIR/scenario.txt; writes
//     DIR/speexdsp.wav (filter of filter_ms) and DIR/webrtc.wav (told
//     delay_ms).
//   peer_runner measure DIR OUTPUT.wav...
//     reads DIR/mic.wav, DIR/echo.wav, DIR/near.wav and DIR/scenario.txt;
//     prints one line per output: its name, its latency in samples, the
//     echo reduction (dB) over the far-end-only stretches, the worst second
//     there (dB) and the scale-invariant SDR (dB) of the near end over the
//     double-talk stretches ("nan" where a scenario has no such stretch).
//     The latency is that of the near end in double talk; without double
//     talk it is taken as 0 (the chain's 50 ms are little against
//     stretches of many seconds).
//
// scenario.txt holds "key value..." lines: delay_ms D, filter_ms F,
// far_only FROM TO [FROM TO...] and double_talk FROM TO [...] in samples at
// 16 kHz. Exit status 0 on success, 1 when files cannot be read or written,
// 2 for bad arguments.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/echo_measures.h"
#include "bench/support/peers.h"
#include "tools/fe_offline/fe_offline.h"

namespace {

using convsdk::bench::Stretches;

constexpr int kRate = 16000;
constexpr int kMaxLag = 2400;

struct ScenarioFile {
  int delay_ms = 0;
  int filter_ms = 0;
  Stretches far_only, double_talk;
};

bool ReadScenario(const std::string& path, ScenarioFile* s) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "peer_runner: cannot read %s\n", path.c_str());
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    if (!(words >> key)) continue;
    if (key == "delay_ms") {
      words >> s->delay_ms;
    } else if (key == "filter_ms") {
      words >> s->filter_ms;
    } else if (key == "far_only" || key == "double_talk") {
      Stretches& where = key == "far_only" ? s->far_only : s->double_talk;
      size_t from = 0, to = 0;
      while (words >> from >> to) where.push_back({from, to});
    }
    if (words.bad()) {
      std::fprintf(stderr, "peer_runner: %s: bad line \"%s\"\n", path.c_str(), line.c_str());
      return false;
    }
  }
  return true;
}

bool ReadMono(const std::string& path, std::vector<int16_t>* samples) {
  fe_offline::Pcm pcm;
  std::string error;
  if (!fe_offline::ReadPcm(path, 1, &pcm, &error)) {
    std::fprintf(stderr, "peer_runner: %s\n", error.c_str());
    return false;
  }
  if (pcm.channels != 1 || (pcm.rate != 0 && pcm.rate != kRate)) {
    std::fprintf(stderr, "peer_runner: %s: mono 16 kHz expected\n", path.c_str());
    return false;
  }
  *samples = std::move(pcm.samples);
  return true;
}

std::vector<double> ToDouble(const std::vector<int16_t>& x) { return {x.begin(), x.end()}; }

int RunPeers(const std::string& dir) {
  ScenarioFile s;
  std::vector<int16_t> mic, ref;
  if (!ReadScenario(dir + "/scenario.txt", &s) || !ReadMono(dir + "/mic.wav", &mic) ||
      !ReadMono(dir + "/ref.wav", &ref)) {
    return 1;
  }
  if (ref.size() != mic.size()) {
    std::fprintf(stderr, "peer_runner: %s: reference and microphone differ in length\n",
                 dir.c_str());
    return 1;
  }
  struct Peer {
    std::unique_ptr<convsdk::bench::EchoPeer> peer;
    const char* file;
  };
  Peer peers[] = {{convsdk::bench::MakeSpeexPeer(s.filter_ms), "speexdsp.wav"},
                  {convsdk::bench::MakeWebRtcPeer(s.delay_ms), "webrtc.wav"}};
  const size_t n = mic.size() / convsdk::bench::kPeerBlock * convsdk::bench::kPeerBlock;
  for (Peer& p : peers) {
    if (!p.peer) {
      std::fprintf(stderr, "peer_runner: %s does not start\n", p.file);
      return 1;
    }
    std::vector<int16_t> out(mic.size(), 0);
    for (size_t i = 0; i < n; i += convsdk::bench::kPeerBlock) {
      p.peer->Process(&mic[i], &ref[i], &out[i]);
    }
    std::string error;
    if (!fe_offline::WritePcm(dir + "/" + p.file, out, 1, kRate, &error)) {
      std::fprintf(stderr, "peer_runner: %s\n", error.c_str());
      return 1;
    }
  }
  return 0;
}

int Measure(const std::string& dir, const std::vector<std::string>& outputs) {
  ScenarioFile s;
  std::vector<int16_t> mic, echo16, near16;
  if (!ReadScenario(dir + "/scenario.txt", &s) || !ReadMono(dir + "/mic.wav", &mic) ||
      !ReadMono(dir + "/echo.wav", &echo16) || !ReadMono(dir + "/near.wav", &near16)) {
    return 1;
  }
  const std::vector<double> echo = ToDouble(echo16), near = ToDouble(near16);
  for (const std::string& name : outputs) {
    std::vector<int16_t> out;
    if (!ReadMono(name, &out)) return 1;
    const double nan = std::nan("");
    int lag = 0;
    double sdr = nan;
    if (!s.double_talk.empty()) {
      lag = convsdk::bench::Latency(near, out, s.double_talk, kMaxLag);
      sdr = convsdk::bench::Sdr(near, out, lag, s.double_talk);
    }
    double erle = nan, worst = nan;
    if (!s.far_only.empty()) {
      erle = convsdk::bench::Erle(mic, out, lag, s.far_only);
      worst = convsdk::bench::WorstSecondErle(mic, echo, out, lag, s.far_only, kRate);
    }
    std::printf("%s %d %.2f %.2f %.2f\n", name.c_str(), lag, erle, worst, sdr);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "peers" && argc == 3) return RunPeers(argv[2]);
  if (mode == "measure" && argc >= 4) {
    return Measure(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  std::fprintf(stderr,
               "usage: peer_runner peers DIR\n"
               "       peer_runner measure DIR OUTPUT.wav...\n");
  return 2;
}
