/*
 * Converts single values between parsed JSON and C++ fields, and handles the document members a
 * record does not describe. The header's templates walk a record's field list and pick a
 * DecodeValue or EncodeValue overload by field type, recursing through lists, maps and sub-records
 * until they reach the ones here. Decoders report through a shared Ctx instead of returning a
 * result, so one bad member need not end the walk. Encoders append to one output string, with
 * EncodeKey placing the commas. ParseDocument comes before decoding text, and AppendExtra runs on
 * an object that is already encoded.
 */
#include "base/record.h"

#include "base/digest.h"
#include "base/gojson.h"
#include "base/json.h"
#include "base/text.h"

namespace orrery::record::detail {
namespace {

// Free JSON as the reference decoder holds it: every number a double.
nlohmann::json Normalized(const Doc& v) {
  // Integers beyond 2^53 lose precision here: 9007199254740993 becomes 9007199254740992. In
  // return, 1 and 1.0 end up as the same value.
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) out.push_back(Normalized(e));
      return out;
    }
    case nlohmann::json::value_t::object: {
      // The target type sorts its keys, so the member order of the ordered document is dropped
      // here.
      nlohmann::json out = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Normalized(it.value());
      return out;
    }
    default:
      return nullptr;
  }
}

// For a number of an unsuitable value, where TypeError is for a value of the wrong kind. It quotes
// the number, as in "cannot unmarshal number 300 into Go struct field Data.level of type int8".
void NumberError(Ctx& ctx, const Doc& v, std::string_view field, std::string_view type) {
  ctx.Keep(Error("json: cannot unmarshal number " + v.dump() + " into Go struct field " +
                 std::string(field) + " of type " + std::string(type)));
}

}  // namespace

void TypeError(Ctx& ctx, const Doc& v, std::string_view field, std::string_view type) {
  ctx.Keep(Error("json: cannot unmarshal " + std::string(json::KindName(v.type())) +
                 " into Go struct field " + std::string(field) + " of type " + std::string(type)));
}

// Serves a whole document, which has no field to name. Taking the kind and not the value lets
// ordered and unordered documents share it.
Error NotAnObject(nlohmann::json::value_t kind, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(json::KindName(kind)) +
               " into Go value of type " + std::string(type));
}

// Reopens the object by dropping its closing brace: {"a":1} with b = 2 becomes {"a":1,"b":2}. Text
// that does not end in a brace, such as null, is left alone. Keys are not compared with those
// already written, so extra must hold only members the record does not describe, as UnknownMembers
// collects them.
void AppendExtra(std::string& out, const Extra& extra) {
  if (extra.empty() || out.empty() || out.back() != '}') return;
  out.pop_back();
  bool first = out.size() == 1;  // "{" alone: the record wrote no member
  for (const auto& [key, value] : extra) {
    EncodeKey(out, first, key);
    EncodeValue(out, value);
  }
  out += '}';
}

// Members that local did not change keep the value in into. With cache {a:1, b:2}, local {a:1,
// c:3} and into {a:5, b:2}, the result is {a:5, c:3}: a is unchanged locally, c is new and b was
// removed.
void MergeExtra(Extra& into, const Extra& local, const Extra& cache) {
  for (const auto& [key, value] : local) {
    auto k = cache.find(key);
    if (k == cache.end() || k->second != value) into[key] = value;
  }
  for (const auto& [key, value] : cache) {
    if (!local.count(key)) into.erase(key);
  }
}

Result<Doc> ParseDocument(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return Fail("unexpected end of JSON input");
  // Invalid UTF-8 inside strings reads as U+FFFD; outside strings it stays
  // a syntax error either way.
  std::string valid = ToValidUTF8(text);
  return json::ParseOrdered(valid);
}

// Null returns early and a wrong kind is only recorded in ctx, so out is assigned on success alone
// and otherwise keeps its earlier value.
void DecodeValue(const Doc& v, std::string& out, Ctx& ctx, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_string()) return TypeError(ctx, v, field, "string");
  out = v.get<std::string>();
}

void DecodeValue(const Doc& v, bool& out, Ctx& ctx, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_boolean()) return TypeError(ctx, v, field, "bool");
  out = v.get<bool>();
}

void DecodeValue(const Doc& v, std::uint32_t& out, Ctx& ctx, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_number()) return TypeError(ctx, v, field, "uint32");
  // The library marks only integer literals without a minus sign as unsigned, so -1 and 1.0 fail
  // here, as does 4294967296, one past the range.
  if (!v.is_number_unsigned() ||
      v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return NumberError(ctx, v, field, "uint32");
  }
  out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

