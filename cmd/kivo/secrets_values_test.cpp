/*
 * Checks the value handling behind the secrets commands: parsing of set arguments, reading a value
 * from a stream, the change list, the check of the API's answer, change detection and the
 * dashboard address. String streams take the place of stdin and the terminal, and secrets are
 * built in memory, so each expectation depends on its own literals. The secret() helper builds map
 * entries for the later tests, and changesJSON() turns a change list into text so that null and
 * empty fields can be told apart.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/kivo/secrets.hpp"
#include "lib/text/json.hpp"

namespace kivo::cmd {
namespace {

// The number of arguments decides how they are read. Two words whose first has no "=" are one name
// and its value, so "KEY" "VALUE=x" gives the value "VALUE=x". Three bare words are three names. A
// missing value is nullopt, while "A=" gives an empty string.
TEST(SecretsSet, ParseSetArgsTable) {
  using P = std::vector<secretsSetPair>;
  struct Case {
    std::vector<std::string> args;
    P want;
    // Empty means the parse must succeed and give `want`; otherwise this is the exact error text
    // and `want` is not looked at.
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"KEY", "VALUE=x"}, {{"KEY", "VALUE=x"}}, ""},
      {{"A=b=c"}, {{"A", "b=c"}}, ""},
      {{"A="}, {{"A", ""}}, ""},
      {{"A=1", "B"}, {{"A", "1"}, {"B", std::nullopt}}, ""},
      {{"A=1", "B=2", "C"}, {{"A", "1"}, {"B", "2"}, {"C", std::nullopt}}, ""},
      // Two arguments whose first has "=" are two pairs.
      {{"A=1", "B=2"}, {{"A", "1"}, {"B", "2"}}, ""},
      {{"A", "B", "C"}, {{"A", std::nullopt}, {"B", std::nullopt}, {"C", std::nullopt}}, ""},
      {{"=x"}, {}, "Invalid secret argument: \"=x\""},
      {{"A=1", "=\t"}, {}, "Invalid secret argument: \"=\\t\""},
      // One bare name with nothing on stdin and no prompt allowed.
      {{"KEY"}, {}, "Secret value must be provided as an argument or via stdin"},
  };
  for (const auto& c : cases) {
    // With no stdin data and no prompt, a lone bare name has no source left for its value and is
    // refused. Bare names among several arguments are still accepted, with nullopt as their value.
    auto got = parseSetArgs(c.args, /*stdinHasData=*/false, /*noPrompt=*/true);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.args[0];
      // The argument is quoted with escapes: a real tab in "=\t" has to appear in the message as a
      // backslash and a t.
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    // The error text is read only when the assertion fails, since gtest evaluates a streamed
    // message just for failures.
    ASSERT_TRUE(got) << got.error().text();
    // Asserted before the loop, which indexes both lists with the same i.
    ASSERT_EQ(got->size(), c.want.size()) << c.args[0];
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].name, c.want[i].name);
      EXPECT_EQ((*got)[i].value, c.want[i].value) << c.want[i].name;
    }
  }
}

// Line ends become "\n" and one final line end is dropped, no more: "a\n\n" keeps its first
// newline. A carriage return at the very end goes too, even with no newline after it.
TEST(SecretsSet, ReadAllStdin) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"value", "value"},
      {"value\n", "value"},
      {"a\r\nb\r\n", "a\nb"},
      {"a\n\n", "a\n"},
      {"a\r", "a"},
      {"x=1\ny\n", "x=1\ny"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.in);
    auto got = readAllStdinFrom(in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The reader's buffer is 1 MiB and the line end needs its last byte.
  std::istringstream fits(std::string(1048575, 'x') + "\n");
  auto ok = readAllStdinFrom(fits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1048575u);
  // The value is as long as the one that fits, but "\r\n" brings the input to 1048577 bytes. The
  // limit applies to what is read, not to what is left after stripping.
  std::istringstream crlf(std::string(1048575, 'x') + "\r\n");
  EXPECT_FALSE(readAllStdinFrom(crlf));
  // No line end at all, yet 1048576 characters leave no byte for one, so this fails as well.
  std::istringstream too_long(std::string(1048576, 'x'));
  auto bad = readAllStdinFrom(too_long);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("too long"), std::string::npos);
}

