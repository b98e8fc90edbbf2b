/*
 * Keeps a fixed set of named on/off switches in memory and moves them to and from a small JSON
 * file. newSwitcher reads the file and hands its text to Decode, which streams it through a SAX
 * reader into a copy of the values and then stores that copy. Enable records a change and
 * WriteFile saves only when one is pending. One lock guards the values and the pending flag; a
 * second keeps file writers in turn and is taken first.
 */
#include "sync/switcher.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/record.h"
#include "base/text.h"

namespace orrery::sync {
namespace {

// The file is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxSwitchFile = 1024 * 1024;

// "a/b.json" gives "a", "b.json" gives "." and "/b.json" gives "/", so MakeDirs always has a
// directory to work on.
std::string ParentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Streams the top-level object of a switch file into the set, so that a
// document damaged part-way keeps every switch read before the damage.
class SwitchReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  using Values = std::array<bool, Switcher::kNames.size()>;
  // Writes straight into the caller's array, which must outlive the reader and keeps what was
  // stored before an error.
  explicit SwitchReader(Values& values) : values_(values) {}

  bool null() override { return Value(nullptr, "null"); }
  bool boolean(bool v) override { return Value(&v, "bool"); }
  bool number_integer(number_integer_t) override { return Value(nullptr, "number"); }
  bool number_unsigned(number_unsigned_t) override { return Value(nullptr, "number"); }
  bool number_float(number_float_t, const string_t&) override { return Value(nullptr, "number"); }
  bool string(string_t&) override { return Value(nullptr, "string"); }
  bool binary(binary_t&) override { return Value(nullptr, "value"); }
  // A nested object is judged once, as a value of the wrong kind, before the depth grows; its
  // members are then ignored. In {"x":{"y":true}} the true arrives at depth 2 and sets nothing.
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_seen_ = true;
    if (depth_ == 1) Value(nullptr, "object");
    return Enter();
  }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      // Parsing goes on after this error, but key_ stays empty inside a top-level array, as no
      // member name is seen at depth 1.
      Keep("json: cannot unmarshal array into Go value of type modules.Switcher");
      top_seen_ = true;
    }
    if (depth_ == 1) Value(nullptr, "array");
    return Enter();
  }
  bool end_array() override { return Leave(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  // Returning false stops the parser; switches stored so far stay in the array.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    Keep(ex.what());
    return false;
  }

  Result<> result() const {
    if (error_.empty()) return {};
    return Fail(error_);
  }

 private:
  // Stops the parse once nesting passes the limit.
  bool Enter() {
    if (++depth_ > static_cast<std::size_t>(json::kMaxDepth)) {
      Keep(json::kTooDeep);
      return false;
    }
    return true;
  }
  bool Leave() {
    --depth_;
    return true;
  }
  // A member value at the top level; deeper values belong to members that
  // were already judged by their kind.
  bool Value(const bool* v, const char* kind) {
    // The whole document is a single plain value. A null is accepted and changes nothing; other
    // kinds are an error.
    if (depth_ == 0 && !top_seen_) {
      top_seen_ = true;
      if (std::string_view(kind) != "null") {
        Keep(std::string("json: cannot unmarshal ") + kind +
             " into Go value of type modules.Switcher");
      }
      return true;
    }
    if (depth_ != 1) return true;
    const int i = Match(key_);
    // Unknown members are ignored, and a null leaves the switch as it was.
    if (i < 0 || std::string_view(kind) == "null") return true;
    // A value of the wrong kind is noted but does not stop the parse, so the switches after it are
    // still read.
    if (v == nullptr) {
      Keep(std::string("json: cannot unmarshal ") + kind + " into Go struct field Switcher." +
           std::string(Switcher::kNames[static_cast<std::size_t>(i)]) + " of type bool");
      return true;
    }
    // When a member is repeated, the last boolean wins.
    values_[static_cast<std::size_t>(i)] = *v;
    return true;
  }
  // The switch a member names: exactly, or else without regard to case.
  static int Match(const std::string& key) {
    // The exact pass covers all names first, so a name differing only in case cannot take a member
    // that another switch matches exactly.
    for (std::size_t i = 0; i < Switcher::kNames.size(); ++i) {
      if (key == Switcher::kNames[i]) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < Switcher::kNames.size(); ++i) {
      if (record::SameKey(key, Switcher::kNames[i])) return static_cast<int>(i);
    }
    return -1;
  }
  // Only the first error is kept; a later syntax error does not replace it.
  void Keep(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

  Values& values_;
  std::size_t depth_ = 0;
  bool top_seen_ = false;
  std::string key_;
  std::string error_;
};

}  // namespace

