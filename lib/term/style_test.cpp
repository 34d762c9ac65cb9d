/*
 * Compares the text operations and the byte formatter with tables of exact expected strings.
 * Escape bytes are part of those strings, so the place of a reset or a reopened style counts as
 * much as the visible text. A sweep over several widths backs the word-wrap table with a bound on
 * the width of the lines produced.
 */
#include "lib/term/style.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "lib/term/humanize.hpp"

namespace kivo::term {
namespace {

// Two edge cases are easy to confuse: a stray 0xff still takes a column, while a tab takes none
// wherever the tab stops are, so "a\tb" measures 2.
TEST(DisplayWidth, CountsColumnsNotBytes) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本", 4},                         // wide
      {"\x1b[1;31mab\x1b[0m", 2},          // SGR is zero-width
      {"e\xcc\x81", 1},                    // e + combining acute
      {"\xe2\x80\xa6\xe2\x94\x80", 2},     // … and ─ are narrow
      {"\x1b]2;title\x07x", 1},            // OSC with BEL
      {"\x1b]8;;http://x\x1b\\link", 4},   // OSC with ST
      {"\xf0\x9f\x91\x8d", 2},             // emoji
      {"\xff", 1},                         // invalid byte draws one replacement glyph
      {"a\tb", 2},                         // control characters take no column
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
}

TEST(Strip, RemovesEveryEscapeSequence) {
  // The literal is split before "7y" because a hex escape swallows every hex digit after it. The
  // input mixes CSI, an OSC ended by BEL, a sequence with an intermediate byte, a two-byte form
  // and a DCS string.
  EXPECT_EQ(Strip("\x1b[1;31mred\x1b[0m \x1b]2;t\x07x\x1b(B\x1b" "7y\x1bPdcs\x1b\\"), "red xy");
  EXPECT_EQ(Strip("plain"), "plain");
  EXPECT_EQ(Strip("cut\x1b[1;3"), "cut");  // an unterminated sequence does not leak its parameters
}

// The tail counts towards the width: "hello world" at 5 leaves 4 columns for text. Text that fits
// whole, such as "hello" at 5, gets no tail.
TEST(Truncate, CutsToWidthWithTail) {
  struct Case {
    std::string text;
    int width;
    std::string tail, out;
  } cases[] = {
      {"hello world", 5, "…", "hell…"},
      {"hello", 5, "…", "hello"},
      {"日本語", 5, "…", "日本…"},
      {"日本語", 4, "…", "日…"},  // a wide char that would straddle the edge goes
      {"\x1b[36mhttps://example.com\x1b[0m", 8, "…", "\x1b[36mhttps:/…\x1b[0m"},  // reset kept
      {"abc", 0, "…", ""},
      {"abcdef", 3, "", "abc"},
      {"abcdef", 1, "...", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Truncate(c.text, c.width, c.tail), c.out) << c.text << " @" << c.width;
    // The result may be narrower than asked: "日本語" at 4 gives 3 columns, since a second wide
    // character plus the tail would need 5.
    EXPECT_LE(DisplayWidth(Truncate(c.text, c.width, c.tail)), c.width);
  }
}

// In the hyphen case at width 10, "well-" and "known-" together need 11 columns, so the break
// falls after the first hyphen; "known-" and "fact" then fill exactly 10.
TEST(WordWrap, BreaksAtBlanksAndAfterHyphens) {
  struct Case {
    std::string text;
    int width;
    std::string out;
  } cases[] = {
      {"the quick brown fox", 10, "the quick\nbrown fox"},
      {"well-known-fact here", 10, "well-\nknown-fact\nhere"},
      {"abcdefghijklmnop", 5, "abcde\nfghij\nklmno\np"},
      {"one two\n\nthree", 20, "one two\n\nthree"},
      {"a  b", 10, "a  b"},
      {"    {\"k\": 1}", 20, "    {\"k\": 1}"},  // indentation at the start of a line stays
      {"ab   ", 4, "ab  "},
      {"日本語テキスト", 5, "日本\n語テ\nキス\nト"},
      {"x verylongword", 5, "x\nveryl\nongwo\nrd"},
      {"\x1b[1mbold text here\x1b[0m", 9, "\x1b[1mbold text\x1b[0m\n\x1b[1mhere\x1b[0m"},
      {"body ends\n", 20, "body ends\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(WordWrap(c.text, c.width), c.out) << c.text << " @" << c.width;
}

TEST(WordWrap, NoLineIsWiderThanTheLimit) {
  const std::string text =
      "GET /api/v1/items?filter=a-very-long-query-string-with-hyphens-and-more  \x1b[32m200 OK\x1b[0m  12ms "
      "日本語のテキストも混ざる supercalifragilisticexpialidocious";
  for (int w : {1, 2, 5, 10, 17, 40}) {
    // The bound is never below 2 because a wide character cannot be split; at width 1 it gets a
    // line of its own.
    for (const auto& line : SplitLines(WordWrap(text, w))) EXPECT_LE(DisplayWidth(line), std::max(w, 2)) << line;
    EXPECT_EQ(Strip(WordWrap(text, w)).find("\x1b"), std::string::npos);
  }
}

// Blanks count like other characters: the second row of "  ab cd ef" at 4 is " cd ", with both
// blanks that WordWrap would drop.
TEST(HardWrap, BreaksAtTheLimitAndKeepsBlanks) {
  struct Case {
    std::string text;
    int width;
    std::string out;
  } cases[] = {
      {"abcdefghij", 4, "abcd\nefgh\nij"},
      {"  ab cd ef", 4, "  ab\n cd \nef"},
      {"\x1b[31mabcdef\x1b[0m", 3, "\x1b[31mabc\x1b[0m\n\x1b[31mdef\x1b[0m"},
      {"ab\ncdefg", 3, "ab\ncde\nfg"},
      {"日本語", 3, "日\n本\n語"},
  };
  for (const auto& c : cases) EXPECT_EQ(HardWrap(c.text, c.width), c.out) << c.text << " @" << c.width;
}

// Newlines stay outside the sequences, and empty text gets none even when a colour is set.
TEST(Style, RendersSgrPerLine) {
  struct Case {
    Style style;
    std::string text, out;
  } cases[] = {
      {Style{}, "plain", "plain"},
      {Style{true, -1}, "T", "\x1b[1mT\x1b[0m"},
      {Style{false, 8}, "dim", "\x1b[90mdim\x1b[0m"},
      {Style{false, 6}, "url", "\x1b[36murl\x1b[0m"},
      {Style{true, 1}, "bad", "\x1b[1;31mbad\x1b[0m"},
      {Style{false, 15}, "x", "\x1b[97mx\x1b[0m"},
      {Style{false, 2}, "a\nb", "\x1b[32ma\x1b[0m\n\x1b[32mb\x1b[0m"},
      {Style{false, 2}, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.style.Render(c.text), c.out) << c.text;
}

// Units step by 1000. The decimal appears only below ten of a scaled unit, and rounding does not
// move a value to the next unit: 999999 stays "1000 kB".
TEST(HumanBytes, MatchesTheFeedsForm) {
  struct Case {
    std::uint64_t n;
    std::string out;
  } cases[] = {
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1234, "1.2 kB"},
      {1250, "1.3 kB"},    // one decimal, half up
      {2048, "2.0 kB"},
      {5000, "5.0 kB"},
      {9950, "10 kB"},     // rounds up into the whole-number form
      {48213, "48 kB"},
      {64500, "64 kB"},    // whole number: half to even
      {65536, "66 kB"},
      {100000, "100 kB"},
      {999999, "1000 kB"},
      {1000000, "1.0 MB"},
      {1500000000, "1.5 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "18 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.out) << c.n;
}

}  // namespace
}  // namespace kivo::term
