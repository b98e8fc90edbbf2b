// The hardware record on the bus: (sssssbxxss(ssssssssssss)), fields in the
// record's declaration order, the DMI facts as the nested structure.
#pragma once

#include <string>

#include "bus/value.h"
#include "hardware/hardware.h"

namespace orrery::bus {

template <>
struct Codec<hardware::DMI> {
  static std::string Sig() { return "(ssssssssssss)"; }
  static Value To(const hardware::DMI& d);
  static bool From(const Value& v, hardware::DMI& out);
};

template <>
struct Codec<hardware::Hardware> {
  static std::string Sig() { return "(sssssbxxss(ssssssssssss))"; }
  static Value To(const hardware::Hardware& h);
  static bool From(const Value& v, hardware::Hardware& out);
};

}  // namespace orrery::bus
