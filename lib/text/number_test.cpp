/*
 * Pins the exact text FormatFloat and FormatFloatJSON produce, then checks that FormatFloat's text
 * parses back to the same double. A table pairs a value with its expected 'e', 'f', 'g' and JSON
 * strings, while infinities and NaN are checked apart from it. The second test compares numbers
 * instead of text, so it needs no expected digits.
 */
#include "lib/text/number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo::text {
namespace {

TEST(FormatFloat, ShortestForms) {
  struct Case {
    double v;
    std::string e, f, g, json;
  } cases[] = {
      {0, "0e+00", "0", "0", "0"},
      {-0.0, "-0e+00", "-0", "-0", "-0"},
      {1, "1e+00", "1", "1", "1"},
      {3.0, "3e+00", "3", "3", "3"},
      {1.5, "1.5e+00", "1.5", "1.5", "1.5"},
      {-2.25, "-2.25e+00", "-2.25", "-2.25", "-2.25"},
      {100000, "1e+05", "100000", "100000", "100000"},
      {123456.7, "1.234567e+05", "123456.7", "123456.7", "123456.7"},
      {1e6, "1e+06", "1000000", "1e+06", "1000000"},
      {1234567, "1.234567e+06", "1234567", "1.234567e+06", "1234567"},
      {0.0001, "1e-04", "0.0001", "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001", "1e-05", "0.00001"},
      {1e-7, "1e-07", "0.0000001", "1e-07", "1e-7"},
      {1.25e-10, "1.25e-10", "0.000000000125", "1.25e-10", "1.25e-10"},
      {1e21, "1e+21", "1000000000000000000000", "1e+21", "1e+21"},
      {0.1 + 0.2, "3.0000000000000004e-01", "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308", std::string("17976931348623157") + std::string(292, '0'),
       "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {5e-324, "5e-324", "0." + std::string(323, '0') + "5", "5e-324", "5e-324"},
  };
  // The rows straddle the points where the forms switch: 100000 stays plain under 'g' while 1e6
  // becomes "1e+06", and JSON takes an exponent at 1e21 and at 1e-7.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, 'e'), c.e) << c.v;
    EXPECT_EQ(FormatFloat(c.v, 'f'), c.f) << c.v;
    EXPECT_EQ(FormatFloat(c.v, 'g'), c.g) << c.v;
    EXPECT_EQ(FormatFloatJSON(c.v), c.json) << c.v;
  }
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity(), 'g'), "+Inf");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity(), 'g'), "-Inf");
  EXPECT_EQ(FormatFloat(std::nan(""), 'g'), "NaN");
  // JSON has no NaN literal, hence "null" where FormatFloat gives "NaN".
  EXPECT_EQ(FormatFloatJSON(std::nan("")), "null");
}

TEST(FormatFloat, ReadsBack) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already rounded to
  // 9007199254740992 and that value must come back.
  for (double v : {0.1, 2.0 / 3, 1e300, 123.456e-7, 9007199254740993.0, 4.35}) {
    for (char f : {'e', 'f', 'g'}) EXPECT_EQ(std::stod(FormatFloat(v, f)), v) << v << ' ' << f;
  }
}

}  // namespace
}  // namespace kivo::text
