// Wall-clock instants as the stored session record keeps them: RFC 3339 text
// with the zone offset and up to nine fractional digits, the unset time
// being 0001-01-01T00:00:00Z. An instant keeps the offset it was read with
// (or the local offset when taken from the clock), so it is written back
// the way it came.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orrery {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;
  static Time Now();
  // An instant given as Unix seconds and nanoseconds, shown in UTC.
  static Time FromUnix(std::int64_t sec, std::int32_t nsec = 0, std::int32_t offset_seconds = 0);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  std::int64_t UnixSeconds() const { return sec_; }
  std::int32_t Nanoseconds() const { return nsec_; }
  std::int32_t OffsetSeconds() const { return offset_; }
  Time AddNanoseconds(std::int64_t ns) const;

  // Instants compare by the moment they denote, whatever their offsets.
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }

  // "2006-01-02T15:04:05.999999999Z07:00" with trailing fractional zeros
  // dropped and "Z" for offset 0.
  std::string Format() const;
  // RFC 3339 date-time: 'T' between date and time, 1-9 fractional digits,
  // "Z" or ±hh:mm; day of month, hour, minute and second within range.
  static Result<Time> Parse(std::string_view text);

 private:
  static constexpr std::int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t sec_ = kZeroSec;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

// An HTTP date in the RFC 1123 form with the zone written as GMT
// ("Mon, 02 Jan 2006 15:04:05 GMT"); nothing else is accepted.
Result<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// A time given as Unix seconds; values beyond the clock's range (about ±292
// years around 1970) are held at its ends.
std::chrono::system_clock::time_point FromUnixSeconds(std::int64_t seconds);

}  // namespace orrery
