/*
 * Turns the server's array of entries into two maps, swaps them in under an exclusive lock and
 * answers lookups under a shared one. A fetch is decoded into local maps before anything is
 * installed, so an error up to that point leaves the held list alone. The keyring copy is written
 * last, from what was just installed. Attach tries this path first and reads the keyring copy when
 * it fails; CheckDbusSender combines session, path lookup and list to decide on a bus caller.
 */
#include "cloud/whitelist.h"

#include "base/gojson.h"
#include "base/log.h"
#include "keyring/keyring.h"
#include "net/envelope.h"
#include "net/errno.h"

namespace orrery::cloud {

namespace {

Result<WhiteList::Maps> MapsFromItems(const nlohmann::json& array) {
  if (!array.is_array()) return Fail(record::WrongKind(array, "[]terncloud.WhiteItem"));
  WhiteList::Maps maps;
  for (const auto& v : array) {
    WhiteItem item;
    // One entry that does not decode fails the whole array, so a partly read list never reaches
    // Install.
    if (auto r = DecodeWhiteItem(v, item); !r) return Fail(r.error());
    // Later entries replace earlier ones with the same key; an appid keeps
    // pointing at its path even when that path's entry was replaced.
    maps.Path[item.AppID] = item.BinPath;
    // Must follow the Path line, which still reads item. The key is copied into the map before the
    // assignment moves the strings out. Entries (a1, /x) and (a2, /x) leave one List entry, that
    // of a2, and two Path entries.
    maps.List[item.BinPath] = std::move(item);
  }
  return maps;
}

}  // namespace

WhiteList::Maps WhiteList::Snapshot() const {
  std::shared_lock lock(mu_);
  return maps_;
}

// Returns a copy, because the iterator is only good while the lock is held and Install may replace
// the map right after.
std::optional<WhiteItem> WhiteList::Find(const std::string& bin_path) const {
  std::shared_lock lock(mu_);
  auto it = maps_.List.find(bin_path);
  if (it == maps_.List.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> WhiteList::PathOf(const std::string& appid) const {
  std::shared_lock lock(mu_);
  auto it = maps_.Path.find(appid);
  if (it == maps_.Path.end()) return std::nullopt;
  return it->second;
}

void WhiteList::Install(Maps maps) {
  std::unique_lock lock(mu_);
  maps_ = std::move(maps);
}

std::string WhiteList::ToJSON() const {
  std::shared_lock lock(mu_);
  return record::Marshal(maps_);
}

Result<WhiteList::Maps> WhiteList::FromJSON(std::string_view text) {
  auto doc = net::DecodeJSON(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(record::WrongKind(*doc, "terncloud.WhiteList"));
  Maps maps;
  if (auto r = record::Decode(*doc, maps); !r) return Fail(r.error());
  return maps;
}

Result<> WhiteList::getWhiteList(const std::string& token, const OsInfo& os) {
  auto data = call_(token, os);
  if (!data && !data.error().Is(errno_::ErrRecordNotExist)) {
    LOG_ERROR("get whitelist error:[{}] ", data.error().Text());
    return Fail(data.error());
  }
  // A 7504 or 404 answer carries no data, which fails to decode below.
  const std::string text = data ? *data : std::string();
  auto doc = net::DecodeJSON(text);
  Result<Maps> maps = doc ? MapsFromItems(*doc) : Result<Maps>(Fail(doc.error()));
  if (!maps) {
    LOG_ERROR("get whitelist unmarshal error:[{}] ", maps.error().Text());
    return Fail(maps.error());
  }
  Install(std::move(*maps));
  // ToJSON takes the lock itself, which works because Install has already released it; mu_ is not
  // recursive.
  return keyring::Set(kWhiteListService, kWhiteListUser, ToJSON());
}

Result<> WhiteList::RefreshWhiteList(SessionAccess* sess, const OsInfo* os) {
  if (!sess || !os) return Fail("input param nil");
  auto token = sess->Token();
  if (!token) {
    LOG_DEBUG("RefreshWhiteList fail sess.Token() err={}", token.error().Text());
    return Fail(token.error());
  }
  if (auto r = getWhiteList(*token, *os); !r) {
    LOG_DEBUG("get whitelist from server error:[{}]", r.error().Text());
    return r;
  }
  return {};
}

Result<> WhiteList::Attach(SessionAccess* sess, const OsInfo* os) {
  // The refresh error is dropped here: when the fallback fails too, the caller sees the keyring's
  // or the decoder's error.
  if (RefreshWhiteList(sess, os)) return {};
  auto stored = keyring::Get(kWhiteListService, kWhiteListUser);
  if (!stored) return Fail(stored.error());
  auto maps = FromJSON(*stored);
  if (!maps) return Fail(maps.error());
  Install(std::move(*maps));
  return {};
}

Result<WhiteItem> WhiteList::CheckDbusSender(const std::string& sender, const SenderLookup* lookup,
                                             SessionAccess* sess) const {
  // Calling an empty std::function would throw, so the pointer and its target are both tested.
  if (!lookup || !*lookup || !sess) return Fail(errno_::ErrParamInvalid);
  // Only the token's existence matters; its value is unused. Testing it first spares the lookup
  // when nobody is signed in.
  if (auto token = sess->Token(); !token) return Fail(token.error());
  auto path = (*lookup)(sender);
  if (!path) {
    LOG_ERROR("GetDbusSender error: {}", path.error().Text());
    return Fail(path.error());
  }
  if (auto item = Find(*path)) return *item;
  LOG_ERROR("CheckSender path:[{}] is invalid.", gojson::Quote(*path));
  return Fail(errno_::ErrAccessForbidden);
}

WhiteList& GlobalWhiteList() {
  // Never destroyed: tasks on detached workers may read it during exit.
  static auto* list = new WhiteList();
  return *list;
}

}  // namespace orrery::cloud
