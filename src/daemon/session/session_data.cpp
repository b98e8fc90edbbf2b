/*
 * Keeps the signed-in account in memory and in the keyring, renews it from the cloud server, and
 * hands out copies for display. One process-wide lock guards the records: methods ending in Locked
 * expect the caller to hold it, while most public ones take it themselves and must not be called
 * with it held, as it is not recursive. Network calls run without the lock, so their results are
 * applied under it afterwards, and RefreshSession first checks that the token is still the one it
 * sent. Changes to the stored item are made under the lock, which keeps it in step with memory.
 */
#include "session/session_data.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/mask.h"
#include "client/cloud_call.h"
#include "core/task_channel.h"
#include "keyring/keyring.h"
#include "net/errno.h"
#include "net/http_call.h"

namespace orrery::session {
namespace {

void FillString(std::string& mine, const std::string& older) {
  if (mine.empty()) mine = older;
}

}  // namespace

// One lock serves all SessionData objects, not one each. It is allocated and never freed, so
// threads still running at process exit do not meet a destroyed mutex.
std::shared_mutex& SessionLock() {
  static auto* lock = new std::shared_mutex;
  return *lock;
}

SessionData& SessionGlobal() {
  static auto* global = new SessionData;
  return *global;
}

// Returns 0 for anything that is not wholly a decimal int64: "1001" and "+1001" give 1001, while
// "", "12a", "++5" and a value out of range give 0. The plus sign is removed by hand because
// from_chars does not accept it.
std::int64_t ParseUserID(std::string_view uid) {
  if (!uid.empty() && uid.front() == '+') uid.remove_prefix(1);
  if (uid.empty() || uid.front() == '+') return 0;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), v, 10);
  // The end check rejects trailing characters, which from_chars would otherwise leave unread
  // without an error.
  if (ec != std::errc() || end != uid.data() + uid.size()) return 0;
  return v;
}

// ---- stored form ----

std::string SessionData::Marshal() const { return record::Marshal(*this); }

Result<> SessionData::Unmarshal(std::string_view text) { return record::Unmarshal(text, *this); }

// Masks a copy, so the record keeps its values. Empty secrets stay empty, which lets a log show
// that one is missing. Takes no lock itself: Load calls it with the lock held.
std::string SessionData::ForLog() const {
  SessionData masked = *this;
  for (std::string* secret : {&masked.TernCloudToken, &masked.SessionID, &masked.SID}) {
    if (!secret->empty()) *secret = kMask;
  }
  return masked.Marshal();
}

SessionData SessionData::Snapshot() const {
  std::shared_lock lock(SessionLock());
  return *this;
}

// ---- keyring ----

void SessionData::fillGapsFrom(const SessionData& older) {
  // Zero values count as missing here: empty text, a zero time, 0 or false. A value already
  // present wins over the older one.
  FillString(NexusID, older.NexusID);
  FillString(OpenID, older.OpenID);
  FillString(UID, older.UID);
  FillString(TernCloudToken, older.TernCloudToken);
  FillString(Username, older.Username);
  FillString(Nickname, older.Nickname);
  FillString(Region, older.Region);
  FillString(ProfileImage, older.ProfileImage);
  FillString(MachineID, older.MachineID);
  FillString(Email, older.Email);
  FillString(Phone, older.Phone);
  FillString(WechatNickname, older.WechatNickname);
  if (Expiry.IsZero()) Expiry = older.Expiry;
  if (FileSzMax == 0) FileSzMax = older.FileSzMax;
  if (RefreshCycle == 0) RefreshCycle = older.RefreshCycle;
  FillString(SessionID, older.SessionID);
  FillString(HardwareID, older.HardwareID);
  if (RefreshSessionTime.IsZero()) RefreshSessionTime = older.RefreshSessionTime;
  if (!TernCloudLogin) TernCloudLogin = older.TernCloudLogin;
  FillString(SID, older.SID);
}

// Reads the current item, and the older one only if the session or account id is still missing. An
// unreadable older item then becomes the result; otherwise the result is that of decoding the
// current item, even when the older one filled gaps.
Result<> SessionData::Load() {
  // The keyring is read before the lock is taken, so readers are not held
  // up by a slow keyring.
  auto text = keyring::Get(kSessionService, kSessionUser);
  if (!text) {
    LOG_DEBUG("keyring.Get fail _sessionKey={},_user={},err={}", kSessionService, kSessionUser,
              text.error().Text());
  }
  Result<> decoded;
  bool need_older = false;
  {
    std::unique_lock lock(SessionLock());
    // A failed keyring read is decoded as empty text, so it takes the same path as an unusable
    // item.
    decoded = Unmarshal(text ? *text : std::string());
    need_older = SessionID.empty() || NexusID.empty();
  }
  if (need_older) {
    auto older_text = keyring::Get(kOldSessionService, kOldSessionUser);
    if (!older_text) {
      LOG_DEBUG("Keyring Get error:[{}]", older_text.error().Text());
      return Fail(older_text.error());
    }
    // The older item only fills what the current item left empty: it is
    // never rewritten, so its other values are stale.
    SessionData older;
    if (auto r = older.Unmarshal(*older_text); !r)
      LOG_ERROR("load session unmarshal error:[{}]", r.error().Text());
    // The lock was free during the second keyring read. Values set meanwhile survive, because only
    // empty fields are filled.
    std::unique_lock lock(SessionLock());
    fillGapsFrom(older);
    // A record that has only SID uses it as its session id: SID "abc" with an empty SessionID
    // becomes SessionID "abc" and an empty SID. The clear is needed because a moved-from string
    // has no defined content.
    if (!SID.empty() && SessionID.empty()) {
      SessionID = std::move(SID);
      SID.clear();
    }
  }
  {
    std::shared_lock lock(SessionLock());
    LOG_DEBUG("load session success: {}", ForLog());
  }
  return decoded;
}

