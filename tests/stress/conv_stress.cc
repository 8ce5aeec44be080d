// Stress program of the conversation core, driven through the entry object
// as a host would drive it, with the real echo canceller:
//
//   soak      one conversation listening while microphone and reference
//             audio arrive at their real pace and the agent moves between
//             Responding and Listening (every Listening cleans the debug
//             folder up while the recordings are written);
//   churn     connect, start, listen, audio, disconnect, again and again,
//             with the object destroyed and made anew every few cycles;
//   random    eight threads calling everything at random (odd and
//             oversized audio, malformed and deeply nested JSON, actions,
//             interrupts) while another thread reconnects;
//   session   whole sessions through the application's object: credentials
//             from a local credential server, the loopback RTC engine with
//             a simulated agent, the library's recorder on a generated
//             microphone, the real core and front end; each session ends
//             with exit() at a random point (before the credentials, during
//             the join, during the readiness probe, in the conversation).
//
// It fails (exit code 1) on a call that stalls beyond a limit, a code that
// should be 0 or that the core does not know, audio lost between the host
// and the echo canceller, memory, threads or descriptors that keep growing,
// a file deleted while still open, a disconnect of a started conversation
// that does not end with exactly one ConversationCompleted, or a session
// that after its exit is still (or again) in the channel, still records or
// still has its core connected, or whose start never completed.
//
//   conv_stress [--seconds N] [--threads N] [--reconnect-ms N] [--stall-ms N]
//               [--rss-growth-mb N] [--verbose]
//
// --seconds is the whole run (default 30), shared by the four phases (the
// session phase runs at least four sessions).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Source/LMVideoChat.h"
#include "core/audio/aec_port.h"
#include "core/conv_types.h"
#include "core/conversation.h"
#include "core/engine/conv_engine_options.h"
#include "core/event/conv_event.h"
#include "core/runtime/log.h"
#include "platform/audio/audio_input_device.h"
#include "platform/audio/pcm_source.h"
#include "platform/console/console.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/system/paths.h"
#include "simulation/credential_server.h"
#include "simulation/loopback_hub.h"
#include "simulation/loopback_rtc_engine.h"
#include "simulation/simulated_agent.h"
#include "tests/support/core/agent_messages.h"
#include "tests/support/core/seams.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace convsdk {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  double seconds = 30;
  int threads = 8;
  int reconnect_ms = 200;
  int stall_ms = 20000;
  int rss_growth_mb = 64;
  bool verbose = false;
};

Options g_options;

// --- Findings ---------------------------------------------------------------

std::mutex g_fail_mutex;
std::vector<std::string> g_failures;

void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_fail_mutex);
  if (g_failures.size() < 50) g_failures.push_back(line);
  fprintf(stderr, "conv_stress: FAIL %s\n", line);
}

size_t FailureCount() {
  std::lock_guard<std::mutex> lock(g_fail_mutex);
  return g_failures.size();
}

void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("conv_stress: ");
  vprintf(format, args);
  printf("\n");
  va_end(args);
  fflush(stdout);
}

// --- Process resources --------------------------------------------------------

int CountEntries(const char* dir, const std::function<bool(const std::string&)>& keep) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (!keep || keep(e->d_name)) ++n;
  }
  closedir(d);
  return n;
}

int OpenDescriptors() { return CountEntries("/proc/self/fd", nullptr) - 1; }  // the listing's own

// Descriptors whose file has been deleted: "<path> (deleted)".
std::vector<std::string> DeletedButOpen() {
  std::vector<std::string> out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char link[4096];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    const std::string target(link);
    const std::string tail = " (deleted)";
    if (target.size() > tail.size() &&
        target.compare(target.size() - tail.size(), tail.size(), tail) == 0 &&
        target.compare(0, 5, "/dev/") != 0 && target.find("memfd:") == std::string::npos) {
      out.push_back(target);
    }
  }
  closedir(d);
  return out;
}

long RssKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void CheckNoDeletedOpenFiles(const char* when) {
  for (const std::string& file : DeletedButOpen()) {
    Fail("%s: a deleted file is still open: %s", when, file.c_str());
  }
}

// --- Calls under a watchdog ----------------------------------------------------

struct CallSlot {
  std::atomic<int64_t> started_ns{0};
  std::atomic<const char*> op{nullptr};
};

std::mutex g_slots_mutex;
std::vector<std::unique_ptr<CallSlot>> g_slots;

