#include "hardware/disk.h"

#include <chrono>
#include "base/process.h"
#include "base/text.h"
#include "hardware/identity.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "hardware/hardware_json.h"
#include "hardware/utils.h"

namespace orrery::hardware {
namespace {

using nlohmann::json;

// One device of lsblk's output, children included.
struct Device {
  std::string name, serial, type, vendor, model, uuid, mountpoint;
  json size;
  std::vector<Device> children;
};

Result<> TextMember(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("lsblk: \"") + key + "\" is not a text");
  *out = it->get<std::string>();
  return {};
}

Result<std::vector<Device>> DecodeDevices(const json& list);

Result<Device> DecodeDevice(const json& v) {
  Device d;
  if (v.is_null()) return d;
  if (!v.is_object()) return Fail("lsblk: device is not an object");
  for (auto [key, field] : {std::pair{"name", &d.name},
                            {"serial", &d.serial},
                            {"type", &d.type},
                            {"vendor", &d.vendor},
                            {"model", &d.model},
                            {"uuid", &d.uuid},
                            {"mountpoint", &d.mountpoint}}) {
    if (auto r = TextMember(v, key, field); !r) return Fail(std::move(r.error()));
  }
  if (auto it = v.find("size"); it != v.end()) d.size = *it;
  if (auto it = v.find("children"); it != v.end()) {
    auto children = DecodeDevices(*it);
    if (!children) return Fail(std::move(children.error()));
    d.children = std::move(*children);
  }
  return d;
}

Result<std::vector<Device>> DecodeDevices(const json& list) {
  std::vector<Device> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return Fail("lsblk: device list is not a list");
  for (const auto& v : list) {
    auto d = DecodeDevice(v);
    if (!d) return Fail(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

// lsblk writes the size as a number, older versions as a text.
std::int64_t SizeOf(const json& size) {
  if (size.is_string()) return ParseDecimal(size.get<std::string>()).value_or(0);
  if (size.is_number()) {
    double v = size.get<double>();
    if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(v);
  }
  return 0;
}

// Walks the children in order: a child mounted at "/" answers true; the
// first child with children of its own ends the walk with its subtree's
// answer, so later siblings are not looked at.
bool HasRootMount(const std::vector<Device>& children) {
  for (const auto& c : children) {
    if (c.mountpoint == "/") return true;
    if (!c.children.empty()) return HasRootMount(c.children);
  }
  return false;
}

std::string SerialFromChildren(const std::vector<Device>& children) {
  std::string joined;
  for (const auto& c : children) {
    if (c.uuid.empty()) continue;
    if (!joined.empty()) joined += '+';
    joined += c.uuid;
  }
  return SHA256Sum(joined);
}

}  // namespace

Result<std::vector<Disk>> ParseDiskList(std::string_view lsblk_output) {
  // Invalid UTF-8 inside a text becomes U+FFFD, as a lenient JSON reader
  // would decode it; outside texts it is a syntax error either way.
  // DecodeDevices recurses into children: the parse bounds the nesting.
  auto parsed = orrery::json::Parse(ToValidUTF8(lsblk_output));
  if (!parsed) return Fail("lsblk: output is not JSON: " + parsed.error().Text());
  const json doc = std::move(*parsed);
  if (!doc.is_null() && !doc.is_object()) return Fail("lsblk: output is not an object");
  std::vector<Device> devices;
  if (doc.is_object()) {
    if (auto it = doc.find("blockdevices"); it != doc.end()) {
      auto decoded = DecodeDevices(*it);
      if (!decoded) return Fail(std::move(decoded.error()));
      devices = std::move(*decoded);
    }
  }
  std::vector<Disk> disks;
  for (const auto& d : devices) {
    Disk disk;
    disk.Name = d.name;
    disk.Model = d.model;
    disk.Serial = d.serial;
    disk.Vendor = d.vendor;
    disk.Size = SizeOf(d.size);
    disk.RootMounted = d.mountpoint == "/" || HasRootMount(d.children);
    if (disk.Serial.empty()) disk.Serial = SerialFromChildren(d.children);
    disks.push_back(std::move(disk));
  }
  return disks;
}

Result<std::vector<Disk>> GetDiskList() {
  // lsblk answers at once; its JSON for a machine with many disks stays
  // far below the cap.
  const ProcessOptions opts{
      .timeout = std::chrono::seconds(10), .output_cap = 4 * 1024 * 1024, .merge_stderr = true};
  auto out = RunProcessOutput(
      {"lsblk", "-J", "-bno", "NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID"}, opts);
  if (!out) return Fail(std::move(out.error()));
  return ParseDiskList(*out);
}

std::string DiskListJSON(const std::vector<Disk>& disks) {
  if (disks.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < disks.size(); ++i) {
    if (i > 0) out += ',';
    ObjectWriter w(out);
    w.Open()
        .String("Name", disks[i].Name)
        .String("Model", disks[i].Model)
        .String("Serial", disks[i].Serial)
        .String("Vendor", disks[i].Vendor)
        .Int("Size", disks[i].Size)
        .Bool("RootMounted", disks[i].RootMounted)
        .Close();
  }
  out += ']';
  return out;
}

}  // namespace orrery::hardware
