// Bus values. A Value is one D-Bus value together with its type: the basic
// types, arrays (byte arrays kept as raw bytes), dictionaries, structures and
// variants. Values compare deeply: same type and same content, dictionaries
// by key regardless of entry order, arrays and structures element by element.
//
// Codec<T> maps C++ types onto bus types (signature, to Value, from Value);
// the service framework uses it to derive method signatures from handler
// parameters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace orrery::bus {

class Value;

// a{sv}: the string-keyed map of variants that services publish. The mapped
// Values are the variants' contents.
using VariantMap = std::map<std::string, Value>;

struct ObjectPath {
  std::string path;
  bool operator==(const ObjectPath&) const = default;
};

class Value {
 public:
  enum class Kind {
    kInvalid,
    kByte,
    kBool,
    kInt16,
    kUint16,
    kInt32,
    kUint32,
    kInt64,
    kUint64,
    kDouble,
    kString,
    kObjectPath,
    kSignature,
    kBytes,  // ay
    kArray,  // a<elem> other than ay and dictionaries
    kDict,   // a{<key><value>}
    kStruct,
    kVariant,
  };

  Value() = default;
  // Implicit forms for the common cases, so handlers can write Value(3) or
  // Value("text"). int is int32 (i); long is int64 (x).
  Value(bool v) : data_(v) {}                                                // NOLINT
  Value(std::int32_t v) : data_(v) {}                                        // NOLINT
  Value(std::uint32_t v) : data_(v) {}                                       // NOLINT
  Value(std::int64_t v) : data_(v) {}                                        // NOLINT
  Value(std::uint64_t v) : data_(v) {}                                       // NOLINT
  Value(double v) : data_(v) {}                                              // NOLINT
  Value(std::string v) : data_(Str{Kind::kString, std::move(v)}) {}          // NOLINT
  Value(const char* v) : Value(std::string(v)) {}                            // NOLINT
  Value(std::string_view v) : Value(std::string(v)) {}                       // NOLINT
  Value(ObjectPath v) : data_(Str{Kind::kObjectPath, std::move(v.path)}) {}  // NOLINT
  Value(const VariantMap& m);                                                // NOLINT
  Value(const std::vector<std::string>& v);                                  // NOLINT

  static Value Byte(std::uint8_t v);
  static Value Int16(std::int16_t v);
  static Value Uint16(std::uint16_t v);
  static Value Signature(std::string sig);
  static Value Bytes(std::string bytes);
  static Value Bytes(const std::vector<std::uint8_t>& bytes);
  // An array of elements of type elem_sig (which must not be "y" with
  // non-byte items; "y" arrays are stored as bytes).
  static Value Array(std::string elem_sig, std::vector<Value> items);
  static Value Dict(std::string key_sig, std::string value_sig,
                    std::vector<std::pair<Value, Value>> entries);
  static Value Struct(std::vector<Value> fields);
  static Value Variant(Value inner);
  // av: each item wrapped in a variant.
  static Value VariantArray(std::vector<Value> items);

  Kind kind() const;
  bool valid() const { return kind() != Kind::kInvalid; }
  // The D-Bus signature of this value ("" for an invalid value).
  std::string Signature() const;

  // Typed access; nullptr / nullopt when the kind differs.
  std::optional<bool> AsBool() const;
  std::optional<std::uint8_t> AsByte() const;
  std::optional<std::int16_t> AsInt16() const;
  std::optional<std::uint16_t> AsUint16() const;
  std::optional<std::int32_t> AsInt32() const;
  std::optional<std::uint32_t> AsUint32() const;
  std::optional<std::int64_t> AsInt64() const;
  std::optional<std::uint64_t> AsUint64() const;
  std::optional<double> AsDouble() const;
  // s, o and g.
  const std::string* AsString() const;
  const std::string* AsBytes() const;
  // Items of an array, fields of a struct.
  const std::vector<Value>* Items() const;
  const std::vector<std::pair<Value, Value>>* Entries() const;
  // The content of a variant.
  const Value* Inner() const;
  // An a{s?} dictionary as a map (variants unwrapped when the value type is v).
  std::optional<VariantMap> AsMap() const;
  std::optional<std::vector<std::string>> AsStrings() const;

