// A point in time as the service writes it: RFC 3339 text whose zone offset is kept, so a date
// shown to the user is the date the service meant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::api {

struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix_seconds = kZeroUnix;
  int32_t nanos = 0;           // 0..999999999
  int32_t offset_seconds = 0;  // east of UTC

  bool IsZero() const { return unix_seconds == kZeroUnix && nanos == 0; }
  // RFC 3339 with the fraction's trailing zeros removed ("2025-12-31T23:00:00.5+03:00"); "Z" for
  // a zero offset.
  std::string Format() const;
  // The date in the time's own zone as "31.12.2025".
  std::string DateDMY() const;

  // RFC 3339 with optional fraction and "Z" or a numeric offset.
  static Result<Time> Parse(std::string_view text);

  friend bool operator==(const Time&, const Time&) = default;
};

}  // namespace kivo::api
