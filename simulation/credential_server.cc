/*
 * Runs an HTTP server on a loopback port, in a thread of its own, for tests. The constructor sends
 * GET, POST, PUT, DELETE and PATCH requests for any path to State::handle(), binds a port and
 * waits for the accept loop to start. handle() records the request and copies the current answer
 * in one locked step, then replies after the answer's delay. The same condition variable wakes
 * tests waiting for requests and handlers waiting out a delay.
 */
#include "simulation/credential_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

// The server library is not built with the thread sanitizer, which then
// cannot see how its own threads hand requests to each other; its reports
// about the library's inside are not about this code.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n"
         "race:libcpp-httplib.so\n";
}

namespace convsdk {
namespace test {

namespace {

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower() is undefined for negative values other than EOF, and a plain char above 127
    // may be negative, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

struct CredentialServer::State {
  httplib::Server server;
  std::thread thread;
  int port = -1;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Answer answer;
  std::vector<Request> requests;
  bool stopping = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    Request seen;
    seen.method = req.method;
    seen.path = req.path;
    seen.body = req.body;
    for (const auto& field : req.headers) {
      // The server's own notes about the peer are not header fields.
      if (field.first == "REMOTE_ADDR" || field.first == "REMOTE_PORT" ||
          field.first == "LOCAL_ADDR" || field.first == "LOCAL_PORT")
        continue;
      seen.headers.emplace_back(field.first, field.second);
    }
    Answer reply;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Recorded before the delay, so waitForRequests() can return while the client still waits
      // for its answer.
      requests.push_back(std::move(seen));
      // A copy, so a setAnswer() during the delay affects only later requests.
      reply = answer;
      changed.notify_all();
      // The wait gives up the mutex, so other requests are handled meanwhile. The predicate keeps
      // their notifications from ending this delay early. When the server stops, the reply still
      // goes out, only sooner.
      changed.wait_for(lock, reply.delay, [this] { return stopping; });
    }
    res.status = reply.status;
    if (!reply.chunked) {
      res.set_content(reply.body, reply.contentType.c_str());
      return;
    }
    // The provider runs after handle() has returned, so it has to share ownership of the body.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    res.set_chunked_content_provider(
        reply.contentType, [body](size_t offset, httplib::DataSink& sink) {
          // A body of 2500 bytes goes out as 1000, 1000 and 500, and the last piece also ends the
          // stream. For an empty body n is 0 and the stream ends at once.
          const size_t n = std::min<size_t>(1000, body->size() - offset);
          if (n > 0) sink.write(body->data() + offset, n);
          if (offset + n >= body->size()) sink.done();
          return true;
        });
  }
};

std::optional<std::string> CredentialServer::Request::header(const std::string& name) const {
  for (const auto& field : headers) {
    if (sameName(field.first, name)) return field.second;
  }
  return std::nullopt;
}

CredentialServer::CredentialServer() : CredentialServer(Answer()) {}

CredentialServer::CredentialServer(Answer answer) : state_(std::make_shared<State>()) {
  state_->answer = std::move(answer);
  // A plain pointer, because a shared one would make the state own itself through its server's
  // handlers. The destructor joins the thread before it lets go of the state.
  State* s = state_.get();
  const httplib::Server::Handler handler = [s](const httplib::Request& req,
                                               httplib::Response& res) { s->handle(req, res); };
  s->server.Get(".*", handler);
  s->server.Post(".*", handler);
  s->server.Put(".*", handler);
  s->server.Delete(".*", handler);
  s->server.Patch(".*", handler);
  // One request per connection, so no idle connection holds the server's
  // stop back.
  s->server.set_keep_alive_max_count(1);
  s->port = s->server.bind_to_any_port("127.0.0.1");
  // Without a port no thread is started; running() then reports false and the destructor has
  // nothing to join.
  if (s->port <= 0) return;
  s->thread = std::thread([s] { s->server.listen_after_bind(); });
  // stop() only reaches a server whose loop runs.
  for (int i = 0; i < 5000 && !s->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

CredentialServer::~CredentialServer() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Set under the mutex, so a handler about to wait cannot check the flag too early and then
    // miss the notification.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // The delays are cut short first, since the join below lasts until the handlers under way have
  // finished.
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

bool CredentialServer::running() const { return state_->port > 0 && state_->server.is_running(); }

int CredentialServer::port() const { return state_->port; }

std::string CredentialServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + path;
}

void CredentialServer::setAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->answer = std::move(answer);
}

std::vector<CredentialServer::Request> CredentialServer::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

bool CredentialServer::waitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // Counts requests since the server started, not since the last call; a count of 0 is met at
  // once.
  return state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
}

std::string CredentialServer::refusedUrl() {
  int port = 0;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname() then tells which port it was. If a step fails,
    // the returned address keeps port 0.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    close(fd);  // never listened: connections to the port are refused
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/auth";
}

}  // namespace test
}  // namespace convsdk
