// The sync manager against real peers: a private session bus with a real
// keyring (module caches), settings daemons served by in-process objects on
// that bus, and devcloud with the S3 server behind the signature check.
#include "sync/manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/file.h"
#include "keyring/keyring.h"
#include "keyring/local_cache.h"
#include "keyring_fixture.h"
#include "sync/errors.h"
#include "sync/modules/modules.h"
#include "sync/standin_test_util.h"
#include "sync/storage/cloud.h"
#include "sync/storage/storage_test_util.h"
#include "test_util.h"

namespace orrery::sync {
namespace {

using nlohmann::json;
using storage::testing::FixedTokens;
using storage::testing::World;
using storage::testing::WorldSuite;
using testing_support::Standin;

class ManagerTest : public WorldSuite<> {
 protected:
  void SetUp() override {
    world_->s3->ClearCheck();
    keyring_ = test::Keyring::Start();
    auto c = bus::Connection::Open(bus::Connection::Kind::kSession);
    ASSERT_TRUE(c) << c.error().Text();
    bus_ = *c;
    tokens_ = world_->SignIn("user-" + std::to_string(next_uid_), next_uid_);
    ++next_uid_;
    cloud_ = std::make_shared<storage::CloudConnector>();
    auto conn = cloud_->Connect(tokens_.get(), "hw-1");
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = *conn;
  }
  void TearDown() override {
    managers_.clear();
    standins_.clear();
    bus_.reset();
    keyring_.reset();
  }

  // A manager of this machine (its own home, same keyring, bus and account).
  Manager& NewMgr(std::chrono::microseconds call_timeout = kConfigCallTimeout) {
    auto home = std::make_unique<test::TempDir>();
    ManagerEnv env;
    env.home = home->path();
    env.state_dir = home->path() + "/state";
    env.call_timeout = call_timeout;
    env.session_bus = [this]() -> Result<bus::ConnPtr> { return bus_; };
    env.connect = [this] { return cloud_->Connect(tokens_.get(), "hw-1"); };
    env.machine = kMachine;
    auto m = NewManager(0, "hw-1", tokens_.get(), env);
    EXPECT_TRUE(m);
    EnableAll(**m);
    homes_.push_back(std::move(home));
    managers_.push_back(std::move(*m));
    return *managers_.back();
  }
  // A new account's switches are all off.
  static void EnableAll(Manager& m) {
    for (auto name : Switcher::kNames) ASSERT_TRUE(m.SwitcherSet(name, true));
  }
  Standin& NewStandin() {
    standins_.push_back(std::make_unique<Standin>());
    return *standins_.back();
  }
  static void Reg(Manager& m, Standin& s, const std::string& module) {
    ASSERT_TRUE(m.Register(module, {s.Name(), Standin::Path(module)}));
  }

  ModuleIndex Index() {
    auto got = conn_->GetLatest(kIndexKey);
    ModuleIndex idx;
    if (!got) return idx;
    EXPECT_TRUE(idx.Unmarshal(got->Content));
    return idx;
  }
  std::string IndexVersion() {
    auto got = conn_->GetLatest(kIndexKey);
    return got ? got->Version : "";
  }
  json Object(const std::string& module, const std::string& version) {
    auto got = conn_->Get(module, storage::GetOptions{version});
    EXPECT_TRUE(got) << module << "." << version;
    return got ? json::parse(got->Content) : json();
  }
  std::vector<std::string> Objects(const std::string& module) {
    std::vector<std::string> out;
    for (const auto& n : world_->s3->StoredNames(World::Prefix(tokens_->UserID()) + "/")) {
      const std::string stem = World::Prefix(tokens_->UserID()) + "/" + module + ".";
      if (n.rfind(stem, 0) == 0 && n.size() == stem.size() + storage::kVersionLength)
        out.push_back(n);
    }
    return out;
  }
  std::optional<keyring::LocalCache> Cache(const std::string& module) {
    auto c = keyring::LoadLocalCache(module, tokens_->UserID());
    if (!c) return std::nullopt;
    return *c;
  }
  // Uploads a module object and names it in the index, as another machine.
  std::string Upload(const std::string& module, const std::string& doc, ModuleIndex idx) {
    auto v = conn_->Set(module, doc, {.NewVersion = true});
    if (!v) throw std::runtime_error(v.error().Text());
    idx.Update(module, *v);
    EXPECT_TRUE(conn_->Set(kIndexKey, idx.Bytes(), {.NewVersion = true}));
    return *v;
  }

  // A module's document in the form its record writes it.
  static std::string Norm(const std::string& module, const std::string& doc) {
    auto record = modules::NewModulePrototypes("/nonexistent").Get(module)->Model();
    if (!record->Unmarshal(doc)) throw std::runtime_error("bad test document");
    return record->Marshal();
  }
  static std::string Dock(int icon, const std::string& position = "bottom") {
    return Norm("dock",
                json{{"version", "1.0"}, {"icon_size", icon}, {"position", position}}.dump());
  }
  static std::string Power(bool black, bool sleep) {
    return Norm(
        "power",
        json{{"version", "1.0"}, {"screen_black_lock", black}, {"sleep_lock", sleep}}.dump());
  }

  // This machine's name, kept with what it uploads.
  static constexpr const char* kMachine = "Zoë's desk";

