/*
 * Checks the helpers behind the secrets commands: finding the binding for a directory, cleaning
 * scope paths, marshalling results and printing tables. The tests build their data in memory and
 * compare exact text, so a change in spacing, escaping or placeholders shows up here. Table
 * printers write to std::cout, which captured redirects into a string while they run.
 */
#include "cmd/kivo/secrets.hpp"

#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

namespace kivo::cmd {
namespace {

// Captures what a printer writes to standard output.
template <class F>
std::string captured(F&& f) {
  std::ostringstream out;
  // The old buffer has to be put back before out goes out of scope, or std::cout would point at a
  // destroyed buffer.
  auto* old = std::cout.rdbuf(out.rdbuf());
  f();
  std::cout.rdbuf(old);
  return out.str();
}

// The deepest matching key wins: /home/u/app/web lies below both /home/u and /home/u/app and takes
// the latter. A directory without a match yields empty fields, and the empty key must not act as a
// match for everything.
TEST(SecretsScope, LookupByPathComponent) {
  std::map<std::string, client::SecretsScopedEntry> scoped = {
      {"/home/u", {"home", "dev"}},
      {"/home/u/app", {"app", "prd"}},
      {"/srv/x/", {"x", ""}},
      {"", {"never", "never"}},
  };
  struct Case {
    std::string dir, project, config;
  } cases[] = {
      {"/home/u/app/web", "app", "prd"},
      {"/home/u/app", "app", "prd"},
      {"/home/u/application", "home", "dev"},  // not below /home/u/app
      {"/home/u", "home", "dev"},
      {"/home", "", ""},
      {"/srv/x", "x", ""},  // a trailing separator in the key is ignored
      {"/srv/xy", "", ""},
  };
  for (const auto& c : cases) {
    auto e = lookupSecretsScope(scoped, c.dir);
    EXPECT_EQ(e.Project, c.project) << c.dir;
    EXPECT_EQ(e.Config, c.config) << c.dir;
  }
  // The root key already ends in a separator and must still match paths below it.
  EXPECT_EQ(lookupSecretsScope({{"/", {"root", "c"}}}, "/any/where").Project, "root");
}

TEST(SecretsScope, ParseScopeCleansLexically) {
  EXPECT_EQ(*parseScope("/a/b/../c/./d/"), "/a/c/d");
  // Going up from the root stays at the root.
  EXPECT_EQ(*parseScope("/.."), "/");
  auto rel = parseScope("x/../y");
  ASSERT_TRUE(rel);
  // A relative path comes back absolute, and x/.. cancels out in the text. The prefix depends on
  // where the test runs, so just the two ends are checked.
  EXPECT_TRUE(rel->ends_with("/y"));
  EXPECT_EQ(rel->front(), '/');
}

TEST(SecretsOutput, ValidateAndMarshal) {
  for (const char* ok : {"", "text", "json", "yaml"}) EXPECT_TRUE(validateSecretsOutput(ok)) << ok;
  // Format names are case-sensitive.
  auto bad = validateSecretsOutput("JSON");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Unknown output format \"JSON\", use one of: text, json, yaml");

