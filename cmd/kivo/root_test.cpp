/*
 * Checks settings resolution, the shape of the command tree, the pre-run hooks and error printing.
 * Most of this state is process-wide: environment variables are changed through EnvGuard, and flag
 * values live in one shared object that rootCommand resets. Tests that set flag values by hand
 * therefore build the root first and assign afterwards. The printing cases are table driven, with
 * one expected output string per case.
 */
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/cli/command.hpp"
#include "pkg/core/server_error.hpp"

namespace kivo::cmd {
namespace {

// Restores one environment variable when the test ends.
class EnvGuard {
 public:
  // The old value is copied into a string because the pointer from getenv may become invalid once
  // setenv changes the variable.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // An empty optional means the variable was unset, which differs from set but empty; restoring
    // the two alike would change what later tests see.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const char* v) { ::setenv(name_, v, 1); }
  void unset() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Goes through three states: the API address set but empty, both addresses set, and both unset.
// The first shows that an empty value counts as a choice and does not bring back the default.
TEST(Settings, SetButEmptyAddressHasNoDefault) {
  EnvGuard addr("KIVO_ADDR"), analytics("KIVO_ANALYTICS_ADDR");
  addr.set("");
  analytics.unset();
  Settings s = readSettings();
  EXPECT_EQ(s.api_addr, "");
  EXPECT_EQ(s.analytics_addr, "");  // follows the API address as resolved

  addr.set("http://127.0.0.1:1");
  analytics.set("http://127.0.0.1:2");
  s = readSettings();
  EXPECT_EQ(s.api_addr, "http://127.0.0.1:1");
  EXPECT_EQ(s.analytics_addr, "http://127.0.0.1:2");

  addr.unset();
  analytics.unset();
  s = readSettings();
  EXPECT_EQ(s.api_addr.rfind("https://", 0), 0u);
  EXPECT_EQ(s.analytics_addr, s.api_addr);
  EXPECT_EQ(s.user_agent, "Kivo-Client/0.38.0");
  EXPECT_EQ(s.location_usage, "Tunnel server location (ru, nl)");
  EXPECT_EQ(s.default_location, "ru");
  EXPECT_EQ(s.default_port, "");
}

// Ties the two tables together: every configuration type must also be a service type, and "ping"
// is in the service table alone. With 12 and 11 distinct entries, "ping" is then the whole
// difference, so a new type has to be counted here and placed in the right table or tables.
TEST(Settings, TunnelTypeTables) {
  const auto& service = serviceTunnelTypes();
  const auto& config = configTunnelTypes();
  EXPECT_EQ(service.size(), 12u);
  EXPECT_EQ(config.size(), 11u);
  EXPECT_NE(std::find(service.begin(), service.end(), "ping"), service.end());
  EXPECT_EQ(std::find(config.begin(), config.end(), "ping"), config.end());
  for (const auto& t : config) EXPECT_NE(std::find(service.begin(), service.end(), t), service.end()) << t;
  EXPECT_EQ(servicePathFlags().at("config"), PathKind::File);
  EXPECT_EQ(servicePathFlags().at("file-server-spa"), PathKind::Directory);
}

// Tabs and line breaks turn into visible two-character sequences; left raw, they would split a
// table cell into further columns or rows.
TEST(Settings, TableCellEscaper) { EXPECT_EQ(escapeTableCell("a\tb\r\nc"), "a\\tb\\r\\nc"); }

// Parsing writes into the shared flag values, so a second tree must not inherit what the first one
// read.
TEST(Root, RebuildingResetsFlagValues) {
  EnvGuard level("KIVO_LOG_LEVEL"), config("KIVO_CONFIG");
  level.unset();
  config.set("/tmp/from-env.yml");
  auto root = rootCommand();
  std::ostringstream out;
  root->SetOut(&out);
  ASSERT_TRUE(root->Execute({"--log-level", "debug", "--no-colors", "help"}));
  EXPECT_EQ(flagValues().log_level, "debug");
  EXPECT_TRUE(flagValues().no_colors);
  // Planted directly rather than parsed, to show that the rebuild also clears values no command
  // line supplied.
  flagValues().api_key = "stale";

  root = rootCommand();
  EXPECT_EQ(flagValues().log_level, "info");
  EXPECT_FALSE(flagValues().no_colors);
  EXPECT_EQ(flagValues().api_key, "");
  // Nothing has been executed on the new tree, so this value shows that building it is enough to
  // read the environment.
  EXPECT_EQ(flagValues().config_path, "/tmp/from-env.yml");
  EXPECT_EQ(flagValues().log_format, "text");
}

TEST(Root, GroupsAndHelpFlags) {
  auto root = rootCommand();
  ASSERT_EQ(root->Groups().size(), 3u);
  EXPECT_EQ(root->Groups()[0].title, "Tunnel Commands");
  EXPECT_EQ(root->Groups()[1].title, "API Commands");
  EXPECT_EQ(root->Groups()[2].title, "Additional Commands");
  walkCommands(*root, [&](cli::Command& c) {
    // The ssh trees keep the framework's own help flag.
    if (c.CommandPath() == "kivo ssh" || c.CommandPath().starts_with("kivo ssh ") ||
        c.CommandPath().starts_with("kivo ssh-session")) {
      if (c.Parent() == root.get()) EXPECT_EQ(c.group_id, c.Name() == "ssh" ? "tunnels" : c.group_id);
      return;
    }
    // Looked up in the command's own set, where the help walk in rootCommand adds it; a subcommand
    // must not depend on its parent's help flag.
    cli::Flag* help = c.Flags().Lookup("help");
    ASSERT_NE(help, nullptr) << c.CommandPath();
    EXPECT_EQ(help->usage(), "Help for " + c.Name());
    EXPECT_EQ(help->shorthand(), "h");
    // Holds for direct children after the fallback to "other"; deeper commands are not checked for
    // a group.
    if (c.Parent() == root.get()) {
      EXPECT_FALSE(c.group_id.empty()) << c.CommandPath();
    }
  });
  // The globals take no one-letter forms, which leaves those letters to subcommands: the secrets
  // scope flags use -c for their own config flag.
  for (const char* name : {"log-level", "log-format", "log", "no-colors", "config"}) {
    cli::Flag* f = root->PersistentFlags().Lookup(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_TRUE(f->shorthand().empty());
    EXPECT_FALSE(f->hidden());
  }
}

// Uses a small hand-made tree so that both list kinds, both flag sets, a text that already has the
// suffix and two non-list kinds are covered without relying on real commands.
TEST(Root, RepeatableSuffixOnTextListsOnly) {
  cli::Command root;
  root.use = "kivo";
  auto child = std::make_unique<cli::Command>();
  child->use = "x";
  std::vector<std::string> a, b, c;
  int n = 0;
  std::string s;
  child->Flags().StringArray(&a, "header", {}, "Header to add");
  child->Flags().StringSlice(&b, "allow", {}, "Allowed ranges (repeatable)");
  child->PersistentFlags().StringSlice(&c, "tags", {}, "Tags");
  child->Flags().Int(&n, "count", 0, "Count");
  child->Flags().String(&s, "name", "", "Name");
  // Ownership moves into the root here, so the child is reached through the returned reference
  // from now on.
  cli::Command& x = root.AddCommand(std::move(child));
  markRepeatableFlags(root);
  markRepeatableFlags(root);  // a second pass adds nothing
  EXPECT_EQ(x.Flags().Lookup("header")->usage(), "Header to add (repeatable)");
  EXPECT_EQ(x.Flags().Lookup("allow")->usage(), "Allowed ranges (repeatable)");
  EXPECT_EQ(x.PersistentFlags().Lookup("tags")->usage(), "Tags (repeatable)");
  EXPECT_EQ(x.Flags().Lookup("count")->usage(), "Count");
  EXPECT_EQ(x.Flags().Lookup("name")->usage(), "Name");
}

TEST(PreRun, ApiKeyFromFlagValueOrEnvironment) {
  EnvGuard key("KIVO_API_KEY");
  // Built before the fields are assigned, since building resets them and would drop the
  // configuration path set below.
  auto root = rootCommand();
  cli::Command& cmd = *root;
  // No key in any configuration file: the one in use does not exist (it reads as empty).
  flagValues().config_path = ::testing::TempDir() + "/kivo-root-test-missing.yml";
  // A key in the environment of whoever runs the tests would otherwise make this first check pass.
  key.unset();
  auto st = requireApiKeyPreRun(cmd, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Command require an API key. Find more information at: https://kivo.sh/docs/guides/api");
  // A set but empty key counts as missing, unlike the empty address in the settings test, which is
  // kept.
  key.set("");
  EXPECT_FALSE(requireApiKeyPreRun(cmd, {}));
  key.set("k-env");
  EXPECT_TRUE(requireApiKeyPreRun(cmd, {}));
  // Removed again so that the next success can come from the flag value alone.
  key.unset();
  flagValues().api_key = "k-flag";
  EXPECT_TRUE(requireApiKeyPreRun(cmd, {}));
  EXPECT_TRUE(analyticsPreRun(cmd, {}));
}

// One printing case; the label becomes part of the test's name, the other fields are the input and
// the exact expected output.
struct PrintCase {
  std::string label;
  std::string secrets_output;
  Error err;
  std::string want;
};

// Fills the fields that the JSON cases spell out, so dropping or renaming one of them in the
// output fails a test.
core::ServerError SampleServerError() {
  core::ServerError se;
  se.ErrorCode = "NotFound";
  se.ErrorDescription = "Secret not found";
  se.Errors = {{"API_TOKEN", "prod", "missing"}};
  se.DocumentationURL = "https://kivo.sh/docs/errors";
  se.RequestID = "req-1";
  return se;
}

class PrintTest : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PrintTest, Writes) {
  const auto& c = GetParam();
  // Needed for its side effect, the reset of the shared flag values; built after the next
  // assignment, it would clear the output format again.
  auto root = rootCommand();
  flagValues().secrets_output = c.secrets_output;
  std::ostringstream w;
  printCommandError(w, c.err);
  EXPECT_EQ(w.str(), c.want);
}

// The text case with a server error takes its expectation from Error(), so it checks the wrapping
// and not that wording. The JSON cases are written out in full to fix key order and to show that a
// plain error yields nothing beyond code and error.
INSTANTIATE_TEST_SUITE_P(
    Errors, PrintTest,
    ::testing::Values(
        PrintCase{"plain", "", Error("boom"), "Error: boom\n"},
        PrintCase{"unknown command", "", Error("unknown command \"frob\" for \"kivo\""),
                  "Error: unknown command \"frob\" for \"kivo\"\nRun 'kivo --help' for usage.\n"},
        PrintCase{"multi-line", "text", Error("Shell not specified\nSee 'kivo completion -h' for help and examples"),
                  "Error: Shell not specified\nSee 'kivo completion -h' for help and examples\n"},
        PrintCase{"yaml output is text", "yaml", core::AsError(SampleServerError()).wrap("Failed to get secret"),
                  "Error: Failed to get secret: " + SampleServerError().Error() + "\n"},
        PrintCase{"json without a server error", "json", Error("unknown command \"x\" for \"kivo\""),
                  "{\"code\":\"\",\"error\":\"unknown command \\\"x\\\" for \\\"kivo\\\"\"}\n"},
        PrintCase{"json with a wrapped server error", "json",
                  core::AsError(SampleServerError()).wrap("Failed to get secret"),
                  "{\"code\":\"NotFound\",\"error\":\"Failed to get secret: Secret not found\","
                  "\"errors\":[{\"name\":\"API_TOKEN\",\"environment\":\"prod\",\"error\":\"missing\"}],"
                  "\"documentation_url\":\"https://kivo.sh/docs/errors\",\"request_id\":\"req-1\"}\n"},
        PrintCase{"json with the server error itself", "json", core::AsError(SampleServerError()),
                  "{\"code\":\"NotFound\",\"error\":\"Secret not found\","
                  "\"errors\":[{\"name\":\"API_TOKEN\",\"environment\":\"prod\",\"error\":\"missing\"}],"
                  "\"documentation_url\":\"https://kivo.sh/docs/errors\",\"request_id\":\"req-1\"}\n"}),
    [](const auto& info) {
      std::string n;
      // Test names may not hold spaces or dashes, so "multi-line" becomes "multi_line"; labels
      // must stay distinct after this. The cast is needed because isalnum is undefined for
      // negative char values.
      for (char ch : info.param.label) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

}  // namespace
}  // namespace kivo::cmd
