// A whole conversation on the conversation core, without a network.
//
// The program plays the part of the host and of the cloud agent:
//   - it creates a Conversation and connects it with a configuration JSON;
//   - a scripted agent answers the core's dialog requests with agent
//     messages read from a JSON-lines script (each line: an optional request
//     name to wait for, a delay and an agent message, or a host action such
//     as PlayerStarted/PlayerStopped that switches the playback reference);
//   - a feeder hands the core 20 ms of 16 kHz mono microphone audio at a
//     time and, while the "player" plays, 20 ms of 48 kHz mono playback
//     reference (from WAV files, or generated: a voice-like user signal plus
//     an echo of what the player plays, and a voice-like agent signal);
//   - every event is printed (dialog requests as they would go out on the
//     data channel), the processed audio of the UserBinary events is written
//     as a WAV file, and a summary closes the run (with a generated
//     microphone it states how far the echo was reduced in that file).
//
// Usage:
//   conversation_demo [--config FILE] [--script FILE] [--mic FILE.wav]
//                     [--ref FILE.wav] [--out DIR] [--speed X] [--quiet]
//
// The exit code is 0 when the conversation ran: the connect succeeded, the
// Start request went out, the agent's Started was reported and processed
// audio came back.

#include <json/json.h>
#include <sys/stat.h>
#include <sys/types.h>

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
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/conv_types.h"
#include "core/conversation.h"
#include "core/event/conv_event.h"
#include "core/runtime/log.h"
#include "core/runtime/wav_io.h"

#ifndef CONVSDK_SOURCE_DIR
#define CONVSDK_SOURCE_DIR "."
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMicRate = 16000;
constexpr int kRefRate = 48000;
constexpr int kChunkMs = 20;
constexpr int kMicChunkSamples = kMicRate * kChunkMs / 1000;  // 320
constexpr int kRefChunkSamples = kRefRate * kChunkMs / 1000;  // 960

// ---------------------------------------------------------------------------
// Generated signals.

int16_t ToSample(double v) {
  v = std::max(-1.0, std::min(1.0, v));
  return static_cast<int16_t>(std::lround(v * 32767.0));
}

// A voice-like signal: a few harmonics of `f0` with a syllable envelope,
// present between `start_s` and `end_s`.
std::vector<int16_t> VoiceLike(int rate, double seconds, double f0, double level, double start_s,
                               double end_s) {
  const double kPi = 3.14159265358979323846;
  std::vector<int16_t> out(static_cast<size_t>(rate * seconds));
  for (size_t n = 0; n < out.size(); ++n) {
    const double t = static_cast<double>(n) / rate;
    double v = 0.0;
    if (t >= start_s && t < end_s) {
      const double syllable = 0.5 - 0.5 * std::cos(2.0 * kPi * 4.0 * (t - start_s));
      const double pitch = f0 * (1.0 + 0.05 * std::sin(2.0 * kPi * 1.3 * t));
      v = syllable * level *
          (0.6 * std::sin(2.0 * kPi * pitch * t) + 0.3 * std::sin(4.0 * kPi * pitch * t) +
           0.1 * std::sin(6.0 * kPi * pitch * t));
    }
    out[n] = ToSample(v);
  }
  return out;
}

// How far the echo in the generated microphone signal was reduced in the
// processed audio (its cleaned channel): the output is aligned with the
// microphone by cross-correlation with the near-end talker, then the
// energies of the 20 ms frames that hold echo but no near-end talker are
// compared. (The block chain fades its output in over 4 s after the first
// far-end talk, which is part of what this figure shows.)
struct EchoFigures {
  double echo_seconds = 0.0;
  double reduction_db = 0.0;
  int lag = 0;
};

