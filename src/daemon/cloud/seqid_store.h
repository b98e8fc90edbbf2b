// The read position of the server's message queue: the last handled msgid
// per recipient (to_uid, the session's OpenID), kept in one small JSON file
//   {"<to_uid>": <msgid>, ...}
// in $HOME/.cache/orrery/orrery-orreryid-daemon/seqid/id (HOME from the user
// database at start), or /var/log/orrery-orreryid-daemon/id for root. An
// empty file means nothing was handled yet.
//
// The position only moves forward: a save of a msgid at or below the stored
// one changes nothing, so two pulls that overlap (the ticker and a bus
// request) can never move it back. It is never reset, not even at sign-out:
// a position back at 0 would replay old notices, a password change among
// them, and sign the user out again. Saves replace the file atomically, so a
// crash never leaves a half-written file that would fail every later pull.
// A save that cannot be written (a full disk) still moves the position in
// memory: the message was handled, and fetching it again would hand it out
// twice (a password-change notice would sign the user out again after the
// next sign-in). The next save that can be written carries it to the file.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include "base/error.h"

namespace orrery::cloud {

class SeqIDStore {
 public:
  // dir: the directory of the file, created with its parents when missing
  // (mode 0777 before the umask); the file is created empty when missing.
  explicit SeqIDStore(std::string dir);
  SeqIDStore(const SeqIDStore&) = delete;
  SeqIDStore& operator=(const SeqIDStore&) = delete;

  // The directory for the process's user (see above).
  static std::string DefaultDir();

  // The stored position of recipient, 0 when absent; fails when the file
  // cannot be read or decoded.
  Result<std::int64_t> SeqID(const std::string& recipient);
  // Stores n for recipient unless the stored value is already at or beyond
  // it. A file that does not decode is left as it is and the save fails; a
  // file that cannot be written fails the save, and n is still the
  // position this process answers from then on.
  Result<> SeqIDSave(const std::string& recipient, std::int64_t n);

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  std::shared_mutex mu_;
  // Positions handled but not yet written, guarded by mu_.
  std::map<std::string, std::int64_t> unsaved_;
};

}  // namespace orrery::cloud
