/*
 * Builds a signed blob in the self-describing form of Go's gob encoding. Sign converts the PEM
 * certificate to DER, signs the data, joins both results into one body and hands it to Encode with
 * a subject list saying where each part lies. Encode first writes messages that describe the
 * types, then one message holding the value, which refers to those types by id. The Put functions
 * append to a string the caller owns, and a StructWriter announces fields in that same string, so
 * Field has to come right before its value and End after the last one.
 */
#include "signinfo_encode.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace devcloud::signinfo {
namespace {

// Writes one structure: fields announced in increasing order by the
// increase of their number, then the end mark.
class StructWriter {
 public:
  explicit StructWriter(std::string& out) : out_(out) {}
  void Field(std::int64_t n) {
    PutUint(out_, static_cast<std::uint64_t>(n - last_));
    last_ = n;
  }
  void End() { PutUint(out_, 0); }

 private:
  std::string& out_;
  // Starting at -1 makes field 0 an increase of 1, which keeps 0 free as the end mark. Writing
  // fields 0 and 2 gives the increases 1 and 2; a repeated number would give 0 and end the
  // structure early.
  std::int64_t last_ = -1;
};

// The part shared by the descriptions, name and id. An empty name or zero id is left out, since
// the format omits zero values and a reader takes a missing field as zero.
std::string Common(std::string_view name, std::int64_t id) {
  std::string out;
  StructWriter s(out);
  if (!name.empty()) {
    s.Field(0);
    PutBytes(out, name);
  }
  if (id != 0) {
    s.Field(1);
    PutInt(out, id);
  }
  s.End();
  return out;
}

// A description of kind (0 array, 1 list, 2 structure, 3 map) whose inner
// structure is inner.
std::string Description(std::int64_t kind, const std::string& inner) {
  // The kind is expressed as the number of the only field set, so a structure (2) starts with byte
  // 3. The inner bytes must already carry their own end mark; the one added here closes the outer
  // structure.
  std::string out;
  StructWriter w(out);
  w.Field(kind);
  out += inner;
  w.End();
  return out;
}

// Type ids of one stream. The descriptions and the cross-references between them must use the same
// values; notes serves both the Tags and the Notes field.
struct Ids {
  std::int64_t info, header, list, subject, meta, labels, pair, notes;
};

// Writes one list element. The field numbers must match the order in the HeaderSubject description
// of the same mode: with the extra fields, Name, Offset and Size move from 0, 1, 2 to 1, 2, 4.
void PutSubject(std::string& out, const Subject& s, bool unknown) {
  StructWriter w(out);
  if (!unknown) {
    if (!s.name.empty()) w.Field(0), PutBytes(out, s.name);
    // A subject at offset 0 has no Offset field, so a following Size is announced with an increase
    // of 2 instead of 1.
    if (s.offset != 0) w.Field(1), PutInt(out, s.offset);
    if (s.size != 0) w.Field(2), PutInt(out, s.size);
    w.End();
    return;
  }
  w.Field(0), PutUint(out, std::uint64_t{1} << 40);  // Flags
  if (!s.name.empty()) w.Field(1), PutBytes(out, s.name);
  if (s.offset != 0) w.Field(2), PutInt(out, s.offset);
  // A complex value is two unsigned numbers in a row under a single field announcement.
  w.Field(3), PutUint(out, 0x3ff0000000000000), PutUint(out, 0x4000000000000000);  // Digest
  if (s.size != 0) w.Field(4), PutInt(out, s.size);
  w.Field(5), PutUint(out, 1), PutBytes(out, "tag");  // Tags
  w.End();
}

}  // namespace

// Values below 0x80 take one byte. Larger ones are a negated byte count followed by the
// significant bytes, highest first: 300 is 0x012c, so it becomes fe 01 2c.
void PutUint(std::string& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  char bytes[8];
  int n = 0;
  for (; v != 0; v >>= 8) bytes[n++] = static_cast<char>(v & 0xff);
  // With n from 1 to 8 this byte is 0xff down to 0xf8, so it can't be confused with a one-byte
  // value. The bytes were gathered lowest first and are therefore emitted backwards.
  out.push_back(static_cast<char>(256 - n));
  while (n > 0) out.push_back(bytes[--n]);
}

