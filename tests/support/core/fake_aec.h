// A stand-in echo canceller for the audio engine: it records every call in
// a FakeAecState the test owns and, when asked, hands processed frames back
// (one stereo frame per microphone buffer: the microphone sample on the
// left, the sample plus one on the right), on the calling thread or, for the
// last frame, from a worker thread that its destruction joins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/aec_port.h"

namespace convsdk {
namespace test {

struct FakeAecState {
  struct Call {
    std::vector<char> mic;
    std::vector<char> ref;
    int64_t mic_ts = 0;
    int64_t ref_ts = 0;
    int mic_bytes = 0;
    int ref_bytes = 0;
  };
  struct CreateArgs {
    std::string workspace;
    bool enable_aec = false;
    int mic_rate = 0;
    int ref_rate = 0;
    int callback_frame_ms = 0;
    int tolerate_delay_ms = 0;
    bool save_audio = false;
    std::string dialog_id;
    std::string debug_path;
    std::string mode;
  };

  // --- Behaviour, set by the test.
  int create_result = 0;
  // Hand a processed frame back for every microphone buffer.
  bool echo = false;
  // Destruction joins a worker that hands back one more frame first, as the
  // front end's worker may; a join that does not end in time is recorded.
  bool worker = false;

  // --- What happened (guarded by `mutex`, except unguarded_calls).
  std::mutex mutex;
  int creates = 0;
  CreateArgs create_args;
  std::vector<Call> calls;
  std::vector<bool> reset_flags;
  std::vector<std::string> session_ids;
  int player_starts = 0;
  int player_stops = 0;
  std::vector<int> apply_scales;
  bool worker_join_timed_out = false;
  // Incremented without a lock by every call: the audio engine's
  // echo-canceller mutex must keep it consistent (the thread sanitizer
  // checks).
  int unguarded_calls = 0;

  // Copies under the lock.
  std::vector<Call> Calls();
  int Resets();
  void ClearCalls();
};

class FakeAec : public AecPort {
 public:
  explicit FakeAec(FakeAecState* state) : state_(state) {}
  ~FakeAec() override;

  int Create(const std::string& workspace, bool enable_aec, int mic_rate, int ref_rate,
             int callback_frame_ms, int tolerate_delay_ms, AecOutputCallback output, void* user,
             bool save_audio, const std::string& dialog_id, const std::string& debug_path,
             const std::string& mode) override;
  int UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts, int mic_bytes,
                  int ref_bytes) override;
  void PlayerStart() override;
  void PlayerStop() override;
  void Reset(bool flag) override;
  void UpdateSessionIdForDebug(const std::string& id) override;
  int AecApplyScale(int ms) override;

 private:
  struct WorkerControl {
    std::mutex mutex;
    std::condition_variable cond;
    bool stop = false;
    std::promise<void> finished;
  };
  void StartWorker();
  void StopWorker();

  FakeAecState* state_;
  AecOutputCallback output_ = nullptr;
  void* user_ = nullptr;
  std::shared_ptr<WorkerControl> control_;
  std::thread worker_;
};

// An AecFactory making FakeAecs that share `state`.
AecFactory FakeAecFactory(FakeAecState* state);

// 16-bit samples first, first + 1, ... as `bytes` bytes.
std::vector<char> Ramp(int bytes, int first = 1);

}  // namespace test
}  // namespace convsdk
