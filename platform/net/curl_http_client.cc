/*
 * Sends HTTP POST requests with libcurl on one worker thread per client. post() checks the input,
 * prepares a Transfer and queues it; the worker in Impl::run() takes queued transfers, drives them
 * through one multi handle and calls their completions. Requests that fail the checks go the same
 * way, so their errors are reported by the worker and not inside post(). A mutex guards the queue
 * and the stop flag, and curl_multi_wakeup() tells the worker about changes to either. The last
 * part keeps a process-wide client that can be replaced.
 */
#include "platform/net/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/console/console.h"

namespace lmplatform {

namespace {

constexpr const char* kProtocols = "http,https";
constexpr double kLongestTimeoutSeconds = 86400;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// RFC 7230 token characters.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr() also finds the terminating null, so a null character has to be excluded by hand.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// A line break in a value would start a new header field, and a null would cut the line short when
// it goes to libcurl as a C string. An empty value is allowed.
bool validHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool sameName(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if ((static_cast<unsigned char>(a[i]) | 0x20) != (static_cast<unsigned char>(b[i]) | 0x20))
      return false;
  }
  return true;
}

// Whether libcurl reads `url` as an absolute http or https URL, without
// guessing a scheme.
bool fetchable(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  bool ok = false;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
      ok = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
    }
    curl_free(scheme);
  }
  curl_url_cleanup(handle);
  return ok;
}

}  // namespace

// One request from post() to its completion.
struct Transfer {
  ~Transfer() {
    // The easy handle goes first, because it still refers to the header list, which libcurl does
    // not copy.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  static size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    // The response never exceeds `cap`, so the subtraction cannot wrap. With a cap of 10 and 8
    // bytes stored, a block of 3 is refused and one of 2 fits.
    if (bytes > t->cap - t->response.size()) {
      t->tooLarge = true;
      return 0;  // ends the transfer with a write error
    }
    try {
      t->response.append(data, bytes);
    } catch (...) {
      return 0;
    }
    return bytes;
  }

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string requestBody;
  std::string response;
  size_t cap = 0;
  bool tooLarge = false;
  char errors[CURL_ERROR_SIZE] = {0};
  std::optional<std::string> refused;  // set when nothing is sent
  HttpClient::Completion completion;
};

// State shared by the client and its worker. `mutex` guards `incoming` and `stopping`. While the
// worker runs, it alone uses the multi handle, apart from curl_multi_wakeup(), which other threads
// may call.
struct CurlHttpClient::Impl {
  explicit Impl(Options o) : options(o), multi(curl_multi_init()) {}
  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void enqueue(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      incoming.push_back(std::move(t));
    }
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  // Runs the completion, if there is one, and logs what it throws, since an exception leaving the
  // worker thread would end the process.
  static void finish(Transfer& t, std::optional<std::string> body, int32_t status,
                     std::optional<std::string> error) {
    if (!t.completion) return;
    try {
      t.completion(std::move(body), status, std::move(error));
    } catch (const std::exception& e) {
      console::print(std::string("HTTP completion threw: ") + e.what());
    } catch (...) {
      console::print("HTTP completion threw");
    }
  }

  // An HTTP error status such as 404 still counts as success here and comes with its body. When a
  // transfer fails after the headers arrived, the error is passed along with the status already
  // received; without a response the status is 0.
  void done(std::unique_ptr<Transfer> t, CURLcode code) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK) {
      finish(*t, std::move(t->response), static_cast<int32_t>(status), std::nullopt);
      return;
    }
    std::string error;
    if (t->tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
      error = "response larger than " + std::to_string(options.maxResponseBytes) + " bytes";
    } else if (t->errors[0] != '\0') {
      error = t->errors;
    } else {
      error = curl_easy_strerror(code);
    }
    finish(*t, std::nullopt, static_cast<int32_t>(status), std::move(error));
  }

  void run() {
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> arrived;
      bool stop;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Taken in one swap so that completions run without the lock; a completion may call
        // post(), which needs it.
        arrived.swap(incoming);
        stop = stopping;
      }
      for (auto& t : arrived) {
        if (t->refused) {
          finish(*t, std::nullopt, 0, t->refused);
        } else if (stop) {
          finish(*t, std::nullopt, 0, std::string("cancelled"));
        } else if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          finish(*t, std::nullopt, 0, std::string("request could not be started"));
        } else {
          CURL* easy = t->easy;
          active[easy] = std::move(t);
        }
      }
      if (stop) break;

      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        std::unique_ptr<Transfer> t = std::move(it->second);
        active.erase(it);
        // The result is read before the handle is removed, because removal invalidates `msg`.
        // Removal in turn comes before done(), which destroys the easy handle with the Transfer.
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi, t->easy);
        done(std::move(t), code);
      }
      // Waits for socket activity, a wake-up or one second at most. A wake-up sent before this
      // call is kept and makes it return at once, so a request queued meanwhile is not held up.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& entry : active) {
      curl_multi_remove_handle(multi, entry.first);
      finish(*entry.second, std::nullopt, 0, std::string("cancelled"));
    }
    // Collects what was queued after the last swap, so that those requests are also told of the
    // cancellation.
    std::vector<std::unique_ptr<Transfer>> late;
    {
      std::lock_guard<std::mutex> lock(mutex);
      late.swap(incoming);
    }
    for (auto& t : late) finish(*t, std::nullopt, 0, std::string("cancelled"));
  }

  const Options options;
  CURLM* const multi;
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> incoming;
  bool stopping = false;
  std::thread worker;
};

