/*
 * Looks up a member of a JSON object, checks its kind and only then writes the caller's field. The
 * typed readers share Member for the lookup and TypeError for the message, so absent, null and
 * mismatched values are treated alike in each. Key serves the opposite direction, writing object
 * keys.
 */
#include "core/json_fields.h"

#include <limits>

#include "base/gojson.h"
#include "base/json.h"
#include "base/text.h"

namespace orrery::core::jsonf {
namespace {

std::string Where(std::string_view record, std::string_view key) {
  return std::string(record) + "." + std::string(key);
}

}  // namespace

Error TypeError(const nlohmann::json& value, std::string_view where, std::string_view go_type) {
  return Error("json: cannot unmarshal " + std::string(json::KindName(value)) +
               " into Go struct field " + std::string(where) + " of type " + std::string(go_type));
}

// The result points into object and is valid only while that object lives unchanged. Null means
// absent or not an object. Among keys differing only in case the first in iteration order wins:
// without an exact "name", "NAME" is found before "Name", since the library sorts keys by default.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it != object.end()) return &*it;
  const std::string lower = Lower(key);
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (Lower(i.key()) == lower) return &i.value();
  }
  return nullptr;
}

Result<> String(const nlohmann::json& object, std::string_view key, std::string_view record,
                std::string& out) {
  const auto* m = Member(object, key);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return Fail(TypeError(*m, Where(record, key), "string"));
  out = m->get<std::string>();
  return {};
}

Result<> Bool(const nlohmann::json& object, std::string_view key, std::string_view record,
              bool& out) {
  const auto* m = Member(object, key);
  if (!m || m->is_null()) return {};
  if (!m->is_boolean()) return Fail(TypeError(*m, Where(record, key), "bool"));
  out = m->get<bool>();
  return {};
}

Result<> Int64(const nlohmann::json& object, std::string_view key, std::string_view record,
               std::int64_t& out) {
  const auto* m = Member(object, key);
  if (!m || m->is_null()) return {};
  // The library counts unsigned values as integers too, so they are excluded here. Parsed text
  // gives -5 as signed and 5 as unsigned; 9223372036854775807 still fits below, while one more, or
  // 1.0, ends in the type error.
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<std::int64_t>();
    return {};
  }
  if (m->is_number_unsigned() &&
      m->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(m->get<std::uint64_t>());
    return {};
  }
  return Fail(TypeError(*m, Where(record, key), "int64"));
}

void Key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  gojson::AppendString(out, key);
  out += ':';
}

}  // namespace orrery::core::jsonf