  std::vector<api::SecretsProject> projects(2);
  // The two IDs show a difference between the formats: YAML writes 2000000 as 2e+06 but leaves
  // 123456 in plain digits, while JSON writes 2000000 in full.
  projects[0].ID = 2000000;
  projects[0].Slug = "a<b";
  projects[1].ID = 123456;
  auto j = secretsListJSON(projects);
  auto yaml = marshalSecretsResult("yaml", j);
  ASSERT_TRUE(yaml);
  EXPECT_NE(yaml->find("\n  id: 2e+06\n"), std::string::npos) << *yaml;
  EXPECT_NE(yaml->find("\n  id: 123456\n"), std::string::npos) << *yaml;
  EXPECT_NE(yaml->find("\n  created_at: \"0001-01-01T00:00:00Z\"\n"), std::string::npos) << *yaml;
  auto js = marshalSecretsResult("json", j);
  ASSERT_TRUE(js);
  EXPECT_NE(js->find("\"id\": 2000000,"), std::string::npos);
  // JSON output escapes the less-than sign as a Unicode sequence.
  EXPECT_NE(js->find("\"slug\": \"a\\u003cb\""), std::string::npos);
  // An empty list must print as an empty array, not as null.
  EXPECT_EQ(*marshalSecretsResult("json", secretsListJSON(std::vector<api::SecretsProject>{})), "[]\n");
  EXPECT_EQ(*marshalSecretsResult("yaml", secretsListJSON(std::vector<api::SecretsProject>{})), "[]\n");
  EXPECT_EQ(*marshalSecretsResult("json", json::Json::object()), "{}\n");
  EXPECT_TRUE(isEmptySecretsResult(json::Json()));
  EXPECT_TRUE(isEmptySecretsResult(json::Json::object()));
  // A key makes the result non-empty, even when its value is zero.
  EXPECT_FALSE(isEmptySecretsResult(json::Json::parse(R"({"id":0})")));
}

// A restricted secret shows a marker in place of its value even when values are requested. Rows
// follow the order of names, not of insertion.
TEST(SecretsTables, CellsEscapedEmptyAsDashAndColumnsAligned) {
  api::SecretsSecretMap secrets;
  // A real tab has to come out as a backslash and a t, or it would break the column alignment.
  secrets["B"].Value = "tab\there";
  secrets["B"].Fingerprint = "fp";
  secrets["A"].Visibility = "restricted";
  secrets["A"].Value = "shown?";
  std::string shown = captured([&] { printSecretsSecretsTable(secrets, true); });
  EXPECT_EQ(shown,
            "NAME  VALUE         TYPE  NOTE  UPDATED\n"
            "A     (restricted)  -     -     -\n"
            "B     tab\\there     -     -     -\n");
  // With values off, the VALUE column holds the fingerprint.
  std::string hidden = captured([&] { printSecretsSecretsTable(secrets, false); });
  EXPECT_NE(hidden.find("B     fp "), std::string::npos) << hidden;

  // The first token has no expiry set and prints "never"; the second holds the zero time and
  // prints a dash.
  std::vector<api::ServiceToken> tokens(2);
  tokens[0].ID = 1;
  tokens[0].Description = "ci";
  tokens[1].ID = 22;
  tokens[1].ExpireAt = api::Time{};  // the zero time
  tokens[1].Token = "tok";
  EXPECT_EQ(captured([&] { printSecretsTokensTable(tokens, true); }),
            "ID  DESCRIPTION  ACCESS  EXPIRES  CREATED  TOKEN\n"
            "1   ci           -       never    -        -\n"
            "22  -            -       -        -        tok\n");
}

// A log gives one row per changed secret, repeating time and actor, and a log without changes
// gives no row.
TEST(SecretsTables, LogsAndTimes) {
  api::SecretsConfigLog log;
  log.CreatedAt = *api::Time::Parse("2025-03-04T05:06:07.5+00:00");
  log.Actor = api::MemberShort{};
  log.Actor->Name = "Jane";
  log.Diff = {{"DB", "added", "", "", false}, {"X", "deleted", "", "", false}};
  api::SecretsConfigLog empty;
  std::string out = captured([&] { printSecretsLogsTable({log, empty}); });
  std::string t = formatSecretsTime(log.CreatedAt);
  // The offset depends on the local time zone: 25 characters with a numeric offset, 20 with Z. The
  // half second is dropped in both.
  EXPECT_EQ(t.size(), std::string("2025-03-04T05:06:07+00:00").size() - (t.ends_with("Z") ? 5 : 0));
  // The header has 4 letters plus size - 2 spaces, which makes size + 2: the width of the time
  // column and the two-space gap.
  EXPECT_EQ(out, "TIME" + std::string(t.size() - 2, ' ') + "ACTOR  ACTION   SECRET\n" + t + "  Jane   added    DB\n" + t +
                     "  Jane   deleted  X\n");
  EXPECT_EQ(formatSecretsTime(std::nullopt), "");
  EXPECT_EQ(formatSecretsTime(api::Time{}), "");
  EXPECT_EQ(formatSecretsBool(true), "yes");
}

}  // namespace
}  // namespace kivo::cmd
