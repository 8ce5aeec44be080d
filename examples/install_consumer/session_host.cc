// A host of the session object that sees nothing but the installed public
// headers. It brings the two services an application plugs in itself: an
// HTTP client that answers the credential request, and an RTC engine (the
// interface of platform/rtc) that joins at once and answers the readiness
// probe as an agent in the channel would. The host starts a session, waits
// until the agent is ready and the core has sent its first dialog request
// through the channel, exits and waits for the leave.
//
// Usage: session_host <resource root> <folder>   (the resource root holds
//        "LmResources"; the folder receives the Documents and tmp folders)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Source/LMVideoChat.h"
#include "platform/net/http_client.h"
#include "platform/rtc/rtc_engine.h"
#include "platform/system/paths.h"

namespace {

using lmplatform::RtcAudioFrame;
using lmplatform::RtcDataChannelMsg;

// One thread that runs tasks in order: the services' own thread.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    post(nullptr);
    thread_.join();
  }
  void post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    cond_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!task) return;
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

// What the host saw, with a bounded wait for it.
struct Seen {
  std::mutex mutex;
  std::condition_variable cond;
  bool credentials = false, joined = false, ready = false, request = false;
  int leaves = 0;  // the wrapper also leaves once before it joins

  void set(bool Seen::*flag) {
    std::lock_guard<std::mutex> lock(mutex);
    this->*flag = true;
    cond.notify_all();
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mutex);
    ++leaves;
    cond.notify_all();
  }
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(20), done);
  }
};

// The credential service: every POST gets the channel's credentials.
class Credentials : public lmplatform::HttpClient {
 public:
  Credentials(Worker* worker, Seen* seen) : worker_(worker), seen_(seen) {}
  void post(const std::string&, const Headers&, const std::optional<std::string>&, double,
            Completion completion) override {
    seen_->set(&Seen::credentials);
    worker_->post([completion] {
      completion(std::string(R"({"data":{"appId":"host-app","channel":"host-channel",)"
                             R"("userIdClient":"host-user","timestamp":1,"token":"t"},)"
                             R"("userIdAvatar":"host-agent"})"),
                 200, std::nullopt);
    });
  }

 private:
  Worker* const worker_;
  Seen* const seen_;
};

// An RTC engine whose channel holds an agent that only answers "IsReady".
class Engine : public lmplatform::RtcEngine, public std::enable_shared_from_this<Engine> {
 public:
  Engine(Worker* worker, Seen* seen) : worker_(worker), seen_(seen) {}
  void setDelegate(std::weak_ptr<lmplatform::RtcEngineDelegate> delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
  }

  void joinChannel(const lmplatform::RtcAuthInfo& auth, const std::string&,
                   lmplatform::RtcJoinResultHandler onResult) override {
    const std::string channel = auth.channelId(), user = auth.userId();
    worker_->post([self = shared_from_this(), onResult, channel, user] {
      self->seen_->set(&Seen::joined);
      onResult(0, channel, user, 1);
    });
  }
  int32_t leaveChannel() override {
    seen_->leave();
    return 0;
  }
  int32_t sendDataChannelMessage(const RtcDataChannelMsg& msg) override {
    const std::string text(msg.data.begin(), msg.data.end());
    if (text.find("\"IsReady\"") != std::string::npos) {
      worker_->post([self = shared_from_this()] {
        const std::string ready = R"({"header":{"namespace":"VoiceChat","name":"Ready"}})";
        RtcDataChannelMsg answer;
        answer.type = 2;
        answer.data.assign(ready.begin(), ready.end());
        if (auto d = self->delegate()) d->onDataChannelMessage("host-agent", answer);
      });
    } else if (text.find("\"Start\"") != std::string::npos) {
      seen_->set(&Seen::request);
    }
    return 0;
  }
  int32_t pushExternalAudioStream(int32_t, const RtcAudioFrame&) override { return 0; }
  int32_t addExternalAudioStream(const lmplatform::RtcExternalAudioStreamConfig&) override {
    return 1;
  }

