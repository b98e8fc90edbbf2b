/*
 * Builds, reads, compares and prints values that carry their own D-Bus type, and parses type
 * signatures. Constructors and factories pick one alternative of data_; kind() maps its index back
 * to a Kind, which Signature() and ToString() switch on, while the accessors test the alternative
 * directly. Arrays and dictionaries store their element signatures next to their contents, so an
 * empty one still has a full type. Signature parsing rests on TypeLen, which measures one complete
 * type: IsSingleType calls it once, SplitSignature until the text is used up.
 */
#include "bus/value.h"

#include <algorithm>

#include <fmt/format.h>

namespace orrery::bus {

// The map holds bare contents, so each value is wrapped in a variant to match "v"; AsMap takes
// that layer off again. {"a": 1} becomes one entry, "a" with a variant holding int32 1, of type
// a{sv}.
Value::Value(const VariantMap& m) {
  DictData d{"s", "v", {}};
  d.entries.reserve(m.size());
  for (const auto& [k, v] : m) d.entries.emplace_back(Value(k), Variant(v));
  data_ = std::move(d);
}

Value::Value(const std::vector<std::string>& v) {
  ArrayData a{"s", {}};
  a.items.reserve(v.size());
  for (const auto& s : v) a.items.emplace_back(s);
  data_ = std::move(a);
}

// These small integers need named factories: passed to the implicit constructors, they would be
// promoted to int and become "i" instead of "y", "n" or "q".
Value Value::Byte(std::uint8_t v) { return Value(std::in_place, v); }
Value Value::Int16(std::int16_t v) { return Value(std::in_place, v); }
Value Value::Uint16(std::uint16_t v) { return Value(std::in_place, v); }
// Shares the Str alternative with strings and object paths; the stored kind is what tells them
// apart.
Value Value::Signature(std::string sig) {
  return Value(std::in_place, Str{Kind::kSignature, std::move(sig)});
}
Value Value::Bytes(std::string bytes) { return Value(std::in_place, BytesData{std::move(bytes)}); }
Value Value::Bytes(const std::vector<std::uint8_t>& bytes) {
  return Bytes(std::string(bytes.begin(), bytes.end()));
}

// Routes two element types to their own storage, so that a value read from an array and one built
// by Bytes() or Dict() compare equal.
Value Value::Array(std::string elem_sig, std::vector<Value> items) {
  if (elem_sig == "y") {
    std::string bytes;
    bytes.reserve(items.size());
    // An item that isn't a byte is stored as 0, so the length still matches items.size().
    for (const auto& it : items) bytes.push_back(static_cast<char>(it.AsByte().value_or(0)));
    return Bytes(std::move(bytes));
  }
  // For "{sv}" the braces are cut off and "sv" splits into the key type "s" and the value type
  // "v".
  if (elem_sig.size() >= 2 && elem_sig.front() == '{') {
    // a{..} given as an array of entries: keep it a dictionary.
    auto parts = SplitSignature(std::string_view(elem_sig).substr(1, elem_sig.size() - 2));
    std::vector<std::pair<Value, Value>> entries;
    for (auto& it : items) {
      const auto* f = it.Items();
      // Items without exactly two fields are left out. The fields are copied, not moved, so items
      // is still whole if the signature doesn't split in two and the plain array below is used.
      if (f && f->size() == 2) entries.emplace_back((*f)[0], (*f)[1]);
    }
    if (parts && parts->size() == 2) return Dict((*parts)[0], (*parts)[1], std::move(entries));
  }
  return Value(std::in_place, ArrayData{std::move(elem_sig), std::move(items)});
}

Value Value::Dict(std::string key_sig, std::string value_sig,
                  std::vector<std::pair<Value, Value>> entries) {
  return Value(std::in_place,
               DictData{std::move(key_sig), std::move(value_sig), std::move(entries)});
}

Value Value::Struct(std::vector<Value> fields) {
  return Value(std::in_place, StructData{std::move(fields)});
}

// The content is held through a shared pointer to const: copies of a variant share it, which works
// because none of them can change it.
Value Value::Variant(Value inner) {
  return Value(std::in_place, VariantData{std::make_shared<const Value>(std::move(inner))});
}

Value Value::VariantArray(std::vector<Value> items) {
  for (auto& it : items) it = Variant(std::move(it));
  return Array("v", std::move(items));
}

Value::Kind Value::kind() const {
  // The numbers are positions in the Data variant in value.h. Adding or moving an alternative
  // there means renumbering these cases.
  switch (data_.index()) {
    case 0:
      return Kind::kInvalid;
    case 1:
      return Kind::kByte;
    case 2:
      return Kind::kBool;
    case 3:
      return Kind::kInt16;
    case 4:
      return Kind::kUint16;
    case 5:
      return Kind::kInt32;
    case 6:
      return Kind::kUint32;
    case 7:
      return Kind::kInt64;
    case 8:
      return Kind::kUint64;
    case 9:
      return Kind::kDouble;
    case 10:
      return std::get<Str>(data_).kind;
    case 11:
      return Kind::kBytes;
    case 12:
      return Kind::kArray;
    case 13:
      return Kind::kDict;
    case 14:
      return Kind::kStruct;
    case 15:
      return Kind::kVariant;
  }
  return Kind::kInvalid;
}

// Arrays and dictionaries answer from their stored signatures without looking at the items; a
// structure has none stored and joins those of its fields, so an int32 and a string give "(is)".
std::string Value::Signature() const {
  switch (kind()) {
    case Kind::kInvalid:
      return "";
    case Kind::kByte:
      return "y";
    case Kind::kBool:
      return "b";
    case Kind::kInt16:
      return "n";
    case Kind::kUint16:
      return "q";
    case Kind::kInt32:
      return "i";
    case Kind::kUint32:
      return "u";
    case Kind::kInt64:
      return "x";
    case Kind::kUint64:
      return "t";
    case Kind::kDouble:
      return "d";
    case Kind::kString:
      return "s";
    case Kind::kObjectPath:
      return "o";
    case Kind::kSignature:
      return "g";
    case Kind::kBytes:
      return "ay";
    case Kind::kArray:
      return "a" + std::get<ArrayData>(data_).elem_sig;
    case Kind::kDict: {
      const auto& d = std::get<DictData>(data_);
      return "a{" + d.key_sig + d.value_sig + "}";
    }
    case Kind::kStruct: {
      std::string s = "(";
      for (const auto& f : std::get<StructData>(data_).fields) s += f.Signature();
      return s + ")";
    }
    case Kind::kVariant:
      return "v";
  }
  return "";
}

// Matches the exact stored type, with no numeric conversion: an int32 read through AsInt64 gives
// nullopt.
#define ORRERY_AS(NAME, T)                              \
  std::optional<T> Value::NAME() const {                \
    if (const T* p = std::get_if<T>(&data_)) return *p; \
    return std::nullopt;                                \
  }
ORRERY_AS(AsBool, bool)
ORRERY_AS(AsByte, std::uint8_t)
ORRERY_AS(AsInt16, std::int16_t)
ORRERY_AS(AsUint16, std::uint16_t)
ORRERY_AS(AsInt32, std::int32_t)
ORRERY_AS(AsUint32, std::uint32_t)
ORRERY_AS(AsInt64, std::int64_t)
ORRERY_AS(AsUint64, std::uint64_t)
ORRERY_AS(AsDouble, double)
#undef ORRERY_AS

const std::string* Value::AsString() const {
  // The pointer leads into this Value, so it must not be used after the Value is destroyed or
  // assigned to. It also serves object paths and signatures; a caller that wants just "s" has to
  // check kind().
  if (const Str* p = std::get_if<Str>(&data_)) return &p->text;
  return nullptr;
}

const std::string* Value::AsBytes() const {
  if (const BytesData* p = std::get_if<BytesData>(&data_)) return &p->bytes;
  return nullptr;
}

// Byte arrays hold raw bytes and no Values, so "ay" gives nullptr here; use AsBytes.
const std::vector<Value>* Value::Items() const {
  if (const ArrayData* p = std::get_if<ArrayData>(&data_)) return &p->items;
  if (const StructData* p = std::get_if<StructData>(&data_)) return &p->fields;
  return nullptr;
}

const std::vector<std::pair<Value, Value>>* Value::Entries() const {
  if (const DictData* p = std::get_if<DictData>(&data_)) return &p->entries;
  return nullptr;
}

const Value* Value::Inner() const {
  if (const VariantData* p = std::get_if<VariantData>(&data_)) return p->inner.get();
  return nullptr;
}

std::optional<VariantMap> Value::AsMap() const {
  const DictData* d = std::get_if<DictData>(&data_);
  // The value type isn't restricted: a{sv} and a{si} both pass.
  if (!d || d->key_sig != "s") return std::nullopt;
  VariantMap m;
  for (const auto& [k, v] : d->entries) {
    const Value* inner = v.Inner();
    // Takes off one variant layer, or keeps the value as it is when it isn't a variant.
    // Dereferencing the key relies on the entries matching key_sig. For a repeated key the last
    // entry wins.
    m.insert_or_assign(*k.AsString(), inner ? *inner : v);
  }
  return m;
}

// An empty "as" gives an empty vector; nullopt means another type.
std::optional<std::vector<std::string>> Value::AsStrings() const {
  const ArrayData* a = std::get_if<ArrayData>(&data_);
  if (!a || a->elem_sig != "s") return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a->items.size());
  for (const auto& it : a->items) out.push_back(*it.AsString());
  return out;
}

