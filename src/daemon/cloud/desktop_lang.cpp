/*
 * Finds a translated name in two steps: Lang asks a process-wide map first and, on a miss, has
 * DecodeDeskTop scan the file and picks one entry from the result. The map is shared between
 * threads under g_cache_mu, held shared to read and exclusive to store, and not held while the
 * file is read. UpperFirst stands apart from both: it decodes one character, maps it through a
 * locale object of its own and encodes it again.
 */
#include "cloud/desktop_lang.h"

#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "base/text.h"

namespace orrery::cloud {
namespace {

std::shared_mutex g_cache_mu;
std::map<std::string, std::string>& Cache() {
  // Allocated once and not deleted, so no destructor runs for the map at process exit.
  static auto* cache = new std::map<std::string, std::string>();  // guarded by g_cache_mu
  return *cache;
}

// Decodes one UTF-8 character at the start of s; 0 bytes when invalid.
std::size_t DecodeRune(std::string_view s, char32_t& rune) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  // min is the smallest code point that needs len bytes; the check after the loop uses it to
  // refuse overlong forms. C1 81 decodes to 0x41, below 0x80, and so gives 0.
  char32_t min;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

void EncodeRune(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Unicode case mapping independent of the process's own locale.
locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Without C.UTF-8 on the system the C locale takes over, where only ASCII letters change case.
    return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

}  // namespace

std::map<std::string, std::string> DecodeDeskTop(const std::string& file_name) {
  std::map<std::string, std::string> values;
  std::ifstream in(file_name);
  if (!in.is_open()) {
    LOG_ERROR("os.Open fail err=open {}: {}\n", file_name, std::strerror(errno));
    return values;
  }
  std::string line;
  while (std::getline(in, line)) {
    // A last line without its line end is not part of the data.
    if (in.eof()) break;
    std::string_view t = Trim(line);
    if (!t.starts_with("GenericName[") && !t.starts_with("Name[")) continue;
    auto parts = Split(t, "=");
    if (parts.size() != 2) continue;
    values[parts[0]] = parts[1];
  }
  if (in.bad()) {
    LOG_ERROR("buf.ReadString fail err={},fileName={}", std::strerror(errno), file_name);
  }
  return values;
}

std::string Lang(const std::string& lang_path, const std::string& lang) {
  const std::string key = lang_path + "-" + lang;
  {
    std::shared_lock lock(g_cache_mu);
    auto it = Cache().find(key);
    if (it != Cache().end()) return it->second;
  }
  // No lock is held here, so two threads that miss together both read the file, and the later
  // store wins.
  auto values = DecodeDeskTop(lang_path);
  std::string value;
  if (auto it = values.find("GenericName[" + lang + "]"); it != values.end()) {
    value = it->second;
  } else if (auto it2 = values.find("Name[" + lang + "]"); it2 != values.end()) {
    value = it2->second;
  }
  if (!value.empty()) {
    std::unique_lock lock(g_cache_mu);
    Cache()[key] = value;
  }
  return value;
}

std::string UpperFirst(const std::string& text) {
  char32_t rune = 0;
  std::size_t len = DecodeRune(text, rune);
  if (len == 0) return text;
  std::string out;
  EncodeRune(static_cast<char32_t>(::towupper_l(static_cast<wint_t>(rune), Utf8Locale())), out);
  out.append(text, len);
  return out;
}

}  // namespace orrery::cloud
