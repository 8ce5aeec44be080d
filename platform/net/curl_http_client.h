// The HTTP client over libcurl.
//
// Requests run side by side on one worker thread of the client (libcurl's
// multi interface), and every completion runs on that thread, in the order
// the exchanges end. What a request may do:
// - only http and https URLs, with an explicit scheme (a scheme-less text is
//   not guessed into http); no redirect is followed (a 3xx answer is handed
//   over like any other);
// - TLS peers are verified (certificate and host name);
// - the time-out bounds the whole exchange, from connecting to the last
//   byte of the answer (a total time-out, not an idle one: a server that
//   trickles its answer cannot hold the request past it);
// - an answer body larger than `maxResponseBytes` ends the request with an
//   error;
// - the request carries the given header fields and no "Expect:
//   100-continue", no "Content-Type" unless given, and the body as given
//   (none: an empty body); header fields whose name is no token or whose
//   value holds a line break or a zero byte are refused (error, nothing
//   sent);
// - libcurl's verbose output is never switched on, and errors name the
//   reason, never header values or the body.
//
// Releasing the client ends the worker: requests still under way complete
// with the error "cancelled" first. A client released from one of its own
// completions ends its worker after that completion.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/net/http_client.h"

namespace lmplatform {

class CurlHttpClient : public HttpClient {
 public:
  struct Options {
    // The largest answer body accepted.
    size_t maxResponseBytes = 1 << 20;
  };

  static std::shared_ptr<CurlHttpClient> create();
  static std::shared_ptr<CurlHttpClient> create(Options options);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // A time-out that is not a positive finite number of seconds (or more
  // than a day) is refused with an error.
  void post(const std::string& url, const Headers& headers, const std::optional<std::string>& body,
            double timeoutSeconds, Completion completion) override;

 private:
  struct Impl;
  explicit CurlHttpClient(Options options);
  std::shared_ptr<Impl> impl_;
};

}  // namespace lmplatform