  static std::int64_t next_uid_;
  std::unique_ptr<test::Keyring> keyring_;
  bus::ConnPtr bus_;
  std::unique_ptr<FixedTokens> tokens_;
  std::shared_ptr<storage::CloudConnector> cloud_;
  std::shared_ptr<storage::CloudStorage> conn_;
  std::vector<std::unique_ptr<test::TempDir>> homes_;
  std::vector<std::unique_ptr<Standin>> standins_;
  std::vector<std::unique_ptr<Manager>> managers_;
};

std::int64_t ManagerTest::next_uid_ = 7001;

TEST(ManagerRecords, IndexStateAndErrorJSON) {
  ModuleIndex idx;
  EXPECT_TRUE(idx.Update("dock", "17000000000001"));
  EXPECT_FALSE(idx.Update("dock", "17000000000001"));
  EXPECT_FALSE(idx.Update("foo", "1"));
  EXPECT_TRUE(idx.Update("screen_edge", "2"));
  EXPECT_EQ(idx.Get("dock"), "17000000000001");
  EXPECT_EQ(idx.Get("foo"), "");
  EXPECT_EQ(idx.Bytes(),
            R"({"appearance":"","audio":"","background":"","dock":"17000000000001",)"
            R"("launcher":"","network":"","peripherals":"","power":"","screen_edge":"2",)"
            R"("screensaver":"","updater":""})");
  ModuleIndex back;
  ASSERT_TRUE(back.Unmarshal(idx.Bytes()));
  EXPECT_EQ(back.Bytes(), idx.Bytes());
  EXPECT_FALSE(ModuleIndex().Unmarshal("not json"));
  EXPECT_FALSE(ModuleIndex().Unmarshal(R"({"dock":5})"));

  EXPECT_EQ(StateType(100).Message(), "Synchronizing");
  EXPECT_EQ(StateType(200).Message(), "Synchronized");
  EXPECT_EQ(StateType(1004).Message(), "");
  const SyncError e{kErrModuleGet, "dock", "no \"reply\""};
  EXPECT_EQ(e.Error(), R"({"code":1011,"module":"dock","message":"no \"reply\""})");
  SyncError d;
  ASSERT_TRUE(d.Unmarshal(e.Error()));
  EXPECT_EQ(d.Code, 1011);
  EXPECT_EQ(d.Module, "dock");
}

TEST_F(ManagerTest, FirstSyncUploadsEveryEnabledModule) {
  Manager& m = NewMgr();
  Standin& s = NewStandin();
  s.Serve("dock", Dock(48));
  s.Serve("power", Power(true, false));
  s.Serve("audio", "");  // empty Get: nothing to synchronise
  Reg(m, s, "dock");
  Reg(m, s, "power");
  Reg(m, s, "audio");
  Reg(m, s, "foo");  // unsupported: registered, never synchronised
  EXPECT_EQ(m.Items().size(), 3u);
  ASSERT_TRUE(m.BusInfo("foo"));

  auto [ran, err] = m.Sync();
  EXPECT_TRUE(ran);
  ASSERT_FALSE(err) << err->Error();
  const ModuleIndex idx = Index();
  for (const std::string module : {"dock", "power"}) {
    SCOPED_TRACE(module);
    const std::string v = idx.Get(module);
    ASSERT_EQ(v.size(), storage::kVersionLength);
    EXPECT_EQ(Object(module, v), s.Doc(module));
    ASSERT_EQ(s.Sets(module).size(), 1u);  // its own data back
    auto cache = Cache(module);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->Version, v);
    EXPECT_EQ(json::parse(cache->Data), s.Doc(module));
  }
  EXPECT_EQ(idx.Get("audio"), "");
  EXPECT_TRUE(s.Sets("audio").empty());
  EXPECT_FALSE(Cache("audio"));
  EXPECT_EQ(world_->s3->StoredNames(World::Prefix(tokens_->UserID()) + "/index.").size(), 1u);
  // A second run with nothing changed does nothing at all.
  const std::string indexVersion = IndexVersion();
  auto last = m.GetLastSyncTime();
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(std::to_string(*last), indexVersion.substr(0, 10));
  auto [ran2, err2] = m.Sync();
  EXPECT_TRUE(ran2);
  EXPECT_FALSE(err2);
  EXPECT_EQ(IndexVersion(), indexVersion);
  EXPECT_EQ(s.Sets("dock").size(), 1u);
  EXPECT_EQ(Objects("dock").size(), 1u);
}

