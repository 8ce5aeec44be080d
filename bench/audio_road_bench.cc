// Baselines of the audio road and the agent-event road of the conversation
// core, measured on a connected Conversation (no network: the agent's
// messages are handed in with GetResponse).
//
//   BM_MicFrameThroughRoad: one 20 ms microphone frame (640 bytes at 16 kHz)
//     from SendAudioData to the last UserBinary event it yields (engine,
//     audio process thread, framing, echo canceller and its worker), and
//     allocs_per_frame, the heap allocations of every thread of the program
//     from the call to that event (the benchmark fails when it is not 0).
//   BM_GetResponseToEventCallback: one agent message from GetResponse to the
//     host's event callback (engine thread, dialog policy pipeline).
//
// Both report the measured latency as manual time per iteration.

#include <benchmark/benchmark.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/counting_allocator.h"
#include "core/conv_types.h"
#include "core/conversation.h"
#include "core/event/conv_event.h"
#include "core/runtime/log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMicFrameBytes = 640;  // 20 ms at 16 kHz, 16-bit mono

// The echo canceller's workspace: the build's resources folder, which holds
// the echo-suppression model "mindaes.bin".
std::string Workspace() { return CONVSDK_RESOURCES_DIR; }

std::string Config() {
  Json::Value root;
  root["mode"] = "duplex";
  root["log_level"] = "error";
  root["save_log"] = false;
  root["save_wav"] = false;
  root["debug_path"] = "";
  root["channel_select"] = 2;
  root["workspace"] = Workspace();
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, root);
}

std::string AgentMessage(const std::string& name, const std::string& payload) {
  return R"({"header":{"namespace":"Conversation","name":")" + name +
         R"(","request_id":"bench","dialog_id":"bench-dialog"},"payload":)" + payload + "}";
}

// A connected conversation whose agent has said Started and Listening.
class Road {
 public:
  Road() { conv_ = convsdk::Conversation::CreateConversation(&Road::OnEvent, nullptr, this); }
  ~Road() {
    if (conv_ != nullptr) {
      conv_->Disconnect();
      conv_->DestroyConversation();
    }
  }

  bool Start() {
    if (conv_ == nullptr || conv_->Connect(Config().c_str()) != 0) return false;
    conv_->GetResponse(AgentMessage("Started", "{}").c_str());
    conv_->GetResponse(AgentMessage("DialogStateChanged",
                                    R"({"state":"Listening","interruption_policy":"Accept"})")
                           .c_str());
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(5), [&] { return listening_; });
  }

  convsdk::Conversation* conv() { return conv_; }

  // Waits until at least `bytes` of processed audio have arrived in total.
  bool WaitOutput(int64_t bytes, Clock::time_point* last) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ok =
        cond_.wait_for(lock, std::chrono::seconds(5), [&] { return output_bytes_ >= bytes; });
    *last = last_output_;
    return ok;
  }
  int64_t output_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_bytes_;
  }

  // Waits until at least `count` RespondingContent events have arrived.
  bool WaitContent(int64_t count, Clock::time_point* last) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ok =
        cond_.wait_for(lock, std::chrono::seconds(5), [&] { return content_events_ >= count; });
    *last = last_content_;
    return ok;
  }
  int64_t content_events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return content_events_;
  }

 private:
  static void OnEvent(convsdk::ConvEvent* event, void* user) {
    auto* self = static_cast<Road*>(user);
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(self->mutex_);
    switch (event->GetMsgType()) {
      case convsdk::ConvEvent::kUserBinary:
        self->output_bytes_ += event->GetBinaryDataSize();
        self->last_output_ = now;
        break;
      case convsdk::ConvEvent::kRespondingContent:
        ++self->content_events_;
        self->last_content_ = now;
        break;
      case convsdk::ConvEvent::kDialogStateChanged:
        if (event->GetDialogStateChanged() == convsdk::kConvDialogListening) {
          self->listening_ = true;
        }
        break;
      default: break;
    }
    self->cond_.notify_all();
  }

  convsdk::Conversation* conv_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool listening_ = false;
  int64_t output_bytes_ = 0;
  int64_t content_events_ = 0;
  Clock::time_point last_output_;
  Clock::time_point last_content_;
};

void BM_MicFrameThroughRoad(benchmark::State& state) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::kConvLogLevelError);
  Road road;
  if (!road.Start()) {
    state.SkipWithError("conversation did not start");
    return;
  }
  std::vector<int16_t> frame(kMicFrameBytes / 2);
  for (size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<int16_t>(8000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * i / 16000));
  }
  // Warm-up: find out how many output bytes one frame yields.
  const int64_t before = road.output_bytes();
  road.conv()->SendAudioData(reinterpret_cast<const char*>(frame.data()), kMicFrameBytes,
                             convsdk::kEncoderPcm, 0);
  Clock::time_point last;
  if (!road.WaitOutput(before + 1, &last)) {
    state.SkipWithError("no processed audio came back");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int64_t per_frame = road.output_bytes() - before;
  if (per_frame <= 0) {
    state.SkipWithError("no processed audio came back");
    return;
  }
  // A few frames more, so that every buffer on the road has its size.
  for (int k = 0; k < 20; ++k) {
    const int64_t target = road.output_bytes() + per_frame;
    road.conv()->SendAudioData(reinterpret_cast<const char*>(frame.data()), kMicFrameBytes,
                               convsdk::kEncoderPcm, 0);
    road.WaitOutput(target, &last);
  }
  long allocations = 0;
  for (auto _ : state) {
    const int64_t target = road.output_bytes() + per_frame;
    bench_support::StartCountingAllocations();
    const auto start = Clock::now();
    road.conv()->SendAudioData(reinterpret_cast<const char*>(frame.data()), kMicFrameBytes,
                               convsdk::kEncoderPcm, 0);
    const bool ok = road.WaitOutput(target, &last);
    allocations += bench_support::StopCountingAllocations();
    if (!ok) {
      state.SkipWithError("processed audio stopped");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
  }
  state.SetBytesProcessed(state.iterations() * kMicFrameBytes);
  state.counters["out_bytes_per_frame"] = static_cast<double>(per_frame);
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocations) /
      static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  if (allocations != 0) state.SkipWithError("the road allocated memory");
}
BENCHMARK(BM_MicFrameThroughRoad)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_GetResponseToEventCallback(benchmark::State& state) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::kConvLogLevelError);
  Road road;
  if (!road.Start()) {
    state.SkipWithError("conversation did not start");
    return;
  }
  const std::string message =
      AgentMessage("RespondingContent", R"({"text":"a sentence of the agent's reply"})");
  Clock::time_point last;
  for (auto _ : state) {
    const int64_t target = road.content_events() + 1;
    const auto start = Clock::now();
    road.conv()->GetResponse(message.c_str());
    if (!road.WaitContent(target, &last)) {
      state.SkipWithError("event callback not reached");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
  }
}
BENCHMARK(BM_GetResponseToEventCallback)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
