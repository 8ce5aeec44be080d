// A notification centre: observers register for a notification name (and
// optionally one sender) and are called synchronously, on the posting thread,
// in the order they registered.
//
// The application's lifecycle notifications are posted under the three names
// below. postOnMainQueue() posts from the main queue, as the system does for
// these notifications.
//
//   auto token = lmplatform::NotificationCenter::defaultCenter().addObserver(
//       lmplatform::kApplicationWillResignActive, nullptr,
//       [](const lmplatform::Notification&) { pause(); });
//   ...
//   lmplatform::NotificationCenter::defaultCenter().removeObserver(token);
//
// An observer removed (by itself or by another observer) during a post is not
// called for the rest of that post. removeObserver() does not wait for a call
// already running on another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lmplatform {

inline constexpr const char* kApplicationDidBecomeActive = "ApplicationDidBecomeActive";
inline constexpr const char* kApplicationWillResignActive = "ApplicationWillResignActive";
inline constexpr const char* kApplicationDidReceiveMemoryWarning =
    "ApplicationDidReceiveMemoryWarning";

struct Notification {
  std::string name;
  const void* sender = nullptr;
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = uint64_t;

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process-wide centre.
  static NotificationCenter& defaultCenter();

  // Registers `observer` for `name`; a null `sender` means from any sender.
  // Returns a token for removeObserver() (never 0).
  Token addObserver(const std::string& name, const void* sender, Observer observer);
  // Removes one registration; unknown tokens and 0 are ignored.
  void removeObserver(Token token);
  // Calls every observer registered for `name` whose sender matches.
  void post(const std::string& name, const void* sender = nullptr);
  // Posts on the main queue: at once when called there, else queued (the
  // centre must outlive the queued post; the default centre always does).
  void postOnMainQueue(const std::string& name, const void* sender = nullptr);

 private:
  struct Entry {
    Token token;
    std::string name;
    const void* sender;
    Observer observer;
    std::atomic<bool> removed{false};
  };

  std::mutex mutex_;
  Token next_token_ = 1;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace lmplatform
