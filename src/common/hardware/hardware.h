// The hardware record that the helper computes and the session daemon
// receives over the system bus. Field order is the order of the bus structure
// (sssssbxxss(ssssssssssss)) and of the JSON form.
#pragma once

#include <cstdint>
#include <string>

namespace orrery::hardware {

struct DMI {
  std::string BiosVendor;
  std::string BiosVersion;
  std::string BiosDate;
  std::string BoardName;
  std::string BoardSerial;
  std::string BoardVendor;
  std::string BoardVersion;
  std::string ProductName;
  std::string ProductFamily;
  std::string ProductSerial;
  std::string ProductUUID;
  std::string ProductVersion;

  bool operator==(const DMI&) const = default;
};

struct Hardware {
  std::string ID;
  std::string Hostname;
  std::string Username;
  std::string OS;
  std::string CPU;
  bool Laptop = false;
  std::int64_t Memory = 0;
  std::int64_t DiskTotal = 0;
  std::string NetworkCardList;
  std::string DiskList;
  DMI Dmi;

  bool operator==(const Hardware&) const = default;
};

}  // namespace orrery::hardware