// The caller holds the lock exclusively from its change to the end of the write, so two saves
// cannot reach the keyring in the wrong order.
Result<> SessionData::saveLocked() {
  return keyring::Set(kSessionService, kSessionUser, Marshal());
}

Result<> SessionData::Save() {
  std::unique_lock lock(SessionLock());
  return saveLocked();
}

void SessionData::emptyLocked() { *this = SessionData(); }

void SessionData::Empty() {
  std::unique_lock lock(SessionLock());
  emptyLocked();
}

// Clears only the session the token belongs to. If a sign-in or refresh has replaced the token
// since the caller read it, nothing is cleared and the result is still success.
Result<> SessionData::Clear(std::string_view token) {
  std::unique_lock lock(SessionLock());
  if (token != TernCloudToken) return {};
  return clearLocked();
}

// Returns nothing when there is neither a token nor a session id to clear.
std::optional<SessionData::Cleared> SessionData::ClearCurrent() {
  std::unique_lock lock(SessionLock());
  if (TernCloudToken.empty() && SessionID.empty()) return std::nullopt;
  // The ids are copied first because clearLocked empties the record; they are the caller's last
  // chance to get them.
  Cleared out{TernCloudToken, SessionID, {}};
  out.stored = clearLocked();
  return out;
}

Result<> SessionData::clearLocked() {
  // Empties the record on the way out, even if a deletion failed. It runs after the log line
  // below, which still needs NexusID.
  struct EmptyOnExit {
    SessionData* s;
    ~EmptyOnExit() { s->emptyLocked(); }
  } empty_on_exit{this};

  // Both items are deleted: one already gone is no reason to keep the other,
  // which would otherwise bring the signed-out account back at the next Load.
  Result<> result;
  // An item that was not there counts as deleted.
  if (auto r = keyring::Delete(kSessionService, kSessionUser);
      !r && r.error().Text() != keyring::kNotFound) {
    LOG_DEBUG("keyring.Set fail _sessionKey={},_user={}", kSessionService, kSessionUser);
    result = Fail(r.error());
  }
  if (auto r = keyring::Delete(kOldSessionService, kOldSessionUser);
      !r && r.error().Text() != keyring::kNotFound) {
    LOG_DEBUG("keyring.Delete fail _oldServiceKey={},_oldUser={}", kOldSessionService,
              kOldSessionUser);
    // The first failure is the one reported; a second is only logged.
    if (result) result = Fail(r.error());
  }
  if (result) LOG_INFO("clear session success, nexusid={}", NexusID.empty() ? "" : kMask);
  return result;
}

// ---- state ----

bool SessionData::isExpiredLocked() const {
  // Without an OpenID nobody is signed in, whatever Expiry says.
  if (OpenID.empty()) return true;
  // Expired from Expiry on: the margin is 60 nanoseconds.
  return Time::Now() > Expiry.AddNanoseconds(-60);
}

bool SessionData::IsExpired() const {
  std::shared_lock lock(SessionLock());
  return isExpiredLocked();
}

// Gives the token of a live session. An expired one posts a clear message carrying that token and
// fails with ErrLoginExpired; a record without a token fails with ErrParamInvalid and posts
// nothing.
Result<std::string> SessionData::Token() const {
  bool expired = false;
  std::string token;
  {
    std::shared_lock lock(SessionLock());
    expired = isExpiredLocked();
    token = TernCloudToken;
  }
  // Posted without the lock: the post may wait for the task loop, which
  // itself reads the session.
  if (expired && !token.empty()) {
    LOG_DEBUG("terncloud token expired, send MsgSessionClear");
    core::Post(core::MsgSessionClear, token);
    return Fail(errno_::ErrLoginExpired);
  }
  if (!token.empty()) return token;
  LOG_DEBUG("sd.TernCloudToken is nil");
  return Fail(errno_::ErrParamInvalid);
}

// ---- server calls ----

