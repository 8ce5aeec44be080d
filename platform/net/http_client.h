// HTTP requests of the platform layer: one operation, a POST whose answer
// comes back through a completion.
//
//   lmplatform::sharedHttpClient()->post(
//       "https://credentials.example/auth", {{"Authorization", "Bearer x"}}, body, 60.0,
//       [](std::optional<std::string> body, int32_t status, std::optional<std::string> error) {
//         ...
//       });
//
// The completion runs exactly once, never on the caller's thread before
// post() returns (for the libcurl client: always on its one worker thread).
// It gets the response body when a response arrived (also for statuses such
// as 404 or 500, and an empty text for an empty body), the HTTP status (0 when
// there was no response) and, instead of a body, a text describing why the
// request failed (no connection, time-out, a URL that is not http or https, a
// response too large, ...). Error texts never contain header values or the
// request body.
//
// The process has one shared client (the libcurl client unless replaced), as
// an application has one shared URL session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lmplatform {

class HttpClient {
 public:
  // Header fields in the order they are sent; names as given.
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using Completion = std::function<void(std::optional<std::string> body, int32_t status,
                                        std::optional<std::string> error)>;

  virtual ~HttpClient() = default;

  // Sends a POST to `url` with `headers` and `body` (none: an empty body).
  // `timeoutSeconds` bounds the whole exchange (see the implementation).
  virtual void post(const std::string& url, const Headers& headers,
                    const std::optional<std::string>& body, double timeoutSeconds,
                    Completion completion) = 0;
};

// The shared client: the libcurl client (made on first use, never released)
// unless one was installed. Thread-safe.
std::shared_ptr<HttpClient> sharedHttpClient();
// Installs a shared client; nullptr restores the libcurl client.
void setSharedHttpClient(std::shared_ptr<HttpClient> client);

// Installs a shared client for the object's lifetime.
class ScopedHttpClient {
 public:
  explicit ScopedHttpClient(std::shared_ptr<HttpClient> client);
  ~ScopedHttpClient();
  ScopedHttpClient(const ScopedHttpClient&) = delete;
  ScopedHttpClient& operator=(const ScopedHttpClient&) = delete;

 private:
  std::shared_ptr<HttpClient> previous_;
};

// Whether `text` can be read as a URL (absolute or relative): not empty, and
// made only of the characters a URL may hold literally, with every "%"
// followed by two hexadecimal digits. Whether a client can fetch it is a
// separate question ("mailto:x" and "path/only" are URLs, neither is fetched).
bool isValidUrl(const std::string& text);

}  // namespace lmplatform
