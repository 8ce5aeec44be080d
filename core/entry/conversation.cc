/*
 * Implements the public Conversation calls as a thin, locked layer over ConversationImpl. Each
 * forwarding call takes the object's mutex, passes its arguments to the impl and turns anything
 * thrown into an error code; with no impl it returns 0. CreateConversation and DestroyConversation
 * also hold a lock shared by all instances, and a shared flag makes destruction fail while a
 * Connect runs. A count of live objects decides when the debug log is closed.
 */
#include "core/conversation.h"

#include <exception>
#include <new>

#include "core/conv_types.h"
#include "core/entry/conversation_impl.h"
#include "core/entry/conversation_object.h"
#include "core/runtime/log.h"

namespace convsdk {

namespace {
constexpr const char* kTag = "Conversation";

// Live instances; the last one to go closes the debug log. Guarded by
// LiveMutex(), never held while an instance is made or torn down.
std::mutex& LiveMutex() {
  // Allocated on first use and never deleted, so an instance destroyed during program exit can
  // still lock it.
  static std::mutex* mutex = new std::mutex();  // outlives every instance
  return *mutex;
}
int live_instances = 0;

// Nothing thrown inside the core reaches the host: the call is logged and
// fails with 11.
template <typename Body>
int32_t Guarded(const char* operation, Body&& body) {
  try {
    // A lock taken inside the body is released by unwinding before a catch block runs, so a failed
    // call does not leave the object locked.
    return body();
  } catch (const std::exception& e) {
    CONV_LOGE(kTag, "%s failed: %s", operation, e.what());
  } catch (...) {
    CONV_LOGE(kTag, "%s failed", operation);
  }
  return kConvErrNoMemory;
}

// Holds because CreateConversation makes each instance as a ConversationObject.
ConversationObject& Self(Conversation* conversation) {
  return ConversationObject::Of(*conversation);
}

}  // namespace

// Both are static and so shared by all instances: a Connect on one object also makes
// DestroyConversation on another return kConvErrDestroyInConnect.
std::mutex ConversationObject::instances_lock_;
std::atomic<bool> ConversationObject::connecting_flag_{false};

Conversation::Conversation() {
  std::lock_guard<std::mutex> live(LiveMutex());
  ++live_instances;
}

Conversation* Conversation::CreateConversation(EventCallback event_callback,
                                               LogCallback log_callback, void* user_data) {
  try {
    std::lock_guard<std::mutex> instances(ConversationObject::instances_lock_);
    ConversationObject* conversation = new ConversationObject();
    // Without user data the host's callbacks get the new object itself as their user pointer,
    // which is why the base destructor has to make the logger forget it.
    if (user_data == nullptr) {
      user_data = conversation;
    }
    try {
      conversation->impl_.reset(new ConversationImpl(event_callback, log_callback, user_data));
    } catch (...) {
      // impl_ is still null here, so the destructor skips the impl teardown and just lowers the
      // live count. The rethrow goes to the outer catch, which logs and returns null.
      delete conversation;
      throw;
    }
    CONV_LOGD(kTag,
              "create instance(%p:%p) with mesg_callback(%p) and et_callback(%p) and "
              "user_data(%p)",
              static_cast<void*>(conversation), static_cast<void*>(conversation->impl_.get()),
              reinterpret_cast<void*>(event_callback), reinterpret_cast<void*>(log_callback),
              user_data);
    return conversation;
  } catch (...) {
    CONV_LOGE(kTag, "create instance failed");
    return nullptr;
  }
}

int32_t Conversation::DestroyConversation() {
  // Tested before any lock is taken. Connect holds the object's mutex for its whole run, so
  // locking first would make the caller wait for it to end instead of getting an immediate
  // refusal.
  if (ConversationObject::connecting_flag_.load()) {
    CONV_LOGW(kTag, "Has invoked Connect() in progress, ignore this DestroyConversation().");
    return kConvErrDestroyInConnect;
  }
  return Guarded("DestroyConversation", [this] {
    std::lock_guard<std::mutex> instances(ConversationObject::instances_lock_);
    ConversationObject& self = Self(this);
    // The delete is put off until the inner scope has released mutex_: the mutex is part of the
    // object, and the destructor locks it again.
    bool destroy_self = false;
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      if (self.impl_ != nullptr) {
        CONV_LOGD(kTag, "DestroyConversation -->>");
        self.impl_->DestroyConversation();
        CONV_LOGD(kTag, "Destroy conversation impl(%p)", static_cast<void*>(self.impl_.get()));
        self.impl_.reset();
        CONV_LOGD(kTag, "Destroy conversation instance(%p)", static_cast<void*>(this));
        destroy_self = true;
      }
    }
    if (destroy_self) {
      delete this;
    }
    // The object may be gone by now, so nothing from here on may touch a member.
    CONV_LOGD(kTag, "DestroyConversation done.");
    return 0;
  });
}

// Does the teardown for an object deleted without DestroyConversation; after that call impl_ is
// null and nothing is left to do. Exceptions are caught because one leaving a destructor would end
// the process.
ConversationObject::~ConversationObject() {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (impl_ != nullptr) {
      CONV_LOGD(kTag, "DestroyConversation in destruction -->>");
      impl_->DestroyConversation();
      CONV_LOGD(kTag, "Destroy conversation impl(%p) in destruction",
                static_cast<void*>(impl_.get()));
      impl_.reset();
      CONV_LOGD(kTag, "Destroy conversation instance(%p) in destruction", static_cast<void*>(this));
    }
  } catch (...) {
    CONV_LOGE(kTag, "destruction of instance(%p) failed", static_cast<void*>(this));
  }
}

