// What building the hardware record costs on this machine, next to the cost
// of starting the external tools it runs (lsblk once, lspci or lsusb per
// network card), so that a slow helper start can be told apart from slow
// tools. The record is built once per helper process; the cached identifier
// makes later uses free.
#include <benchmark/benchmark.h>

#include "base/log.h"
#include "base/process.h"
#include "hardware/cache.h"
#include "hardware/disk.h"
#include "hardware/identity.h"
#include "hardware/utils.h"

namespace {

using namespace orrery::hardware;

void QuietLog() {
  orrery::log::Options o;
  o.directory = "/tmp/orrery-bench-log";
  o.file_name = "helper_probe_bench_6.0.log";
  o.to_stdout = false;
  orrery::log::Configure(o);
}

void BM_GetHardwareUncached(benchmark::State& state) {
  QuietLog();
  for (auto _ : state) {
    ResetCaches();
    benchmark::DoNotOptimize(GetHardware());
  }
  ResetCaches();
}
BENCHMARK(BM_GetHardwareUncached)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GenMachineIDCached(benchmark::State& state) {
  ResetCaches();
  (void)GenMachineID();
  for (auto _ : state) benchmark::DoNotOptimize(GenMachineID());
  ResetCaches();
}
BENCHMARK(BM_GenMachineIDCached);

void BM_SpawnLsblk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GetDiskList());
}
BENCHMARK(BM_SpawnLsblk)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SpawnLspci(benchmark::State& state) {
  // Any slot: the cost is the start of the tool and its reading of the bus.
  for (auto _ : state)
    benchmark::DoNotOptimize(orrery::RunProcessOutput({"lspci", "-vmm", "-s", "00:00.0"}));
}
BENCHMARK(BM_SpawnLspci)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
