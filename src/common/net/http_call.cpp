/*
 * Sends one HTTP request to a JSON service and returns the data part of its answer as JSON text,
 * or an error. HTTPCall encodes the body and builds the URL, then dealReqAndResp adds headers and
 * cookies, sends through the one shared client and decodes the envelope. Transport failures and
 * HTTP statuses other than 200 become coded errors, and a refusal inside the envelope is
 * translated by MapResultCode. URLs and bodies are masked by MaskUrl and BodyForLog before they
 * are logged.
 */
#include "net/http_call.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "base/gojson.h"
#include "base/log.h"
#include "base/mask.h"
#include "base/text.h"
#include "net/errno.h"

namespace orrery::net {
namespace {

// Most bytes of a masked body that one log line shows.
constexpr std::size_t kLogBodyBytes = 4096;
// Up to this size a body is masked as a whole; beyond it only its first kLogBodyBytes are looked
// at.
constexpr std::size_t kParseForLogBytes = 64 * 1024;

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  // Unsigned, because isalnum is undefined for negative values, which a plain char above 0x7f may
  // have.
  for (unsigned char c : m) {
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                 std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// Appends compact JSON to out. On failure out keeps what was written so far, so the caller must
// discard it, as EncodeBody does.
Result<> AppendBodyValue(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::number_integer:
      // Integers are written from their own type, so large ones keep every digit instead of
      // passing through a double.
      out += std::to_string(v.get<std::int64_t>());
      return {};
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return {};
    case T::number_float: {
      double d = v.get<double>();
      // JSON cannot express NaN or infinity, so one such number, however deeply nested, fails the
      // whole body.
      if (!std::isfinite(d))
        return Fail(fmt::format("json: unsupported value: {}", FormatValue(v)));
      out += gojson::Number(d);
      return {};
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto r = AppendBodyValue(out, e); !r) return r;
      }
      out += ']';
      return {};
    }
    case T::object: {
      // nlohmann's object map is ordered by the keys' bytes already.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        gojson::AppendString(out, it.key());
        out += ':';
        if (auto r = AppendBodyValue(out, it.value()); !r) return r;
      }
      out += '}';
      return {};
    }
    default:
      out += gojson::Marshal(v);
      return {};
  }
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: '+' is a blank, %XX a byte; a bad escape fails.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must be present: %41 gives 4 * 16 + 1 = 65, the letter A, while %4 at the end
      // fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = Unhex(s[i + 1]), l = Unhex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

HttpClient& CallClient() { return AccountClient(); }

}  // namespace

HttpClient& AccountClient() {
  // Never destroyed: background tasks may still be calling at process exit.
  static HttpClient* client = new HttpClient;
  return *client;
}

void SetOverallTimeout(std::chrono::milliseconds limit) {
  // The limit belongs to the shared client that HTTPCall uses, so it is not a setting for a single
  // call.
  AccountClient().SetOverallTimeout(limit);
}

// Works on bytes, so a character outside ASCII becomes several escapes: "a b&é" in UTF-8 gives
// a+b%26%C3%A9. QueryUnescape reverses it.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Plain text of a value for query parameters and error texts, not JSON: strings have no quotes, a
// list reads [1 2] and an object map[a:1 b:x].
std::string FormatValue(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return "<nil>";
    case T::boolean:
      return v.get<bool>() ? "true" : "false";
    case T::string:
      return v.get<std::string>();
    case T::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case T::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case T::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      char buf[64];
      // Without a precision to_chars writes the fewest digits that read back as the same double.
      // The scientific form comes first because its exponent decides which form is used.
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
      std::string sci(buf, r.ptr);
      const int exp = std::stoi(sci.substr(sci.find('e') + 1));
      // Shortest digits; exponent form below 1e-4 and from 1e+06 on.
      if (exp < -4 || exp >= 6) return sci;
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
    case T::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += FormatValue(e);
      }
      return out + "]";
    }
    case T::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + FormatValue(it.value());
      }
      return out + "]";
    }
    case T::binary:
      return "[]";
  }
  return {};
}

Result<std::string> EncodeBody(const AnyMap& body) {
  // Starts as an object, so an empty map is encoded as {} and not as null.
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : body) obj[k] = v;
  std::string out;
  if (auto r = AppendBodyValue(out, obj); !r) return Fail(r.error());
  return out;
}

