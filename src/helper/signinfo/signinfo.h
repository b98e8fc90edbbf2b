// The signed authorisation that switches developer mode on (SignInfo), its
// decoder and its check.
//
// Wire form: a self-describing binary serialisation. The blob is a sequence
// of messages, each an unsigned length, a signed type number and a body. A
// negative number -n carries the description of type n; a positive one the
// value. Descriptions are read from the stream and fields are matched to the
// record by name, so the sender is free in its type numbers, its field order
// and in sending fields this record does not know (they are skipped).
//
// The decoder reads untrusted bytes: every length and count is checked
// against the bytes left, number prefixes longer than 8 bytes are refused,
// nesting is capped (kMaxDepth) and a message must be consumed exactly.
// Values of interface type cannot be skipped (their layout carries inline
// type descriptions) and are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orrery::helper::signinfo {

// Deepest nesting of values and descriptions the decoder follows.
inline constexpr int kMaxDepth = 32;

struct HeaderSubject {
  std::string Name;
  std::int64_t Offset = 0;
  std::int64_t Size = 0;
  bool operator==(const HeaderSubject&) const = default;
};

struct HeaderSubjectList {
  std::vector<HeaderSubject> items;
  // The first subject named name, or nullptr.
  const HeaderSubject* Get(std::string_view name) const;
  bool operator==(const HeaderSubjectList&) const = default;
};

struct Header {
  HeaderSubjectList Subjects;
  bool operator==(const Header&) const = default;
};

struct SignInfo {
  std::optional<Header> header;  // absent when the sender left it out
  std::string Body;
};

// Decodes the first value of the blob (type descriptions before it are
// read, bytes after it are not looked at).
Result<SignInfo> Decode(std::string_view blob);

// The bytes of body that subject marks; fails when its range does not lie
// within body (negative offset or size, or past the end).
Result<std::string_view> Cut(std::string_view body, const HeaderSubject& subject);

// Accepts the authorisation sig for data when its signer certificate (the
// "certificate" subject, DER) uses SHA-256 with RSA, carries an RSA key that
// verifies the "signature" subject as a PKCS #1 v1.5 signature over
// SHA-256(data), and was signed by one of the trusted DER certificates. A
// trusted version-3 certificate must be a CA, and a key-usage list on it must
// include certificate signing. Validity periods, names and longer chains are
// not checked.
Result<> VerifySignInfo(const std::vector<std::string>& trusted, std::string_view sig,
                        std::string_view data);

}  // namespace orrery::helper::signinfo
