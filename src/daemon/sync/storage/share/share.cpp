/*
 * Supports talking to a blob store over HTTP with strict parsers for numbers, dates and endpoints,
 * a one-shot Send, and streamed uploads. StartUpload joins the caller to a background task by a
 * socket pair: Writer::Write fills one end while the HTTP client pulls the body from the other.
 * The outcome travels back through an UploadResult, which hands it out once. Writer::Close ends
 * the body and then waits for that outcome, so an upload is known to have worked only after Close
 * succeeds.
 */
#include "sync/storage/share/share.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/gojson.h"
#include "runtime/workers.h"
#include "sync/storage/blob.h"
#include "sync/storage/s3.h"

namespace orrery::storage::share {

void UploadResult::Deliver(Result<> result) {
  {
    std::lock_guard lock(mu_);
    // Kept apart from result_, which is empty again after a take; otherwise a late second delivery
    // would pass for a new outcome.
    if (delivered_) return;
    delivered_ = true;
    result_ = std::move(result);
  }
  cv_.notify_all();
}

std::optional<Result<>> UploadResult::TryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(result_, std::nullopt);
}

// Blocks until the outcome arrives and removes it. Only one delivery is accepted, so a second take
// would wait for ever; Writer prevents that with received_.
Result<> UploadResult::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return result_.has_value(); });
  Result<> r = std::move(*result_);
  result_.reset();
  return r;
}

Result<UploadPipe> NewUploadPipe() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return Fail(fmt::format("upload pipe: {}", std::strerror(errno)));
  UploadPipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // One direction only.
  ::shutdown(p.read_end.Get(), SHUT_WR);
  ::shutdown(p.write_end.Get(), SHUT_RD);
  return p;
}

// Looks for an early outcome first, so that a request refused in mid-body is reported with its own
// error and not as a broken pipe. Success means the bytes were handed over, not that they are
// stored.
Result<std::size_t> Writer::Write(std::string_view bytes) {
  if (!received_) {
    if (auto r = result_->TryTake()) {
      received_ = true;
      if (!*r) err_ = r->error();
    }
  }
  if (err_) return Fail(*err_);
  if (!pipe_) return Fail("write on a closed upload");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The upload task may close its end first; MSG_NOSIGNAL turns that into an EPIPE error instead
    // of a SIGPIPE that could end the process.
    const ssize_t n = ::send(pipe_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write upload body: {}", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<> Writer::Close() {
  // The write end has to close before the wait: the task reads until the body ends, so waiting
  // first would leave both sides stuck.
  if (pipe_) {
    if (::close(pipe_.Release()) != 0 && errno != EINTR)
      return Fail(fmt::format("close upload body: {}", std::strerror(errno)));
  }
  if (!received_) {
    received_ = true;
    if (auto r = result_->Take(); !r) err_ = r.error();
  }
  if (err_) return Fail(*err_);
  return {};
}

std::size_t Reader::Read(char* buf, std::size_t n) {
  const std::size_t count = std::min(n, body_.size() - pos_);
  std::memcpy(buf, body_.data() + pos_, count);
  pos_ += count;
  return count;
}

std::string Reader::ReadAll() {
  std::string rest = body_.substr(pos_);
  pos_ = body_.size();
  return rest;
}

// from_chars takes a leading '-' but no '+', so one '+' is stripped: "+5" gives 5. "+-5" would
// then parse as -5 and needs its own refusal; trailing characters and overflow fail too.
Result<std::int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (text.starts_with('+') && digits.starts_with('-')))
    return Fail(fmt::format("invalid decimal number \"{}\"", text.substr(0, 32)));
  return v;
}

