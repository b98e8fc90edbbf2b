// One description per module record drives its decoding, encoding,
// comparison and merge. A record type lists its fields once:
//
//   static constexpr auto Fields() {
//     return std::tuple{Kept("version", &Data::Version),
//                       Setting("icon_size", &Data::IconSize), ...};
//   }
//
// in the order of its JSON keys; Setting marks what Merge copies from the
// local record when the local and cache values differ, Kept what travels
// with the record unmerged. A setting is copied whole (a list or map as
// one), except a sub-record, which merges setting by setting; a
// sub-record missing locally changes nothing, one missing from the cache or
// the cloud record is taken whole from local.
//
// The JSON rules are those of the documents the settings daemons write and
// of the records already in the cloud:
//  - decoding: a member matches its key exactly or else without regard to
//    ASCII case; unknown members are ignored; an absent or null member
//    leaves the field empty; a member of the wrong kind, a number outside
//    its field's range (unsigned 32-bit, signed 64-bit, finite 64-bit
//    float) or an integer field given a fraction or exponent is an error
//    naming the field, and decoding goes on with the other members (the
//    first error is returned); invalid UTF-8 inside strings becomes U+FFFD;
//  - encoding: keys in the described order, compact, strings and numbers
//    as base/gojson writes them, absent lists, maps and sub-records as null,
//    map keys sorted, Bytes as standard Base64;
//  - equality is deep: absent differs from empty, numbers compare by value,
//    lists in order, maps by keys and values.
// Values of free JSON (nlohmann::json fields) hold every number as a
// double, so that they compare and re-encode the same way whatever their
// literal form was.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace orrery::modules::model {

// A field of a described record.
template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  bool setting;  // Merge copies it from local when local and cache differ
};

template <class R, class T>
constexpr Field<R, T> Setting(std::string_view key, T R::*member) {
  return {key, member, true};
}
template <class R, class T>
constexpr Field<R, T> Kept(std::string_view key, T R::*member) {
  return {key, member, false};
}

// Members of a record's document that its description does not name, by
// key: kept through decoding, merging and encoding, so that what a newer
// settings daemon writes survives this program's merges. Values hold
// numbers as doubles, like free JSON fields.
using Extra = std::map<std::string, nlohmann::json>;

// Raw bytes, written as Base64 text; absent (null) is not empty ("").
struct Bytes {
  std::optional<std::string> data;
  bool operator==(const Bytes&) const = default;
};

// A record type with a description. kTypeName names it in decoding errors.
template <class T>
concept Described = requires {
  T::Fields();
  { T::kTypeName } -> std::convertible_to<std::string_view>;
};

namespace codec {

// Where a decoding error happened and the first error seen.
struct Ctx {
  std::optional<Error> first;
  void Keep(Error e) {
    if (!first) first = std::move(e);
  }
};

void TypeError(Ctx& ctx, const nlohmann::json& v, std::string_view field, std::string_view type);
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key);

// ---- Go type names, for the error texts ----
template <class T>
struct GoType;
template <>
struct GoType<std::string> {
  static std::string Name() { return "string"; }
};
template <>
struct GoType<bool> {
  static std::string Name() { return "bool"; }
};
template <>
struct GoType<std::uint32_t> {
  static std::string Name() { return "uint32"; }
};
template <>
struct GoType<std::int64_t> {
  static std::string Name() { return "int64"; }
};
template <>
struct GoType<double> {
  static std::string Name() { return "float64"; }
};
template <>
struct GoType<nlohmann::json> {
  static std::string Name() { return "interface {}"; }
};
template <>
struct GoType<Bytes> {
  static std::string Name() { return "[]uint8"; }
};
template <Described R>
struct GoType<R> {
  static std::string Name() { return std::string(R::kTypeName); }
};
template <class T>
struct GoType<std::optional<T>> {
  static std::string Name() {
    // Lists and maps are nil-able themselves; sub-records are pointers.
    if constexpr (Described<T>) return "*" + GoType<T>::Name();
    return GoType<T>::Name();
  }
};
template <class T>
struct GoType<std::vector<T>> {
  static std::string Name() { return "[]" + GoType<T>::Name(); }
};
template <class T>
struct GoType<std::map<std::string, T>> {
  static std::string Name() { return "map[string]" + GoType<T>::Name(); }
};

