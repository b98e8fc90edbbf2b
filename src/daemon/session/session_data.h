// The signed-in account: one record per process (SessionGlobal), stored as
// JSON in the user's keyring, filled by the cloud sign-in, renewed once a
// day and read by every service (cloud token, account-server session ID,
// profile).
//
// Locking: one process-wide reader-writer lock (SessionLock) guards the
// fields of every SessionData. The operations below take it themselves.
// Code elsewhere that reads several fields holds it shared (or uses
// Snapshot); code that changes fields holds it exclusively and, when it
// wants the change stored, calls saveLocked under that same hold.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/record.h"
#include "base/time.h"
#include "bus/value.h"
#include "session/user_info.h"

namespace orrery::session {

// Keyring item of the session, and the item earlier versions wrote (read
// for migration and deleted by Clear, never written).
inline constexpr const char* kSessionService = "terncloud_session";
inline constexpr const char* kSessionUser = "orreryid-sync-daemon";
inline constexpr const char* kOldSessionService = "orreryid-sync-daemon-session";
inline constexpr const char* kOldSessionUser = "orreryid-sync-daemon";

// Returned by the cloud service's renewal when the session is gone.
inline const Error ErrNoLogin{"no login or login expire"};
// Returned by a renewal whose session changed while its request was out.
inline const Error ErrSessionChanged{"session changed during renewal, answer dropped"};

std::shared_mutex& SessionLock();

// The profile part of the refresh answer.
struct IsLoginInfo {
  std::int64_t UID = 0;
  std::string UserName;
  std::string NickName;
  std::string ProfileImage;
  std::string Region;
  std::string Email;
  std::string Phone;
  std::string WechatName;
  std::int64_t TimeOut = 0;  // sent by the server, not used

  static constexpr std::string_view kTypeName = "IsLoginInfo";
  static constexpr auto Fields() {
    using record::Member;
    using R = IsLoginInfo;
    return std::tuple{Member("UID", &R::UID),           Member("UserName", &R::UserName),
                      Member("NickName", &R::NickName), Member("ProfileImage", &R::ProfileImage),
                      Member("Region", &R::Region),     Member("Email", &R::Email),
                      Member("Phone", &R::Phone),       Member("WechatName", &R::WechatName),
                      Member("TimeOut", &R::TimeOut)};
  }
};

// The data of the cloud server's refresh answer.
struct RefreshSessData {
  std::string Token;
  Time Expiry;
  std::int64_t FileSzMax = 0;
  std::int64_t RefreshCycle = 0;
  IsLoginInfo Info;

  static constexpr std::string_view kTypeName = "RefreshSessData";
  static constexpr auto Fields() {
    using record::Member;
    using R = RefreshSessData;
    return std::tuple{Member("token", &R::Token), Member("expiry", &R::Expiry),
                      Member("file_size_max", &R::FileSzMax),
                      Member("refresh_cycle", &R::RefreshCycle), Member("info", &R::Info)};
  }
};

class SessionData {
 public:
  // ---- fields, guarded by SessionLock() ----
  std::string NexusID;         // non-empty: an account is signed in
  std::string OpenID;          // non-empty: the cloud service is signed in
  std::string UID;             // account user ID, decimal text
  std::string TernCloudToken;  // cloud access token
  std::string Username;
  std::string Nickname;
  std::string Region;
  std::string ProfileImage;
  std::string MachineID;  // machine identifier as the server returned it
  std::string Email;
  std::string Phone;
  std::string WechatNickname;
  Time Expiry;  // of TernCloudToken
  std::int64_t FileSzMax = 0;
  std::int64_t RefreshCycle = 0;
  std::string SessionID;  // account-server session, sent as X-OrreryID-SessionID
  std::string HardwareID;
  Time RefreshSessionTime;  // last successful RefreshSession
  bool TernCloudLogin = false;
  std::string SID;  // the session ID under the key earlier versions used

