/*
 * Checks quoting against literal expected strings, and the UTF-8 decoder against the encoder. The
 * large table covers Quote; smaller tests cover what differs in the ASCII-only and single-rune
 * forms. Non-ASCII input is spelled as byte escapes, so the tests do not depend on the encoding of
 * the source.
 */
#include "lib/text/quote.hpp"

#include <gtest/gtest.h>

namespace kivo::text {
namespace {

// Broken input comes out one byte at a time: the surrogate bytes ED A0 80 give three \x escapes,
// while the valid EF BF BD stays as it is.
TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"text", R"("text")"},
      {"json", R"("json")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"del\x7f", R"("del\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},              // printable letters stay
      {"\xE2\x97\x86 kivo", "\"\xE2\x97\x86 kivo\""},  // a symbol stays
      {"\xC2\xA0", R"("\u00a0")"},                      // no-break space is not printable
      {"\xC2\x85", R"("\u0085")"},                      // C1 control
      {"\xE2\x80\xA8", R"("\u2028")"},                  // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},                  // byte order mark (format character)
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},          // tag character outside the BMP
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},     // emoji is a symbol
      {"\xE2\x80\x8B", R"("\u200b")"},                  // zero-width space (format character)
      {"$HOME `x` 'y'", R"("$HOME `x` 'y'")"},
      {"bad\xFF", R"("bad\xff")"},
      {"\xC3", R"("\xc3")"},                 // truncated sequence
      {"\xC0\xAF", R"("\xc0\xaf")"},         // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"}, // surrogate
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(Quote, AsciiFormEscapesEveryNonAsciiCodePoint) {
  EXPECT_EQ(QuoteASCII("caf\xC3\xA9"), R"("caf\u00e9")");
  EXPECT_EQ(QuoteASCII("\xF0\x9F\x98\x80!"), R"("\U0001f600!")");
  EXPECT_EQ(QuoteASCII("a\xFF"), R"("a\xff")");
}

TEST(Quote, Rune) {
  EXPECT_EQ(QuoteRune('a'), "'a'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  // Only the surrounding quote character is escaped, so a double quote stays bare between single
  // quotes.
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  // A surrogate has no UTF-8 form and is replaced by U+FFFD, which is printable and so appears
  // unescaped.
  EXPECT_EQ(QuoteRune(0xD800), "'\xEF\xBF\xBD'");
}

TEST(DecodeRune, RoundTripsThroughAppendRune) {
  // The first and last code points of the one-, two-, three- and four-byte encodings, where a
  // wrong range limit would show.
  for (char32_t cp : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(s, cp);
    char32_t back = 0;
    EXPECT_EQ(DecodeRune(s, 0, back), s.size());
    EXPECT_EQ(back, cp);
  }
}

}  // namespace
}  // namespace kivo::text
