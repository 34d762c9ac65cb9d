/*
 * Table-driven tests for the environment readers and for VarName. The reader tests share one real
 * process variable: each case sets or unsets it through SetVar, calls the reader and compares, and
 * the fixture unsets it after the test. Because that variable is process-wide state, cases must
 * not run in parallel threads.
 */
#include "pkg/envutil/envutil.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace kivo::envutil {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVar = "KIVO_ENVUTIL_TEST_VAR";

// Sets (or, with nullopt, unsets) the test variable for one case.
void SetVar(std::optional<std::string> v) {
  // The last argument of setenv asks for overwriting; with 0 the value left by the previous case
  // would stay and be read again.
  if (v) {
    ::setenv(kVar, v->c_str(), 1);
  } else {
    ::unsetenv(kVar);
  }
}

class EnvutilTest : public ::testing::Test {
 protected:
  // Runs after each fixture test, also when an expectation failed, so no value leaks into the next
  // test of the same process.
  void TearDown() override { ::unsetenv(kVar); }
};

TEST_F(EnvutilTest, StringOrDef) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, "def"},
      {"", ""},  // set but empty is the empty text, not the default
      {"value", "value"},
      {" spaced ", " spaced "},
  };
  for (const auto& c : cases) {
    SetVar(c.env);
    EXPECT_EQ(StringOrDef(kVar, "def"), c.want) << c.env.value_or("<unset>");
  }
}

// In each row with a set variable the default is the opposite of the wanted result, so a reader
// that wrongly fell back to the default would fail.
TEST_F(EnvutilTest, BoolOrDef) {
  struct Case {
    std::optional<std::string> env;
    bool def, want;
  } cases[] = {
      {std::nullopt, true, true},  {std::nullopt, false, false},
      {"", true, false},  // set to empty is false even with default true
      {"1", false, true},          {"t", false, true},          {"T", false, true},
      {"TRUE", false, true},       {"true", false, true},       {"True", false, true},
      {"0", true, false},          {"f", true, false},          {"false", true, false},
      {"FALSE", true, false},      {"yes", true, false},        {"on", true, false},
      {"tRUE", true, false},       {" true", true, false},
  };
  for (const auto& c : cases) {
    SetVar(c.env);
    EXPECT_EQ(BoolOrDef(kVar, c.def), c.want) << c.env.value_or("<unset>") << " def " << c.def;
  }
}

// The last two rows sit on both sides of the int64_t maximum: the first still parses, the second
// is one too large and gives the default 7.
TEST_F(EnvutilTest, IntOrDef) {
  struct Case {
    std::optional<std::string> env;
    int64_t want;
  } cases[] = {
      {std::nullopt, 7},
      {"", 7},
      {"42", 42},
      {"-42", -42},
      {"+42", 42},
      {"0", 0},
      {"007", 7},
      {"42a", 7},  // a number followed by a letter is not a number
      {" 42", 7},
      {"4.2", 7},
      {"0x10", 7},
      {"+-1", 7},
      {"-", 7},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 7},  // out of range
  };
  for (const auto& c : cases) {
    SetVar(c.env);
    EXPECT_EQ(IntOrDef(kVar, 7), c.want) << c.env.value_or("<unset>");
  }
}

// Both sides are nanoseconds by the time count() is taken, so 90min and "1h30m" both compare as
// 5400000000000.
TEST_F(EnvutilTest, DurationOrDef) {
  struct Case {
    std::optional<std::string> env;
    std::chrono::nanoseconds want;
  } cases[] = {
      {std::nullopt, 5s},
      {"", 5s},
      {"300ms", 300ms},
      {"1h30m", 90min},
      {"2.5s", 2500ms},
      {"0", 0s},
      {"10", 5s},  // a number without a unit is not a duration
      {"1d", 5s},
      {"-1s", -1s},
  };
  for (const auto& c : cases) {
    SetVar(c.env);
    EXPECT_EQ(DurationOrDef(kVar, 5s).count(), c.want.count()) << c.env.value_or("<unset>");
  }
}

// The two-element default cannot be confused with the single empty part that a set but empty
// variable gives.
TEST_F(EnvutilTest, StringSliceOrDef) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<std::string> env;
    V want;
  } cases[] = {
      {std::nullopt, V{"d1", "d2"}},
      {"", V{""}},
      {"a", V{"a"}},
      {"a,b,c", V{"a", "b", "c"}},
      {" a , b\t,\nc ", V{"a", "b", "c"}},
      {"a,,b", V{"a", "", "b"}},
      {",", V{"", ""}},
      {"a, ", V{"a", ""}},
      {"\xC2\xA0x\xC2\xA0", V{"x"}},  // no-break space counts as white space
  };
  for (const auto& c : cases) {
    SetVar(c.env);
    EXPECT_EQ(StringSliceOrDef(kVar, V{"d1", "d2"}), c.want) << c.env.value_or("<unset>");
  }
}

// Uses plain TEST rather than the fixture because VarName works on its argument alone and never
// touches the environment.
TEST(VarName, MapsEachCharacter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"content-type", "CONTENT_TYPE"},
      {"x-custom.id", "X_CUSTOM_ID"},
      {"ABC_123", "ABC_123"},
      {"a b\tc", "A_B_C"},
      {"caf\xC3\xA9", "CAF_"},  // one non-ASCII character, one '_'
      {"x\xFF", "X_"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VarName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kivo::envutil
