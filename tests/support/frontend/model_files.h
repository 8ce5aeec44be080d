// Model files of the front-end API and block-chain tests: the build's
// echo-suppression model and pass-through masks written by the model writer.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tools/model_writer/model_writer.h"

namespace fe_test {

// The build's echo-suppression model.
constexpr const char* kShippedModel = CONVSDK_RESOURCES_DIR "/mindaes.bin";

// Writes a pass-through mask model (all gains 1) with `channels` x 80 inputs
// and the given exponent text at its end (empty: none); returns its path.
inline std::string WritePassThroughModel(const convsdk::test::TempDir& dir, const std::string& name,
                                         int channels, const std::string& trailer) {
  model_writer::ModelDesc desc;
  model_writer::RawModel raw;
  std::string error;
  const std::string json = "{\"name\":\"t\",\"in_dim\":" + std::to_string(80 * channels) +
                           ",\"layers\":[{\"type\":\"fc_f32\",\"out\":321,\"weights\":{\"fill\":0},"
                           "\"bias\":{\"fill\":1}}]}";
  EXPECT_TRUE(model_writer::ParseDescription(json, &desc, &error)) << error;
  EXPECT_TRUE(model_writer::Quantize(desc, &raw, &error)) << error;
  raw.trailer = trailer;
  const std::string path = dir.File(name);
  EXPECT_TRUE(model_writer::WriteFile(path, model_writer::Serialize(raw), &error)) << error;
  return path;
}

// Runs `call` on a thread of its own and gives it 20 s. A call still waiting
// then (a reader blocked opening the FIFO `fifo`) is let go by a writer that
// opens the FIFO, and the wait counts as failed; a call that does not end
// even so (a read without end) ends the test program with a message.
inline bool ReturnsWithoutWaiting(const std::string& fifo, std::function<void()> call) {
  std::packaged_task<void()> task(std::move(call));
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  for (int i = 0;
       i < 200 && done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: a call did not return within 20 s\n");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  thread.join();
  return returned;
}

}  // namespace fe_test
