// Relative times in words: "30 seconds ago", "3 days from now".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text/timefmt.hpp"

namespace kivo::timeext {

// One row of a magnitude table: differences below `threshold` use `format`, whose "%s" takes the
// label and whose "%d" takes the difference divided by `divisor` (whole units, towards zero).
struct RelTimeMagnitude {
  std::chrono::nanoseconds threshold;
  std::string format;
  std::chrono::nanoseconds divisor;
};

// The 17-row table of Time (day 24 h, week 7 days, month 30 days, year 360 days).
const std::vector<RelTimeMagnitude>& DefaultMagnitudes();

using Moment = std::chrono::system_clock::time_point;

// The difference b - a labelled `a_label` (a before or at b) or a - b labelled `b_label` (a after
// b), written with the first row whose threshold is above it (else the last row).
std::string CustomRelTime(Moment a, Moment b, std::string_view a_label, std::string_view b_label,
                          const std::vector<RelTimeMagnitude>& table);

// `t` relative to now: past moments end in "ago", future ones in "from now".
std::string Time(Moment t);
std::string Time(const text::Time& t);

}  // namespace kivo::timeext
