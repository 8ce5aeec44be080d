// A whole session through the application's object, LMVideoChat, without a
// network beyond the loopback interface.
//
// The program plays the application and everything around it:
//   - a credential service: a local HTTP server on 127.0.0.1 that answers
//     the session's POST with the channel credentials;
//   - the RTC service: the loopback engine and hub, with a simulated agent
//     in the channel that answers "IsReady", starts the dialog, listens to
//     the device's audio, answers speech with text, 48 kHz audio, avatar
//     video and state, and latency figures;
//   - the microphone: the simulated input device, fed from a 16 kHz mono
//     WAV file or a generated voice-like signal.
// Every application callback is printed as it happens; after the spoken
// turns the agent fails the task, the application exits, and a summary
// closes the run. The audio that went into the channel (16 kHz mono) is
// written to <out>/channel.wav, the library's own console output to
// <out>/console.log, its Documents folder (debug log, recordings, the
// engine's log) to <out>/Documents.
//
// Usage:
//   session_demo [--mic FILE.wav] [--out DIR] [--speed X] [--turns N]
//
// The exit code is 0 when the session ran: credentials, join, readiness,
// the dialog started, audio reached the channel, every generated turn was
// answered with latency figures, the failure was reported and the exit
// left the channel.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Source/LMVideoChat.h"
#include "core/runtime/wav_io.h"
#include "platform/audio/audio_input_device.h"
#include "platform/audio/pcm_source.h"
#include "platform/console/console.h"
#include "platform/dispatch/clock.h"
#include "platform/system/paths.h"
#include "simulation/credential_server.h"
#include "simulation/loopback_hub.h"
#include "simulation/loopback_rtc_engine.h"
#include "simulation/simulated_agent.h"

#ifndef CONVSDK_RESOURCES_DIR
#define CONVSDK_RESOURCES_DIR "LmResources"
#endif