void PutInt(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  // The lowest bit carries the sign and the rest the magnitude, complemented for negatives: 1
  // becomes 2, -2 becomes 3. Working on the unsigned copy keeps the shift defined for every input.
  PutUint(out, v < 0 ? (~u << 1) | 1 : u << 1);
}

void PutBytes(std::string& out, std::string_view bytes) {
  PutUint(out, bytes.size());
  out.append(bytes);
}

// The length in front counts the type id as well as the body, so both are assembled first. A
// negative type announces a description of that id, a positive one a value of it.
void PutMessage(std::string& out, std::int64_t type, std::string_view body) {
  std::string msg;
  PutInt(msg, type);
  msg.append(body);
  PutUint(out, msg.size());
  out += msg;
}

// The position of an entry in fields becomes its field number in the values, so reordering the
// list means renumbering the Field calls that write them.
std::string StructDescription(std::string_view name, std::int64_t id, const Fields& fields) {
  std::string inner;
  StructWriter s(inner);
  s.Field(0);
  inner += Common(name, id);
  if (!fields.empty()) {
    s.Field(1);
    PutUint(inner, fields.size());
    for (const auto& [fname, ftype] : fields) {
      StructWriter f(inner);
      f.Field(0);
      PutBytes(inner, fname);
      f.Field(1);
      PutInt(inner, ftype);
      f.End();
    }
  }
  s.End();
  return Description(2, inner);
}

std::string ListDescription(std::string_view name, std::int64_t id, std::int64_t elem) {
  std::string inner;
  StructWriter s(inner);
  s.Field(0);
  inner += Common(name, id);
  s.Field(1);
  PutInt(inner, elem);
  s.End();
  return Description(1, inner);
}

std::string ArrayDescription(std::string_view name, std::int64_t id, std::int64_t elem,
                             std::int64_t length) {
  std::string inner;
  StructWriter s(inner);
  s.Field(0);
  inner += Common(name, id);
  s.Field(1);
  PutInt(inner, elem);
  s.Field(2);
  PutInt(inner, length);
  s.End();
  return Description(0, inner);
}

std::string MapDescription(std::string_view name, std::int64_t id, std::int64_t key,
                           std::int64_t elem) {
  std::string inner;
  StructWriter s(inner);
  s.Field(0);
  inner += Common(name, id);
  s.Field(1);
  PutInt(inner, key);
  s.Field(2);
  PutInt(inner, elem);
  s.End();
  return Description(3, inner);
}

