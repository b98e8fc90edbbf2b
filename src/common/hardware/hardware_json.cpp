/*
 * Lays out the hardware record as compact JSON by appending to a caller's string. Each
 * ObjectWriter call adds one member and returns the writer, so the order of calls is the order of
 * the bytes. A writer tracks a single object level; the nested DMI object is therefore built as
 * its own text with a second writer and spliced in through Raw.
 */
#include "hardware/hardware_json.h"

#include "base/gojson.h"

namespace orrery::hardware {

ObjectWriter& ObjectWriter::Open() {
  out_ += '{';
  // The next member follows a brace, so it must get no comma.
  first_ = true;
  return *this;
}

ObjectWriter& ObjectWriter::Close() {
  out_ += '}';
  return *this;
}

void ObjectWriter::Key(std::string_view key) {
  // The comma goes before each member except the first, so Close never has a trailing one to
  // remove.
  if (!first_) out_ += ',';
  first_ = false;
  gojson::AppendString(out_, key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::String(std::string_view key, std::string_view value) {
  Key(key);
  gojson::AppendString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::Bool(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::Int(std::string_view key, std::int64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::StringList(std::string_view key,
                                       const std::vector<std::string>& values) {
  Key(key);
  // An empty list must be null and not [], since digests are taken over these bytes.
  if (values.empty()) {
    out_ += "null";
    return *this;
  }
  out_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_ += ',';
    gojson::AppendString(out_, values[i]);
  }
  out_ += ']';
  return *this;
}

// The text goes in unescaped and unchecked, so the caller must pass one complete JSON value.
ObjectWriter& ObjectWriter::Raw(std::string_view key, std::string_view json) {
  Key(key);
  out_ += json;
  return *this;
}

void AppendDMIMembers(ObjectWriter& w, const DMI& dmi) {
  w.String("bios_vendor", dmi.BiosVendor)
      .String("bios_version", dmi.BiosVersion)
      .String("bios_date", dmi.BiosDate)
      .String("board_name", dmi.BoardName)
      .String("board_serial", dmi.BoardSerial)
      .String("board_vendor", dmi.BoardVendor)
      .String("board_version", dmi.BoardVersion)
      .String("product_name", dmi.ProductName)
      .String("product_family", dmi.ProductFamily)
      .String("product_serial", dmi.ProductSerial)
      .String("product_uuid", dmi.ProductUUID)
      .String("product_version", dmi.ProductVersion);
}

std::string DMIJSON(const DMI& dmi) {
  std::string out;
  // The writer holds a reference to out, so out has to outlive it.
  ObjectWriter w(out);
  w.Open();
  AppendDMIMembers(w, dmi);
  w.Close();
  return out;
}

std::string Bytes(const Hardware& hw) {
  std::string out;
  ObjectWriter w(out);
  // Reordering or renaming these calls changes the output bytes. The network card and disk lists
  // go through String, not Raw, so their JSON text is escaped and arrives as a string value.
  w.Open()
      .String("id", hw.ID)
      .String("hostname", hw.Hostname)
      .String("username", hw.Username)
      .String("os", hw.OS)
      .String("cpu", hw.CPU)
      .Bool("laptop", hw.Laptop)
      .Int("memory", hw.Memory)
      .Int("disk_total", hw.DiskTotal)
      .String("network_cards", hw.NetworkCardList)
      .String("disk_list", hw.DiskList)
      .Raw("dmi", DMIJSON(hw.Dmi))
      .Close();
  return out;
}

}  // namespace orrery::hardware
