// Shared pieces of the engine and entry-object lifecycle tests.
#pragma once

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_engine.h"
#include "core/event/conv_event.h"

namespace convsdk {
namespace spine_test {

// An echo canceller that accepts everything and produces nothing.
class NullAec : public AecPort {
 public:
  int Create(const std::string&, bool, int, int, int, int, AecOutputCallback, void*, bool,
             const std::string&, const std::string&, const std::string&) override {
    return 0;
  }
  int UpdateAudio(const char*, const char*, int64_t, int64_t, int, int) override { return 0; }
  void PlayerStart() override {}
  void PlayerStop() override {}
  void Reset(bool) override {}
  void UpdateSessionIdForDebug(const std::string&) override {}
  int AecApplyScale(int) override { return 0; }
};

inline void UseNullAec() {
  AudioEngine::SetAecFactory([] { return std::unique_ptr<AecPort>(new NullAec()); });
}

// What the host saw of one event.
struct SeenEvent {
  int type = -1;
  int status = 0;
  std::string error;
  void* user_data = nullptr;
};

// Collects the events delivered to the host callback.
class EventRecorder {
 public:
  static void OnEvent(ConvEvent* event, void* user_data) { Instance().Add(event, user_data); }
  static EventRecorder& Instance() {
    static EventRecorder recorder;
    return recorder;
  }
  void Add(ConvEvent* event, void* user_data) {
    std::lock_guard<std::mutex> lock(mutex_);
    SeenEvent seen;
    seen.type = event->GetMsgType();
    seen.status = event->GetStatusCode();
    seen.error = event->GetErrorMessage();
    seen.user_data = user_data;
    events_.push_back(seen);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  std::vector<SeenEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<SeenEvent> OfType(int type) {
    std::vector<SeenEvent> out;
    for (const SeenEvent& e : Events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<SeenEvent> events_;
};

// Threads of this process.
inline int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// The thread count to come back to. A first thread is created and joined so
// that helper threads a runtime starts with the first thread (the thread
// sanitizer's background thread) are counted in.
inline int BaselineThreadCount() {
  std::thread([] {}).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ThreadCount();
}

// Waits (bounded) until the thread count drops to `expected`; returns the
// last count seen. Threads end just after they signal their join.
inline int WaitThreadCount(int expected) {
  int count = ThreadCount();
  for (int i = 0; i < 2000 && count > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = ThreadCount();
  }
  return count;
}

// A gate a command hook can block on until the test opens it.
class Gate {
 public:
  void WaitOpen() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    cond_.notify_all();
    cond_.wait(lock, [this] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool entered_ = false;
  bool open_ = false;
};

// The smallest configuration: duplex mode, no debug output.
constexpr const char* kConfigJson = "{}";

}  // namespace spine_test
}  // namespace convsdk
