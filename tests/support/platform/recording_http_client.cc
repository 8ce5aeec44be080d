/*
 * Each post is recorded and its completion queued; nothing is sent. answer() later takes the
 * completions in posting order.
 */
#include "tests/support/platform/recording_http_client.h"

#include <utility>

namespace lmplatform {

std::vector<RecordingHttpClient::Request> RecordingHttpClient::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t RecordingHttpClient::pendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

bool RecordingHttpClient::answer(const Answer& answer) {
  Completion completion;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) return false;
    completion = std::move(pending_.front());
    pending_.pop_front();
  }
  // Called outside the lock, so the completion may post again or read the requests. An empty
  // completion still uses up its place in the queue.
  if (completion) completion(answer.body, answer.status, answer.error);
  return true;
}

void RecordingHttpClient::post(const std::string& url, const Headers& headers,
                               const std::optional<std::string>& body, double timeoutSeconds,
                               Completion completion) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both lists grow under one lock, so concurrent posts keep the same order in each.
  requests_.push_back(Request{url, headers, body, timeoutSeconds});
  pending_.push_back(std::move(completion));
}

}  // namespace lmplatform
