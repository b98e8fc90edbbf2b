/*
 * Converts between instants and their text forms. An instant is held as Unix seconds plus a
 * nanosecond part from 0 to 999999999, with the zone offset kept beside it for display; the
 * functions that build or shift one restore that range by floor division, also before 1970.
 * Formatting adds the offset to get local fields, and parsing subtracts it again, so the two
 * mirror each other. HTTP dates and raw Unix seconds bypass this type and become system_clock time
 * points directly.
 */
#include "base/time.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

namespace orrery {
namespace {

using namespace std::chrono;

// Rounds toward negative infinity, where plain division rounds toward zero: FloorDiv(-1, 86400) is
// -1, not 0, so a second before 1970 falls on the previous day. b must not be 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Reads exactly n digits and leaves out unchanged on failure. Callers pass n up to 9, which keeps
// the value within an int.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

Error BadTime(std::string_view text, std::string_view why) {
  return Error(fmt::format("parsing time \"{}\": {}", text, why));
}

}  // namespace

Time Time::Now() {
  const auto now = system_clock::now();
  const auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  // Flooring keeps the remainder non-negative: a clock reading of -1 ns becomes second -1 with
  // 999999999 ns.
  const std::int64_t sec = FloorDiv(ns, 1'000'000'000);
  const auto nsec = static_cast<std::int32_t>(ns - sec * 1'000'000'000);
  const time_t t = static_cast<time_t>(sec);
  struct tm local {};
  localtime_r(&t, &local);
  return FromUnix(sec, nsec, static_cast<std::int32_t>(local.tm_gmtoff));
}

// Accepts nsec outside one second, negative included, and carries the excess into sec.
// offset_seconds does not move the instant; sec is already UTC.
Time Time::FromUnix(std::int64_t sec, std::int32_t nsec, std::int32_t offset_seconds) {
  Time t;
  t.sec_ = sec + FloorDiv(nsec, 1'000'000'000);
  t.nsec_ = static_cast<std::int32_t>(nsec - FloorDiv(nsec, 1'000'000'000) * 1'000'000'000);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::AddNanoseconds(std::int64_t ns) const {
  // Only the sub-second part of ns is added here, so total stays between -999999999 and 1999999998
  // and cannot overflow. Adding -1 to a whole second gives total -1, which borrows one second and
  // leaves 999999999.
  const std::int64_t total = static_cast<std::int64_t>(nsec_) + ns % 1'000'000'000;
  Time t = *this;
  t.sec_ = sec_ + ns / 1'000'000'000 + FloorDiv(total, 1'000'000'000);
  t.nsec_ = static_cast<std::int32_t>(total - FloorDiv(total, 1'000'000'000) * 1'000'000'000);
  return t;
}

std::string Time::Format() const {
  const std::int64_t local = sec_ + offset_;
  const std::int64_t day_count = FloorDiv(local, 86400);
  const std::int64_t secs = local - day_count * 86400;
  const year_month_day ymd{sys_days{std::chrono::days{day_count}}};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                  secs / 60 % 60, secs % 60);
  if (nsec_ != 0) {
    // Padding to nine digits first keeps the leading zeros that carry the place value: 1500000 ns
    // becomes "001500000" and, once stripped, ".0015".
    std::string frac = fmt::format("{:09}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
    const int off = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> Time::Parse(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must come before the fixed-position reads after it. Twenty is the 19
  // characters of date and time plus at least one for the zone.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return Fail(BadTime(s, "not an RFC 3339 date-time"));
  }
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (month < 1 || month > 12) return Fail(BadTime(s, "month out of range"));
  // With the month already known to be good, ok() fails here on the day alone, taking month length
  // and leap years into account: 30 February is refused.
  if (!ymd.ok()) return Fail(BadTime(s, "day out of range"));
  if (hour > 23) return Fail(BadTime(s, "hour out of range"));
  if (minute > 59) return Fail(BadTime(s, "minute out of range"));
  if (second > 59) return Fail(BadTime(s, "second out of range"));

  std::size_t pos = 19;
  std::int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t n = 0;
    ++pos;
    while (pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') ++n;
    if (n == 0 || n > 9) return Fail(BadTime(s, "fractional second must have 1 to 9 digits"));
    int frac = 0;
    Digits(s, pos, n, frac);
    // Scales the digits read to nanoseconds: ".25" has n = 2 and frac = 25, and seven
    // multiplications by ten make it 250000000.
    for (std::size_t i = n; i < 9; ++i) frac *= 10;
    nsec = frac;
    pos += n;
  }

  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    // The colon's position is checked against the end before it is read, so a zone cut short, such
    // as "+02", is reported instead of read past.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return Fail(BadTime(s, "bad zone offset"));
    }
    if (oh > 23 || om > 59) return Fail(BadTime(s, "zone offset out of range"));
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(BadTime(s, "missing zone offset"));
  }
  if (pos != s.size()) return Fail(BadTime(s, "extra text after the time"));

  const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  const std::int64_t local = day_count * 86400 + hour * 3600 + minute * 60 + second;
  // The fields are local time, so the offset comes off to reach UTC: 12:00:00+02:00 is stored as
  // 10:00:00 with offset 7200.
  return FromUnix(local - offset, nsec, offset);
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
  // Demands that all len characters are digits. from_chars stops quietly at the first other
  // character, hence the end check, and it accepts a leading minus, hence the sign check.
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
  // The table index counts from 0 and chrono months from 1, so "Jan" at index 0 becomes 1.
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

std::chrono::system_clock::time_point FromUnixSeconds(std::int64_t seconds) {
  constexpr std::int64_t kLimit = 9'000'000'000LL;  // beyond the year 2255 either way
  // Clamped while still in seconds, because the conversion to finer clock ticks is where a large
  // value would overflow; 64-bit nanoseconds reach only about 9.22 billion seconds.
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(std::clamp(seconds, -kLimit, kLimit)));
}

}  // namespace orrery
