// The account profile as the services publish it: a string-keyed map of
// variants whose keys are the field names below.
#pragma once

#include <cstdint>
#include <string>

#include "bus/value.h"

namespace orrery::session {

struct UserInfo {
  std::int64_t UserID = 0;
  std::string Username;
  std::string Nickname;
  std::string ProfileImage;
  std::string Region;
  std::string HardwareID;
  std::string Phone;
  std::string Mobile;
  std::string Email;
  std::string WechatNickname;
  bool IsLoggedIn = false;

  bool IsValid() const { return UserID > 0; }

  // UserID as x, IsLoggedIn as b, the others as s.
  bus::VariantMap ToMap() const;

  // Fills the record from an a{sv} value, matching keys to field names
  // without regard to case. IsLoggedIn then tells whether every matched
  // entry decoded and UserID is greater than 0. Any other value only clears
  // IsLoggedIn.
  void FromDBus(const bus::Value& value);
};

}  // namespace orrery::session
