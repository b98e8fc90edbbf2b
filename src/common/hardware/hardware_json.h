// The canonical JSON form of the hardware record and its parts: compact,
// object members in field order, integers in decimal, booleans as true/false,
// an empty list as null, strings escaped by gojson::AppendString. The machine
// identifier is a digest of texts in this form, so a single changed byte
// changes the identifier of every machine: the writer below is the only
// place that lays the form out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/hardware.h"

namespace orrery::hardware {

// Writes the members of one JSON object into out, in the order they are
// added. Open() and Close() write the braces; members between them are
// separated by commas.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) {}

  ObjectWriter& Open();
  ObjectWriter& Close();
  ObjectWriter& String(std::string_view key, std::string_view value);
  ObjectWriter& Bool(std::string_view key, bool value);
  ObjectWriter& Int(std::string_view key, std::int64_t value);
  // A list of texts; an empty list is written as null.
  ObjectWriter& StringList(std::string_view key, const std::vector<std::string>& values);
  // A member whose value is already JSON text.
  ObjectWriter& Raw(std::string_view key, std::string_view json);

 private:
  void Key(std::string_view key);

  std::string& out_;
  bool first_ = true;
};

// The twelve DMI members ("bios_vendor" ... "product_version"), without
// braces, so callers can add members of their own after them.
void AppendDMIMembers(ObjectWriter& w, const DMI& dmi);

// {"bios_vendor":...,"product_version":...}
std::string DMIJSON(const DMI& dmi);

// The record's JSON form as it is sent to the unlock server: keys "id",
// "hostname", "username", "os", "cpu", "laptop", "memory", "disk_total",
// "network_cards", "disk_list" (both as JSON strings holding JSON text) and
// "dmi" as a nested object.
std::string Bytes(const Hardware& hw);

}  // namespace orrery::hardware
