/*
 * Pins the exact text that name conversion and rendering produce, mostly through tables of input
 * and expected output. The same sets are rendered in several formats, so the differences in
 * quoting and key order show side by side. Error texts are compared in full, which also fixes the
 * order in which transformers are listed.
 */
#include "pkg/secrets/format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo::secrets {
namespace {

TEST(TransformName, Table) {
  // The accented and Greek rows fail if case mapping works on bytes. "_X" and "_" show that empty
  // pieces add nothing, and "tf_var_x" that the prefix is added even when the name already
  // resembles it.
  struct Case {
    std::string transformer, name, want;
  } cases[] = {
      {"upper-camel", "DB_HOST", "DbHost"},
      {"upper-camel", "API__KEY", "ApiKey"},
      {"upper-camel", "_X", "X"},
      {"upper-camel", "db_host", "DbHost"},
      {"upper-camel", "émile_zola", "ÉmileZola"},
      {"upper-camel", "", ""},
      {"camel", "DB_HOST", "dbHost"},
      {"camel", "ÉMILE_ZOLA", "émileZola"},
      {"camel", "_", ""},
      {"lower-snake", "DB_HOST", "db_host"},
      {"lower-snake", "ÜBER_ΣΑΣ", "über_σασ"},
      {"lower-kebab", "DB_HOST", "db-host"},
      {"tf-var", "DB_HOST", "TF_VAR_db_host"},
      {"tf-var", "tf_var_x", "TF_VAR_tf_var_x"},
      {"dotnet", "DB__CONNECTION_STRING", "Db:ConnectionString"},
      {"dotnet", "A___B", "A:B"},
      {"dotnet", "PLAIN", "Plain"},
      {"dotnet-env", "DB__CONNECTION_STRING", "Db__ConnectionString"},
      {"dotnet-env", "A__B__C", "A__B__C"},
  };
  for (const auto& c : cases) {
    auto got = TransformName(c.name, c.transformer);
    ASSERT_TRUE(got) << c.transformer << " " << c.name;
    EXPECT_EQ(*got, c.want) << c.transformer << " " << c.name;
  }
}

TEST(TransformName, UnknownNamesAreCaseSensitive) {
  // Near misses: wrong case, a shortened name, and an underscore in place of the hyphen.
  for (const char* t : {"Camel", "kebab", "dotnet_env"}) {
    auto got = TransformName("A", t);
    ASSERT_FALSE(got) << t;
    EXPECT_EQ(got.error().text(), std::string("unknown name transformer: ") + t +
                                      " (use one of: upper-camel, camel, lower-snake, lower-kebab, tf-var, dotnet, "
                                      "dotnet-env)");
  }
}

TEST(TransformName, EnvCompat) {
  EXPECT_EQ(EnvCompatTransformers(),
            (std::vector<std::string>{"upper-camel", "camel", "lower-snake", "lower-kebab", "tf-var", "dotnet-env"}));
  // False for two different reasons: dotnet is in the table with its flag off, while "nope" is not
  // found at all.
  EXPECT_FALSE(IsEnvCompatTransformer("dotnet"));
  EXPECT_FALSE(IsEnvCompatTransformer("nope"));
  EXPECT_TRUE(IsEnvCompatTransformer("tf-var"));
}

TEST(TransformSecretNames, EmptyTransformerKeepsTheMapAndErrorsStopTheRest) {
  SecretMap in = {{"DB_HOST", "h"}, {"A_B", "x"}};
  EXPECT_EQ(*TransformSecretNames(in, ""), in);
  EXPECT_EQ(*TransformSecretNames(in, "lower-kebab"), (SecretMap{{"db-host", "h"}, {"a-b", "x"}}));
  EXPECT_FALSE(TransformSecretNames(in, "bogus"));
}

TEST(Render, Formats) {
  // Entered with B first, yet the expected outputs start with A, because the map sorts. The values
  // mix quotes, a backslash, a newline, a no-break space and control bytes; "$HOME" must come
  // through unexpanded in each format. Only env escapes the no-break space and \x7f, while JSON
  // writes both raw.
  SecretMap m = {{"B", "say \"hi\" \\ $HOME é"}, {"A", "l1\nl2"}, {"C", "nb\u00a0sp\x01\x7f"}, {"D", ""}};
  struct Case {
    std::string format, want;
  } cases[] = {
      {"env", "A=\"l1\\nl2\"\nB=\"say \\\"hi\\\" \\\\ $HOME é\"\nC=\"nb\\u00a0sp\\x01\\x7f\"\nD=\"\"\n"},
      {"env-no-quotes", "A=l1\nl2\nB=say \"hi\" \\ $HOME é\nC=nb\u00a0sp\x01\x7f\nD=\n"},
      {"docker", "A=l1\nl2\nB=say \"hi\" \\ $HOME é\nC=nb\u00a0sp\x01\x7f\nD=\n"},
      {"json",
       "{\n  \"A\": \"l1\\nl2\",\n  \"B\": \"say \\\"hi\\\" \\\\ $HOME é\",\n  \"C\": \"nb\u00a0sp\\u0001\x7f\",\n"
       "  \"D\": \"\"\n}\n"},
  };
  for (const auto& c : cases) {
    auto got = Render(m, c.format);
    ASSERT_TRUE(got) << c.format;
    EXPECT_EQ(*got, c.want) << c.format;
  }
}

TEST(Render, JsonEscapesHtmlAndLineSeparators) {
  // These characters are legal inside a JSON string; they are escaped so that the text can also
  // sit inside HTML or JavaScript.
  auto got = Render({{"K", "<a&b>\u2028"}}, "json");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\n  \"K\": \"\\u003ca\\u0026b\\u003e\\u2028\"\n}\n");
}

TEST(Render, YamlQuotesWhatWouldChangeType) {
  // Unquoted, "yes", "0x1f" and "~" could be read as a boolean, a number and null. The block
  // marker "|-" says that the value has no final newline.
  auto got = Render({{"a10", "yes"}, {"a2", "0x1f"}, {"b", "plain"}, {"c", "l1\nl2"}, {"d", "~"}}, "yaml");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "a2: \"0x1f\"\na10: \"yes\"\nb: plain\nc: |-\n    l1\n    l2\nd: \"~\"\n");
}

TEST(Render, EmptySetAndUnknownFormat) {
  // The line-based formats have nothing to write for an empty set, whereas JSON and YAML still
  // need an empty object.
  for (const char* f : {"env", "env-no-quotes", "docker"}) EXPECT_EQ(*Render({}, f), "") << f;
  EXPECT_EQ(*Render({}, "json"), "{}\n");
  EXPECT_EQ(*Render({}, "yaml"), "{}\n");
  auto bad = Render({}, "xml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown format: xml");
}

TEST(EnvStrings, ParseAndFormat) {
  // The second A replaces "b=c", "NOEQ" is dropped, and "E=" stays with an empty value.
  auto m = ParseEnvStrings({"A=b=c", "NOEQ", "E=", "A_B=2", "A=1"});
  EXPECT_EQ(m, (SecretMap{{"A", "1"}, {"A_B", "2"}, {"E", ""}}));
  // '=' sorts before '_', so A=1 comes before A_B=2.
  EXPECT_EQ(MapToEnvFormat(m), (std::vector<std::string>{"A=1", "A_B=2", "E="}));
  // Parsed by itself, since the list above overwrites this value before it can be seen.
  EXPECT_EQ(ParseEnvStrings({"A=b=c"}).at("A"), "b=c");
}

}  // namespace
}  // namespace kivo::secrets