// Input ends at a "." line that follows an empty line, and that empty line belongs to the ending,
// not to the value. In "x\n\n\n.\n" two empty lines precede the period: one is dropped with it and
// the other leaves "x\n". A period on the first line is ordinary text.
TEST(SecretsSet, InteractiveReader) {
  struct Case {
    std::string typed, want;
  };
  const std::vector<Case> cases = {
      {"x\n\n.\n", "x"},
      {"x\n.\nmore\n", "x\n.\nmore"},  // "." after a non-empty line is ordinary; input ends at EOF
      {"x\n\n\n.\n", "x\n"},
      {".\n\n.\nignored\n", "."},
      {"a\r\n\r\n.\r\n", "a"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.typed);
    std::ostringstream err;
    auto got = readSecretValueInteractiveFrom(in, err);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.typed;
    // The prompt goes to the stream passed second and appears once, whatever was typed.
    EXPECT_EQ(err.str(),
              "Enter your secret value. When finished, type a newline followed by a single period and press "
              "Enter.\n---- START INPUT ----\n");
  }
}

// Defaults let a test name only the properties it is about.
api::SecretsSecret secret(std::string value, std::string visibility = "masked", std::string type = "string") {
  api::SecretsSecret s;
  s.Value = std::move(value);
  s.Visibility = std::move(visibility);
  s.ValueType = std::move(type);
  return s;
}

// Uses the change type's own to_json, so the expected strings also pin field names, their order
// and which fields are null.
std::string changesJSON(const std::vector<api::SecretsSecretChange>& changes) {
  json::Json a = json::Json::array();
  for (const auto& c : changes) {
    json::Json j;
    to_json(j, c);
    a.push_back(j);
  }
  return json::Marshal(a);
}

TEST(SecretsSet, BuildSecretChanges) {
  // Visibility and type differ from the helper's defaults, so an original taken from the wrong
  // place would show.
  api::SecretsSecretMap current = {{"OLD", secret("v0", "unmasked", "json")}};
  // OLD appears twice on purpose: pairs are not merged, and each yields its own change in the
  // given order. Only the first OLD carries a value, so only that change records "v0" as the
  // original.
  std::vector<secretsSetPair> pairs = {{"OLD", "v1"}, {"NEW", "n"}, {"BARE", std::nullopt}, {"OLD", std::nullopt}};
  EXPECT_EQ(changesJSON(buildSecretChanges(pairs, current, "", "", std::nullopt)),
            R"([{"name":"OLD","note":null,"original_name":null,"value":"v1","original_value":"v0","visibility":null,)"
            R"("original_visibility":null,"value_type":null,"original_value_type":null,"should_promote":null,)"
            R"("should_delete":null,"should_converge":null},)"
            R"({"name":"NEW","note":null,"original_name":null,"value":"n","original_value":null,"visibility":null,)"
            R"("original_visibility":null,"value_type":null,"original_value_type":null,"should_promote":null,)"
            R"("should_delete":null,"should_converge":null},)"
            R"({"name":"BARE","note":null,"original_name":null,"value":null,"original_value":null,"visibility":null,)"
            R"("original_visibility":null,"value_type":null,"original_value_type":null,"should_promote":null,)"
            R"("should_delete":null,"should_converge":null},)"
            R"({"name":"OLD","note":null,"original_name":null,"value":null,"original_value":null,"visibility":null,)"
            R"("original_visibility":null,"value_type":null,"original_value_type":null,"should_promote":null,)"
            R"("should_delete":null,"should_converge":null}])");
  // Flags and an empty note given on the command line.
  auto with = buildSecretChanges({{"OLD", std::nullopt}, {"NEW", "n"}}, current, "restricted", "url", "");
  // An original is recorded only beside a new setting. OLD gets "unmasked" and "json" because both
  // flags are given, but no original value, as its pair has none. NEW is not in the current map
  // and gets no originals. The note "" stays an empty string, where nullopt gave null above.
  EXPECT_EQ(changesJSON(with),
            R"([{"name":"OLD","note":"","original_name":null,"value":null,"original_value":null,)"
            R"("visibility":"restricted","original_visibility":"unmasked","value_type":"url",)"
            R"("original_value_type":"json","should_promote":null,"should_delete":null,"should_converge":null},)"
            R"({"name":"NEW","note":"","original_name":null,"value":"n","original_value":null,)"
            R"("visibility":"restricted","original_visibility":null,"value_type":"url","original_value_type":null,)"
            R"("should_promote":null,"should_delete":null,"should_converge":null}])");
}

