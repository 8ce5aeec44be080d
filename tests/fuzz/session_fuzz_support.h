// One session object for the session's libFuzzer targets: LMVideoChat over
// the recording RTC engine and HTTP client, on a virtual clock with manual
// main and global queues, the console captured. The RTC engine records the
// microphone itself, so no recorder or audio device is involved. Made once
// per process and never released (its queues' threads outlive every input).
#pragma once

#include <memory>
#include <string>

#include "Source/LMRTCManager.h"
#include "Source/LMVideoChat.h"
#include "Source/LMVoiceChatDebugger.h"
#include "Source/LMVoiceChatManager.h"
#include "core/runtime/log.h"
#include "platform/console/console.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/net/http_client.h"
#include "platform/system/paths.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/platform/console_capture.h"
#include "tests/support/platform/recording_http_client.h"
#include "tests/support/platform/recording_rtc_engine.h"

namespace fuzz {

struct SessionRig {
  std::shared_ptr<lmplatform::VirtualClock> clock = std::make_shared<lmplatform::VirtualClock>();
  lmplatform::ScopedClock useClock{clock};
  std::shared_ptr<lmplatform::ManualQueue> main = lmplatform::ManualQueue::create("main");
  lmplatform::ScopedMainQueue useMain{main};
  std::shared_ptr<lmplatform::ManualQueue> global = lmplatform::ManualQueue::create("global");
  lmplatform::ScopedGlobalQueue useGlobal{global};
  lmplatform::console::ScopedCapture console;
  // Made anew by renew(): the recording doubles keep what they were given.
  std::shared_ptr<lmplatform::RecordingRtcEngineFactory> factory;
  std::unique_ptr<lmplatform::ScopedRtcEngineFactory> useFactory;
  std::shared_ptr<lmplatform::RecordingHttpClient> http;
  std::unique_ptr<lmplatform::ScopedHttpClient> useHttp;
  std::shared_ptr<LMRTCManager> rtc;
  std::shared_ptr<LMVoiceChatManager> manager;
  std::shared_ptr<LMVideoChat> chat;

  static SessionRig& the() {
    static SessionRig* rig = new SessionRig();
    return *rig;
  }

  lmplatform::RecordingRtcEngine& engine() { return *factory->engine(); }

  // Runs both queues until neither has work, and waits for the manager's
  // queue: what an input allocates is released within it (libFuzzer looks
  // for leaks whenever an input ends with more allocations than releases).
  void run() {
    while (main->drain() + global->drain() > 0) {
    }
    if (manager) manager->runOnConversationQueue(false, [] {});
  }
  // Moves the clock on (every delay of a session ends within it) and runs
  // what came due.
  void settle() {
    clock->advance(LMVideoChat::kJoinTimeout + 1.0);
    run();
  }
  // Every console line printed so far, then none.
  std::vector<std::string> takeLines() {
    std::vector<std::string> lines = console.lines();
    console.clear();
    return lines;
  }
  // No line built from the input may carry a raw control character; a
  // secret must not stand in any line.
  void checkLines(const std::string& secret = "") {
    for (const std::string& line : takeLines()) {
      if (HasControlCharacter(line)) {
        std::fprintf(stderr, "a log line with a raw control character: %s\n", line.c_str());
        std::abort();
      }
      if (!secret.empty() && line.find(secret) != std::string::npos) {
        std::fprintf(stderr, "a console line shows the token: %s\n", line.c_str());
        std::abort();
      }
    }
  }
  // Fresh doubles, RTC wrapper and session (the manager and its queue stay).
  void renew() {
    chat.reset();
    rtc.reset();
    run();
    useFactory.reset();
    useHttp.reset();
    factory = std::make_shared<lmplatform::RecordingRtcEngineFactory>();
    useFactory = std::make_unique<lmplatform::ScopedRtcEngineFactory>(factory);
    http = std::make_shared<lmplatform::RecordingHttpClient>();
    useHttp = std::make_unique<lmplatform::ScopedHttpClient>(http);
    factory->engine()->setJoinAnswer(0);
    rtc = LMRTCManager::create(/*enableVolumeDetection=*/true, /*useSystemAEC=*/true);
    LMRTCAuthParams params(LMAvatarType::Avatar, std::nullopt, "voice", "avatar", std::nullopt,
                           std::nullopt, std::nullopt, LMVoiceChatMode::duplex, "app", "character",
                           "user", false, true, std::nullopt);
    chat = LMVideoChat::create(params,
                               LMRequestConfig("https://auth.example/", std::nullopt, std::nullopt),
                               /*useSystemAEC=*/true, rtc, manager);
    run();
    console.clear();
  }
  // renew() every `every` calls.
  void renewEvery(int every) {
    if (++inputs_ % every == 0) renew();
  }

 private:
  SessionRig() {
    convsdk::logsdk::Log::SetLogLevel(5);
    LMVoiceChatDebugger::shared().setIsCaching(false);
    const char* tmp = std::getenv("TMPDIR");
    lmplatform::paths::setDocumentsDirectory(std::string(tmp != nullptr ? tmp : "/tmp") +
                                             "/convsdk_fuzz_documents");
    manager = LMVoiceChatManager::create("voice", LMVoiceChatMode::duplex, std::nullopt,
                                         LMAudioDataChannelMode::asr, /*useSystemAEC=*/true);
    renew();
  }
  int inputs_ = 0;
};

}  // namespace fuzz
