// A deterministic simulation of several machines synchronising one
// account: the real sync manager of each machine runs against an
// in-memory versioned store, in-memory settings daemons and in-memory
// module caches, and a scheduler decides which machine takes its next step
// at every store request, cache call, settings call and edit. Only one
// machine runs at a time, so a seed (or a list of choices) replays a
// schedule exactly.
//
// Faults: a store request fails, or lands and is reported failed (cut); a
// cache call fails (the keyring does not answer); the process is killed at
// a step (its run ends there, its caches and settings stay).
//
// The oracle, after quiet runs without faults: every machine holds the
// same settings; a setting nobody edited has its starting value; an edited
// setting holds the value of one of its edits, and never that of an edit
// whose run ended before the run of another edit of it began (the change
// synced later wins; overlapping runs may go either way).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "keyring/keyring.h"
#include "sync/manager.h"
#include "sync/storage/blob.h"
#include "sync/storage/cloud.h"
#include "sync/storage/storage.h"
#include "sync/switcher.h"
#include "test_util.h"

namespace orrery::sync {
namespace {

using nlohmann::json;

// The settings of the simulated module and their starting values.
const char* const kSettings[] = {"icon_size",           "window_size_efficient",
                                 "window_size_fashion", "display_mode",
                                 "hide_mode",           "position"};
constexpr int kNumSettings = 6;
bool IsNumber(int s) { return s < 3; }

json Seed() {
  return json{{"version", "1.0"},         {"icon_size", 1},         {"window_size_efficient", 2},
              {"window_size_fashion", 3}, {"display_mode", "d0"},   {"hide_mode", "h0"},
              {"position", "p0"},         {"docked_apps", nullptr}, {"plugins", nullptr}};
}

struct Crash {};

enum class Fault { kNone, kFail, kCut };

// Decides who runs next and what goes wrong. Machines park at every step;
// exactly one thread (the scheduler's or one machine's) runs at a time.
class Scheduler {
 public:
  struct Options {
    std::uint64_t seed = 1;
    double crash = 0;     // per step
    double fail = 0;      // per store or cache request
    bool faults = false;  // whether faults are drawn at all
    // Instead of random picks: the machine that ran last goes on while it
    // can, except at these contested decisions (counted from 0), where
    // the next ready machine takes over.
    std::optional<std::set<int>> switches;
  };
  // A fault at the nth step (from 0) of a kind of one machine in a round.
  struct Planned {
    int machine;
    std::string kind;
    int nth;
    bool crash;  // else the request fails (a store write lands first: cut)
  };

  explicit Scheduler(int machines)
      : waiting_(machines, false),
        done_(machines, false),
        trace_(std::getenv("ORRERY_SIM_TRACE")) {}

  void Reset(const Options& o, std::vector<Planned> plan = {}) {
    opts_ = o;
    rng_.seed(o.seed);
    plan_ = std::move(plan);
    counts_.clear();
    contested_ = 0;
    last_ = -1;
    steps_ = 0;
  }

  // Called by machine m at a step of the given kind ("store", "cache",
  // "settings", "edit", "start"). Returns a fault to inject; throws Crash.
  Fault Step(int m, const std::string& kind) {
    std::unique_lock lock(mu_);
    waiting_[m] = true;
    current_ = -1;
    cv_.notify_all();
    cv_.wait(lock, [&] { return current_ == m; });
    ++steps_;
    Fault f = Fault::kNone;
    const int nth = counts_[{m, kind}]++;
    for (const auto& p : plan_) {
      if (p.machine != m || p.kind != kind || p.nth != nth) continue;
      if (trace_)
        std::printf("  m%d %s: planned %s\n", m, kind.c_str(), p.crash ? "CRASH" : "FAIL");
      if (p.crash) throw Crash{};
      f = kind == "store-write" ? Fault::kCut : Fault::kFail;
    }
    if (f == Fault::kNone && opts_.faults && kind != "edit" && kind != "start") {
      if (Draw() < opts_.crash) {
        if (trace_) std::printf("  m%d %s: CRASH\n", m, kind.c_str());
        throw Crash{};
      }
      const bool store = kind == "store" || kind == "store-write";
      if ((store || kind == "cache") && Draw() < opts_.fail)
        f = kind == "store-write" && Draw() < 0.5 ? Fault::kCut : Fault::kFail;
    }
    if (trace_)
      std::printf("  m%d %s%s\n", m, kind.c_str(),
                  f == Fault::kFail  ? ": FAIL"
                  : f == Fault::kCut ? ": CUT"
                                     : "");
    return f;
  }
  void Finish(int m) {
    std::lock_guard lock(mu_);
    done_[m] = true;
    current_ = -1;
    cv_.notify_all();
  }

