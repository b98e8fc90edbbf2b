/*
 * Scans strings byte by byte to validate, trim, split, parse and percent-code them. One UTF-8
 * decoder underlies validation, repair and Unicode trimming; its callers take a length of 0 as "no
 * valid sequence here" and decide themselves whether to stop, replace or keep the byte. Plain
 * trimming and field splitting use a single-byte test instead. Functions that return a string_view
 * hand back a window into the caller's buffer, so that buffer must outlive the result. The number
 * and endpoint parsers report bad input through Result.
 */
#include "base/text.h"

#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "base/gojson.h"

namespace orrery {
namespace {
// The cast matters: isspace is undefined for negative values, which a signed char holds for bytes
// from 0x80 up.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
}  // namespace

// Requires i < s.size(), since the lead byte is read before any length check. *cp is written only
// on success.
size_t Utf8SequenceLength(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  char32_t v;
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Rejects values the lead byte alone cannot rule out: E0 80 80 passes the continuation checks
  // but yields v = 0, below the three-byte minimum of 0x800.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  if (cp) *cp = v;
  return n;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character that ends s, 0 when s does not end in one.
size_t TrailingSpaceLength(std::string_view s) {
  // Tries ever longer suffixes until one is exactly a single sequence. For E3 80 80 (U+3000),
  // lengths 1 and 2 start on a continuation byte and give 0, then length 3 matches.
  for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    char32_t cp = 0;
    if (Utf8SequenceLength(s, s.size() - len, &cp) == len) return IsUnicodeSpace(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  for (;;) {
    char32_t cp = 0;
    const size_t n = s.empty() ? 0 : Utf8SequenceLength(s, 0, &cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (const size_t n = TrailingSpaceLength(s)) s.remove_suffix(n);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at start every time without advancing, so the text is returned
  // whole.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so decoding resumes at the very next one; a text ending in the
      // cut-off pair E2 82 gets two replacement characters.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<std::int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto bad = [&] {
    return Fail("invalid decimal number \"" + std::string(text.substr(0, 32)) + "\"");
  };
  if (digits.empty()) return bad();
  // Accumulated as a negative value so that the smallest int64 fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    const int d = c - '0';
    // Tests before multiplying, so v * 10 - d cannot overflow. At v = -922337203685477580 the
    // digit 8 still passes and gives kMin, while 9 raises the bound to -922337203685477579 and
    // fails.
    if (v < (kMin + d) / 10) return bad();
    v = v * 10 - d;
  }
  if (!negative) {
    // kMin has no positive counterpart, so 9223372036854775808 without a minus sign is refused
    // here.
    if (v == kMin) return bad();
    v = -v;
  }
  return v;
}

Result<Endpoint> ParseEndpoint(std::string_view endpoint) {
  Endpoint e{"https", std::string(endpoint)};
  if (auto sep = endpoint.find("://"); sep != std::string_view::npos) {
    e.Scheme = std::string(endpoint.substr(0, sep));
    e.Host = std::string(endpoint.substr(sep + 3));
  }
  if (e.Scheme != "https" && e.Scheme != "http")
    return Fail(fmt::format("endpoint scheme {} is not http or https", gojson::Quote(e.Scheme)));
  if (e.Host.ends_with('/')) e.Host.pop_back();
  if (e.Host.empty()) return Fail("endpoint has no host");
  if (e.Host.find_first_of("/?#@ ") != std::string::npos)
    return Fail(fmt::format("endpoint {} is not scheme://host[:port]", gojson::Quote(endpoint)));
  return e;
}

std::string PercentEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that both kHex indexes stay within 0 to 15: 0xC3 gives 12 and 3, written as
  // "%C3".
  for (const unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside s, so "%4" at the end is copied as text. After a failed match
    // only the "%" is consumed, which lets "%zz%41" still decode its second part to "%zzA".
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace orrery
