// The packaged settings file: the cloud service's section [terncloud] and
// the settings synchronisation's [sync].
//
// File: /usr/share/orrery-orreryid-daemon/settings/settings.ini (a file named
// plain "settings" in that directory is read when there is no settings.ini).
// Key names match without regard to case. Numbers that do not parse read as 0;
// missing keys read as empty text, an empty list or 0.
//
// CheckShellAllowList holds whole command texts, blanks included: every
// occurrence of the key adds one entry, and so does every indented
// continuation line below it, e.g.
//   CheckShellAllowList = /usr/bin/test -x /usr/bin/foo && echo true
//   CheckShellAllowList = /usr/bin/bar --check
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace orrery::config {

struct TernCloudConf {
  std::string TernCloudServerAddr;
  std::string TernCloudClientID;
  std::vector<std::string> TernCloudScope;
  std::string TernCloudState;
  std::string TernCloudCacheDir;
  std::int64_t TernCloudClearCycle = 0;
  std::int64_t TernCloudWhiteCycle = 0;
  std::int64_t TernCloudMsgPullCycle = 0;
  std::string LogLevel;
  std::string AccessTokenKey;
  std::vector<std::string> CheckShellAllowList;
  // [sync]: old versions the store keeps, the newest KeepVersions of every
  // key and all younger than KeepDays days; 0 turns pruning off. A value
  // that is not a non-negative integer leaves the default.
  std::int64_t SyncKeepVersions = 100;
  std::int64_t SyncKeepDays = 30;
};

// Directory that holds the settings file (redirectable for tests).
std::string SettingsDir();

// Parses the INI text of a settings file.
TernCloudConf ParseTernCloudConf(const std::string& text);

// Reads the settings file and stores the record process-wide.
Result<std::shared_ptr<const TernCloudConf>> InitTernCloudConf();

// The current record; reads the file first when there is none yet. Ends the
// process with "os info fetch error:[...]" when the file cannot be read.
std::shared_ptr<const TernCloudConf> Get();

}  // namespace orrery::config