  // Runs the machines' threads to their ends, choosing who goes next.
  void Run(std::vector<std::thread>& threads) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] {
        if (current_ != -1) return false;
        for (std::size_t i = 0; i < waiting_.size(); ++i)
          if (!done_[i] && !waiting_[i]) return false;
        return true;
      });
      std::vector<int> ready;
      for (std::size_t i = 0; i < waiting_.size(); ++i)
        if (!done_[i] && waiting_[i]) ready.push_back(static_cast<int>(i));
      if (ready.empty()) break;
      int pick;
      if (opts_.switches) {
        const bool lastReady = std::find(ready.begin(), ready.end(), last_) != ready.end();
        pick = lastReady ? last_ : ready[0];
        if (ready.size() > 1 && lastReady && opts_.switches->count(contested_++)) {
          auto it = std::upper_bound(ready.begin(), ready.end(), last_);
          pick = it != ready.end() ? *it : ready[0];
        }
      } else {
        pick = ready[rng_() % ready.size()];
      }
      last_ = pick;
      waiting_[pick] = false;
      current_ = pick;
      cv_.notify_all();
    }
    lock.unlock();
    for (auto& t : threads) t.join();
    threads.clear();
    std::fill(done_.begin(), done_.end(), false);
  }

  // Faults of quiet runs are off; the scheduler runs one machine at a time.
  std::uint64_t Steps() const { return steps_; }
  // Contested decisions of the last round (switch mode).
  int Contested() const { return contested_; }

 private:
  double Draw() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

  std::mutex mu_;
  std::condition_variable cv_;
  int current_ = -1;
  std::vector<bool> waiting_, done_;
  Options opts_;
  std::mt19937_64 rng_;
  std::vector<Planned> plan_;
  std::map<std::pair<int, std::string>, int> counts_;
  int contested_ = 0;
  int last_ = -1;
  std::uint64_t steps_ = 0;
  bool trace_ = false;
};

// The store: objects by name; every request is a step of its machine.
class MemoryBucket : public storage::blob::Bucket {
 public:
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::string> objects;
    std::uint64_t next_version = 1;
  };
  MemoryBucket(std::shared_ptr<Shared> shared, Scheduler& s, int m)
      : shared_(std::move(shared)), sched_(s), m_(m) {}

  bool IsNotExist(const Error& e) const override {
    return e.RootCause().Text() == "no such object";
  }

 protected:
  Result<std::string> readObject(const storage::Context&, std::string_view name) override {
    if (sched_.Step(m_, "store") != Fault::kNone) return Fail("store: read failed");
    std::lock_guard lock(shared_->mu);
    auto it = shared_->objects.find(std::string(name));
    if (it == shared_->objects.end()) return Fail("no such object");
    return it->second;
  }
  Result<storage::blob::Metadata> readMetadata(const storage::Context&, std::string_view) override {
    return storage::blob::Metadata{};
  }
  Result<> writeObject(const storage::Context&, std::string_view name, std::string_view data,
                       std::string_view, std::string_view,
                       const storage::blob::Metadata&) override {
    const Fault f = sched_.Step(m_, "store-write");
    if (f == Fault::kFail) return Fail("store: write failed");
    std::lock_guard lock(shared_->mu);
    shared_->objects[std::string(name)] = std::string(data);
    if (std::getenv("ORRERY_SIM_TRACE")) {
      std::string shown(data);
      if (auto j = json::parse(shown, nullptr, false); j.is_object() && j.contains("hide_mode")) {
        shown.clear();
        for (const char* k : kSettings) shown += std::string(" ") + k + "=" + j[k].dump();
      } else if (j.is_object() && j.contains("dock")) {
        shown =
            " dock=" + j["dock"].dump() + (j.contains("base") ? " base=" + j["base"].dump() : "");
      }
      std::printf("  m%d wrote %s:%s\n", m_, std::string(name).c_str(), shown.c_str());
    }
    if (f == Fault::kCut) return Fail("store: connection cut");
    return {};
  }
  Result<> deleteObject(const storage::Context&, std::string_view name) override {
    if (sched_.Step(m_, "store") != Fault::kNone) return Fail("store: delete failed");
    std::lock_guard lock(shared_->mu);
    shared_->objects.erase(std::string(name));
    return {};
  }
  Result<storage::blob::Page> listPage(const storage::Context&, std::string_view prefix,
                                       std::string_view) override {
    if (sched_.Step(m_, "store") != Fault::kNone) return Fail("store: list failed");
    std::lock_guard lock(shared_->mu);
    storage::blob::Page page;
    for (auto it = shared_->objects.lower_bound(std::string(prefix));
         it != shared_->objects.end() && it->first.starts_with(prefix); ++it)
      page.objects.push_back({it->first, static_cast<std::int64_t>(it->second.size())});
    return page;
  }

 private:
  std::shared_ptr<Shared> shared_;
  Scheduler& sched_;
  int m_;
};

