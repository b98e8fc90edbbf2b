/*
 * Builds the list of physical network interfaces and turns it into JSON. Each directory entry
 * passes the virtual-interface check first, then gets its card data from the uevent file, its
 * hardware address from sysfs and its IPv4 address from the kernel. Nothing is cached, so each
 * call reads the system again.
 */
#include "hardware/network.h"
#include "base/file.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd.h"
#include "base/paths.h"
#include "hardware/hardware_json.h"

namespace orrery::hardware {

std::string IPv4Address(std::string_view interface_name) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    std::fprintf(stderr, "Failed to open socket: %s\n", std::strerror(errno));
    return {};
  }
  ifreq req{};
  req.ifr_addr.sa_family = AF_INET;
  // One byte of ifr_name stays zero from the initialisation above, so the copied name is
  // terminated even when it is cut.
  const size_t n = std::min(interface_name.size(), size_t{IFNAMSIZ - 1});
  std::memcpy(req.ifr_name, interface_name.data(), n);
  // An interface without an IPv4 address (or unknown to the kernel) leaves
  // the address zero.
  sockaddr_in addr{};
  if (::ioctl(fd.Get(), SIOCGIFADDR, &req) == 0) std::memcpy(&addr, &req.ifr_addr, sizeof addr);
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

Result<std::vector<NetworkCard>> GetNetworkList() {
  const std::string net_dir = SystemPath("/sys/class/net");
  const std::string virtual_dir = SystemPath("/sys/devices/virtual/net");
  auto names = ListDir(net_dir);
  if (!names) return Fail(std::move(names.error()));
  std::vector<NetworkCard> cards;
  for (const auto& name : *names) {
    // This must come before NewCardInfo: a virtual interface without usable uevent data would
    // otherwise fail the whole list.
    if (::access((virtual_dir + "/" + name).c_str(), F_OK) == 0) continue;
    const std::string dir = net_dir + "/" + name;
    auto card = NewCardInfo(dir + "/device/uevent");
    if (!card) return Fail(std::move(card.error()));
    NetworkCard nc;
    nc.Card = std::move(*card);
    // A missing address file only leaves the text empty, while a card error above ends the call.
    nc.Address = ReadFileContent(dir + "/address").value_or("");
    nc.IP = IPv4Address(name);
    cards.push_back(std::move(nc));
  }
  return cards;
}

std::string NetworkListJSON(const std::vector<NetworkCard>& cards) {
  if (cards.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < cards.size(); ++i) {
    if (i > 0) out += ',';
    const auto& c = cards[i];
    ObjectWriter w(out);
    w.Open()
        .String("Name", c.Card.Name)
        .String("Vendor", c.Card.Vendor)
        .String("Product", c.Card.Product)
        .String("Slot", c.Card.Slot)
        .String("Address", c.Address)
        .String("IP", c.IP)
        .Close();
  }
  out += ']';
  return out;
}

}  // namespace orrery::hardware