namespace {
// Gives the signature getters something to refer to that outlives the call when the value is of
// another kind.
const std::string kEmpty;
}

const std::string& Value::ElemSig() const {
  if (const ArrayData* p = std::get_if<ArrayData>(&data_)) return p->elem_sig;
  static const std::string kY = "y";
  // Byte arrays store no element signature, so it is supplied here.
  if (std::holds_alternative<BytesData>(data_)) return kY;
  return kEmpty;
}
const std::string& Value::KeySig() const {
  if (const DictData* p = std::get_if<DictData>(&data_)) return p->key_sig;
  return kEmpty;
}
const std::string& Value::ValueSig() const {
  if (const DictData* p = std::get_if<DictData>(&data_)) return p->value_sig;
  return kEmpty;
}

bool operator==(const Value& a, const Value& b) {
  // Equal indexes guarantee that each std::get on b below finds the same alternative and can't
  // throw.
  if (a.data_.index() != b.data_.index()) return false;
  using D = Value;
  if (const auto* x = std::get_if<D::Str>(&a.data_)) {
    const auto& y = std::get<D::Str>(b.data_);
    // The string "/a" and the object path "/a" share an alternative but differ in kind, so they
    // are unequal.
    return x->kind == y.kind && x->text == y.text;
  }
  if (const auto* x = std::get_if<D::BytesData>(&a.data_))
    return x->bytes == std::get<D::BytesData>(b.data_).bytes;
  if (const auto* x = std::get_if<D::ArrayData>(&a.data_)) {
    const auto& y = std::get<D::ArrayData>(b.data_);
    // Two empty arrays are unequal when their element types differ.
    return x->elem_sig == y.elem_sig && x->items == y.items;
  }
  if (const auto* x = std::get_if<D::DictData>(&a.data_)) {
    const auto& y = std::get<D::DictData>(b.data_);
    if (x->key_sig != y.key_sig || x->value_sig != y.value_sig ||
        x->entries.size() != y.entries.size()) {
      return false;
    }
    // Same keys with equal values, whatever the entry order.
    for (const auto& [k, v] : x->entries) {
      // With unique keys and equal sizes, searching in one direction is enough. The search is
      // linear for each entry, so the cost grows with the square of the size.
      auto it = std::find_if(y.entries.begin(), y.entries.end(),
                             [&](const auto& e) { return e.first == k; });
      if (it == y.entries.end() || !(it->second == v)) return false;
    }
    return true;
  }
  if (const auto* x = std::get_if<D::StructData>(&a.data_))
    return x->fields == std::get<D::StructData>(b.data_).fields;
  if (const auto* x = std::get_if<D::VariantData>(&a.data_)) {
    const auto& y = std::get<D::VariantData>(b.data_);
    // Two variants without content are equal; one with and one without are not.
    if (!x->inner || !y.inner) return x->inner == y.inner;
    return *x->inner == *y.inner;
  }
  // Just the plain numbers, bool and the invalid value get here. Doubles use ==, so a NaN isn't
  // equal even to itself.
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T>) {
          return x == std::get<T>(b.data_);
        } else {
          return true;  // monostate; containers are handled above
        }
      },
      a.data_);
}

