/*
 * Turns a decoded JSON tree into one compact text form, so that equal values give equal bytes.
 * Marshal walks the tree through AppendValue, which recurses into arrays and objects, appends to a
 * single output string and hands strings and keys to AppendString and numbers to Number. The
 * recursion is as deep as the value is nested, so the caller has to bound the nesting beforehand.
 * No state is kept between calls.
 */
#include "base/gojson.h"

#include "base/text.h"

#include <charconv>
#include <cmath>
#include <map>

namespace orrery::gojson {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendValue(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      // Integers pass through double as well, so 9007199254740993 comes out as 9007199254740992,
      // just as if it had been decoded as a double.
      out += Number(static_cast<double>(v.get<std::int64_t>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += Number(static_cast<double>(v.get<std::uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      out += Number(v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      // Sorted by the key's bytes, whatever order the value was built in.
      std::map<std::string_view, const nlohmann::json*> sorted;
      // The map holds views and pointers into v, which stays unchanged for the whole walk, so no
      // key or value is copied.
      for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace(it.key(), &it.value());
      out += '{';
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += ',';
        first = false;
        AppendString(out, k);
        out += ':';
        AppendValue(out, *e);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = Utf8SequenceLength(s, i, &cp);
    // Only one byte is skipped after a bad one, so a valid character right behind it is still read
    // from its own start.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

std::string Number(double v) {
  if (!std::isfinite(v)) return "null";
  // The shortest digits that read back as v, then laid out: plain decimal
  // for 1e-6 <= |v| < 1e21, otherwise with an exponent. The plain form pads
  // with zeros rather than printing the double's exact integer digits
  // (1.2345678901234568e20 is "123456789012345680000").
  char buf[64];
  // The longest shortest-form text, such as -1.7976931348623157e+308, has 24 characters, so the
  // buffer cannot run out and res.ec needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s(sci);
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    size_t n = s.size();
    // Positive exponents need no such step, since they start at 21 here.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  std::string digits;
  bool negative = false;
  for (char c : sci.substr(0, e)) {
    if (c == '-')
      negative = true;
    else if (c != '.')
      digits += c;
  }
  std::string out = negative ? "-" : "";
  // Zero keeps its sign: -0.0 gives "-0".
  if (v == 0) return out + "0";
  if (exp >= 0) {
    // The exponent fixes the digits before the point. 100 is "1e+02": one digit, int_len 3, two
    // zeros added. 12345678.9 has exponent 7, so its point goes after eight digits.
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    // -1.25e-05 has exponent -5, so four zeros go before "125", giving -0.0000125.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

std::string Marshal(const nlohmann::json& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

}  // namespace orrery::gojson