EchoFigures MeasureEcho(const std::vector<int16_t>& mic, const std::vector<float>& echo,
                        const std::vector<unsigned char>& output, int channels) {
  EchoFigures f;
  std::vector<double> out;
  for (size_t i = 0; i + 1 < output.size(); i += 2 * static_cast<size_t>(channels)) {
    out.push_back(static_cast<int16_t>(output[i] | output[i + 1] << 8));
  }
  const size_t n = std::min(mic.size(), echo.size());
  const size_t frame = 320;
  // The 20 ms frames with echo and without the near-end talker.
  std::vector<size_t> echo_frames;
  for (size_t i = 0; i + frame <= n; i += frame) {
    double e_echo = 0.0, e_near = 0.0;
    for (size_t k = i; k < i + frame; ++k) {
      e_echo += static_cast<double>(echo[k]) * echo[k];
      const double near = mic[k] - echo[k];
      e_near += near * near;
    }
    if (e_echo >= frame * 100.0 && e_near <= 0.01 * e_echo) echo_frames.push_back(i);
  }
  // The output's lag behind the microphone, from the near-end talker.
  const int max_lag = 8000;  // 0.5 s
  double best = -1.0;
  for (int lag = 0; lag <= max_lag; ++lag) {
    double xy = 0.0, yy = 0.0;
    for (size_t i = 0; i < n && i + lag < out.size(); i += 2) {
      xy += (mic[i] - echo[i]) * out[i + lag];
      yy += out[i + lag] * out[i + lag];
    }
    const double c = yy > 0.0 ? xy / std::sqrt(yy) : 0.0;
    if (c > best) {
      best = c;
      f.lag = lag;
    }
  }
  double e_mic = 0.0, e_out = 0.0;
  size_t frames = 0;
  for (size_t i : echo_frames) {
    if (i + frame + f.lag > out.size()) continue;
    for (size_t k = i; k < i + frame; ++k) {
      e_mic += static_cast<double>(mic[k]) * mic[k];
      e_out += out[k + f.lag] * out[k + f.lag];
    }
    ++frames;
  }
  f.echo_seconds = static_cast<double>(frames * frame) / kMicRate;
  if (frames > 0) f.reduction_db = 10.0 * std::log10(e_mic / std::max(e_out, 1.0));
  return f;
}

// ---------------------------------------------------------------------------
// What the host sees: every event, collected under one mutex.

struct Collector {
  std::mutex mutex;
  std::condition_variable changed;
  Clock::time_point start = Clock::now();
  bool quiet = false;

  std::map<std::string, int> event_counts;
  std::map<std::string, int> request_counts;
  std::vector<std::string> requests;  // request names in order
  std::vector<unsigned char> output;  // processed audio
  int output_sample_rate = 0;
  int output_channel_select = -1;
  int user_binary_events = 0;
  int sound_level_events = 0;
  int max_sound_level = 0;
  bool started = false;
  int dialog_state = 0;

  long ElapsedMs() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }
};

const char* DialogStateName(int state) {
  switch (state) {
    case 0: return "Idle";
    case 1: return "Listening";
    case 2: return "Responding";
    case 3: return "Thinking";
    default: return "Unknown";
  }
}

std::string OneLine(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The request name of an RTCMessage event (its header "name").
std::string RequestName(const char* text) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  const std::string s = text ? text : "";
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(s.data(), s.data() + s.size(), &root, &errors) || !root.isObject()) {
    return "?";
  }
  const Json::Value& header = root["header"];
  if (header.isObject() && header["name"].isString()) return header["name"].asString();
  return "?";
}

