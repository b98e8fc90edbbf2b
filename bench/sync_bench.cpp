// One full synchronisation of the eleven modules against its floor, in one
// run. Each iteration is the first sync of a fresh account: the storage
// connection (backend and credentials from devcloud), the index read, and
// for every module the settings daemon's Get, the cache lookup in the
// keyring, a version from the sync server, the upload, the cache write and
// the settings daemon's Set; then the index re-read and write.
//
// The floor makes the same HTTP requests with one bare libcurl handle
// (AWS Signature V4 by libcurl for the store) and the same bus calls with
// one bare sd-bus connection (the settings daemon's Get and Set, the
// keyring's SearchItems and CreateItem over one "plain" session).
//
// The peers are real: a private session bus, gnome-keyring-daemon,
// devcloud in-process and s3rver reached directly (the signature check of
// the tests would dominate every figure). Goal: driver / floor ≤ 1.3.
//
// BM_RunWithHistory measures a run with one edited module against accounts
// with 0, 1,000 and 20,000 index versions younger than 30 days, with the
// names listed and the requests of a run as counters. Goal: at 20,000
// within 1.1 times the fresh account's time, and the names listed the
// same whatever the history. BM_ListAfter_Floor times one bare listing of
// the index after its newest version against the same accounts: the
// store's own cost of the listings a run cannot do without.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "keyring_fixture.h"
#include "sync/manager.h"
#include "sync/modules/modules.h"
#include "sync/standin_test_util.h"
#include "sync/storage/cloud.h"
#include "sync/storage/storage_test_util.h"

namespace {

using namespace orrery;
using storage::testing::FixedTokens;
using storage::testing::World;
using sync::testing_support::Standin;

World* g_world = nullptr;
bus::ConnPtr g_bus;
Standin* g_standin = nullptr;
std::int64_t g_uid = 50000;
std::vector<std::string> g_modules;
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Every module served with the document its empty record writes.
void ServeModules() {
  for (const auto& proto : modules::NewModulePrototypes("/nonexistent")) {
    const std::string name(proto->Name());
    g_modules.push_back(name);
    g_standin->Serve(name, proto->Model()->Marshal());
  }
}

std::unique_ptr<sync::Manager> NewAccountManager(std::unique_ptr<FixedTokens>& tokens,
                                                 test::TempDir& home) {
  const std::int64_t uid = ++g_uid;
  tokens = g_world->SignIn("bench-" + std::to_string(uid), uid);
  auto connector = std::make_shared<storage::CloudConnector>();
  sync::ManagerEnv env;
  env.home = home.path();
  env.session_bus = []() -> Result<bus::ConnPtr> { return g_bus; };
  FixedTokens* t = tokens.get();
  env.connect = [connector, t] { return connector->Connect(t, "hw-bench"); };
  auto m = sync::NewManager(0, "hw-bench", t, env);
  for (auto name : sync::Switcher::kNames) (void)(*m)->SwitcherSet(name, true);
  for (const auto& name : g_modules)
    (void)(*m)->Register(name, {g_standin->Name(), Standin::Path(name)});
  return std::move(*m);
}

void BM_FullSync_Driver(benchmark::State& state) {
  test::TempDir home;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<FixedTokens> tokens;
    auto m = NewAccountManager(tokens, home);
    state.ResumeTiming();
    auto [ran, err] = m->Sync();
    if (!ran || err) {
      state.SkipWithError(err ? err->Error().c_str() : "did not run");
      break;
    }
  }
}
BENCHMARK(BM_FullSync_Driver)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- the floor ----

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class BareCurl {
 public:
  BareCurl() : h_(curl_easy_init()) {}
  ~BareCurl() { curl_easy_cleanup(h_); }
  BareCurl(const BareCurl&) = delete;
  BareCurl& operator=(const BareCurl&) = delete;

  std::string Server(const std::string& url, const std::string& token,
                     const std::string& machine = "") {
    std::string out;
    curl_slist* headers = nullptr;
    if (!machine.empty())
      headers = curl_slist_append(headers, ("X-Machine-ID: " + machine).c_str());
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_COOKIE, ("token=" + token).c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &out);
    curl_easy_perform(h_);
    curl_slist_free_all(headers);
    return out;
  }

  std::string Store(const char* method, const std::string& url, const std::string& body,
                    const nlohmann::json& cred) {
    std::string out;
    curl_slist* headers = nullptr;
    if (!body.empty()) {
      headers = curl_slist_append(headers, "Content-Type: text/plain; charset=utf-8");
      headers = curl_slist_append(headers, ("Content-MD5: " + Base64Encode(MD5(body))).c_str());
    }
    headers = curl_slist_append(
        headers, ("x-amz-content-sha256: " + (body.empty() ? kEmptySha : SHA256Hex(body))).c_str());
    headers = curl_slist_append(
        headers, ("x-amz-security-token: " + cred["session_token"].get<std::string>()).c_str());
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    const std::string user = cred["access_key_id"].get<std::string>();
    const std::string pass = cred["secret_access_key"].get<std::string>();
    curl_easy_setopt(h_, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(h_, CURLOPT_PASSWORD, pass.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &out);
    if (std::string_view(method) == "PUT") {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, "PUT");
    }
    curl_easy_perform(h_);
    curl_slist_free_all(headers);
    return out;
  }

 private:
  CURL* h_;
};

