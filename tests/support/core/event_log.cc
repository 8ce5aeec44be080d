/*
 * Callbacks append events to one mutex-guarded vector and wake waiters, while readers get their
 * own vectors that stay valid as more events arrive. OfType and EntriesOfType match the plain
 * message type, but Count and WaitFor match the kind, which for an RTCMessage is its sub type.
 */
#include "tests/support/core/event_log.h"

namespace convsdk {
namespace test {

int LoggedEvent::kind() const {
  return event.GetMsgType() == ConvEvent::kRTCMessage ? event.GetSubMsgType() : event.GetMsgType();
}

void EventLog::OnEvent(ConvEvent* event, void* log) {
  if (event != nullptr && log != nullptr) static_cast<EventLog*>(log)->Add(*event, log);
}

void EventLog::OnEventShared(ConvEvent* event, void* user_data) {
  if (event != nullptr) Shared().Add(*event, user_data);
}

EventLog& EventLog::Shared() {
  static EventLog* log = new EventLog();  // outlives every thread that reports
  return *log;
}

void EventLog::Add(const ConvEvent& event, void* user_data) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back({event, user_data});
  cond_.notify_all();
}

std::vector<LoggedEvent> EventLog::Entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

std::vector<ConvEvent> EventLog::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ConvEvent> out;
  for (const LoggedEvent& e : entries_) out.push_back(e.event);
  return out;
}

std::vector<ConvEvent> EventLog::OfType(int type) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ConvEvent> out;
  for (const LoggedEvent& e : entries_) {
    if (e.event.GetMsgType() == type) out.push_back(e.event);
  }
  return out;
}

std::vector<LoggedEvent> EventLog::EntriesOfType(int type) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LoggedEvent> out;
  for (const LoggedEvent& e : entries_) {
    if (e.type() == type) out.push_back(e);
  }
  return out;
}

// The caller must already hold mutex_. Locking here would deadlock, because Count and WaitFor's
// predicate call this with that non-recursive mutex held.
int EventLog::CountLocked(int kind) {
  int n = 0;
  for (const LoggedEvent& e : entries_) n += e.kind() == kind;
  return n;
}

int EventLog::Count(int kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  return CountLocked(kind);
}

bool EventLog::WaitFor(int kind, int count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The whole log is counted, so events that arrived before the call can satisfy it at once. With
  // one match already logged, a count of 2 needs one more, or two more after Clear.
  return cond_.wait_for(lock, limit, [&] { return CountLocked(kind) >= count; });
}

std::vector<ConvEvent> EventLog::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copying and clearing under one lock keeps an event that arrives in between from being lost.
  std::vector<ConvEvent> out;
  for (const LoggedEvent& e : entries_) out.push_back(e.event);
  entries_.clear();
  return out;
}

void EventLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

}  // namespace test
}  // namespace convsdk
