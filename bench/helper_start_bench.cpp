// The helper's start-up, from process start until it owns its name on the
// system bus, next to the cost of spawning the lsblk and lspci commands it
// runs while it computes the hardware record. All three run in the same
// process on the same machine, so their numbers can be compared directly.
//
// The helper runs on a private system bus of its own (dbus-daemon must be
// installed, and the benchmark must run as root). It reads this machine's
// real hardware: its scratch root (ORRERY_TEST_ROOT) links /sys, the /proc
// files and the /etc identity files to the real ones, while its log and
// developer-mode state files stay in the scratch root. The helper binary is
// found beside the build tree (src/helper/orrery-sync-helper) or named by
// ORRERY_HELPER_BIN.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "bus/connection.h"
#include "hardware/utils.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orrery::bus::Connection;
using orrery::bus::Message;
using orrery::bus::Value;

constexpr const char* kHelperName = "com.orrery.sync.Helper";

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const std::string& output) {
  std::vector<std::string> env_store(extra_env);
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void Reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void ClearImmutable(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
}

std::string HelperBinary() {
  if (const char* b = std::getenv("ORRERY_HELPER_BIN"); b && *b) return b;
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
          "src/helper/orrery-sync-helper")
      .string();
}

// A private system bus, the helper's scratch root and a root connection
// that watches the helper's name.
class Stage {
 public:
  static Stage& Get() {
    if (!instance_) instance_ = new Stage;
    return *instance_;
  }

  // Stops the bus and removes the scratch directory, if a stage was made.
  static void Shutdown() {
    if (!instance_) return;
    Stage* s = instance_;
    s->match_.Reset();
    if (s->conn_) s->conn_->Close();
    Reap(s->bus_pid_);
    if (!s->dir_.empty()) {
      ClearImmutable(s->dir_);
      std::error_code ec;
      fs::remove_all(s->dir_, ec);
    }
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Starts the helper and waits until it owns its name; returns its pid.
  pid_t StartHelper() {
    auto owned = Expect(true);
    pid_t pid = Spawn({HelperBinary()},
                      {"DBUS_SYSTEM_BUS_ADDRESS=" + address_, "ORRERY_TEST_ROOT=" + root_,
                       "ASAN_OPTIONS=detect_leaks=0"},
                      dir_ + "/helper.out");
    if (pid < 0 || owned.wait_for(60s) != std::future_status::ready) {
      Reap(pid);
      return -1;
    }
    return pid;
  }

  // Ends the helper and waits until the bus has released its name.
  void StopHelper(pid_t pid) {
    auto released = Expect(false);
    Reap(pid);
    released.wait_for(10s);
    ClearImmutable(root_ + "/var/lib/orrery");
  }

  ~Stage() = delete;

 private:
  Stage() {
    char tmpl[] = "/tmp/orrery-helper-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    root_ = dir_ + "/root";
    fs::create_directories(root_ + "/etc");
    fs::create_directories(root_ + "/proc");
    fs::create_directories(root_ + "/usr/share/orrery-orreryid-daemon/settings");
    std::ofstream(root_ + "/usr/share/orrery-orreryid-daemon/settings/settings.ini")
        << "[terncloud]\nLogLevel = info\n";
    std::error_code ec;
    fs::create_directory_symlink("/sys", root_ + "/sys", ec);
    for (const char* f : {"/proc/cpuinfo", "/proc/meminfo", "/etc/machine-id", "/etc/hostname",
                          "/etc/orrery-version"}) {
      if (fs::exists(f)) fs::create_symlink(f, root_ + f, ec);
    }

    const std::string socket = dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf")
        << "<busconfig><type>system</type><listen>unix:path=" << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    bus_pid_ =
        Spawn({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"}, {},
              dir_ + "/dbus.out");
    for (int i = 0; i < 1000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    address_ = "unix:path=" + socket;
    auto conn = Connection::OpenAddress(address_);
    if (!conn) {
      error_ = "private system bus: " + conn.error().Text();
      return;
    }
    conn_ = *conn;
    auto match = conn_->AddMatch(
        std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                    "arg0='") +
            kHelperName + "'",
        [this](const Message& m) { OnOwnerChanged(m); });
    if (!match) {
      error_ = "watch name: " + match.error().Text();
      return;
    }
    match_ = std::move(*match);
  }

  std::future<void> Expect(bool owned) {
    std::lock_guard lock(mu_);
    waiter_.emplace();
    want_owned_ = owned;
    return waiter_->get_future();
  }

  void OnOwnerChanged(const Message& m) {
    if (m.args.size() != 3) return;
    bool owned = !m.args[2].AsString()->empty();
    std::lock_guard lock(mu_);
    if (waiter_ && owned == want_owned_) {
      waiter_->set_value();
      waiter_.reset();
    }
  }

  static inline Stage* instance_ = nullptr;
  std::string error_;
  std::string dir_;
  std::string root_;
  std::string address_;
  pid_t bus_pid_ = -1;
  std::shared_ptr<Connection> conn_;
  orrery::bus::Slot match_;
  std::mutex mu_;
  std::optional<std::promise<void>> waiter_;
  bool want_owned_ = true;
};

void BM_HelperStartToNameOwned(benchmark::State& state) {
  if (::geteuid() != 0)
    return state.SkipWithError("needs root (the helper computes the record as root)");
  auto& stage = Stage::Get();
  if (!stage.ok()) return state.SkipWithError(stage.error().c_str());
  for (auto _ : state) {
    pid_t pid = stage.StartHelper();
    state.PauseTiming();
    if (pid < 0) {
      state.SkipWithError("helper did not take its name");
      break;
    }
    stage.StopHelper(pid);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HelperStartToNameOwned)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_SpawnLsblk(benchmark::State& state) {
  for (auto _ : state) {
    auto out = orrery::RunProcessOutput(
        {"lsblk", "-J", "-bno", "NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID"});
    if (!out) return state.SkipWithError(out.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SpawnLsblk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The PCI slot of this machine's first network card, as the helper asks
// lspci about it; a slot that names no device costs the same spawn.
std::string FirstCardSlot() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/class/net", ec)) {
    std::ifstream uevent(e.path() / "device/uevent");
    for (std::string line; std::getline(uevent, line);) {
      if (line.starts_with("PCI_SLOT_NAME=")) return line.substr(14);
    }
  }
  return "0000:00:00.0";
}

void BM_SpawnLspci(benchmark::State& state) {
  const std::string slot = FirstCardSlot();
  for (auto _ : state) {
    auto out = orrery::RunProcessOutput({"lspci", "-vmm", "-s", slot});
    if (!out) return state.SkipWithError(out.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SpawnLspci)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Stage::Shutdown();
  return 0;
}