class Tokens : public storage::TokenSource {
 public:
  Result<std::string> Token() const override { return std::string("token"); }
  std::int64_t UserID() const override { return 42; }
};

// One machine: its settings daemon's document, its caches, its manager.
struct Machine {
  int id = 0;
  json doc = Seed();
  std::map<std::string, keyring::LocalCache> caches;
  std::unique_ptr<test::TempDir> home = std::make_unique<test::TempDir>();
  std::shared_ptr<storage::CloudStorage> conn;
  std::unique_ptr<Manager> mgr;
};

struct Edit {
  int machine, setting;
  json value;
  std::uint64_t made;  // logical time
  // The start of the first run after it (which may have made it visible)
  // and the end of the first run after it that ended well; 0: none yet.
  std::uint64_t run_start = 0, run_end = 0;
};

class Simulation {
 public:
  Simulation(int machines, const Scheduler::Options& o)
      : sched_(machines), shared_(std::make_shared<MemoryBucket::Shared>()), opts_(o) {
    for (int i = 0; i < machines; ++i) {
      machines_.push_back(std::make_unique<Machine>());
      machines_.back()->id = i;
    }
    for (auto& m : machines_) Boot(*m);
  }

  // A fresh manager for m (start-up, or after a crash).
  void Boot(Machine& m) {
    Machine* mp = &m;
    const int id = m.id;
    auto bucket = std::make_shared<MemoryBucket>(shared_, sched_, id);
    auto shared = shared_;
    Scheduler* sched = &sched_;
    storage::CloudStorage::Factory factory = [bucket, shared, sched, id](
                                                 const storage::TokenSource* t,
                                                 const std::string&) -> Result<storage::Storage> {
      return storage::Storage(t, "sync/42", bucket, std::nullopt,
                              [shared, sched, id]() -> Result<std::string> {
                                if (sched->Step(id, "store") == Fault::kFail)
                                  return Fail("version request failed");
                                std::lock_guard lock(shared->mu);
                                return fmt::format("1700000000{:04d}", shared->next_version++);
                              });
    };
    m.conn = std::make_shared<storage::CloudStorage>(&tokens_, "hw", factory);
    (void)m.conn->Rebuild();
    ManagerEnv env;
    env.home = m.home->path();
    env.state_dir = m.home->path() + "/state";
    env.session_bus = []() -> Result<bus::ConnPtr> { return Fail("no bus in the simulation"); };
    env.connect = [mp]() -> Result<std::shared_ptr<storage::CloudStorage>> { return mp->conn; };
    env.config_get = [mp, sched](const ModuleBusInfo&) -> Result<std::string> {
      sched->Step(mp->id, "settings");
      return mp->doc.dump();
    };
    env.config_set = [mp, sched](const ModuleBusInfo&, const std::string& data) -> Result<> {
      sched->Step(mp->id, "settings");
      mp->doc = json::parse(data);
      return {};
    };
    env.load_cache = [mp, sched](std::string_view module,
                                 std::int64_t) -> Result<keyring::LocalCache> {
      if (sched->Step(mp->id, "cache") != Fault::kNone) return Fail(keyring::kGetTimeout);
      auto it = mp->caches.find(std::string(module));
      if (it == mp->caches.end()) return Fail(keyring::kNotFound);
      return it->second;
    };
    env.save_cache = [mp, sched](std::string_view module, std::int64_t,
                                 const keyring::LocalCache& c) -> Result<> {
      if (sched->Step(mp->id, "cache") != Fault::kNone) return Fail(keyring::kSetTimeout);
      mp->caches[std::string(module)] = c;
      return {};
    };
    auto made = NewManager(0, "hw", &tokens_, env);
    m.mgr = std::move(*made);
    for (auto name : Switcher::kNames) (void)m.mgr->SwitcherSet(name, true);
    (void)m.mgr->Register("dock", {":1.sim", "/sim/dock"});
  }

