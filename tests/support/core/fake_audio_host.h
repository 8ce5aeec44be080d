// A stand-in for the engine as the audio path sees it: settable gate
// answers and dialog state, events into an EventLog.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "core/audio/audio_host.h"
#include "tests/support/core/event_log.h"

namespace convsdk {
namespace test {

class FakeAudioHost : public AudioPathHost {
 public:
  // What a duplex engine with an echo canceller answers.
  FakeAudioHost() {
    SetAction("SendDataToOutside", 1);
    SetAction("UpdateDataOnlyAec", 1);
  }

  void SetAction(const std::string& action, int32_t answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_[action] = answer;
  }
  void SetDialogId(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    dialog_id_ = id;
  }

  int32_t AudioCheckAction(const std::string& action) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = actions_.find(action);
    return it != actions_.end() ? it->second : 0;
  }
  int32_t AudioDialogState() override { return dialog_state.load(); }
  std::string AudioSessionStateName() override { return "kStateConversationStarted"; }
  std::string AudioDialogId() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return dialog_id_;
  }
  void AudioDeliverEvent(ConvEvent& event) override { events.Add(event, this); }

  std::atomic<int32_t> dialog_state{0};
  EventLog events;

 private:
  std::mutex mutex_;
  std::map<std::string, int32_t> actions_;
  std::string dialog_id_;
};

}  // namespace test
}  // namespace convsdk
