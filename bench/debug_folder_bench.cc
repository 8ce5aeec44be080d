// Cost of measuring the debug folder, which the dialog policy's clean-up
// does at every Listening, as recordings accumulate: one pass over the
// folder and one sort, so the time per entry stays about flat.
//
//   BM_MeasureDebugFolder/<files>   CalculateDirectorySize with recording,
//                                   over a folder of <files> small files with
//                                   spread modification times; reports
//                                   entries_per_s (about the same for every
//                                   size when the cost is flat per entry).

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/runtime/data_utils.h"
#include "core/runtime/log.h"

namespace {

std::string MakeFolder(int files) {
  char pattern[] = "/tmp/convsdk_bench_XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) return std::string();
  const std::string dir = made;
  for (int i = 0; i < files; ++i) {
    const std::string path = dir + "/recv_" + std::to_string(i) + ".pcm";
    std::ofstream(path) << "x";
    // Times in a shuffled order, so that the sort has work to do.
    const time_t t = 1000000 + static_cast<time_t>((i * 7919) % files);
    struct timeval times[2] = {{t, 0}, {t, 0}};
    utimes(path.c_str(), times);
  }
  return dir;
}

void RemoveFolder(const std::string& dir) { convsdk::DataUtils::RmDir(dir.c_str()); }

void BM_MeasureDebugFolder(benchmark::State& state) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::kLogLevelError);
  const int files = static_cast<int>(state.range(0));
  const std::string dir = MakeFolder(files);
  if (dir.empty()) {
    state.SkipWithError("cannot make the folder");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        convsdk::DataUtils::CalculateDirectorySize(dir.c_str(), nullptr, true));
  }
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
  RemoveFolder(dir);
}

BENCHMARK(BM_MeasureDebugFolder)->Arg(500)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

}  // namespace
