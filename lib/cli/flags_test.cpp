/*
 * Declaring a flag writes its default into the bound local. Text then arrives through Set, the
 * environment or Execute, and the checks compare the variable with what the flag reports. Most of
 * this needs only a bare FlagSet; one test builds a Command tree to see how a refused value and
 * the help text reach the user. Flags keep raw pointers, so the bound locals have to stay alive
 * for as long as their flags are used.
 */
#include "lib/cli/flags.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "lib/cli/command.hpp"

namespace kivo::cli {
namespace {

using namespace std::chrono_literals;

TEST(Flag, KindsAndTypeNames) {
  FlagSet fs;
  std::string s;
  // These scalars can start uninitialised because each binding stores its default before anything
  // reads them.
  bool b;
  int i;
  std::chrono::nanoseconds d;
  std::vector<std::string> arr, sl;
  EXPECT_EQ(fs.String(&s, "s", "", "").kind(), FlagKind::String);
  EXPECT_EQ(fs.Bool(&b, "b", false, "").TypeName(), "");
  EXPECT_EQ(fs.Int(&i, "i", 0, "").TypeName(), "int");
  EXPECT_EQ(fs.Duration(&d, "d", 0s, "").TypeName(), "duration");
  double f;
  EXPECT_EQ(fs.Float(&f, "f", 0, "").TypeName(), "float");
  EXPECT_EQ(fs.StringArray(&arr, "arr", {}, "").kind(), FlagKind::StringArray);
  EXPECT_EQ(fs.StringSlice(&sl, "sl", {}, "").kind(), FlagKind::StringSlice);
  EXPECT_EQ(fs.Lookup("sl")->TypeName(), "strings");
  EXPECT_EQ(fs.Lookup("nope"), nullptr);
}

TEST(Flag, BindingResetsTargetToDefault) {
  FlagSet fs;
  std::vector<std::string> v{"stale"};
  int n = 99;
  // The old content is replaced, not appended to, so "stale" must be gone.
  fs.StringSlice(&v, "v", {"x", "y"}, "");
  fs.Int(&n, "n", 3, "");
  EXPECT_EQ(v, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(n, 3);
  // A list default is kept as bracketed text joined by commas. Binding does not count as a
  // command-line value, so changed() stays false.
  EXPECT_EQ(fs.Lookup("v")->DefaultText(), "[x,y]");
  EXPECT_FALSE(fs.Lookup("v")->changed());
}

// The same empty text means different things to the two list kinds. A slice splits it into no
// elements, while an array takes it whole as one empty element. In both, the first Set drops the
// declared {"d"}.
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

TEST(Flag, FloatsParseAndShowAFractionDigit) {
  struct Case {
    const char* value;
    const char* error;  // empty: accepted
    double want;
    const char* text;
  };
  // Accepted rows also pin the text form: "2" gains a fraction digit, while 1e300 stays in
  // exponent form without one. Refused rows cover empty text, words, trailing characters, a
  // decimal comma, the non-finite names, and 1e999, which is beyond the range of a double.
  const Case cases[] = {
      {"2", "", 2, "2.0"},
      {"+0.5", "", 0.5, "0.5"},
      {"-1.5", "", -1.5, "-1.5"},
      {"1e3", "", 1000, "1000.0"},
      {"14.25", "", 14.25, "14.25"},
      {"1e300", "", 1e300, "1e+300"},
      {"", "expected a finite number", 0, nullptr},
      {"fast", "expected a finite number", 0, nullptr},
      {"1.5x", "expected a finite number", 0, nullptr},
      {"1,5", "expected a finite number", 0, nullptr},
      {"nan", "expected a finite number", 0, nullptr},
      {"inf", "expected a finite number", 0, nullptr},
      {"1e999", "expected a finite number", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    FlagSet fs;
    // No row produces -7, so finding 1.0 after a refusal proves that the binding wrote the
    // default.
    double v = -7;
    auto& f = fs.Float(&v, "speed", 1.0, "");
    EXPECT_EQ(f.DefaultText(), "1.0");
    auto st = f.Set(c.value);
    if (*c.error == '\0') {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(v, c.want);
      EXPECT_EQ(f.ValueText(), c.text);
      EXPECT_TRUE(f.changed());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(),
                std::string("invalid argument \"") + c.value + "\" for \"--speed\" flag: " + c.error);
      EXPECT_EQ(v, 1.0);  // a refused value leaves the default
    }
  }
}

TEST(Flag, FloatFromEnvironmentKeepsDefaultWhenUnparsable) {
  FlagSet fs;
  double a = 0, b = 0;
  ::setenv("KIVO_TEST_FLOAT_A", "0.25", 1);
  ::setenv("KIVO_TEST_FLOAT_B", "quick", 1);
  // Env() reads the variable during the call: both variables are unset before the checks, yet the
  // values hold.
  fs.Float(&a, "a", 1.0, "").Env("KIVO_TEST_FLOAT_A");
  fs.Float(&b, "b", 2.0, "").Env("KIVO_TEST_FLOAT_B");
  ::unsetenv("KIVO_TEST_FLOAT_A");
  ::unsetenv("KIVO_TEST_FLOAT_B");
  EXPECT_EQ(a, 0.25);
  // The environment value replaces the declared default itself, so help would show 0.25 and not
  // 1.0.
  EXPECT_EQ(fs.Lookup("a")->DefaultText(), "0.25");
  EXPECT_EQ(b, 2.0);
}

// A bad number stops the command while its flags are parsed: no hook runs, and help shows the kind.
TEST(Flag, FloatRefusedBeforeAnyHookAndShownInHelp) {
  Command root;
  root.use = "app";
  std::ostringstream out;
  // Both streams share one buffer, so the help text is found whichever of them it goes to.
  root.SetOut(&out);
  root.SetErr(&out);
  double speed = 0, zero = 0;
  bool hooked = false;
  auto play = std::make_unique<Command>();
  play->use = "play";
  play->Flags().Float(&speed, "speed", 1.0, "Playback speed multiplier");
  play->Flags().Float(&zero, "offset", 0.0, "Offset");
  play->pre_run = [&](Command&, const Args&) -> Status {
    hooked = true;
    return Ok();
  };
  play->run = [&](Command&, const Args&) -> Status {
    hooked = true;
    return Ok();
  };
  root.AddCommand(std::move(play));
  auto st = root.Execute({"play", "--speed", "fast"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("invalid argument \"fast\" for \"--speed\" flag"), std::string::npos)
      << st.error().text();
  EXPECT_FALSE(hooked);
  // The same tree runs again after the failed parse, and asking for help counts as success.
  ASSERT_TRUE(root.Execute({"play", "--help"}));
  const std::string h = out.str();
  EXPECT_NE(h.find("--speed float"), std::string::npos) << h;
  EXPECT_NE(h.find("Playback speed multiplier (default 1.0)"), std::string::npos) << h;
  EXPECT_NE(h.find("--offset float"), std::string::npos) << h;
  EXPECT_EQ(h.find("(default 0.0)"), std::string::npos) << h;  // a zero default is not shown
}

// A duplicate name ends the process instead of returning a Status. EXPECT_DEATH runs the statement
// in a child process and matches the message on its stderr, so the test itself goes on.
TEST(FlagDeathTest, RedefinitionAborts) {
  FlagSet fs;
  std::string a, b;
  fs.String(&a, "name", "", "");
  EXPECT_DEATH(fs.String(&b, "name", "", ""), "flag redefined: name");
}

}  // namespace
}  // namespace kivo::cli
