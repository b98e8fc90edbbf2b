/*
 * Computes MD5 and SHA-256 through OpenSSL and converts bytes to and from hexadecimal and Base64.
 * In-memory digests all pass through Digest, which yields raw bytes that HexEncode turns into
 * text. Files take a separate path that feeds OpenSSL piece by piece, so memory use does not grow
 * with file size. Nothing is shared between calls except constant tables.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace orrery {
namespace {

// The position of a character is its 6-bit value: the encoder indexes this string and the decoder
// searches it, so the order must not change.
constexpr const char* kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns an empty string when OpenSSL fails, which callers can tell from a digest because a real
// one is never empty.
std::string Digest(std::string_view data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Lets unique_ptr free the context on every return path of MD5FdHex, including read errors.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string MD5(std::string_view data) { return Digest(data, EVP_md5()); }
std::string SHA256(std::string_view data) { return Digest(data, EVP_sha256()); }
std::string MD5Hex(std::string_view data) { return HexEncode(MD5(data)); }
std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256(data)); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned loop variable matters: a negative char would give a negative index. Byte 0xAF
  // splits into 10 and 15 and becomes "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> MD5FileHex(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail("open " + path + ": " + std::strerror(errno));
  return MD5FdHex(fd.Get(), path);
}

Result<std::string> MD5FdHex(int fd, const std::string& what) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    return Fail("md5: cannot initialise");
  char buf[65536];
  for (off_t at = 0;;) {
    // pread takes its own position, so the descriptor's offset is neither used nor moved. The
    // descriptor must be seekable; a pipe fails here.
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      // An interrupted read is repeated at the same position, as at has not advanced.
      if (errno == EINTR) continue;
      return Fail("read " + what + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    at += n;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return Fail("md5: cannot finish");
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 input bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit values. "Man" is 0x4D616E,
    // giving 19, 22, 5 and 46, which is "TWFu".
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left, and the missing ones count as zero bits. "M" becomes "TQ==" and
  // "Ma" becomes "TWE=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Standard alphabet with padding; line breaks are ignored.
  std::string in;
  for (char c : text) {
    if (c != '\r' && c != '\n') in += c;
  }
  // An empty input passes and decodes to an empty string. Positions in the later errors count
  // characters after line breaks were removed.
  if (in.size() % 4 != 0) return Fail("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = in[i + j];
      unsigned d = 0;
      if (c == '=') {
        // Padding may stand only in the last two places of the last group.
        if (i + 4 != in.size() || j < 2)
          return Fail(fmt::format("illegal base64 data at input byte {}", i + j));
        ++pad;
      } else {
        // Once padding has begun, only more padding may follow, so "TQ=A" fails at byte 3.
        if (pad) return Fail(fmt::format("illegal base64 data at input byte {}", i + j));
        // The search is limited to 64 characters, so a zero byte in the input cannot match the
        // string's terminator.
        const char* p = std::char_traits<char>::find(kAlphabet, 64, c);
        if (!p) return Fail(fmt::format("illegal base64 data at input byte {}", i + j));
        d = static_cast<unsigned>(p - kAlphabet);
      }
      v = (v << 6) | d;
    }
    // Each padding character removes one output byte: "TQ==" gives v = 0x4D0000 with pad 2, and
    // only "M" is written.
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace orrery
