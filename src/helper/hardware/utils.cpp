/*
 * Provides the text parsing and card lookup that the hardware readers share. NewCardInfo parses a
 * uevent file into keys, picks the PCI or USB path from them, and runs lspci or lsusb for the
 * readable name. All line-based parsing goes through Lines, so the length limit and line-ending
 * rules are the same for uevent files, tool output and /proc files. Errors are passed up
 * unchanged, without a partly filled card.
 */
#include "hardware/utils.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/file.h"
#include "base/process.h"
#include "base/text.h"

namespace orrery::hardware {
namespace {

// Longest line the line readers accept, newline included.
constexpr size_t kMaxLine = 64 * 1024;

// lspci and lsusb answer in milliseconds; a hung bus must not hang the
// hardware record for longer than this.
const ProcessOptions kToolOptions{.timeout = std::chrono::seconds(10), .output_cap = 1024 * 1024};
std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// "%04s": a text shorter than four characters is left-padded with zeros.
std::string ZeroPad4(std::string_view s) {
  std::string out;
  // "bda" becomes "0bda" and "1" becomes "0001"; text of four or more characters is not cut.
  if (s.size() < 4) out.assign(4 - s.size(), '0');
  out.append(s);
  return out;
}

// Key/value lines of a tool's output, split at the first sep; lines without
// it are skipped.
std::map<std::string, std::string> KeyValues(std::string_view text, char sep, bool trim_value) {
  std::map<std::string, std::string> out;
  for (auto line : Lines(text)) {
    auto pos = line.find(sep);
    if (pos == std::string_view::npos) continue;
    auto value = line.substr(pos + 1);
    // A repeated key keeps its last value. Only the first separator splits, so "Slot:\t00:1f.6"
    // gives "00:1f.6" once trimmed.
    out[std::string(line.substr(0, pos))] = std::string(trim_value ? Trim(value) : value);
  }
  return out;
}

Result<CardInfo> PCICard(const UEvent& ev, const std::string& slot_name) {
  auto id = ev.find("PCI_ID");
  // A missing PCI_ID is treated as empty text, so the colon check below covers both a missing and
  // a malformed one before lspci is started.
  std::string_view pci_id = id == ev.end() ? std::string_view() : std::string_view(id->second);
  auto colon = pci_id.find(':');
  if (colon == std::string_view::npos) return Fail("invalid uevent format, PCI_ID");
  auto out = RunProcessOutput({"lspci", "-vmm", "-s", slot_name}, kToolOptions);
  if (!out) return Fail(std::move(out.error()));
  CardInfo card;
  card.Vendor = std::string(pci_id.substr(0, colon));
  card.Product = std::string(pci_id.substr(colon + 1));
  card.Slot = "pci";
  card.Name = LspciName(*out);
  return card;
}

Result<CardInfo> USBCard(const UEvent& ev) {
  auto it = ev.find("PRODUCT");
  // A missing PRODUCT is split as empty text and ends in the same "items < 3" error as one with
  // too few parts.
  auto parts = Split(it == ev.end() ? std::string_view() : std::string_view(it->second), "/");
  if (parts.size() < 3) return Fail("invalid uevent format, items < 3");
  // With four parts the identifiers are the second and third: "x/12d1/1506/102" gives 12d1 and
  // 1506. Otherwise they are the first two.
  size_t first = parts.size() == 4 ? 1 : 0;
  CardInfo card;
  card.Vendor = ZeroPad4(parts[first]);
  card.Product = ZeroPad4(parts[first + 1]);
  card.Slot = "usb";
  // The padded forms are used for the query as well as in the card, so "bda/8153/3000" asks for
  // "0bda:8153".
  auto out = RunProcessOutput({"lsusb", "-d", card.Vendor + ":" + card.Product}, kToolOptions);
  if (!out) return Fail(std::move(out.error()));
  card.Name = LsusbName(*out);
  return card;
}

}  // namespace

std::string LspciName(std::string_view output) {
  auto kv = KeyValues(output, ':', true);
  // Keys are compared whole, so an "SVendor" line does not replace "Vendor". Looking up a missing
  // key gives empty text, and the joining space stays.
  return kv["Vendor"] + " " + kv["Device"];
}

std::string LsusbName(std::string_view output) {
  std::string_view text = TrimTrailingNewlines(output);
  // In "Bus 002 Device 003: ID 0bda:8153 Realtek" the text after "ID " starts with the identifier
  // pair, and the name follows the next space. Without that space the name is empty.
  auto id = text.find("ID ");
  if (id == std::string_view::npos) return {};
  auto rest = text.substr(id + 3);
  auto space = rest.find(' ');
  return space == std::string_view::npos ? std::string() : std::string(rest.substr(space + 1));
}

// The returned views point into text, so its storage must outlive them. A final newline adds no
// extra empty line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    size_t consumed = nl == std::string_view::npos ? text.size() : nl + 1;
    // The added one counts the newline, so 65535 characters still pass and 65536 end the reading.
    // Lines collected before that point are returned, and the rest is dropped without an error.
    if (line.size() + 1 > kMaxLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    text.remove_prefix(consumed);
  }
  return out;
}

Result<std::string> ReadFileContent(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) return content;
  // The trimmed view is used only for its length, taken before the string shrinks.
  content->resize(TrimTrailingNewlines(*content).size());
  return content;
}

Result<UEvent> NewUEvent(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) return Fail(std::move(content.error()));
  return KeyValues(*content, '=', false);
}

Result<std::map<std::string, std::string>> ProcGetByKey(const std::string& file,
                                                        std::string_view sep,
                                                        const std::vector<std::string>& keys,
                                                        bool read_all) {
  auto content = ReadWholeFile(file);
  if (!content) return Fail(std::move(content.error()));
  std::map<std::string, std::string> found;
  // Only requested keys enter the map, each once, so equal sizes mean that all were found. This
  // relies on keys holding no duplicates.
  auto all_seen = [&] { return found.size() == keys.size(); };
  for (auto line : Lines(*content)) {
    if (line.empty()) continue;
    auto pos = line.find(sep);
    if (pos == std::string_view::npos) continue;
    std::string key(Trim(line.substr(0, pos)));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    found[key] = std::string(Trim(line.substr(pos + sep.size())));
    // Without read_all the scan ends as soon as the last key turns up; with it, a later repeat of
    // a key replaces the earlier value.
    if (!read_all && all_seen()) break;
  }
  if (!all_seen()) return Fail("not found all keys");
  return found;
}

Result<CardInfo> NewCardInfo(const std::string& uevent_path) {
  auto ev = NewUEvent(uevent_path);
  if (!ev) return Fail(std::move(ev.error()));
  // The presence of PCI_SLOT_NAME alone selects the PCI path. Everything else is tried as USB, so
  // a platform device fails there for lack of PRODUCT.
  if (auto slot = ev->find("PCI_SLOT_NAME"); slot != ev->end()) return PCICard(*ev, slot->second);
  return USBCard(*ev);
}

}  // namespace orrery::hardware
