// What the sync manager last applied to one settings module: the cloud
// version the data belongs to and the module's JSON. Stored in the keyring
// per module and account as {"version": text, "data": Base64 text}.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orrery::session {

struct LocalCache {
  std::string Version;
  std::string Data;  // raw bytes

  std::string Marshal() const;
  // Members present in text overwrite the fields.
  Result<> Unmarshal(std::string_view text);
};

}  // namespace orrery::session