// Needs no lock, as the names are constant.
int Switcher::Index(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Returns whether the value differed, not the new value. An unknown name fails before the lock is
// taken.
Result<bool> Switcher::Enable(std::string_view name, bool value) {
  const int i = Index(name);
  if (i < 0) return Fail("invalid Switcher name: " + std::string(name));
  std::unique_lock lock(locker_);
  const bool changed = values_[static_cast<std::size_t>(i)] != value;
  values_[static_cast<std::size_t>(i)] = value;
  // A call that changes nothing leaves a pending change pending: clearing it
  // here would let a concurrent caller's change miss the file.
  if (changed) changed_ = true;
  return changed;
}

// An unknown name reads as off, so a misspelt one goes unnoticed here, unlike in Enable.
bool Switcher::IsEnabled(std::string_view name) const {
  const int i = Index(name);
  if (i < 0) return false;
  std::shared_lock lock(locker_);
  return values_[static_cast<std::size_t>(i)];
}

// The caller must hold locker_, shared or exclusive. Names are written without escaping, so a new
// one must need none in JSON.
std::string Switcher::BytesLocked() const {
  std::string out = "{";
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (i != 0) out += ',';
    out += '"';
    out += kNames[i];
    out += "\":";
    out += values_[i] ? "true" : "false";
  }
  return out + "}";
}

Result<std::string> Switcher::Bytes() const {
  std::shared_lock lock(locker_);
  return BytesLocked();
}

Result<> Switcher::WriteFile(const std::string& path) {
  // Held until the file is written, so that two callers cannot put an older snapshot over a newer
  // one.
  std::lock_guard write_lock(write_mu_);
  std::string content;
  {
    // The snapshot and the clearing of the flag share one lock: an Enable that comes during the
    // disk write sets the flag again for the next call. Readers do not wait for the disk.
    std::unique_lock lock(locker_);
    if (!changed_) return {};
    content = BytesLocked();
    changed_ = false;
  }
  if (auto r = MakeDirs(ParentDir(path), 0755); !r) return r;
  return WriteFileAtomic(path, content, 0644);
}

void Switcher::Fixed(const Switcher& other) {
  if (&other == this) return;
  std::array<bool, kNames.size()> theirs;
  {
    // The two locks are never held together, so two sets copying from each other cannot deadlock.
    std::shared_lock lock(other.locker_);
    theirs = other.values_;
  }
  std::unique_lock lock(locker_);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (values_[i] != theirs[i]) values_[i] = theirs[i];
  }
}

// Starts from the current values, so switches the text does not mention keep theirs. changed_ is
// not touched, so decoding alone does not cause a write.
Result<> Switcher::Decode(std::string_view text) {
  SwitchReader::Values values;
  {
    std::shared_lock lock(locker_);
    values = values_;
  }
  SwitchReader reader(values);
  Result<> result;
  try {
    nlohmann::json::sax_parse(text, &reader);
    result = reader.result();
  } catch (const std::exception& e) {
    result = Fail(e.what());
  }
  std::unique_lock lock(locker_);
  // Stored even when the text was faulty, which keeps the switches read before the fault; the
  // error is returned beside them.
  values_ = values;
  return result;
}

// A file that cannot be read is no error for the caller: it gets the default set and a debug line
// is logged. A damaged file gives both a usable set and an error.
LoadedSwitcher newSwitcher(const std::string& path) {
  LoadedSwitcher out{std::make_unique<Switcher>(), {}};
  auto content = ReadWholeFile(path, kMaxSwitchFile);
  if (!content) {
    LOG_DEBUG("Failed to open {}: {}", path, content.error().Text());
    return out;
  }
  out.error = out.set->Decode(*content);
  return out;
}

}  // namespace orrery::sync