// The bare bus side: one connection, the settings daemon's Get and Set and
// the keyring's lookup and write.
class BareBus {
 public:
  BareBus() { sd_bus_open_user(&bus_); }
  ~BareBus() { sd_bus_flush_close_unref(bus_); }
  BareBus(const BareBus&) = delete;
  BareBus& operator=(const BareBus&) = delete;

  std::string Get(const std::string& module) {
    sd_bus_message* reply = nullptr;
    sd_bus_call_method(bus_, g_standin->Name().c_str(), Standin::Path(module).c_str(),
                       sync::kConfigInterface, "Get", nullptr, &reply, "");
    const void* data = nullptr;
    size_t size = 0;
    sd_bus_message_read_array(reply, 'y', &data, &size);
    std::string out(static_cast<const char*>(data), size);
    sd_bus_message_unref(reply);
    return out;
  }
  void Set(const std::string& module, const std::string& doc) {
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(bus_, &m, g_standin->Name().c_str(),
                                   Standin::Path(module).c_str(), sync::kConfigInterface, "Set");
    sd_bus_message_append_array(m, 'y', doc.data(), doc.size());
    sd_bus_call(bus_, m, 0, nullptr, nullptr);
    sd_bus_message_unref(m);
  }
  void OpenSession() {
    sd_bus_message* reply = nullptr;
    sd_bus_call_method(bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                       "org.freedesktop.Secret.Service", "OpenSession", nullptr, &reply, "sv",
                       "plain", "s", "");
    const char* path = nullptr;
    sd_bus_message_skip(reply, "v");
    sd_bus_message_read(reply, "o", &path);
    session_ = path ? path : "/";
    sd_bus_message_unref(reply);
  }
  void Search(const std::string& user, const std::string& module) {
    sd_bus_call_method(bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                       "org.freedesktop.Secret.Service", "SearchItems", nullptr, nullptr, "a{ss}",
                       2, "service", module.c_str(), "username", user.c_str());
  }
  void Create(const std::string& user, const std::string& module, const std::string& secret) {
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(bus_, &m, "org.freedesktop.secrets",
                                   "/org/freedesktop/secrets/collection/login",
                                   "org.freedesktop.Secret.Collection", "CreateItem");
    sd_bus_message_open_container(m, 'a', "{sv}");
    sd_bus_message_append(m, "{sv}", "org.freedesktop.Secret.Item.Label", "s", module.c_str());
    sd_bus_message_open_container(m, 'e', "sv");
    sd_bus_message_append(m, "s", "org.freedesktop.Secret.Item.Attributes");
    sd_bus_message_open_container(m, 'v', "a{ss}");
    sd_bus_message_append(m, "a{ss}", 2, "service", module.c_str(), "username", user.c_str());
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
    sd_bus_message_open_container(m, 'r', "oayays");
    sd_bus_message_append(m, "o", session_.c_str());
    sd_bus_message_append_array(m, 'y', "", 0);
    sd_bus_message_append_array(m, 'y', secret.data(), secret.size());
    sd_bus_message_append(m, "s", "text/plain; charset=utf8");
    sd_bus_message_close_container(m);
    sd_bus_message_append(m, "b", 1);
    sd_bus_call(bus_, m, 0, nullptr, nullptr);
    sd_bus_message_unref(m);
  }

