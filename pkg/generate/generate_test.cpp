#include "pkg/generate/generate.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kivo::generate {
namespace {

TEST(GetRandomString, LengthAndAlphabet) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{100}}) {
    auto s = GetRandomString(n);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->size(), n);
    for (char c : *s) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << c;
  }
}

TEST(GetRandomString, DrawsEveryCharacterRoughlyEvenly) {
  auto s = GetRandomString(360000);
  ASSERT_TRUE(s.has_value());
  std::map<char, int> counts;
  for (char c : *s) counts[c]++;
  EXPECT_EQ(counts.size(), 36u);
  // Expected 10000 each (standard deviation about 100); taking byte % 36 without rejecting the top
  // bytes would give the first four characters about 11250.
  for (auto [c, k] : counts) {
    EXPECT_GT(k, 9500) << c;
    EXPECT_LT(k, 10500) << c;
  }
  std::set<std::string> distinct;
  for (int i = 0; i < 100; i++) distinct.insert(*GetRandomString(16));
  EXPECT_EQ(distinct.size(), 100u);
}

}  // namespace
}  // namespace kivo::generate
