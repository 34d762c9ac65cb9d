/*
 * Checks the text and list navigation helpers against tables of inputs and expected results, with
 * no terminal or running UI. Every test loops over its own table with EXPECT checks, so one
 * failing row does not hide the later ones, and the streamed text tells which row it was. The two
 * navigation tests share a row type. navigateBottom gets its answers from navigateTop by
 * mirroring, so a change to the top list's rules shows up in both tables.
 */
#include <gtest/gtest.h>

#include "pkg/tui/tui.hpp"

namespace kivo::tui {
namespace {

using namespace std::chrono_literals;

// Every input goes through both functions, which differ only in line feeds. The number of
// replacements matters: the invalid bytes FF FE give two, one per byte, while the valid two-byte
// U+009B gives one.
TEST(Sanitize, OutsideTextCannotReachTheTerminal) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want, want_line;
  } cases[] = {
      {"plain text", "plain text", "plain text"},
      {"\x1b[2Jcleared", fffd + "[2Jcleared", fffd + "[2Jcleared"},
      {"a\r\nb", "a\nb", "a b"},
      {"a\tb", "a    b", "a    b"},
      {"bell\x07 del\x7f", "bell" + fffd + " del" + fffd, "bell" + fffd + " del" + fffd},
      {"c1 \xC2\x9B csi", "c1 " + fffd + " csi", "c1 " + fffd + " csi"},  // U+009B, 8-bit CSI
      {"bad \xFF\xFE utf8", "bad " + fffd + fffd + " utf8", "bad " + fffd + fffd + " utf8"},
      {"cut \xE2\x82", "cut " + fffd + fffd, "cut " + fffd + fffd},  // a sequence cut short
      {"wide 日本 ✓ é", "wide 日本 ✓ é", "wide 日本 ✓ é"},
      {"two\n\nbreaks\n", "two\n\nbreaks\n", "two  breaks "},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize(c.in), c.want) << c.in;
    EXPECT_EQ(sanitizeLine(c.in), c.want_line) << c.in;
  }
}

// Pairs the values on both sides of a unit change: 999999 ns is still microseconds and 1000000 ns
// the first millisecond. 2500000 ns shows that milliseconds are cut to 2, and -5 ns that negative
// values read like zero.
TEST(FormatDuration, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "-"},           {-5ns, "-"},           {999ns, "0µs"},       {1500ns, "1µs"},
      {999999ns, "999µs"},  {1000000ns, "1ms"},    {2500000ns, "2ms"},   {999999999ns, "999ms"},
      {1500ms, "1.5s"},     {61s, "61.0s"},        {1s, "1.0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

// The first five fields are the arguments in call order; want holds the expected row, follow flag
// and handled flag.
struct NavCase {
  std::string key;
  int selected;
  bool follow;
  int n;
  int page;
  NavResult want;
};

// Covers the clamps at both ends: "pgdown" from row 4 of 5 aims at 14 and stays on 4, "pgup" from
// row 3 aims at -7 and stops at 0 with follow still off. With n 0 the row is always 0.
TEST(Navigate, TopList) {
  const NavCase cases[] = {
      {"home", 3, false, 10, 5, {0, true, true}},
      {"g", 3, false, 0, 5, {0, true, true}},      // empty list: home still follows
      {"end", 0, true, 10, 5, {9, false, true}},
      {"G", 0, false, 0, 5, {0, false, true}},     // empty list
      {"up", 0, false, 10, 5, {0, true, true}},    // already on top: follow on
      {"k", 2, true, 10, 5, {0, true, true}},      // following
      {"up", 2, false, 10, 5, {1, false, true}},
      {"up", 1, false, 10, 5, {0, false, true}},   // reaching row 0 leaves follow off
      {"pgup", 3, false, 20, 10, {0, false, true}},
      {"pgup", 0, false, 20, 10, {0, true, true}},
      {"down", 0, true, 10, 5, {0, false, true}},  // first down only stops following
      {"down", 0, false, 10, 5, {1, false, true}},
      {"j", 4, false, 5, 5, {4, false, true}},     // clamped at the last row
      {"pgdown", 4, false, 5, 10, {4, false, true}},
      {"pgdown", 0, true, 50, 10, {0, false, true}},
      {"pgdown", 2, false, 50, 10, {12, false, true}},
      {"down", 0, false, 0, 5, {0, false, true}},  // empty list
      {"enter", 3, true, 10, 5, {3, true, false}},
      {"/", 3, false, 10, 5, {3, false, false}},
      {"K", 3, false, 10, 5, {3, false, false}},   // key names are case-sensitive
  };
  for (const auto& c : cases) {
    // Compares all three result fields at once, so an unhandled key must also hand back the row
    // and follow flag it was given.
    EXPECT_EQ(navigateTop(c.key, c.selected, c.follow, c.n, c.page), c.want)
        << c.key << " sel=" << c.selected << " follow=" << c.follow << " n=" << c.n;
  }
}

// Here the last row is the newest, so follow belongs to the bottom end. "up" from row 4 of 5 is
// mirrored to "down" from row 0, which gives 1, and turns back into row 3. "j" while following
// goes to row 4 from wherever the cursor was.
TEST(Navigate, BottomList) {
  const NavCase cases[] = {
      {"down", 2, false, 5, 3, {3, false, true}},
      {"end", 2, false, 5, 3, {4, true, true}},
      {"G", 0, false, 5, 3, {4, true, true}},
      {"g", 2, false, 5, 3, {0, false, true}},
      {"home", 4, true, 5, 3, {0, false, true}},
      {"down", 4, false, 5, 3, {4, true, true}},   // on the last row: follow on
      {"j", 1, true, 5, 3, {4, true, true}},       // following: stays on the newest
      {"up", 4, true, 5, 3, {4, false, true}},     // first up only stops following
      {"up", 4, false, 5, 3, {3, false, true}},
      {"pgup", 4, true, 5, 3, {4, false, true}},
      {"pgup", 4, false, 10, 3, {1, false, true}},
      {"pgdown", 1, false, 10, 3, {4, false, true}},
      {"pgdown", 9, false, 10, 3, {9, true, true}},
      {"pgdown", 9, true, 10, 3, {9, true, true}},
      {"up", 0, false, 0, 3, {0, false, true}},    // empty list
      {"end", 0, false, 0, 3, {0, true, true}},
      {"enter", 2, false, 5, 3, {2, false, false}},
      {"tab", 2, true, 5, 3, {2, true, false}},
      {"/", 2, false, 5, 3, {2, false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigateBottom(c.key, c.selected, c.follow, c.n, c.page), c.want)
        << c.key << " sel=" << c.selected << " follow=" << c.follow << " n=" << c.n;
  }
}

}  // namespace
}  // namespace kivo::tui