  // One round: each machine runs its script (edits and runs) under the
  // scheduler.
  struct Action {
    bool run = true;
    int setting = 0;
  };
  void Round(const std::vector<std::vector<Action>>& scripts, bool faults,
             std::optional<std::set<int>> switches = std::nullopt,
             std::vector<Scheduler::Planned> plan = {}) {
    Scheduler::Options o = opts_;
    o.faults = faults;
    o.seed = opts_.seed * 1000003 + round_++;
    o.switches = std::move(switches);
    sched_.Reset(o, std::move(plan));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < machines_.size(); ++i) {
      threads.emplace_back([this, i, script = scripts[i]] {
        Machine& m = *machines_[i];
        for (const auto& a : script) {
          try {
            if (!a.run) {
              sched_.Step(m.id, "edit");
              json v = IsNumber(a.setting) ? json(100 + next_value_++)
                                           : json(fmt::format("v{}", next_value_++));
              m.doc[kSettings[a.setting]] = v;
              if (std::getenv("ORRERY_SIM_TRACE"))
                std::printf("  m%d edits %s = %s\n", m.id, kSettings[a.setting], v.dump().c_str());
              edits_.push_back({m.id, a.setting, v, ++clock_});
              continue;
            }
            sched_.Step(m.id, "start");
            const std::uint64_t start = ++clock_;
            // Any run may make an edit visible, even one that fails later.
            for (auto& e : edits_)
              if (e.machine == m.id && e.made < start && e.run_start == 0) e.run_start = start;
            auto [ran, err] = m.mgr->Sync();
            const std::uint64_t end = ++clock_;
            if (std::getenv("ORRERY_SIM_TRACE"))
              std::printf("  m%d run [%llu,%llu] ends %s: %s\n", m.id,
                          static_cast<unsigned long long>(start),
                          static_cast<unsigned long long>(end), ran ? "ran" : "not ran",
                          err ? err->Error().c_str() : "ok");
            if (!err) {
              // Edits made on m before this run are carried by it.
              for (auto& e : edits_)
                if (e.machine == m.id && e.made < start && e.run_end == 0) e.run_end = end;
            }
          } catch (const Crash&) {
            ++clock_;
            Boot(m);  // killed: the process starts again with what it kept
          }
        }
        sched_.Finish(m.id);
      });
    }
    sched_.Run(threads);
  }

  // Runs every machine alone, in turn, without faults, until a whole pass
  // changes nothing (at most a few passes).
  void Quiesce() {
    for (int pass = 0; pass < 4; ++pass) {
      for (std::size_t i = 0; i < machines_.size(); ++i) {
        std::vector<std::vector<Action>> scripts(machines_.size());
        scripts[i] = {Action{}};
        Round(scripts, false);
      }
    }
  }

  // The oracle; empty when the outcome is sound.
  std::string Check() const {
    const json& first = machines_[0]->doc;
    for (const auto& m : machines_)
      if (m->doc != first)
        return fmt::format("machines differ: {} vs {}", first.dump(), m->doc.dump());
    for (int s = 0; s < kNumSettings; ++s) {
      const json& final = first[kSettings[s]];
      std::vector<const Edit*> of;
      for (const auto& e : edits_)
        if (e.setting == s) of.push_back(&e);
      if (of.empty()) {
        if (final != Seed()[kSettings[s]])
          return fmt::format("{} was never edited but is {}", kSettings[s], final.dump());
        continue;
      }
      const Edit* winner = nullptr;
      for (const Edit* e : of)
        if (e->value == final) winner = e;
      if (winner == nullptr)
        return fmt::format("{} is {}, the value of none of its edits", kSettings[s], final.dump());
      for (const Edit* e : of) {
        if (e->run_start != 0 && winner->run_end != 0 && e->run_start > winner->run_end)
          return fmt::format("{}: the edit to {} (synced in a later run) lost to {}", kSettings[s],
                             e->value.dump(), final.dump());
        if (e->run_end != 0 && winner->run_end == 0 && e->machine != winner->machine)
          return fmt::format("{}: the synced edit to {} lost to {}", kSettings[s], e->value.dump(),
                             final.dump());
      }
    }
    return "";
  }

  Scheduler& sched() { return sched_; }
  // Makes machine m's next edit of setting s write value (fixed cases).
  json Doc(int m) const { return machines_[m]->doc; }

 private:
  Scheduler sched_;
  std::shared_ptr<MemoryBucket::Shared> shared_;
  Scheduler::Options opts_;
  Tokens tokens_;
  std::vector<std::unique_ptr<Machine>> machines_;
  std::vector<Edit> edits_;
  std::uint64_t clock_ = 0;
  std::uint64_t round_ = 0;
  int next_value_ = 0;
};