// The decision table for one module after a first sync, per case: what the
// cloud and the local settings do before the second run, and what follows.
TEST_F(ManagerTest, DecisionTable) {
  struct Case {
    const char* name;
    std::optional<std::string> cloud;    // another machine's upload
    std::optional<std::string> local;    // local edit
    bool remove_object = false;          // the indexed object vanishes
    int sets = 0;                        // Set calls in the second run
    bool upload = false;                 // a new object and index
    std::string want;                    // the settings afterwards
    Outcome what = Outcome::kUnchanged;  // as the run reports it
  };
  const Case cases[] = {
      {"equal versions: nothing", {}, {}, false, 0, false, Dock(48), Outcome::kUnchanged},
      {"cloud newer, local unchanged: applied",
       Dock(32, "left"),
       {},
       false,
       1,
       false,
       Dock(32, "left"),
       Outcome::kApplied},
      {"local changed, cloud unchanged: uploaded",
       {},
       Dock(64),
       false,
       1,
       true,
       Dock(64),
       Outcome::kUploaded},
      {"both changed: merged, local wins the same setting", Dock(32, "left"), Dock(64), false, 1,
       true, Dock(64, "left"), Outcome::kMerged},
      {"object missing: re-uploaded", {}, {}, true, 1, true, Dock(48), Outcome::kUploaded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Manager& m = NewMgr();
    Standin& s = NewStandin();
    s.Serve("dock", Dock(48));
    Reg(m, s, "dock");
    ASSERT_FALSE(m.Sync().second);
    if (c.cloud) Upload("dock", *c.cloud, Index());
    if (c.remove_object) {
      ModuleIndex idx = Index();
      idx.Update("dock", "17000000009999");
      ASSERT_TRUE(conn_->Set(kIndexKey, idx.Bytes(), {.NewVersion = true}));
    }
    if (c.local) s.Edit("dock", *c.local);
    const auto objects = Objects("dock").size();
    const std::string indexBefore = IndexVersion();

    auto [ran, err] = m.Sync();
    EXPECT_TRUE(ran);
    ASSERT_FALSE(err) << err->Error();
    EXPECT_EQ(s.Sets("dock").size(), 1u + c.sets);
    EXPECT_EQ(s.Doc("dock"), json::parse(c.want));
    EXPECT_EQ(Objects("dock").size(), objects + (c.upload ? 1 : 0));
    EXPECT_EQ(IndexVersion() != indexBefore, c.upload);
    const std::string v = Index().Get("dock");
    EXPECT_EQ(Object("dock", v), json::parse(c.want));
    auto cache = Cache("dock");
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->Version, v);
    EXPECT_EQ(json::parse(cache->Data), json::parse(c.want));
    const auto results = m.LastRun();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Code, kStateDone);
    EXPECT_EQ(results[0].What, c.what);
    // The history names the machine of what this one uploaded, and none
    // for what came from elsewhere (written without it).
    auto page = m.ListVersionsPage("dock", "", 1);
    ASSERT_TRUE(page) << page.error().Text();
    ASSERT_FALSE(page->empty());
    EXPECT_EQ(page->front().Machine, c.upload || !c.cloud ? kMachine : "") << page->front().Version;
  }
}

TEST(DiffSettings, LeavesThatDifferWithTheirValuesOnEachSide) {
  const struct {
    const char* name;
    json local, version;
    std::vector<SettingChange> want;
  } cases[] = {
      {"equal", json{{"a", 1}, {"b", {{"c", "x"}}}}, json{{"b", {{"c", "x"}}}, {"a", 1}}, {}},
      {"changed, nested and whole arrays",
       json{{"a", 1}, {"b", {{"c", "x"}}}, {"l", {1, 2}}},
       json{{"a", 2}, {"b", {{"c", "y"}}}, {"l", {1, 2, 3}}},
       {{"a", "1", "2"}, {"b.c", "\"x\"", "\"y\""}, {"l", "[1,2]", "[1,2,3]"}}},
      {"one side only",
       json{{"gone", true}},
       json{{"new", nullptr}},
       {{"gone", "true", ""}, {"new", "", "null"}}},
      {"arrays of objects item by item",
       json{{"apps", {{{"id", "a"}}, {{"id", "b"}}}}},
       json{{"apps", {{{"id", "a"}}, {{"id", "c"}}, {{"id", "d"}}}}},
       {{"apps.1.id", "\"b\"", "\"c\""}, {"apps.2.id", "", "\"d\""}}},
      {"an object becoming a value",
       json{{"o", {{"k", 1}}}},
       json{{"o", 5}},
       {{"o", "", "5"}, {"o.k", "1", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiffSettings(c.local, c.version, nullptr), c.want);
  }
  // A hidden setting is seen to change, never shown.
  auto hidden = DiffSettings(json{{"psk", "secret-one"}}, json{{"psk", "secret-two"}},
                             [](std::string_view s) { return s == "psk"; });
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(hidden[0].Local.starts_with("\"sha256:")) << hidden[0].Local;
  EXPECT_NE(hidden[0].Local, hidden[0].Version);
  EXPECT_EQ(hidden[0].Local.find("secret"), std::string::npos);
  EXPECT_EQ(hidden[0].Version.find("secret"), std::string::npos);
}

TEST_F(ManagerTest, FailingModuleDisabledModuleAndReRegistration) {
  Manager& m = NewMgr();
  Standin& a = NewStandin();
  Standin& b = NewStandin();
  a.Serve("dock", Dock(48));
  a.Serve("power", Power(true, true));
  a.Serve("audio", R"({"version":"1.0"})");
  b.Serve("dock", Dock(16, "top"));
  Reg(m, a, "dock");
  Reg(m, b, "dock");  // the later registration is the target
  Reg(m, a, "power");
  Reg(m, a, "audio");
  a.Serve("launcher", "{not json");  // 1012, the run goes on
  Reg(m, a, "launcher");
  a.Fail("power");  // 1011, the run goes on
  ASSERT_TRUE(m.SwitcherSet("audio", false));

  // The run goes on past failing modules and ends with the first failure.
  auto [ran, err] = m.Sync();
  EXPECT_TRUE(ran);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, 1011);
  EXPECT_EQ(err->Module, "power");
  const ModuleIndex idx = Index();
  EXPECT_EQ(Object("dock", idx.Get("dock")), json::parse(Dock(16, "top")));
  EXPECT_EQ(b.Sets("dock").size(), 1u);
  EXPECT_TRUE(a.Sets("dock").empty());
  EXPECT_EQ(idx.Get("power"), "");
  EXPECT_EQ(idx.Get("launcher"), "");
  EXPECT_TRUE(a.Sets("launcher").empty());
  EXPECT_EQ(idx.Get("audio"), "");
  EXPECT_TRUE(a.Sets("audio").empty());
  EXPECT_FALSE(Cache("audio"));

  // The master switch off: no run at all.
  ASSERT_TRUE(m.SwitcherSet("enabled", false));
  b.Edit("dock", Dock(20));
  auto [ran2, err2] = m.Sync();
  EXPECT_FALSE(ran2);
  EXPECT_FALSE(err2);
  EXPECT_EQ(Index().Get("dock"), idx.Get("dock"));
}

TEST_F(ManagerTest, HangingSettingsDaemonIsBoundedByTheCallLimit) {
  Manager& m = NewMgr(std::chrono::milliseconds(300));
  Standin& s = NewStandin();
  s.Serve("power", Power(true, true));
  s.Serve("dock", Dock(48));
  s.Hang("power");
  Reg(m, s, "power");
  Reg(m, s, "dock");
  auto [ran, err] = m.Sync();
  EXPECT_TRUE(ran);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, 1011);
  const ModuleIndex idx = Index();
  EXPECT_EQ(idx.Get("power"), "");
  EXPECT_EQ(Object("dock", idx.Get("dock")), json::parse(Dock(48)));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the late answer goes nowhere
}