std::string Encode(const Blob& blob, const EncodeOptions& options) {
  const std::int64_t f = options.first_type;
  // Eight consecutive ids are reserved from first_type, though the plain layout describes only the
  // first four. first_type must be positive, because the sign of the id separates descriptions
  // from values.
  const Ids id{f, f + 1, f + 2, f + 3, f + 4, f + 5, f + 6, f + 7};
  const bool unknown = options.unknown_fields;
  std::string out;

  // Descriptions, the outer type first.
  if (unknown) {
    PutMessage(out, -id.info,
               StructDescription("SignInfo", id.info,
                                 {{"Version", kInt},
                                  {"Header", id.header},
                                  {"Meta", id.meta},
                                  {"Body", kBytes},
                                  {"Trailer", kBool}}));
    PutMessage(out, -id.header,
               StructDescription("Header", id.header,
                                 {{"Kind", kString}, {"Subjects", id.list}, {"Weight", kFloat}}));
    PutMessage(out, -id.list, ListDescription("HeaderSubjectList", id.list, id.subject));
    PutMessage(out, -id.subject,
               StructDescription("HeaderSubject", id.subject,
                                 {{"Flags", kUint},
                                  {"Name", kString},
                                  {"Offset", kInt},
                                  {"Digest", kComplex},
                                  {"Size", kInt},
                                  {"Tags", id.notes}}));
    PutMessage(out, -id.notes, ListDescription("[]string", id.notes, kString));
    PutMessage(out, -id.meta,
               StructDescription("Meta", id.meta,
                                 {{"Labels", id.labels}, {"Pair", id.pair}, {"Notes", id.notes}}));
    PutMessage(out, -id.labels, MapDescription("map[string]int", id.labels, kString, kInt));
    PutMessage(out, -id.pair, ArrayDescription("[2]uint", id.pair, kUint, 2));
  } else {
    PutMessage(out, -id.info,
               StructDescription("SignInfo", id.info, {{"Header", id.header}, {"Body", kBytes}}));
    PutMessage(out, -id.header, StructDescription("Header", id.header, {{"Subjects", id.list}}));
    PutMessage(out, -id.list, ListDescription("HeaderSubjectList", id.list, id.subject));
    PutMessage(out, -id.subject,
               StructDescription("HeaderSubject", id.subject,
                                 {{"Name", kString}, {"Offset", kInt}, {"Size", kInt}}));
  }

  // The value.
  std::string value;
  StructWriter w(value);
  if (unknown) w.Field(0), PutInt(value, 7);  // Version
  // Absent subjects drop the Header field altogether, while an empty list still writes a Header
  // whose own list is omitted.
  if (blob.subjects) {
    w.Field(unknown ? 1 : 0);
    StructWriter h(value);
    if (unknown) h.Field(0), PutBytes(value, "x509");  // Kind
    if (!blob.subjects->empty()) {
      h.Field(unknown ? 1 : 0);
      PutUint(value, blob.subjects->size());
      for (const auto& s : *blob.subjects) PutSubject(value, s, unknown);
    }
    if (unknown) h.Field(2), PutUint(value, 0xf03f);  // Weight
    h.End();
  }
  if (unknown) {
    w.Field(2);  // Meta
    StructWriter m(value);
    // Maps, arrays and lists all begin with an element count. For a map it counts pairs, each
    // written as key then value.
    m.Field(0), PutUint(value, 2);
    PutBytes(value, "a"), PutInt(value, 1), PutBytes(value, "b"), PutInt(value, -2);
    m.Field(1), PutUint(value, 2), PutUint(value, 3), PutUint(value, 300);
    m.Field(2), PutUint(value, 2), PutBytes(value, "n1"), PutBytes(value, "n2");
    m.End();
  }
  if (!blob.body.empty()) {
    w.Field(unknown ? 3 : 1);
    PutBytes(value, blob.body);
  }
  if (unknown) w.Field(4), PutUint(value, 1);  // Trailer
  w.End();
  PutMessage(out, id.info, value);
  return out;
}

// Decodes the first PEM block whatever its label and ignores later ones, so only the first
// certificate of a chain is used. Returns an empty string when nothing can be read.
std::string PemToDer(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::string out;
  if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1)
    out.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  // These stay null if reading failed, which OPENSSL_free accepts.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

// Returns an empty string on any failure; Encode always writes at least the descriptions, so a
// successful result is never empty.
std::string Sign(std::string_view data, std::string_view key_pem, std::string_view cert_pem,
                 const EncodeOptions& options) {
  const std::string cert = PemToDer(cert_pem);
  if (cert.empty()) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Set by EVP_DigestSignInit and owned by ctx, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  std::size_t len = 0;
  // The order matters: key and ctx are checked before use, and the padding can be set only after
  // initialisation. The last call passes no buffer and just asks for the largest signature size.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA &&
       EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return {};
  }
  std::string signature(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return {};
  }
  // The second call stores the real length, which for ECDSA can be shorter than the size asked
  // for. Unused bytes would otherwise end up in the body and in the recorded size.
  signature.resize(len);
  Blob blob;
  blob.body = cert + signature;
  // Offsets count from the start of the body. A 900-byte certificate with a 256-byte signature
  // gives (0, 900) and (900, 256).
  blob.subjects = std::vector<Subject>{{"certificate", 0, static_cast<std::int64_t>(cert.size())},
                                       {"signature", static_cast<std::int64_t>(cert.size()),
                                        static_cast<std::int64_t>(signature.size())}};
  return Encode(blob, options);
}

}  // namespace devcloud::signinfo
