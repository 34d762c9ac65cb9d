/*
 * Checks the wording of relative times at the edges of the table rows, for saturated differences,
 * for custom tables and against the running clock. The CustomRelTime tests pass both moments, so
 * their results don't depend on when they run. The Time test can't fix the clock and has to allow
 * for the time that passes between its own reading and the one inside Time.
 */
#include "pkg/timeext/timeext.hpp"

#include <gtest/gtest.h>

namespace kivo::timeext {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr auto kDay = 24h;

TEST(CustomRelTime, EveryRowOfTheTable) {
  // Any fixed instant does, since only differences matter.
  const Moment now = system_clock::from_time_t(1766660589);
  struct Case {
    nanoseconds ago;  // negative: in the future
    std::string want;
  } cases[] = {
      {0s, "now"},
      {500ms, "now"},
      {999ms, "now"},
      {1s, "1 second ago"},
      {1999ms, "1 second ago"},
      {2s, "2 seconds ago"},
      {30s, "30 seconds ago"},
      {59s, "59 seconds ago"},
      {60s, "1 minute ago"},
      {90s, "1 minute ago"},
      {2min, "2 minutes ago"},
      {59min + 59s, "59 minutes ago"},
      {1h, "1 hour ago"},
      {2h, "2 hours ago"},
      {23h, "23 hours ago"},
      {kDay, "1 day ago"},
      {2 * kDay, "2 days ago"},
      {6 * kDay + 23h, "6 days ago"},
      {7 * kDay, "1 week ago"},
      {14 * kDay, "2 weeks ago"},
      {29 * kDay, "4 weeks ago"},
      {30 * kDay, "1 month ago"},
      {60 * kDay, "2 months ago"},
      {359 * kDay, "11 months ago"},
      {360 * kDay, "1 year ago"},
      {400 * kDay, "1 year ago"},
      {540 * kDay, "2 years ago"},
      {720 * kDay, "2 years ago"},
      {1080 * kDay, "3 years ago"},
      {37 * 360 * kDay, "a long while ago"},
      {-30s, "30 seconds from now"},
      {-(3 * kDay + 1h), "3 days from now"},
      {-500ms, "now"},
  };
  for (const auto& c : cases) {
    // A negative `ago` moves t past now, which selects the "from now" label.
    Moment t = now - duration_cast<system_clock::duration>(c.ago);
    EXPECT_EQ(CustomRelTime(t, now, "ago", "from now", DefaultMagnitudes()), c.want) << c.ago.count();
  }
  EXPECT_EQ(DefaultMagnitudes().size(), 17u);
}

TEST(CustomRelTime, ExtremesAndCustomTables) {
  // Differences beyond the nanosecond range saturate into the last row.
  EXPECT_EQ(CustomRelTime(Moment::min(), Moment::max(), "ago", "later", DefaultMagnitudes()), "a long while ago");
  // With the arguments swapped the first moment is the later one, so the second label is used.
  EXPECT_EQ(CustomRelTime(Moment::max(), Moment::min(), "ago", "later", DefaultMagnitudes()), "a long while later");
  // Verbs in either order; no matching row uses the last one.
  std::vector<RelTimeMagnitude> table = {{10s, "%s: %d s", 1s}, {1min, "100%% %s", 1ns}};
  Moment b = system_clock::from_time_t(1000);
  // 3 s is below the 10 s threshold, and 3 s / 1 s fills the %d.
  EXPECT_EQ(CustomRelTime(b - 3s, b, "before", "after", table), "before: 3 s");
  // 30 s skips the first row; "%%" prints one percent sign.
  EXPECT_EQ(CustomRelTime(b + 30s, b, "before", "after", table), "100% after");
  // One hour is above both thresholds, so the last row serves.
  EXPECT_EQ(CustomRelTime(b - 1h, b, "before", "after", table), "100% before");
}

// Time reads the clock after `now` was taken, so past differences grow slightly and future ones
// shrink. The future case has over an hour to spare above three days; the "1 second" case would
// change only after a delay of a full second.
TEST(Time, RelativeToNow) {
  auto now = system_clock::now();
  struct Case {
    nanoseconds ago;
    std::string want;
  } cases[] = {
      {30s, "30 seconds ago"},   {90s, "1 minute ago"},       {1s, "1 second ago"},
      {500ms, "now"},            {400 * kDay, "1 year ago"},  {-(3 * kDay + 1h + 10s), "3 days from now"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Time(now - duration_cast<system_clock::duration>(c.ago)), c.want) << c.ago.count();
  }
  EXPECT_EQ(Time(text::Time::FromTimePoint(now - 90s)), "1 minute ago");
}

}  // namespace
}  // namespace kivo::timeext
