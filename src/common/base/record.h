// Records described once. A record type lists its fields once:
//
//   static constexpr auto Fields() {
//     return std::tuple{record::Member("version", &Data::Version),
//                       record::Setting("icon_size", &Data::IconSize), ...};
//   }
//
// in the order of its JSON keys, and its decoding, encoding, comparison and
// three-way merge all come from that list. Setting marks what Merge copies
// from the local record when the local and cache values differ, Member what
// travels with the record unmerged. A setting is copied whole (a list or map
// as one), except a sub-record, which merges setting by setting; a
// sub-record missing locally changes nothing, one missing from the cache or
// the cloud record is taken whole from local. A field may be left out of
// the document when empty (OmitEmpty) or unless a condition on the record
// holds (WrittenWhen), and a text field may travel as Base64 (Base64).
//
// The JSON rules are those of the documents the settings daemons write, of
// the servers' answers and of the records already stored:
//  - decoding: a member matches its key exactly or else without regard to
//    ASCII case; unknown members are ignored; an absent or null member
//    leaves the field as it was, so a record can be decoded into one that
//    already holds values; a member of the wrong kind, a number outside
//    its field's range (unsigned and signed 32-bit, signed 64-bit, finite
//    64-bit float) or an integer field given a fraction or exponent is an
//    error naming the field, and decoding goes on with the other members
//    (the first error is returned); an entry of a map that fails to decode
//    is left out of the map; a time that is not RFC 3339 text stops
//    decoding at once; invalid UTF-8 inside strings becomes U+FFFD;
//  - encoding: keys in the described order, compact, strings and numbers
//    as base/gojson writes them, absent lists, maps and sub-records as null,
//    map keys sorted, bytes as standard Base64, times as RFC 3339;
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
#include "base/time.h"

namespace orrery::record {

// A field of a described record.
template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  bool setting = false;  // Merge copies it from local when local and cache differ
  bool base64 = false;   // a text field written as Base64
  // Written only when this holds of the record (always when null).
  bool (*written)(const R&) = nullptr;
  bool omit_empty = false;  // left out when the field is empty or zero

  constexpr Field OmitEmpty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
  constexpr Field WrittenWhen(bool (*when)(const R&)) const {
    Field f = *this;
    f.written = when;
    return f;
  }
  constexpr Field Base64() const {
    static_assert(std::is_same_v<T, std::string>, "Base64 is for text fields");
    Field f = *this;
    f.base64 = true;
    return f;
  }
};

template <class R, class T>
constexpr Field<R, T> Setting(std::string_view key, T R::*member) {
  return {key, member, true};
}
template <class R, class T>
constexpr Field<R, T> Member(std::string_view key, T R::*member) {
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

// Documents are read in the order of their members: a member's place
// decides which of two that name the same field wins (the later) and where
// decoding stops at an error that stops it.
using Doc = nlohmann::ordered_json;

// Whether two keys are equal without regard to ASCII case.
bool SameKey(std::string_view a, std::string_view b);

// The member of object that key names: the member of that exact key or,
// failing that, the first that differs only in ASCII case; null if none.
template <class J>
const J* FindMember(const J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (SameKey(i.key(), key)) return &i.value();
  }
  return nullptr;
}