bool MapsEqual(const std::optional<VariantMap>& a, const std::optional<VariantMap>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return *a == *b;
}

// The switch on kind() guarantees that the accessors dereferenced in each case hold a value. Types
// don't show in the text: int32 3 and the string "3" print alike.
std::string Value::ToString() const {
  switch (kind()) {
    case Kind::kInvalid:
      return "<nil>";
    case Kind::kByte:
      return std::to_string(*AsByte());
    case Kind::kBool:
      return *AsBool() ? "true" : "false";
    case Kind::kInt16:
      return std::to_string(*AsInt16());
    case Kind::kUint16:
      return std::to_string(*AsUint16());
    case Kind::kInt32:
      return std::to_string(*AsInt32());
    case Kind::kUint32:
      return std::to_string(*AsUint32());
    case Kind::kInt64:
      return std::to_string(*AsInt64());
    case Kind::kUint64:
      return std::to_string(*AsUint64());
    case Kind::kDouble:
      return fmt::format("{}", *AsDouble());
    case Kind::kString:
    case Kind::kObjectPath:
    case Kind::kSignature:
      return *AsString();
    case Kind::kBytes: {
      std::string out = "[";
      const std::string& b = *AsBytes();
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        // Without the cast a byte of 255 would print as -1 where char is signed.
        out += std::to_string(static_cast<unsigned char>(b[i]));
      }
      return out + "]";
    }
    case Kind::kArray: {
      std::string out = "[";
      bool first = true;
      for (const auto& it : *Items()) {
        if (!first) out += ' ';
        first = false;
        out += it.ToString();
      }
      return out + "]";
    }
    case Kind::kDict: {
      // Entries are turned into text before sorting, so the output doesn't depend on entry order.
      // Keys sort as text, which puts 10 before 9.
      std::vector<std::pair<std::string, std::string>> kv;
      for (const auto& [k, v] : *Entries()) kv.emplace_back(k.ToString(), v.ToString());
      std::sort(kv.begin(), kv.end());
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : kv) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + v;
      }
      return out + "]";
    }
    case Kind::kStruct: {
      std::string out = "{";
      bool first = true;
      for (const auto& it : *Items()) {
        if (!first) out += ' ';
        first = false;
        out += it.ToString();
      }
      return out + "}";
    }
    case Kind::kVariant:
      return Inner() ? Inner()->ToString() : "<nil>";
  }
  return "";
}

