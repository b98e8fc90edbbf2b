// The decoder of the signed authorisation's wire form (see signinfo.h).
//
// Numbers: an unsigned number below 128 is one byte; a larger one is a byte
// holding the negated count of the bytes that follow (0xFF for one, 0xFE
// for two, ...) and the value big-endian. A signed number i travels as the
// unsigned 2i (i >= 0) or 2(-i-1)+1 (i < 0). Texts and byte strings are a
// length and the bytes; lists a count and the elements. A structure is a
// run of (field-number increase, value) pairs, starting from field -1,
// ended by an increase of 0; zero and empty fields are left out.
//
// A type description (the body of a message with a negative type number)
// is itself a structure of this form:
//   description  0 array {0 common, 1 element, 2 length}
//                1 list {0 common, 1 element}
//                2 structure {0 common, 1 list of fields {0 name, 1 type}}
//                3 map {0 common, 1 key, 2 element}
//                4..6 custom encodings {0 common}
//   common       0 name, 1 type number
// Built-in type numbers: 1 boolean, 2 signed integer, 3 unsigned integer,
// 4 floating point, 5 byte string, 6 text, 7 complex, 8 interface;
// described types are numbered from 65 up. A description may name types
// described later in the stream; they must all be known by the value.
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "signinfo/signinfo.h"

namespace orrery::helper::signinfo {
namespace {

enum : std::int64_t {
  kBool = 1,
  kInt = 2,
  kUint = 3,
  kFloat = 4,
  kBytes = 5,
  kString = 6,
  kComplex = 7,
  kInterface = 8,
};
constexpr std::int64_t kFirstDescribed = 65;

struct FieldDesc {
  std::string name;
  std::int64_t type = 0;
};

struct TypeDesc {
  enum class Kind { kArray, kList, kStruct, kMap, kCustom };
  Kind kind = Kind::kStruct;
  std::string name;
  std::int64_t elem = 0;
  std::int64_t key = 0;
  std::int64_t length = 0;
  std::vector<FieldDesc> fields;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  std::size_t Left() const { return data_.size() - pos_; }

  Result<std::uint64_t> Uint() {
    if (Left() == 0) return Fail("unexpected end of data");
    const auto first = static_cast<std::uint8_t>(data_[pos_++]);
    if (first < 0x80) return first;
    const std::size_t n = 256 - first;
    if (n > 8) return Fail("number prefix longer than 8 bytes");
    if (n > Left()) return Fail("unexpected end of data");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(data_[pos_++]);
    return v;
  }

  Result<std::int64_t> Int() {
    auto u = Uint();
    if (!u) return Fail(u.error());
    const std::uint64_t half = *u >> 1;
    return static_cast<std::int64_t>((*u & 1) ? ~half : half);
  }

  // A count of elements, each of which takes at least one byte.
  Result<std::uint64_t> Count() {
    auto n = Uint();
    if (!n) return Fail(n.error());
    if (*n > Left()) return Fail("count beyond the data");
    return n;
  }

  Result<std::string_view> Bytes() {
    auto n = Uint();
    if (!n) return Fail(n.error());
    if (*n > Left()) return Fail("length beyond the data");
    return Take(*n);
  }

