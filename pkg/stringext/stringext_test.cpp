/*
 * Checks MaskToken at both sides of each length step.
 */
#include "pkg/stringext/stringext.hpp"

#include <gtest/gtest.h>

namespace kivo::stringext {
namespace {

// The pairs 4/5, 8/9 and 14/15 bytes straddle the steps, so an off-by-one in a comparison changes
// a result.
TEST(MaskToken, ByLength) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "<hidden>"},
      {"abcd", "<hidden>"},
      {"abcde", "a...e"},
      {"abcdefgh", "a...h"},
      {"abcdefghi", "ab...hi"},
      {"abcdefghijklmn", "ab...mn"},
      {"abcdefghijklmno", "abc...mno"},
      {"sk_live_0123456789abcdef", "sk_...def"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskToken(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kivo::stringext
