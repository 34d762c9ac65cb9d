/*
 * Fixes the names of the integer kinds and the narrow set of locations that can be parsed. Names
 * are checked at the edges of the tables as well as inside them, and parsing is checked in both
 * directions: accepted in any letter case, or refused with the exact text.
 */
#include "pkg/core/enums.hpp"

#include <gtest/gtest.h>

namespace kivo::core {
namespace {

TEST(Enums, Names) {
  EXPECT_EQ(String(Location::Unknown), "unknown");
  EXPECT_EQ(String(Location::Ru), "ru");
  EXPECT_EQ(String(Location::Nl), "nl");
  EXPECT_EQ(String(Location::Global), "global");
  // The first value past the table and a negative one both give empty text, without a crash.
  EXPECT_EQ(String(static_cast<Location>(4)), "");
  EXPECT_EQ(String(static_cast<Location>(-1)), "");
  EXPECT_EQ(String(TeamType::Personal), "personal");
  EXPECT_EQ(String(TeamType::Pro), "pro");
  EXPECT_EQ(String(DomainType::Free), "free");
  EXPECT_EQ(String(static_cast<DomainType>(4)), "");
  EXPECT_EQ(String(MonitorEventType::Fail), "fail");
  EXPECT_EQ(String(MonitorEventType::Resume), "resume");
  EXPECT_EQ(String(static_cast<MonitorEventType>(6)), "");
  EXPECT_EQ(String(CertificateRequestStage::Rejected), "rejected");
}

TEST(Enums, ParseLocation) {
  struct Case {
    const char* in;
    Location want;
    // Null marks a row that must parse; otherwise this is the full error text.
    const char* err;
  };
  // Spaces are not trimmed and appear in the error as given, hence the double space for " ru".
  // "global" has a name but still can't be parsed.
  const Case cases[] = {
      {"ru", Location::Ru, nullptr},
      {"RU", Location::Ru, nullptr},
      {"Nl", Location::Nl, nullptr},
      {"nL", Location::Nl, nullptr},
      {" ru", Location::Unknown, "unknown location:  ru"},
      {"nl ", Location::Unknown, "unknown location: nl "},
      {"global", Location::Unknown, "unknown location: global"},
      {"unknown", Location::Unknown, "unknown location: unknown"},
      {"", Location::Unknown, "unknown location: "},
      {"XX", Location::Unknown, "unknown location: XX"},
  };
  for (const auto& c : cases) {
    auto got = ParseLocation(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

}  // namespace
}  // namespace kivo::core