// One random schedule: a first sync of every machine, rounds of edits and
// overlapping runs with faults, then quiet runs; the oracle's verdict.
std::string RunSeed(std::uint64_t seed, int machines, bool faults) {
  Scheduler::Options o;
  o.seed = seed;
  o.crash = 0.01;
  o.fail = 0.05;
  Simulation sim(machines, o);
  sim.Quiesce();
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::vector<Simulation::Action>> scripts(machines);
    for (auto& s : scripts) {
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < n; ++i)
        s.push_back(Simulation::Action{false, static_cast<int>(rng() % kNumSettings)});
      s.push_back(Simulation::Action{});
    }
    sim.Round(scripts, faults);
  }
  sim.Quiesce();
  return sim.Check();
}

// The manager's log goes to a file of the test unless a trace is asked for.
class QuietLog {
 public:
  QuietLog() {
    log::Options o;
    o.directory = dir_.path();
    o.file_name = "simulation.log";
    const bool trace = std::getenv("ORRERY_SIM_TRACE") != nullptr;
    o.level = trace ? log::Level::kDebug : log::Level::kFatal;
    o.to_stdout = trace;
    log::Configure(o);
  }
  ~QuietLog() {
    log::Options o;
    o.directory = dir_.path();
    o.file_name = "after.log";
    log::Configure(o);
  }

 private:
  test::TempDir dir_;
};

// ThreadSanitizer makes every step many times slower: its build runs a
// tenth of the schedules (the sanitizer checks the threads, the dev build
// the outcomes).
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

using Action = Simulation::Action;
using Planned = Scheduler::Planned;
constexpr Action kRun{};
constexpr Action EditOf(int setting) { return Action{false, setting}; }