 private:
  sd_bus* bus_ = nullptr;
  std::string session_;
};

void BM_FullSync_Floor(benchmark::State& state) {
  BareCurl curl;
  BareBus bus;
  const std::string cloud = g_world->dc.CloudURL();
  const std::string sync = g_world->dc.SyncURL();
  for (auto _ : state) {
    state.PauseTiming();
    const std::int64_t uid = ++g_uid;
    auto tokens = g_world->SignIn("floor-" + std::to_string(uid), uid);
    const std::string token = *tokens->Token();
    const std::string user = std::to_string(uid);
    state.ResumeTiming();

    curl.Server(cloud + "/api/v1/backend", token);
    const auto cred = nlohmann::json::parse(curl.Server(sync + "/minio/auth", token, "hw-bench"));
    const std::string base =
        "http://" + cred["minio_url"].get<std::string>() + "/" + cred["bucket"].get<std::string>();
    const std::string prefix = "sync/" + user + "/";
    const std::string list = base + "?list-type=2&max-keys=1000&prefix=" + prefix + "index";
    curl.Store("GET", list, "", cred);
    bus.OpenSession();
    for (const auto& name : g_modules) {
      const std::string doc = bus.Get(name);
      bus.Search(user, name);
      const auto v = nlohmann::json::parse(curl.Server(sync + "/timeVersion", token));
      curl.Store("PUT", base + "/" + prefix + name + "." + v["timeVersion"].get<std::string>(), doc,
                 cred);
      bus.Create(user, name, doc);
      bus.Set(name, doc);
    }
    curl.Store("GET", list, "", cred);
    const auto v = nlohmann::json::parse(curl.Server(sync + "/timeVersion", token));
    curl.Store("PUT", base + "/" + prefix + "index." + v["timeVersion"].get<std::string>(),
               R"({"appearance":"1"})", cred);
  }
}
BENCHMARK(BM_FullSync_Floor)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- a run against a long history ----
//
// One account per argument, whose index has that many versions younger
// than 30 days besides its own (0: a fresh account): after a first sync of
// every module, each iteration is a run with one edited module. Counters:
// the object names listed and the store requests of one run, through a
// bucket that counts them.

std::string DockWithIcon(int icon) {
  auto record = modules::NewModulePrototypes("/nonexistent").Get("dock")->Model();
  (void)record->Unmarshal(
      nlohmann::json{{"version", "1.0"}, {"icon_size", icon}, {"position", "bottom"}}.dump());
  return record->Marshal();
}

// Puts n index versions of the last 29 days (older than the account's own)
// with the index's content, from four threads.
void SeedIndexHistory(storage::CloudStorage& conn, std::size_t n) {
  auto newest = conn.GetLatest(sync::kIndexKey);
  if (!newest) throw std::runtime_error(newest.error().Text());
  const std::int64_t top = std::stoll(newest->Version.substr(0, 10)) - 60;
  const std::int64_t span = 29 * 86400;
  auto core = conn.core();
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const auto ctx = storage::Context::WithTimeout(std::chrono::seconds(60));
      for (std::size_t i; (i = next++) < n;) {
        const std::int64_t when =
            top - static_cast<std::int64_t>(i) * span / static_cast<std::int64_t>(n);
        const std::string v = fmt::format("{:010}{:04}", when, i % 10000);
        (void)core->Bucket()->WriteAll(ctx, core->ToPath(sync::kIndexKey, v), newest->Content,
                                       MD5(newest->Content));
      }
    });
  }
  for (auto& t : threads) t.join();
}

// The accounts BM_RunWithHistory made, by history size, for the floor.
struct HistoryAccount {
  std::unique_ptr<FixedTokens> tokens;
  std::int64_t uid = 0;
  std::string newest;  // the newest index version
};
std::map<std::size_t, HistoryAccount> g_history;

