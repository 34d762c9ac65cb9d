/*
 * Pins down the exact text that the YAML writer produces, then checks that strings survive being
 * read back. Marshal is tested on whole documents, Scalar on the choice between plain and quoted
 * strings, and NaturalLess and SortKeysNaturally on key order. The exact-text tests fix the style;
 * the round trip at the end feeds Marshal's output to yaml-cpp, so a mistake shared by writer and
 * expectation still shows.
 */
#include "lib/text/yaml.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>

namespace kivo::yaml {
namespace {

using json::Json;

TEST(YamlMarshal, KeepsKeyOrderAndIndents) {
  // The expected text follows insertion order. Strings that would read as another type are quoted,
  // even as keys: "1" and "on" get quotes, while the number 10485760 and the boolean true stay
  // plain.
  Json v;
  v["version"] = "1";
  v["token"] = "abc";
  v["location"] = "ru";
  v["inspectSizeLimit"] = 10485760;
  v["tunnels"]["web"]["tags"] = Json::array({"a", "b"});
  v["tunnels"]["web"]["commandLine"] = "kivo http 8080";
  v["tunnels"]["db"] = Json::object();
  v["rules"] = Json::array();
  v["ratio"] = 0.5;
  v["on"] = true;
  v["nothing"] = nullptr;
  EXPECT_EQ(Marshal(v),
            "version: \"1\"\n"
            "token: abc\n"
            "location: ru\n"
            "inspectSizeLimit: 10485760\n"
            "tunnels:\n"
            "  web:\n"
            "    tags:\n"
            "      - a\n"
            "      - b\n"
            "    commandLine: kivo http 8080\n"
            "  db: {}\n"
            "rules: []\n"
            "ratio: 0.5\n"
            "\"on\": true\n"
            "nothing: null\n");
}

TEST(YamlMarshal, SequencesOfMappingsAndSequences) {
  Json rule;
  rule["name"] = "block bots";
  rule["expressions"] = Json::array({"req.method == 'GET'"});
  rule["actions"] = Json::array({Json{{"type", "deny"}, {"config", Json{{"status_code", 403}}}}});
  Json v;
  v["rules"] = Json::array({rule});
  // With an indent of 4, nested blocks move four columns, but what follows a dash starts two
  // columns after it. The dash of "- name" is in column 4, so "expressions" lines up at 6 and its
  // own items at 10. An inner list opens on the dash's line, as in "- - 1".
  v["grid"] = Json::array({Json::array({1, 2}), Json::array(), "x"});
  EXPECT_EQ(Marshal(v, 4),
            "rules:\n"
            "    - name: block bots\n"
            "      expressions:\n"
            "          - req.method == 'GET'\n"
            "      actions:\n"
            "          - type: deny\n"
            "            config:\n"
            "                status_code: 403\n"
            "grid:\n"
            "    - - 1\n"
            "      - 2\n"
            "    - []\n"
            "    - x\n");
}

TEST(YamlMarshal, TopLevelForms) {
  // The stored type of a number decides its form: 1234567 as an integer prints in full, as a
  // double it becomes 1.234567e+06. A whole double such as 2.0 loses its fraction, and the largest
  // unsigned 64-bit value must not turn negative.
  struct Case {
    Json in;
    std::string out;
  } cases[] = {
      {Json::object(), "{}\n"},
      {Json::array(), "[]\n"},
      {Json(nullptr), "null\n"},
      {Json(42), "42\n"},
      {Json("plain"), "plain\n"},
      {Json("two\nlines"), "\"two\\nlines\"\n"},
      {Json::array({"a", 1}), "- a\n- 1\n"},
      {Json(2.0), "2\n"},
      {Json(1234567.0), "1.234567e+06\n"},
      {Json(1234567), "1234567\n"},
      {Json(0.00001), "1e-05\n"},
      {Json(std::numeric_limits<double>::infinity()), ".inf\n"},
      {Json(-std::numeric_limits<double>::infinity()), "-.inf\n"},
      {Json(std::nan("")), ".nan\n"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.out) << c.in.dump();
}

TEST(YamlScalar, QuotesWhatWouldReadAsAnotherType) {
  // The quoted words and numbers cover YAML 1.1 as well as 1.2: yes, off and y are booleans in
  // 1.1, and 1:20 is a base 60 number there. "0.38.0" stays plain because two dots make no number,
  // "a:b" and "-v" because no space follows the colon or dash. An invalid byte is replaced by
  // U+FFFD, so "bad\xFF" is the one input whose content changes.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"abc", "abc"},
      {"0.38.0", "0.38.0"},
      {"kivo http 8080", "kivo http 8080"},
      {"https://example.com:8080/x?y=1", "https://example.com:8080/x?y=1"},
      {"a:b", "a:b"},
      {"-v", "-v"},
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"yes", "\"yes\""},
      {"off", "\"off\""},
      {"y", "\"y\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"1", "\"1\""},
      {"-12", "\"-12\""},
      {"+1_000", "\"+1_000\""},
      {"1.5", "\"1.5\""},
      {".5", "\".5\""},
      {"1e3", "\"1e3\""},
      {"1.2E-3", "\"1.2E-3\""},
      {"0x1f", "\"0x1f\""},
      {"0o17", "\"0o17\""},
      {"0b101", "\"0b101\""},
      {"017", "\"017\""},
      {"1:20", "\"1:20\""},
      {".inf", "\".inf\""},
      {"-.Inf", "\"-.Inf\""},
      {".NaN", "\".NaN\""},
      {"2026-10-22", "\"2026-10-22\""},
      {"2026-10-22T08:53:17Z", "\"2026-10-22T08:53:17Z\""},
      {"<<", "\"<<\""},
      {"---", "\"---\""},
      {"...", "\"...\""},
      {"- item", "\"- item\""},
      {"-", "\"-\""},
      {"key: value", "\"key: value\""},
      {"ends:", "\"ends:\""},
      {"a #comment", "\"a #comment\""},
      {"#tag", "\"#tag\""},
      {"*ref", "\"*ref\""},
      {"&anchor", "\"&anchor\""},
      {"!tag", "\"!tag\""},
      {"|", "\"|\""},
      {">", "\">\""},
      {"%x", "\"%x\""},
      {"@x", "\"@x\""},
      {"`x", "\"`x\""},
      {"'single'", "\"'single'\""},
      {"\"double\"", "\"\\\"double\\\"\""},
      {"[list]", "\"[list]\""},
      {"{map}", "\"{map}\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"tab\there", "\"tab\\there\""},
      {"back\\slash", "back\\slash"},
      {"esc\x1b", "\"esc\\e\""},
      {"nul" + std::string(1, '\0'), "\"nul\\0\""},
      {"\xC2\xA0nbsp", "\"\\_nbsp\""},
      {"\xEF\xBB\xBF" "bom", "\"\\uFEFFbom\""},
      {"caf\xC3\xA9 \xE2\x97\x86", "caf\xC3\xA9 \xE2\x97\x86"},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Scalar(c.in), c.out) << c.in;
}

TEST(YamlMarshal, LiteralBlocks) {
  // The mark after the bar records the final line breaks: none for "|-", exactly one for "|", more
  // for "|+". A digit gives the indentation outright when the text starts with a space or a blank
  // line, since a reader would otherwise infer it from the first line with content.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\nb\n", "k: |\n  a\n  b\n"},
      {"a\nb", "k: |-\n  a\n  b\n"},
      {"a\nb\n\n", "k: |+\n  a\n  b\n\n"},
      {"a\n\nb\n", "k: |\n  a\n\n  b\n"},
      {"  indented\nnext\n", "k: |2\n    indented\n  next\n"},
      {"\nafter blank", "k: |2-\n\n  after blank\n"},
      {"x: 1\n# not a comment\n", "k: |\n  x: 1\n  # not a comment\n"},
      {"trailing  \nspaces", "k: |-\n  trailing  \n  spaces\n"},
      {"\r\n", "k: \"\\r\\n\"\n"},   // carriage returns do not survive a block
      {"\n\n", "k: \"\\n\\n\"\n"},   // nothing but line breaks
      {"a\x01\nb", "k: \"a\\x01\\nb\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Json{{"k", c.in}}), c.out) << c.in;
  // In a sequence the block belongs to the dash's column.
  EXPECT_EQ(Marshal(Json{{"s", Json::array({"one\ntwo\n"})}}), "s:\n  - |\n    one\n    two\n");
}

TEST(NaturalLess, OrdersDigitRunsByValue) {
  // Each list is in ascending order.
  const std::vector<std::vector<std::string>> orders = {
      {"a1", "a2", "a10", "a20", "b"},
      {"API_KEY", "DB_HOST", "DB_PORT", "db_host"},
      {"1", "2", "10", "a"},
      {"item9", "item10", "item11x", "item100"},
      {"a", "ab", "abc"},
      {"x1", "x01", "x2"},  // equal values: the shorter run first
      {"", "a"},
  };
  for (const auto& order : orders) {
    for (size_t i = 0; i < order.size(); i++) {
      for (size_t j = 0; j < order.size(); j++) {
        // Covers both directions of each pair and an item against itself, which must not be less,
        // as a sort requires of its comparison.
        EXPECT_EQ(NaturalLess(order[i], order[j]), i < j) << order[i] << " vs " << order[j];
      }
    }
  }
}

TEST(YamlMarshal, SortedKeysFourSpaces) {
  Json v = Json::object();
  v["VAR10"] = "ten";
  v["VAR2"] = "2";
  v["ALPHA"] = Json{{"z", 1}, {"b", 2}};
  v["VAR1"] = "multi\nline\n";
  // Sorting reaches nested objects as well: z was inserted before b under ALPHA and comes out
  // after it.
  SortKeysNaturally(v);
  EXPECT_EQ(Marshal(v, 4),
            "ALPHA:\n"
            "    b: 2\n"
            "    z: 1\n"
            "VAR1: |\n"
            "    multi\n"
            "    line\n"
            "VAR2: \"2\"\n"
            "VAR10: ten\n");
}

// Reads the document back with an independent parser and checks every string survived.
void ExpectRoundTrip(const std::string& s, int indent) {
  Json doc;
  // Puts the string where the writer treats it differently: as a value, a list item, a value
  // inside a list item, and a key. An empty string is swapped for "e" as the key. The last entry,
  // "after", shows that a block did not swallow what follows it.
  doc["plain"] = s;
  doc["list"] = Json::array({s, Json{{"inner", s}, {s.empty() ? "e" : s, 1}}});
  doc["after"] = "end";
  std::string text = Marshal(doc, indent);
  YAML::Node n;
  try {
    n = YAML::Load(text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "parse failed for " << testing::PrintToString(s) << ": " << e.what() << "\n" << text;
    return;
  }
  // A quoted scalar is a string; a plain one must not resolve to null, a boolean or a number.
  auto is_str = [](const YAML::Node& x) {
    if (!x.IsScalar() || x.IsNull()) return false;
    // yaml-cpp tags quoted scalars and literal blocks with "!", so these are strings whatever they
    // contain.
    if (x.Tag() == "!") return true;
    bool b;
    double d;
    // Integers need no test of their own, since they decode as doubles too.
    return !YAML::convert<bool>::decode(x, b) && !YAML::convert<double>::decode(x, d);
  };
  EXPECT_EQ(n["plain"].as<std::string>(), s) << text;
  EXPECT_TRUE(is_str(n["plain"])) << text;
  EXPECT_EQ(n["list"][0].as<std::string>(), s) << text;
  EXPECT_TRUE(is_str(n["list"][0])) << text;
  EXPECT_EQ(n["list"][1]["inner"].as<std::string>(), s) << text;
  EXPECT_EQ(n["after"].as<std::string>(), "end") << text;
}

TEST(YamlMarshal, StringsReadBackUnchanged) {
  const std::string cases[] = {
      "", "true", "123", "1.5", "null", "~", "a: b", "#x", "- x", "  lead", "trail  ", "x\n", "x", "a\nb",
      "a\nb\n\n\n", "  a\n b\n", "\nfirst empty\n", "tab\tin", "\ttab first\nline", "line\n\ttab",
      "quote \" and \\", "caf\xC3\xA9\n\xE2\x97\x86\n", "\xE2\x80\xA8sep", "{\"json\": [1, 2]}\n",
      "- a\n- b\n", "key: value\nother: 2\n", "|\n>", "end with colon:\nx", "   \n  x", "x\n   \n",
  };
  for (int indent : {2, 4}) {
    for (const auto& s : cases) ExpectRoundTrip(s, indent);
  }
}

}  // namespace
}  // namespace kivo::yaml