  // Element signature of an array, key/value signatures of a dictionary.
  const std::string& ElemSig() const;
  const std::string& KeySig() const;
  const std::string& ValueSig() const;

  // Go-like text form for log lines: strings bare, arrays [a b], maps
  // map[k:v] with sorted keys, structs {a b}.
  std::string ToString() const;

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  struct Str {
    Kind kind;
    std::string text;
  };
  struct BytesData {
    std::string bytes;
  };
  struct ArrayData {
    std::string elem_sig;
    std::vector<Value> items;
  };
  struct DictData {
    std::string key_sig;
    std::string value_sig;
    std::vector<std::pair<Value, Value>> entries;
  };
  struct StructData {
    std::vector<Value> fields;
  };
  struct VariantData {
    std::shared_ptr<const Value> inner;
  };
  using Data = std::variant<std::monostate, std::uint8_t, bool, std::int16_t, std::uint16_t,
                            std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double, Str,
                            BytesData, ArrayData, DictData, StructData, VariantData>;
  template <typename D>
  explicit Value(std::in_place_t, D d) : data_(std::move(d)) {}

  Data data_;
};

// Deep equality of two optional maps: an absent map never equals a present
// one, even an empty one.
bool MapsEqual(const std::optional<VariantMap>& a, const std::optional<VariantMap>& b);

// Whether sig is one complete, valid type (e.g. "a{sv}", "(is)").
bool IsSingleType(std::string_view sig);
// Splits a signature into its complete types; nullopt when invalid.
std::optional<std::vector<std::string>> SplitSignature(std::string_view sig);

// ---------------------------------------------------------------------------
// Codec<T>: Sig() → bus type; To(T) → Value; From(Value, T&) → success.

template <typename T, typename = void>
struct Codec;

#define ORRERY_BUS_BASIC_CODEC(T, SIG, ACCESSOR, MAKE) \
  template <>                                          \
  struct Codec<T> {                                    \
    static std::string Sig() { return SIG; }           \
    static Value To(const T& v) { return MAKE; }       \
    static bool From(const Value& v, T& out) {         \
      auto r = v.ACCESSOR();                           \
      if (!r) return false;                            \
      out = *r;                                        \
      return true;                                     \
    }                                                  \
  };
ORRERY_BUS_BASIC_CODEC(bool, "b", AsBool, Value(v))
ORRERY_BUS_BASIC_CODEC(std::uint8_t, "y", AsByte, Value::Byte(v))
ORRERY_BUS_BASIC_CODEC(std::int16_t, "n", AsInt16, Value::Int16(v))
ORRERY_BUS_BASIC_CODEC(std::uint16_t, "q", AsUint16, Value::Uint16(v))
ORRERY_BUS_BASIC_CODEC(std::int32_t, "i", AsInt32, Value(v))
ORRERY_BUS_BASIC_CODEC(std::uint32_t, "u", AsUint32, Value(v))
ORRERY_BUS_BASIC_CODEC(std::int64_t, "x", AsInt64, Value(v))
ORRERY_BUS_BASIC_CODEC(std::uint64_t, "t", AsUint64, Value(v))
ORRERY_BUS_BASIC_CODEC(double, "d", AsDouble, Value(v))
#undef ORRERY_BUS_BASIC_CODEC

template <>
struct Codec<std::string> {
  static std::string Sig() { return "s"; }
  static Value To(const std::string& v) { return Value(v); }
  static bool From(const Value& v, std::string& out) {
    if (v.kind() != Value::Kind::kString) return false;
    out = *v.AsString();
    return true;
  }
};

template <>
struct Codec<ObjectPath> {
  static std::string Sig() { return "o"; }
  static Value To(const ObjectPath& v) { return Value(v); }
  static bool From(const Value& v, ObjectPath& out) {
    if (v.kind() != Value::Kind::kObjectPath) return false;
    out.path = *v.AsString();
    return true;
  }
};

