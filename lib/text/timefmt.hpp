// Points in time with the zone offset they were written or taken in, and their text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::text {

// A moment plus the offset of the zone it is shown in. Reading RFC 3339 text keeps the text's
// offset, so a date shown to the user is the date the writer meant.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z, "no time"

  int64_t unix_seconds = kZeroUnix;
  int32_t nanos = 0;           // 0..999999999
  int32_t offset_seconds = 0;  // east of UTC

  bool IsZero() const { return unix_seconds == kZeroUnix && nanos == 0; }

  // The same moment shown in UTC, in the local zone (the offset in force at that moment), or at a
  // given offset.
  Time UTC() const;
  Time Local() const;
  Time In(int32_t offset_seconds) const;

  std::chrono::system_clock::time_point TimePoint() const;
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);  // local zone
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);             // local zone
  static Time Now();                                                    // local zone

  // Same moment (offsets may differ).
  bool Equal(const Time& o) const { return unix_seconds == o.unix_seconds && nanos == o.nanos; }
  bool Before(const Time& o) const {
    return unix_seconds < o.unix_seconds || (unix_seconds == o.unix_seconds && nanos < o.nanos);
  }
  // this - o.
  std::chrono::nanoseconds Sub(const Time& o) const;
  Time Add(std::chrono::nanoseconds d) const;

  // "2025-12-31T23:00:00+03:00"; "Z" for a zero offset.
  std::string Format() const { return FormatRFC3339(); }
  std::string FormatRFC3339() const;
  // With up to nine fraction digits, trailing zeros (and a bare '.') dropped: "2025-12-31T23:00:00.5Z".
  std::string FormatRFC3339Nano() const;
  // "31.12.2025".
  std::string DateDMY() const;
  // "23:00:00".
  std::string Clock() const;
  // "14:03:09 25.12.2025".
  std::string ClockDMY() const;
  // "2025-12-31 23:00:00".
  std::string DateTime() const;
  // "2025-03-01 12:00:00 +0000 UTC", with ".5" style fractions when not zero; the zone name is the
  // local zone's abbreviation when the offset is the local one, "UTC" for zero, else "+0300".
  std::string String() const;

  // RFC 3339: "2006-01-02T15:04:05" with an optional fraction (digits past nine are dropped), then
  // "Z" or "+hh:mm"/"-hh:mm". Errors name the text: parsing time "x" as RFC 3339: ....
  static Result<Time> Parse(std::string_view text);

  friend bool operator==(const Time&, const Time&) = default;
};

// Offset east of UTC of the local zone at `unix_seconds`, and its abbreviation.
int32_t LocalOffset(int64_t unix_seconds, std::string* abbreviation = nullptr);

}  // namespace kivo::text
