/*
 * Turns JSON text into nlohmann values or into a ResponseSt, with error texts that name the
 * offending character or the mistyped member. Both entry points drive one Decoder, which walks the
 * text once by moving a shared position. DecodeJSON hands the whole text to Value, while
 * DecodeResponse walks the outer object itself and calls Value, String or Number for each member.
 * Syntax errors stop the walk, type errors are kept until the end, and both come out through
 * TakeError. Each entry point must therefore finish with ExpectEnd and then HasTypeError before it
 * may return a value.
 */
#include "net/envelope.h"

#include "base/json.h"
#include "base/text.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace orrery::net {
namespace {

// Text of a byte in a syntax error, as the reference decoder quotes it.
std::string QuoteChar(unsigned char c) {
  // The two quote characters are handled before the switch: a single quote is escaped inside the
  // single quotes, a double quote is not.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  if (c < 0xa0) return fmt::format("'\\u{:04x}'", c);
  // The byte read as the code point of the same value.
  std::string s = "'";
  // Two-byte UTF-8 form of the code point: 0xe9 gives 0xC3 0xA9, so the message itself stays valid
  // UTF-8.
  s += static_cast<char>(0xC0 | (c >> 6));
  s += static_cast<char>(0x80 | (c & 0x3F));
  return s + "'";
}

// Made once on first use and kept for the life of the process. ParseDouble needs it because plain
// strtod follows the process locale, where the decimal separator may be a comma.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Writes one to four bytes by the size of cp; U+20AC becomes E2 82 AC. Surrogates are not checked
// for here and would give invalid UTF-8, so String replaces them with U+FFFD before it calls.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The value 0 to 15 of a hex digit in either case, or -1, which Hex4 turns into a syntax error.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds only A to Z; bytes outside ASCII must be equal as they stand.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A single-pass decoder. A syntax error ends decoding at once; a type or
// range error is remembered and reported only when the text is well-formed,
// as the reference decoder checks the syntax of the whole text first.
class Decoder {
 public:
  // The text is viewed, not copied, so it must outlive the decoder and any literal that Number
  // hands out.
  explicit Decoder(std::string_view s) : s_(s) {}

  bool AtEnd() {
    SkipSpace();
    return pos_ >= s_.size();
  }
  bool Failed() const { return syntax_.has_value(); }
  Error TakeError() {
    // A syntax error wins over a type error noted earlier in the same text.
    if (syntax_) return Error(*syntax_);
    return Error(type_error_.value_or("json: unknown decoding error"));
  }
  bool HasTypeError() const { return type_error_.has_value(); }

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Skips white space but does not consume the character, so afterwards pos_ stands on it. Scalar,
  // Number and String rely on that. At the end of the text the result is empty and compares
  // unequal to any character, so callers need no separate end check before they report an error.
  std::optional<char> Peek() {
    SkipSpace();
    if (pos_ >= s_.size()) return std::nullopt;
    return s_[pos_];
  }

  // Quotes the byte at pos_, so it must be called before stepping past the offending byte. The
  // first error stays. At the end of the text there is no byte to quote and the context is
  // dropped.
  void SyntaxError(std::string_view context) {
    if (syntax_) return;
    if (pos_ >= s_.size()) {
      syntax_ = "unexpected end of JSON input";
    } else {
      syntax_ = fmt::format("invalid character {} {}",
                            QuoteChar(static_cast<unsigned char>(s_[pos_])), context);
    }
  }
  void TypeError(std::string text) {
    // Only the first type error is kept; the caller goes on parsing, since a later syntax error
    // must still be found.
    if (!type_error_) type_error_ = std::move(text);
  }

  // Checks that nothing but white space follows the top-level value.
  bool ExpectEnd() {
    if (AtEnd()) return true;
    SyntaxError("after top-level value");
    return false;
  }

