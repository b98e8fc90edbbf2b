#include "base/mask.h"

#include <array>

#include "base/json.h"
#include "base/text.h"

namespace orrery {

bool IsSecretName(std::string_view name) {
  // "sign_url": a pre-signed object URL grants access to its object.
  // "phone", "mobile", "mail": personal data of the account.
  static constexpr std::array<std::string_view, 18> kParts = {
      "token",     "session", "password", "passwd",     "pwd",    "secret",
      "key",       "code",    "captcha",  "credential", "cookie", "authorization",
      "signature", "halcyon", "sign_url", "phone",      "mobile", "mail"};
  const std::string lower = Lower(name);
  for (auto p : kParts) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Masks "name=value" pairs separated by '&' in s.
std::string MaskPairs(std::string_view s) {
  std::string out;
  bool first = true;
  for (const auto& pair : Split(s, "&")) {
    if (!first) out += '&';
    first = false;
    auto eq = pair.find('=');
    if (eq != std::string::npos && IsSecretName(std::string_view(pair).substr(0, eq))) {
      out += pair.substr(0, eq + 1);
      out += kMask;
    } else {
      out += pair;
    }
  }
  return out;
}

}  // namespace

std::string MaskUrl(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  auto frag = url.find('#', q);
  std::string out(url.substr(0, q + 1));
  out += MaskPairs(
      url.substr(q + 1, frag == std::string_view::npos ? std::string_view::npos : frag - q - 1));
  if (frag != std::string_view::npos) out += url.substr(frag);
  return out;
}

nlohmann::json MaskJson(nlohmann::json value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (IsSecretName(it.key()) && it.value().is_string()) {
        it.value() = kMask;
      } else {
        it.value() = MaskJson(std::move(it.value()));
      }
    }
  } else if (value.is_array()) {
    for (auto& e : value) e = MaskJson(std::move(e));
  }
  return value;
}

namespace {

// Masks the values of secret "name": value members in text that is not
// valid JSON (a body cut short, a prefix of a large body): a string value up
// to its closing quote or the end of the text, any other value up to the
// next delimiter.
std::string MaskJsonLike(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    // A quoted string: copy it, remembering its content.
    size_t j = i + 1;
    while (j < s.size() && s[j] != '"') j += (s[j] == '\\') ? 2 : 1;
    const size_t end = j < s.size() ? j + 1 : s.size();
    const std::string_view name = s.substr(i + 1, (j < s.size() ? j : s.size()) - i - 1);
    out.append(s.substr(i, end - i));
    i = end;
    size_t k = i;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\n' || s[k] == '\r')) ++k;
    if (k >= s.size() || s[k] != ':' || !IsSecretName(name)) continue;
    ++k;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\n' || s[k] == '\r')) ++k;
    out.append(s.substr(i, k - i));
    i = k;
    if (i < s.size() && s[i] == '"') {
      size_t v = i + 1;
      while (v < s.size() && s[v] != '"') v += (s[v] == '\\') ? 2 : 1;
      out += '"';
      out += kMask;
      if (v < s.size()) out += '"';
      i = v < s.size() ? v + 1 : s.size();
    } else if (i < s.size() && s[i] != '{' && s[i] != '[') {
      size_t v = i;
      while (v < s.size() && s[v] != ',' && s[v] != '}' && s[v] != ']' && s[v] != ' ' &&
             s[v] != '\n')
        ++v;
      out += kMask;
      i = v;
    }
  }
  return out;
}

}  // namespace

std::string MaskBody(std::string_view body) {
  // A document nested past the limit is masked as text: the walk below
  // recurses once per level.
  if (auto j = json::Parse(body)) {
    return MaskJson(std::move(*j)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return MaskPairs(MaskJsonLike(body));
}

std::string MaskHeader(std::string_view name, std::string_view value) {
  std::string out(name);
  out += ": ";
  if (IsSecretName(name))
    out += kMask;
  else
    out += value;
  return out;
}

}  // namespace orrery
