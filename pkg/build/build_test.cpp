#include "pkg/build/build.hpp"

#include <gtest/gtest.h>

namespace kivo::build {
namespace {

// True when `s` matches `pattern`, where '9' stands for a decimal digit, 'x' for a lower-case
// hexadecimal digit and any other character for itself.
bool Shaped(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool digit = c >= '0' && c <= '9';
    switch (pattern[i]) {
      case '9': if (!digit) return false; break;
      case 'x': if (!digit && !(c >= 'a' && c <= 'f')) return false; break;
      default: if (c != pattern[i]) return false;
    }
  }
  return true;
}

TEST(Build, VersionAndUserAgent) {
  EXPECT_EQ(Version(), "0.38.0");
  EXPECT_EQ(UserAgent(), "Kivo-Client/0.38.0");
}

TEST(Build, StampsHaveTheirForms) {
  if (!Commit().empty()) {
    EXPECT_TRUE(Shaped(Commit(), "xxxxxxxxxxxxx")) << Commit();
  }
  EXPECT_TRUE(Shaped(BuildTime(), "9999-99-99T99:99:99Z")) << BuildTime();
  EXPECT_FALSE(BuildUser().empty());
}

}  // namespace
}  // namespace kivo::build
