/*
 * Stands in for an echo canceller by recording each call into a FakeAecState that the test owns
 * and reads. The state also steers behaviour: the result of Create, whether UpdateAudio echoes
 * audio to the output callback, and whether a worker thread runs. That worker sleeps until
 * destruction, then delivers one last frame, which exercises callbacks arriving during teardown.
 */
#include "tests/support/core/fake_aec.h"

#include <chrono>
#include <cstring>

namespace convsdk {
namespace test {

std::vector<FakeAecState::Call> FakeAecState::Calls() {
  std::lock_guard<std::mutex> lock(mutex);
  return calls;
}

int FakeAecState::Resets() {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<int>(reset_flags.size());
}

void FakeAecState::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex);
  calls.clear();
}

// Fills the buffer with consecutive 16-bit samples in host byte order: Ramp(6, 10) holds 10, 11,
// 12. With an odd size the last byte stays zero.
std::vector<char> Ramp(int bytes, int first) {
  std::vector<char> out(static_cast<size_t>(bytes));
  for (int i = 0; i + 1 < bytes; i += 2) {
    const int16_t s = static_cast<int16_t>(first + i / 2);
    std::memcpy(out.data() + i, &s, 2);
  }
  return out;
}

FakeAec::~FakeAec() { StopWorker(); }

int FakeAec::Create(const std::string& workspace, bool enable_aec, int mic_rate, int ref_rate,
                    int callback_frame_ms, int tolerate_delay_ms, AecOutputCallback output,
                    void* user, bool save_audio, const std::string& dialog_id,
                    const std::string& debug_path, const std::string& mode) {
  ++state_->unguarded_calls;
  output_ = output;
  user_ = user;
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->creates;
  state_->create_args = {workspace,         enable_aec, mic_rate,  ref_rate,   callback_frame_ms,
                         tolerate_delay_ms, save_audio, dialog_id, debug_path, mode};
  // The joinable check keeps a repeated Create from assigning over a running thread, which would
  // terminate the process.
  if (state_->worker && !worker_.joinable() && state_->create_result == 0) StartWorker();
  return state_->create_result;
}

int FakeAec::UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts,
                         int mic_bytes, int ref_bytes) {
  ++state_->unguarded_calls;
  bool echo;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    FakeAecState::Call call;
    // A null pointer or a non-positive size leaves the copy empty, while the sizes recorded below
    // keep the raw arguments.
    if (mic != nullptr && mic_bytes > 0) call.mic.assign(mic, mic + mic_bytes);
    if (ref != nullptr && ref_bytes > 0) call.ref.assign(ref, ref + ref_bytes);
    call.mic_ts = mic_ts;
    call.ref_ts = ref_ts;
    call.mic_bytes = mic_bytes;
    call.ref_bytes = ref_bytes;
    state_->calls.push_back(std::move(call));
    echo = state_->echo;
  }
  // The callback runs after the mutex is released, so it can use the state's locking methods
  // without deadlock.
  if (echo && output_ != nullptr && mic != nullptr && mic_bytes >= 2) {
    // Each mono sample becomes a left and right pair, the right one higher by 1 so that the
    // channels can be told apart. Samples 5, 9 (4 bytes) go out as 5, 6, 9, 10 (8 bytes).
    const int samples = mic_bytes / 2;
    std::vector<int16_t> stereo(static_cast<size_t>(samples) * 2);
    for (int i = 0; i < samples; ++i) {
      int16_t s;
      std::memcpy(&s, mic + 2 * i, 2);
      stereo[2 * i] = s;
      stereo[2 * i + 1] = static_cast<int16_t>(s + 1);
    }
    output_(reinterpret_cast<const unsigned char*>(stereo.data()), samples * 4, user_);
  }
  return 0;
}

void FakeAec::PlayerStart() {
  ++state_->unguarded_calls;
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->player_starts;
}

void FakeAec::PlayerStop() {
  ++state_->unguarded_calls;
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->player_stops;
}

void FakeAec::Reset(bool flag) {
  ++state_->unguarded_calls;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->reset_flags.push_back(flag);
}

void FakeAec::UpdateSessionIdForDebug(const std::string& id) {
  ++state_->unguarded_calls;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->session_ids.push_back(id);
}

int FakeAec::AecApplyScale(int ms) {
  ++state_->unguarded_calls;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->apply_scales.push_back(ms);
  return 0;
}

void FakeAec::StartWorker() {
  control_ = std::make_shared<WorkerControl>();
  // The thread shares ownership of the control block and copies the callback, so it never touches
  // this object and can outlive it if detached.
  std::shared_ptr<WorkerControl> control = control_;
  const AecOutputCallback output = output_;
  void* user = user_;
  worker_ = std::thread([control, output, user] {
    {
      std::unique_lock<std::mutex> lock(control->mutex);
      control->cond.wait(lock, [&] { return control->stop; });
    }
    // The last frame, delivered while the owner is already joining.
    const std::vector<char> stereo = Ramp(640);
    output(reinterpret_cast<const unsigned char*>(stereo.data()), 640, user);
    control->finished.set_value();
  });
}

void FakeAec::StopWorker() {
  if (!worker_.joinable()) return;
  // A promise gives out its future only once. That holds here because the thread is joined or
  // detached below, so a later call returns early.
  std::future<void> finished = control_->finished.get_future();
  {
    // Setting the flag under the mutex prevents a missed wakeup between the worker's check and its
    // sleep.
    std::lock_guard<std::mutex> lock(control_->mutex);
    control_->stop = true;
  }
  control_->cond.notify_all();
  // A plain join has no time limit, so waiting on the future first turns a deadlock into a
  // recorded flag instead of a hung test.
  if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // The output callback waits for a lock its destroyer holds.
    state_->worker_join_timed_out = true;
    // Destroying a thread object that is still joinable would terminate the process.
    worker_.detach();
    return;
  }
  worker_.join();
}

// The state is borrowed, so it must outlive each FakeAec made here, including its destructor.
AecFactory FakeAecFactory(FakeAecState* state) {
  return [state] { return std::unique_ptr<AecPort>(new FakeAec(state)); };
}

}  // namespace test
}  // namespace convsdk
