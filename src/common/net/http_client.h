// The HTTP client of a call layer (libcurl). One instance per call layer and
// process, shared by every thread:
//   - establishing a connection may take at most 5 seconds; the whole
//     exchange has no limit unless SetOverallTimeout sets one (the helper
//     sets 3 seconds at start-up);
//   - proxies come from the environment as desktop programs read them:
//     HTTPS_PROXY/https_proxy for https URLs, HTTP_PROXY/http_proxy for http
//     URLs (the upper-case name wins; HTTP_PROXY is ignored inside a CGI
//     request, where it is attacker-controlled), NO_PROXY/no_proxy lists
//     hosts, domains (".example.com" or "example.com" with its subdomains),
//     IP addresses and CIDR ranges, each optionally with ":port", or "*";
//     loopback hosts (loopback addresses, "localhost" and the names below
//     it, which libcurl resolves to loopback itself) never go through a
//     proxy. The variables are read when
//     the client is created;
//   - TLS peers are always verified; only http and https are spoken;
//     redirects are not followed (a 3xx is an answer like any other, so
//     tokens never travel to a host the caller did not name);
//   - connections, DNS answers and TLS sessions are shared between threads
//     and reused;
//   - an answer body larger than kMaxBodyBytes (or the request's own
//     max_body) is not read further and is reported as a read error;
//   - a request may carry its own time limit and ask libcurl to sign it
//     with AWS Signature V4 (object stores); such a request is sent with
//     exactly the headers given, since libcurl signs every header line;
//   - transfers of files stream: a request body from a source of known or
//     unknown length, an answer body into a sink, with an optional abort
//     when the transfer stays slower than a floor for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orrery::net {

inline constexpr std::size_t kMaxBodyBytes = 16u * 1024 * 1024;
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, in this order (names already in their wire form).
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  // By default the body of an answer whose status is not 200 is not read:
  // the exchange ends with the status line and headers. Set this to read
  // the body whatever the status.
  bool body_for_any_status = false;
  // Limit for this exchange; zero takes the client's overall limit.
  std::chrono::milliseconds timeout{0};
  // Largest answer body read; zero takes kMaxBodyBytes.
  std::size_t max_body = 0;
  // Signing by libcurl (CURLOPT_AWS_SIGV4). libcurl 7.88 signs every header
  // line it is given, removal lines included, so a signed request gets no
  // implicit "Content-Type:"/"Expect:" lines and may not carry a header with
  // an empty value. It adds neither x-amz-content-sha256 nor the session
  // token: the caller sends both.
  struct AwsSigV4 {
    std::string provider;  // "aws:amz:REGION:SERVICE"
    std::string access_key;
    std::string secret_key;
  };
  std::optional<AwsSigV4> aws_sigv4 = std::nullopt;
  // A body of unknown length, streamed: called for the next bytes into
  // (buffer, capacity); returns the count, 0 at the end of the body, or a
  // negative value to abandon the request. Sent with chunked transfer
  // encoding; body is then ignored. Runs on the thread of Do.
  std::function<std::ptrdiff_t(char*, std::size_t)> body_source = nullptr;
  // The exact length of body_source's body: sent with Content-Length instead
  // of chunked encoding. Negative: unknown.
  std::int64_t body_source_length = -1;
  // The answer body goes here as it arrives instead of into the response's
  // body (no size cap applies; the sink decides). Returning false abandons
  // the exchange, which then reports a read error. Runs on the thread of Do.
  std::function<bool(std::string_view)> body_sink = nullptr;
  // The exchange is abandoned when fewer than bytes_per_second move for
  // `period` on end. A zero field turns the check off.
  struct LowSpeed {
    long bytes_per_second = 0;
    std::chrono::seconds period{0};
  };
  LowSpeed low_speed = {};
  // Sends the URL's path exactly as given ("." and ".." segments kept), as
  // a pre-signed URL must be.
  bool url_as_is = false;
};

struct HttpResponse {
  long status = 0;
  std::string body = {};
  // Header lines of the final answer as received, in order (names as the
  // server wrote them).
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Set when the status and headers arrived but reading the body failed
  // (connection lost, body cut short, body too large, time limit).
  std::optional<Error> read_error;

  // First value of the header name (any case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The headers whose names begin with prefix (lower case), by the rest of
  // their name in lower case; the first value of a name counts.
  std::map<std::string, std::string> HeadersAfter(std::string_view prefix) const;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // An error result means no answer arrived (transport failure, invalid
  // request); any received status is a response.
  Result<HttpResponse> Do(const HttpRequest& request) const;

  // Limit for the whole exchange of each later request; zero means none.
  void SetOverallTimeout(std::chrono::milliseconds limit) { overall_ms_.store(limit.count()); }
  std::chrono::milliseconds OverallTimeout() const {
    return std::chrono::milliseconds(overall_ms_.load());
  }

  // The proxy URL a request to url would use, empty for a direct
  // connection.
  std::string ProxyFor(std::string_view url) const;

 private:
  struct Shared;
  struct ProxyEnv {
    std::string http, https, no_proxy;
  };
  std::unique_ptr<Shared> shared_;
  ProxyEnv proxy_;
  std::atomic<long long> overall_ms_{0};
};

// Canonical form of a header name: the first letter and every letter after
// a hyphen upper-case, the rest lower-case. A name holding a byte that may
// not appear in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether name may be sent as a header name, value as a header value.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

// "name=value" as a Cookie header carries it: bytes that may not appear in a
// cookie value are dropped, and a value with a blank or comma is quoted.
std::string CookiePair(std::string_view name, std::string_view value);

}  // namespace orrery::net
