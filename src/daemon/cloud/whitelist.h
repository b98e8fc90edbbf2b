// The caller whitelist: the applications the cloud server allows to use the
// cloud service's file methods and to receive its messages, keyed by the
// absolute path of their executable. It is fetched for this machine's
// operating-system edition, kept in memory for the life of the process
// (never cleared, not even at sign-out) and copied to the user's keyring, so
// that a start-up without the server can fall back to the last known list.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/record.h"
#include "cloud/os_info.h"
#include "cloud/session_access.h"

namespace orrery::cloud {

// Keyring item of the stored copy.
inline constexpr const char* kWhiteListService = "terncloud_whitelist";
inline constexpr const char* kWhiteListUser = "orreryid-sync-daemon";

// One entry as the server sends it.
struct WhiteItem {
  std::string Name;           // "name": application name, fallback display name
  std::string AppID;          // "appid": id used in server messages
  std::string BinPath;        // "path": absolute executable path, the key
  std::string LangPath;       // "lang_path": desktop file with translated names
  std::string MsgCallBack;    // "msg_callback": JSON with dbus_name, dbus_path, dbus_method
  bool ShowSwitcher = false;  // "show_switcher"
  std::string IconPath;       // "icon_path", left out when empty
  std::string CheckShell;     // "check_shell", left out when empty

  bool operator==(const WhiteItem&) const = default;

  static constexpr std::string_view kTypeName = "terncloud.WhiteItem";
  static constexpr auto Fields() {
    using record::Member;
    using R = WhiteItem;
    return std::tuple{Member("name", &R::Name),
                      Member("appid", &R::AppID),
                      Member("path", &R::BinPath),
                      Member("lang_path", &R::LangPath),
                      Member("msg_callback", &R::MsgCallBack),
                      Member("show_switcher", &R::ShowSwitcher),
                      Member("icon_path", &R::IconPath).OmitEmpty(),
                      Member("check_shell", &R::CheckShell).OmitEmpty()};
  }
};

// Decodes one entry; members of the wrong kind are errors.
inline Result<> DecodeWhiteItem(const nlohmann::json& value, WhiteItem& out) {
  return record::Decode(value, out);
}

// The cloud server's whitelist call: GET /access/list under the cloud API
// base with header token and the query os_name, os_edition, os_version.
// Returns the answer's data as JSON text (empty when the server has none).
using AccessListCall =
    std::function<Result<std::string>(const std::string& token, const OsInfo& os)>;

// The call through the cloud server's call layer.
Result<std::string> CallAccessList(const std::string& token, const OsInfo& os);

// Looks up the executable path of a bus caller (its unique name).
using SenderLookup = std::function<Result<std::string>(const std::string& sender)>;

class WhiteList {
 public:
  struct Maps {
    std::map<std::string, WhiteItem> List;    // executable path -> entry
    std::map<std::string, std::string> Path;  // appid -> executable path

    static constexpr std::string_view kTypeName = "terncloud.WhiteList";
    static constexpr auto Fields() {
      return std::tuple{record::Member("list", &Maps::List), record::Member("path", &Maps::Path)};
    }
  };

  explicit WhiteList(AccessListCall call = CallAccessList) : call_(std::move(call)) {}
  WhiteList(const WhiteList&) = delete;
  WhiteList& operator=(const WhiteList&) = delete;

  // Readers see either the old or the new pair of maps, never a mix.
  Maps Snapshot() const;
  std::optional<WhiteItem> Find(const std::string& bin_path) const;
  // The executable path that messages for appid go to.
  std::optional<std::string> PathOf(const std::string& appid) const;

  // The stored form {"list":{...},"path":{...}}.
  std::string ToJSON() const;
  static Result<Maps> FromJSON(std::string_view text);

  // Fetches the list with the given token and installs it, then stores the
  // keyring copy (whose failure is the result). A failed fetch or an answer
  // that does not decode leaves the list as it was.
  Result<> getWhiteList(const std::string& token, const OsInfo& os);

  // getWhiteList with the session's token; "input param nil" without a
  // session or OsInfo.
  Result<> RefreshWhiteList(SessionAccess* sess, const OsInfo* os);

  // At service creation: refresh, else install the keyring copy.
  Result<> Attach(SessionAccess* sess, const OsInfo* os);

  // The whitelist entry of a bus caller: 7501 without a session or lookup,
  // the token's error when the session has none, the lookup's error, or 7503
  // "access forbidden" when the caller's executable is not listed (paths
  // compare byte for byte).
  Result<WhiteItem> CheckDbusSender(const std::string& sender, const SenderLookup* lookup,
                                    SessionAccess* sess) const;

  void Install(Maps maps);

 private:
  AccessListCall call_;
  mutable std::shared_mutex mu_;
  Maps maps_;  // guarded by mu_
};

// The process-wide whitelist, talking to the cloud server.
WhiteList& GlobalWhiteList();

}  // namespace orrery::cloud
