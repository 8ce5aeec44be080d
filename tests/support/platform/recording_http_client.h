// An HTTP client for unit tests: records every request and answers when the
// test says so.
//
//   auto http = std::make_shared<lmplatform::RecordingHttpClient>();
//   lmplatform::ScopedHttpClient use(http);
//   ... code under test posts ...
//   EXPECT_EQ(http->requests().at(0).url, "https://auth.example/");
//   http->answer({R"({"data": {...}})", 200, std::nullopt});  // completion runs here
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/http_client.h"

namespace lmplatform {

class RecordingHttpClient : public HttpClient {
 public:
  struct Request {
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    double timeoutSeconds = 0;
  };
  // What a completion receives.
  struct Answer {
    std::optional<std::string> body;
    int32_t status = 200;
    std::optional<std::string> error;
  };

  std::vector<Request> requests() const;
  size_t pendingCount() const;
  // Completes the oldest waiting request with `answer` on the calling
  // thread; false when none waits.
  bool answer(const Answer& answer);

  void post(const std::string& url, const Headers& headers, const std::optional<std::string>& body,
            double timeoutSeconds, Completion completion) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::deque<Completion> pending_;
};

}  // namespace lmplatform
