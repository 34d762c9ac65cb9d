#include "lib/cli/flags.hpp"

#include <gtest/gtest.h>

namespace kivo::cli {
namespace {

using namespace std::chrono_literals;

TEST(Flag, KindsAndTypeNames) {
  FlagSet fs;
  std::string s;
  bool b;
  int i;
  std::chrono::nanoseconds d;
  std::vector<std::string> arr, sl;
  EXPECT_EQ(fs.String(&s, "s", "", "").kind(), FlagKind::String);
  EXPECT_EQ(fs.Bool(&b, "b", false, "").TypeName(), "");
  EXPECT_EQ(fs.Int(&i, "i", 0, "").TypeName(), "int");
  EXPECT_EQ(fs.Duration(&d, "d", 0s, "").TypeName(), "duration");
  EXPECT_EQ(fs.StringArray(&arr, "arr", {}, "").kind(), FlagKind::StringArray);
  EXPECT_EQ(fs.StringSlice(&sl, "sl", {}, "").kind(), FlagKind::StringSlice);
  EXPECT_EQ(fs.Lookup("sl")->TypeName(), "strings");
  EXPECT_EQ(fs.Lookup("nope"), nullptr);
}

TEST(Flag, BindingResetsTargetToDefault) {
  FlagSet fs;
  std::vector<std::string> v{"stale"};
  int n = 99;
  fs.StringSlice(&v, "v", {"x", "y"}, "");
  fs.Int(&n, "n", 3, "");
  EXPECT_EQ(v, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(fs.Lookup("v")->DefaultText(), "[x,y]");
  EXPECT_FALSE(fs.Lookup("v")->changed());
}

TEST(Flag, EmptySliceValueAddsNothing) {
  FlagSet fs;
  std::vector<std::string> sl, arr;
  auto& s = fs.StringSlice(&sl, "sl", {"d"}, "");
  auto& a = fs.StringArray(&arr, "arr", {"d"}, "");
  ASSERT_TRUE(s.Set(""));
  ASSERT_TRUE(a.Set(""));
  EXPECT_TRUE(sl.empty());
  EXPECT_EQ(arr, (std::vector<std::string>{""}));
}

TEST(FlagDeathTest, RedefinitionAborts) {
  FlagSet fs;
  std::string a, b;
  fs.String(&a, "name", "", "");
  EXPECT_DEATH(fs.String(&b, "name", "", ""), "flag redefined: name");
}

}  // namespace
}  // namespace kivo::cli