// The sequences that lost an edit before, each as a fixed schedule.
TEST(SyncSimulation, FixedCases) {
  QuietLog quiet;
  struct Case {
    const char* name;
    // Rounds: per machine its actions, the switch points (none: random)
    // and the planned faults.
    std::vector<std::tuple<std::vector<std::vector<Action>>, std::optional<std::set<int>>,
                           std::vector<Planned>>>
        rounds;
  };
  std::set<int> lockstep;
  for (int i = 0; i < 400; ++i) lockstep.insert(i);
  const Case cases[] = {
      {"a cache read that fails is not taken for no cache",
       {{{{}, {EditOf(0), kRun}}, std::set<int>{}, {}},
        {{{EditOf(1), kRun}, {}}, std::set<int>{}, {{0, "cache", 0, false}}}}},
      {"two runs in lockstep: both read the index before either writes",
       {{{{EditOf(0), kRun}, {EditOf(1), kRun}}, lockstep, {}}}},
      {"killed between upload and index write, then another machine edits the module",
       {{{{EditOf(0), kRun}, {}}, std::set<int>{}, {{0, "store-write", 1, true}}},
        {{{}, {EditOf(1), kRun}}, std::set<int>{}, {}}}},
      {"the index write lands but is reported failed",
       {{{{EditOf(0), kRun}, {}}, std::set<int>{}, {{0, "store-write", 1, false}}},
        {{{}, {EditOf(1), kRun}}, std::set<int>{}, {}}}},
      {"a merge in the commit that fails keeps both changes",
       {{{{EditOf(0), kRun}, {EditOf(1), kRun}}, lockstep, {{0, "store-write", 2, false}}}}},
      {"a crash while merging in the commit",
       {{{{EditOf(0), kRun}, {EditOf(1), kRun}}, lockstep, {{1, "store-write", 2, true}}}}},
      {"the same setting on both machines in lockstep",
       {{{{EditOf(2), kRun}, {EditOf(2), kRun}}, lockstep, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scheduler::Options o;
    Simulation sim(2, o);
    sim.Quiesce();
    for (const auto& [scripts, switches, plan] : c.rounds)
      sim.Round(scripts, false, switches, plan);
    sim.Quiesce();
    EXPECT_EQ(sim.Check(), "");
  }
}

// Every schedule of two machines that each edit a setting and run, with
// at most two switches between them at any of their steps.
TEST(SyncSimulation, EveryScheduleOfTwoRunsWithUpToTwoSwitches) {
  QuietLog quiet;
  const std::vector<std::vector<Action>> scripts = {{EditOf(0), EditOf(2), kRun},
                                                    {EditOf(1), EditOf(2), kRun}};
  int decisions = 0;
  {
    Simulation sim(2, {});
    sim.Quiesce();
    sim.Round(scripts, false, std::set<int>{});
    decisions = sim.sched().Contested();
  }
  ASSERT_GT(decisions, 10);
  int schedules = 0, failed = 0;
  // Under ThreadSanitizer: one switch only.
  for (int i = -1; i < (kThreadSanitizer ? 0 : decisions); ++i) {
    for (int j = i + 1; j < decisions; ++j) {
      std::set<int> switches;
      if (i >= 0) switches.insert(i);
      switches.insert(j);
      Simulation sim(2, {});
      sim.Quiesce();
      sim.Round(scripts, false, switches);
      sim.Quiesce();
      ++schedules;
      const std::string verdict = sim.Check();
      if (!verdict.empty() && failed++ < 5)
        ADD_FAILURE() << "switches at " << i << " and " << j << ": " << verdict;
    }
  }
  std::printf("simulation: %d schedules of two runs (%d decisions)\n", schedules, decisions);
}

// Random schedules of one kind (two or three machines, with or without
// faults); each kind is a test of its own, so that each has its own time
// limit and they can run side by side.
void RunRandomSchedules(int machines, bool faults) {
  if (const char* only = std::getenv("ORRERY_SIM_MACHINES"); only && std::atoi(only) != machines)
    GTEST_SKIP() << "ORRERY_SIM_MACHINES";
  if (const char* only = std::getenv("ORRERY_SIM_FAULTS"); only && std::atoi(only) != faults)
    GTEST_SKIP() << "ORRERY_SIM_FAULTS";
  QuietLog quiet;
  // ORRERY_SIM_SCHEDULES runs more (scripts/simulate); CI runs the default.
  std::uint64_t count = kThreadSanitizer ? 10 : 100;
  if (const char* n = std::getenv("ORRERY_SIM_SCHEDULES")) count = std::strtoull(n, nullptr, 10);
  std::uint64_t first = 1;
  if (const char* n = std::getenv("ORRERY_SIM_SEED")) first = std::strtoull(n, nullptr, 10);
  int failed = 0;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    const std::string verdict = RunSeed(seed, machines, faults);
    if (!verdict.empty() && failed++ < 10)
      ADD_FAILURE() << "seed " << seed << ", " << machines << " machines, faults " << faults << ": "
                    << verdict << " (replay: ORRERY_SIM_SEED=" << seed
                    << " ORRERY_SIM_SCHEDULES=1 ORRERY_SIM_MACHINES=" << machines
                    << " ORRERY_SIM_FAULTS=" << faults << ")";
  }
  std::printf("simulation: %d machines, faults %d: seeds %llu to %llu\n", machines, faults,
              static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(first + count - 1));
}

TEST(SyncSimulation, RandomSchedulesOfTwoMachinesLoseNoEdit) { RunRandomSchedules(2, false); }
TEST(SyncSimulation, RandomSchedulesOfTwoMachinesWithFaultsLoseNoEdit) {
  RunRandomSchedules(2, true);
}
TEST(SyncSimulation, RandomSchedulesOfThreeMachinesLoseNoEdit) { RunRandomSchedules(3, false); }
TEST(SyncSimulation, RandomSchedulesOfThreeMachinesWithFaultsLoseNoEdit) {
  RunRandomSchedules(3, true);
}

}  // namespace
}  // namespace orrery::sync