namespace {

// A signed integer field of type T: an integer literal within T's range.
template <class T>
void DecodeSigned(const Doc& v, T& out, Ctx& ctx, std::string_view field, std::string_view type) {
  if (v.is_null()) return;
  if (!v.is_number()) return TypeError(ctx, v, field, type);
  // The unsigned test must come before the signed read below: 18446744073709551615 would turn into
  // -1 there and pass the range check.
  if (!v.is_number_integer() ||
      (v.is_number_unsigned() &&
       v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
    return NumberError(ctx, v, field, type);
  const std::int64_t wide = v.get<std::int64_t>();
  // Catches negative values below the range, such as -129 for int8; -128 still passes.
  if (wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max())
    return NumberError(ctx, v, field, type);
  out = static_cast<T>(wide);
}

}  // namespace

void DecodeValue(const Doc& v, std::int8_t& out, Ctx& ctx, std::string_view field) {
  DecodeSigned(v, out, ctx, field, "int8");
}

void DecodeValue(const Doc& v, std::int32_t& out, Ctx& ctx, std::string_view field) {
  DecodeSigned(v, out, ctx, field, "int32");
}

void DecodeValue(const Doc& v, Time& out, Ctx& ctx, std::string_view) {
  if (v.is_null()) return;
  // Stop, unlike Keep, replaces an error kept earlier and makes DecodeFields leave its loop, so
  // the members after this one are not decoded.
  if (!v.is_string()) return ctx.Stop(Error("Time.UnmarshalJSON: input is not a JSON string"));
  auto parsed = Time::Parse(v.get_ref<const std::string&>());
  if (!parsed) return ctx.Stop(parsed.error());
  out = *parsed;
}

void DecodeBase64(const Doc& v, std::string& out, Ctx& ctx, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_string()) return TypeError(ctx, v, field, "[]uint8");
  auto raw = Base64Decode(v.get_ref<const std::string&>());
  // Bad Base64 is kept as an error and out is untouched, so the other members are still decoded.
  if (!raw) return ctx.Keep(Error::Wrap("json: field " + std::string(field), raw.error()));
  out = std::move(*raw);
}

void DecodeValue(const Doc& v, std::int64_t& out, Ctx& ctx, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_number()) return TypeError(ctx, v, field, "int64");
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return NumberError(ctx, v, field, "int64");
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return;
  }
  // Fractions and exponents end here, as do integers too long for 64 bits, which the library holds
  // as floating point.
  if (!v.is_number_integer()) return NumberError(ctx, v, field, "int64");
  out = v.get<std::int64_t>();
}

void DecodeValue(const Doc& v, double& out, Ctx& ctx, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_number()) return TypeError(ctx, v, field, "float64");
  out = v.get<double>();
}

// Null is stored as a null value here, and nothing is reported, since free JSON accepts every
// kind.
void DecodeValue(const Doc& v, nlohmann::json& out, Ctx&, std::string_view) { out = Normalized(v); }

void DecodeValue(const Doc& v, Bytes& out, Ctx& ctx, std::string_view field) {
  // Unlike the plain text fields, null clears the value, because Bytes keeps absent apart from
  // empty.
  if (v.is_null()) {
    out.data.reset();
    return;
  }
  if (!v.is_string()) return TypeError(ctx, v, field, "[]uint8");
  auto raw = Base64Decode(v.get_ref<const std::string&>());
  if (!raw) {
    ctx.Keep(Error::Wrap("json: field " + std::string(field), raw.error()));
    return;
  }
  out.data = std::move(*raw);
}

// The caller owns first and passes the same flag for a whole object. The comma goes before a key,
// so fields that are left out leave no stray comma.
void EncodeKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  gojson::AppendString(out, key);
  out += ':';
}

void EncodeValue(std::string& out, const std::string& v) { gojson::AppendString(out, v); }
void EncodeValue(std::string& out, bool v) { out += v ? "true" : "false"; }
void EncodeValue(std::string& out, std::uint32_t v) { out += std::to_string(v); }
// to_string promotes the value to int, so 7 is written as the digit and not as a character.
void EncodeValue(std::string& out, std::int8_t v) { out += std::to_string(v); }
void EncodeValue(std::string& out, std::int32_t v) { out += std::to_string(v); }
void EncodeValue(std::string& out, std::int64_t v) { out += std::to_string(v); }
void EncodeValue(std::string& out, const Time& v) { gojson::AppendString(out, v.Format()); }
// Needs its own name because plain and Base64 text fields are both std::string; the field's base64
// flag chooses between them. The Base64 alphabet needs no escaping, so the quotes are added
// directly.
void EncodeBase64(std::string& out, const std::string& v) {
  out += '"';
  out += Base64Encode(v);
  out += '"';
}
void EncodeValue(std::string& out, double v) { out += gojson::Number(v); }
void EncodeValue(std::string& out, const nlohmann::json& v) { out += gojson::Marshal(v); }
void EncodeValue(std::string& out, const Bytes& v) {
  if (!v.data) {
    out += "null";
    return;
  }
  out += '"';
  out += Base64Encode(*v.data);
  out += '"';
}

}  // namespace orrery::record::detail

namespace orrery::record {

// Folds only A to Z, whatever the locale; other bytes, including those of UTF-8 sequences, must be
// identical. "Icon_Size" equals "icon_size".
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace orrery::record