// A v argument: the Value is the variant's content.
template <>
struct Codec<Value> {
  static std::string Sig() { return "v"; }
  static Value To(const Value& v) { return Value::Variant(v); }
  static bool From(const Value& v, Value& out) {
    const Value* inner = v.Inner();
    if (!inner) return false;
    out = *inner;
    return true;
  }
};

// ay
template <>
struct Codec<std::vector<std::uint8_t>> {
  static std::string Sig() { return "ay"; }
  static Value To(const std::vector<std::uint8_t>& v) { return Value::Bytes(v); }
  static bool From(const Value& v, std::vector<std::uint8_t>& out) {
    const std::string* b = v.AsBytes();
    if (!b) return false;
    out.assign(b->begin(), b->end());
    return true;
  }
};

template <typename T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static std::string Sig() { return "a" + Codec<T>::Sig(); }
  static Value To(const std::vector<T>& v) {
    std::vector<Value> items;
    items.reserve(v.size());
    for (const auto& x : v) items.push_back(Codec<T>::To(x));
    return Value::Array(Codec<T>::Sig(), std::move(items));
  }
  static bool From(const Value& v, std::vector<T>& out) {
    if (v.Signature() != Sig()) return false;
    const auto* items = v.Items();
    if (!items) return false;
    out.clear();
    out.reserve(items->size());
    for (const auto& x : *items) {
      T t{};
      if (!Codec<T>::From(x, t)) return false;
      out.push_back(std::move(t));
    }
    return true;
  }
};

template <typename K, typename V>
struct Codec<std::map<K, V>> {
  static std::string Sig() { return "a{" + Codec<K>::Sig() + Codec<V>::Sig() + "}"; }
  static Value To(const std::map<K, V>& m) {
    std::vector<std::pair<Value, Value>> entries;
    entries.reserve(m.size());
    for (const auto& [k, v] : m) entries.emplace_back(Codec<K>::To(k), Codec<V>::To(v));
    return Value::Dict(Codec<K>::Sig(), Codec<V>::Sig(), std::move(entries));
  }
  static bool From(const Value& v, std::map<K, V>& out) {
    if (v.Signature() != Sig()) return false;
    out.clear();
    for (const auto& [k, x] : *v.Entries()) {
      K kk{};
      V vv{};
      if (!Codec<K>::From(k, kk) || !Codec<V>::From(x, vv)) return false;
      out.insert_or_assign(std::move(kk), std::move(vv));
    }
    return true;
  }
};

// Tuples travel as structures.
template <typename... T>
struct Codec<std::tuple<T...>> {
  static std::string Sig() { return "(" + (std::string() + ... + Codec<T>::Sig()) + ")"; }
  static Value To(const std::tuple<T...>& t) {
    return std::apply(
        [](const auto&... x) {
          return Value::Struct({Codec<std::decay_t<decltype(x)>>::To(x)...});
        },
        t);
  }
  static bool From(const Value& v, std::tuple<T...>& out) {
    if (v.kind() != Value::Kind::kStruct || v.Items()->size() != sizeof...(T)) return false;
    return FromImpl(*v.Items(), out, std::index_sequence_for<T...>{});
  }

 private:
  template <std::size_t... I>
  static bool FromImpl(const std::vector<Value>& f, std::tuple<T...>& out,
                       std::index_sequence<I...>) {
    return (Codec<std::tuple_element_t<I, std::tuple<T...>>>::From(f[I], std::get<I>(out)) && ...);
  }
};

template <typename T>
std::string SigOf() {
  return Codec<std::decay_t<T>>::Sig();
}

template <typename T>
Value ToValue(const T& v) {
  return Codec<std::decay_t<T>>::To(v);
}

template <typename T>
std::optional<T> FromValue(const Value& v) {
  T out{};
  if (!Codec<T>::From(v, out)) return std::nullopt;
  return out;
}

}  // namespace orrery::bus