CallSlot* NewSlot() {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  g_slots.push_back(std::make_unique<CallSlot>());
  return g_slots.back().get();
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

template <typename Call>
auto Timed(CallSlot* slot, const char* op, Call&& call) -> decltype(call()) {
  slot->op = op;
  slot->started_ns = NowNs();
  auto result = call();
  slot->started_ns = 0;
  return result;
}

std::atomic<bool> g_watchdog_stop{false};

void Watchdog() {
  while (!g_watchdog_stop.load()) {
    std::this_thread::sleep_for(100ms);
    const int64_t now = NowNs();
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    for (const auto& slot : g_slots) {
      const int64_t started = slot->started_ns.load();
      if (started != 0 && now - started > int64_t{g_options.stall_ms} * 1000000) {
        const char* op = slot->op.load();
        fprintf(stderr, "conv_stress: FAIL %s has not returned for %lld ms\n",
                op != nullptr ? op : "?", static_cast<long long>((now - started) / 1000000));
        std::fflush(nullptr);
        std::_Exit(1);  // a stalled core never lets the run end on its own
      }
    }
  }
}

// --- The host ------------------------------------------------------------------

// Events by connection (an epoch is one Connect of the host's own).
struct EpochTally {
  int started = 0;
  int completed = 0;
};

struct Host {
  std::mutex mutex;
  std::condition_variable cond;
  std::atomic<int> epoch{0};
  std::map<int, EpochTally> epochs;
  std::atomic<uint64_t> output_bytes{0};  // processed audio (stereo) that reached the host
  std::atomic<uint64_t> events{0};

  static void OnEvent(ConvEvent* event, void* user) {
    Host* host = static_cast<Host*>(user);
    host->events.fetch_add(1, std::memory_order_relaxed);
    const int type = event->GetMsgType();
    if (type == ConvEvent::kUserBinary) {
      host->output_bytes.fetch_add(static_cast<uint64_t>(event->GetBinaryDataSize()));
      return;
    }
    if (type != ConvEvent::kConversationStarted && type != ConvEvent::kConversationCompleted) {
      return;
    }
    std::lock_guard<std::mutex> lock(host->mutex);
    EpochTally& tally = host->epochs[host->epoch.load()];
    if (type == ConvEvent::kConversationStarted) ++tally.started;
    if (type == ConvEvent::kConversationCompleted) ++tally.completed;
    host->cond.notify_all();
  }

  bool WaitStarted(int epoch_number, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, limit, [&] { return epochs[epoch_number].started > 0; });
  }

  EpochTally Tally(int epoch_number) {
    std::lock_guard<std::mutex> lock(mutex);
    return epochs[epoch_number];
  }
};

// The real echo canceller, counting what reaches it.
struct AecCounters {
  std::atomic<uint64_t> mic_in{0};
  std::atomic<uint64_t> ref_in{0};
};

class CountingAec : public AecPort {
 public:
  CountingAec(std::unique_ptr<AecPort> inner, AecCounters* counters)
      : inner_(std::move(inner)), counters_(counters) {}
  int Create(const std::string& workspace, bool enable_aec, int mic_rate, int ref_rate,
             int callback_frame_ms, int tolerate_delay_ms, AecOutputCallback output, void* user,
             bool save_audio, const std::string& dialog_id, const std::string& debug_path,
             const std::string& mode) override {
    return inner_->Create(workspace, enable_aec, mic_rate, ref_rate, callback_frame_ms,
                          tolerate_delay_ms, output, user, save_audio, dialog_id, debug_path, mode);
  }
  int UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts, int mic_bytes,
                  int ref_bytes) override {
    if (mic != nullptr && mic_bytes > 0) counters_->mic_in += static_cast<uint64_t>(mic_bytes);
    if (ref != nullptr && ref_bytes > 0) counters_->ref_in += static_cast<uint64_t>(ref_bytes);
    return inner_->UpdateAudio(mic, ref, mic_ts, ref_ts, mic_bytes, ref_bytes);
  }
  void PlayerStart() override { inner_->PlayerStart(); }
  void PlayerStop() override { inner_->PlayerStop(); }
  void Reset(bool flag) override { inner_->Reset(flag); }
  void UpdateSessionIdForDebug(const std::string& id) override {
    inner_->UpdateSessionIdForDebug(id);
  }
  int AecApplyScale(int ms) override { return inner_->AecApplyScale(ms); }

 private:
  std::unique_ptr<AecPort> inner_;
  AecCounters* counters_;
};

// The codes of the shared numbering (and the values GetState returns).
bool KnownCode(int32_t code) {
  static const std::set<int32_t> known = {0,  11, 13, 50, 51, 53,  55,  56,  57,   58,
                                          63, 64, 65, 66, 67, 100, 142, 359, -201, -1};
  return known.count(code) != 0;
}

class Harness {
 public:
  Harness() : debug_dir_("conv_stress") {
    config_ = std::string("{\"mode\":\"duplex\",\"log_level\":") + (g_options.verbose ? "3" : "5") +
              ",\"save_log\":true," +
              "\"save_wav\":true,\"audio_save_size\":1,\"workspace\":\"" CONVSDK_RESOURCES_DIR
              "\",\"debug_path\":\"" +
              debug_dir_.path() + "\"}";
  }

  const std::string& config() const { return config_; }
  const std::string& debug_dir() const { return debug_dir_.path(); }

  Conversation* Create() {
    Conversation* c = Conversation::CreateConversation(&Host::OnEvent, nullptr, &host_);
    if (c == nullptr) {
      Fail("CreateConversation returned null");
      return nullptr;
    }
    ConvEngineOptions options;
    AecCounters* counters = &counters_;
    options.aec_factory = [counters] {
      return std::unique_ptr<AecPort>(new CountingAec(MakeFrontendAec(), counters));
    };
    TestAccess<Conversation>::SetEngineOptions(*c, options);
    return c;
  }

