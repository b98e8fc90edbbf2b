/*
 * Performs one blocking HTTP exchange per call of Do on a fresh libcurl easy handle, while the
 * connection, DNS and TLS session caches sit in a share object owned by the client. Do checks the
 * headers, turns the request into options, asks ProxyFor for the route, then lets libcurl call
 * OnHeader, OnBody and OnRead, which leave their findings in a Transfer on Do's stack. The flags
 * in that record, together with libcurl's return code, decide between a plain response, a response
 * with read_error and an error result.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/gojson.h"
#include "base/mask.h"
#include "base/text.h"

namespace orrery::net {
namespace {

// Must run before other libcurl calls, so the HttpClient constructor calls it before it creates
// the share. The once_flag keeps clients built on several threads from initialising libcurl twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Copies one URL component out and frees libcurl's own string. A component that is absent or
// cannot be read comes back empty.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return {};
  std::string s(p);
  curl_free(p);
  return s;
}

// Setting bit 0x20 folds upper case onto lower case, so 'A' (0x41) tests as 'a' (0x61).
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating NUL of its string, so a zero byte has to be excluded
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A variable that is set but empty counts as unset, so an empty upper-case one still lets the
// lower-case one apply.
std::string GetenvAny(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

// An IP address in network byte order, 4 or 16 bytes; empty when text is
// not an address.
std::string ParseIp(std::string_view text) {
  // Square brackets are optional, so both "::1" and "[::1]" parse. The copy also gives inet_pton
  // the terminated string it needs.
  std::string t(text);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) {
    // An IPv4-mapped IPv6 address compares as its IPv4 address.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0)
      return std::string(reinterpret_cast<char*>(buf + 12), 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return {};
}

bool IsLoopback(const std::string& ip) {
  if (ip.size() == 4) return static_cast<unsigned char>(ip[0]) == 127;
  if (ip.size() == 16) {
    for (int i = 0; i < 15; ++i) {
      if (ip[i] != 0) return false;
    }
    return ip[15] == 1;
  }
  return false;
}

bool CidrContains(std::string_view cidr, const std::string& ip) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos || ip.empty()) return false;
  std::string net = ParseIp(cidr.substr(0, slash));
  if (net.empty() || net.size() != ip.size()) return false;
  int bits = 0;
  auto bits_text = cidr.substr(slash + 1);
  if (bits_text.empty()) return false;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
    // Checked after each digit, so a long run of digits cannot overflow bits.
    if (bits > 128) return false;
  }
  if (bits > static_cast<int>(net.size()) * 8) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((net[byte] >> bit) & 1) != ((ip[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Whether host:port is listed in a NO_PROXY value.
bool NoProxyMatches(const std::string& no_proxy, const std::string& host, const std::string& port) {
  // Empty for a host name. Names are not resolved here, so address and CIDR entries match only
  // URLs that spell out an address.
  const std::string ip = ParseIp(host);
  for (const auto& raw : Split(no_proxy, ",")) {
    std::string entry = Lower(Trim(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (CidrContains(entry, ip)) return true;
      continue;
    }
    // A bare address is tried before looking for a port, because the colons of an IPv6 address
    // would otherwise be taken for port separators. An address entry that does not match is
    // finished here and is never compared as a domain suffix.
    if (std::string e_ip = ParseIp(entry); !e_ip.empty()) {
      if (e_ip == ip) return true;
      continue;
    }
    // host, host:port, [v6]:port
    std::string phost = entry, pport;
    if (auto close = entry.rfind(']'); entry.front() == '[' && close != std::string::npos) {
      phost = entry.substr(0, close + 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') pport = entry.substr(close + 2);
      if (std::string e_ip = ParseIp(phost); !e_ip.empty()) {
        if (e_ip == ip && (pport.empty() || pport == port)) return true;
        continue;
      }
    } else if (auto colon = entry.rfind(':');
               colon != std::string::npos && entry.find(':') == colon) {
      phost = entry.substr(0, colon);
      pport = entry.substr(colon + 1);
      if (std::string e_ip = ParseIp(phost); !e_ip.empty()) {
        if (e_ip == ip && (pport.empty() || pport == port)) return true;
        continue;
      }
    }
    if (phost.empty()) continue;
    // Reduces the pattern to a suffix with a leading dot. "example.com" becomes ".example.com" and
    // also matches the bare host; ".example.com" and "*.example.com" match names below it only.
    // The dot keeps "badexample.com" from matching.
    if (phost.starts_with("*.")) phost = phost.substr(1);
    const bool match_host = phost.front() != '.';
    if (match_host) phost = "." + phost;
    const std::string h = Lower(host);
    if (h.ends_with(phost) || (match_host && h == phost.substr(1))) {
      if (pport.empty() || pport == port) return true;
    }
  }
  return false;
}

// What the callbacks tell Do about one exchange. libcurl reports any callback that stops a
// transfer as a failure, so the flags keep the actual reason.
struct Transfer {
  const HttpRequest* request;
  CURL* easy = nullptr;
  std::string body;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headers_done = false;
  bool stopped = false;  // ended on purpose after the headers
  bool too_large = false;
  bool sink_refused = false;
  std::size_t max_body = kMaxBodyBytes;
};

// Called by libcurl once per header line, including the status line and the blank line that ends
// the block. Returning anything but len aborts the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 1xx or on a proxy hop): its own headers only.
    t->headers.clear();
  } else if (auto colon = line.find(':');
             colon != std::string_view::npos && colon > 0 && line[0] != ' ' && line[0] != '\t') {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t'))
      value.remove_suffix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // A 1xx answer also ends with a blank line, but the final answer is still to come, so
    // headers_done stays false for it.
    if (code >= 200) {
      t->status = code;
      t->headers_done = true;
      if (code != 200 && !t->request->body_for_any_status) {
        t->stopped = true;
        return 0;  // the caller does not read this body
      }
    }
  }
  return len;
}

// Receives the body in pieces. With a sink, nothing is stored and max_body is not consulted;
// otherwise a piece that would take the body past max_body is refused whole, while a body of
// exactly max_body bytes is accepted.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->request->body_sink) {
    if (!t->request->body_sink(std::string_view(data, len))) {
      t->sink_refused = true;
      return 0;
    }
    return len;
  }
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// user points at the request's own body_source, so the request must stay alive until Do returns.
// Zero ends the upload; a negative count becomes libcurl's abort code.
size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  const auto* source = static_cast<const std::function<std::ptrdiff_t(char*, std::size_t)>*>(user);
  const std::ptrdiff_t got = (*source)(buffer, size * n);
  if (got < 0) return CURL_READFUNC_ABORT;
  return static_cast<size_t>(got);
}

bool HasHeader(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (Lower(k) == Lower(name)) return true;
  }
  return false;
}

}  // namespace

// Holds one mutex per kind of shared data, so work on DNS entries does not wait for TLS sessions.
// libcurl gets this object's address as callback data, so it must not move; the client keeps it on
// the heap.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }

  Shared() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Runs before the mutexes are destroyed, since libcurl may lock during cleanup. Easy handles
  // still using the share must be gone by then, so the client has to outlive its running Do calls.
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

HttpClient::HttpClient() {
  GlobalInit();
  shared_ = std::make_unique<Shared>();
  proxy_.http = GetenvAny("HTTP_PROXY", "http_proxy");
  proxy_.https = GetenvAny("HTTPS_PROXY", "https_proxy");
  proxy_.no_proxy = GetenvAny("NO_PROXY", "no_proxy");
}

HttpClient::~HttpClient() = default;

std::string HttpClient::ProxyFor(std::string_view url) const {
  UrlPtr u(curl_url());
  // A URL that libcurl cannot parse, such as one without a scheme, yields no proxy.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return {};
  const std::string scheme = Lower(UrlPart(u.get(), CURLUPART_SCHEME));
  std::string proxy = scheme == "https"  ? proxy_.https
                      : scheme == "http" ? proxy_.http
                                         : std::string();
  if (proxy.empty()) return {};
  std::string host = UrlPart(u.get(), CURLUPART_HOST);
  const std::string port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (Lower(host) == "localhost" || Lower(host).ends_with(".localhost") ||
      IsLoopback(ParseIp(host)))
    return {};
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (NoProxyMatches(proxy_.no_proxy, host, port)) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) const {
  // Errors carry the URL through MaskUrl, never as given.
  auto fail = [&](std::string_view what) {
    return Fail(fmt::format("{} \"{}\": {}", request.method, MaskUrl(request.url), what));
  };
  if (shared_->share == nullptr) return fail("HTTP client unavailable");
  for (const auto& [k, v] : request.headers) {
    if (!ValidHeaderName(k))
      return fail(fmt::format("invalid header field name {}", gojson::Quote(k)));
    // Checked before any line is built: a line break in a value would start another header line.
    if (!ValidHeaderValue(v))
      return fail(fmt::format("invalid header field value for {}", gojson::Quote(k)));
    if (request.aws_sigv4 && v.empty())
      return fail(fmt::format("empty header {} in a signed request", gojson::Quote(k)));
  }
  EasyPtr easy(curl_easy_init());
  if (!easy) return fail("cannot create a transfer");
  CURL* c = easy.get();

  Transfer t;
  t.request = &request;
  t.easy = c;
  if (request.max_body > 0) t.max_body = request.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    if (curl_slist* n = curl_slist_append(list, line.c_str())) list = n;
  };
  for (const auto& [k, v] : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  // libcurl adds its own Content-Type to bodies and an Expect header to
  // large ones; neither is part of the request the caller built.
  if (!request.aws_sigv4) {
    if (!HasHeader(request, "Content-Type")) add("Content-Type:");
    if (!HasHeader(request, "Expect")) add("Expect:");
  }
  // Without a known length the body needs chunked framing, unless the caller has already chosen a
  // Transfer-Encoding.
  if (request.body_source && request.body_source_length < 0 &&
      !HasHeader(request, "Transfer-Encoding"))
    add("Transfer-Encoding: chunked");
  // libcurl does not copy the list, so it has to live until the transfer is over; this also frees
  // it on every return below.
  SlistPtr headers(list);

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  // A positive request limit replaces the client's, even when it is longer: 10000 against a client
  // limit of 3000 gives 10000. Zero falls back to the client's limit, so a request cannot switch
  // that off.
  const long long overall =
      request.timeout.count() > 0 ? request.timeout.count() : overall_ms_.load();
  if (overall > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(overall));
  if (request.low_speed.bytes_per_second > 0 && request.low_speed.period.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed.bytes_per_second);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(request.low_speed.period.count()));
  }
  if (request.url_as_is) curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (request.aws_sigv4) {
    // libcurl takes the signing keys from the user name and password options.
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, request.aws_sigv4->provider.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, request.aws_sigv4->access_key.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.aws_sigv4->secret_key.c_str());
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  const std::string proxy = ProxyFor(request.url);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" disables curl's own environment lookup
  // OnHeader would otherwise be handed the header lines of a proxy's CONNECT answer as well.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (request.body_source) {
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &request.body_source);
    const bool known = request.body_source_length >= 0;
    const auto length = static_cast<curl_off_t>(request.body_source_length);
    if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      if (known) curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, length);
    } else {
      if (known) curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, length);
      // UPLOAD makes the request a PUT that reads from OnRead; any other method keeps that
      // behaviour and only has its name replaced, so a PATCH streams like a PUT.
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      if (request.method != "PUT")
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // PUT and POST always announce their length, an empty body included.
    if (request.method == "POST" || request.method == "PUT" || !request.body.empty()) {
      // The size is given explicitly because the body may hold zero bytes. POSTFIELDS keeps only
      // the pointer, so request.body must not change during the transfer.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    // POSTFIELDS turns the request into a POST, so other methods put their own name back,
    // including a GET with a body. A DELETE without a body skips POSTFIELDS and changes only the
    // name.
    if (request.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(c);
  // When OnHeader stops the transfer on purpose, rc is a write error, yet the answer is complete
  // as far as the caller asked for it.
  if (rc == CURLE_OK || t.stopped) {
    HttpResponse r;
    if (!t.headers_done) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
    r.status = t.status;
    r.body = std::move(t.body);
    r.headers = std::move(t.headers);
    return r;
  }
  const std::string what = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // The status is already known, so a failure from here on is reported beside it, with the body
  // bytes received so far. The flags are tested first because libcurl's text for a refused write
  // would not name the cause.
  if (t.headers_done) {
    HttpResponse r;
    r.status = t.status;
    r.body = std::move(t.body);
    r.headers = std::move(t.headers);
    r.read_error = t.too_large
                       ? Error(fmt::format("response body larger than {} bytes", t.max_body))
                   : t.sink_refused ? Error("response body refused by its receiver")
                                    : Error(fmt::format("reading response body: {}", what));
    return r;
  }
  return fail(what);
}

std::string HttpResponse::Header(std::string_view name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return {};
}

// Only the received names are lowered, so an upper-case letter in prefix matches nothing. With
// "x-amz-meta-", the header "X-Amz-Meta-Owner" is stored under "owner"; a name equal to the prefix
// is left out, and emplace keeps the first of repeated names.
std::map<std::string, std::string> HttpResponse::HeadersAfter(std::string_view prefix) const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : headers) {
    const std::string lower = Lower(k);
    if (lower.size() > prefix.size() && lower.starts_with(prefix))
      out.emplace(lower.substr(prefix.size()), v);
  }
  return out;
}

bool HttpResponse::HasHeader(std::string_view name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return true;
  }
  return false;
}

// Turns "x-aMZ-date" into "X-Amz-Date".
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    // Any character other than a hyphen clears the flag, digits included, so "x-1a" becomes
    // "X-1a".
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Rejects control characters except tab. Bytes from 0x80 up pass, and so does an empty value.
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Line breaks in the name become hyphens. Quotes are dropped from the value before the outer pair
// is added, so the value "a b;c" under the name "id" gives id="a bc".
std::string CookiePair(std::string_view name, std::string_view value) {
  std::string out;
  for (char c : name) out += (c == '\n' || c == '\r') ? '-' : c;
  out += '=';
  std::string v;
  for (unsigned char c : value) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\') v += static_cast<char>(c);
  }
  if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
  return out + v;
}

}  // namespace orrery::net