namespace {

// Length of the complete type at the start of sig, 0 when invalid.
size_t TypeLen(std::string_view sig, int depth = 0) {
  // The depth limit bounds the recursion and counts arrays, dictionaries and structures together:
  // 64 times "a" followed by "i" passes, 65 times doesn't.
  if (sig.empty() || depth > 64) return 0;
  switch (sig[0]) {
    case 'y':
    case 'b':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'd':
    case 's':
    case 'o':
    case 'g':
    case 'v':
    case 'h':
      return 1;
    case 'a': {
      if (sig.size() > 1 && sig[1] == '{') {
        std::string_view rest = sig.substr(2);
        if (rest.empty()) return 0;
        // Keys must be basic types.
        if (std::string_view("ybnqiuxtdsogh").find(rest[0]) == std::string_view::npos) return 0;
        // For "a{sv}" rest is "sv}", v is 1 and rest[2] is the closing brace, giving 2 + 1 + 1 + 1
        // = 5. The size check must come before rest[1 + v] is read.
        size_t v = TypeLen(rest.substr(1), depth + 1);
        if (v == 0 || rest.size() < 2 + v || rest[1 + v] != '}') return 0;
        return 2 + 1 + v + 1;
      }
      size_t n = TypeLen(sig.substr(1), depth + 1);
      return n ? n + 1 : 0;
    }
    case '(': {
      size_t i = 1;
      // A structure needs at least one field, so "()" is invalid.
      if (i < sig.size() && sig[i] == ')') return 0;
      while (i < sig.size() && sig[i] != ')') {
        size_t n = TypeLen(sig.substr(i), depth + 1);
        if (!n) return 0;
        i += n;
      }
      // Running out of text before the closing parenthesis is invalid. For "(is)" i goes from 1 to
      // 3, and the length is 4.
      return i < sig.size() ? i + 1 : 0;
    }
    default:
      return 0;
  }
}

}  // namespace

// TypeLen gives 0 for empty text, which would equal its size, hence the separate test. "ii" fails
// because its first type covers 1 of 2 characters.
bool IsSingleType(std::string_view sig) { return !sig.empty() && TypeLen(sig) == sig.size(); }

// "sa{sv}i" gives "s", "a{sv}" and "i". Empty text gives an empty list, not nullopt, while one bad
// type rejects the whole signature.
std::optional<std::vector<std::string>> SplitSignature(std::string_view sig) {
  std::vector<std::string> out;
  while (!sig.empty()) {
    size_t n = TypeLen(sig);
    if (!n) return std::nullopt;
    out.emplace_back(sig.substr(0, n));
    sig.remove_prefix(n);
  }
  return out;
}

}  // namespace orrery::bus