  // n bytes; REQUIRES: n <= Left().
  std::string_view Take(std::size_t n) {
    auto out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Walks the fields present in a structure of nfields fields, calling
// fn(field number) for each; fn reads the field's value.
template <typename Fn>
Result<> EachField(Reader& r, std::size_t nfields, Fn&& fn) {
  std::uint64_t next = 0;  // one past the last field seen
  for (;;) {
    auto delta = r.Uint();
    if (!delta) return Fail(delta.error());
    if (*delta == 0) return {};
    if (*delta > nfields - next) return Fail("field number out of range");
    next += *delta;
    if (auto done = fn(static_cast<std::size_t>(next - 1)); !done) return done;
  }
}

Result<> ReadText(Reader& r, std::string& out) {
  auto s = r.Bytes();
  if (!s) return Fail(s.error());
  out.assign(*s);
  return {};
}

Result<> ReadInt(Reader& r, std::int64_t& out) {
  auto i = r.Int();
  if (!i) return Fail(i.error());
  out = *i;
  return {};
}

Result<> ReadCommon(Reader& r, TypeDesc& d) {
  return EachField(r, 2, [&](std::size_t f) -> Result<> {
    std::int64_t own_id = 0;  // the type's own number; the message names it already
    return f == 0 ? ReadText(r, d.name) : ReadInt(r, own_id);
  });
}

Result<> ReadFieldDesc(Reader& r, FieldDesc& fd) {
  return EachField(r, 2, [&](std::size_t f) -> Result<> {
    return f == 0 ? ReadText(r, fd.name) : ReadInt(r, fd.type);
  });
}

Result<TypeDesc> ReadDescription(Reader& r) {
  std::optional<TypeDesc> out;
  auto read = EachField(r, 7, [&](std::size_t kind) -> Result<> {
    if (out) return Fail("type description of more than one kind");
    TypeDesc d;
    Result<> ok;
    switch (kind) {
      case 0:
        d.kind = TypeDesc::Kind::kArray;
        ok = EachField(r, 3, [&](std::size_t f) -> Result<> {
          if (f == 0) return ReadCommon(r, d);
          return ReadInt(r, f == 1 ? d.elem : d.length);
        });
        if (ok && d.length < 0) return Fail("negative array length");
        break;
      case 1:
        d.kind = TypeDesc::Kind::kList;
        ok = EachField(r, 2, [&](std::size_t f) -> Result<> {
          return f == 0 ? ReadCommon(r, d) : ReadInt(r, d.elem);
        });
        break;
      case 2:
        d.kind = TypeDesc::Kind::kStruct;
        ok = EachField(r, 2, [&](std::size_t f) -> Result<> {
          if (f == 0) return ReadCommon(r, d);
          auto n = r.Count();
          if (!n) return Fail(n.error());
          // Grown as read: each description takes at least one byte.
          for (std::uint64_t i = 0; i < *n; ++i) {
            FieldDesc fd;
            if (auto one = ReadFieldDesc(r, fd); !one) return one;
            d.fields.push_back(std::move(fd));
          }
          return {};
        });
        break;
      case 3:
        d.kind = TypeDesc::Kind::kMap;
        ok = EachField(r, 3, [&](std::size_t f) -> Result<> {
          if (f == 0) return ReadCommon(r, d);
          return ReadInt(r, f == 1 ? d.key : d.elem);
        });
        break;
      default:
        d.kind = TypeDesc::Kind::kCustom;
        ok = EachField(r, 1, [&](std::size_t) { return ReadCommon(r, d); });
        break;
    }
    if (!ok) return ok;
    out = std::move(d);
    return {};
  });
  if (!read) return Fail(read.error());
  if (!out) return Fail("empty type description");
  return std::move(*out);
}

Error Mismatch(std::string_view field) {
  return Error("type mismatch for field " + std::string(field));
}

class Decoder {
 public:
  Result<SignInfo> Run(std::string_view blob) {
    Reader r(blob);
    for (;;) {
      if (r.Left() == 0) return Fail("no value in the data");
      auto len = r.Uint();
      if (!len) return Fail(len.error());
      if (*len == 0) return Fail("empty message");
      if (*len > r.Left()) return Fail("message longer than the data");
      Reader m(r.Take(static_cast<std::size_t>(*len)));
      auto id = m.Int();
      if (!id) return Fail(id.error());
      if (*id == 0) return Fail("type number 0");
      if (*id > 0) {
        auto value = DecodeSignInfo(m, *id);
        if (value && m.Left() != 0) return Fail("extra data after the value");
        return value;
      }
      if (*id == std::numeric_limits<std::int64_t>::min()) return Fail("type number out of range");
      const std::int64_t described = -*id;
      if (described < kFirstDescribed) return Fail("description of a built-in type");
      if (types_.contains(described)) return Fail("type described twice");
      auto d = ReadDescription(m);
      if (!d) return Fail(d.error());
      if (m.Left() != 0) return Fail("extra data after a type description");
      types_.emplace(described, std::move(*d));
    }
  }

 private:
  Result<const TypeDesc*> Described(std::int64_t id) const {
    auto it = types_.find(id);
    if (it == types_.end()) return Fail("unknown type number " + std::to_string(id));
    return &it->second;
  }

  // A structure description for a record field, or a mismatch.
  Result<const TypeDesc*> StructFor(std::int64_t id, std::string_view field) const {
    if (id < kFirstDescribed) return Fail(Mismatch(field));
    auto d = Described(id);
    if (!d) return d;
    if ((*d)->kind != TypeDesc::Kind::kStruct) return Fail(Mismatch(field));
    return d;
  }

  Result<> Skip(Reader& r, std::int64_t id, int depth) const {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    switch (id) {
      case kBool:
      case kInt:
      case kUint:
      case kFloat: {
        auto u = r.Uint();
        if (!u) return Fail(u.error());
        return {};
      }
      case kComplex:
        for (int part = 0; part < 2; ++part) {
          if (auto u = r.Uint(); !u) return Fail(u.error());
        }
        return {};
      case kBytes:
      case kString: {
        auto b = r.Bytes();
        if (!b) return Fail(b.error());
        return {};
      }
      case kInterface:
        return Fail("interface values are not supported");
      default:
        break;
    }
    auto found = Described(id);
    if (!found) return Fail(found.error());
    const TypeDesc& d = **found;
    switch (d.kind) {
      case TypeDesc::Kind::kCustom: {
        auto b = r.Bytes();
        if (!b) return Fail(b.error());
        return {};
      }
      case TypeDesc::Kind::kStruct:
        return EachField(r, d.fields.size(),
                         [&](std::size_t f) { return Skip(r, d.fields[f].type, depth + 1); });
      case TypeDesc::Kind::kList:
      case TypeDesc::Kind::kArray:
      case TypeDesc::Kind::kMap: {
        auto n = r.Count();
        if (!n) return Fail(n.error());
        if (d.kind == TypeDesc::Kind::kArray && *n != static_cast<std::uint64_t>(d.length))
          return Fail("array length mismatch");
        for (std::uint64_t i = 0; i < *n; ++i) {
          if (d.kind == TypeDesc::Kind::kMap) {
            if (auto k = Skip(r, d.key, depth + 1); !k) return k;
          }
          if (auto e = Skip(r, d.elem, depth + 1); !e) return e;
        }
        return {};
      }
    }
    return Fail("unknown type kind");
  }

  Result<HeaderSubject> DecodeSubject(Reader& r, std::int64_t id, int depth) const {
    auto d = StructFor(id, "Subjects");
    if (!d) return Fail(d.error());
    HeaderSubject s;
    auto ok = EachField(r, (*d)->fields.size(), [&](std::size_t f) -> Result<> {
      const FieldDesc& fd = (*d)->fields[f];
      if (fd.name == "Name") {
        if (fd.type != kString) return Fail(Mismatch("Name"));
        return ReadText(r, s.Name);
      }
      if (fd.name == "Offset" || fd.name == "Size") {
        if (fd.type != kInt) return Fail(Mismatch(fd.name));
        return ReadInt(r, fd.name == "Offset" ? s.Offset : s.Size);
      }
      return Skip(r, fd.type, depth + 1);
    });
    if (!ok) return Fail(ok.error());
    return s;
  }

  Result<> DecodeSubjects(Reader& r, std::int64_t id, int depth, HeaderSubjectList& out) const {
    if (id < kFirstDescribed) return Fail(Mismatch("Subjects"));
    auto d = Described(id);
    if (!d) return Fail(d.error());
    if ((*d)->kind != TypeDesc::Kind::kList) return Fail(Mismatch("Subjects"));
    auto n = r.Count();
    if (!n) return Fail(n.error());
    out.items.clear();
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto s = DecodeSubject(r, (*d)->elem, depth + 1);
      if (!s) return Fail(s.error());
      out.items.push_back(std::move(*s));
    }
    return {};
  }

  Result<Header> DecodeHeader(Reader& r, std::int64_t id, int depth) const {
    auto d = StructFor(id, "Header");
    if (!d) return Fail(d.error());
    Header h;
    auto ok = EachField(r, (*d)->fields.size(), [&](std::size_t f) -> Result<> {
      const FieldDesc& fd = (*d)->fields[f];
      if (fd.name == "Subjects") return DecodeSubjects(r, fd.type, depth + 1, h.Subjects);
      return Skip(r, fd.type, depth + 1);
    });
    if (!ok) return Fail(ok.error());
    return h;
  }

  Result<SignInfo> DecodeSignInfo(Reader& r, std::int64_t id) const {
    if (id < kFirstDescribed) return Fail("the value is not a structure");
    auto d = Described(id);
    if (!d) return Fail(d.error());
    if ((*d)->kind != TypeDesc::Kind::kStruct) return Fail("the value is not a structure");
    SignInfo info;
    auto ok = EachField(r, (*d)->fields.size(), [&](std::size_t f) -> Result<> {
      const FieldDesc& fd = (*d)->fields[f];
      if (fd.name == "Header") {
        auto h = DecodeHeader(r, fd.type, 1);
        if (!h) return Fail(h.error());
        info.header = std::move(*h);
        return {};
      }
      if (fd.name == "Body") {
        if (fd.type != kBytes) return Fail(Mismatch("Body"));
        return ReadText(r, info.Body);
      }
      return Skip(r, fd.type, 1);
    });
    if (!ok) return Fail(ok.error());
    return info;
  }

  std::map<std::int64_t, TypeDesc> types_;
};

}  // namespace

const HeaderSubject* HeaderSubjectList::Get(std::string_view name) const {
  for (const auto& s : items) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

Result<SignInfo> Decode(std::string_view blob) {
  auto info = Decoder().Run(blob);
  if (!info) return Fail(Error::Wrap("decode authorisation", info.error()));
  return info;
}

Result<std::string_view> Cut(std::string_view body, const HeaderSubject& subject) {
  if (subject.Offset < 0 || subject.Size < 0 ||
      static_cast<std::uint64_t>(subject.Offset) > body.size() ||
      static_cast<std::uint64_t>(subject.Size) >
          body.size() - static_cast<std::uint64_t>(subject.Offset)) {
    return Fail("subject \"" + subject.Name + "\" lies outside the body");
  }
  return body.substr(static_cast<std::size_t>(subject.Offset),
                     static_cast<std::size_t>(subject.Size));
}

}  // namespace orrery::helper::signinfo
