/*
 * Turns bytes into text and times into dates, on top of OpenSSL and the C time functions.
 * RandomHex and the hex digests share one lowercase hex writer, and both date writers share one
 * UTC formatter, so a change in either helper reaches all its callers. The secrets log is the only
 * state shared between calls, and a mutex serialises its writes.
 */
#include "util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace devcloud {
namespace {

std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first: 0x3f gives "3", then "f".
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

std::string Format(Clock::time_point t, const char* format) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  // UTC, because the callers' formats end in a literal Z or GMT.
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char for
  // bytes above 0x7f.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  return Hex(buf.data(), buf.size());
}

std::string IssueSecret(std::string s) {
  static std::mutex mu;
  const char* path = std::getenv("DEVCLOUD_SECRETS_LOG");
  if (path != nullptr && *path != '\0' && !s.empty()) {
    // Held from open to close, so lines from concurrent threads of this process cannot interleave.
    std::lock_guard lock(mu);
    if (std::FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", s.c_str());
      std::fclose(f);
    }
  }
  return s;
}

std::string Md5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return Hex(md, n);
}

std::string Sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

std::string Base64(std::string_view s) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 4 bytes need 8 + 1. The resize below drops the NUL.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  if (text.ends_with("==")) {
    pad = 2;
  } else if (text.ends_with("=")) {
    pad = 1;
  }
  // For "TWE=" n is 3 and pad is 1, which leaves the two bytes "Ma".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Rfc3339(Clock::time_point t) { return Format(t, "%Y-%m-%dT%H:%M:%SZ"); }

std::string HttpDate(Clock::time_point t) { return Format(t, "%a, %d %b %Y %H:%M:%S GMT"); }

std::optional<Clock::time_point> ParseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the local offset.
  return Clock::from_time_t(timegm(&tm));
}

}  // namespace devcloud
