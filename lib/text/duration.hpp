// Duration text: "1h0m0s", "5m0s", "1m30s", "1.5s", "250ms", "0s" and the parser for that notation.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::text {

// Largest unit first with no spaces: hours and minutes as whole numbers, seconds with as many
// decimals as needed ("1h2m3.5s"); below one second in ms, µs or ns ("1.5ms", "250µs", "12ns");
// zero is "0s"; negative values get a leading '-'.
std::string FormatDuration(std::chrono::nanoseconds d);

// An optionally signed sequence of decimal numbers, each with an optional fraction and a unit
// among ns, us, µs, ms, s, m, h ("300ms", "-1.5h", "2h45m"); a plain "0" is zero. A missing unit,
// an unknown unit or a value beyond the 64-bit nanosecond range is an error
// ("time: invalid duration \"x\"", "time: missing unit in duration \"1\"",
// "time: unknown unit \"d\" in duration \"1d\"").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace kivo::text