TEST_F(ManagerTest, IndexFailuresStopBeforeAnyModule) {
  struct Case {
    const char* name;
    json script;  // answer of the index listing
    std::int32_t code;
  };
  const Case cases[] = {
      {"index read fails", {{"method", "GET"}, {"query_has", "list-type"}, {"status", 500}}, 1006},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager& m = NewMgr();
    Standin& s = NewStandin();
    s.Serve("dock", Dock(48));
    Reg(m, s, "dock");
    world_->s3->Script(c.script);
    auto [ran, err] = m.Sync();
    EXPECT_FALSE(ran);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, c.code);
    EXPECT_EQ(err->Module, "index");
    EXPECT_TRUE(s.Sets("dock").empty());
    EXPECT_TRUE(Objects("dock").empty());
    world_->s3->ClearCheck();
  }
  // A stored index that is not JSON: 1007.
  ASSERT_TRUE(conn_->Set(kIndexKey, "{not json", {.NewVersion = true}));
  auto [ran, err] = NewMgr().Sync();
  EXPECT_FALSE(ran);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, 1007);
}

TEST_F(ManagerTest, ConnectionFailureIs1004) {
  ManagerEnv env;
  test::TempDir home;
  env.home = home.path();
  env.session_bus = [this]() -> Result<bus::ConnPtr> { return bus_; };
  env.connect = []() -> Result<std::shared_ptr<storage::CloudStorage>> {
    return Fail("no backend");
  };
  auto m = NewManager(0, "hw-1", tokens_.get(), env);
  EnableAll(**m);
  auto [ran, err] = (*m)->Sync();
  EXPECT_FALSE(ran);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), R"({"code":1004,"module":"","message":"no backend"})");
}

// What a failing store leaves: a module object that cannot be read stops
// that module before anything moves; an index write that fails keeps the
// run's upload pending, and the next run names it without uploading again.
TEST_F(ManagerTest, StoreFailuresLoseNothingAndTheNextRunCarriesOn) {
  Manager& m = NewMgr();
  Standin& s = NewStandin();
  s.Serve("dock", Dock(48));
  Reg(m, s, "dock");
  ASSERT_FALSE(m.Sync().second);
  const std::string indexBefore = IndexVersion();

  // The module's object read fails: 1009, no upload, no Set, no index.
  s.Edit("dock", Dock(64));
  world_->s3->Script({{"method", "GET"}, {"path_has", "/dock."}, {"status", 500}});
  auto [ran, err] = m.Sync();
  EXPECT_TRUE(ran);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, 1009);
  EXPECT_EQ(err->Module, "dock");
  EXPECT_EQ(Objects("dock").size(), 1u);
  EXPECT_EQ(s.Sets("dock").size(), 1u);
  EXPECT_EQ(IndexVersion(), indexBefore);
  EXPECT_EQ(s.Doc("dock"), json::parse(Dock(64)));
  world_->s3->ClearCheck();

  // The index write fails: 1005, the upload stays pending in the cache.
  world_->s3->Script({{"method", "PUT"}, {"path_has", "/index."}, {"status", 500}});
  auto [ran2, err2] = m.Sync();
  EXPECT_FALSE(ran2);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Code, 1005);
  EXPECT_EQ(IndexVersion(), indexBefore);
  auto cache = Cache("dock");
  ASSERT_TRUE(cache);
  ASSERT_FALSE(cache->Pending.empty());
  EXPECT_EQ(Object("dock", cache->Pending), json::parse(Dock(64)));
  world_->s3->ClearCheck();

  // The next run names it: no new object, the cache settles.
  const auto objects = Objects("dock").size();
  auto [ran3, err3] = m.Sync();
  EXPECT_TRUE(ran3);
  ASSERT_FALSE(err3) << err3->Error();
  EXPECT_EQ(Index().Get("dock"), cache->Pending);
  EXPECT_EQ(Objects("dock").size(), objects);
  EXPECT_TRUE(Cache("dock")->Pending.empty());
  EXPECT_EQ(s.Doc("dock"), json::parse(Dock(64)));
}