  // Connect, the agent's Started and its first Listening. The epoch number.
  int ConnectAndStart(Conversation* c, CallSlot* slot, const char* phase) {
    const int epoch = ++host_.epoch;
    const int32_t ret = Timed(slot, "Connect", [&] { return c->Connect(config_.c_str()); });
    if (ret != 0) {
      Fail("%s: Connect returned %d", phase, ret);
      return epoch;
    }
    const std::string started = test::StartedMessage("dialog-" + std::to_string(epoch));
    Expect0(slot, phase, "GetResponse(Started)", [&] { return c->GetResponse(started.c_str()); });
    if (!host_.WaitStarted(epoch, 10s))
      Fail("%s: no ConversationStarted for epoch %d", phase, epoch);
    Expect0(slot, phase, "GetResponse(Listening)",
            [&] { return c->GetResponse(test::DialogStateMessage("Listening").c_str()); });
    // Audio is taken from the first Listening on.
    WaitListening(c, slot, phase, epoch);
    return epoch;
  }

  // The agent's dialog states reach the conversation on its event thread
  // after GetResponse returns: waits until the dialog is Listening.
  void WaitListening(Conversation* c, CallSlot* slot, const char* phase, int epoch) {
    const auto deadline = Clock::now() + 10s;
    while (Timed(slot, "GetState", [&] { return c->GetState(kStateTypeDialog); }) !=
           kConvDialogListening) {
      if (Clock::now() > deadline) {
        Fail("%s: the agent's Listening did not arrive for epoch %d", phase, epoch);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  // Disconnect; exactly one ConversationCompleted for the epoch.
  void DisconnectAndCheck(Conversation* c, CallSlot* slot, int epoch, const char* phase) {
    const auto begin = Clock::now();
    Expect0(slot, phase, "Disconnect", [&] { return c->Disconnect(); });
    disconnect_ms_.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    const EpochTally tally = host_.Tally(epoch);
    ++disconnects_;
    if (tally.started > 0 && tally.completed != 1) {
      ++missing_completed_;
      Fail("%s: epoch %d ended with %d ConversationCompleted (1 expected)", phase, epoch,
           tally.completed);
    }
  }

  template <typename Call>
  void Expect0(CallSlot* slot, const char* phase, const char* op, Call&& call) {
    const int32_t ret = Timed(slot, op, call);
    if (ret != 0) Fail("%s: %s returned %d", phase, op, ret);
  }

  Host& host() { return host_; }
  AecCounters& counters() { return counters_; }
  std::vector<double>& disconnect_ms() { return disconnect_ms_; }
  int disconnects() const { return disconnects_; }
  int missing_completed() const { return missing_completed_; }

 private:
  test::TempDir debug_dir_;
  std::string config_;
  Host host_;
  AecCounters counters_;
  std::vector<double> disconnect_ms_;
  int disconnects_ = 0;
  int missing_completed_ = 0;
};

// 16-bit samples of a slow sine, `bytes` long.
std::vector<char> Tone(size_t bytes, int period, int offset) {
  std::vector<char> out(bytes);
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const int16_t v =
        static_cast<int16_t>(8000 * ((static_cast<int>(i / 2) + offset) % period) / period);
    std::memcpy(out.data() + i, &v, 2);
  }
  return out;
}

// --- Phases ------------------------------------------------------------------------

// Audio at its real pace into one listening conversation; every byte the
// host gave must reach the echo canceller, and its output must follow.
void Soak(Harness& h, double seconds) {
  CallSlot* slot = NewSlot();
  Conversation* c = h.Create();
  if (c == nullptr) return;
  const int epoch = h.ConnectAndStart(c, slot, "soak");
  const uint64_t mic_at_start = h.counters().mic_in.load();
  const uint64_t out_at_start = h.host().output_bytes.load();
  const std::vector<char> mic = Tone(640, 80, 0);    // 20 ms at 16 kHz
  const std::vector<char> ref = Tone(1920, 240, 0);  // 20 ms at 48 kHz
  uint64_t sent = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto next = Clock::now();
  int chunk = 0;
  while (Clock::now() < end) {
    h.Expect0(slot, "soak", "SendRefData",
              [&] { return c->SendRefData(ref.data(), static_cast<int32_t>(ref.size()), 0); });
    h.Expect0(slot, "soak", "SendAudioData", [&] {
      return c->SendAudioData(mic.data(), static_cast<int32_t>(mic.size()), kEncoderPcm, 0);
    });
    sent += mic.size();
    if (++chunk % 50 == 0) {
      // A turn of the agent: every Listening cleans the debug folder up.
      h.Expect0(slot, "soak", "GetResponse(Responding)",
                [&] { return c->GetResponse(test::DialogStateMessage("Responding").c_str()); });
      h.Expect0(slot, "soak", "GetResponse(Listening)",
                [&] { return c->GetResponse(test::DialogStateMessage("Listening").c_str()); });
      CheckNoDeletedOpenFiles("soak");
    }
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  // A request to respond waits for its command, which runs after every
  // audio hand-over posted before it; it is refused while the last turn's
  // Responding is still the dialog's state.
  h.WaitListening(c, slot, "soak", epoch);
  h.Expect0(slot, "soak", "SendResponseData",
            [&] { return c->SendResponseData("{\"type\":\"Answer\",\"text\":\"barrier\"}"); });
  const uint64_t reached = h.counters().mic_in.load() - mic_at_start;
  if (reached != sent) {
    Fail("soak: %llu microphone bytes given, %llu reached the echo canceller",
         static_cast<unsigned long long>(sent), static_cast<unsigned long long>(reached));
  }
  // The processed stereo output follows within a few frames.
  uint64_t out = 0;
  const auto drain_end = Clock::now() + 10s;
  while (Clock::now() < drain_end) {
    out = (h.host().output_bytes.load() - out_at_start) / 2;
    if (out + 2 * 640 >= sent) break;
    std::this_thread::sleep_for(10ms);
  }
  if (out + 2 * 640 < sent || out > sent) {
    Fail("soak: %llu microphone bytes given, %llu came out processed",
         static_cast<unsigned long long>(sent), static_cast<unsigned long long>(out));
  }
  Note("soak: %.1f s, %llu microphone bytes in, %llu reached the echo canceller, %llu came out",
       seconds, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(reached),
       static_cast<unsigned long long>(out));
  h.DisconnectAndCheck(c, slot, epoch, "soak");
  h.Expect0(slot, "soak", "DestroyConversation", [&] { return c->DestroyConversation(); });
}

struct ResourceSample {
  long rss_kb;
  int threads;
  int fds;
};

// Connect cycles; the object is made anew every fifth cycle. Threads and
// descriptors come back to where they were, memory does not keep growing.
void Churn(Harness& h, double seconds, int baseline_threads, int baseline_fds) {
  CallSlot* slot = NewSlot();
  std::vector<ResourceSample> samples;
  std::vector<double> cycle_ms;
  const std::vector<char> mic = Tone(640, 80, 0);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  int cycles = 0;
  Conversation* c = nullptr;
  while (Clock::now() < end || cycles < 10) {
    if (c == nullptr) c = h.Create();
    if (c == nullptr) return;
    const auto begin = Clock::now();
    const int epoch = h.ConnectAndStart(c, slot, "churn");
    for (int i = 0; i < 10; ++i) {
      h.Expect0(slot, "churn", "SendAudioData", [&] {
        return c->SendAudioData(mic.data(), static_cast<int32_t>(mic.size()), kEncoderPcm, 0);
      });
    }
    h.DisconnectAndCheck(c, slot, epoch, "churn");
    cycle_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    ++cycles;
    if (cycles % 5 == 0) {
      h.Expect0(slot, "churn", "DestroyConversation", [&] { return c->DestroyConversation(); });
      c = nullptr;
      const int threads = test::WaitThreadCount(baseline_threads);
      if (threads > baseline_threads) {
        Fail("churn: %d threads after cycle %d (%d at the start)", threads, cycles,
             baseline_threads);
      }
      CheckNoDeletedOpenFiles("churn");
      samples.push_back({RssKb(), threads, OpenDescriptors()});
    }
  }
  if (c != nullptr) {
    h.Expect0(slot, "churn", "DestroyConversation", [&] { return c->DestroyConversation(); });
  }
  test::WaitThreadCount(baseline_threads);  // their loopers' descriptors go with them
  const int fds = OpenDescriptors();
  if (fds > baseline_fds + 2) {
    Fail("churn: %d descriptors open after %d cycles (%d at the start)", fds, cycles, baseline_fds);
  }
  // Memory: the last third of the samples against the first third (after
  // the first samples, while allocators and sanitizers settle).
  if (samples.size() >= 6) {
    const size_t third = samples.size() / 3;
    double early = 0, late = 0;
    for (size_t i = 0; i < third; ++i) early += static_cast<double>(samples[i + 1].rss_kb);
    for (size_t i = samples.size() - third; i < samples.size(); ++i) {
      late += static_cast<double>(samples[i].rss_kb);
    }
    early /= static_cast<double>(third);
    late /= static_cast<double>(third);
    if (late - early > g_options.rss_growth_mb * 1024.0) {
      Fail("churn: resident memory grew from %.0f kB to %.0f kB", early, late);
    }
    Note("churn: resident memory %.0f kB early, %.0f kB late", early, late);
  }
  if (!cycle_ms.empty()) {
    const size_t n = std::min<size_t>(10, cycle_ms.size());
    double first = 0, last = 0;
    for (size_t i = 0; i < n; ++i) first += cycle_ms[i];
    for (size_t i = cycle_ms.size() - n; i < cycle_ms.size(); ++i) last += cycle_ms[i];
    Note("churn: %d cycles in %.1f s, a cycle took %.1f ms at first and %.1f ms at the end", cycles,
         seconds, first / n, last / n);
  }
}

// The agent's messages the random callers send (never Started or Stopped,
// and no terminating failure: the reconnecting thread owns the connection).
std::vector<std::string> AgentMessages() {
  std::vector<std::string> out;
  for (const char* state : {"Listening", "Thinking", "Responding", "Idle"}) {
    for (const char* policy : {"Accept", "Deny", "Ask"}) {
      out.push_back(test::DialogStateMessage(state, policy));
    }
  }
  for (const char* name : {"RespondingStarted", "RespondingEnded", "SpeechBegin", "SpeechEnded",
                           "RequestAccepted", "RequestDenied", "Binary", "Ready", "Nonsense"}) {
    out.push_back(test::AgentMessage(name));
  }
  out.push_back(test::AgentMessage("SpeechContent", "{\"finished\":true,\"text\":\"\"}"));
  out.push_back(test::AgentMessage("SpeechContent", "{\"finished\":true,\"text\":\"hi\"}"));
  out.push_back(test::AgentMessage("TaskFailed", "{\"error_code\":40020000,\"terminate\":false}"));
  out.push_back(test::AgentMessage("Error", "{\"error_message\":\"x\"}"));
  out.push_back(
      test::AgentMessage("AvatarStateChanged", "{\"from_state\":1,\"seq_id\":2,\"to_state\":3}"));
  out.push_back("{\"from_state\":\"1\",\"seq_id\":\"7\",\"to_state\":\"2\"}");
  out.push_back("{\"seq_id\":1}");
  out.push_back("not json at all");
  out.push_back("");
  out.push_back("[1,2,3]");
  out.push_back(std::string(1000, '['));
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "{\"a\":";
  out.push_back(deep);
  out.push_back(
      "{\"header\":{\"name\":\"DialogStateChanged\",\"dialogId\":\"\\u0000\"},"
      "\"payload\":{\"state\":[]}}");
  return out;
}

std::vector<std::string> UpdateMessages() {
  std::string deep(1000, '[');
  return {
      "{\"type\":\"rtc\",\"from_state\":1,\"seq_id\":2,\"to_state\":3}",
      "{\"type\":\"rtc\"}",
      "{\"type\":\"update_info\"}",
      "{\"type\":\"update_dax_parameters\",\"dialog_attributes\":{\"voice\":\"v\"}}",
      "{\"type\":\"update_custom_dax_parameters\",\"dax_rule\":{\"Start\":[\"x\"]},"
      "\"dax_params\":{\"x\":{\"k\":1}}}",
      "{\"header\":{\"name\":\"AvatarStateChanged\"},\"payload\":{\"from_state\":\"1\","
      "\"seq_id\":\"2\",\"to_state\":\"3\"}}",
      "{\"header\":{\"name\":\"Stop\"}}",
      deep,
      "{}",
  };
}

std::vector<std::string> RespondMessages() {
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "{\"a\":";
  return {
      "{\"type\":\"Answer\",\"text\":\"hello\"}",
      "{\"type\":\"\\u0000x\",\"text\":\"ab\\u0000cd\"}",
      "{\"type\":\"\",\"text\":\"x\"}",
      "{\"type\":5,\"text\":\"x\"}",
      deep,
      "oops",
  };
}

void RandomCalls(Harness& h, double seconds) {
  CallSlot* reconnect_slot = NewSlot();
  Conversation* c = h.Create();
  if (c == nullptr) return;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> overflow_codes{0};
  std::atomic<int> reconnects{0};
  const std::vector<std::string> agent = AgentMessages();
  const std::vector<std::string> updates = UpdateMessages();
  const std::vector<std::string> responds = RespondMessages();

  auto caller = [&](int index) {
    CallSlot* slot = NewSlot();
    std::mt19937 rng(static_cast<uint32_t>(1234 + index));
    std::vector<char> big(600000, 3);
    const std::vector<char> pcm = Tone(8002, 97, index);
    auto check = [&](const char* op, int32_t code) {
      calls.fetch_add(1, std::memory_order_relaxed);
      if (!KnownCode(code)) Fail("random: %s returned the unknown code %d", op, code);
      if (code == kConvErrInitTimeout) overflow_codes.fetch_add(1, std::memory_order_relaxed);
    };
    while (!stop.load()) {
      const int op = static_cast<int>(rng() % 12);
      switch (op) {
        case 0:
        case 1: {
          static const int sizes[] = {1, 2, 3, 319, 320, 641, 640, 1280, 4001, 8002};
          const int size = sizes[rng() % 10];
          check("SendAudioData", Timed(slot, "SendAudioData", [&] {
                  return c->SendAudioData(pcm.data(), size, kEncoderPcm, 0);
                }));
          break;
        }
        case 2: {
          const int size = static_cast<int>(rng() % 8002) + 1;
          check("SendRefData",
                Timed(slot, "SendRefData", [&] { return c->SendRefData(pcm.data(), size, 0); }));
          break;
        }
        case 3: {
          // Bad audio: more than the transfer buffers hold, or nothing.
          const int32_t code = Timed(slot, "SendAudioData(oversized)", [&] {
            return c->SendAudioData(big.data(), static_cast<int32_t>(big.size()), kEncoderPcm, 0);
          });
          check("SendAudioData(oversized)", code);
          if (code != 0 && code != kConvErrInvalidParam) {
            Fail("random: an oversized write returned %d", code);
          }
          check("SendRefData(null)",
                Timed(slot, "SendRefData(null)", [&] { return c->SendRefData(nullptr, 4, 0); }));
          break;
        }
        case 4:
        case 5: {
          const std::string& text = agent[rng() % agent.size()];
          const int32_t code =
              Timed(slot, "GetResponse", [&] { return c->GetResponse(text.c_str()); });
          check("GetResponse", code);
          if (code != 0) Fail("random: GetResponse returned %d", code);
          break;
        }
        case 6: {
          const std::string& text = responds[rng() % responds.size()];
          check("SendResponseData",
                Timed(slot, "SendResponseData", [&] { return c->SendResponseData(text.c_str()); }));
          break;
        }
        case 7: {
          const std::string& text = updates[rng() % updates.size()];
          check("UpdateMessage",
                Timed(slot, "UpdateMessage", [&] { return c->UpdateMessage(text.c_str()); }));
          break;
        }
        case 8: {
          const ConvAction action = static_cast<ConvAction>(rng() % 15);
          check("SetAction", Timed(slot, "SetAction", [&] { return c->SetAction(action); }));
          break;
        }
        case 9: {
          const StateType type = static_cast<StateType>(rng() % 7);
          Timed(slot, "GetState", [&] { return c->GetState(type); });
          calls.fetch_add(1, std::memory_order_relaxed);
          break;
        }
        case 10:
          check("Interrupt", Timed(slot, "Interrupt", [&] { return c->Interrupt(); }));
          break;
        default: {
          const ConvAction action = rng() % 2 ? kPlayerStarted : kPlayerStopped;
          check("SetAction(player)",
                Timed(slot, "SetAction", [&] { return c->SetAction(action); }));
          break;
        }
      }
      if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < g_options.threads; ++i) threads.emplace_back(caller, i);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    const int epoch = h.ConnectAndStart(c, reconnect_slot, "random");
    std::this_thread::sleep_for(std::chrono::milliseconds(g_options.reconnect_ms));
    h.DisconnectAndCheck(c, reconnect_slot, epoch, "random");
    ++reconnects;
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  h.Expect0(reconnect_slot, "random", "DestroyConversation",
            [&] { return c->DestroyConversation(); });
  Note(
      "random: %d threads, %llu calls, %d reconnects in %.1f s (%llu answered 63: audio "
      "pushed out unread)",
      g_options.threads, static_cast<unsigned long long>(calls.load()), reconnects.load(), seconds,
      static_cast<unsigned long long>(overflow_codes.load()));
}

// --- Sessions ----------------------------------------------------------------------

// The agent's side of a channel, counting the device's joins.
class CountingPeer : public lmplatform::LoopbackPeer {
 public:
  explicit CountingPeer(std::shared_ptr<lmplatform::SimulatedAgent> agent)
      : agent_(std::move(agent)) {}
  void onOpened(std::shared_ptr<lmplatform::LoopbackChannel> channel) override {
    agent_->onOpened(std::move(channel));
  }
  void onDeviceJoined(const std::string& user) override {
    joins.fetch_add(1);
    agent_->onDeviceJoined(user);
  }
  void onDeviceLeft() override { agent_->onDeviceLeft(); }
  void onDeviceData(const std::vector<uint8_t>& data) override { agent_->onDeviceData(data); }
  void onDeviceAudio(const lmplatform::RtcAudioFrame& frame) override {
    agent_->onDeviceAudio(frame);
  }
  std::atomic<int> joins{0};

 private:
  const std::shared_ptr<lmplatform::SimulatedAgent> agent_;
};

// A voice-like tone in 1.2 s of every 2 s.
int16_t SessionVoice(uint64_t i) {
  const double t = static_cast<double>(i) / 16000.0;
  if (std::fmod(t, 2.0) > 1.2) return 0;
  return static_cast<int16_t>(5000 * std::sin(2 * 3.14159265358979 * 180 * t));
}

// One session with exit() at a point after start(); the checks once every
// delay of the session has passed. The first four sessions take one road
// each: a whole conversation, an exit before the credentials arrive, one
// during a slow join, one during the probe or the conversation; later ones
// pick at random.
void OneSession(int index, std::mt19937* rng, CallSlot* slot,
                const std::shared_ptr<lmplatform::AudioInputDevice>& device) {
  static const double kJoinDelays[] = {0.0, 0.1, 0.3};
  static const int kAnswerDelaysMs[] = {0, 50};
  static const int kExitRanges[][2] = {{0, 40}, {60, 500}, {500, 1500}};
  struct Road {
    double join_delay;
    int answer_ms, exit_lo, exit_hi;
  };
  static const Road kFirst[] = {
      {0.0, 0, 1800, 1801}, {0.0, 50, 0, 20}, {0.3, 0, 60, 250}, {0.1, 0, 300, 1500}};
  Road road;
  if (index < 4) {
    road = kFirst[index];
  } else {
    const auto& range = kExitRanges[(*rng)() % 3];
    road = {kJoinDelays[(*rng)() % 3], kAnswerDelaysMs[(*rng)() % 2], range[0], range[1]};
  }
  lmplatform::LoopbackHub::Options hub_options;
  hub_options.joinDelaySeconds = road.join_delay;
  const int answer_ms = road.answer_ms;
  const int exit_ms = road.exit_lo + static_cast<int>((*rng)() % (road.exit_hi - road.exit_lo));

  lmplatform::SimulatedAgent::Options agent_options;
  agent_options.replyDelay = 0.02;
  agent_options.responseFrames = 40;
  auto agent = lmplatform::SimulatedAgent::create(agent_options);
  auto peer = std::make_shared<CountingPeer>(agent);
  auto hub = lmplatform::LoopbackHub::create(hub_options);
  const lmplatform::LoopbackCredentials creds =
      hub->openChannel("stress-channel", "device-1", "agent-1", peer);
  lmplatform::ScopedRtcEngineFactory use_engine(
      std::make_shared<lmplatform::LoopbackRtcEngineFactory>(hub));
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  test::CredentialServer::Answer answer{200, Json::writeString(writer, creds.authResponse())};
  answer.delay = std::chrono::milliseconds(answer_ms);
  auto server = std::make_unique<test::CredentialServer>(answer);
  if (!server->running()) {
    Fail("session %d: the credential server did not start", index);
    return;
  }
  device->setSource(lmplatform::makeGeneratorSource(SessionVoice));

  LMRTCAuthParams params(LMAvatarType::Avatar, std::nullopt, "voice-stress", "avatar-stress",
                         std::nullopt, std::nullopt, std::nullopt, LMVoiceChatMode::duplex,
                         "stress-app", "character", "user", false, true, std::nullopt);
  std::shared_ptr<LMVideoChat> chat = Timed(slot, "LMVideoChat::create", [&] {
    return LMVideoChat::create((*rng)() % 2 == 0, params,
                               LMRequestConfig(server->url(), std::nullopt, std::nullopt),
                               /*useSystemAEC=*/false);
  });
  std::atomic<int> completions{0};
  chat->start([&completions](bool, const std::optional<LMError>&) { completions.fetch_add(1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(exit_ms));
  Timed(slot, "exit", [&] {
    chat->exit();
    return 0;
  });

  // Every delay of the session has run out: the credential answer, the
  // join, the delayed leave, the core's Stop and its answer.
  const double settle =
      std::max(LMVideoChat::kLeaveDelay, answer_ms / 1000.0 + hub_options.joinDelaySeconds) + 0.4;
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  Timed(slot, "the conversation queue", [&] {
    chat->voiceChatManager()->runOnConversationQueue(false, [] {});
    return 0;
  });
  const int joins = peer->joins.load();
  if (agent->deviceJoined()) {
    Fail("session %d (exit after %d ms, join delay %.1f s): still in the channel", index, exit_ms,
         hub_options.joinDelaySeconds);
  }
  if (device->runningUnitCount() != 0) {
    Fail("session %d (exit after %d ms): the microphone still records", index, exit_ms);
  }
  if (chat->voiceChatManager()->conversation()->get_state(kStateTypeConnected) == 1) {
    Fail("session %d (exit after %d ms): the core is still connected", index, exit_ms);
  }
  if (completions.load() != 1) {
    Fail("session %d (exit after %d ms): the start completed %d times", index, exit_ms,
         completions.load());
  }
  // Nothing joins later either.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (peer->joins.load() != joins || agent->deviceJoined()) {
    Fail("session %d (exit after %d ms): joined the channel after its exit", index, exit_ms);
  }
  if (g_options.verbose) {  // on stderr: the session phase silences stdout
    std::string heard;
    for (const std::string& name : agent->receivedNames()) heard += " " + name;
    fprintf(stderr,
            "conv_stress: session %d: exit after %d ms, join delay %.1f s, answer delay %d ms, "
            "%d join(s), the agent heard:%s\n",
            index, exit_ms, hub_options.joinDelaySeconds, answer_ms, joins,
            heard.empty() ? " nothing" : heard.c_str());
  }
  Timed(slot, "release the session", [&] {
    chat.reset();
    return 0;
  });
  server.reset();
  hub.reset();
}

// The threads of this process by name, for a finding.
std::string ThreadNames() {
  std::map<std::string, int> names;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return "";
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  closedir(d);
  std::string out;
  for (const auto& [name, n] : names) out += " " + name + (n > 1 ? "x" + std::to_string(n) : "");
  return out;
}

// Whole sessions, one after another; threads and descriptors come back to
// where they were after the first, a whole conversation (which starts the
// process-wide threads: the main and global queues, the clock's timer, the
// HTTP client). The core's own console lines are not printed meanwhile.
void Sessions(double seconds) {
  CallSlot* slot = NewSlot();
  test::TempDir dir("conv_stress_session");
  lmplatform::paths::setDocumentsDirectory(dir.File("Documents"));
  const std::string resources = CONVSDK_RESOURCES_DIR;
  lmplatform::paths::setResourceRoot(resources.substr(0, resources.find_last_of('/')));
  lmplatform::console::Sink previous = lmplatform::console::setSink([](const std::string&) {});
  std::fflush(stdout);
  const int saved_stdout = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    dup2(null_fd, 1);
    close(null_fd);
  }
  auto device = lmplatform::AudioInputDevice::create();
  // The global queues' pool starts its threads with the first task.
  lmplatform::globalQueue()->async([] {});
  std::mt19937 rng(20240917);
  int sessions = 0;
  int baseline_threads = -1, baseline_fds = -1;
  {
    lmplatform::ScopedAudioInputDevice use_device(device);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end || sessions < 4) {
      OneSession(sessions, &rng, slot, device);
      ++sessions;
      const int threads = test::WaitThreadCount(baseline_threads < 0 ? 0 : baseline_threads);
      const int fds = OpenDescriptors();
      if (baseline_threads < 0) {
        baseline_threads = threads;
        baseline_fds = fds;
      } else {
        if (threads > baseline_threads) {
          Fail("session: %d threads after session %d (%d after the first):%s", threads, sessions,
               baseline_threads, ThreadNames().c_str());
        }
        if (fds > baseline_fds + 2) {
          Fail("session: %d descriptors after session %d (%d after the first)", fds, sessions,
               baseline_fds);
        }
      }
      CheckNoDeletedOpenFiles("session");
    }
  }
  std::fflush(stdout);
  if (saved_stdout >= 0) {
    dup2(saved_stdout, 1);
    close(saved_stdout);
  }
  lmplatform::console::setSink(previous);
  lmplatform::paths::setDocumentsDirectory("");
  lmplatform::paths::setResourceRoot("");
  Note("session: %d sessions in %.1f s; threads %d and descriptors %d after each", sessions,
       seconds, baseline_threads, baseline_fds);
}

bool ParseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](double* out) {
      if (i + 1 >= argc) return false;
      *out = std::atof(argv[++i]);
      return true;
    };
    double v = 0;
    if (arg == "--seconds" && value(&v)) {
      g_options.seconds = v;
    } else if (arg == "--threads" && value(&v)) {
      g_options.threads = static_cast<int>(v);
    } else if (arg == "--reconnect-ms" && value(&v)) {
      g_options.reconnect_ms = static_cast<int>(v);
    } else if (arg == "--stall-ms" && value(&v)) {
      g_options.stall_ms = static_cast<int>(v);
    } else if (arg == "--rss-growth-mb" && value(&v)) {
      g_options.rss_growth_mb = static_cast<int>(v);
    } else if (arg == "--verbose") {
      g_options.verbose = true;
    } else {
      fprintf(stderr,
              "usage: conv_stress [--seconds N] [--threads N] [--reconnect-ms N] [--stall-ms N] "
              "[--rss-growth-mb N] [--verbose]\n");
      return false;
    }
  }
  return g_options.seconds > 0 && g_options.threads > 0;
}

