/*
 * Checks FormatDuration and ParseDuration against tables of exact results, then against each
 * other. The tables include both ends of the int64_t nanosecond range, where sign handling and
 * overflow checks matter. Error cases compare the whole message, so a change of wording in the
 * parser fails here too.
 */
#include "lib/text/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kivo::text {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The row with 1h + 1ns shows that zeros between the point and a digit stay, while trailing zeros
// go. The last two rows are the ends of the range, whose magnitudes differ by one.
TEST(FormatDuration, WritesLargestUnitFirst) {
  struct Case {
    nanoseconds in;
    std::string out;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1100ns, "1.1\xC2\xB5s"},
      {250us, "250\xC2\xB5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {300ms, "300ms"},
      {500ms, "500ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {15s, "15s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {62500ms, "1m2.5s"},
      {125s, "2m5s"},
      {5min, "5m0s"},
      {15min, "15m0s"},
      {10min + 500ms, "10m0.5s"},
      {1h, "1h0m0s"},
      {1h + 2min, "1h2m0s"},
      {90min, "1h30m0s"},
      {25h + 1min, "25h1m0s"},
      {720h, "720h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // The raw count in the message identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.out) << c.in.count();
}

// In "1.0000000001s" the fraction is 1 with a scale of 10^10, so it is worth 0.1 ns and is cut to
// 0. "-9223372036854775808ns" is accepted although the same number without the sign is not.
TEST(ParseDuration, AcceptsTheNotation) {
  struct Case {
    std::string in;
    nanoseconds out;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"300ms", 300ms},
      {"1.5s", 1500ms},
      {"2.5s", 2500ms},
      {"1.5m", 90s},
      {"1.5h", 90min},
      {"1h30m", 90min},
      {"1m30s", 90s},
      {"5m0s", 5min},
      {"1h0m0s", 1h},
      {"90m", 90min},
      {"336h", 336h},
      {"720h", 720h},
      {"-1.5h", -90min},
      {"+5s", 5s},
      {"1ns", 1ns},
      {"7us", 7us},
      {"7\xC2\xB5s", 7us},  // U+00B5 micro sign
      {"7\xCE\xBCs", 7us},  // U+03BC Greek mu
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.0000000001s", 1s},  // digits below a nanosecond are dropped
      {"2h45m3.25s", 2h + 45min + 3250ms},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // Stops the test before got is dereferenced without a value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.out.count()) << c.in;
  }
}

// Messages quote the whole input even when a later part is at fault, as in "1h5". The large values
// fail at different points: the twenty nines while digits are read, "3000000h" when multiplied by
// its unit, and "9223372036854775808ns" at the final check for positive values.
TEST(ParseDuration, RejectsWithTheReason) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
      {"1sx", "time: unknown unit \"sx\" in duration \"1sx\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"99999999999999999999ns", "time: invalid duration \"99999999999999999999ns\""},
      {"1h\n", "time: unknown unit \"h\\n\" in duration \"1h\\n\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().text(), c.error) << c.in;
  }
}

// Exact equality is fair because the fractions FormatDuration writes never go below a nanosecond.
// 3723456789012 becomes "1h2m3.456789012s", and its fraction is worth 456789012 times exactly 1 ns
// when read back.
TEST(ParseDuration, ReadsBackWhatFormatWrites) {
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1'000}, int64_t{1'234'567}, int64_t{61'000'000'000},
                    int64_t{3'723'456'789'012}, int64_t{-42'000'000}}) {
    auto text = FormatDuration(nanoseconds(n));
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->count(), n) << text;
  }
}

}  // namespace
}  // namespace kivo::text
