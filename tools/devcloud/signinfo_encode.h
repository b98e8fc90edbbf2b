// An encoder of the signed authorisation (SignInfo) in its self-describing
// binary form, as the unlock server sends it: type descriptions first (the
// outer type before the types it names), then the one value. Used by the
// unlock endpoint and by the tests of the helper's decoder, which also use
// the Writer to build blobs the encoder would never make.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devcloud::signinfo {

struct Subject {
  std::string name;
  std::int64_t offset = 0;
  std::int64_t size = 0;
};

struct Blob {
  std::optional<std::vector<Subject>> subjects;  // nullopt: no header at all
  std::string body;
};

struct EncodeOptions {
  // The number of the first described type (the record's own type).
  std::int64_t first_type = 65;
  // Every structure also carries fields the record does not know, around
  // and between the known ones, of every kind that can be skipped.
  bool unknown_fields = false;
};

std::string Encode(const Blob& blob, const EncodeOptions& options = {});

// The low-level pieces, appending to out.
void PutUint(std::string& out, std::uint64_t v);
void PutInt(std::string& out, std::int64_t v);
void PutBytes(std::string& out, std::string_view bytes);
// One message: its length, then the type number and the body.
void PutMessage(std::string& out, std::int64_t type, std::string_view body);

// Field descriptions: (name, type number).
using Fields = std::vector<std::pair<std::string, std::int64_t>>;
// Bodies of type descriptions.
std::string StructDescription(std::string_view name, std::int64_t id, const Fields& fields);
std::string ListDescription(std::string_view name, std::int64_t id, std::int64_t elem);
std::string ArrayDescription(std::string_view name, std::int64_t id, std::int64_t elem,
                             std::int64_t length);
std::string MapDescription(std::string_view name, std::int64_t id, std::int64_t key,
                           std::int64_t elem);

// Built-in type numbers.
inline constexpr std::int64_t kBool = 1, kInt = 2, kUint = 3, kFloat = 4, kBytes = 5, kString = 6,
                              kComplex = 7, kInterface = 8;

// The authorisation for data: body = the signer's certificate (DER) then the
// RSA PKCS #1 v1.5 signature over SHA-256(data) made with the signer's key,
// marked by the subjects "certificate" and "signature". Keys and
// certificates are PEM texts; empty on any failure.
std::string Sign(std::string_view data, std::string_view key_pem, std::string_view cert_pem,
                 const EncodeOptions& options = {});

// The DER content of the first PEM block of text; empty when there is none.
std::string PemToDer(std::string_view pem);

}  // namespace devcloud::signinfo
