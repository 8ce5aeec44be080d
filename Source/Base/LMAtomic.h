// A value holder whose reads and writes never overlap.
//
// Every holder has its own concurrent queue labelled "queue.atomic"; each
// read and each write is one barrier step on it, so no two accesses of one
// holder overlap, reads included. A change made by reading, modifying and
// writing back is two steps, not one.
//
//   LMAtomic<LMVoiceChatState> chatState(LMVoiceChatState::idle);
//   chatState = LMVoiceChatState::listening;
//   if (chatState.wrappedValue() == LMVoiceChatState::listening) ...
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"

template <typename T>
class LMAtomic {
 public:
  // `queueName` is accepted and not used: the label is always "queue.atomic".
  explicit LMAtomic(T wrappedValue, std::optional<std::string> queueName = std::nullopt)
      : queue_(lmplatform::ConcurrentQueue::create("queue.atomic")),
        value_(std::move(wrappedValue)) {
    (void)queueName;
  }
  LMAtomic(const LMAtomic&) = delete;
  LMAtomic& operator=(const LMAtomic&) = delete;

  T wrappedValue() const {
    std::optional<T> out;
    queue_->syncBarrier([&] { out.emplace(value_); });
    return std::move(*out);
  }

  void setWrappedValue(T newValue) {
    T incoming(std::move(newValue));
    queue_->syncBarrier([&] { value_ = std::move(incoming); });
  }

  operator T() const { return wrappedValue(); }
  LMAtomic& operator=(T newValue) {
    setWrappedValue(std::move(newValue));
    return *this;
  }

 private:
  const std::shared_ptr<lmplatform::ConcurrentQueue> queue_;
  T value_;
};
