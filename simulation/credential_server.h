// A local HTTP server standing in for the credential service.
//
// It listens on 127.0.0.1 on a port the system picks, records every request
// (method, path, header fields, body) and answers each with the scripted
// answer (status, body, content type, an optional delay):
//
//   convsdk::test::CredentialServer server;
//   server.setAnswer({200, creds.authResponse().toStyledString()});
//   ... post to server.url() ...
//   ASSERT_TRUE(server.waitForRequests(1));
//   EXPECT_EQ(server.requests()[0].method, "POST");
//
// refusedUrl() names a loopback address where nothing listens, for
// connections that are refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace convsdk {
namespace test {

class CredentialServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first field named `name` (names compared without case).
    std::optional<std::string> header(const std::string& name) const;
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // Time before the answer goes out; a stopping server cuts it short.
    std::chrono::milliseconds delay{0};
    // Sent in chunks, without a length announced up front.
    bool chunked = false;
  };

  // Starts listening; running() tells whether that worked.
  CredentialServer();
  explicit CredentialServer(Answer answer);
  // Stops listening and waits for the requests under way.
  ~CredentialServer();
  CredentialServer(const CredentialServer&) = delete;
  CredentialServer& operator=(const CredentialServer&) = delete;

  bool running() const;
  int port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/auth") const;

  // The answer of every later request.
  void setAnswer(Answer answer);
  std::vector<Request> requests() const;
  // Waits (at most `limit`) until `count` requests have arrived.
  bool waitForRequests(size_t count,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const;

  // "http://127.0.0.1:<port>/auth" for a port that was free a moment ago and
  // has no listener.
  static std::string refusedUrl();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace test
}  // namespace convsdk
