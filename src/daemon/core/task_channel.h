// The process-wide task channel of the session daemon. Bus methods, watchers
// and the session record post small messages here instead of doing slow or
// cross-cutting work themselves; only the cloud service's task loop consumes
// them. Posting waits while the channel is full.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "runtime/channel.h"

namespace orrery::core {

// Message types. Type 2 is never posted; the consumer rejects unknown types.
inline constexpr int MsgSessionClear = 1;     // Data: the session token (unused by the handler)
inline constexpr int MsgLoginSucc = 3;        // Data: the session's NexusID
inline constexpr int MsgLastSyncTime = 4;     // Data: Unix seconds
inline constexpr int MsgBackendCfg = 5;       // Data: none
inline constexpr int MsgRefreshSwitcher = 6;  // Data: the session's NexusID

inline constexpr std::size_t kTaskChannelCapacity = 150;

// The payload's kind depends on the type (see the constants above).
using MsgData = std::variant<std::monostate, std::string, std::int64_t>;

struct MsgSt {
  int IType = 0;
  MsgData Data;
};

// The one channel of the process, created on first use.
runtime::Channel<MsgSt>& TaskChannel();

// Puts a message on the task channel, waiting while it is full.
void Post(int type, MsgData data = {});

}  // namespace orrery::core