int Run(int argc, char** argv) {
  if (!ParseOptions(argc, argv)) return 2;
  logsdk::Log::SetLogLevel(g_options.verbose ? logsdk::kLogLevelWarning : logsdk::kLogLevelError);
  std::thread watchdog(Watchdog);
  const int baseline_threads = test::BaselineThreadCount();
  const int baseline_fds = OpenDescriptors();
  const long rss_start = RssKb();
  {
    Harness h;
    if (h.debug_dir().empty()) {
      Fail("cannot make the debug folder");
    } else {
      const double total = g_options.seconds;
      Soak(h, total * 0.25);
      Churn(h, total * 0.25, baseline_threads, baseline_fds);
      RandomCalls(h, total * 0.3);
      Note(
          "%d disconnects after a start, %d without exactly one ConversationCompleted; %llu "
          "events",
          h.disconnects(), h.missing_completed(),
          static_cast<unsigned long long>(h.host().events.load()));
    }
    const int threads = test::WaitThreadCount(baseline_threads);
    if (threads > baseline_threads) {
      Fail("%d threads at the end (%d at the start)", threads, baseline_threads);
    }
    CheckNoDeletedOpenFiles("end");
  }
  const int fds = OpenDescriptors();
  if (fds > baseline_fds + 2)
    Fail("%d descriptors at the end (%d at the start)", fds, baseline_fds);
  // Last, as it starts threads of the process that stay (the platform
  // layer's queues and clock, the HTTP client): it counts from after its
  // first session.
  Sessions(g_options.seconds * 0.2);
  g_watchdog_stop = true;
  watchdog.join();
  Note("resident memory %ld kB at the start, %ld kB at the end; threads %d, descriptors %d",
       rss_start, RssKb(), baseline_threads, fds);
  const size_t failures = FailureCount();
  Note("%s (%zu findings)", failures == 0 ? "passed" : "FAILED", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace convsdk

int main(int argc, char** argv) { return convsdk::Run(argc, argv); }