// Two machines of one account whose runs overlap: the other machine's
// whole run (its own caches, settings daemon and manager) happens while
// this machine's run is between reading its settings and writing. Both
// machines' changes, in the same module and in another, end up on both.
TEST_F(ManagerTest, TwoMachinesWhoseRunsOverlapKeepBothChanges) {
  Manager& a = NewMgr();
  Standin& sa = NewStandin();
  sa.Serve("dock", Dock(48));
  sa.Serve("power", Power(false, false));
  Reg(a, sa, "dock");
  Reg(a, sa, "power");
  ASSERT_FALSE(a.Sync().second);

  // Machine B keeps its caches in memory (one keyring serves A here).
  std::map<std::string, keyring::LocalCache> bCaches;
  auto bHome = std::make_unique<test::TempDir>();
  ManagerEnv env;
  env.home = bHome->path();
  env.state_dir = bHome->path() + "/state";
  env.session_bus = [this]() -> Result<bus::ConnPtr> { return bus_; };
  env.connect = [this] { return cloud_->Connect(tokens_.get(), "hw-2"); };
  env.load_cache = [&](std::string_view module, std::int64_t) -> Result<keyring::LocalCache> {
    auto it = bCaches.find(std::string(module));
    if (it == bCaches.end()) return Fail(keyring::kNotFound);
    return it->second;
  };
  env.save_cache = [&](std::string_view module, std::int64_t,
                       const keyring::LocalCache& c) -> Result<> {
    bCaches[std::string(module)] = c;
    return {};
  };
  auto made = NewManager(0, "hw-2", tokens_.get(), env);
  ASSERT_TRUE(made);
  Manager& b = **made;
  EnableAll(b);
  Standin& sb = NewStandin();
  sb.Serve("dock", Dock(48));
  sb.Serve("power", Power(false, false));
  Reg(b, sb, "dock");
  Reg(b, sb, "power");
  ASSERT_FALSE(b.Sync().second);

  // A: dock's icon size. B: dock's position and power's sleep lock.
  sa.Edit("dock", Dock(64));
  sb.Edit("dock", Dock(48, "left"));
  sb.Edit("power", Power(false, true));
  std::optional<SyncError> bErr;
  sa.OnceBeforeGet("power", [&] { bErr = b.Sync().second; });
  auto [ran, err] = a.Sync();
  EXPECT_TRUE(ran);
  ASSERT_FALSE(err) << err->Error();
  ASSERT_FALSE(bErr) << bErr->Error();
  // B's run ended before A's listing: A's commit folded B's changes in,
  // and each machine's next run applies what it lacks.
  ASSERT_FALSE(b.Sync().second);
  ASSERT_FALSE(a.Sync().second);
  const ModuleIndex idx = Index();
  const std::map<std::string, std::string> want = {{"dock", Dock(64, "left")},
                                                   {"power", Power(false, true)}};
  for (const auto& [module, doc] : want) {
    SCOPED_TRACE(module);
    EXPECT_EQ(Object(module, idx.Get(module)), json::parse(doc));
    EXPECT_EQ(sa.Doc(module), json::parse(doc));
    EXPECT_EQ(sb.Doc(module), json::parse(doc));
  }
  // Everyone agrees: further runs change nothing.
  const std::string indexVersion = IndexVersion();
  ASSERT_FALSE(a.Sync().second);
  ASSERT_FALSE(b.Sync().second);
  EXPECT_EQ(IndexVersion(), indexVersion);
}

TEST_F(ManagerTest, OverlappingRunsKeepBothMachinesChanges) {
  Manager& m = NewMgr();
  Standin& s = NewStandin();
  s.Serve("dock", Dock(48));
  s.Serve("power", Power(false, false));
  Reg(m, s, "dock");
  Reg(m, s, "power");
  ASSERT_FALSE(m.Sync().second);
  const ModuleIndex start = Index();

  // This machine: dock's icon size and power's black-screen lock.
  s.Edit("dock", Dock(64));
  s.Edit("power", Power(true, false));
  // The other machine, once this run has handled dock: dock's position,
  // power's sleep lock and a module this machine does not have.
  std::string otherUpdater;
  s.OnceBeforeGet("power", [&] {
    ModuleIndex other = start;
    other.Update("dock", Upload("dock", Dock(48, "left"), other));
    other.Update("power", Upload("power", Power(false, true), other));
    otherUpdater = Upload("updater", R"({"version":"1.0"})", other);
  });

  auto [ran, err] = m.Sync();
  EXPECT_TRUE(ran);
  ASSERT_FALSE(err) << err->Error();
  ASSERT_FALSE(otherUpdater.empty());
  const ModuleIndex idx = Index();
  EXPECT_EQ(idx.Get("updater"), otherUpdater);
  const std::map<std::string, std::string> want = {{"dock", Dock(64, "left")},
                                                   {"power", Power(true, true)}};
  for (const auto& [module, doc] : want) {
    SCOPED_TRACE(module);
    EXPECT_EQ(Object(module, idx.Get(module)), json::parse(doc));
    EXPECT_EQ(s.Doc(module), json::parse(doc));
    auto cache = Cache(module);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->Version, idx.Get(module));
    EXPECT_EQ(json::parse(cache->Data), json::parse(doc));
  }
  // The next run finds everything in agreement.
  const std::string indexVersion = IndexVersion();
  ASSERT_FALSE(m.Sync().second);
  EXPECT_EQ(IndexVersion(), indexVersion);
}

