/*
 * Turns the text of the packaged settings file into a typed record and keeps the latest one for
 * the whole process. ParseTernCloudConf hands each parsed INI entry to OnEntry, which picks the
 * field by lower-cased section and key. InitTernCloudConf finds and reads the file, then publishes
 * the record under g_mu, and Get returns that record, loading it on first use. Records are const
 * and shared, so a caller keeps a consistent one even after a reload.
 */
#include "base/config.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/ini.h"
#include "base/paths.h"
#include "base/text.h"

namespace orrery::config {
namespace {

std::mutex g_mu;
std::shared_ptr<const TernCloudConf> g_conf;

// The whole trimmed text must be the number: "24" gives 24, while "12x" stops at the x and gives
// 0, as do empty and overflowing values.
std::int64_t ToInt(std::string_view v) {
  v = Trim(v);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

// A count of the [sync] section: a non-negative decimal integer, or the
// default stays.
void SetCount(std::int64_t* to, std::string_view v) {
  v = Trim(v);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc() && p == v.data() + v.size() && n >= 0) *to = n;
}

void OnEntry(TernCloudConf* c, const ini::Entry& e) {
  const std::string section = Lower(e.section);
  if (section == "sync") {
    const std::string key = Lower(e.key);
    if (key == "keepversions")
      SetCount(&c->SyncKeepVersions, e.value);
    else if (key == "keepdays")
      SetCount(&c->SyncKeepDays, e.value);
    return;
  }
  if (section != "terncloud") return;
  const std::string key = Lower(e.key);
  const std::string_view v = e.value;
  if (key == "server")
    c->TernCloudServerAddr = Trim(v);
  else if (key == "clientid")
    c->TernCloudClientID = Trim(v);
  else if (key == "scope")
    c->TernCloudScope = Fields(v);
  else if (key == "state")
    c->TernCloudState = Trim(v);
  else if (key == "cachedir")
    c->TernCloudCacheDir = Trim(v);
  else if (key == "clearcycle")
    c->TernCloudClearCycle = ToInt(v);
  else if (key == "whitelistcycle")
    c->TernCloudWhiteCycle = ToInt(v);
  else if (key == "msgpullcycle")
    c->TernCloudMsgPullCycle = ToInt(v);
  else if (key == "loglevel")
    c->LogLevel = std::string(v);
  else if (key == "accesstokenkey")
    c->AccessTokenKey = Trim(v);
  else if (key == "checkshellallowlist") {
    // Appends where the other keys overwrite, so repeated keys build the list in file order; blank
    // entries are dropped.
    auto entry = std::string(Trim(v));
    if (!entry.empty()) c->CheckShellAllowList.push_back(std::move(entry));
  }
}

}  // namespace

std::string SettingsDir() { return SystemPath("/usr/share/orrery-orreryid-daemon/settings"); }

TernCloudConf ParseTernCloudConf(const std::string& text) {
  TernCloudConf c;
  for (const auto& e : ini::Parse(text, {"CheckShellAllowList"})) OnEntry(&c, e);
  return c;
}

Result<std::shared_ptr<const TernCloudConf>> InitTernCloudConf() {
  const std::string dir = SettingsDir();
  std::ifstream in;
  for (const char* name : {"/settings.ini", "/settings"}) {
    in.open(dir + name);
    if (in.is_open()) break;
    in.clear();
  }
  if (!in.is_open()) return Fail("settings file \"settings\" not found in " + dir);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("settings file in " + dir + " cannot be read");
  auto conf = std::make_shared<const TernCloudConf>(ParseTernCloudConf(ss.str()));
  // Reading and parsing are finished before the lock is taken, so a failed load leaves the earlier
  // record in place.
  std::lock_guard lock(g_mu);
  g_conf = conf;
  return conf;
}

std::shared_ptr<const TernCloudConf> Get() {
  {
    // The inner block releases g_mu before InitTernCloudConf locks it again; the mutex is not
    // recursive, so holding it here would deadlock.
    std::lock_guard lock(g_mu);
    if (g_conf) return g_conf;
  }
  auto conf = InitTernCloudConf();
  if (!conf) {
    std::fprintf(stderr, "os info fetch error:[%s]\n", conf.error().what());
    // _Exit runs no exit handlers and need not flush streams, so pending standard output is
    // written out first.
    std::fflush(stdout);
    std::_Exit(1);
  }
  return *conf;
}

}  // namespace orrery::config