namespace {

constexpr int kMicRate = 16000;
// The generated microphone speaks for 1.5 s, 0.8 s into each 7 s turn.
constexpr double kTurnSeconds = 7.0;
constexpr double kSpeechStart = 0.8;
constexpr double kSpeechLength = 1.5;

struct Options {
  std::string mic;
  std::string out = "session_out";
  double speed = 1.0;
  int turns = 1;
};

void usage() {
  std::fprintf(stderr,
               "usage: session_demo [--mic FILE.wav] [--out DIR] [--speed X] [--turns N]\n"
               "  --mic    16 kHz mono 16-bit microphone WAV (default: a generated voice)\n"
               "  --out    output folder (default session_out)\n"
               "  --speed  run faster than real time by this factor (default 1: real time)\n"
               "  --turns  spoken turns of the generated voice (default 1)\n");
}

bool parseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--mic" && hasValue) {
      o->mic = argv[++i];
    } else if (a == "--out" && hasValue) {
      o->out = argv[++i];
    } else if (a == "--speed" && hasValue) {
      o->speed = std::atof(argv[++i]);
      if (!(o->speed > 0.0) || o->speed > 20.0) return false;
    } else if (a == "--turns" && hasValue) {
      o->turns = std::atoi(argv[++i]);
      if (o->turns < 1 || o->turns > 20) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool makeDirs(const std::string& path) {
  std::string partial;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    partial = path.substr(0, slash);
    if (!partial.empty() && mkdir(partial.c_str(), 0775) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A voice-like signal: a 140 Hz buzz with its harmonics, its loudness
// moving at a syllable rate, during the speech part of each turn.
int16_t generatedVoice(uint64_t i) {
  const double t = static_cast<double>(i) / kMicRate;
  const double inTurn = std::fmod(t, kTurnSeconds);
  if (inTurn < kSpeechStart || inTurn > kSpeechStart + kSpeechLength) return 0;
  double s = 0;
  for (int k = 1; k <= 6; ++k) s += std::sin(2 * M_PI * 140.0 * k * t) / k;
  const double envelope = 0.7 + 0.3 * std::sin(2 * M_PI * 4.0 * t);
  return static_cast<int16_t>(3500.0 * envelope * s);
}

// The agent's side of the channel with a tap on the device's audio: what
// went into the channel.
class ChannelTap : public lmplatform::LoopbackPeer {
 public:
  explicit ChannelTap(std::shared_ptr<lmplatform::SimulatedAgent> agent)
      : agent_(std::move(agent)) {}
  void onOpened(std::shared_ptr<lmplatform::LoopbackChannel> channel) override {
    agent_->onOpened(std::move(channel));
  }
  void onDeviceJoined(const std::string& user) override { agent_->onDeviceJoined(user); }
  void onDeviceLeft() override { agent_->onDeviceLeft(); }
  void onDeviceData(const std::vector<uint8_t>& data) override { agent_->onDeviceData(data); }
  void onDeviceAudio(const lmplatform::RtcAudioFrame& frame) override {
    const int64_t bytes = static_cast<int64_t>(frame.numOfSamples) * frame.bytesPerSample *
                          std::max(frame.numOfChannels, 1);
    if (frame.dataPtr != 0 && bytes > 0 && frame.samplesPerSec == kMicRate &&
        frame.numOfChannels == 1) {
      const auto* p = reinterpret_cast<const uint8_t*>(frame.dataPtr);
      std::lock_guard<std::mutex> lock(mutex_);
      audio_.insert(audio_.end(), p, p + bytes);
    }
    agent_->onDeviceAudio(frame);
  }
  std::vector<uint8_t> audio() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return audio_;
  }

 private:
  const std::shared_ptr<lmplatform::SimulatedAgent> agent_;
  mutable std::mutex mutex_;
  std::vector<uint8_t> audio_;
};

// A virtual clock moved along with real time, `speed` times as fast.
class FastClock {
 public:
  explicit FastClock(double speed)
      : clock_(std::make_shared<lmplatform::VirtualClock>(
            lmplatform::kNanosPerSecond,
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count())),
        speed_(speed) {}
  ~FastClock() { stop(); }
  const std::shared_ptr<lmplatform::VirtualClock>& clock() const { return clock_; }
  void start() {
    thread_ = std::thread([this] {
      auto last = std::chrono::steady_clock::now();
      double carry = 0;
      while (!stopping_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto now = std::chrono::steady_clock::now();
        carry += std::chrono::duration<double, std::nano>(now - last).count() * speed_;
        last = now;
        const auto step = static_cast<int64_t>(carry);
        carry -= static_cast<double>(step);
        clock_->advanceNanos(step);
      }
    });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  const std::shared_ptr<lmplatform::VirtualClock> clock_;
  const double speed_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// What the application heard, printed as it comes.
class Report {
 public:
  Report(FILE* out, double speed) : out_(out), speed_(speed) {}

  void print(const std::string& what) {
    const double t = static_cast<double>(lmplatform::dispatchNow() - start_) / 1e9;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(out_, "[%7.3f s] %s\n", t, what.c_str());
    std::fflush(out_);
  }
  // Records `event` (and prints it unless `quiet`) under `name`.
  void callback(const std::string& name, const std::string& detail, bool quiet = false) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_[name];
      events_.push_back(name + (detail.empty() ? "" : " " + detail));
      changed_.notify_all();
    }
    if (!quiet) print(name + (detail.empty() ? "" : "(" + detail + ")"));
  }
  int count(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
  }
  std::map<std::string, int> counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Waits until `done` holds or `seconds` of session time have passed.
  bool waitFor(double seconds, const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto limit = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds / speed_));
    while (true) {
      lock.unlock();
      const bool ok = done();
      lock.lock();
      if (ok) return true;
      if (changed_.wait_until(lock, std::min(limit, std::chrono::steady_clock::now() +
                                                        std::chrono::milliseconds(20))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= limit) {
        lock.unlock();
        return done();
      }
    }
  }

 private:
  FILE* const out_;
  const double speed_;
  const lmplatform::DispatchTime start_ = lmplatform::dispatchNow();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
  std::vector<std::string> events_;
};

std::string fixed(double v, int digits = 2) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", digits, v);
  return buf;
}