namespace detail {

// Where a decoding error happened and the first error seen.
struct Ctx {
  std::optional<Error> first;
  int errors = 0;
  bool stopped = false;  // an error that ends decoding at once was seen
  void Keep(Error e) {
    ++errors;
    if (!first) first = std::move(e);
  }
  void Stop(Error e) {
    ++errors;
    if (stopped) return;
    first = std::move(e);
    stopped = true;
  }
};

void TypeError(Ctx& ctx, const Doc& v, std::string_view field, std::string_view type);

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
struct GoType<std::int8_t> {
  static std::string Name() { return "int8"; }
};
template <>
struct GoType<std::int32_t> {
  static std::string Name() { return "int32"; }
};
template <>
struct GoType<Time> {
  static std::string Name() { return "time.Time"; }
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
void DecodeValue(const Doc& v, std::string& out, Ctx& ctx, std::string_view field);
void DecodeValue(const Doc& v, bool& out, Ctx& ctx, std::string_view field);
void DecodeValue(const Doc& v, std::uint32_t& out, Ctx& ctx, std::string_view field);
void DecodeValue(const Doc& v, std::int8_t& out, Ctx& ctx, std::string_view field);
void DecodeValue(const Doc& v, std::int32_t& out, Ctx& ctx, std::string_view field);
void DecodeValue(const Doc& v, std::int64_t& out, Ctx& ctx, std::string_view field);
void DecodeValue(const Doc& v, Time& out, Ctx& ctx, std::string_view field);
void DecodeBase64(const Doc& v, std::string& out, Ctx& ctx, std::string_view field);
void DecodeValue(const Doc& v, double& out, Ctx& ctx, std::string_view field);
void DecodeValue(const Doc& v, nlohmann::json& out, Ctx& ctx, std::string_view field);
void DecodeValue(const Doc& v, Bytes& out, Ctx& ctx, std::string_view field);

template <Described R>
void DecodeFields(const Doc& object, R& out, Ctx& ctx, std::string_view field);

template <Described R>
void DecodeValue(const Doc& v, R& out, Ctx& ctx, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_object()) return TypeError(ctx, v, field, GoType<R>::Name());
  DecodeFields(v, out, ctx, field);
}

template <class T>
void DecodeValue(const Doc& v, std::vector<T>& out, Ctx& ctx, std::string_view field);
template <class T>
void DecodeValue(const Doc& v, std::map<std::string, T>& out, Ctx& ctx, std::string_view field);

template <class T>
void DecodeValue(const Doc& v, std::optional<T>& out, Ctx& ctx, std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T value{};
  DecodeValue(v, value, ctx, field);
  out = std::move(value);
}

template <class T>
void DecodeValue(const Doc& v, std::vector<T>& out, Ctx& ctx, std::string_view field) {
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
void DecodeValue(const Doc& v, std::map<std::string, T>& out, Ctx& ctx, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_object()) return TypeError(ctx, v, field, GoType<std::map<std::string, T>>::Name());
  for (auto it = v.begin(); it != v.end(); ++it) {
    T value{};
    const int errors = ctx.errors;
    DecodeValue(it.value(), value, ctx, field);
    if (ctx.errors == errors) out[it.key()] = std::move(value);
  }
}

// Decodes one member into the field fd describes.
template <Described R, class F>
void DecodeField(const F& fd, const Doc& m, R& out, Ctx& ctx, std::string_view field) {
  std::string path(field.empty() ? R::kTypeName.substr(R::kTypeName.find('.') + 1) : field);
  path += '.';
  path += fd.key;
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(out.*(fd.member))>, std::string>) {
    if (fd.base64) return DecodeBase64(m, out.*(fd.member), ctx, path);
  }
  DecodeValue(m, out.*(fd.member), ctx, path);
}

template <Described R>
void DecodeFields(const Doc& object, R& out, Ctx& ctx, std::string_view field) {
  static constexpr auto kFields = R::Fields();
  for (auto it = object.begin(); it != object.end() && !ctx.stopped; ++it) {
    const std::string& key = it.key();
    // The field of that exact key, else the first whose key differs only
    // in case.
    bool found = std::apply(
        [&](const auto&... f) {
          return ((f.key == key && (DecodeField(f, it.value(), out, ctx, field), true)) || ...);
        },
        kFields);
    if (!found) {
      std::apply(
          [&](const auto&... f) {
            return ((SameKey(f.key, key) && (DecodeField(f, it.value(), out, ctx, field), true)) ||
                    ...);
          },
          kFields);
    }
  }
}