void OnEvent(convsdk::ConvEvent* event, void* user) {
  if (event == nullptr || user == nullptr) return;
  auto* c = static_cast<Collector*>(user);
  const int type = event->GetMsgType();
  std::lock_guard<std::mutex> lock(c->mutex);
  const std::string type_name = event->GetMsgTypeString(type);
  c->event_counts[type_name]++;
  switch (type) {
    case convsdk::ConvEvent::kUserBinary: {
      const int size = event->GetBinaryDataSize();
      const char* data = event->GetBinaryDataInChar();
      if (data != nullptr && size > 0) {
        c->output.insert(c->output.end(), data, data + size);
      }
      if (c->user_binary_events == 0 && !c->quiet) {
        std::printf(
            "[%6ld ms] event UserBinary: first processed frame, %d bytes at %d Hz, "
            "channel_select %d\n",
            c->ElapsedMs(), size, event->GetSampleRate(), event->GetChannelSelect());
      }
      c->user_binary_events++;
      c->output_sample_rate = event->GetSampleRate();
      c->output_channel_select = event->GetChannelSelect();
      break;
    }
    case convsdk::ConvEvent::kSoundLevel:
      if (c->sound_level_events == 0 && !c->quiet) {
        std::printf("[%6ld ms] event SoundLevel: first level %d (%.1f dB)\n", c->ElapsedMs(),
                    event->GetSoundLevel(), event->GetSoundDb());
      }
      c->sound_level_events++;
      c->max_sound_level = std::max(c->max_sound_level, event->GetSoundLevel());
      break;
    case convsdk::ConvEvent::kRTCMessage: {
      const std::string name = RequestName(event->GetAllResponse());
      c->requests.push_back(name);
      c->request_counts[name]++;
      if (!c->quiet) {
        std::printf("[%6ld ms] request %-22s %s\n", c->ElapsedMs(), name.c_str(),
                    OneLine(event->GetAllResponse()).c_str());
      }
      break;
    }
    default:
      if (type == convsdk::ConvEvent::kConversationStarted) c->started = true;
      if (type == convsdk::ConvEvent::kDialogStateChanged) {
        c->dialog_state = event->GetDialogStateChanged();
      }
      if (!c->quiet) {
        std::string extra;
        if (type == convsdk::ConvEvent::kDialogStateChanged) {
          extra = std::string(" state=") + DialogStateName(event->GetDialogStateChanged());
        }
        if (type == convsdk::ConvEvent::kConversationFailed) {
          extra = " code=" + std::to_string(event->GetStatusCode()) + " error=\"" +
                  OneLine(event->GetErrorMessage()) + "\"";
        }
        const std::string text = OneLine(event->GetAllResponse());
        std::printf("[%6ld ms] event   %-22s%s%s%s\n", c->ElapsedMs(), type_name.c_str(),
                    extra.c_str(), text.empty() ? "" : " ", text.c_str());
      }
      break;
  }
  c->changed.notify_all();
}

// ---------------------------------------------------------------------------
// The scripted agent.

struct ScriptLine {
  int line_no = 0;
  std::string wait_for;  // request name to wait for first (may be empty)
  int delay_ms = 0;
  std::string message;  // agent message text (may be empty)
  std::string action;   // host action name (may be empty)
};

bool LoadScript(const std::string& path, std::vector<ScriptLine>* lines, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open script " + path;
    return false;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  std::string text;
  int line_no = 0;
  while (std::getline(in, text)) {
    ++line_no;
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos || text[first] == '#') continue;
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) ||
        !root.isObject()) {
      *error = path + ":" + std::to_string(line_no) + ": not a JSON object";
      return false;
    }
    ScriptLine line;
    line.line_no = line_no;
    if (root.isMember("after")) {
      if (!root["after"].isString()) {
        *error = path + ":" + std::to_string(line_no) + ": \"after\" must be a request name";
        return false;
      }
      line.wait_for = root["after"].asString();
    }
    if (root.isMember("delay_ms")) {
      if (!root["delay_ms"].isInt() || root["delay_ms"].asInt() < 0) {
        *error = path + ":" + std::to_string(line_no) + ": \"delay_ms\" must be a count >= 0";
        return false;
      }
      line.delay_ms = root["delay_ms"].asInt();
    }
    if (root.isMember("message")) {
      if (root["message"].isObject()) {
        line.message = Json::writeString(writer, root["message"]);
      } else if (root["message"].isString()) {
        line.message = root["message"].asString();
      } else {
        *error = path + ":" + std::to_string(line_no) + ": \"message\" must be an object";
        return false;
      }
    }
    if (root.isMember("action")) {
      if (!root["action"].isString()) {
        *error = path + ":" + std::to_string(line_no) + ": \"action\" must be a name";
        return false;
      }
      line.action = root["action"].asString();
    }
    if (line.message.empty() && line.action.empty()) {
      *error = path + ":" + std::to_string(line_no) + ": needs \"message\" or \"action\"";
      return false;
    }
    lines->push_back(line);
  }
  return true;
}