// Checks the method and the URL before anything is sent. Without a query map the URL is returned
// unchanged. With one, even an empty one, the existing query is decoded, merged and written again
// in key order: b=2&a=1 with c=3 added becomes a=1&b=2&c=3.
Result<std::string> BuildURL(std::string_view method, std::string_view url,
                             const std::optional<AnyMap>& query) {
  if (!ValidMethod(method))
    return Fail(fmt::format("net/http: invalid method {}", gojson::Quote(method)));
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return Fail(fmt::format("parse {}: net/url: invalid control character in URL",
                              gojson::Quote(MaskUrl(url))));
    }
  }
  // The handle serves only to validate the URL; the result is put together from the original text.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Fail("cannot parse URLs");
  if (auto rc =
          curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Fail(fmt::format("parse {}: {}", gojson::Quote(MaskUrl(url)), curl_url_strerror(rc)));
  }
  if (!query) return std::string(url);

  std::string_view rest = url;
  std::string fragment;
  // The fragment is cut off first, so a question mark inside it is not taken for the start of a
  // query. It keeps its # and is put back at the end.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment = std::string(rest.substr(h));
    rest = rest.substr(0, h);
  }
  std::string_view base = rest, raw_query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    base = rest.substr(0, q);
    raw_query = rest.substr(q + 1);
  }
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& pair : Split(raw_query, "&")) {
    // Empty pairs and pairs with a semicolon are left out of the rebuilt query, as are those with
    // a bad escape below.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    auto eq = pair.find('=');
    auto k = QueryUnescape(std::string_view(pair).substr(0, eq));
    // A name without an equals sign gets an empty value, so flag is written back as flag=.
    auto v = QueryUnescape(eq == std::string::npos ? std::string_view()
                                                   : std::string_view(pair).substr(eq + 1));
    if (!k || !v) continue;
    values[*k].push_back(*v);
  }
  // Added after the values from the URL, not in their place: a=1 in the URL and a=2 in the map
  // give a=1&a=2.
  for (const auto& [k, v] : *query) values[k].push_back(FormatValue(v));
  std::string encoded;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!encoded.empty()) encoded += '&';
      encoded += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  std::string out(base);
  if (!encoded.empty()) out += "?" + encoded;
  return out + fragment;
}

// Names are compared in canonical form. An existing header keeps its place and gets the new value;
// a new one goes to the end.
void HeaderSet::Set(std::string_view name, std::string_view value) {
  std::string key = CanonicalHeaderKey(name);
  for (auto& [k, v] : items_) {
    if (k == key) {
      v = std::string(value);
      return;
    }
  }
  items_.emplace_back(std::move(key), std::string(value));
}

// All cookies share one Cookie header, joined as a=1; b=2. A name added twice appears twice.
void HeaderSet::AddCookie(std::string_view name, std::string_view value) {
  const std::string pair = CookiePair(name, value);
  for (auto& [k, v] : items_) {
    if (k == "Cookie") {
      v = v.empty() ? pair : v + "; " + pair;
      return;
    }
  }
  items_.emplace_back("Cookie", pair);
}

std::string HeaderSet::ForLog() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : items_) {
    if (!first) out += ' ';
    first = false;
    if (k == "Cookie") {
      // Each cookie is judged by its own name.
      std::string masked;
      for (const auto& c : Split(v, "; ")) {
        auto eq = c.find('=');
        if (!masked.empty()) masked += "; ";
        // The name and the equals sign stay readable; only the value is replaced.
        masked += (eq != std::string::npos && IsSecretName(c.substr(0, eq)))
                      ? c.substr(0, eq + 1) + kMask
                      : c;
      }
      out += k + ":[" + masked + "]";
    } else {
      out += k + ":[" + (IsSecretName(k) ? std::string(kMask) : v) + "]";
    }
  }
  return out + "]";
}

std::string BodyForLog(std::string_view body) {
  // A large body is not parsed for the log: its prefix is masked as text.
  std::string masked =
      body.size() <= kParseForLogBytes ? MaskBody(body) : MaskBody(body.substr(0, kLogBodyBytes));
  // The second condition matters for a large body: its masked prefix may fit the limit and must
  // still be marked as cut.
  if (masked.size() <= kLogBodyBytes && body.size() <= kParseForLogBytes) return masked;
  // The size given is that of the original body, so 100 KiB ends in "...(102400 bytes)".
  return fmt::format("{}...({} bytes)", masked.substr(0, kLogBodyBytes), body.size());
}

