// Physical network interfaces from /sys/class/net.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hardware/utils.h"

namespace orrery::hardware {

struct NetworkCard {
  CardInfo Card;
  std::string Address;  // hardware address
  std::string IP;       // IPv4 address in dotted form

  bool operator==(const NetworkCard&) const = default;
};

// One card per entry of /sys/class/net that is not also in
// /sys/devices/virtual/net, in name order. The first interface whose card
// part cannot be made fails the whole list.
Result<std::vector<NetworkCard>> GetNetworkList();

// The interface's IPv4 address from the kernel (SIOCGIFADDR on an IPv4
// datagram socket, the name cut to 15 characters); "0.0.0.0" when it has
// none; empty, with a line on standard error, when no socket can be opened.
std::string IPv4Address(std::string_view interface_name);

// The list's canonical JSON text, the card part's keys inline; an empty list
// is "null".
std::string NetworkListJSON(const std::vector<NetworkCard>& cards);

}  // namespace orrery::hardware