void BM_RunWithHistory(benchmark::State& state) {
  const auto versions = static_cast<std::size_t>(state.range(0));
  test::TempDir home;
  const std::int64_t uid = ++g_uid;
  auto tokens = g_world->SignIn("history-" + std::to_string(uid), uid);
  // The connection's bucket counts what the run asks of the store.
  std::shared_ptr<storage::testing::CountingBucket> counting;
  auto connector = std::make_shared<storage::CloudConnector>(
      [&counting](const storage::TokenSource* t,
                  const std::string& hw) -> Result<storage::Storage> {
        auto s = storage::NewStorage(t, hw);
        if (!s) return s;
        counting = std::make_shared<storage::testing::CountingBucket>(s->Bucket());
        return storage::Storage(t, s->prefix(), counting, s->Expiry());
      });
  sync::ManagerEnv env;
  env.home = home.path();
  env.session_bus = []() -> Result<bus::ConnPtr> { return g_bus; };
  FixedTokens* t = tokens.get();
  env.connect = [connector, t] { return connector->Connect(t, "hw-bench"); };
  auto m = std::move(*sync::NewManager(0, "hw-bench", t, env));
  for (auto name : sync::Switcher::kNames) (void)m->SwitcherSet(name, true);
  for (const auto& name : g_modules)
    (void)m->Register(name, {g_standin->Name(), Standin::Path(name)});
  // The first sync of the account, then its history; the first run after
  // start-up (pruning, which finds nothing this young to delete) is not
  // measured either.
  if (auto [ran, err] = m->Sync(); !ran || err) {
    state.SkipWithError(err ? err->Error().c_str() : "did not run");
    return;
  }
  SeedIndexHistory(**connector->Connect(t, "hw-bench"), versions);

  int icon = 20;
  std::size_t listed = 0, requests = 0, runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    g_standin->Serve("dock", DockWithIcon(++icon));
    counting->Reset();
    state.ResumeTiming();
    auto [ran, err] = m->Sync();
    if (!ran || err) {
      state.SkipWithError(err ? err->Error().c_str() : "did not run");
      break;
    }
    listed += counting->listed;
    requests += counting->requests;
    ++runs;
  }
  g_standin->Serve("dock", DockWithIcon(0));
  if (runs > 0) {
    state.counters["listed_per_run"] = static_cast<double>(listed) / static_cast<double>(runs);
    state.counters["requests_per_run"] = static_cast<double>(requests) / static_cast<double>(runs);
  }
  auto newest = (*connector->Connect(t, "hw-bench"))->GetLatest(sync::kIndexKey);
  if (newest) g_history[versions] = {std::move(tokens), uid, newest->Version};
}
BENCHMARK(BM_RunWithHistory)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The floor of the store's part: one listing of the index after its newest
// version, as a run makes it, with one bare libcurl handle, against the
// same accounts. s3rver reads the whole directory for every listing,
// whatever it starts after, so this grows with the history although it
// lists nothing.
void BM_ListAfter_Floor(benchmark::State& state) {
  auto it = g_history.find(static_cast<std::size_t>(state.range(0)));
  if (it == g_history.end()) {
    state.SkipWithError("BM_RunWithHistory did not make this account");
    return;
  }
  const auto& account = it->second;
  BareCurl curl;
  const std::string token = *account.tokens->Token();
  const auto cred =
      nlohmann::json::parse(curl.Server(g_world->dc.SyncURL() + "/minio/auth", token, "hw-bench"));
  const std::string prefix = "sync/" + std::to_string(account.uid) + "/";
  const std::string list = "http://" + cred["minio_url"].get<std::string>() + "/" +
                           cred["bucket"].get<std::string>() +
                           "?list-type=2&max-keys=1000&prefix=" + prefix +
                           "index&start-after=" + prefix + "index." + account.newest;
  for (auto _ : state) curl.Store("GET", list, "", cred);
}
BENCHMARK(BM_ListAfter_Floor)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto keyring = test::Keyring::Start();
  World world;
  g_world = &world;
  // The store directly, without the signature check in between.
  std::string upstream = world.s3->UpstreamURL();
  upstream.erase(0, std::string("http://").size());
  world.dc.SetS3(upstream, test::S3Store::kBucket, test::S3Store::kRegion);
  world.dc.SetS3StaticKey("S3RVER");
  auto conn = bus::Connection::Open(bus::Connection::Kind::kSession);
  if (!conn) {
    std::fprintf(stderr, "session bus: %s\n", conn.error().Text().c_str());
    return 1;
  }
  g_bus = *conn;
  Standin standin;
  g_standin = &standin;
  ServeModules();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_history.clear();
  g_standin = nullptr;
  g_bus.reset();
  return 0;
}