// Meant for an envelope whose Result is false. Codes 10016 and 10022 also pass on the server's
// data, which ErrorData can later turn into text. A code not listed gives an uncoded error with
// the server's message, for which errno_::ToCoded would use 7500.
Error MapResultCode(const ResponseSt& resp) {
  switch (resp.Code) {
    case 2004:
      return errno_::ErrRecordNotExist;
    case 9999:
    case 10004:
      return errno_::ErrNetworkFail;
    case 10000:
    case 10002:
    case 10005:
    case 10008:
    case 10009:
      return errno_::ErrParamInvalid;
    case 10001:
    case 10003:
      return errno_::ErrParamsFormat;
    case 10006:
      return errno_::ErrCodeCheck;
    case 10007:
      return errno_::ErrCaptchaTooFast;
    case 10011:
      return errno_::ErrNicknameIllegal;
    case 10016:
      return errno_::ErrPassword(resp.Data);
    case 10021:
      return errno_::ErrNicknameOncePerDay;
    case 10022:
      return errno_::ErrPhoneEmailExistWith(resp.Data);
    default:
      break;
  }
  LOG_DEBUG("parse response data error. code:[{}], msg:[{}]", resp.Code, resp.Message);
  return Error(resp.Message);
}

std::string ErrorData(const Error& e) {
  // An empty string stands both for an uncoded error and for a coded one without data.
  if (!e.IsCoded() || e.Data().is_null()) return {};
  return gojson::Marshal(e.Data());
}

Result<std::string> dealReqAndResp(HttpRequest request, const std::optional<StrMap>& headers,
                                   const std::optional<StrMap>& cookies) {
  HeaderSet set;
  // The default applies only when no header map was given; an empty map suppresses it.
  if (!headers && request.method == "POST") set.Set("Content-Type", "application/json");
  if (headers) {
    for (const auto& [k, v] : *headers) {
      // These two are sent twice, as a cookie under the name as the caller spelled it and as an
      // ordinary header.
      if (EqualFold(k, "token") || EqualFold(k, "X-OrreryID-SessionID")) set.AddCookie(k, v);
      set.Set(k, v);
    }
  }
  if (cookies) {
    for (const auto& [k, v] : *cookies) set.AddCookie(k, v);
  }
  // Must come after the last change to set, as the request gets its headers here.
  request.headers = set.Items();
  const std::string url_for_log = MaskUrl(request.url);

  auto sent = CallClient().Do(request);
  if (!sent) {
    LOG_ERROR("request request error {} return errno.ErrNetworkFail=errno.ErrNetworkFail",
              sent.error().Text());
    // The caller sees only the coded network error; the cause is in the log line above.
    return Fail(errno_::ErrNetworkFail);
  }
  HttpResponse& resp = *sent;
  // Any status but 200 fails without a look at the body, even 204. A 401 becomes 7502, so callers
  // can tell an expired login from a network error, 7506.
  if (resp.status != 200) {
    LOG_ERROR("http response code:[{}],url={}", resp.status, url_for_log);
    return Fail(resp.status == 401 ? errno_::ErrLoginExpired : errno_::ErrNetworkFail);
  }
  // The status was 200 but the body could not be read to its end, so it is not decoded.
  if (resp.read_error) {
    LOG_ERROR("read response body url:[{}],data:[{}],error:[{}]", url_for_log,
              BodyForLog(resp.body), resp.read_error->Text());
    return Fail(*resp.read_error);
  }
  auto env = DecodeResponse(resp.body, "utils.ResponseSt");
  // Asked once, so that masking the body for the debug lines costs nothing when they are off.
  const bool debug = log::Enabled(log::Level::kDebug);
  if (!env) {
    if (debug) {
      LOG_DEBUG("parse response body url:[{}],data:[{}],error:[{}]", url_for_log,
                BodyForLog(resp.body), env.error().Text());
    }
    return Fail(env.error());
  }
  if (debug)
    LOG_DEBUG("parse response body url:[{}],data:[{}]", url_for_log, BodyForLog(resp.body));
  if (env->Result) {
    // Success without data gives an empty string, not the text null. Code is not looked at when
    // Result is true.
    if (env->Data.is_null()) return std::string();
    return gojson::Marshal(env->Data);
  }
  LOG_ERROR("parse response body url:[{}],data:[{}]", url_for_log, BodyForLog(resp.body));
  return Fail(MapResultCode(*env));
}

Result<std::string> HTTPCall(std::string_view method, std::string_view url,
                             const std::optional<StrMap>& headers,
                             const std::optional<AnyMap>& query, const std::optional<AnyMap>& body,
                             const std::optional<StrMap>& cookies) {
  HttpRequest request;
  // Without a body map the request body stays empty, whereas an empty map sends {}. Encoding runs
  // before BuildURL, so its error is the one returned if both would fail.
  if (body) {
    auto encoded = EncodeBody(*body);
    if (!encoded) return Fail(encoded.error());
    request.body = std::move(*encoded);
  }
  auto built = BuildURL(method, url, query);
  if (!built) return Fail(built.error());
  request.method = std::string(method);
  request.url = std::move(*built);
  return dealReqAndResp(std::move(request), headers, cookies);
}

}  // namespace orrery::net
