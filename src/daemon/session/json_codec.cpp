/*
 * Turns JSON text into values written through the pointers of a field table, and builds JSON
 * objects piece by piece. Decode parses the whole text, then DecodeObject walks the members, finds
 * each one's target with FindField and calls itself for nested objects. Wrong kinds gather in one
 * shared soft error that is reported at the end, while hard errors stop the walk. Fields written
 * before either error keep their new values, so a caller that needs all or nothing must decode
 * into a copy. Writer goes the other way and keeps its text incomplete until Finish.
 */
#include "session/json_codec.h"

#include "base/digest.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/json.h"

namespace orrery::session::codec {
namespace {

using Json = nlohmann::ordered_json;

// Numbers carry their value into the message, so 5 gives "number 5"; the other kinds give just
// their name.
std::string KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + v.dump();
    default:
      return "value";
  }
}

Error TypeError(const Json& v, std::string_view record, std::string_view key,
                std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", KindName(v),
                           record, key, type));
}

// Folds A to Z only; other bytes must match exactly, so the result does not depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The exact pass runs over the whole table first, so with fields "UID" and "uid" the key "uid"
// finds the second, even though the first would match without regard to case.
const Field* FindField(const Fields& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

// Decodes one object. soft collects the first type error; a hard error is
// returned at once.
Result<> DecodeObject(const Json& object, std::string_view record, const Fields& fields,
                      std::optional<Error>& soft) {
  for (const auto& [key, value] : object.items()) {
    const Field* f = FindField(fields, key);
    // Null is skipped before the kind checks, so it never counts as a type error.
    if (!f || value.is_null()) continue;
    auto type_error = [&](std::string_view type) {
      // Only the first mismatch is kept. The message uses the table's spelling of the key, not the
      // one in the text.
      if (!soft) soft = TypeError(value, record, f->key, type);
    };
    if (auto* s = std::get_if<std::string*>(&f->target)) {
      if (value.is_string()) {
        **s = value.get<std::string>();
      } else {
        type_error("string");
      }
    } else if (auto* i = std::get_if<std::int64_t*>(&f->target)) {
      // The library's is_number_integer is true for unsigned values as well, so those are excluded
      // here and range-checked below. 9223372036854775807 is accepted there, one more is a type
      // error, and so is 3.0, which is a float.
      if (value.is_number_integer() && !value.is_number_unsigned()) {
        **i = value.get<std::int64_t>();
      } else if (value.is_number_unsigned() &&
                 value.get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        **i = static_cast<std::int64_t>(value.get<std::uint64_t>());
      } else {
        type_error("int64");
      }
    } else if (auto* b = std::get_if<bool*>(&f->target)) {
      if (value.is_boolean()) {
        **b = value.get<bool>();
      } else {
        type_error("bool");
      }
    } else if (auto* t = std::get_if<Time*>(&f->target)) {
      // A failure here returns at once, so members later in the text are not decoded.
      if (!value.is_string()) return Fail("Time.UnmarshalJSON: input is not a JSON string");
      auto parsed = Time::Parse(value.get_ref<const std::string&>());
      if (!parsed) return Fail(parsed.error());
      **t = *parsed;
    } else if (auto* by = std::get_if<Bytes>(&f->target)) {
      if (!value.is_string()) {
        type_error("[]uint8");
        continue;
      }
      auto decoded = Base64Decode(value.get_ref<const std::string&>());
      if (!decoded) return Fail(decoded.error());
      *by->value = std::move(*decoded);
    } else if (auto* o = std::get_if<Object>(&f->target)) {
      if (!value.is_object()) {
        type_error(o->record);
        continue;
      }
      // The same soft is passed down, so a mismatch inside a nested object does not stop its
      // siblings or the outer members.
      if (auto r = DecodeObject(value, o->record, *o->fields, soft); !r) return r;
    }
  }
  return {};
}

}  // namespace

Result<> Decode(std::string_view text, std::string_view record, const Fields& fields) {
  // Empty or blank text gets its own message before the parser sees it.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return Fail("unexpected end of JSON input");
  auto doc = json::ParseOrdered(text);
  if (!doc) return Fail(doc.error());
  // A bare null succeeds and leaves the fields untouched.
  if (doc->is_null()) return {};
  if (!doc->is_object())
    return Fail(fmt::format("json: cannot unmarshal {} into {}", KindName(*doc), record));
  std::optional<Error> soft;
  try {
    if (auto r = DecodeObject(*doc, record, fields, soft); !r) return r;
  } catch (const Json::exception& e) {
    // The checks above leave the library nothing to throw for; should one
    // be missed, the record still fails to decode instead of ending the process.
    return Fail(fmt::format("json: {}", e.what()));
  }
  // Reported only after the walk, when the well-formed members have already been stored.
  if (soft) return Fail(*soft);
  return {};
}

// The comma goes before each pair but the first, so two pairs give {"a":"x","b":1 until Finish
// adds the brace.
void Writer::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  gojson::AppendString(out_, key);
  out_ += ':';
}

void Writer::String(std::string_view key, std::string_view v) {
  Key(key);
  gojson::AppendString(out_, v);
}

void Writer::Int64(std::string_view key, std::int64_t v) {
  Key(key);
  out_ += std::to_string(v);
}

void Writer::Bool(std::string_view key, bool v) {
  Key(key);
  out_ += v ? "true" : "false";
}

void Writer::Time(std::string_view key, const session::Time& v) {
  Key(key);
  gojson::AppendString(out_, v.Format());
}

void Writer::Bytes(std::string_view key, std::string_view v) {
  Key(key);
  gojson::AppendString(out_, Base64Encode(v));
}

// Callable only on an rvalue because it moves the text out; the writer must not be used
// afterwards.
std::string Writer::Finish() && {
  out_ += '}';
  return std::move(out_);
}

}  // namespace orrery::session::codec
