/*
 * Runs the libcurl client against a CredentialServer, and checks the URL text rules on their own.
 * Each client test gives the server a canned answer, posts to it and gathers the completions in a
 * Results object, which the client's worker thread fills while the test thread waits on it. The
 * assertions then look at what the caller was handed and, in some tests, at what the server
 * recorded. Results are stored in the order the exchanges end, so a test that needs a fixed order
 * waits between its posts.
 */
#include "platform/net/curl_http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/http_client.h"
#include "simulation/credential_server.h"

namespace {

using convsdk::test::CredentialServer;
using lmplatform::CurlHttpClient;
using lmplatform::HttpClient;

// What one completion received, and on which thread.
struct Result {
  std::optional<std::string> body;
  // Starts at a value that is neither an HTTP status nor the 0 of a failed request.
  int32_t status = -1;
  std::optional<std::string> error;
  std::thread::id thread;
};

// The callbacks from add() hold a bare pointer to this object, so it must outlive every request
// posted with one.
class Results {
 public:
  HttpClient::Completion add() {
    return [this](std::optional<std::string> body, int32_t status,
                  std::optional<std::string> error) {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back({std::move(body), status, std::move(error), std::this_thread::get_id()});
      // Notifying under the lock keeps the waiter from returning, and destroying this object,
      // before the call is done.
      changed_.notify_all();
    };
  }
  // Waits (bounded) for `n` completions.
  std::vector<Result> wait(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // On expiry this returns what has arrived so far, so callers assert the size before they
    // index. The count is cumulative over the object's life, not per call.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return results_.size() >= n; });
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result> results_;
};

TEST(CurlHttpClientTest, PostsTheGivenFieldsAndBodyAndNothingOfItsOwn) {
  CredentialServer server({200, R"({"ok":true})"});
  ASSERT_TRUE(server.running());
  auto client = CurlHttpClient::create();
  Results results;
  client->post(server.url("/auth?x=1"), {{"Authorization", "Bearer abc"}, {"X-App", "demo"}},
               std::string(R"({"a":"b"})"), 60.0, results.add());
  // A body well past the size at which libcurl would wait for a
  // "100 Continue", and a request without a body.
  const std::string large(100000, 'x');
  client->post(server.url(), {{"Content-Type", "text/plain"}}, large, 60.0, results.add());
  client->post(server.url(), {}, std::nullopt, 60.0, results.add());

  const std::vector<Result> got = results.wait(3);
  ASSERT_EQ(got.size(), 3u);
  for (const Result& r : got) {
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::optional<std::string>(R"({"ok":true})"));
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::multiset<std::string> bodies;
  // The three requests run side by side and may arrive in any order, so each is recognised by its
  // body.
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Expect"), std::nullopt);
    bodies.insert(r.body);
    if (r.body == R"({"a":"b"})") {
      EXPECT_EQ(r.path, "/auth");
      EXPECT_EQ(r.header("Authorization"), std::optional<std::string>("Bearer abc"));
      EXPECT_EQ(r.header("X-App"), std::optional<std::string>("demo"));
      EXPECT_EQ(r.header("Content-Type"), std::nullopt);
    } else if (r.body == large) {
      EXPECT_EQ(r.header("Content-Type"), std::optional<std::string>("text/plain"));
    } else {
      // The bodiless post must still announce a length of zero.
      EXPECT_EQ(r.header("Content-Length"), std::optional<std::string>("0"));
    }
  }
  // Proves that each body arrived exactly once, so the last branch above can only have seen the
  // empty one.
  EXPECT_EQ(bodies, (std::multiset<std::string>{"", large, R"({"a":"b"})"}));
}

TEST(CurlHttpClientTest, EveryCompletionRunsOnTheOneWorkerThread) {
  CredentialServer server({500, "oops", "text/plain"});
  ASSERT_TRUE(server.running());
  auto client = CurlHttpClient::create();
  Results results;
  for (int i = 0; i < 4; ++i) client->post(server.url(), {}, std::nullopt, 60.0, results.add());
  // A refused request must report through the worker thread too, not from inside post().
  client->post("ftp://127.0.0.1/x", {}, std::nullopt, 60.0, results.add());
  const std::vector<Result> got = results.wait(5);
  ASSERT_EQ(got.size(), 5u);
  for (const Result& r : got) {
    EXPECT_EQ(r.thread, got[0].thread);
    EXPECT_NE(r.thread, std::this_thread::get_id());
  }
  // Any status with a body is an answer.
  EXPECT_EQ(got[4].body, std::optional<std::string>("oops"));
  // Index 4 is the last completion to end, which is a server answer as long as the ftp refusal has
  // ended before it.
  EXPECT_EQ(got[4].status, 500);
}

// Requests that fail: the completion has an error and no body, and nothing
// reaches the server for a request that is refused before it is sent.
TEST(CurlHttpClientTest, FailuresComeBackAsErrors) {
  CredentialServer server({200, "{}"});
  ASSERT_TRUE(server.running());
  struct Case {
    std::string name;
    std::string url;
    HttpClient::Headers headers;
    double timeout;
    std::string error;  // a part of the error text; empty: any
  };
  // Apart from the first case, which needs a failed connection, the client must refuse each of
  // these before sending. Schemes and header fields are checked by the text of the error.
  const std::vector<Case> cases = {
      {"refused", CredentialServer::refusedUrl(), {}, 60, ""},
      {"other scheme",
       "ftp://127.0.0.1:" + std::to_string(server.port()) + "/",
       {},
       60,
       "unsupported URL"},
      {"file", "file:///etc/hostname", {}, 60, "unsupported URL"},
      {"no scheme",
       "127.0.0.1:" + std::to_string(server.port()) + "/auth",
       {},
       60,
       "unsupported URL"},
      {"empty", "", {}, 60, "unsupported URL"},
      {"line break in a value", server.url(), {{"X-A", "1\r\nX-B: 2"}}, 60, "invalid header"},
      {"blank in a name", server.url(), {{"X A", "1"}}, 60, "invalid header"},
      {"no time-out", server.url(), {}, 0, "invalid time-out"},
  };
  auto client = CurlHttpClient::create();
  for (const Case& c : cases) {
    // A fresh collector for each case, so got[0] belongs to the case being checked.
    Results results;
    client->post(c.url, c.headers, std::string("secret-body"), c.timeout, results.add());
    const std::vector<Result> got = results.wait(1);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].body, std::nullopt) << c.name;
    EXPECT_EQ(got[0].status, 0) << c.name;
    ASSERT_TRUE(got[0].error.has_value()) << c.name;
    // find() with an empty text gives 0, so a case without an expected part accepts any error.
    EXPECT_NE(got[0].error->find(c.error), std::string::npos) << c.name << ": " << *got[0].error;
    EXPECT_EQ(got[0].error->find("secret-body"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(server.requests().empty());
}

// With a length announced and without one (chunks), past the cap and at it.
TEST(CurlHttpClientTest, AnAnswerOverTheSizeCapIsAnError) {
  CredentialServer server;
  ASSERT_TRUE(server.running());
  CurlHttpClient::Options options;
  options.maxResponseBytes = 4096;
  auto client = CurlHttpClient::create(options);
  for (bool chunked : {false, true}) {
    Results results;
    server.setAnswer({200, std::string(5000, 'a'), "text/plain", {}, chunked});
    client->post(server.url(), {}, std::nullopt, 60.0, results.add());
    // The first exchange must end before the server's answer is replaced; this also fixes which
    // result is got[0].
    ASSERT_EQ(results.wait(1).size(), 1u);
    server.setAnswer({200, std::string(4096, 'a'), "text/plain", {}, chunked});
    client->post(server.url(), {}, std::nullopt, 60.0, results.add());
    const std::vector<Result> got = results.wait(2);
    ASSERT_EQ(got.size(), 2u);
    // The cap is inclusive: with 4096 allowed, 5000 bytes fail and exactly 4096 pass.
    EXPECT_EQ(got[0].error, std::optional<std::string>("response larger than 4096 bytes"))
        << chunked;
    EXPECT_EQ(got[0].body, std::nullopt);
    EXPECT_EQ(got[1].error, std::nullopt) << chunked;
    ASSERT_TRUE(got[1].body.has_value());
    EXPECT_EQ(got[1].body->size(), 4096u);
  }
}

// The time-out covers the whole exchange, also a server that accepted the
// request and keeps the answer back; and a released client cancels what is
// under way instead of dropping it.
TEST(CurlHttpClientTest, SlowAnswersTimeOutAndReleaseCancels) {
  // The answer is held back for 10 s, far past the 0.2 s time-out below but within the 20 s that
  // wait() allows.
  CredentialServer server({200, "{}", "application/json", std::chrono::milliseconds(10000)});
  ASSERT_TRUE(server.running());
  // Declared before the client so that it is destroyed after it: releasing a client completes
  // pending requests, which write here.
  Results results;
  auto client = CurlHttpClient::create();
  client->post(server.url(), {}, std::nullopt, 0.2, results.add());
  std::vector<Result> got = results.wait(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].error.has_value());
  // Leaves out the first letter so that either capitalisation matches.
  EXPECT_NE(got[0].error->find("imed out"), std::string::npos) << *got[0].error;
  EXPECT_EQ(got[0].body, std::nullopt);

  client->post(server.url(), {}, std::nullopt, 60.0, results.add());
  // Counts the timed-out request as well, so 2 means the second one has reached the server and is
  // under way when the client is released.
  ASSERT_TRUE(server.waitForRequests(2));
  client.reset();
  got = results.wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].error, std::optional<std::string>("cancelled"));
}

TEST(HttpClientTest, UrlTexts) {
  for (const char* good : {"https://a.example/x?y=1#z", "http://127.0.0.1:8080/auth", "path/only",
                           "mailto:x", "http://a/%41"}) {
    EXPECT_TRUE(lmplatform::isValidUrl(good)) << good;
  }
  // The escape cases are one cut short, where "%4" ends the text with a single digit, and one with
  // digits that are not hexadecimal. The last text holds bytes outside ASCII, which have to be
  // escaped.
  for (const char* bad :
       {"", "http://a b/", "http://a/%4", "http://a/%zz", "http://a/\n", "http://a/\xc3\xa9"}) {
    EXPECT_FALSE(lmplatform::isValidUrl(bad)) << bad;
  }
}

}  // namespace