// A first sync that puts the cloud's record over different settings keeps
// them first; the versions and that backup are listed, and a restore makes
// any of them current the way a local change becomes current.
TEST_F(ManagerTest, FirstSyncBackupHistoryAndRestore) {
  const std::string v1 = Upload("dock", Dock(32, "left"), Index());
  const std::string v2 = Upload("dock", Dock(40, "top"), Index());
  const std::string p1 = Upload("power", Power(true, false), Index());
  Manager& m = NewMgr();
  Standin& s = NewStandin();
  s.Serve("dock", Dock(64));             // this machine's own, different settings
  s.Serve("power", Power(true, false));  // the same as the cloud's
  Reg(m, s, "dock");
  Reg(m, s, "power");
  auto [ran, err] = m.Sync();
  ASSERT_TRUE(ran);
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(s.Doc("dock"), json::parse(Dock(40, "top")));
  const std::string backup = m.BackupFile("dock");
  EXPECT_EQ(backup, homes_.back()->path() + "/state/backups/" + std::to_string(tokens_->UserID()) +
                        "/dock.json");
  EXPECT_EQ(test::ReadFile(backup), Dock(64));
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(backup).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(m.BackupFile("power")));  // nothing was replaced
  // Never uploaded: no object holds this machine's own dock.
  for (const auto& name : Objects("dock")) {
    const std::string version = name.substr(name.size() - storage::kVersionLength);
    EXPECT_NE(Object("dock", version), json::parse(Dock(64))) << name;
  }

  auto listed = m.ListVersions("dock");
  ASSERT_TRUE(listed) << listed.error().Text();
  std::vector<std::string> cloud, current;
  std::optional<ModuleVersion> kept;
  for (const auto& v : *listed) {
    if (v.Version == kBackupVersion)
      kept = v;
    else
      cloud.push_back(v.Version);
    if (v.Current) current.push_back(v.Version);
  }
  EXPECT_EQ(cloud, (std::vector<std::string>{v2, v1}));
  EXPECT_EQ(current, std::vector<std::string>{v2});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Size, static_cast<std::int64_t>(Dock(64).size()));
  EXPECT_GE(kept->Time, std::stoll(v2.substr(0, 10)));
  for (std::size_t i = 1; i < listed->size(); ++i)
    EXPECT_GE((*listed)[i - 1].Time, (*listed)[i].Time);
  // What restoring would change, before it is done: this machine's dock
  // against the current version and an older one; the backup differs from
  // what is applied now in every setting it set.
  auto diff = m.Diff("dock", "");
  ASSERT_TRUE(diff) << diff.error().Text();
  EXPECT_TRUE(diff->empty());  // the current version is what is applied
  diff = m.Diff("dock", v1);
  ASSERT_TRUE(diff) << diff.error().Text();
  EXPECT_EQ(*diff, (std::vector<SettingChange>{{"icon_size", "40", "32"},
                                               {"position", "\"top\"", "\"left\""}}));
  diff = m.Diff("dock", kBackupVersion);
  ASSERT_TRUE(diff) << diff.error().Text();
  EXPECT_EQ(*diff, (std::vector<SettingChange>{{"icon_size", "40", "64"},
                                               {"position", "\"top\"", "\"bottom\""}}));

  auto power = m.ListVersions("power");
  ASSERT_TRUE(power);
  ASSERT_EQ(power->size(), 1u);
  EXPECT_EQ((*power)[0].Version, p1);
  EXPECT_EQ((*power)[0].Size, static_cast<std::int64_t>(Power(true, false).size()));

  // An older version made current: a new version with its content, applied,
  // cached and named by the index.
  ASSERT_TRUE(m.Restore("dock", v1));
  const std::string v3 = Index().Get("dock");
  EXPECT_GT(v3, v2);
  EXPECT_EQ(Object("dock", v3), json::parse(Dock(32, "left")));
  EXPECT_EQ(s.Doc("dock"), json::parse(Dock(32, "left")));
  EXPECT_EQ(Cache("dock")->Version, v3);
  EXPECT_EQ(Index().Get("power"), p1);  // other modules keep their versions

  // The backup the same way; it stays for later.
  ASSERT_TRUE(m.Restore("dock", kBackupVersion));
  const std::string v4 = Index().Get("dock");
  EXPECT_GT(v4, v3);
  EXPECT_EQ(Object("dock", v4), json::parse(Dock(64)));
  EXPECT_EQ(s.Doc("dock"), json::parse(Dock(64)));
  EXPECT_TRUE(std::filesystem::exists(backup));
  // Nothing left to do for the next run.
  const std::string indexVersion = IndexVersion();
  auto [ran2, err2] = m.Sync();
  EXPECT_FALSE(err2);
  EXPECT_EQ(IndexVersion(), indexVersion);

  // A later first sync (the cache lost) keeps the first backup.
  ASSERT_TRUE(keyring::SaveLocalCache("dock", tokens_->UserID(), keyring::LocalCache{}));
  s.Edit("dock", Dock(16, "right"));
  Upload("dock", Dock(20, "top"), Index());
  auto [ran3, err3] = m.Sync();
  ASSERT_FALSE(err3) << err3->Error();
  EXPECT_EQ(s.Doc("dock"), json::parse(Dock(20, "top")));
  EXPECT_EQ(test::ReadFile(backup), Dock(64));

  // What a restore refuses, and why.
  ASSERT_TRUE(m.SwitcherSet("power", false));
  const struct {
    std::string module, version, error;
    std::string_view name;
  } refused[] = {
      {"no_such", v1, "unknown module \"no_such\"", errors::kUnknownModule},
      {"dock", "17000000000000", "module dock has no version 17000000000000 in cloud storage",
       errors::kUnknownVersion},
      {"dock", "../../index", "\"../../index\" is not a version of module dock",
       errors::kUnknownVersion},
      {"dock", "", "\"\" is not a version of module dock", errors::kUnknownVersion},
      {"launcher", kBackupVersion,
       "no settings daemon has registered module launcher on this machine",
       errors::kNoSettingsDaemon},
      {"power", p1, "sync of module power is switched off", errors::kSwitchedOff},
  };
  const std::string before = IndexVersion();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.module + " " + c.version);
    auto r = m.Restore(c.module, c.version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(errors::NameOf(r.error()), c.name);
    // A diff is refused alike, but for a switched-off module (it changes
    // nothing) and the empty version (the current one).
    if (c.name == errors::kSwitchedOff || c.version.empty()) continue;
    auto d = m.Diff(c.module, c.version);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.error);
    EXPECT_EQ(errors::NameOf(d.error()), c.name);
  }
  // A store failure is no refusal of ours.
  EXPECT_EQ(errors::NameOf(Error::Wrap("read the index", Error("connection refused"))),
            errors::kFailed);
  ASSERT_TRUE(m.SwitcherSet("power", true));
  std::filesystem::remove(backup);
  auto r = m.Restore("dock", kBackupVersion);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "module dock has no first-sync backup on this machine");
  ASSERT_TRUE(m.SwitcherSet("enabled", false));
  r = m.Restore("dock", v1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "settings sync is switched off");
  EXPECT_EQ(IndexVersion(), before);
  EXPECT_FALSE(m.ListVersions("no_such"));
}