int runDemo(const Options& opt, FILE* out) {
  // ---- folders (the previous run's recordings go) ----
  std::error_code ignored;
  std::filesystem::remove_all(opt.out + "/Documents", ignored);
  std::filesystem::remove_all(opt.out + "/tmp", ignored);
  if (!makeDirs(opt.out + "/Documents") || !makeDirs(opt.out + "/tmp")) {
    std::fprintf(out, "cannot make the output folder %s\n", opt.out.c_str());
    return 1;
  }
  lmplatform::paths::setDocumentsDirectory(opt.out + "/Documents");
  lmplatform::paths::setTemporaryDirectory(opt.out + "/tmp");
  // The build's resources folder (the echo-suppression model) is
  // <root>/LmResources.
  std::string resources = CONVSDK_RESOURCES_DIR;
  lmplatform::paths::setResourceRoot(resources.substr(0, resources.find_last_of('/')));

  // ---- the clock: real time, or a virtual clock moved faster ----
  std::unique_ptr<FastClock> fast;
  std::unique_ptr<lmplatform::ScopedClock> useClock;
  if (opt.speed != 1.0) {
    fast = std::make_unique<FastClock>(opt.speed);
    useClock = std::make_unique<lmplatform::ScopedClock>(fast->clock());
    fast->start();
  }
  Report report(out, opt.speed);

  // ---- the microphone ----
  auto device = lmplatform::AudioInputDevice::create();
  lmplatform::ScopedAudioInputDevice useDevice(device);
  std::string micText = "generated voice, " + std::to_string(opt.turns) + " turn(s)";
  if (!opt.mic.empty()) {
    std::string error;
    auto file = lmplatform::openPcmFile(opt.mic, /*loop=*/false, &error);
    if (!file) {
      std::fprintf(out, "cannot read %s: %s\n", opt.mic.c_str(), error.c_str());
      return 1;
    }
    device->setSource(file);
    micText = opt.mic;
  } else {
    device->setSource(lmplatform::makeGeneratorSource(generatedVoice));
  }

  // ---- the RTC service with the agent, the credential service ----
  lmplatform::SimulatedAgent::Options agentOptions;
  agentOptions.thinkingDelay = 0.3;
  agentOptions.responseFrames = 120;  // 1.2 s of 48 kHz audio
  agentOptions.responseText = "Hello! How can I help you today?";
  agentOptions.userText = "hello there";
  auto agent = lmplatform::SimulatedAgent::create(agentOptions);
  auto tap = std::make_shared<ChannelTap>(agent);
  auto hub = lmplatform::LoopbackHub::create();
  const lmplatform::LoopbackCredentials creds =
      hub->openChannel("demo-channel", "device-1", "agent-1", tap);
  lmplatform::ScopedRtcEngineFactory useEngine(
      std::make_shared<lmplatform::LoopbackRtcEngineFactory>(hub));
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  convsdk::test::CredentialServer server({200, Json::writeString(writer, creds.authResponse())});
  if (!server.running()) {
    std::fprintf(out, "the credential server did not start\n");
    return 1;
  }
  std::fprintf(out,
               "session demo: credential service %s, channel %s, agent %s\n"
               "  microphone: %s; speed x%s; output in %s\n",
               server.url().c_str(), creds.channelId.c_str(), creds.agentUserId.c_str(),
               micText.c_str(), fixed(opt.speed, 1).c_str(), opt.out.c_str());

  // ---- the application ----
  LMRTCAuthParams params(LMAvatarType::Avatar, std::nullopt, "voice-demo", "avatar-demo",
                         std::nullopt, std::nullopt, std::nullopt, LMVoiceChatMode::duplex,
                         "demo-app", "character-demo", "user-demo", false, true, std::nullopt);
  auto chat = LMVideoChat::create(
      /*enableVolumeDetection=*/true, params,
      LMRequestConfig(server.url(), LMRequestConfig::Headers{{"Authorization", "Bearer demo-key"}},
                      std::nullopt),
      /*useSystemAEC=*/false);
  auto view = std::make_shared<lmplatform::VideoView>("avatar");
  chat->setupRTCView(view);

  struct Levels {
    std::mutex mutex;
    float maxMic = 0, maxPlayer = 0;
    lmplatform::DispatchTime lastMic = 0, lastPlayer = 0;
  };
  auto levels = std::make_shared<Levels>();
  std::vector<std::string> latencies;
  std::mutex latencyMutex;
  std::atomic<int64_t> lastSeconds{0};

  Report* r = &report;
  chat->setOnReadyToSpeech([r] { r->callback("onReadyToSpeech", ""); });
  chat->setOnStateChanged(
      [r](LMVoiceChatState s) { r->callback("onStateChanged", std::string(rawValue(s))); });
  chat->setOnMessageReceived([r](const LMVoiceChatMessage& m) {
    r->callback("onMessageReceived",
                std::string(m.type == LMVoiceChatMessageType::speaking ? "user" : "agent") +
                    ": \"" + m.text.value_or("") + "\"" + (m.isFinished ? ", final" : ""));
  });
  chat->setOnErrorReceived([r](const LMError& e) {
    r->callback("onErrorReceived", e.key() + ", " + e.message().value_or(""));
  });
  chat->setOnFirstFrameReceived([r] { r->callback("onFirstFrameReceived", ""); });
  chat->setOnChatTimerChanged([r, &lastSeconds](int64_t s) {
    lastSeconds = s;
    r->callback("onChatTimerChanged", std::to_string(s) + " s");
  });
  chat->setOnPerformaceDataReceived([r, &latencies, &latencyMutex](const LMChatPerformace& p) {
    const std::string text = "llm " + std::to_string(p.llmCost()) + " ms, tts " +
                             std::to_string(p.ttsCost()) + " ms, avatar " +
                             std::to_string(p.avatarCost()) + " ms";
    {
      std::lock_guard<std::mutex> lock(latencyMutex);
      latencies.push_back(text);
    }
    r->callback("onPerformaceDataReceived", text);
  });
  // Levels come with every frame: printed at most twice a second each.
  chat->setOnVolumeChanged([r, levels](float level, LMVolumeSourceType source) {
    const bool mic = source == LMVolumeSourceType::mic;
    const lmplatform::DispatchTime now = lmplatform::dispatchNow();
    bool show = false;
    {
      std::lock_guard<std::mutex> lock(levels->mutex);
      float& peak = mic ? levels->maxMic : levels->maxPlayer;
      peak = std::max(peak, level);
      lmplatform::DispatchTime& last = mic ? levels->lastMic : levels->lastPlayer;
      if (level > 0.01f && now - last >= lmplatform::kNanosPerSecond / 2) {
        last = now;
        show = true;
      }
    }
    r->callback("onVolumeChanged", std::string(mic ? "mic " : "player ") + fixed(level), !show);
  });

  // ---- the session ----
  std::atomic<int> started{0};
  std::mutex startMutex;
  std::string startText;
  chat->start([r, &started, &startText, &startMutex](bool ok, const std::optional<LMError>& error) {
    {
      std::lock_guard<std::mutex> lock(startMutex);
      startText = ok ? "joined" : error->key();
    }
    r->print(std::string("start completion: ") + (ok ? "true (joined)" : "false, " + error->key()));
    started = ok ? 1 : -1;
  });
  // A generous bound in session time for each step.
  const bool joined = report.waitFor(20, [&] { return started.load() != 0; }) && started == 1;
  const bool ready = joined && report.waitFor(20, [&] { return report.count("onReadyToSpeech"); });
  const bool listening = ready && report.waitFor(20, [&] {
    for (const auto& e : report.events())
      if (e == "onStateChanged Listening") return true;
    return false;
  });
  // Each turn: the user speaks, the agent answers and reports latency.
  const int turns = opt.mic.empty() ? opt.turns : 1;
  const bool answered = listening && report.waitFor(kTurnSeconds * turns + 20, [&] {
    return report.count("onPerformaceDataReceived") >= turns && agent->dialogState() == "Listening";
  });
  // Then the agent fails the task; the application hears of it and exits.
  agent->failTask(40000001, "demo: the agent ended the task", /*terminate=*/true);
  const bool failed = report.waitFor(10, [&] { return report.count("onErrorReceived") > 0; });
  report.print("exit()");
  chat->exit();
  const bool left = report.waitFor(10, [&] { return !agent->deviceJoined(); });
  report.waitFor(LMVideoChat::kLeaveDelay + 0.2, [] { return false; });  // the delayed leave
  hub->flush();

  // ---- summary ----
  const std::vector<uint8_t> channelAudio = tap->audio();
  const std::string wav = opt.out + "/channel.wav";
  const bool wrote = convsdk::wav::WriteFile(
      wav, convsdk::wav::SamplesOf(channelAudio.data(), channelAudio.size()), 1, kMicRate);
  const auto requests = server.requests();
  {
    std::lock_guard<std::mutex> lock(startMutex);
    if (startText.empty()) startText = "no answer";
  }
  const auto stats = agent->audioStats();
  size_t probes = 0;
  std::vector<std::string> outgoing;
  for (const std::string& name : agent->receivedNames()) {
    if (name == "IsReady") {
      ++probes;
    } else if (std::find(outgoing.begin(), outgoing.end(), name) == outgoing.end()) {
      outgoing.push_back(name);
    }
  }
  std::string requestNames;
  for (const auto& n : outgoing) requestNames += (requestNames.empty() ? "" : ", ") + n;
  std::string states;
  for (const auto& e : report.events()) {
    if (e.rfind("onStateChanged ", 0) == 0) states += (states.empty() ? "" : " > ") + e.substr(15);
  }
  float maxMic, maxPlayer;
  {
    std::lock_guard<std::mutex> lock(levels->mutex);
    maxMic = levels->maxMic;
    maxPlayer = levels->maxPlayer;
  }

  std::fprintf(out, "\nsummary\n");
  std::string fields;
  if (!requests.empty()) {
    for (const auto& f : requests[0].headers) fields += (fields.empty() ? "" : ", ") + f.first;
  }
  std::fprintf(out, "  credentials: %zu request(s), %s %s with %s -> %s\n", requests.size(),
               requests.empty() ? "-" : requests[0].method.c_str(),
               requests.empty() ? "-" : requests[0].path.c_str(), fields.c_str(),
               startText.c_str());
  std::fprintf(out, "  readiness: %zu probe(s) before Ready: %s\n", probes, ready ? "yes" : "no");
  std::fprintf(out, "  dialog states: %s\n", states.empty() ? "none" : states.c_str());
  std::fprintf(out, "  requests to the agent: %s\n", requestNames.c_str());
  {
    std::lock_guard<std::mutex> lock(latencyMutex);
    for (const auto& l : latencies) std::fprintf(out, "  latency: %s\n", l.c_str());
  }
  std::fprintf(out,
               "  channel audio: %.2f s of 16 kHz mono (%lld frames, %lld format errors), "
               "%lld speech segment(s) heard by the agent\n",
               static_cast<double>(channelAudio.size()) / (2.0 * kMicRate),
               static_cast<long long>(stats.frames), static_cast<long long>(stats.formatErrors),
               static_cast<long long>(stats.speechSegments));
  std::fprintf(out,
               "  agent audio: %lld frame(s) of 48 kHz sent; avatar: %lld video frame(s) drawn, "
               "%lld state record(s), last status %lld\n",
               static_cast<long long>(agent->framesSent()),
               static_cast<long long>(view->frameCount()),
               static_cast<long long>(agent->avatarRecordsSent()),
               static_cast<long long>(chat->rtcAvatarStatusId()));
  std::fprintf(out, "  levels: microphone peak %s, playback peak %s; chat timer %lld s\n",
               fixed(maxMic).c_str(), fixed(maxPlayer).c_str(),
               static_cast<long long>(lastSeconds.load()));
  std::fprintf(out, "  callbacks:");
  for (const auto& c : report.counts()) std::fprintf(out, " %s x%d", c.first.c_str(), c.second);
  std::fprintf(out, "\n  failure reported: %s; channel left: %s\n", failed ? "yes" : "no",
               left ? "yes" : "no");
  std::fprintf(out, "  wrote %s%s; library console in %s/console.log\n", wav.c_str(),
               wrote ? "" : " (failed)", opt.out.c_str());

  // The manager's queue runs out before the session goes, so its worker is
  // joined here.
  chat->voiceChatManager()->conversationQueue()->sync([] {});
  chat.reset();
  if (fast) fast->stop();
  const bool ok = joined && ready && listening && answered && failed && left && wrote &&
                  !channelAudio.empty() && stats.formatErrors == 0;
  std::fprintf(out, "%s\n", ok ? "session demo: ok" : "session demo: FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parseOptions(argc, argv, &opt)) {
    usage();
    return 2;
  }
  if (!makeDirs(opt.out)) {
    std::fprintf(stderr, "cannot make %s\n", opt.out.c_str());
    return 1;
  }
  // The demo's own lines go to the terminal; everything the library prints
  // (the core's log, the platform layer's lines) goes to console.log.
  std::fflush(stdout);
  FILE* terminal = fdopen(dup(1), "w");
  FILE* console = std::fopen((opt.out + "/console.log").c_str(), "w");
  if (terminal == nullptr || console == nullptr) {
    std::fprintf(stderr, "cannot set up the output\n");
    return 1;
  }
  dup2(fileno(console), 1);
  const int rc = runDemo(opt, terminal);
  std::fflush(stdout);
  std::fclose(terminal);
  return rc;
}
