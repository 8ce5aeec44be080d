// Collects the events a host receives, from whichever thread they arrive
// on, and lets a test wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/event/conv_event.h"

namespace convsdk {
namespace test {

struct LoggedEvent {
  ConvEvent event;
  void* user_data = nullptr;
  // The type, or the request's sub type for an RTCMessage.
  int kind() const;
  int type() const { return event.GetMsgType(); }
  int status() const { return event.GetStatusCode(); }
  std::string error() const { return event.GetErrorMessage(); }
};

class EventLog {
 public:
  // An event callback whose user data is the EventLog.
  static void OnEvent(ConvEvent* event, void* log);
  // An event callback that records into Shared(), keeping the user data
  // (for hosts whose user data is not the log).
  static void OnEventShared(ConvEvent* event, void* user_data);
  static EventLog& Shared();

  void Add(const ConvEvent& event, void* user_data);
  std::vector<LoggedEvent> Entries();
  std::vector<ConvEvent> Events();
  std::vector<ConvEvent> OfType(int type);
  std::vector<LoggedEvent> EntriesOfType(int type);
  // Events of `kind` (LoggedEvent::kind) so far.
  int Count(int kind);
  // Waits until `kind` has been seen `count` times in all; false after
  // `limit`.
  bool WaitFor(int kind, int count = 1,
               std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
  // The events so far, emptying the log.
  std::vector<ConvEvent> Take();
  void Clear();

 private:
  int CountLocked(int kind);

  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<LoggedEvent> entries_;
};

}  // namespace test
}  // namespace convsdk
