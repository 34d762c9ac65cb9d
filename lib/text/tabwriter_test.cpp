/*
 * Checks column alignment through AlignTabs for whole texts and through TabWriter directly where
 * the timing of output matters. The table fixes the exact result for each flag and padding mode.
 * The remaining tests cut the input into pieces, watch when held lines are released, and make the
 * sink fail.
 */
#include "lib/text/tabwriter.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kivo::text {
namespace {

// The three widths, the pad character and the flags go to AlignTabs unchanged; `name` only labels
// a failure.
struct Case {
  std::string name;
  int minwidth, tabwidth, padding;
  char padchar;
  unsigned flags;
  std::string in, out;
};

TEST(TabWriter, Aligns) {
  // A column is as wide as its widest cell plus padding, but at least minwidth. In "align right"
  // the first column needs 3 + 1 = 4 and gets the minimum 5, so "a" follows four spaces. With tab
  // padding the width is rounded up to whole tabs: "abcd" needs 4 + 1 = 5, which becomes 8, so
  // "abcd" takes one tab and "a" takes two.
  const Case cases[] = {
      {"empty", 0, 8, 1, '.', 0, "", ""},
      {"no tabs", 0, 8, 1, '.', 0, "hello\nworld", "hello\nworld"},
      {"one column", 0, 8, 1, '.', 0, "a\tb\naaa\tb\n", "a...b\naaa.b\n"},
      {"last cell unpadded", 0, 0, 2, ' ', 0, "NAME\tVALUE\nA\tlonger value\nLONGNAME\tx\n",
       "NAME      VALUE\nA         longer value\nLONGNAME  x\n"},
      {"minwidth", 5, 0, 0, ' ', 0, "a\tb\nabcdef\tb\n", "a     b\nabcdefb\n"},
      {"blocks end at a line without the column", 0, 0, 1, ' ', 0, "a\tb\naaaa\tb\nx\naa\tb\n",
       "a    b\naaaa b\nx\naa b\n"},
      {"inner column blocks", 0, 0, 1, '.', 0, "a\tb\tc\naa\tbbbb\tc\naaa\tb\n",
       "a...b....c\naa..bbbb.c\naaa.b\n"},
      {"code points, not bytes", 0, 0, 1, ' ', 0, "\xC3\xA9\xC3\xA9\tx\nabc\tx\n", "\xC3\xA9\xC3\xA9  x\nabc x\n"},
      {"align right", 5, 0, 1, ' ', TabWriter::kAlignRight, "a\tb\tc\td\t.\n123\t12345\t1234567\t123456789\t.\n",
       "    a     b       c         d.\n  123 12345 1234567 123456789.\n"},
      {"trailing tab, debug bars", 0, 0, 3, '-', TabWriter::kAlignRight | TabWriter::kDebug,
       "a\tb\taligned\t\naa\tbb\taligned\t\naaa\tbbb\tunaligned\naaaa\tbbbb\taligned\t\n",
       "------a|------b|---aligned|\n-----aa|-----bb|---aligned|\n----aaa|----bbb|unaligned\n"
       "---aaaa|---bbbb|---aligned|\n"},
      {"tab padding", 0, 8, 1, '\t', TabWriter::kAlignRight, "a\tb\tc\naa\tbb\tcc\naaa\t\naaaa\tdddd\teeee\n",
       "a\tb\tc\naa\tbb\tcc\naaa\t\naaaa\tdddd\teeee\n"},
      {"tab padding of long cells", 0, 4, 1, '\t', 0, "abcd\tx\na\tx\n", "abcd\tx\na\t\tx\n"},
      {"discard empty columns", 0, 0, 1, '.', TabWriter::kDiscardEmptyColumns, "a\v\vc\nb\v\vd\n", "a.c\nb.d\n"},
      {"empty columns kept by default", 0, 0, 1, '.', 0, "a\v\vc\nb\v\vd\n", "a..c\nb..d\n"},
      {"tab indent", 0, 4, 1, ' ', TabWriter::kTabIndent, "\tx\ty\n\txx\ty\n", "\tx  y\n\txx y\n"},
      {"form feed ends a section", 0, 0, 1, '.', 0, "a\tb\fxxxxx\tc\n", "a.b\nxxxxx.c\n"},
      {"no final newline", 0, 0, 1, '.', 0, "a\tb\ncc\tdd", "a..b\ncc.dd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AlignTabs(c.in, c.minwidth, c.tabwidth, c.padding, c.padchar, c.flags), c.out) << c.name;
  }
}

// Output is the same however the input is cut into writes.
TEST(TabWriter, WritesInPieces) {
  const std::string in = "ID\tDESCRIPTION\tACCESS\n1\tci token\tread\n22\t-\tread/write\n";
  const std::string want = AlignTabs(in, 0, 8, 2, ' ');
  EXPECT_EQ(want, "ID  DESCRIPTION  ACCESS\n1   ci token     read\n22  -            read/write\n");
  // Steps 1, 2 and 5 cut inside cells and next to separators, so a cell's size and width must
  // carry over from one Write to the next.
  for (size_t step : {size_t{1}, size_t{2}, size_t{5}}) {
    std::ostringstream out;
    TabWriter w(out, 0, 8, 2, ' ');
    // The substring is a temporary that dies after the call, so this also relies on Write copying
    // the text it holds back.
    for (size_t i = 0; i < in.size(); i += step) ASSERT_TRUE(w.Write(in.substr(i, step)).has_value());
    ASSERT_TRUE(w.Flush().has_value());
    EXPECT_EQ(out.str(), want) << "step " << step;
  }
}

// Lines are held back while a column is open, and one-cell lines let everything before them go.
TEST(TabWriter, HoldsLinesUntilTheColumnIsComplete) {
  std::string out;
  // The sink appends straight to `out`, so each check sees what has been released so far without a
  // Flush.
  TabWriter w([&](std::string_view s) -> Status { out += s; return Ok(); }, 0, 0, 1, '.', 0);
  ASSERT_TRUE(w.Write("a\tb\n").has_value());
  EXPECT_EQ(out, "");
  ASSERT_TRUE(w.Write("aaa\tb\n").has_value());
  EXPECT_EQ(out, "");
  // This line has a single cell, which closes the open column. The width is then known to be 3 + 1
  // = 4, and all three lines come out at once.
  ASSERT_TRUE(w.Write("plain\n").has_value());
  EXPECT_EQ(out, "a...b\naaa.b\nplain\n");
}

TEST(TabWriter, ReportsSinkErrors) {
  int calls = 0;
  TabWriter w([&](std::string_view) -> Status { calls++; return Fail("disk full"); }, 0, 0, 1, ' ', 0);
  // Succeeds although the sink always fails: the two-cell line is only held back, and the sink is
  // first called during Flush.
  ASSERT_TRUE(w.Write("a\tb\n").has_value());
  auto st = w.Flush();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "disk full");
  EXPECT_EQ(calls, 1);  // nothing more is attempted after the first failure
}

}  // namespace
}  // namespace kivo::text
