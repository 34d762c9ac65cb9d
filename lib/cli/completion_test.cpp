/*
 * Builds one small command tree and checks completion against it at three levels: the candidates
 * and directive returned by Complete, the text printed by the hidden commands, and the callback
 * lines in the generated shell scripts. Each test makes its own tree, because the output streams
 * accumulate and the flags write into fields of the tree.
 */
#include "lib/cli/completion.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace kivo::cli {
namespace {

// The flags registered below keep pointers to level, file, headers and quiet, so a Tree must stay
// where it was built for as long as root is used.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>();
  std::ostringstream out, err;
  std::string level, file;
  std::vector<std::string> headers;
  bool quiet = false;

  Tree() {
    root->use = "app";
    root->SetOut(&out);
    root->SetErr(&err);
    // This completer ignores the typed text and returns both levels. The "--log-level=d" case
    // still expects debug and info, which pins that Complete does not filter what a flag's
    // completer returns.
    root->PersistentFlags().String(&level, "log-level", "info", "Logging level").Complete(
        [](Command&, const Args&, std::string_view) { return Completions{{"debug", "info"}, kCompNoFileComp}; });
    root->PersistentFlags().String(&file, "config", "", "Config file");
    auto add = [&](const char* use, const char* help, bool hidden = false) -> Command& {
      auto c = std::make_unique<Command>();
      c->use = use;
      c->short_help = help;
      c->hidden = hidden;
      c->run = [](Command&, const Args&) -> Status { return Ok(); };
      return root->AddCommand(std::move(c));
    };
    Command& http = add("http [port]", "Start an HTTP tunnel");
    http.Flags().StringArray(&headers, "header", {}, "Header to add");
    http.Flags().Bool(&quiet, "quiet", false, "Say less").Short("q");
    // Shares "h" with http and "help" with the help command, so prefix cases have near misses to
    // reject: "ht" must give http alone.
    add("help-me", "Other h command");
    add("hidden", "Not offered", true);
    Command& shell = add("shell SHELL", "Pick a shell");
    // A tab separates value from description. The entries are deliberately unsorted, since the
    // cases expect them back in this order.
    shell.valid_args = {"bash\tBourne again", "zsh", "fish"};
    Command& run = add("run", "Run a program");
    // Once a program name such as "ls" is given, later words belong to that program, so "--" must
    // not bring up this tree's flags.
    run.stop_at_first_positional = true;
  }
};

struct CompleteCase {
  std::string label;
  Args words;
  std::vector<std::string> want;
  // Held as an int because directives are bits that may be combined.
  int directive;
};

class CompleteTest : public ::testing::TestWithParam<CompleteCase> {};

TEST_P(CompleteTest, Candidates) {
  const auto& c = GetParam();
  Tree t;
  // The tree as it runs: help and the hidden commands exist.
  ASSERT_TRUE(t.root->Execute({"__complete", ""}));
  Completions got = Complete(*t.root, c.words);
  EXPECT_EQ(got.candidates, c.want);
  EXPECT_EQ(got.directive, c.directive);
}

// Lists are compared element by element, so order matters. Subcommands come sorted by name; flags
// come in declaration order, the command's own first, then help, then those inherited from root.
// Giving "-q" also withdraws "--quiet", while "--header" is offered again because it is a list
// flag.
const CompleteCase kCompleteCases[] = {
    {"subcommands", {""},
     {"help\tHelp about any command", "help-me\tOther h command", "http\tStart an HTTP tunnel", "run\tRun a program",
      "shell\tPick a shell"},
     kCompNoFileComp},
    {"subcommand prefix", {"ht"}, {"http\tStart an HTTP tunnel"}, kCompNoFileComp},
    {"flags of a command", {"http", "--"},
     {"--header\tHeader to add", "--quiet\tSay less", "--help\thelp for http", "--log-level\tLogging level",
      "--config\tConfig file"},
     kCompNoFileComp},
    {"short flags", {"http", "-"},
     {"--header\tHeader to add", "--quiet\tSay less", "-q\tSay less", "--help\thelp for http", "-h\thelp for http",
      "--log-level\tLogging level", "--config\tConfig file"},
     kCompNoFileComp},
    {"given flags are not offered again, repeatable ones are", {"http", "-q", "--header", "a", "--h"},
     {"--header\tHeader to add", "--help\thelp for http"}, kCompNoFileComp},
    {"flag value after the flag", {"http", "--log-level", ""}, {"debug", "info"}, kCompNoFileComp},
    {"flag value after =", {"http", "--log-level=d"}, {"debug", "info"}, kCompNoFileComp},
    {"flag value without a completer gets files", {"--config", ""}, {}, kCompDefault},
    {"positional of a leaf gets files", {"http", ""}, {}, kCompDefault},
    {"valid args", {"shell", ""}, {"bash\tBourne again", "zsh", "fish"}, kCompNoFileComp},
    {"valid args prefix", {"shell", "z"}, {"zsh"}, kCompNoFileComp},
    {"help completes command names", {"help", "s"}, {"shell\tPick a shell"}, kCompNoFileComp},
    {"after a program name, no flags of ours", {"run", "ls", "--"}, {}, kCompDefault},
    {"unknown command", {"frob", ""}, {}, kCompError},
};

// Test names may hold only letters, digits and underscores, so "flag value after =" becomes
// "flag_value_after__". Labels must stay distinct after this mapping. The cast is needed because
// isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Words, CompleteTest, ::testing::ValuesIn(kCompleteCases), [](const auto& info) {
  std::string n;
  for (char ch : info.param.label) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

// The ":4" line is kCompNoFileComp. The readable form of the directive goes to the error stream,
// which keeps it out of the candidates a script reads.
TEST(CompleteCommand, PrintsCandidatesThenDirective) {
  Tree t;
  ASSERT_TRUE(t.root->Execute({"__complete", "sh"}));
  EXPECT_EQ(t.out.str(), "shell\tPick a shell\n:4\n");
  EXPECT_EQ(t.err.str(), "Completion ended with directive: ShellCompDirectiveNoFileComp\n");

  Tree nodesc;
  ASSERT_TRUE(nodesc.root->Execute({"__completeNoDesc", "shell", ""}));
  EXPECT_EQ(nodesc.out.str(), "bash\nzsh\nfish\n:4\n");
}

// The bash pattern has a blank after __complete, so it cannot match the variant without
// descriptions. PowerShell is generated with descriptions off and must therefore call
// __completeNoDesc.
TEST(Scripts, CallBackIntoTheProgram) {
  Tree t;
  std::ostringstream bash, zsh, fish, ps;
  GenBashCompletionV2(bash, *t.root, true);
  GenZshCompletion(zsh, *t.root);
  GenFishCompletion(fish, *t.root, true);
  GenPowerShellCompletion(ps, *t.root, false);
  EXPECT_NE(bash.str().find("complete -o default -F __start_app app"), std::string::npos);
  EXPECT_NE(bash.str().find("__complete \"${args[@]}\""), std::string::npos);
  EXPECT_NE(zsh.str().find("compdef _app app"), std::string::npos);
  EXPECT_NE(fish.str().find("complete -c app -f -a '(__app_complete)'"), std::string::npos);
  EXPECT_NE(ps.str().find("Register-ArgumentCompleter -CommandName 'app'"), std::string::npos);
  EXPECT_NE(ps.str().find("__completeNoDesc"), std::string::npos);
}

}  // namespace
}  // namespace kivo::cli
