/*
 * Checks the JSON writer, its escaping in pieces, the omit-empty helper and the parser by
 * comparing exact text. Most tests go through Marshal, so key order, escapes and number forms are
 * checked as they appear in the output. The piecewise test instead compares AppendEscaped and
 * EscapeCut with AppendQuoted on the same text.
 */
#include "lib/text/json.hpp"
#include "lib/text/json_escape.hpp"

#include <gtest/gtest.h>

namespace kivo::json {
namespace {

// "zeta" is set before "alpha", so a writer that sorted its keys would fail. The indented form
// also shows that an empty object stays "{}" on one line.
TEST(Marshal, KeepsDeclaredKeyOrder) {
  Json v;
  v["zeta"] = 1;
  v["alpha"] = Json::array({true, nullptr, "x"});
  v["mid"] = Json::object();
  EXPECT_EQ(Marshal(v), R"({"zeta":1,"alpha":[true,null,"x"],"mid":{}})");
  EXPECT_EQ(Marshal(v, 2), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    null,\n    \"x\"\n  ],\n  \"mid\": {}\n}");
}

// The long rows exercise the sixteen-byte steps of the plain run search: after 37 plain bytes the
// '<' is the sixth byte of the third step. 0x7f is written as it is, unlike the control characters
// below 0x20.
TEST(Marshal, EscapesStringsLikeTheWireExpects) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"("line\u2028sep\u2029")"},
      {"caf\xC3\xA9 \xE2\x97\x86", "\"caf\xC3\xA9 \xE2\x97\x86\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not valid UTF-8
      // Long runs of plain text, broken past their first sixteen bytes by what must be escaped.
      {std::string(37, 'a') + "<b" + std::string(16, 'c') + "\"\xC3\xA9" + std::string(15, 'd') + "\x1f\x7f&",
       "\"" + std::string(37, 'a') + "\\u003cb" + std::string(16, 'c') + "\\\"\xC3\xA9" + std::string(15, 'd') +
           "\\u001f\x7f\\u0026\""},
      {std::string(20, 'x') + "\xFF" + std::string(20, 'y') + "\\>" + std::string(31, 'z') + "\n",
       "\"" + std::string(20, 'x') + "\\ufffd" + std::string(20, 'y') + "\\\\\\u003e" + std::string(31, 'z') + "\\n\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Json(c.in)), c.out) << c.in;
}

// A text escaped a piece at a time, cut where EscapeCut says, reads as the text escaped whole:
// no character is split, and invalid bytes stay U+FFFD one by one, at every piece size.
TEST(AppendEscaped, PiecesCutByEscapeCutGiveTheWholeText) {
  // Whole characters of two to four bytes, then broken and truncated sequences, then a four-byte
  // character followed by a stray continuation byte and a lone lead byte.
  const std::string texts[] = {
      "caf\xC3\xA9 \xE2\x97\x86 \xF0\x9F\x98\x80 line\xE2\x80\xA8 <&>",
      "bad\xFF\xC3 \xE2\x80 \xF0\x9F\x98 \x80\x80\x80\x80\x80 \xED\xA0\x80 end",
      "\xF0\x90\x80\x80\x80\xC2",
  };
  for (const auto& text : texts) {
    std::string whole;
    AppendQuoted(whole, text);
    for (size_t max = 1; max <= 9; ++max) {
      // AppendEscaped writes no quotes, so they are added by hand to match AppendQuoted.
      std::string pieces = "\"";
      std::string_view rest = text;
      while (!rest.empty()) {
        const size_t n = EscapeCut(rest, max);
        // At least one byte must come back, or this loop would not end.
        ASSERT_GE(n, 1u);
        // With max below four a piece may exceed max to take in a whole first character.
        ASSERT_LE(n, std::max<size_t>(max, 4));
        AppendEscaped(pieces, rest.substr(0, n));
        rest.remove_prefix(n);
      }
      pieces += '"';
      EXPECT_EQ(pieces, whole) << "pieces of at most " << max;
    }
  }
}

// 1e-7 and 1e21 lie where the exponent form is used; the other values stay in fixed form.
TEST(Marshal, FloatsInShortestForm) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {{3.0, "3"}, {0.5, "0.5"}, {-1.25, "-1.25"}, {1234567.0, "1234567"}, {1e-7, "1e-7"},
               {1e21, "1e+21"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(Marshal(Json(c.in)), c.out) << c.in;
  // Integers do not pass through double, which could not hold 18446744073709551615 exactly.
  EXPECT_EQ(Marshal(Json{{"n", 42}, {"u", uint64_t{18446744073709551615u}}}), R"({"n":42,"u":18446744073709551615})");
}

// An array holding just 0 is kept: what counts is whether the container is empty, not what its
// elements are.
TEST(OmitEmpty, LeavesOutEmptyValues) {
  Json v = Json::object();
  SetOmitEmpty(v, "zero", 0);
  SetOmitEmpty(v, "text", "");
  SetOmitEmpty(v, "off", false);
  SetOmitEmpty(v, "none", nullptr);
  SetOmitEmpty(v, "list", Json::array());
  SetOmitEmpty(v, "map", Json::object());
  SetOmitEmpty(v, "fzero", 0.0);
  SetOmitEmpty(v, "kept", "x");
  SetOmitEmpty(v, "one", 1);
  SetOmitEmpty(v, "on", true);
  SetOmitEmpty(v, "items", Json::array({0}));
  EXPECT_EQ(Marshal(v), R"({"kept":"x","one":1,"on":true,"items":[0]})");
}

TEST(Unmarshal, KeepsKeyOrderAndReportsErrors) {
  auto v = Unmarshal(R"({"b":1,"a":[true,null],"c":"\u003c"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Marshal(*v), R"({"b":1,"a":[true,null],"c":"\u003c"})");
  EXPECT_EQ((*v)["c"], "<");
  auto bad = Unmarshal("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  // Looks for a fragment only, since the rest of the message is the JSON library's wording.
  EXPECT_NE(bad.error().text().find("parse error"), std::string::npos) << bad.error().text();
  EXPECT_FALSE(Unmarshal("").has_value());
  EXPECT_FALSE(Unmarshal("{} trailing").has_value());
}

}  // namespace
}  // namespace kivo::json
