/*
 * Keeps at most one engine and serialises the host's calls to it with one mutex. Connect parses
 * the JSON configuration, sets up logging, replaces an idle engine with a fresh one, then
 * initialises and connects it. The other engine calls pass through WithEngine, which locks, skips
 * the work when no engine exists and otherwise runs a small lambda on it. The mutex is not
 * recursive, so code running under it must not call a locking public method on the same object.
 */
#include "core/entry/conversation_impl.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "core/conv_types.h"
#include "core/policy/conv_process_policy.h"
#include "core/runtime/log.h"
#include "core/runtime/version_utils.h"

namespace convsdk {

static_assert(static_cast<int32_t>(kConvLogLevelVerbose) == logsdk::kLogLevelVerbose &&
                  static_cast<int32_t>(kConvLogLevelDebug) == logsdk::kLogLevelDebug &&
                  static_cast<int32_t>(kConvLogLevelInfo) == logsdk::kLogLevelInfo &&
                  static_cast<int32_t>(kConvLogLevelWarning) == logsdk::kLogLevelWarning &&
                  static_cast<int32_t>(kConvLogLevelError) == logsdk::kLogLevelError,
              "the host's log levels and the logger's are one numbering");

namespace {

constexpr const char* kTag = "ConversationImpl";

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ConversationImpl::ConversationImpl(EventCallback event_callback, LogCallback log_callback,
                                   void* user_data)
    : event_callback_(event_callback), log_callback_(log_callback), user_data_(user_data) {
  if (log_callback_ != nullptr) {
    CONV_LOGD(kTag, "init event track of logsys.");
    logsdk::Log::InitEventTrackLog(log_callback_, logsdk::kLogLevelInfo, user_data_);
  }
}

ConversationImpl::~ConversationImpl() {
  // Members are destroyed in reverse order of declaration, so without this explicit reset the
  // engine would outlive mutex_ and config_.
  std::lock_guard<std::mutex> lock(mutex_);
  DestroyEngineLocked();
}

void ConversationImpl::SetEngineOptions(const ConvEngineOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  engine_options_ = options;
}

// The caller must already hold mutex_; locking here would deadlock Disconnect, which calls this
// from inside WithEngine.
void ConversationImpl::DestroyEngineLocked() { engine_.reset(); }

const char* ConversationImpl::GetConvActionStr(int32_t action) {
  if (action >= 0 && action < kConvActionCount) return kConvActionNames[action];
  CONV_LOGW(kTag, "get invalid conversation action:%d", action);
  return "Unknown";
}

int32_t ConversationImpl::Connect(const char* json) {
  CONV_LOGD(kTag, "Connect -->");
  std::lock_guard<std::mutex> lock(mutex_);

  // A scratch parse comes first, so that invalid text returns before config_ or a live engine is
  // touched.
  ConvConfig parsed;
  int32_t ret = parsed.UpdateConvConfig(nullptr, json, true);
  if (ret != 0) {
    CONV_LOGE(kTag, "conv parse config failed:%d", ret);
    return ret;
  }
  // The logger is set through static calls, so its level changes even when the connect is refused
  // further down.
  logsdk::Log::SetLogLevel(parsed.GetLogLevel());

  const std::string& debug_path = parsed.GetDebugPath();
  if (debug_path.empty()) {
    CONV_LOGD(kTag, "save path is empty disable convsdk log");
  } else if (!parsed.GetEnableSaveLogs()) {
    CONV_LOGD(kTag, "disable convsdk log");
  } else {
    CONV_LOGD(kTag, "enable convsdk log");
    int made = mkdir(debug_path.c_str(), 0775);
    // mkdir also fails when the path already exists, which is accepted if it is a directory. It
    // creates only the last path component, so the parent must exist.
    if (made != 0 && !IsDirectory(debug_path)) {
      CONV_LOGE(kTag, "mkdir %s failed, err:%d", debug_path.c_str(), made);
    } else if (logsdk::Log::InitLogSave(debug_path.c_str(), "debug.log", parsed.GetLogFileCount(),
                                        parsed.GetLogFileSize()) != 0) {
      // A log file that cannot be opened does not stop the connect; only file output is turned
      // off.
      logsdk::Log::debug_to_file = false;
      CONV_LOGE(kTag, "open log path %s failed", debug_path.c_str());
    } else {
      logsdk::Log::debug_to_file = true;
      CONV_LOGI(kTag, "save log to %s", debug_path.c_str());
    }
  }

  if (engine_ != nullptr) {
    ConvProcessPolicy* policy = engine_->policy();
    if (policy != nullptr) {
      // The policy decides whether the old engine may go: 0 lets it be replaced, any other result
      // is returned and the engine stays. An engine without a policy is replaced unasked.
      ret = policy->CheckTaskState("Initialize");
      if (ret == kConvErrAlreadyDone) {
        CONV_LOGW(kTag, "Has connected, please Disconnect() first.");
        return ret;
      } else if (ret != 0) {
        CONV_LOGE(kTag, "Initialize failed with ret:%d", ret);
        return ret;
      }
    } else {
      CONV_LOGW(kTag, "invalide conv_engine, delete first.");
    }
    // Destroying first keeps two engines from overlapping: the reset below alone would construct
    // the new one before deleting the old.
    DestroyEngineLocked();
  }

  engine_.reset(new ConvEngine(event_callback_, log_callback_, user_data_));
  engine_->SetOptions(engine_options_);

  // config_ changes only now, when no earlier engine remains. A failure from here on leaves the
  // new engine in place, for Disconnect or the next Connect to deal with.
  ret = config_.UpdateConvConfig(nullptr, json, true);
  if (ret != 0) {
    CONV_LOGE(kTag, "conv parse config failed:%d", ret);
    return ret;
  }

  ret = engine_->Initialize(config_);
  if (ret != 0) {
    CONV_LOGE(kTag, "conv engine init failed:%d", ret);
  } else {
    ret = engine_->Connect(config_);
  }
  CONV_LOGI(kTag, "Connect done");
  return ret;
}

template <typename Body>
int32_t ConversationImpl::WithEngine(const char* operation, Body&& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (engine_ == nullptr) {
    CONV_LOGW(kTag, "ConvEngine is not created, skip %s.", operation);
    // A skipped call reports 0, the same value as success, so the result alone does not tell the
    // two apart.
    return 0;
  }
  return body(*engine_);
}

int32_t ConversationImpl::Disconnect() {
  CONV_LOGD(kTag, "Disconnect -->");
  return WithEngine("Disconnect", [this](ConvEngine& engine) {
    // A failure here is logged and teardown goes on; the caller receives the result of
    // Uninitialize.
    int32_t ret = engine.Disconnect();
    if (ret != 0) {
      CONV_LOGE(kTag, "conv engine disconnect failed:%d", ret);
    }
    ret = engine.Uninitialize();
    // The reference `engine` dangles after this call, so nothing below may use it.
    DestroyEngineLocked();
    CONV_LOGI(kTag, "Disconnect done");
    return ret;
  });
}

int32_t ConversationImpl::Interrupt() {
  CONV_LOGD(kTag, "Interrupt -->");
  return WithEngine("Interrupt", [this](ConvEngine& engine) {
    CONV_LOGI(kTag, "%s",
              VersionUtils::ShowEventTrackerLog("StartDialog", config_.GetConvModeString(),
                                                config_.GetDaxConfig().GetTaskId())
                  .c_str());
    const int32_t ret = engine.Interrupt("Tap");
    if (ret != 0) {
      CONV_LOGE(kTag, "conv engine interrupt failed:%d", ret);
    }
    CONV_LOGI(kTag, "Interrupt done.");
    return ret;
  });
}

int32_t ConversationImpl::SendAudioData(const char* data, int32_t len, uint64_t timestamp_ms) {
  return WithEngine("SendAudioData", [&](ConvEngine& engine) {
    return engine.UpdateAudioData(data, len, timestamp_ms);
  });
}

int32_t ConversationImpl::SendRefData(const char* data, int32_t len, uint64_t timestamp_ms) {
  return WithEngine("SendRefData", [&](ConvEngine& engine) {
    return engine.UpdateRefData(data, len, timestamp_ms);
  });
}

int32_t ConversationImpl::WithEngineText(const char* operation, const char* json,
                                         int32_t (ConvEngine::*take)(const char*)) {
  return WithEngine(operation, [&](ConvEngine& engine) {
    // Tested inside the body, so a missing engine takes precedence: null text gives 0 without an
    // engine and 53 with one.
    if (json == nullptr) {
      CONV_LOGW(kTag, "Parameters is invalid.");
      return static_cast<int32_t>(kConvErrInvalidParam);
    }
    return (engine.*take)(json);
  });
}

int32_t ConversationImpl::SendResponseData(const char* json) {
  return WithEngineText("SendResponseData", json, &ConvEngine::UpdateResponseData);
}

int32_t ConversationImpl::GetResponse(const char* json) {
  return WithEngineText("GetResponse", json, &ConvEngine::GetResponse);
}

int32_t ConversationImpl::SetAction(ConvAction action) {
  return WithEngine("SetAction", [&](ConvEngine& engine) {
    const int32_t ret = engine.SetAction(action);
    CONV_LOGI(kTag, "SetAction %s done with ret %d.", GetConvActionStr(action), ret);
    return ret;
  });
}

int32_t ConversationImpl::GetState(StateType type) {
  return WithEngine("GetState", [&](ConvEngine& engine) { return engine.GetState(type); });
}

int32_t ConversationImpl::UpdateMessage(const char* json) {
  return WithEngine("UpdateMessage",
                    [&](ConvEngine& engine) { return engine.UpdateMessage(json); });
}

int32_t ConversationImpl::DestroyConversation() {
  CONV_LOGV(kTag, "DestroyConversation -->");
  // Only the engine goes; this object remains and can Connect again.
  return Disconnect();
}

}  // namespace convsdk