bool ActionFromName(const std::string& name, convsdk::ConvAction* action) {
  for (int32_t i = 0; i < convsdk::kConvActionCount; ++i) {
    if (name == convsdk::kConvActionNames[i]) {
      *action = static_cast<convsdk::ConvAction>(i);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Options.

struct Options {
  std::string config = std::string(CONVSDK_SOURCE_DIR) + "/examples/demo_config.json";
  std::string script = std::string(CONVSDK_SOURCE_DIR) + "/examples/agent_script.jsonl";
  std::string mic;
  std::string ref;
  std::string out = "demo_out";
  double speed = 1.0;
  bool quiet = false;
};

void Usage() {
  std::printf(
      "usage: conversation_demo [--config FILE] [--script FILE] [--mic FILE.wav]\n"
      "                         [--ref FILE.wav] [--out DIR] [--speed X] [--quiet]\n"
      "  --config  conversation configuration JSON (default examples/demo_config.json)\n"
      "  --script  agent script, JSON lines (default examples/agent_script.jsonl)\n"
      "  --mic     16 kHz mono 16-bit microphone WAV (default: generated)\n"
      "  --ref     48 kHz mono 16-bit playback reference WAV (default: generated)\n"
      "  --out     output directory (default demo_out); processed.wav is written there\n"
      "  --speed   run faster than real time by this factor (default 1)\n"
      "  --quiet   print only the summary\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    if (a == "--config") {
      if (!value(&o->config)) return false;
    } else if (a == "--script") {
      if (!value(&o->script)) return false;
    } else if (a == "--mic") {
      if (!value(&o->mic)) return false;
    } else if (a == "--ref") {
      if (!value(&o->ref)) return false;
    } else if (a == "--out") {
      if (!value(&o->out)) return false;
    } else if (a == "--speed") {
      std::string s;
      if (!value(&s)) return false;
      o->speed = std::atof(s.c_str());
      if (!(o->speed > 0.0) || o->speed > 100.0) return false;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else {
      return false;
    }
  }
  return true;
}

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  std::stringstream ss(path);
  std::string part;
  if (path[0] == '/') partial = "/";
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    partial += part;
    if (mkdir(partial.c_str(), 0775) != 0 && errno != EEXIST) return false;
    partial += "/";
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::string();
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The configuration with the debug directory placed under the output
// directory unless the file names one.
bool BuildConfig(const Options& o, std::string* json, std::string* error) {
  const std::string text = ReadText(o.config);
  if (text.empty()) {
    *error = "cannot read configuration " + o.config;
    return false;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
    *error = o.config + " is not a JSON object";
    return false;
  }
  if (!root.isMember("debug_path")) root["debug_path"] = o.out + "/debug";
  if (!root.isMember("workspace")) {
    // The build's resources folder is the workspace: the echo canceller
    // reads its model "mindaes.bin" there (written by the build). Give
    // another model with a configuration that names its "workspace".
    const std::string workspace = CONVSDK_RESOURCES_DIR;
    if (!std::ifstream(workspace + "/mindaes.bin", std::ios::binary)) {
      *error = "no model " + workspace + "/mindaes.bin (build the convsdk_lm_resources target)";
      return false;
    }
    root["workspace"] = workspace;
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  *json = Json::writeString(writer, root);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseOptions(argc, argv, &opt)) {
    Usage();
    return 2;
  }
  if (!MakeDirs(opt.out)) {
    std::fprintf(stderr, "cannot create output directory %s\n", opt.out.c_str());
    return 2;
  }

  std::string error;
  std::vector<ScriptLine> script;
  if (!LoadScript(opt.script, &script, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::string config;
  if (!BuildConfig(opt, &config, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }

  // Microphone and reference signals.
  const bool generated_mic = opt.mic.empty();
  std::vector<int16_t> mic;
  std::vector<int16_t> ref;
  if (generated_mic) {
    // 6 s: the user's turn, then the room while the agent's answer plays.
    mic = VoiceLike(kMicRate, 6.0, 180.0, 0.35, 0.6, 1.8);
  } else {
    convsdk::wav::Audio w;
    if (!convsdk::wav::ReadFile(opt.mic, &w, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
    if (w.rate != kMicRate || w.channels != 1) {
      std::fprintf(stderr, "%s: need 16000 Hz mono, got %d Hz with %d channels\n", opt.mic.c_str(),
                   w.rate, w.channels);
      return 2;
    }
    mic = std::move(w.samples);
  }
  if (opt.ref.empty()) {
    ref = VoiceLike(kRefRate, 1.5, 230.0, 0.5, 0.0, 1.5);
  } else {
    convsdk::wav::Audio w;
    if (!convsdk::wav::ReadFile(opt.ref, &w, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
    if (w.rate != kRefRate || w.channels != 1) {
      std::fprintf(stderr, "%s: need 48000 Hz mono, got %d Hz with %d channels\n", opt.ref.c_str(),
                   w.rate, w.channels);
      return 2;
    }
    ref = std::move(w.samples);
  }

  // Core log lines on the console from warnings up until the configuration's
  // "log_level" takes over at the connect.
  convsdk::logsdk::Log::SetLogLevel(convsdk::kConvLogLevelWarning);

  Collector collector;
  collector.quiet = opt.quiet;
  std::printf(
      "conversation_demo: config %s\n  script %s (%zu lines)\n  mic %s (%.2f s)\n"
      "  ref %s (%.2f s)\n  out %s, speed x%.1f\n",
      opt.config.c_str(), opt.script.c_str(), script.size(),
      generated_mic ? "generated" : opt.mic.c_str(), static_cast<double>(mic.size()) / kMicRate,
      opt.ref.empty() ? "generated" : opt.ref.c_str(), static_cast<double>(ref.size()) / kRefRate,
      opt.out.c_str(), opt.speed);
  std::fflush(stdout);

  convsdk::Conversation* conv =
      convsdk::Conversation::CreateConversation(&OnEvent, nullptr, &collector);
  if (conv == nullptr) {
    std::fprintf(stderr, "CreateConversation failed\n");
    return 1;
  }

  std::atomic<bool> player_playing{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> agent_done{false};
  auto scaled = [&](int ms) {
    return std::chrono::microseconds(static_cast<int64_t>(ms * 1000.0 / opt.speed));
  };

  collector.start = Clock::now();

  // The agent: waits for the requests it answers, then plays its lines.
  std::thread agent([&] {
    struct Done {
      std::atomic<bool>* flag;
      ~Done() { *flag = true; }
    } done{&agent_done};
    std::map<std::string, int> consumed;
    for (const ScriptLine& line : script) {
      if (!line.wait_for.empty()) {
        const int need = ++consumed[line.wait_for];
        std::unique_lock<std::mutex> lock(collector.mutex);
        const bool seen = collector.changed.wait_for(lock, std::chrono::seconds(20), [&] {
          return stop.load() || collector.request_counts[line.wait_for] >= need;
        });
        if (!seen || stop.load()) {
          if (!stop.load()) {
            std::printf("agent: request %s never came (script line %d), agent stops\n",
                        line.wait_for.c_str(), line.line_no);
          }
          return;
        }
      }
      const auto until = Clock::now() + scaled(line.delay_ms);
      while (Clock::now() < until && !stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (stop.load()) return;
      if (!line.message.empty()) {
        const int rc = conv->GetResponse(line.message.c_str());
        if (rc != 0) std::printf("agent: GetResponse returned %d (line %d)\n", rc, line.line_no);
      }
      if (!line.action.empty()) {
        convsdk::ConvAction action;
        if (!ActionFromName(line.action, &action)) {
          std::printf("agent: unknown action %s (line %d)\n", line.action.c_str(), line.line_no);
          continue;
        }
        if (action == convsdk::kPlayerStarted) player_playing = true;
        const int rc = conv->SetAction(action);
        if (action == convsdk::kPlayerStopped) player_playing = false;
        if (!opt.quiet) {
          std::lock_guard<std::mutex> lock(collector.mutex);
          std::printf("[%6ld ms] host    SetAction(%s) -> %d\n", collector.ElapsedMs(),
                      line.action.c_str(), rc);
        }
      }
    }
  });

  const int connect_rc = conv->Connect(config.c_str());
  {
    std::lock_guard<std::mutex> lock(collector.mutex);
    std::printf("[%6ld ms] host    Connect -> %d\n", collector.ElapsedMs(), connect_rc);
  }

  // The feeder: 20 ms of microphone audio per tick and, while the player
  // plays, 20 ms of reference, until the microphone signal has been sent and
  // the agent has played its script. A generated microphone also picks up an
  // echo of the reference: 40 ms later, through a short loudspeaker-room
  // response (kEchoPath).
  size_t mic_sent = 0;
  size_t ref_pos = 0;
  int mic_chunks = 0;
  int ref_chunks = 0;
  int mic_rejected = 0;
  std::vector<float> echo_line;  // the echo part of the generated microphone
  std::vector<int16_t> sent;     // the microphone as sent
  if (connect_rc == 0) {
    const int kEchoDelay = kMicRate * 40 / 1000;
    // Taps of the echo path at 16 kHz after the delay.
    static const float kEchoPath[] = {0.30f, 0.16f, -0.06f, 0.04f, 0.0f, 0.0f, -0.05f, 0.03f};
    constexpr size_t kEchoTaps = sizeof(kEchoPath) / sizeof(kEchoPath[0]);
    echo_line.assign(mic.size() + kEchoDelay + kEchoTaps + kMicChunkSamples, 0.0f);
    auto next = Clock::now();
    const auto hard_limit = next + std::chrono::minutes(5);
    size_t tick = 0;  // microphone position of this tick, in samples
    while ((mic_sent < mic.size() || !agent_done.load()) && Clock::now() < hard_limit) {
      if (player_playing.load() && ref_pos < ref.size()) {
        const size_t n = std::min<size_t>(kRefChunkSamples, ref.size() - ref_pos);
        conv->SendRefData(reinterpret_cast<const char*>(ref.data() + ref_pos),
                          static_cast<int>(n * 2), 0);
        if (generated_mic) {
          for (size_t k = 0; k + 2 < n; k += 3) {
            const float down =
                (ref[ref_pos + k] + ref[ref_pos + k + 1] + ref[ref_pos + k + 2]) / 3.0f;
            const size_t at = tick + k / 3 + kEchoDelay;
            for (size_t t = 0; t < kEchoTaps; ++t) {
              if (at + t < echo_line.size()) echo_line[at + t] += kEchoPath[t] * down;
            }
          }
        }
        ref_pos += n;
        ++ref_chunks;
      }
      if (mic_sent < mic.size()) {
        const size_t n = std::min<size_t>(kMicChunkSamples, mic.size() - mic_sent);
        std::vector<int16_t> chunk(mic.begin() + static_cast<long>(mic_sent),
                                   mic.begin() + static_cast<long>(mic_sent + n));
        if (generated_mic) {
          for (size_t k = 0; k < n; ++k) {
            const float v = chunk[k] + echo_line[mic_sent + k];
            chunk[k] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, v)));
          }
        }
        const int rc = conv->SendAudioData(reinterpret_cast<const char*>(chunk.data()),
                                           static_cast<int>(n * 2), convsdk::kEncoderPcm, 0);
        if (rc != 0) ++mic_rejected;
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        mic_sent += n;
        ++mic_chunks;
      }
      tick += kMicChunkSamples;
      next += scaled(kChunkMs);
      std::this_thread::sleep_until(next);
    }
  }

  // Give the echo canceller's worker a moment to hand back the last frames.
  {
    std::unique_lock<std::mutex> lock(collector.mutex);
    collector.changed.wait_for(lock, std::chrono::milliseconds(200));
  }
  {
    std::lock_guard<std::mutex> lock(collector.mutex);  // no lost wake-up
    stop = true;
  }
  collector.changed.notify_all();
  agent.join();

  const int disconnect_rc = conv->Disconnect();
  {
    std::lock_guard<std::mutex> lock(collector.mutex);
    std::printf("[%6ld ms] host    Disconnect -> %d\n", collector.ElapsedMs(), disconnect_rc);
  }
  const int destroy_rc = conv->DestroyConversation();
  conv = nullptr;

  // Output and summary.
  std::lock_guard<std::mutex> lock(collector.mutex);
  const int channels = collector.output_channel_select == 2 ? 2 : 1;
  const int rate = collector.output_sample_rate > 0 ? collector.output_sample_rate : kMicRate;
  const std::string wav_path = opt.out + "/processed.wav";
  const bool wrote = convsdk::wav::WriteFile(
      wav_path, convsdk::wav::SamplesOf(collector.output.data(), collector.output.size()), channels,
      rate, &error);

  std::printf("\n=== summary ===\n");
  std::printf("connect %d, disconnect %d, destroy %d\n", connect_rc, disconnect_rc, destroy_rc);
  std::printf("microphone: %d chunks of %d ms sent (%d not taken), reference: %d chunks\n",
              mic_chunks, kChunkMs, mic_rejected, ref_chunks);
  std::printf("events:");
  for (const auto& e : collector.event_counts) std::printf(" %s=%d", e.first.c_str(), e.second);
  std::printf("\nrequests:");
  for (const auto& r : collector.requests) std::printf(" %s", r.c_str());
  std::printf("\nsound level: %d events, max level %d\n", collector.sound_level_events,
              collector.max_sound_level);
  const double seconds = collector.output.empty() ? 0.0
                                                  : static_cast<double>(collector.output.size()) /
                                                        (2.0 * channels * rate);
  std::printf(
      "processed audio: %d UserBinary events, %zu bytes, %.2f s, %d channel(s) at %d Hz"
      " -> %s%s\n",
      collector.user_binary_events, collector.output.size(), seconds, channels, rate,
      wav_path.c_str(), wrote ? "" : " (write FAILED)");
  std::printf("last dialog state reported: %s\n", DialogStateName(collector.dialog_state));
  if (generated_mic) {
    const EchoFigures echo = MeasureEcho(sent, echo_line, collector.output, channels);
    if (echo.echo_seconds > 0.0) {
      std::printf(
          "echo: %.2f s of microphone audio with echo only, %.1f dB quieter in %s "
          "(output %d samples behind the microphone)\n",
          echo.echo_seconds, echo.reduction_db, wav_path.c_str(), echo.lag);
    } else {
      std::printf("echo: none in the microphone audio that came back\n");
    }
  }

  std::vector<std::string> problems;
  if (connect_rc != 0) problems.push_back("connect failed");
  if (collector.request_counts["Start"] == 0) problems.push_back("no Start request");
  if (!collector.started) problems.push_back("no ConversationStarted");
  if (collector.output.empty()) problems.push_back("no processed audio");
  if (!wrote) problems.push_back("output not written");
  if (problems.empty()) {
    std::printf("result: conversation ran\n");
    return 0;
  }
  std::printf("result: FAILED:");
  for (const auto& p : problems) std::printf(" %s;", p.c_str());
  std::printf("\n");
  return 1;
}