void ConversationObject::SetEngineOptions(const ConvEngineOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (impl_ != nullptr) impl_->SetEngineOptions(options);
}

Conversation::~Conversation() {
  // The logger hands the host's log callback the user pointer it was given;
  // when that was this object (no user data of the host's own), it would
  // dangle from now on.
  logsdk::Log::ForgetUser(this);
  std::lock_guard<std::mutex> live(LiveMutex());
  // Runs after the derived destructor, so the impl's teardown can still write to the log. With two
  // instances, the first to go takes the count from 2 to 1 and the file stays open; the second
  // takes it to 0 and closes it.
  if (--live_instances == 0) {
    // No instance is left to write to "debug.log": it is closed (the next
    // connect opens it again).
    logsdk::Log::CloseLogSave();
  }
}

int32_t Conversation::Connect(const char* json) {
  ConversationObject& self = Self(this);
  // Set before the wait for mutex_, so destruction is refused even while this call is still queued
  // behind another.
  ConversationObject::connecting_flag_ = true;
  const int32_t ret = Guarded("Connect", [&] {
    std::lock_guard<std::mutex> lock(self.mutex_);
    CONV_LOGD(kTag, "connect with instance(%p:%p)", static_cast<void*>(this),
              static_cast<void*>(self.impl_.get()));
    return self.impl_ != nullptr ? self.impl_->Connect(json) : 0;
  });
  // Always reached, since Guarded lets nothing escape; a flag left set would block every later
  // DestroyConversation.
  ConversationObject::connecting_flag_ = false;
  return ret;
}

int32_t Conversation::Disconnect() {
  ConversationObject& self = Self(this);
  return Guarded("Disconnect", [&] {
    std::lock_guard<std::mutex> lock(self.mutex_);
    CONV_LOGD(kTag, "disconnect with instance(%p:%p)", static_cast<void*>(this),
              static_cast<void*>(self.impl_.get()));
    return self.impl_ != nullptr ? self.impl_->Disconnect() : 0;
  });
}

// Shares mutex_ with the other calls, so it waits until a running Connect on the same object
// returns. The mutex is not recursive: code running inside one of these calls must not call the
// same object again on that thread.
int32_t Conversation::Interrupt() {
  ConversationObject& self = Self(this);
  return Guarded("Interrupt", [&] {
    std::lock_guard<std::mutex> lock(self.mutex_);
    return self.impl_ != nullptr ? self.impl_->Interrupt() : 0;
  });
}

int32_t Conversation::SendAudioData(const char* data, int32_t len, EncoderType /*encoder*/,
                                    uint64_t timestamp_ms) {
  // Null or empty audio is refused before the lock, so a bad call costs no waiting. The encoder
  // argument has no effect.
  if (data == nullptr || len <= 0) {
    CONV_LOGD(kTag, "invalid parameters!");
    return kConvErrInvalidParam;
  }
  ConversationObject& self = Self(this);
  return Guarded("SendAudioData", [&] {
    std::lock_guard<std::mutex> lock(self.mutex_);
    return self.impl_ != nullptr ? self.impl_->SendAudioData(data, len, timestamp_ms) : 0;
  });
}

int32_t Conversation::SendRefData(const char* data, int32_t len, uint64_t timestamp_ms) {
  // Same checks as for microphone audio: len = 0 or a null pointer gives kConvErrInvalidParam even
  // after the impl is gone.
  if (data == nullptr || len <= 0) {
    CONV_LOGD(kTag, "invalid parameters!");
    return kConvErrInvalidParam;
  }
  ConversationObject& self = Self(this);
  return Guarded("SendRefData", [&] {
    std::lock_guard<std::mutex> lock(self.mutex_);
    return self.impl_ != nullptr ? self.impl_->SendRefData(data, len, timestamp_ms) : 0;
  });
}

// Unlike the audio calls, the JSON calls check nothing here: the pointer goes to the impl as it
// came, null included.
int32_t Conversation::SendResponseData(const char* json) {
  ConversationObject& self = Self(this);
  return Guarded("SendResponseData", [&] {
    std::lock_guard<std::mutex> lock(self.mutex_);
    return self.impl_ != nullptr ? self.impl_->SendResponseData(json) : 0;
  });
}

int32_t Conversation::GetResponse(const char* json) {
  ConversationObject& self = Self(this);
  return Guarded("GetResponse", [&] {
    std::lock_guard<std::mutex> lock(self.mutex_);
    return self.impl_ != nullptr ? self.impl_->GetResponse(json) : 0;
  });
}

int32_t Conversation::SetAction(ConvAction action) {
  ConversationObject& self = Self(this);
  return Guarded("SetAction", [&] {
    std::lock_guard<std::mutex> lock(self.mutex_);
    return self.impl_ != nullptr ? self.impl_->SetAction(action) : 0;
  });
}

// A 0 can also mean that there is no impl to ask. The query takes the same lock as the commands,
// so it can wait behind a long one.
int32_t Conversation::GetState(StateType type) {
  ConversationObject& self = Self(this);
  return Guarded("GetState", [&] {
    std::lock_guard<std::mutex> lock(self.mutex_);
    return self.impl_ != nullptr ? self.impl_->GetState(type) : 0;
  });
}

int32_t Conversation::UpdateMessage(const char* json) {
  ConversationObject& self = Self(this);
  return Guarded("UpdateMessage", [&] {
    std::lock_guard<std::mutex> lock(self.mutex_);
    return self.impl_ != nullptr ? self.impl_->UpdateMessage(json) : 0;
  });
}

}  // namespace convsdk
