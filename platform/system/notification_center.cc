/*
 * Keeps the registrations in one list under a mutex and runs observers from a copy of the matching
 * entries, with the mutex released. That lets an observer register, remove or post from inside its
 * own call. A token finds an entry for removal, and the entry's atomic flag makes a post already
 * under way skip it.
 */
#include "platform/system/notification_center.h"

#include <algorithm>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"

namespace lmplatform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter();  // lives for the whole process
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name,
                                                          const void* sender, Observer observer) {
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->sender = sender;
  entry->observer = std::move(observer);
  std::lock_guard<std::mutex> lock(mutex_);
  entry->token = next_token_++;
  entries_.push_back(entry);
  return entry->token;
}

void NotificationCenter::removeObserver(Token token) {
  std::shared_ptr<Entry> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [token](const std::shared_ptr<Entry>& e) { return e->token == token; });
    if (it == entries_.end()) return;
    removed = *it;
    // A post that copied this entry earlier still holds it after the erase, so only this flag
    // stops the coming call.
    removed->removed = true;
    entries_.erase(it);
  }
  // `removed` (and what its observer captured) is released outside the lock.
}

void NotificationCenter::post(const std::string& name, const void* sender) {
  // An observer added while the post runs is not in this copy and is first called by the next
  // post.
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_) {
      if (e->name == name && (e->sender == nullptr || e->sender == sender)) {
        matching.push_back(e);
      }
    }
  }
  const Notification notification{name, sender};
  for (const auto& e : matching) {
    if (!e->removed && e->observer) e->observer(notification);
  }
}

void NotificationCenter::postOnMainQueue(const std::string& name, const void* sender) {
  if (isMainThread()) {
    post(name, sender);
    return;
  }
  mainQueue()->async([this, name, sender] { post(name, sender); });
}

}  // namespace lmplatform