  // The stored form: every key; refresh_cycle, session_id, hardware_id and
  // SessionID are left out when empty.
  static constexpr std::string_view kTypeName = "SessionData";
  static constexpr auto Fields() {
    using record::Member;
    using R = SessionData;
    return std::tuple{Member("nexusid", &R::NexusID),
                      Member("openid", &R::OpenID),
                      Member("uid", &R::UID),
                      Member("token", &R::TernCloudToken),
                      Member("username", &R::Username),
                      Member("nickname", &R::Nickname),
                      Member("region", &R::Region),
                      Member("profile_image", &R::ProfileImage),
                      Member("machine_id", &R::MachineID),
                      Member("email", &R::Email),
                      Member("phone", &R::Phone),
                      Member("wechat_nickname", &R::WechatNickname),
                      Member("expiry", &R::Expiry),
                      Member("file_size_max", &R::FileSzMax),
                      Member("refresh_cycle", &R::RefreshCycle).OmitEmpty(),
                      Member("session_id", &R::SessionID).OmitEmpty(),
                      Member("hardware_id", &R::HardwareID).OmitEmpty(),
                      Member("refresh_session_time", &R::RefreshSessionTime),
                      Member("tern_cloud_login", &R::TernCloudLogin),
                      Member("SessionID", &R::SID).OmitEmpty()};
  }

  // ---- stored form (no locking; callers hold the lock as needed) ----

  std::string Marshal() const;
  // Members present in text overwrite the fields, the others stay.
  Result<> Unmarshal(std::string_view text);
  // The stored form with the token and session identifiers masked.
  std::string ForLog() const;

  // ---- operations (take the lock themselves) ----

  // Fills the record from the keyring. The result is that of decoding the
  // session item, even when the older item then supplied the data.
  Result<> Load();
  Result<> Save();
  // Deletes the stored session when token is the current cloud token; the
  // record is then emptied whatever the keyring answered.
  Result<> Clear(std::string_view token);
  // What ClearCurrent cleared: the token and session ID the sign-out calls
  // at the servers need, and the keyring's answer.
  struct Cleared {
    std::string token;
    std::string session_id;
    Result<> stored;
  };
  // Sign-out: Clear with whatever token the record holds now, read and
  // cleared in one hold of the lock. Nothing happens (nullopt) when the
  // record has neither a token nor a session ID.
  std::optional<Cleared> ClearCurrent();
  // Every field to its empty value, the hardware ID included.
  void Empty();
  // True without a cloud sign-in (OpenID empty) or from Expiry on.
  bool IsExpired() const;
  // The cloud token. An expired session with a token posts MsgSessionClear
  // on the task channel (waiting while it is full) and fails with
  // ErrLoginExpired; without a token it fails with ErrParamInvalid.
  Result<std::string> Token() const;
  // Cloud sign-in: exchanges an authorisation code at the cloud server,
  // fills the record from the answer and saves it. On failure the record
  // stays as it was.
  Result<> DoAuthorized(std::string_view code, std::string_view state, std::string_view machine_id);
  // Renews the cloud token and the profile at the cloud server. An answer
  // without a token changes nothing and is not an error. The answer is
  // applied only while the record still holds the token the renewal was
  // made with: after a sign-out, a new sign-in or another renewal in the
  // meantime it is dropped with ErrSessionChanged, so a renewal never
  // brings a signed-out session back.
  Result<> RefreshSession();

  // The profile as published on the bus.
  orrery::session::UserInfo UserInfo() const;
  bus::VariantMap OrreryIDData() const;
  // The cloud service's UserData: nexusid, openid, uid, username, nickname,
  // region, profile_image, email, phone, wechat_nickname, all strings.
  bus::VariantMap PublicView() const;
  // UID as a decimal integer, 0 when it does not parse.
  std::int64_t UserID() const;

  // A copy of the fields, taken under the lock held shared.
  SessionData Snapshot() const;

  // ---- for callers that hold SessionLock() exclusively ----
  Result<> saveLocked();
  void emptyLocked();

 private:
  Result<> clearLocked();
  bool isExpiredLocked() const;
  // Fills what is still empty from an older record.
  void fillGapsFrom(const SessionData& older);
};

// The process-wide record. Start-up sets its HardwareID.
SessionData& SessionGlobal();

// UID text as a decimal 64-bit integer; 0 when it does not parse.
std::int64_t ParseUserID(std::string_view uid);

}  // namespace orrery::session
