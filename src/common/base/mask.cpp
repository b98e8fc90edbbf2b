#include "base/mask.h"

#include <array>

#include "base/text.h"

namespace orrery {

bool IsSecretName(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kParts = {
      "token",  "session", "password", "passwd", "pwd",    "secret",     "key",
      "code",   "captcha", "credential", "cookie", "authorization", "signature", "halcyon"};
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
  out += MaskPairs(url.substr(q + 1, frag == std::string_view::npos ? std::string_view::npos : frag - q - 1));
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

std::string MaskBody(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_discarded()) return MaskJson(std::move(j)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return MaskPairs(body);
}

std::string MaskHeader(std::string_view name, std::string_view value) {
  std::string out(name);
  out += ": ";
  if (IsSecretName(name)) out += kMask;
  else out += value;
  return out;
}

}  // namespace orrery