  // Any value. `where` names the destination in type errors; depth is the
  // nesting depth of the enclosing container. Containers are handled with an
  // explicit stack, so deep nesting costs heap, not call stack.
  bool Value(nlohmann::json* out, int depth, std::string_view where) {
    struct Frame {
      nlohmann::json v;
      bool obj;
      std::string key;
    };
    std::vector<Frame> stack;
    // The value completed last, a scalar or a closed container, on its way into the container
    // around it. For {"a":[1,2]} it is 1, then 2, then the array, then the object.
    nlohmann::json cur;
    // Reads `"key" :` of the innermost object.
    auto key = [&]() -> bool {
      if (Peek() != '"') {
        SyntaxError("looking for beginning of object key string");
        return false;
      }
      if (!String(&stack.back().key)) return false;
      if (Peek() != ':') {
        SyntaxError("after object key");
        return false;
      }
      ++pos_;
      return true;
    };
    while (true) {
      // A value starts here.
      auto c = Peek();
      if (!c) {
        SyntaxError("looking for beginning of value");
        return false;
      }
      if (*c == '{' || *c == '[') {
        // Counts the container about to open. With a limit of 10000 and depth 0, the 10001st level
        // fails as 0 + 10000 + 1. DecodeResponse passes depth 1 because its own object is already
        // open.
        if (depth + static_cast<int>(stack.size()) + 1 > json::kMaxDepth) {
          // Set directly, because the bracket itself is a valid character and SyntaxError would
          // call it invalid.
          syntax_ = json::kTooDeep;
          return false;
        }
        ++pos_;
        const bool obj = *c == '{';
        stack.push_back({obj ? nlohmann::json::object() : nlohmann::json::array(), obj, {}});
        // An empty container is closed here, the only place where a closing bracket may come
        // without a value before it. After a comma the loop wants a value or a key, so [1,] and
        // {"a":1,} are syntax errors.
        if (Peek() == (obj ? '}' : ']')) {
          ++pos_;
          cur = std::move(stack.back().v);
          stack.pop_back();
        } else {
          if (obj && !key()) return false;
          continue;
        }
      } else if (!Scalar(&cur, where)) {
        return false;
      }
      // cur is complete: hand it to its container, closing containers as
      // they end, until another value is due.
      while (true) {
        if (stack.empty()) {
          // out may be null when the caller needs only the syntax check and the move past the
          // value.
          if (out) *out = std::move(cur);
          return true;
        }
        // Fetched anew in each round, because pop_back below ends the life of the frame that f
        // refers to.
        Frame& f = stack.back();
        if (f.obj) {
          f.v[f.key] = std::move(cur);  // a repeated key replaces the earlier one
        } else {
          f.v.push_back(std::move(cur));
        }
        auto n = Peek();
        if (n == ',') {
          ++pos_;
          // Stores the next key in f.key, which may be overwritten now that the value of the
          // previous key is in place.
          if (f.obj && !key()) return false;
          break;
        }
        if (n == (f.obj ? '}' : ']')) {
          ++pos_;
          // The finished container becomes cur, and the next round hands it to its parent or
          // returns it.
          cur = std::move(f.v);
          stack.pop_back();
          continue;
        }
        SyntaxError(f.obj ? "after object key:value pair" : "after array element");
        return false;
      }
    }
  }

  // Expects pos_ to be on the first character of the value, as Peek leaves it; it does not check
  // for the end of the text itself.
  bool Scalar(nlohmann::json* out, std::string_view where) {
    const char c = s_[pos_];
    switch (c) {
      case '"': {
        std::string s;
        if (!String(&s)) return false;
        *out = std::move(s);
        return true;
      }
      case 't':
        return Literal("true", out, true);
      case 'f':
        return Literal("false", out, false);
      case 'n':
        return Literal("null", out, nullptr);
      default:
        break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::string_view lit;
      if (!Number(&lit)) return false;
      double v = ParseDouble(lit);
      // JSON has no spelling for infinity, so an infinite result means the literal is out of
      // range, as 1e400 is. Zero takes its place so that the rest of the text is still checked for
      // syntax.
      if (std::isinf(v)) {
        TypeError(
            fmt::format("json: cannot unmarshal number {} into {} of type float64", lit, where));
        v = 0;
      }
      *out = v;
      return true;
    }
    SyntaxError("looking for beginning of value");
    return false;
  }