// ---- encoding ----
void EncodeValue(std::string& out, const std::string& v);
void EncodeValue(std::string& out, bool v);
void EncodeValue(std::string& out, std::uint32_t v);
void EncodeValue(std::string& out, std::int8_t v);
void EncodeValue(std::string& out, std::int32_t v);
void EncodeValue(std::string& out, std::int64_t v);
void EncodeValue(std::string& out, const Time& v);
void EncodeBase64(std::string& out, const std::string& v);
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

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // a sub-record is never left out
  }
}

template <Described R>
void EncodeValue(std::string& out, const R& v) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& value = v.*(fd.member);
          if (fd.written != nullptr && !fd.written(v)) return;
          if (fd.omit_empty && IsEmpty(value)) return;
          EncodeKey(out, first, fd.key);
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
            if (fd.base64) return EncodeBase64(out, value);
          }
          EncodeValue(out, value);
        };
        (one(f), ...);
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
template <Described R>
bool Describes(std::string_view key) {
  return std::apply([&](const auto&... f) { return (SameKey(f.key, key) || ...); }, R::Fields());
}
// The members of object that R does not describe.
template <Described R>
Extra UnknownMembers(const Doc& object) {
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
// Text that is empty or only white space fails as "unexpected end of JSON
// input".
Result<Doc> ParseDocument(std::string_view text);
Error NotAnObject(nlohmann::json::value_t kind, std::string_view type);

}  // namespace detail

// Writes extra's members into an encoded object, before its end; merges
// extra members as settings (local's value where local and cache differ).
using detail::AppendExtra;
using detail::MergeExtra;

// The JSON document of a record, or of any value a record field can hold.
template <class T>
std::string Marshal(const T& value) {
  std::string out;
  detail::EncodeValue(out, value);
  return out;
}

// Decodes a parsed document into out; see Unmarshal.
template <Described R>
Result<> Decode(const Doc& doc, R& out, Extra* extra = nullptr) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Fail(detail::NotAnObject(doc.type(), R::kTypeName));
  detail::Ctx ctx;
  detail::DecodeFields(doc, out, ctx, {});
  if (extra != nullptr) *extra = detail::UnknownMembers<R>(doc);
  if (ctx.first) return Fail(*ctx.first);
  return {};
}

// The same from a document parsed without member order.
template <Described R>
Result<> Decode(const nlohmann::json& doc, R& out) {
  return Decode(Doc(doc), out);
}

// Decodes text into out; members the text lacks (or gives as null) leave
// out's fields as they were, and top-level null changes nothing. With
// extra, the members out's description does not name go there.
template <Described R>
Result<> Unmarshal(std::string_view text, R& out, Extra* extra = nullptr) {
  auto doc = detail::ParseDocument(text);
  if (!doc) return Fail(doc.error());
  return Decode(*doc, out, extra);
}

// Decodes a document that is a value a record field can hold (a map, a
// list) into out, by the rules of such a field.
template <class T>
requires(!Described<T>) Result<> Unmarshal(std::string_view text, T& out) {
  auto doc = detail::ParseDocument(text);
  if (!doc) return Fail(doc.error());
  detail::Ctx ctx;
  detail::DecodeValue(*doc, out, ctx, detail::GoType<T>::Name());
  if (ctx.first) return Fail(*ctx.first);
  return {};
}

// The error of a document of the wrong kind for type:
// "json: cannot unmarshal array into Go value of type T".
inline Error WrongKind(const nlohmann::json& doc, std::string_view type) {
  return detail::NotAnObject(doc.type(), type);
}

// A fresh record decoded from text.
template <Described R>
Result<R> From(std::string_view text) {
  R out{};
  if (auto r = Unmarshal(text, out); !r) return Fail(r.error());
  return out;
}

// Deep equality of two records, field by field, or of two field values.
template <class T>
bool Equal(const T& a, const T& b) {
  return detail::Same(a, b);
}

// The three-way merge: every setting in which local differs from cache
// takes local's value in into.
template <Described R>
void Merge(R& into, const R& local, const R& cache) {
  detail::MergeRecord(into, local, cache);
}

}  // namespace orrery::record
