#include "core/conversation.h"

#include "core/conv_types.h"
#include "core/entry/conversation_impl.h"
#include "core/runtime/log.h"

namespace convsdk {

namespace {
constexpr const char* kTag = "Conversation";
}  // namespace

std::mutex Conversation::instances_lock_;
std::atomic<bool> Conversation::connecting_flag_{false};

Conversation::Conversation() = default;

Conversation* Conversation::CreateConversation(EventCallback event_callback,
                                               LogCallback log_callback, void* user_data) {
  std::lock_guard<std::mutex> instances(instances_lock_);
  Conversation* conversation = new Conversation();
  if (user_data == nullptr) {
    user_data = conversation;
  }
  conversation->impl_.reset(
      new ConversationImpl(conversation, event_callback, log_callback, user_data));
  CONV_LOGD(kTag,
            "create instance(%p:%p) with mesg_callback(%p) and et_callback(%p) and "
            "user_data(%p)",
            static_cast<void*>(conversation), static_cast<void*>(conversation->impl_.get()),
            reinterpret_cast<void*>(event_callback), reinterpret_cast<void*>(log_callback),
            user_data);
  return conversation;
}

int32_t Conversation::DestroyConversation() {
  if (connecting_flag_.load()) {
    CONV_LOGW(kTag, "Has invoked Connect() in progress, ignore this DestroyConversation().");
    return kConvErrDestroyInConnect;
  }
  std::lock_guard<std::mutex> instances(instances_lock_);
  bool destroy_self = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (impl_ != nullptr) {
      CONV_LOGD(kTag, "DestroyConversation -->>");
      impl_->DestroyConversation();
      CONV_LOGD(kTag, "Destroy conversation impl(%p)", static_cast<void*>(impl_.get()));
      impl_.reset();
      CONV_LOGD(kTag, "Destroy conversation instance(%p)", static_cast<void*>(this));
      destroy_self = true;
    }
  }
  if (destroy_self) {
    delete this;
  }
  CONV_LOGD(kTag, "DestroyConversation done.");
  return 0;
}

Conversation::~Conversation() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (impl_ != nullptr) {
    CONV_LOGD(kTag, "DestroyConversation in destruction -->>");
    impl_->DestroyConversation();
    CONV_LOGD(kTag, "Destroy conversation impl(%p) in destruction",
              static_cast<void*>(impl_.get()));
    impl_.reset();
    CONV_LOGD(kTag, "Destroy conversation instance(%p) in destruction", static_cast<void*>(this));
  }
}

int32_t Conversation::Connect(const char* json) {
  connecting_flag_ = true;
  int32_t ret = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CONV_LOGD(kTag, "connect with instance(%p:%p)", static_cast<void*>(this),
              static_cast<void*>(impl_.get()));
    if (impl_ != nullptr) ret = impl_->Connect(json);
  }
  connecting_flag_ = false;
  return ret;
}

int32_t Conversation::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  CONV_LOGD(kTag, "disconnect with instance(%p:%p)", static_cast<void*>(this),
            static_cast<void*>(impl_.get()));
  return impl_ != nullptr ? impl_->Disconnect() : 0;
}

int32_t Conversation::Interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_ != nullptr ? impl_->Interrupt() : 0;
}

int32_t Conversation::SendAudioData(const char* data, int32_t len, EncoderType /*encoder*/,
                                    uint64_t timestamp_ms) {
  if (data == nullptr || len <= 0) {
    CONV_LOGD(kTag, "invalid parameters!");
    return kConvErrInvalidParam;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_ != nullptr ? impl_->SendAudioData(data, len, timestamp_ms) : 0;
}

int32_t Conversation::SendRefData(const char* data, int32_t len, uint64_t timestamp_ms) {
  if (data == nullptr || len <= 0) {
    CONV_LOGD(kTag, "invalid parameters!");
    return kConvErrInvalidParam;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_ != nullptr ? impl_->SendRefData(data, len, timestamp_ms) : 0;
}

int32_t Conversation::SendResponseData(const char* json) {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_ != nullptr ? impl_->SendResponseData(json) : 0;
}

int32_t Conversation::GetResponse(const char* json) {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_ != nullptr ? impl_->GetResponse(json) : 0;
}

int32_t Conversation::SetAction(ConvAction action) {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_ != nullptr ? impl_->SetAction(action) : 0;
}

int32_t Conversation::GetState(StateType type) {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_ != nullptr ? impl_->GetState(type) : 0;
}

int32_t Conversation::UpdateMessage(const char* json) {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_ != nullptr ? impl_->UpdateMessage(json) : 0;
}

}  // namespace convsdk