// A pair counts as applied when the answer holds its name with the same value. Missing and
// differing names are both reported, joined by ", ". The restricted case has an empty value in the
// answer, so comparing values there would report a false conflict.
TEST(SecretsSet, VerifyApplied) {
  struct Case {
    std::vector<secretsSetPair> pairs;
    api::SecretsSecretMap answer;
    std::string err;  // empty: applied
  };
  const std::vector<Case> cases = {
      {{{"A", "1"}}, {{"A", secret("1")}}, ""},
      {{{"A", "1"}}, {{"A", secret("2")}}, "Secrets modified concurrently and not updated, retry: A"},
      {{{"A", "1"}, {"B", "2"}}, {{"A", secret("1")}}, "Secrets modified concurrently and not updated, retry: B"},
      // A restricted secret is applied whenever present.
      {{{"R", "x"}}, {{"R", secret("", "restricted")}}, ""},
      // Pairs without a value are not checked.
      {{{"N", std::nullopt}}, {}, ""},
      {{{"A", "1"}, {"B", "2"}}, {{"A", secret("x")}, {"B", secret("y")}},
       "Secrets modified concurrently and not updated, retry: A, B"},
  };
  for (const auto& c : cases) {
    auto s = verifyApplied(c.pairs, c.answer);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.err);
    }
  }
}

TEST(SecretsWatch, SecretsChanged) {
  api::SecretsSecretMap base = {{"A", secret("1")}, {"PATH", secret("/x")}};
  // Edits a copy, so each expectation starts again from the same two secrets.
  auto with = [&](auto f) {
    auto m = base;
    f(m);
    return m;
  };
  EXPECT_FALSE(secretsChanged(base, base));
  // Notes, types and visibility do not count as a change; names and values do.
  EXPECT_FALSE(secretsChanged(base, with([](auto& m) {
                                m["A"].Note = "n";
                                m["A"].ValueType = "json";
                                m["A"].Visibility = "restricted";
                              })));
  EXPECT_TRUE(secretsChanged(base, with([](auto& m) { m["A"].Value = "2"; })));
  // Values are compared exactly: one trailing space is a change.
  EXPECT_TRUE(secretsChanged(base, with([](auto& m) { m["A"].Value = "1 "; })));
  EXPECT_TRUE(secretsChanged(base, with([](auto& m) { m["PATH"].Value = "/y"; })));
  EXPECT_TRUE(secretsChanged(base, with([](auto& m) { m.erase("A"); })));
  // A rename keeps both the number of secrets and their values, so comparing only those would miss
  // it.
  EXPECT_TRUE(secretsChanged(base, with([](auto& m) {
                               m["B"] = m["A"];
                               m.erase("A");
                             })));
  // A new name with an empty value must still count, which a lookup that treats missing as empty
  // would overlook.
  EXPECT_TRUE(secretsChanged(base, with([](auto& m) { m["B"] = secret(""); })));
}

TEST(SecretsOpen, DashboardURL) {
  const std::string portal = "https://portal.test";
  EXPECT_EQ(secretsDashboardURL(portal, "my app", "prd"), "https://portal.test/secrets/project/my%20app/config/prd");
  EXPECT_EQ(secretsDashboardURL(portal, "p", ""), "https://portal.test/secrets/project/p");
  // A config has no place in the path without its project, so "prd" is dropped and the general
  // page is left.
  EXPECT_EQ(secretsDashboardURL(portal, "", "prd"), "https://portal.test/secrets");
  // Characters that would split or end the path segment, such as "/" and "?", are escaped, as are
  // "%", ";" and ",". Those in the second name pass unchanged.
  EXPECT_EQ(secretsDashboardURL(portal, "a/b?c%d;e,f", "$&+:=@-_.~"),
            "https://portal.test/secrets/project/a%2Fb%3Fc%25d%3Be%2Cf/config/$&+:=@-_.~");
  // Escaping works on UTF-8 bytes: one letter of two bytes becomes two escapes.
  EXPECT_EQ(secretsDashboardURL(portal, "é", "x"), "https://portal.test/secrets/project/%C3%A9/config/x");
}

}  // namespace
}  // namespace kivo::cmd