// A backup that cannot be written stops the apply: the machine's own
// settings stay, the module reports 1010, the other modules go on.
TEST_F(ManagerTest, FirstSyncWithoutABackupAppliesNothing) {
  Upload("dock", Dock(40, "top"), Index());
  Manager& m = NewMgr();
  // A file where the backup directory belongs.
  ASSERT_TRUE(MakeDirs(homes_.back()->path() + "/state"));
  ASSERT_TRUE(WriteFileAtomic(homes_.back()->path() + "/state/backups", "x"));
  Standin& s = NewStandin();
  s.Serve("dock", Dock(64));
  s.Serve("power", Power(false, false));
  Reg(m, s, "dock");
  Reg(m, s, "power");
  auto [ran, err] = m.Sync();
  EXPECT_TRUE(ran);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, 1010);
  EXPECT_EQ(err->Module, "dock");
  EXPECT_EQ(s.Doc("dock"), json::parse(Dock(64)));
  EXPECT_TRUE(s.Sets("dock").empty());
  EXPECT_FALSE(Cache("dock"));
  EXPECT_NE(Index().Get("power"), "");
}

// A wallpaper backup restored: the settings daemon's document goes through
// the same completion as one read by Get, so the record that is uploaded,
// applied and named keeps its wallpapers and describes their files.
TEST_F(ManagerTest, ARestoredWallpaperBackupKeepsItsWallpapers) {
  Manager& m = NewMgr();
  const std::string home = homes_.back()->path();
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";
  ASSERT_TRUE(MakeDirs(home + "/pics"));
  ASSERT_TRUE(WriteFileAtomic(home + "/pics/w0.png", png));
  const std::string uri = "file://" + home + "/pics/w0.png";
  const std::string doc = json{{"version", "1.0"}, {"background_uris", {uri}}}.dump();
  Standin& s = NewStandin();
  s.Serve("background", doc);
  Reg(m, s, "background");
  ASSERT_TRUE(MakeDirs(std::filesystem::path(m.BackupFile("background")).parent_path()));
  ASSERT_TRUE(WriteFileAtomic(m.BackupFile("background"), doc, 0600));

  auto r = m.Restore("background", kBackupVersion);
  ASSERT_TRUE(r) << r.error().Text();
  const json stored = Object("background", Index().Get("background"));
  EXPECT_EQ(stored["background_uris"], json::array({uri}));
  ASSERT_EQ(stored["workspace"].size(), 1u);
  EXPECT_EQ(stored["workspace"][0]["cloud_name"], "workspace0");
  EXPECT_EQ(stored["workspace"][0]["md5"], MD5Hex(png));
  EXPECT_EQ(s.Doc("background")["background_uris"], json::array({uri}));
}

