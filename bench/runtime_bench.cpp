// Costs of the runtime pieces every bus call and background task goes
// through: a round trip through the event loop, a worker task, a log line.
#include <benchmark/benchmark.h>

#include <future>

#include "base/log.h"
#include "runtime/loop.h"
#include "runtime/workers.h"

namespace {

void BM_LoopCallRoundTrip(benchmark::State& state) {
  auto& loop = orrery::runtime::EventLoop::Main();
  for (auto _ : state) benchmark::DoNotOptimize(loop.Call([] { return 1; }));
}
BENCHMARK(BM_LoopCallRoundTrip)->UseRealTime();

void BM_WorkerTaskRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    std::promise<void> done;
    orrery::runtime::Go("bench task panic:", [&] { done.set_value(); });
    done.get_future().wait();
  }
}
BENCHMARK(BM_WorkerTaskRoundTrip)->UseRealTime();

void BM_LogLine(benchmark::State& state) {
  orrery::log::Options o;
  o.directory = "/tmp/orrery-bench-log";
  o.file_name = "bench_6.0.log";
  o.to_stdout = false;
  orrery::log::Configure(o);
  for (auto _ : state)
    LOG_INFO("request done url=[{}] status={}", "https://example.invalid/api", 200);
}
BENCHMARK(BM_LogLine);

}  // namespace

BENCHMARK_MAIN();
