// A method round trip through the service framework against the same
// method served by plain sd-bus on its own thread, on one private bus in the
// same run. The client is plain sd-bus in both cases, so the difference is
// the server side. Both framework paths are measured:
//   - Echo, marked OnLoop: decoded, served and answered on the event loop
//     (goal: at most 1.1 times the plain method);
//   - EchoOnWorker: the default path of a handler that may block (decode on
//     the loop, handler on a worker, reply through the loop).
// Every method answers the string it was given.
#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.h"
#include "bus/connection.h"
#include "bus/service.h"
#include "private_bus.h"
#include "test_util.h"

namespace {

using namespace orrery;

constexpr const char* kFwName = "com.orrery.bench.Framework";
constexpr const char* kRawName = "com.orrery.bench.Raw";
constexpr const char* kPath = "/com/orrery/bench";

class EchoService : public bus::DBusCore, public bus::DBusProxy {
 public:
  std::string GetDBusInterface() const override { return kFwName; }
  std::string GetDBusName() const override { return kFwName; }
  std::string GetDBusPath() const override { return kPath; }
  bus::PropSpec MakePropSpec() override { return {}; }
  std::vector<bus::SignalSpec> MakeSignals() override { return {}; }
  bus::MethodTable MakeMethods() override {
    auto echo = [](std::string s) -> bus::MethodResult<std::string> { return s; };
    return {bus::Method("Echo", echo).OnLoop(), bus::Method("EchoOnWorker", echo)};
  }
};

sd_bus* OpenRaw(const std::string& address) {
  sd_bus* b = nullptr;
  if (sd_bus_new(&b) < 0 || sd_bus_set_address(b, address.c_str()) < 0 ||
      sd_bus_set_bus_client(b, 1) < 0 || sd_bus_start(b) < 0) {
    throw std::runtime_error("cannot connect to " + address);
  }
  return b;
}

int RawEcho(sd_bus_message* m, void*, sd_bus_error*) {
  const char* s = nullptr;
  int r = sd_bus_message_read(m, "s", &s);
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "s", s);
}

const sd_bus_vtable kRawVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "s", "s", RawEcho, 0),
    SD_BUS_VTABLE_END,
};

// Everything the benchmarks share, built once.
struct Setup {
  test::TempDir logdir;
  std::unique_ptr<test::PrivateBus> bus;
  bus::ConnPtr fw_conn;
  EchoService fw;
  sd_bus* raw_server = nullptr;
  std::thread raw_thread;
  std::atomic<bool> stop{false};
  sd_bus* client = nullptr;

  Setup() {
    log::Options o;
    o.directory = logdir.path();
    o.file_name = "bench.log";
    o.level = log::Level::kInfo;
    o.to_stdout = false;
    log::Configure(o);
    bus = test::PrivateBus::Start(test::PrivateBus::Kind::kSession);
    auto c = bus::Connection::OpenAddress(bus->Address());
    if (!c) throw std::runtime_error(c.error().Text());
    fw_conn = *c;
    if (auto r = fw.SetupDBus(fw_conn, &fw); !r) throw std::runtime_error(r.error().Text());

    raw_server = OpenRaw(bus->Address());
    if (sd_bus_add_object_vtable(raw_server, nullptr, kPath, kRawName, kRawVtable, nullptr) < 0 ||
        sd_bus_request_name(raw_server, kRawName, 0) < 0) {
      throw std::runtime_error("cannot export the raw service");
    }
    raw_thread = std::thread([this] {
      while (!stop) {
        int r = sd_bus_process(raw_server, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(raw_server, 100000);
      }
    });
    client = OpenRaw(bus->Address());
  }

  ~Setup() {
    stop = true;
    raw_thread.join();
    sd_bus_flush_close_unref(raw_server);
    sd_bus_flush_close_unref(client);
  }

  void Call(const char* dest, const char* member = "Echo") {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(client, dest, kPath, dest, member, &err, &reply, "s",
                               "benchmark payload");
    if (r < 0)
      throw std::runtime_error(std::string("call failed: ") + (err.message ? err.message : ""));
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
  }
};

// Built on first use, destroyed by main after the run: the private bus's
// dbus-daemon must not outlive the benchmark.
Setup* g_setup = nullptr;

Setup& Shared() {
  if (!g_setup) g_setup = new Setup;
  return *g_setup;
}

void BM_RawSdBusMethod(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) s.Call(kRawName);
}
BENCHMARK(BM_RawSdBusMethod)->UseRealTime();

void BM_FrameworkMethod(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) s.Call(kFwName);
}
BENCHMARK(BM_FrameworkMethod)->UseRealTime();

void BM_FrameworkMethodOnWorker(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) s.Call(kFwName, "EchoOnWorker");
}
BENCHMARK(BM_FrameworkMethodOnWorker)->UseRealTime();

// The plain method and one framework path in alternation, so machine noise
// hits them alike; reports both times and the ratio.
void RatioOf(benchmark::State& state, const char* member) {
  auto& s = Shared();
  using Clock = std::chrono::steady_clock;
  Clock::duration raw{}, fw{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    s.Call(kRawName);
    auto t1 = Clock::now();
    s.Call(kFwName, member);
    auto t2 = Clock::now();
    raw += t1 - t0;
    fw += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_us"] = std::chrono::duration<double, std::micro>(raw).count() / n;
  state.counters["framework_us"] = std::chrono::duration<double, std::micro>(fw).count() / n;
  state.counters["ratio"] =
      raw.count() ? static_cast<double>(fw.count()) / static_cast<double>(raw.count()) : 0;
}

void BM_FrameworkOverRawRatio(benchmark::State& state) { RatioOf(state, "Echo"); }
BENCHMARK(BM_FrameworkOverRawRatio)->UseRealTime();

void BM_FrameworkOnWorkerOverRawRatio(benchmark::State& state) { RatioOf(state, "EchoOnWorker"); }
BENCHMARK(BM_FrameworkOnWorkerOverRawRatio)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_setup;
  return 0;
}
