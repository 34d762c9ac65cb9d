/*
 * Turns the distance between two moments into a phrase by looking it up in a table of magnitudes.
 * Time supplies the clock, the labels and the default table; CustomRelTime makes the difference
 * non-negative, picks the label by order, finds the row and expands its format. The search takes
 * the first row whose threshold is above the difference, so a table must be sorted by ascending
 * threshold.
 */
#include "pkg/timeext/timeext.hpp"

#include <limits>

#include <fmt/format.h>

namespace kivo::timeext {
namespace {

using namespace std::chrono;

// a - b in nanoseconds, saturated to the range of the type.
nanoseconds Diff(Moment a, Moment b) {
  auto x = duration_cast<nanoseconds>(a.time_since_epoch()).count();
  auto y = duration_cast<nanoseconds>(b.time_since_epoch()).count();
  int64_t d;
  // On overflow the true sign is still known from comparing the operands, and it selects the end
  // of the range.
  if (__builtin_sub_overflow(x, y, &d)) {
    d = x > y ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return nanoseconds(d);
}

}  // namespace

const std::vector<RelTimeMagnitude>& DefaultMagnitudes() {
  constexpr nanoseconds kDay = hours(24);
  constexpr nanoseconds kWeek = 7 * kDay;
  constexpr nanoseconds kMonth = 30 * kDay;
  // Twelve 30-day months, so 359 days is still "11 months" and 360 days starts "1 year".
  constexpr nanoseconds kYear = 12 * kMonth;
  // Thresholds are exclusive: 90 s passes the one-minute row and stops at the two-minute one, "1
  // minute".
  static const std::vector<RelTimeMagnitude> table = {
      {seconds(1), "now", seconds(1)},
      {seconds(2), "1 second %s", nanoseconds(1)},
      {minutes(1), "%d seconds %s", seconds(1)},
      {minutes(2), "1 minute %s", nanoseconds(1)},
      {hours(1), "%d minutes %s", minutes(1)},
      {hours(2), "1 hour %s", nanoseconds(1)},
      {kDay, "%d hours %s", hours(1)},
      {2 * kDay, "1 day %s", nanoseconds(1)},
      {kWeek, "%d days %s", kDay},
      {2 * kWeek, "1 week %s", nanoseconds(1)},
      {kMonth, "%d weeks %s", kWeek},
      {2 * kMonth, "1 month %s", nanoseconds(1)},
      {kYear, "%d months %s", kMonth},
      {18 * kMonth, "1 year %s", nanoseconds(1)},
      {2 * kYear, "2 years %s", nanoseconds(1)},
      {37 * kYear, "%d years %s", kYear},
      {nanoseconds::max(), "a long while %s", nanoseconds(1)},
  };
  return table;
}

std::string CustomRelTime(Moment a, Moment b, std::string_view a_label, std::string_view b_label,
                          const std::vector<RelTimeMagnitude>& table) {
  // Without this return, size() - 1 below would wrap around.
  if (table.empty()) return "";
  std::string_view label = a_label;
  nanoseconds diff = Diff(b, a);
  if (a > b) {
    label = b_label;
    // Subtracted afresh, not negated: a difference saturated to the minimum has no positive
    // counterpart.
    diff = Diff(a, b);
  }
  size_t row = 0;
  while (row < table.size() && !(table[row].threshold > diff)) row++;
  // Reached by a difference saturated to nanoseconds::max(), which is not below even the last
  // default threshold.
  if (row >= table.size()) row = table.size() - 1;
  const RelTimeMagnitude& m = table[row];
  // The row's verbs take their arguments in the order they appear: %s the label, %d the count.
  std::string out;
  const std::string& f = m.format;
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] != '%' || i + 1 == f.size()) {
      out += f[i];
      continue;
    }
    char verb = f[++i];
    if (verb == 's') out += label;
    else if (verb == 'd') out += fmt::format("{}", m.divisor.count() == 0 ? 0 : diff / m.divisor);
    else if (verb == '%') out += '%';
    else {
      // An unknown verb is copied through with its percent sign.
      out += '%';
      out += verb;
    }
  }
  return out;
}

std::string Time(Moment t) {
  return CustomRelTime(t, system_clock::now(), "ago", "from now", DefaultMagnitudes());
}

std::string Time(const text::Time& t) { return Time(t.TimePoint()); }

}  // namespace kivo::timeext
