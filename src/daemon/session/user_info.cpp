/*
 * Converts an account profile to and from the string-keyed map of variants used on the bus.
 * Reading works in place on an existing record: entries that match a field overwrite it, and
 * fields the map lacks keep their earlier values. The login flag is worked out at the end from the
 * decoding result and the user ID.
 */
#include "session/user_info.h"

#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace orrery::session {

bus::VariantMap UserInfo::ToMap() const {
  return {
      {"UserID", bus::Value(UserID)},         {"Username", bus::Value(Username)},
      {"Nickname", bus::Value(Nickname)},     {"ProfileImage", bus::Value(ProfileImage)},
      {"Region", bus::Value(Region)},         {"HardwareID", bus::Value(HardwareID)},
      {"Phone", bus::Value(Phone)},           {"Mobile", bus::Value(Mobile)},
      {"Email", bus::Value(Email)},           {"WechatNickname", bus::Value(WechatNickname)},
      {"IsLoggedIn", bus::Value(IsLoggedIn)},
  };
}

namespace {

// Any integer kind; a floating value only when it is a whole number in range.
std::optional<std::int64_t> AsInteger(const bus::Value& v) {
  if (auto x = v.AsInt64()) return *x;
  if (auto x = v.AsInt32()) return *x;
  if (auto x = v.AsInt16()) return *x;
  if (auto x = v.AsByte()) return *x;
  if (auto x = v.AsUint16()) return *x;
  if (auto x = v.AsUint32()) return *x;
  if (auto x = v.AsUint64()) {
    // A larger value would turn negative in the cast, so it is refused.
    if (*x <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*x);
    return std::nullopt;
  }
  if (auto x = v.AsDouble()) {
    // The bound stays just under the int64 limit of about 9.22e18, beyond which the cast is
    // undefined: 7.0 gives 7, while 7.5, NaN and 1e19 give nothing.
    if (std::isfinite(*x) && std::trunc(*x) == *x && std::fabs(*x) < 9.2e18)
      return static_cast<std::int64_t>(*x);
  }
  return std::nullopt;
}

}  // namespace

void UserInfo::FromDBus(const bus::Value& value) {
  const bus::Value* v = &value;
  if (v->kind() == bus::Value::Kind::kVariant && v->Inner()) v = v->Inner();
  auto map = v->kind() == bus::Value::Kind::kDict && v->KeySig() == "s" ? v->AsMap() : std::nullopt;
  if (!map) {
    IsLoggedIn = false;
    return;
  }
  // Paired by index with string_names: a new field needs an entry at the same position in both.
  std::string* strings[] = {&Username, &Nickname, &ProfileImage, &Region,        &HardwareID,
                            &Phone,    &Mobile,   &Email,        &WechatNickname};
  const char* string_names[] = {"Username", "Nickname",   "ProfileImage",
                                "Region",   "HardwareID", "Phone",
                                "Mobile",   "Email",      "WechatNickname"};
  bool ok = true;
  for (const auto& [key, entry] : *map) {
    const bus::Value& v = entry;
    const std::string k = Lower(key);
    if (k == "userid") {
      if (auto n = AsInteger(v)) {
        UserID = *n;
      } else {
        // The old value stays and the loop goes on, so one wrong type does not cost the other
        // fields.
        ok = false;
      }
      continue;
    }
    if (k == "isloggedin") {
      if (auto b = v.AsBool()) {
        IsLoggedIn = *b;
      } else {
        ok = false;
      }
      continue;
    }
    for (std::size_t i = 0; i < std::size(strings); ++i) {
      if (k == Lower(string_names[i])) {
        if (const std::string* s = v.AsString()) {
          *strings[i] = *s;
        } else {
          ok = false;
        }
        break;
      }
    }
  }
  // Overwrites what the isloggedin entry stored, which counts by its type alone: UserID 7 with
  // that entry false still ends as true.
  IsLoggedIn = ok && UserID > 0;
}

}  // namespace orrery::session