  // Compares letter by letter so that the error names the first wrong one: trux fails at x with
  // "in literal true (expecting 'e')".
  bool Literal(std::string_view word, nlohmann::json* out, nlohmann::json value) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size() || s_[pos_] != word[i]) {
        if (i == 0) {
          SyntaxError("looking for beginning of value");
        } else {
          SyntaxError(fmt::format("in literal {} (expecting '{}')", word, word[i]));
        }
        return false;
      }
      ++pos_;
    }
    if (out) *out = std::move(value);
    return true;
  }

  // A number literal; *lit is its text.
  bool Number(std::string_view* lit) {
    size_t start = pos_;
    // Tests for the end of the text first, so it may be called at any position.
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') {
      ++pos_;
      if (!digit()) {
        SyntaxError("in numeric literal");
        return false;
      }
    }
    // No digit may follow a leading zero. In 01 the literal ends after 0, and the caller then
    // reports the 1 as an unexpected character.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) {
        SyntaxError("after decimal point in numeric literal");
        return false;
      }
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) {
        SyntaxError("in exponent of numeric literal");
        return false;
      }
      while (digit()) ++pos_;
    }
    *lit = s_.substr(start, pos_ - start);
    return true;
  }

  static double ParseDouble(std::string_view lit) {
    // strtod_l needs a terminating null, which a view into the middle of the text does not have.
    std::string z(lit);
    // Correctly rounded; out of range gives +-HUGE_VAL, underflow 0 or a
    // subnormal, both as the reference decoder does.
    return strtod_l(z.c_str(), nullptr, CLocale());
  }

  // Expects pos_ on the opening quote and leaves it after the closing one. The text is gathered in
  // a local string, so *out is untouched on failure.
  bool String(std::string* out) {
    ++pos_;  // opening quote
    std::string s;
    while (true) {
      if (pos_ >= s_.size()) {
        SyntaxError("in string literal");
        return false;
      }
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      // Raw control characters are not allowed in a string; a line feed has to be written as \n.
      if (c < 0x20) {
        SyntaxError("in string literal");
        return false;
      }
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) {
          SyntaxError("in string escape code");
          return false;
        }
        char e = s_[pos_];
        switch (e) {
          case '"':
            s += '"';
            ++pos_;
            continue;
          case '\\':
            s += '\\';
            ++pos_;
            continue;
          case '/':
            s += '/';
            ++pos_;
            continue;
          case 'b':
            s += '\b';
            ++pos_;
            continue;
          case 'f':
            s += '\f';
            ++pos_;
            continue;
          case 'n':
            s += '\n';
            ++pos_;
            continue;
          case 'r':
            s += '\r';
            ++pos_;
            continue;
          case 't':
            s += '\t';
            ++pos_;
            continue;
          case 'u':
            break;
          default:
            SyntaxError("in string escape code");
            return false;
        }
        ++pos_;
        int cp = Hex4();
        if (cp < 0) return false;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate pairs only with an escaped low surrogate that
          // follows at once; otherwise it stands for U+FFFD alone.
          size_t save = pos_;
          // Needs a backslash and a u directly after the first escape. If the four digits after
          // them are malformed, the whole text fails instead of falling back to U+FFFD.
          if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            pos_ += 2;
            int lo = Hex4();
            if (lo < 0) return false;
            if (lo >= 0xDC00 && lo < 0xE000) {
              AppendUtf8(s, 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) + (lo - 0xDC00));
              continue;
            }
            pos_ = save;
          }
          AppendUtf8(s, 0xFFFD);
          continue;
        }
        // A low surrogate that gets here had no high one before it.
        if (cp >= 0xDC00 && cp < 0xE000) cp = 0xFFFD;
        AppendUtf8(s, static_cast<char32_t>(cp));
        continue;
      }
      if (c < 0x80) {
        s += static_cast<char>(c);
        ++pos_;
        continue;
      }
      size_t n = Utf8SequenceLength(s_, pos_);
      if (n == 0) {
        AppendUtf8(s, 0xFFFD);
        // Moves on by a single byte, so every invalid byte gives its own U+FFFD and decoding
        // resumes at the next one.
        ++pos_;
      } else {
        s.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
    if (out) *out = std::move(s);
    return true;
  }

  // Reads exactly four hex digits and returns 0 to 0xffff, or -1 with the syntax error already set
  // and pos_ on the bad character.
  int Hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) {
        SyntaxError("in \\u hexadecimal character escape");
        return -1;
      }
      int h = HexVal(s_[pos_]);
      if (h < 0) {
        SyntaxError("in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
      ++pos_;
    }
    return v;
  }

  // Kind of the value that starts at the current position, as type errors
  // name it.
  std::string_view KindAhead() {
    // Judges by the first character alone, so a broken word such as trx still counts as bool;
    // decoding the value afterwards reports the syntax error.
    auto c = Peek();
    if (!c) return "value";
    switch (*c) {
      case '{':
        return "object";
      case '[':
        return "array";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "bool";
      case 'n':
        return "null";
      default:
        return (*c == '-' || (*c >= '0' && *c <= '9')) ? "number" : "value";
    }
  }

  void Advance() { ++pos_; }

 private:
  std::string_view s_;
  // The next unread byte, and also the one that a syntax error quotes.
  size_t pos_ = 0;
  // Set whenever a parsing method returns false, so callers can go straight to TakeError.
  std::optional<std::string> syntax_;
  std::optional<std::string> type_error_;
};

