/*
 * Packs the hardware record and its DMI part into bus structures and unpacks them again. One tie
 * of references per type sets the field order for both directions, and that order must agree with
 * the literal in Sig(). From compares signatures before it indexes the items by position.
 */
#include "bus/hardware_codec.h"

#include <tuple>

namespace orrery::bus {
namespace {

auto DmiFields(hardware::DMI& d) {
  return std::tie(d.BiosVendor, d.BiosVersion, d.BiosDate, d.BoardName, d.BoardSerial,
                  d.BoardVendor, d.BoardVersion, d.ProductName, d.ProductFamily, d.ProductSerial,
                  d.ProductUUID, d.ProductVersion);
}

auto HwFields(hardware::Hardware& h) {
  return std::tie(h.ID, h.Hostname, h.Username, h.OS, h.CPU, h.Laptop, h.Memory, h.DiskTotal,
                  h.NetworkCardList, h.DiskList);
}

template <typename Tuple>
std::vector<Value> ToValues(const Tuple& t) {
  return std::apply([](const auto&... x) { return std::vector<Value>{ToValue(x)...}; }, t);
}

template <typename Tuple>
bool FromValues(const std::vector<Value>& f, Tuple t) {
  // The tuple holds references, so writing its elements fills the record itself. The fold stops at
  // the first field that fails, with earlier fields already overwritten.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (Codec<std::decay_t<std::tuple_element_t<I, Tuple>>>::From(f[I], std::get<I>(t)) && ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

}  // namespace

Value Codec<hardware::DMI>::To(const hardware::DMI& d) {
  // DmiFields takes a non-const reference, so the const record is copied first.
  auto copy = d;
  return Value::Struct(ToValues(DmiFields(copy)));
}

bool Codec<hardware::DMI>::From(const Value& v, hardware::DMI& out) {
  if (v.Signature() != Sig()) return false;
  return FromValues(*v.Items(), DmiFields(out));
}

Value Codec<hardware::Hardware>::To(const hardware::Hardware& h) {
  auto copy = h;
  std::vector<Value> fields = ToValues(HwFields(copy));
  fields.push_back(Codec<hardware::DMI>::To(h.Dmi));
  return Value::Struct(std::move(fields));
}

bool Codec<hardware::Hardware>::From(const Value& v, hardware::Hardware& out) {
  if (v.Signature() != Sig()) return false;
  const auto& f = *v.Items();
  // Ten flat fields take indexes 0 to 9, which puts the nested structure at 10.
  return FromValues(f, HwFields(out)) && Codec<hardware::DMI>::From(f[10], out.Dmi);
}

}  // namespace orrery::bus