// ---- decoding: each leaves out as it was for null ----
void DecodeValue(const nlohmann::json& v, std::string& out, Ctx& ctx, std::string_view field);
void DecodeValue(const nlohmann::json& v, bool& out, Ctx& ctx, std::string_view field);
void DecodeValue(const nlohmann::json& v, std::uint32_t& out, Ctx& ctx, std::string_view field);
void DecodeValue(const nlohmann::json& v, std::int64_t& out, Ctx& ctx, std::string_view field);
void DecodeValue(const nlohmann::json& v, double& out, Ctx& ctx, std::string_view field);
void DecodeValue(const nlohmann::json& v, nlohmann::json& out, Ctx& ctx, std::string_view field);
void DecodeValue(const nlohmann::json& v, Bytes& out, Ctx& ctx, std::string_view field);

template <Described R>
void DecodeFields(const nlohmann::json& object, R& out, Ctx& ctx, std::string_view field);

template <Described R>
void DecodeValue(const nlohmann::json& v, R& out, Ctx& ctx, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_object()) return TypeError(ctx, v, field, GoType<R>::Name());
  DecodeFields(v, out, ctx, field);
}

template <class T>
void DecodeValue(const nlohmann::json& v, std::vector<T>& out, Ctx& ctx, std::string_view field);
template <class T>
void DecodeValue(const nlohmann::json& v, std::map<std::string, T>& out, Ctx& ctx,
                 std::string_view field);

template <class T>
void DecodeValue(const nlohmann::json& v, std::optional<T>& out, Ctx& ctx, std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T value{};
  DecodeValue(v, value, ctx, field);
  out = std::move(value);
}

template <class T>
void DecodeValue(const nlohmann::json& v, std::vector<T>& out, Ctx& ctx, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_array()) return TypeError(ctx, v, field, GoType<std::vector<T>>::Name());
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    T value{};
    DecodeValue(e, value, ctx, field);
    out.push_back(std::move(value));
  }
}

template <class T>
void DecodeValue(const nlohmann::json& v, std::map<std::string, T>& out, Ctx& ctx,
                 std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_object()) return TypeError(ctx, v, field, GoType<std::map<std::string, T>>::Name());
  for (auto it = v.begin(); it != v.end(); ++it) {
    T value{};
    DecodeValue(it.value(), value, ctx, field);
    out[it.key()] = std::move(value);
  }
}

template <Described R>
void DecodeFields(const nlohmann::json& object, R& out, Ctx& ctx, std::string_view field) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const nlohmann::json* m = Member(object, fd.key);
          if (m == nullptr) return;
          std::string path(field.empty() ? R::kTypeName.substr(R::kTypeName.find('.') + 1) : field);
          path += '.';
          path += fd.key;
          DecodeValue(*m, out.*(fd.member), ctx, path);
        };
        (one(f), ...);
      },
      R::Fields());
}

// ---- encoding ----
void EncodeValue(std::string& out, const std::string& v);
void EncodeValue(std::string& out, bool v);
void EncodeValue(std::string& out, std::uint32_t v);
void EncodeValue(std::string& out, std::int64_t v);
void EncodeValue(std::string& out, double v);
void EncodeValue(std::string& out, const nlohmann::json& v);
void EncodeValue(std::string& out, const Bytes& v);
void EncodeKey(std::string& out, bool& first, std::string_view key);

template <Described R>
void EncodeValue(std::string& out, const R& v);
template <class T>
void EncodeValue(std::string& out, const std::vector<T>& v);
template <class T>
void EncodeValue(std::string& out, const std::map<std::string, T>& v);

template <class T>
void EncodeValue(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "null";
    return;
  }
  EncodeValue(out, *v);
}

template <class T>
void EncodeValue(std::string& out, const std::vector<T>& v) {
  out += '[';
  bool first = true;
  for (const auto& e : v) {
    if (!first) out += ',';
    first = false;
    EncodeValue(out, e);
  }
  out += ']';
}

template <class T>
void EncodeValue(std::string& out, const std::map<std::string, T>& v) {
  out += '{';
  bool first = true;
  for (const auto& [k, e] : v) {
    EncodeKey(out, first, k);
    EncodeValue(out, e);
  }
  out += '}';
}

