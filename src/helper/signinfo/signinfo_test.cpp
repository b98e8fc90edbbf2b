/*
 * Drives the decoder, the range cutter and the signature check with blobs that are mostly built by
 * the encoder in devcloud::signinfo, so decoder and encoder are held to the same wire form.
 * Well-formed blobs go through Decode and are compared field by field, while broken ones are put
 * together byte by byte from the small message and number helpers. The refusal tables match a part
 * of the error text, which ties a refusal to its reason and not just to the fact that something
 * failed. The verification tests sign with fixture keys and certificates, then vary one ingredient
 * at a time around an authorisation that is known to pass.
 */
#include "signinfo/signinfo.h"

#include <limits>

#include <gtest/gtest.h>

#include "signinfo_encode.h"
#include "unlock_sign.h"

namespace orrery::helper::signinfo {
namespace {

namespace enc = devcloud::signinfo;
using namespace std::string_literals;

// 64 characters. The accepted authorisations are signed over this string twice in a row, 128
// bytes, which is why the refused other machine below is 128 characters long as well.
const std::string kMachine(64, 'c');

// VerifySignInfo takes its trusted certificates as DER, while the fixtures are converted from PEM.
std::string Der(const char* fixture) { return enc::PemToDer(devcloud::DevModeFixture(fixture)); }

// An authorisation made by the fixtures' key and certificate over data.
std::string Signed(const std::string& data, const char* key = "signer.key",
                   const char* cert = "signer.crt", enc::EncodeOptions options = {}) {
  auto blob =
      enc::Sign(data, devcloud::DevModeFixture(key), devcloud::DevModeFixture(cert), options);
  // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
  // value. The key and certificate names tell which fixture pair could not sign.
  EXPECT_FALSE(blob.empty()) << key << " " << cert;
  return blob;
}

TEST(SignInfoDecode, ReadsWhatTheEncoderWritesWhateverItsTypeNumbersAndExtraFields) {
  // The ranges overlap on purpose: Decode does not compare them with the body, that is left to
  // Cut. The last subject holds only default values, which the wire form leaves out, so it travels
  // as a structure without fields.
  const std::vector<enc::Subject> subjects = {
      {"certificate", 0, 3}, {"signature", 3, 200}, {"certificate", 1, 1}, {"", 0, 0}};
  // The s suffix keeps the leading zero byte; as a plain C string the literal would end there and
  // add nothing. 3 + 200 bytes fit the first two ranges.
  const std::string body = "\x00\x01\x02"s + std::string(200, 's');
  // 65 is the lowest number the decoder lets a description have. 1 << 40 travels as 2^41 and so
  // needs the prefixed form with six bytes.
  for (std::int64_t first :
       {std::int64_t{65}, std::int64_t{66}, std::int64_t{1000}, std::int64_t{1} << 40}) {
    for (bool unknown : {false, true}) {
      SCOPED_TRACE(std::to_string(first) + (unknown ? " with unknown fields" : ""));
      auto info = Decode(enc::Encode({subjects, body}, {first, unknown}));
      ASSERT_TRUE(info) << info.error().Text();
      ASSERT_TRUE(info->header);
      EXPECT_EQ(info->Body, body);
      ASSERT_EQ(info->header->Subjects.items.size(), 4u);
      EXPECT_EQ(info->header->Subjects.items[1], (HeaderSubject{"signature", 3, 200}));
      // The first of two subjects of the same name.
      EXPECT_EQ(*info->header->Subjects.Get("certificate"), (HeaderSubject{"certificate", 0, 3}));
      EXPECT_EQ(info->header->Subjects.Get("other"), nullptr);
      EXPECT_EQ(info->header->Subjects.items[3], HeaderSubject{});
    }
  }
  // Left-out parts stay empty.
  auto bare = Decode(enc::Encode({std::nullopt, ""}));
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_FALSE(bare->header);
  EXPECT_EQ(bare->Body, "");
  // A header without subjects must stay distinct from no header at all: here the optional is set
  // and its list is empty.
  auto empty_list = Decode(enc::Encode({std::vector<enc::Subject>{}, "b"}));
  ASSERT_TRUE(empty_list && empty_list->header);
  EXPECT_TRUE(empty_list->header->Subjects.items.empty());
}

// A cut between two messages ends in "no value in the data", one inside a message in a length
// beyond the data. This also pins down that the encoder puts nothing after the value, since Decode
// ignores bytes there and would accept a blob that lost only those.
TEST(SignInfoDecode, EveryCutShortBlobIsRefused) {
  for (bool unknown : {false, true}) {
    const std::string blob = Signed(kMachine + kMachine, "signer.key", "signer.crt", {65, unknown});
    // The whole blob must decode first, or the refusals below would prove nothing about the cut.
    ASSERT_TRUE(Decode(blob));
    for (std::size_t n = 0; n < blob.size(); ++n) {
      EXPECT_FALSE(Decode(blob.substr(0, n))) << n << " of " << blob.size();
    }
  }
}

// One message of type t with body.
std::string Message(std::int64_t t, const std::string& body) {
  std::string out;
  enc::PutMessage(out, t, body);
  return out;
}

std::string Uint(std::uint64_t v) {
  std::string out;
  enc::PutUint(out, v);
  return out;
}

std::string Int(std::int64_t v) {
  std::string out;
  enc::PutInt(out, v);
  return out;
}

TEST(SignInfoDecode, NumbersTakeTheirFormAndLongPrefixesAreRefused) {
  // A described struct of one int field "Offset"-like unknown field "N",
  // whose value is given raw.
  const std::string desc = Message(-65, enc::StructDescription("T", 65, {{"N", enc::kInt}}));
  // Wraps raw as the value of field 0: the step 1 leads from field -1 to field 0, and the closing
  // 0 ends the structure.
  auto with_value = [&](const std::string& raw) {
    return desc + Message(65, "\x01" + raw + "\x00"s);
  };
  // 127 is the last one-byte number. 128 takes the prefix 0xFF (256 - 255 = 1 byte), and 256 takes
  // 0xFE and two bytes, high byte first.
  EXPECT_EQ(Uint(127), "\x7f");
  EXPECT_EQ(Uint(128), "\xff\x80");
  EXPECT_EQ(Uint(256), "\xfe\x01\x00"s);
  EXPECT_EQ(Int(-1), "\x01");
  EXPECT_EQ(Int(1), "\x02");
  // The smallest value maps to 2(2^63 - 1) + 1 = 2^64 - 1, the largest number the form can hold:
  // prefix 0xF8 and eight 0xFF bytes.
  EXPECT_EQ(Int(std::numeric_limits<std::int64_t>::min()), "\xf8\xff\xff\xff\xff\xff\xff\xff\xff");
  EXPECT_TRUE(Decode(with_value("\xf8\xff\xff\xff\xff\xff\xff\xff\xff")));
  // 0xF7 announces nine bytes. It is refused for its length, although the leading zeros would
  // leave a value of just 1.
  EXPECT_FALSE(Decode(with_value("\xf7\x00\x00\x00\x00\x00\x00\x00\x00\x01"s)));
  // 0x80 is the first byte that is no longer a number in itself; it announces 128 bytes.
  EXPECT_FALSE(Decode(with_value("\x80")));
}

TEST(SignInfoDecode, MalformedStreamsAreRefused) {
  const std::string info = enc::StructDescription("SignInfo", 65, {{"Header", 66}, {"Body", 5}});
  const std::string header = enc::StructDescription("Header", 66, {{"Subjects", 67}});
  const std::string list = enc::ListDescription("L", 67, 68);
  const std::string subject =
      enc::StructDescription("S", 68, {{"Name", 6}, {"Offset", 2}, {"Size", 2}});
  // Each description names types that come later in the stream, so the accepted value below also
  // covers forward references.
  const std::string types =
      Message(-65, info) + Message(-66, header) + Message(-67, list) + Message(-68, subject);
  // Step 2 leads from field -1 to field 1, Body; then come length 1, the byte x and the end mark.
  // Many cases below are this value with one thing changed.
  ASSERT_TRUE(Decode(types + Message(65, "\x02\x01x\x00"s)));

  // A structure that holds itself, as an unknown field of the record.
  const std::string node = Message(-65, enc::StructDescription("SignInfo", 65, {{"Next", 65}}));
  std::string deep;
  // The k-th \x01 enters Skip at depth k, so the 33rd exceeds kMaxDepth (32) and the bytes after
  // it are not reached.
  for (int i = 0; i < kMaxDepth + 2; ++i) deep += '\x01';
  deep += std::string(kMaxDepth + 2, '\x00');
  // Ten steps open ten structures inside the outermost one, so eleven end marks are needed.
  std::string shallow(10, '\x01');
  shallow += std::string(11, '\x00');

  struct Case {
    const char* what;
    std::string blob;
    const char* error;  // a part of the error text
  };
  // Value bytes follow the described fields. In "field number past the fields", step 3 exceeds the
  // two fields of the record. In "field count beyond the data", the final \x7f claims 127 fields
  // with no bytes left. In "Offset unsigned", the steps pass Header, Subjects, a count of 1 and
  // Offset, and the type is refused before the value 2 is read. In "array of another length", the
  // count is 1 where the description says 2.
  const Case cases[] = {
      {"empty", "", "no value"},
      {"only descriptions", types, "no value"},
      {"message longer than the data", Uint(10) + "\x82", "longer than the data"},
      {"empty message", Uint(0), "empty message"},
      {"type number 0", Message(0, ""), "type number 0"},
      {"unknown value type", Message(70, "\x00"s), "unknown type number 70"},
      {"value of a built-in type", Message(6, "\x01x"), "not a structure"},
      {"value of a list type", types + Message(67, "\x00"s), "not a structure"},
      {"built-in type described", Message(-6, info), "built-in"},
      {"type described twice", types + Message(-65, info), "described twice"},
      {"smallest type number", Message(std::numeric_limits<std::int64_t>::min(), ""),
       "out of range"},
      {"empty description", Message(-65, "\x00"s), "empty type description"},
      {"description of two kinds", Message(-65, "\x01\x00\x01\x00\x00"s), "more than one"},
      {"field number past the fields", types + Message(65, "\x03\x00"s),
       "field number out of range"},
      {"field count beyond the data", Message(-65, "\x03\x01\x01\x01T\x00\x01\x7f"s),
       "count beyond"},
      {"text length beyond the data", types + Message(65, "\x02\x05x\x00"s), "beyond the data"},
      {"extra data after the value", types + Message(65, "\x02\x01x\x00\x00"s), "extra data"},
      {"extra data after a description", Message(-65, info + "\x00"s) + types, "extra data"},
      {"Body of another type",
       Message(-65, enc::StructDescription("SignInfo", 65, {{"Body", 6}})) +
           Message(65, "\x01\x01x\x00"s),
       "type mismatch for field Body"},
      {"Header not a structure",
       Message(-65, enc::StructDescription("SignInfo", 65, {{"Header", 2}})) +
           Message(65, "\x01\x02\x00"s),
       "type mismatch for field Header"},
      {"Offset unsigned",
       Message(-65, info) + Message(-66, header) + Message(-67, list) +
           Message(-68, enc::StructDescription("S", 68, {{"Offset", 3}})) +
           Message(65, "\x01\x01\x01\x01\x01\x02\x00\x00\x00"s),
       "type mismatch for field Offset"},
      {"type named but never described", Message(-65, info) + Message(65, "\x01\x00\x00"s),
       "unknown type number 66"},
      {"interface field",
       Message(-65, enc::StructDescription("SignInfo", 65, {{"Any", 8}})) +
           Message(65, "\x01\x00\x00"s),
       "interface"},
      {"array of another length",
       Message(-65, enc::StructDescription("SignInfo", 65, {{"A", 66}})) +
           Message(-66, enc::ArrayDescription("A", 66, 2, 2)) + Message(65, "\x01\x01\x02\x00"s),
       "array length"},
      {"nesting past the limit", node + Message(65, deep), "nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Decode(c.blob);
    // Fatal, as the error text can only be read from a failed result; a blob that decodes
    // therefore ends the test and the later cases do not run.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
  // A type that refers to itself is allowed; only the depth of the value is limited.
  EXPECT_TRUE(Decode(node + Message(65, shallow)));
}

TEST(SignInfoCut, RangesMustLieWithinTheBody) {
  const std::string body = "0123456789";
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t offset, size;
    const char* want;  // nullptr: refused
  };
  // An empty range may start right at the end (10, 0) but not past it (11, 0). With {1, kMax}
  // offset plus size would overflow a signed sum; Cut compares the size with the 10 - 1 = 9 bytes
  // left instead.
  const Case cases[] = {
      {0, 10, "0123456789"}, {10, 0, ""},           {3, 2, "34"},
      {9, 2, nullptr},       {11, 0, nullptr},      {-1, 1, nullptr},
      {0, -1, nullptr},      {kMax, kMax, nullptr}, {1, kMax, nullptr},
  };
  for (const auto& c : cases) {
    auto r = Cut(body, {"s", c.offset, c.size});
    if (c.want) {
      EXPECT_EQ(r.value(), c.want) << c.offset << "+" << c.size;
    } else {
      EXPECT_FALSE(r) << c.offset << "+" << c.size;
    }
  }
}

TEST(SignInfoVerify, AcceptsOnlyASha256RsaSignerIssuedByATrustedCA) {
  const std::string data = kMachine + kMachine;
  const std::vector<std::string> ca = {Der("ca.crt")};
  const std::string good = Signed(data);

  // An authorisation whose body is the good one's, with other subjects.
  auto resubject = [&](std::optional<std::vector<enc::Subject>> subjects) {
    auto info = Decode(good);
    EXPECT_TRUE(info);
    return enc::Encode({std::move(subjects), info ? info->Body : ""});
  };
  auto info = Decode(good);
  ASSERT_TRUE(info);
  // Copies, so the cases can shift and shorten the ranges freely. Get returns nullptr for a
  // missing name, so this relies on good holding both subjects.
  const auto cert = *info->header->Subjects.Get("certificate");
  const auto sig = *info->header->Subjects.Get("signature");
  const std::int64_t body_size = static_cast<std::int64_t>(info->Body.size());

  struct Case {
    const char* what;
    std::vector<std::string> trusted;
    std::string blob;
    std::string data;
    const char* error;  // nullptr: accepted
  };
  // Where an entry expects text from a lower layer, it shows how far the check got: "outside the
  // body" comes from Cut and "decode authorisation" is the prefix Decode puts on its errors. The
  // range one byte too long ends at sig.Offset + body_size - sig.Offset + 1 = body_size + 1. Junk
  // and a non-CA certificate ahead of the right one must not stop the search for an issuer.
  const Case cases[] = {
      {"signed for this machine", ca, good, data, nullptr},
      {"with unknown fields", ca, Signed(data, "signer.key", "signer.crt", {200, true}), data,
       nullptr},
      {"an unparsable trusted certificate first",
       {"junk", Der("noca.crt"), Der("ca.crt")},
       good,
       data,
       nullptr},
      {"signed over the identifier once", ca, Signed(kMachine), data, "verif"},
      {"signed for another machine", ca, good, std::string(128, 'd'), "verif"},
      {"signer certificate signed with SHA-1", ca, Signed(data, "signer.key", "signer-sha1.crt"),
       data, "unsupported crypto algorithm"},
      {"signer key not RSA", ca, Signed(data, "ec-signer.key", "ec-signer.crt"), data,
       "no public key found"},
      {"issuer without the CA flag",
       {Der("noca.crt")},
       Signed(data, "signer.key", "noca-signer.crt"),
       data,
       "not a certificate authority"},
      {"issuer whose key may not sign certificates",
       {Der("nosign-ca.crt")},
       Signed(data, "signer.key", "nosign-ca-signer.crt"),
       data,
       "may not sign certificates"},
      {"signer not issued by the trusted CA", ca, Signed(data, "signer.key", "noca-signer.crt"),
       data, "signature check failed"},
      {"no trusted certificate parses", {"junk"}, good, data, "certificate"},
      {"no header", ca, resubject(std::nullopt), data, "invalid header"},
      {"no subjects", ca, resubject(std::vector<enc::Subject>{}), data, "invalid header"},
      {"no certificate subject", ca,
       resubject(std::vector<enc::Subject>{{"signature", sig.Offset, sig.Size}}), data,
       "no certificate found"},
      {"no signature subject", ca,
       resubject(std::vector<enc::Subject>{{"certificate", cert.Offset, cert.Size}}), data,
       "no signature found"},
      {"signature range one byte past the body", ca,
       resubject(std::vector<enc::Subject>{{"certificate", cert.Offset, cert.Size},
                                           {"signature", sig.Offset, body_size - sig.Offset + 1}}),
       data, "outside the body"},
      {"certificate range cut short", ca,
       resubject(std::vector<enc::Subject>{{"certificate", 0, cert.Size - 1},
                                           {"signature", sig.Offset, sig.Size}}),
       data, ""},
      {"truncated blob", ca, good.substr(0, good.size() - 1), data, "decode authorisation"},
      {"no trusted certificates", {}, good, data, "invalid arguments"},
      {"empty authorisation", ca, "", data, "invalid arguments"},
      {"empty data", ca, good, "", "invalid arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = VerifySignInfo(c.trusted, c.blob, c.data);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
}

// The server is given the identifier once, yet its authorisation must verify for the doubled
// identifier and fail for the single one.
TEST(SignInfoVerify, TheUnlockServersAuthorisationVerifiesForItsMachine) {
  auto blob = devcloud::UnlockAuthorisation(kMachine);
  EXPECT_TRUE(VerifySignInfo({Der("ca.crt")}, blob, kMachine + kMachine));
  EXPECT_FALSE(VerifySignInfo({Der("ca.crt")}, blob, kMachine));
}

}  // namespace
}  // namespace orrery::helper::signinfo
