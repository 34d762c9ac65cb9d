/*
 * Checks the update decision through AvailableUpdate alone, so parsing, precedence and normalised
 * output are tested together. One table holds valid pairs; a second test feeds malformed versions
 * to either side and checks which error is reported first.
 */
#include "pkg/client/update.hpp"

#include <gtest/gtest.h>

namespace kivo::client {
namespace {

TEST(AvailableUpdate, Table) {
  struct Case {
    const char* current;
    const char* latest;
    bool update;
    // Rows that expect no update leave both texts at their defaults, and these are not compared.
    const char* want_current = "";
    const char* want_latest = "";
  };
  const Case cases[] = {
      {"0.38.0", "v0.39.0", true, "0.38.0", "0.39.0"},
      {"0.38.0", "0.38.0", false},
      {"0.39.0", "0.38.0", false},
      {"0.38.0", "0.39.0-rc.1", true, "0.38.0", "0.39.0-rc.1"},
      {"0.39.0-rc.1", "0.39.0", true, "0.39.0-rc.1", "0.39.0"},
      {"0.39.0-rc.2", "0.39.0-rc.10", true, "0.39.0-rc.2", "0.39.0-rc.10"},
      {"0.39.0-alpha", "0.39.0-alpha.1", true, "0.39.0-alpha", "0.39.0-alpha.1"},
      {"0.39.0-alpha.beta", "0.39.0-alpha.1", false},
      {"0.39.0-1", "0.39.0-a", true, "0.39.0-1", "0.39.0-a"},
      {"v1", "1.0.1", true, "1.0.0", "1.0.1"},
      {"1.2", "v1.2.0", false},
      {"0.38.0+build.1", "0.38.0+build.2", false},
      {"0.38.0", "0.38.1+meta.7", true, "0.38.0", "0.38.1+meta.7"},
      {"0.38.0-nightly-20250101", "0.38.0", true, "0.38.0-nightly-20250101", "0.38.0"},
      {"0.9.0", "0.10.0", true, "0.9.0", "0.10.0"},
  };
  for (const auto& c : cases) {
    auto got = AvailableUpdate(c.current, c.latest);
    // The message is built only on failure, so error() is not touched when a result exists.
    ASSERT_TRUE(got) << c.current << " " << c.latest << ": " << got.error().text();
    EXPECT_EQ(got->has_value(), c.update) << c.current << " -> " << c.latest;
    // The second condition prevents a dereference of an empty optional after the failed check
    // above, which does not stop the test.
    if (c.update && got->has_value()) {
      EXPECT_EQ((*got)->Current, c.want_current);
      EXPECT_EQ((*got)->Latest, c.want_latest);
    }
  }
}

TEST(AvailableUpdate, ParseErrors) {
  // Includes an empty identifier after "-" or "+", a leading zero in "01", and a trailing space,
  // which is not trimmed.
  for (const char* bad : {"", "v", "x.y.z", "1.2.3.4", "1..2", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "1.2.3 "}) {
    EXPECT_FALSE(AvailableUpdate("0.38.0", bad)) << bad;
    EXPECT_FALSE(AvailableUpdate(bad, "0.38.0")) << bad;
  }
  // The current version's error comes first.
  auto both = AvailableUpdate("cur", "lat");
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().text().find("cur"), std::string::npos);
}

}  // namespace
}  // namespace kivo::client