// Succeeds only when the whole literal is an integer that fits: 42 passes, while 1.0, 1e3 and
// 9223372036854775808 do not.
bool ParseInt64(std::string_view lit, std::int64_t* v) {
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), *v);
  return ec == std::errc() && p == lit.data() + lit.size();
}

enum class Field { kNone, kResult, kCode, kMsg, kData, kErr };

// Case is ignored in the second pass, so DATA finds kData; any other key gives kNone and its value
// is skipped.
Field MatchField(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {{"result", Field::kResult},
                                                                   {"code", Field::kCode},
                                                                   {"msg", Field::kMsg},
                                                                   {"data", Field::kData},
                                                                   {"err", Field::kErr}};
  for (auto [name, f] : kFields) {
    if (key == name) return f;
  }
  for (auto [name, f] : kFields) {
    if (EqualFoldAscii(key, name)) return f;
  }
  return Field::kNone;
}

}  // namespace

Result<nlohmann::json> DecodeJSON(std::string_view text) {
  Decoder d(text);
  nlohmann::json v;
  // The order matters: the text must be complete and well-formed before a stored type error
  // counts.
  if (!d.Value(&v, 0, "Go value") || !d.ExpectEnd() || d.HasTypeError()) return Fail(d.TakeError());
  return v;
}