Result<> SessionData::DoAuthorized(std::string_view code, std::string_view state,
                                   std::string_view machine_id) {
  // Headers are given, so the layer adds no Content-Type.
  auto data =
      net::HTTPCall("POST", client::TernCloudServerAPI() + "/login",
                    net::StrMap{{"X-Machine-ID", std::string(machine_id)}}, std::nullopt,
                    net::AnyMap{{"code", std::string(code)}, {"state", std::string(state)}});
  if (!data) {
    LOG_ERROR("session doAuthorized error:[{}] ", data.error().Text());
    return Fail(data.error());
  }
  // Taken only after the answer has arrived, so readers are not held up by the network.
  std::unique_lock lock(SessionLock());
  // Decoded into a copy, so a bad answer leaves the record as it was.
  SessionData next = *this;
  if (auto r = next.Unmarshal(*data); !r) {
    LOG_ERROR("session unmarshal error:[{}] ", r.error().Text());
    return r;
  }
  // Set on the copy before it replaces the record, so the mark is saved along with the new values.
  next.TernCloudLogin = true;
  *this = std::move(next);
  // If the keyring write fails the caller gets the error, but the record in memory already holds
  // the new sign-in.
  return saveLocked();
}

Result<> SessionData::RefreshSession() {
  auto token = Token();
  if (!token) return Fail(token.error());
  std::string session_id;
  {
    std::shared_lock lock(SessionLock());
    session_id = SessionID;
  }
  const std::string uri = client::TernCloudServerAPI() + "/refresh";
  LOG_DEBUG("refresh uri={},head=map[{} {}]", uri, MaskHeader("token", *token),
            MaskHeader("X-Session-id", session_id));
  const auto start = std::chrono::steady_clock::now();
  auto data =
      client::HTTPCall("GET", uri, net::StrMap{{"token", *token}, {"X-Session-id", session_id}});
  LOG_DEBUG("refresh sess cost {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
  if (!data) {
    LOG_ERROR("refresh sess call error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  // Decoded into a separate object without the lock; the record is untouched until the checks
  // below have passed.
  RefreshSessData answer;
  if (auto r = record::Unmarshal(*data, answer); !r) {
    LOG_ERROR("refresh sess unmarshal error:[{}]", r.error().Text());
    return r;
  }
  // An answer without a token changes nothing, but the caller sees success.
  if (answer.Token.empty()) {
    LOG_ERROR("refresh sess fail token is nil");
    return {};
  }
  std::unique_lock lock(SessionLock());
  // The session may have been cleared or replaced during the call. Applying the answer then would
  // put the old account's token and profile into the new record.
  if (TernCloudToken != *token) {
    LOG_ERROR("refresh sess error:[{}]", ErrSessionChanged.Text());
    return Fail(ErrSessionChanged);
  }
  // From here the answer's values replace the record's, empty ones included. UID, NexusID, OpenID,
  // SessionID and HardwareID are not touched.
  TernCloudToken = answer.Token;
  Expiry = answer.Expiry;
  FileSzMax = answer.FileSzMax;
  RefreshCycle = answer.RefreshCycle;
  Username = answer.Info.UserName;
  Nickname = answer.Info.NickName;
  ProfileImage = answer.Info.ProfileImage;
  Region = answer.Info.Region;
  Email = answer.Info.Email;
  Phone = answer.Info.Phone;
  WechatNickname = answer.Info.WechatName;
  RefreshSessionTime = Time::Now();
  auto saved = saveLocked();
  if (!saved) LOG_ERROR("refresh sess save error:[{}]", saved.error().Text());
  return saved;
}

// ---- views ----

std::int64_t SessionData::UserID() const {
  std::shared_lock lock(SessionLock());
  return ParseUserID(UID);
}

orrery::session::UserInfo SessionData::UserInfo() const {
  std::shared_lock lock(SessionLock());
  orrery::session::UserInfo u;
  // Parsed directly instead of through UserID(), which would take the lock a second time on this
  // thread.
  u.UserID = ParseUserID(UID);
  u.Username = Username;
  u.Nickname = Nickname;
  u.ProfileImage = ProfileImage;
  u.Region = Region;
  u.HardwareID = HardwareID;
  u.Phone = Phone;
  u.Email = Email;
  u.WechatNickname = WechatNickname;
  u.IsLoggedIn = !NexusID.empty();
  return u;
}

// Needs no lock of its own: UserInfo takes it and returns a copy, which is converted after the
// lock is released.
bus::VariantMap SessionData::OrreryIDData() const { return UserInfo().ToMap(); }

// Leaves out the token, SessionID, SID and MachineID. A field added to the record does not appear
// here until it is listed.
bus::VariantMap SessionData::PublicView() const {
  std::shared_lock lock(SessionLock());
  return {
      {"nexusid", bus::Value(NexusID)},
      {"openid", bus::Value(OpenID)},
      {"uid", bus::Value(UID)},
      {"username", bus::Value(Username)},
      {"nickname", bus::Value(Nickname)},
      {"region", bus::Value(Region)},
      {"profile_image", bus::Value(ProfileImage)},
      {"email", bus::Value(Email)},
      {"phone", bus::Value(Phone)},
      {"wechat_nickname", bus::Value(WechatNickname)},
  };
}

}  // namespace orrery::session