  // The rest changes nothing here.
  void publishLocalAudioStream(bool) override {}
  void publishLocalVideoStream(bool) override {}
  void setDefaultSubscribeAllRemoteAudioStreams(bool) override {}
  void setDefaultSubscribeAllRemoteVideoStreams(bool) override {}
  void muteAllRemoteAudioPlaying(bool) override {}
  void setChannelProfile(int32_t) override {}
  void setAudioProfile(int32_t, int32_t) override {}
  void setAudioOnlyMode(bool) override {}
  void registerAudioFrameObserver(std::weak_ptr<lmplatform::RtcAudioFrameDelegate>) override {}
  void enableAudioFrameObserver(
      bool, int32_t, const std::optional<lmplatform::RtcAudioFrameObserverConfig>&) override {}
  void setParameter(const std::string&) override {}
  void setLogLevel(int32_t) override {}
  void enableAudioVolumeIndication(int32_t, int32_t, int32_t) override {}
  void subscribeRemoteMediaStream(const std::string&, int32_t, bool, bool) override {}
  void setRemoteViewConfig(const std::optional<lmplatform::RtcVideoCanvas>&, const std::string&,
                           int32_t) override {}
  void muteLocalMic(bool, int32_t) override {}
  void setPlayoutVolume(int32_t) override {}

 private:
  std::shared_ptr<lmplatform::RtcEngineDelegate> delegate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_.lock();
  }

  Worker* const worker_;
  Seen* const seen_;
  std::mutex mutex_;
  std::weak_ptr<lmplatform::RtcEngineDelegate> delegate_;
};

class EngineFactory : public lmplatform::RtcEngineFactory {
 public:
  explicit EngineFactory(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::string sdkVersion() override { return "session-host-1"; }
  std::shared_ptr<lmplatform::RtcEngine> sharedInstance(
      std::weak_ptr<lmplatform::RtcEngineDelegate> delegate, const std::string&) override {
    engine_->setDelegate(std::move(delegate));
    return engine_;
  }
  void setLogDirPath(const std::string&) override {}
  void destroy() override {}

 private:
  const std::shared_ptr<Engine> engine_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <resource root> <folder>\n", argv[0]);
    return 2;
  }
  lmplatform::paths::setResourceRoot(argv[1]);
  lmplatform::paths::setDocumentsDirectory(std::string(argv[2]) + "/Documents");
  lmplatform::paths::setTemporaryDirectory(std::string(argv[2]) + "/tmp");

  Seen seen;
  bool ok = false;
  {
    Worker worker;
    auto engine = std::make_shared<Engine>(&worker, &seen);
    lmplatform::ScopedRtcEngineFactory useEngine(std::make_shared<EngineFactory>(engine));
    lmplatform::ScopedHttpClient useHttp(std::make_shared<Credentials>(&worker, &seen));

    LMRTCAuthParams params(LMAvatarType::Avatar, std::nullopt, "voice", "avatar", std::nullopt,
                           std::nullopt, std::nullopt, LMVoiceChatMode::duplex, "host-app",
                           "character", "user", false, true, std::nullopt);
    auto chat = LMVideoChat::create(
        /*enableVolumeDetection=*/false, params,
        LMRequestConfig("http://127.0.0.1/credentials", LMRequestConfig::Headers{}, std::nullopt),
        /*useSystemAEC=*/false);
    chat->setOnReadyToSpeech([&seen] { seen.set(&Seen::ready); });
    chat->start([](bool, const std::optional<LMError>&) {});
    const bool ready = seen.waitFor([&] { return seen.ready; });
    const bool request = ready && seen.waitFor([&] { return seen.request; });
    int leaves = 0;
    {
      std::lock_guard<std::mutex> lock(seen.mutex);
      leaves = seen.leaves;
    }
    chat->exit();  // the leave follows 0.5 s later
    const bool left = seen.waitFor([&] { return seen.leaves > leaves; });
    bool credentials = false, joined = false;
    {
      std::lock_guard<std::mutex> lock(seen.mutex);
      credentials = seen.credentials;
      joined = seen.joined;
    }
    std::printf("session_host: credentials %d, joined %d, ready %d, dialog request %d, left %d\n",
                credentials, joined, ready, request, left);
    ok = credentials && joined && ready && request && left;
    chat.reset();
  }
  return ok ? 0 : 1;
}