std::shared_ptr<CurlHttpClient> CurlHttpClient::create() { return create(Options()); }

std::shared_ptr<CurlHttpClient> CurlHttpClient::create(Options options) {
  globalInit();
  return std::shared_ptr<CurlHttpClient>(new CurlHttpClient(options));
}

CurlHttpClient::CurlHttpClient(Options options) : impl_(std::make_shared<Impl>(options)) {
  std::shared_ptr<Impl> impl = impl_;
  // The thread holds its own reference to Impl, so the state outlives the client when the
  // destructor detaches the worker.
  impl_->worker = std::thread([impl] {
    if (impl->multi != nullptr) impl->run();
  });
}

CurlHttpClient::~CurlHttpClient() {
  impl_->stop();
  // The last reference may be dropped inside a completion, which runs on the worker, and a thread
  // cannot join itself.
  if (impl_->worker.get_id() == std::this_thread::get_id()) {
    impl_->worker.detach();  // the worker ends after the running completion
  } else {
    impl_->worker.join();
  }
}

void CurlHttpClient::post(const std::string& url, const Headers& headers,
                          const std::optional<std::string>& body, double timeoutSeconds,
                          Completion completion) {
  auto t = std::make_unique<Transfer>();
  t->completion = std::move(completion);
  t->cap = impl_->options.maxResponseBytes;
  t->requestBody = body.value_or(std::string());

  if (impl_->multi == nullptr || (t->easy = curl_easy_init()) == nullptr) {
    t->refused = "HTTP client not available";
  } else if (!fetchable(url)) {
    t->refused = "unsupported URL";
  } else if (!std::isfinite(timeoutSeconds) || timeoutSeconds <= 0 ||
             timeoutSeconds > kLongestTimeoutSeconds) {
    t->refused = "invalid time-out";
  }

  bool hasContentType = false;
  bool hasExpect = false;
  for (const auto& field : headers) {
    if (t->refused) break;
    if (!validHeader(field.first, field.second)) {
      t->refused = "invalid header field";
      break;
    }
    hasContentType = hasContentType || sameName(field.first, "Content-Type");
    hasExpect = hasExpect || sameName(field.first, "Expect");
    // "Name;" sends a field with an empty value ("Name:" would remove it).
    const std::string line =
        field.second.empty() ? field.first + ";" : field.first + ": " + field.second;
    // On failure curl_slist_append() leaves the old list intact, so t->headers keeps it for the
    // destructor to free.
    curl_slist* next = curl_slist_append(t->headers, line.c_str());
    if (next == nullptr) {
      t->refused = "out of memory";
      break;
    }
    t->headers = next;
  }
  // libcurl's own defaults for a POST body are not sent.
  for (const char* line :
       {hasExpect ? nullptr : "Expect:", hasContentType ? nullptr : "Content-Type:"}) {
    if (t->refused || line == nullptr) continue;
    curl_slist* next = curl_slist_append(t->headers, line);
    if (next == nullptr) {
      t->refused = "out of memory";
    } else {
      t->headers = next;
    }
  }

  if (!t->refused) {
    CURL* e = t->easy;
    // libcurl takes 0 as no limit of its own choosing, so a time-out below a millisecond is raised
    // to 1: 0.0004 s would otherwise become 0 ms.
    const long timeoutMs = std::max(1L, static_cast<long>(timeoutSeconds * 1000.0));
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The explicit size lets the body contain null bytes. libcurl keeps only the pointer, so
    // requestBody must not change until the transfer ends; moving the unique_ptr leaves it in
    // place.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->requestBody.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->requestBody.data());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    // Stops early when the server announces a larger size; onData() covers responses that announce
    // none.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->cap));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errors);
  }
  impl_->enqueue(std::move(t));
}

// ---- the shared client ----

namespace {

std::mutex& sharedMutex() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static std::mutex* m = new std::mutex();
  return *m;
}
std::shared_ptr<HttpClient>& installedClient() {
  static auto* client = new std::shared_ptr<HttpClient>();
  return *client;
}

}  // namespace

std::shared_ptr<HttpClient> sharedHttpClient() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  if (installedClient()) return installedClient();
  // Made once and kept for the process's lifetime, like a shared session.
  static auto* fallback = new std::shared_ptr<HttpClient>(CurlHttpClient::create());
  return *fallback;
}

void setSharedHttpClient(std::shared_ptr<HttpClient> client) {
  std::lock_guard<std::mutex> lock(sharedMutex());
  installedClient() = std::move(client);
}

// Swaps the client under one lock and keeps the former one for the destructor to put back. Nested
// scopes have to end in reverse order for the right client to return.
ScopedHttpClient::ScopedHttpClient(std::shared_ptr<HttpClient> client) {
  std::lock_guard<std::mutex> lock(sharedMutex());
  previous_ = installedClient();
  installedClient() = std::move(client);
}

ScopedHttpClient::~ScopedHttpClient() { setSharedHttpClient(std::move(previous_)); }

}  // namespace lmplatform