Result<ResponseSt> DecodeResponse(std::string_view body, std::string_view type_name) {
  const auto dot = type_name.rfind('.');
  // Member errors use the name after the last dot: utils.ResponseSt gives "Go struct field
  // ResponseSt.code".
  const std::string sname(dot == std::string_view::npos ? type_name : type_name.substr(dot + 1));
  auto field_where = [&](std::string_view f) {
    return fmt::format("Go struct field {}.{}", sname, f);
  };

  Decoder d(body);
  ResponseSt r;
  auto c = d.Peek();
  if (c != '{') {
    // Anything but an object: null leaves the envelope at its zero value,
    // other kinds are type errors (after the syntax of the whole text).
    std::string kind(d.KindAhead());
    nlohmann::json v;
    if (!d.Value(&v, 0, "Go value") || !d.ExpectEnd()) return Fail(d.TakeError());
    if (v.is_null()) return r;
    d.TypeError(fmt::format("json: cannot unmarshal {} into Go value of type {}", kind, type_name));
    return Fail(d.TakeError());
  }
  d.Advance();
  bool first = true;
  while (true) {
    auto n = d.Peek();
    // A closing brace is accepted here only straight after the opening one, so a comma before it
    // is an error.
    if (first && n == '}') {
      d.Advance();
      break;
    }
    first = false;
    if (n != '"') {
      d.SyntaxError("looking for beginning of object key string");
      return Fail(d.TakeError());
    }
    std::string key;
    if (!d.String(&key)) return Fail(d.TakeError());
    if (d.Peek() != ':') {
      d.SyntaxError("after object key");
      return Fail(d.TakeError());
    }
    d.Advance();
    const Field field = MatchField(key);
    // Taken before the value is decoded, because decoding moves the position past it. It is needed
    // only for type errors.
    const std::string kind(d.KindAhead());
    // The first letter is enough, since Value fails on anything but null that starts with n.
    const bool is_null = d.Peek() == 'n';
    bool ok = true;
    switch (field) {
      case Field::kNone:
        ok = d.Value(nullptr, 1, "Go value");
        break;
      case Field::kData:
        ok = d.Value(&r.Data, 1, field_where("data"));
        break;
      case Field::kErr:
        ok = d.Value(&r.Err, 1, field_where("err"));
        break;
      case Field::kResult: {
        // Decoded into a temporary, so a value of the wrong kind or null leaves the member as it
        // was. With a repeated key, a later null therefore does not undo an earlier true.
        nlohmann::json v;
        ok = d.Value(&v, 1, field_where("result"));
        if (ok && v.is_boolean())
          r.Result = v.get<bool>();
        else if (ok && !is_null)
          d.TypeError(fmt::format("json: cannot unmarshal {} into {} of type bool", kind,
                                  field_where("result")));
        break;
      }
      case Field::kMsg: {
        nlohmann::json v;
        ok = d.Value(&v, 1, field_where("msg"));
        if (ok && v.is_string())
          r.Message = v.get<std::string>();
        else if (ok && !is_null)
          d.TypeError(fmt::format("json: cannot unmarshal {} into {} of type string", kind,
                                  field_where("msg")));
        break;
      }
      case Field::kCode: {
        // The code is read from its literal text, because Value would make it a double and round
        // integers beyond 2^53: 9007199254740993 would become 9007199254740992.
        if (kind == "number" && !is_null) {
          std::string_view lit;
          ok = d.Number(&lit);
          std::int64_t v = 0;
          if (ok && ParseInt64(lit, &v)) {
            r.Code = v;
          } else if (ok) {
            d.TypeError(fmt::format("json: cannot unmarshal number {} into {} of type int64", lit,
                                    field_where("code")));
          }
        } else {
          nlohmann::json v;
          ok = d.Value(&v, 1, field_where("code"));
          if (ok && !is_null)
            d.TypeError(fmt::format("json: cannot unmarshal {} into {} of type int64", kind,
                                    field_where("code")));
        }
        break;
      }
    }
    if (!ok) return Fail(d.TakeError());
    auto sep = d.Peek();
    if (sep == ',') {
      d.Advance();
      continue;
    }
    if (sep == '}') {
      d.Advance();
      break;
    }
    d.SyntaxError("after object key:value pair");
    return Fail(d.TakeError());
  }
  // Type errors noted in the loop count only now, and the partly filled envelope is then dropped.
  if (!d.ExpectEnd() || d.HasTypeError()) return Fail(d.TakeError());
  return r;
}

}  // namespace orrery::net