Result<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view t) {
  // "Mon, 02 Jan 2006 15:04:05 GMT": fixed width, 29 characters.
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto bad = [&] {
    return Fail(fmt::format("parsing time \"{}\" as an HTTP date", t.substr(0, 64)));
  };
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
      t[19] != ':' || t[22] != ':' || t.substr(25) != " GMT")
    return bad();
  // Signs are refused because from_chars would read "-5" as a complete two-character number; the
  // range test below therefore needs only upper bounds for the time.
  auto number = [&](std::size_t pos, std::size_t len, int* out) {
    auto [end, ec] = std::from_chars(t.data() + pos, t.data() + pos + len, *out);
    return ec == std::errc() && end == t.data() + pos + len && t[pos] != '-' && t[pos] != '+';
  };
  int day = 0, year = 0, hour = 0, min = 0, sec = 0;
  if (!number(5, 2, &day) || !number(12, 4, &year) || !number(17, 2, &hour) ||
      !number(20, 2, &min) || !number(23, 2, &sec))
    return bad();
  const auto wday = std::find(kDays.begin(), kDays.end(), t.substr(0, 3));
  const auto mon = std::find(kMonths.begin(), kMonths.end(), t.substr(8, 3));
  if (wday == kDays.end() || mon == kMonths.end()) return bad();
  const int month = static_cast<int>(mon - kMonths.begin()) + 1;
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || min > 59 || sec > 59) return bad();
  // The day name is checked for its form only, as HTTP dates are read
  // elsewhere.
  const std::chrono::sys_days days(ymd);
  return std::chrono::system_clock::time_point(days) + std::chrono::hours(hour) +
         std::chrono::minutes(min) + std::chrono::seconds(sec);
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

std::string EscapePath(std::string_view name) { return S3Escape(name, true); }

Result<net::HttpResponse> Send(const Context& ctx, net::HttpRequest req) {
  auto limit = ctx.RequestLimit(blob::kRequestCap);
  if (!limit) return Fail(limit.error());
  req.timeout = *limit;
  req.body_for_any_status = true;
  if (req.max_body == 0) req.max_body = blob::kMaxAnswerBytes;
  auto r = ObjectStoreClient().Do(req);
  // An expired context becomes the cause ErrDeadlineExceeded, so callers can tell it from other
  // transport failures.
  if (!r && ctx.Expired()) return Fail(Error::Wrap(r.error().Text(), ErrDeadlineExceeded));
  return r;
}

// Errors returned here arise before the request starts; later ones reach the caller through the
// Writer. The check runs in the upload task, so whatever it refers to must live until then.
Result<std::unique_ptr<Writer>> StartUpload(
    const Context& ctx, net::HttpRequest req,
    std::function<Result<>(const net::HttpResponse&)> check) {
  auto limit = ctx.RequestLimit(blob::kRequestCap);
  if (!limit) return Fail(limit.error());
  auto pipe = NewUploadPipe();
  if (!pipe) return Fail(pipe.error());
  auto result = std::make_shared<UploadResult>();
  auto read_end = std::make_shared<UniqueFd>(std::move(pipe->read_end));
  req.timeout = *limit;
  req.body_for_any_status = true;
  req.max_body = blob::kMaxAnswerBytes;
  // Holds the bare descriptor, which stays valid because the task resets read_end only after Do
  // has returned. A result of 0 means the writer closed its end: the body is complete.
  req.body_source = [fd = read_end->Get()](char* buf, std::size_t n) -> std::ptrdiff_t {
    for (;;) {
      const ssize_t got = ::recv(fd, buf, n, 0);
      if (got >= 0) return got;
      if (errno != EINTR) return -1;
    }
  };
  rt::Go("storage upload", [req = std::move(req), read_end, result, check = std::move(check),
                            deadline = ctx]() mutable {
    // Delivered however the task ends (a later delivery is ignored), so
    // the writer never waits for ever.
    struct Last {
      std::shared_ptr<UploadResult> result;
      ~Last() { result->Deliver(Fail("upload task ended without a result")); }
    } last{result};
    auto r = ObjectStoreClient().Do(req);
    // Whatever happened, the writer must not wait on a body nobody reads.
    read_end->Reset();
    if (!r) {
      Error e = r.error();
      if (deadline.Expired()) e = Error::Wrap(e.Text(), ErrDeadlineExceeded);
      result->Deliver(Fail(Error::Wrap("Http", e)));
      return;
    }
    result->Deliver(check(*r));
  });
  return std::make_unique<Writer>(std::move(pipe->write_end), std::move(result));
}

// The clamp keeps the conversion to clock ticks from overflowing: with nanosecond ticks,
// 9'000'000'000 seconds are 9.0e18, just under the 64-bit maximum of about 9.22e18.
std::chrono::system_clock::time_point FromUnixSeconds(std::int64_t seconds) {
  constexpr std::int64_t kLimit = 9'000'000'000LL;  // beyond the year 2255 either way
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(std::clamp(seconds, -kLimit, kLimit)));
}

}  // namespace orrery::storage::share
