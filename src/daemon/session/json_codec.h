// Field-by-field JSON decoding and encoding of the session's records, with
// the rules their stored form and the servers' answers follow:
//   - a member matches its field's key exactly or, failing that, without
//     regard to ASCII case; unknown members are ignored;
//   - null or an absent member leaves the field as it was;
//   - a member of the wrong kind is an error naming record and key, and
//     decoding goes on with the other members (the first such error is
//     returned);
//   - a time that does not parse or bytes that are not Base64 stop decoding
//     at once with that error;
//   - text that is not JSON, or JSON that is not an object (null excepted),
//     changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "session/time.h"

namespace orrery::session::codec {

struct Field;
using Fields = std::vector<Field>;

struct Bytes {
  std::string* value;
};
struct Object {
  Fields* fields;
  std::string_view record;
};

struct Field {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, bool*, Time*, Bytes, Object> target;
};

Result<> Decode(std::string_view text, std::string_view record, const Fields& fields);

// Encoding appends "key":value pairs to an object under construction.
class Writer {
 public:
  Writer() : out_("{") {}
  void String(std::string_view key, std::string_view v);
  void Int64(std::string_view key, std::int64_t v);
  void Bool(std::string_view key, bool v);
  void Time(std::string_view key, const session::Time& v);
  void Bytes(std::string_view key, std::string_view v);
  std::string Finish() &&;

 private:
  void Key(std::string_view key);
  std::string out_;
  bool first_ = true;
};

}  // namespace orrery::session::codec
