#include "core/task_channel.h"

#include <utility>

namespace orrery::core {

runtime::Channel<MsgSt>& TaskChannel() {
  // Never destroyed: posters on detached workers may outlive static destruction.
  static auto* channel = new runtime::Channel<MsgSt>(kTaskChannelCapacity);
  return *channel;
}

void Post(int type, MsgData data) { TaskChannel().Send(MsgSt{type, std::move(data)}); }

}  // namespace orrery::core