template <Described R>
void EncodeValue(std::string& out, const R& v) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((EncodeKey(out, first, f.key), EncodeValue(out, v.*(f.member))), ...);
      },
      R::Fields());
  out += '}';
}

// ---- deep equality ----
template <class T>
bool Same(const T& a, const T& b);

template <Described R>
bool SameRecord(const R& a, const R& b) {
  return std::apply([&](const auto&... f) { return (Same(a.*(f.member), b.*(f.member)) && ...); },
                    R::Fields());
}

template <class T>
bool Same(const T& a, const T& b) {
  if constexpr (Described<T>) {
    return SameRecord(a, b);
  } else if constexpr (requires {
                         a.has_value();
                         *a;
                       }) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || Same(*a, *b);
  } else if constexpr (requires {
                         a.size();
                         a.begin()->second;
                       }) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia->first != ib->first || !Same(ia->second, ib->second)) return false;
    }
    return true;
  } else if constexpr (requires {
                         a.size();
                         a[0];
                         typename T::value_type;
                       } &&
                       !std::is_same_v<T, std::string> && !std::is_same_v<T, nlohmann::json>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  } else {
    return a == b;
  }
}

// ---- three-way merge ----
template <Described R>
void MergeRecord(R& into, const R& local, const R& cache);

template <class T>
struct IsOptionalRecord : std::false_type {};
template <Described R>
struct IsOptionalRecord<std::optional<R>> : std::true_type {};

template <class T>
void MergeValue(T& into, const T& local, const T& cache) {
  if constexpr (IsOptionalRecord<T>::value) {
    // A sub-record merges setting by setting. Without a local one there is
    // nothing to offer; without a cache or a cloud one every local setting
    // counts as the latest, so the local sub-record is taken whole.
    if (!local) return;
    if (!cache || !into) {
      into = local;
      return;
    }
    MergeRecord(*into, *local, *cache);
  } else {
    if (!Same(local, cache)) into = local;
  }
}

template <Described R>
void MergeRecord(R& into, const R& local, const R& cache) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (fd.setting) MergeValue(into.*(fd.member), local.*(fd.member), cache.*(fd.member));
        };
        (one(f), ...);
      },
      R::Fields());
}

// Whether key names a field of R (compared without regard to ASCII case,
// as decoding matches members).
bool SameKey(std::string_view a, std::string_view b);
template <Described R>
bool Describes(std::string_view key) {
  return std::apply([&](const auto&... f) { return (SameKey(f.key, key) || ...); }, R::Fields());
}
// The members of object that R does not describe.
template <Described R>
Extra UnknownMembers(const nlohmann::json& object) {
  Extra out;
  Ctx ctx;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (Describes<R>(it.key())) continue;
    nlohmann::json value;
    DecodeValue(it.value(), value, ctx, it.key());
    out[it.key()] = std::move(value);
  }
  return out;
}
// Writes extra's members into out, an encoded object, before its end.
void AppendExtra(std::string& out, const Extra& extra);
// Every member in which local differs from cache takes local's value (or
// goes, when local lacks it).
void MergeExtra(Extra& into, const Extra& local, const Extra& cache);

// Parses a record document through base/json (nesting limit, no library
// exception), invalid UTF-8 inside strings read as U+FFFD.
Result<nlohmann::json> ParseDocument(std::string_view text);
Error NotAnObject(const nlohmann::json& doc, std::string_view type);

}  // namespace codec

template <Described R>
std::string MarshalRecord(const R& record) {
  std::string out;
  codec::EncodeValue(out, record);
  return out;
}

// Decodes text into out, which should be a fresh record; top-level null
// leaves it empty. With extra, the members out's description does not name
// go there.
template <Described R>
Result<> UnmarshalRecord(std::string_view text, R& out, Extra* extra = nullptr) {
  auto doc = codec::ParseDocument(text);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return {};
  if (!doc->is_object()) return Fail(codec::NotAnObject(*doc, R::kTypeName));
  codec::Ctx ctx;
  codec::DecodeFields(*doc, out, ctx, {});
  if (extra != nullptr) *extra = codec::UnknownMembers<R>(*doc);
  if (ctx.first) return Fail(*ctx.first);
  return {};
}

template <Described R>
bool SameRecord(const R& a, const R& b) {
  return codec::SameRecord(a, b);
}

}  // namespace orrery::modules::model