// The module steps of a run: the network module's first sync adds this
// machine's connections to the cloud's and uploads the result; the
// wallpaper module's run stores the files its record describes.
TEST_F(ManagerTest, NetworkAndWallpaperStepsOfARun) {
  const auto conn = [](const std::string& file, const std::string& contents) {
    return json{{"type", "wifi"}, {"filename", file}, {"contents", contents}};
  };
  // Another machine's network record: connections A and B.
  Upload("network",
         json{{"version", "1.0"}, {"connections", {conn("a", "QQ=="), conn("b", "Qg==")}}}.dump(),
         Index());
  Manager& m = NewMgr();
  const std::string home = homes_.back()->path();
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";
  ASSERT_TRUE(MakeDirs(home + "/pics"));
  ASSERT_TRUE(WriteFileAtomic(home + "/pics/w0.png", png));
  Standin& s = NewStandin();
  // This machine: B with other contents and C, new here.
  s.Serve("network",
          json{{"version", "1.0"}, {"connections", {conn("b", "Yg=="), conn("c", "Qw==")}}}.dump());
  s.Serve(
      "background",
      json{{"version", "1.0"}, {"background_uris", {"file://" + home + "/pics/w0.png"}}}.dump());
  Reg(m, s, "network");
  Reg(m, s, "background");
  auto [ran, err] = m.Sync();
  EXPECT_TRUE(ran);
  ASSERT_FALSE(err) << err->Error();

  const ModuleIndex idx = Index();
  const json network = Object("network", idx.Get("network"));
  ASSERT_EQ(network["connections"].size(), 3u);
  EXPECT_EQ(network["connections"][0], conn("a", "QQ=="));
  EXPECT_EQ(network["connections"][1], conn("b", "Qg=="));  // the cloud's B stays
  EXPECT_EQ(network["connections"][2], conn("c", "Qw=="));
  EXPECT_EQ(s.Doc("network"), network);

  const json background = Object("background", idx.Get("background"));
  ASSERT_EQ(background["workspace"].size(), 1u);
  EXPECT_EQ(background["workspace"][0]["md5"], MD5Hex(png));
  auto file = conn_->GetLatest("background/files/workspace0");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->Content, png);
}

// An account with a long history: the run reads the index after the
// newest version this machine has seen, prunes in the first run only, and
// history answers in pages that together are the whole listing.
TEST_F(ManagerTest, LongHistoryIsPrunedOnceAndListedInPages) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::string prefix = World::Prefix(tokens_->UserID());
  const auto version = [&](std::int64_t hours) {
    return fmt::format("{:010}0000", now - hours * 3600);
  };
  // 150 dock versions, one every 12 hours (75 days); the index names the
  // oldest.
  auto bucket = conn_->core()->Bucket();
  std::vector<std::string> docks;
  for (int i = 0; i < 150; ++i) {
    docks.push_back(version(i * 12 + 1));
    world_->Put("minio", *bucket, prefix + "/dock." + docks.back(), Dock(32 + i % 8));
  }
  ModuleIndex idx;
  idx.Dock = docks.back();
  ASSERT_TRUE(conn_->Set(kIndexKey, idx.Bytes(), {.NewVersion = true}));

  Manager& m = NewMgr();
  Standin& s = NewStandin();
  s.Serve("dock", Object("dock", docks.back()).dump());
  Reg(m, s, "dock");
  auto [ran, err] = m.Sync();
  ASSERT_TRUE(ran);
  ASSERT_FALSE(err) << err->Error();

  // Pruned: the newest 100 and the one the index names stay (the 50 older
  // ones are all older than 30 days).
  std::set<std::string> want(docks.begin(), docks.begin() + 100);
  want.insert(docks.back());
  std::set<std::string> left;
  for (const auto& n : Objects("dock")) left.insert(n.substr(n.size() - storage::kVersionLength));
  EXPECT_EQ(left, want);
  // The newest index version seen is kept for the next run's listing.
  const std::string known =
      homes_.back()->path() + "/state/index/" + std::to_string(tokens_->UserID());
  EXPECT_EQ(test::ReadFile(known), IndexVersion());

  // Not again in the next run: an old version put there now stays.
  const std::string late = version(24 * 200);
  world_->Put("minio", *bucket, prefix + "/dock." + late, Dock(30));
  std::tie(ran, err) = m.Sync();
  ASSERT_TRUE(ran);
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(Objects("dock").size(), want.size() + 1);

  // Pages of 30, then of the rest, are the whole listing, newest first.
  auto all = m.ListVersions("dock");
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> whole, paged;
  for (const auto& v : *all) whole.push_back(v.Version);
  std::string before;
  for (int page = 0; page < 10; ++page) {
    auto got = m.ListVersionsPage("dock", before, 30);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_LE(got->size(), 30u);
    for (const auto& v : *got) {
      paged.push_back(v.Version);
      EXPECT_EQ(v.Current, v.Version == Index().Get("dock")) << v.Version;
      EXPECT_GT(v.Size, 0) << v.Version;
    }
    if (got->size() < 30) break;
    before = got->back().Version;
  }
  EXPECT_EQ(paged, whole);
  EXPECT_FALSE(m.ListVersionsPage("dock", "x", 5));
  EXPECT_FALSE(m.ListVersionsPage("dock", "", 0));
}

}  // namespace
}  // namespace orrery::sync
