/*
 * Checks that a Time survives the trip from RFC 3339 text to fields and back, that malformed text
 * fails with an exact message, and that the display forms and arithmetic agree on the moment. The
 * table-driven tests parse each row, stop at a wrong parse outcome and otherwise compare results,
 * printing the input on failure. Every test runs on a fixture that pins the process-wide TZ
 * variable and then restores it, because the local-zone conversions and zone names depend on it.
 */
#include "lib/text/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace kivo::text {
namespace {

using namespace std::chrono_literals;

// Runs the tests in a fixed local zone (UTC+3, "MSK") without needing zone files.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // replaces the variable. The optional keeps an unset TZ distinct from an empty one.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "MSK-3", 1);
    ::tzset();
  }
  void TearDown() override {
    // A variable that was unset must be removed again, since an empty TZ selects UTC rather than
    // the system's default zone.
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(TimeTest, ParseKeepsTheOffset) {
  struct Case {
    std::string in;
    // Seconds in UTC, so the written offset is subtracted from the wall clock: 23:00 at -05:30 is
    // 19800 seconds later than 23:00Z.
    int64_t unix;
    int32_t nanos, offset;
    std::string rfc3339, nano, dmy;
  } cases[] = {
      {"2025-12-31T23:00:00Z", 1767222000, 0, 0, "2025-12-31T23:00:00Z", "2025-12-31T23:00:00Z", "31.12.2025"},
      // In its own zone this is still the 31st, though in UTC it is the 30th.
      {"2025-12-31T01:30:00+03:00", 1767133800, 0, 10800, "2025-12-31T01:30:00+03:00",
       "2025-12-31T01:30:00+03:00", "31.12.2025"},
      {"2025-12-31T23:00:00.5-05:30", 1767222000 + 19800, 500'000'000, -19800, "2025-12-31T23:00:00-05:30",
       "2025-12-31T23:00:00.5-05:30", "31.12.2025"},
      {"2026-10-22T08:53:17.123456789Z", 1792659197, 123456789, 0, "2026-10-22T08:53:17Z",
       "2026-10-22T08:53:17.123456789Z", "22.10.2026"},
      {"2026-10-22T08:53:17.1234567891234Z", 1792659197, 123456789, 0, "2026-10-22T08:53:17Z",
       "2026-10-22T08:53:17.123456789Z", "22.10.2026"},
      {"2026-10-22T08:53:17.000000001Z", 1792659197, 1, 0, "2026-10-22T08:53:17Z", "2026-10-22T08:53:17.000000001Z",
       "22.10.2026"},
      {"2024-02-29T00:00:00+00:00", 1709164800, 0, 0, "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", "29.02.2024"},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "01.01.0001"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    // Has to be fatal, as the lines below dereference the result.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->unix_seconds, c.unix) << c.in;
    EXPECT_EQ(t->nanos, c.nanos) << c.in;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.in;
    EXPECT_EQ(t->FormatRFC3339(), c.rfc3339) << c.in;
    EXPECT_EQ(t->FormatRFC3339Nano(), c.nano) << c.in;
    EXPECT_EQ(t->DateDMY(), c.dmy) << c.in;
  }
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(Time{}.IsZero());
}

TEST_F(TimeTest, ParseRejects) {
  struct Case {
    std::string in, why;
  } cases[] = {
      {"", "bad date or time of day"},
      {"2025-12-31", "bad date or time of day"},
      {"2025-12-31 23:00:00Z", "bad date or time of day"},
      {"2025-13-01T00:00:00Z", "month out of range"},
      {"2025-02-29T00:00:00Z", "day out of range"},
      {"2025-01-01T24:00:00Z", "hour out of range"},
      {"2025-01-01T00:60:00Z", "minute out of range"},
      {"2025-01-01T00:00:60Z", "second out of range"},
      {"2025-01-01T00:00:00", "bad date or time of day"},
      {"2025-01-01T00:00:00.Z", "missing fraction digits"},
      {"2025-01-01T00:00:00+0300", "bad zone offset"},
      {"2025-01-01T00:00:00+24:00", "zone offset out of range"},
      {"2025-01-01T00:00:00ZZ", "extra text \"Z\""},
      {"2025-01-01T00:00:00 UTC", "missing zone offset"},
  };
  // Text that stops right after the seconds counts as a bad date or time, while the same text
  // followed by " UTC" gets as far as the zone and fails there.
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().text(), "parsing time \"" + c.in + "\" as RFC 3339: " + c.why);
  }
}

TEST_F(TimeTest, TextForms) {
  // 2025-12-25T11:03:09Z, shown in the local zone (UTC+3).
  Time t = Time::FromUnix(1766660589);
  EXPECT_EQ(t.offset_seconds, 10800);
  EXPECT_EQ(t.FormatRFC3339(), "2025-12-25T14:03:09+03:00");
  EXPECT_EQ(t.Clock(), "14:03:09");
  EXPECT_EQ(t.ClockDMY(), "14:03:09 25.12.2025");
  EXPECT_EQ(t.DateTime(), "2025-12-25 14:03:09");
  EXPECT_EQ(t.String(), "2025-12-25 14:03:09 +0300 MSK");
  EXPECT_EQ(t.UTC().FormatRFC3339(), "2025-12-25T11:03:09Z");
  // Equality also compares the offset, so this holds only if Local() brings back 10800 as well as
  // the moment.
  EXPECT_EQ(t.UTC().Local(), t);

  struct Case {
    std::string in, string;
  } cases[] = {
      {"2025-03-01T12:00:00Z", "2025-03-01 12:00:00 +0000 UTC"},
      {"2025-03-01T12:00:00.25Z", "2025-03-01 12:00:00.25 +0000 UTC"},
      {"2025-03-01T12:00:00+03:00", "2025-03-01 12:00:00 +0300 MSK"},    // the local offset gets its name
      {"2025-03-01T12:00:00-07:00", "2025-03-01 12:00:00 -0700 -0700"},  // any other has none
  };
  for (const auto& c : cases) EXPECT_EQ(Time::Parse(c.in)->String(), c.string) << c.in;
}

TEST_F(TimeTest, Arithmetic) {
  Time a = *Time::Parse("2025-01-01T00:00:00.9Z");
  // The fraction carries: 0.9 s plus 0.2 s gives one more second and 100000000 nanos.
  Time b = a.Add(200ms);
  EXPECT_EQ(b.FormatRFC3339Nano(), "2025-01-01T00:00:01.1Z");
  EXPECT_EQ(b.Sub(a), 200ms);
  EXPECT_EQ(a.Sub(b), -200ms);
  // Borrows across the year: 0.9 s minus 1.95 s is -1.05 s, kept as second -2 with nanos at
  // 950000000, since nanos never go negative.
  EXPECT_EQ(a.Add(-1s - 950ms).FormatRFC3339Nano(), "2024-12-31T23:59:58.95Z");
  EXPECT_TRUE(a.Before(b));
  EXPECT_FALSE(b.Before(a));
  EXPECT_TRUE(a.In(3600).Equal(a));
  EXPECT_NE(a.In(3600), a);
  auto tp = b.TimePoint();
  // A time point holds no offset and FromTimePoint picks the local zone, so UTC() is needed to
  // match b's zero offset.
  EXPECT_EQ(Time::FromTimePoint(tp).UTC(), b);
  auto before = std::chrono::system_clock::now();
  Time now = Time::Now();
  EXPECT_LE(std::chrono::abs(now.TimePoint() - before), std::chrono::system_clock::duration(5s));
}

}  // namespace
}  // namespace kivo::text
