// Memory running out on the host's thread, at every allocation a call
// makes in turn: nothing thrown may reach the host through the entry
// object or the front end's C functions, and the core stays usable.
//
// This binary replaces the global allocation functions (every test of this
// folder shares them): a countdown set on one thread makes the allocation it
// reaches fail, on that thread only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "core/conv_types.h"
#include "core/conversation.h"
#include "core/runtime/block_ring_buffer.h"
#include "core/runtime/log.h"
#include "frontend/fe_api.h"
#include "tests/support/core/agent_messages.h"
#include "tests/support/core/event_log.h"
#include "tests/support/core/fake_aec.h"
#include "tests/support/core/seams.h"

namespace {

// Allocations left before one fails on this thread; negative: none fails.
thread_local long t_countdown = -1;
thread_local bool t_failed = false;

bool ShouldFail() {
  if (t_countdown < 0) return false;
  if (t_countdown-- == 0) {
    t_failed = true;
    return true;
  }
  return false;
}

void* Allocate(std::size_t size) {
  if (ShouldFail()) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateNoThrow(std::size_t size) noexcept {
  if (ShouldFail()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace convsdk {
namespace {

// Runs `call` with the n-th allocation of this thread failing, for n = 0, 1,
// ... until a run meets no failure; `check` sees each result.
void FailEachAllocationInTurn(const std::function<int64_t()>& call,
                              const std::function<void(int64_t, long)>& check) {
  for (long n = 0; n < 100000; ++n) {
    t_failed = false;
    t_countdown = n;
    int64_t result = 0;
    bool threw = false;
    try {
      result = call();
    } catch (...) {
      threw = true;
    }
    const bool failed = t_failed;
    t_countdown = -1;
    EXPECT_FALSE(threw) << "allocation " << n;
    check(result, n);
    if (!failed) return;  // every allocation of the call has failed once
  }
  ADD_FAILURE() << "the call never ran without an injected failure";
}

TEST(AllocationFailureTest, FrontEndFunctionsReportIt) {
  fe_config cfg;
  ASSERT_EQ(FE_OK, fe_get_defaultParams(&cfg));
  FailEachAllocationInTurn(
      [&] {
        void* h = fe_init(&cfg);
        if (h != nullptr) {
          char mic[640] = {};
          char out[640];
          char tap[640];
          int out_bytes = -1;
          const int r = fe_process(h, mic, mic, 640, out, tap, &out_bytes);
          fe_uninit(&h);
          return static_cast<int64_t>(r == FE_OK ? 1 : r);
        }
        return static_cast<int64_t>(0);
      },
      [](int64_t, long) {});
}

// A block that cannot be allocated ends the creation: the buffer reports
// success and works with the blocks it has, telling each write what it lost.
TEST(AllocationFailureTest, RingBufferWorksWithTheBlocksItCouldMake) {
  logsdk::Log::SetLogLevel(kConvLogLevelError);
  BlockRingBuffer ring;
  FailEachAllocationInTurn(
      [&] { return static_cast<int64_t>(ring.BlockRingbufferInit("mic", 0, 16000, true, 100, 4)); },
      [&](int64_t result, long n) {
        EXPECT_EQ(0, result) << "allocation " << n;
        EXPECT_EQ(400u, ring.BlockRingbufferLimit());
        const std::vector<uint8_t> block(100, 7);
        for (int i = 0; i < 4; ++i) {
          // Kept in a block, or reported lost whole when there is none.
          uint32_t dropped = 0;
          const uint32_t kept = ring.BlockRingbufferAppend(block.data(), 100, 1 + i, &dropped);
          EXPECT_TRUE(kept == 100 || (kept == 0 && dropped == 100)) << "allocation " << n;
        }
        std::vector<uint8_t> out(400);
        uint64_t ts = 0;
        const uint32_t filled = ring.BlockRingbufferGetFilledLocked();
        EXPECT_EQ(filled, ring.BlockRingbufferReadChar(out.data(), 400, &ts));
      });
}

TEST(AllocationFailureTest, EntryObjectCallsFailWithACode) {
  logsdk::Log::SetLogLevel(kConvLogLevelError);
  test::FakeAecState aec;
  Conversation* conversation =
      Conversation::CreateConversation(&test::EventLog::OnEventShared, nullptr, nullptr);
  ASSERT_NE(conversation, nullptr);
  ConvEngineOptions options;
  options.aec_factory = test::FakeAecFactory(&aec);
  TestAccess<Conversation>::SetEngineOptions(*conversation, options);
  ASSERT_EQ(0, conversation->Connect("{}"));
  ASSERT_EQ(0, conversation->GetResponse(test::StartedMessage("d1").c_str()));
  ASSERT_EQ(0, conversation->GetResponse(test::DialogStateMessage("Listening").c_str()));

  const std::string started = test::StartedMessage("d1");
  const std::vector<char> pcm(641, 1);
  struct Call {
    const char* name;
    std::function<int32_t()> run;
  };
  const Call calls[] = {
      {"GetResponse", [&] { return conversation->GetResponse(started.c_str()); }},
      {"SendResponseData",
       [&] { return conversation->SendResponseData("{\"type\":\"t\",\"text\":\"x\"}"); }},
      {"UpdateMessage",
       [&] {
         return conversation->UpdateMessage(
             "{\"type\":\"rtc\",\"from_state\":1,\"seq_id\":2,\"to_state\":3}");
       }},
      {"SendAudioData",
       [&] { return conversation->SendAudioData(pcm.data(), 641, kEncoderPcm, 0); }},
      {"SendRefData", [&] { return conversation->SendRefData(pcm.data(), 641, 0); }},
      {"SetAction", [&] { return conversation->SetAction(kMicStarted); }},
      {"GetState", [&] { return conversation->GetState(kStateTypeDialog); }},
      {"Interrupt", [&] { return conversation->Interrupt(); }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    FailEachAllocationInTurn([&] { return static_cast<int64_t>(call.run()); },
                             [](int64_t, long) {});
  }
  // Still connected and answering.
  EXPECT_EQ(1, conversation->GetState(kStateTypeConnected));
  EXPECT_EQ(0, conversation->DestroyConversation());
}

TEST(AllocationFailureTest, ConnectAndCreateFailWithACode) {
  logsdk::Log::SetLogLevel(kConvLogLevelError);
  test::FakeAecState aec;
  FailEachAllocationInTurn(
      [&]() -> int64_t {
        Conversation* conversation =
            Conversation::CreateConversation(&test::EventLog::OnEventShared, nullptr, nullptr);
        if (conversation == nullptr) return -1;
        const long saved = t_countdown;
        t_countdown = -1;
        ConvEngineOptions options;
        options.aec_factory = test::FakeAecFactory(&aec);
        TestAccess<Conversation>::SetEngineOptions(*conversation, options);
        t_countdown = saved;
        const int32_t ret = conversation->Connect("{}");
        t_countdown = -1;
        EXPECT_EQ(0, conversation->DestroyConversation());
        return ret;
      },
      [](int64_t, long) {});
}

}  // namespace
}  // namespace convsdk
