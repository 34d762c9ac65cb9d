/*
 * Exercises the command framework with gtest, from command lookup and flag parsing to run hooks,
 * help text and the styled executor. A Tree wires a sample command hierarchy to its own fields, so
 * that a run leaves the flag values, the reached command, its arguments and the printed text where
 * a test can read them. ParseTest sends one table of command lines through Execute on such a tree,
 * while tests that need other wiring build their commands by hand. Flag values and output stay in
 * a tree after a run, so a test that needs a clean state builds another one.
 */
#include "lib/cli/command.hpp"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

namespace kivo::cli {
namespace {

using namespace std::chrono_literals;

// A small tree with every flag kind; each test case builds a fresh one.
struct Tree {
  // The constructor hands out pointers to this object for flags, streams and run functions, so a
  // Tree must stay at the address where it was built.
  std::unique_ptr<Command> root = std::make_unique<Command>();
  std::ostringstream out, err;

  std::string log_level;
  bool verbose = false;
  std::string name;
  int port = 0;
  bool enable = false;
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> headers, tags;

  std::string ran;  // command path of the run function that ran
  Args ran_args;
  // Record stores -1 here for a line without "--" and a count from 0 up with one, so -2 after a
  // run means that no recording function was reached.
  int dash = -2;
  std::vector<std::string> order;  // pre_run/run order

  Tree() {
    root->use = "app";
    root->short_help = "The app";
    root->AddGroup("main", "Main Commands");
    // Registering a flag stores its default at once, so log_level reads "info" even on a tree that
    // has parsed nothing.
    root->PersistentFlags().String(&log_level, "log-level", "info", "Logging level");
    root->PersistentFlags().Bool(&verbose, "verbose", false, "Verbose output").Short("v");
    root->SetOut(&out);
    root->SetErr(&err);

    auto serve = std::make_unique<Command>();
    serve->use = "serve [port]";
    serve->short_help = "Serve things";
    serve->group_id = "main";
    serve->aliases = {"srv"};
    serve->args = MaximumNArgs(1);
    // The backquotes mark the word that help shows as the value's placeholder; the flag is listed
    // as "-n, --name NAME" and the quotes are dropped from the usage text.
    serve->Flags().String(&name, "name", "anon", "Your `NAME`").Short("n");
    serve->Flags().Int(&port, "port", 80, "Port").Short("p");
    serve->Flags().Bool(&enable, "enable", true, "Enable it").Short("e");
    serve->Flags().Duration(&timeout, "timeout", 5min, "Time-out");
    serve->Flags().StringArray(&headers, "header", {}, "Header");
    // The non-empty default makes replacement visible: the first --tag discards "a" and later ones
    // append, so "--tag x,y --tag=z" ends as x, y, z.
    serve->Flags().StringSlice(&tags, "tag", {"a"}, "Tags");
    serve->pre_run = [this](Command&, const Args&) -> Status {
      order.push_back("pre");
      return Ok();
    };
    serve->run = Record();
    root->AddCommand(std::move(serve));

    auto exec = std::make_unique<Command>();
    exec->use = "exec -- COMMAND";
    exec->short_help = "Run a program";
    // In "exec -v ls -la" the -v is still parsed as the root's flag, while -la comes after the
    // first positional word and reaches run as an argument.
    exec->stop_at_first_positional = true;
    exec->run = Record();
    root->AddCommand(std::move(exec));

    auto grp = std::make_unique<Command>();
    // Without a run function, grp shows help when named alone and reports a following word that is
    // no child as an unknown command.
    grp->use = "grp";
    grp->short_help = "A group";
    auto list = std::make_unique<Command>();
    list->use = "list";
    list->short_help = "List things";
    list->args = NoArgs();
    list->run = Record();
    grp->AddCommand(std::move(list));
    root->AddCommand(std::move(grp));

    auto secret = std::make_unique<Command>();
    secret->use = "secret";
    secret->hidden = true;
    secret->run = Record();
    root->AddCommand(std::move(secret));

    auto fail = std::make_unique<Command>();
    fail->use = "fail";
    fail->pre_run = [](Command&, const Args&) -> Status { return Fail("pre-run refused"); };
    // Were run called after the refused pre_run, ran would become "app fail" and the case that
    // expects an empty ran would break.
    fail->run = Record();
    root->AddCommand(std::move(fail));
  }

  // Builds the run function that the sample commands share. It captures this, so the record lands
  // in the tree that built it, and it copies the arguments because they come by reference.
  RunFunc Record() {
    return [this](Command& c, const Args& args) -> Status {
      order.push_back("run");
      ran = c.CommandPath();
      ran_args = args;
      dash = c.ArgsLenAtDash();
      return Ok();
    };
  }
};

// One command line and what must come of it. An empty ran covers failures as well as successful
// help requests, and error tells the two apart; args is compared just when something is expected
// to run.
struct ParseCase {
  std::string label;
  Args argv;
  std::string ran;     // empty: nothing ran
  std::string error;   // expected error prefix; empty: success
  Args args;
  std::function<void(const Tree&)> check;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Runs) {
  const ParseCase& c = GetParam();
  Tree t;
  Status st = t.root->Execute(c.argv);
  if (c.error.empty()) {
    // The text after << is evaluated just when the assertion fails, so error() is not called on a
    // successful status.
    ASSERT_TRUE(st) << st.error().text();
  } else {
    ASSERT_FALSE(st);
    // A row gives the start of a message and may leave out the tail, such as the parser's reason
    // after "flag".
    EXPECT_EQ(st.error().text().substr(0, c.error.size()), c.error) << st.error().text();
  }
  // Checked on failures too: ran must then still be empty, which shows that the error came before
  // the run function.
  EXPECT_EQ(t.ran, c.ran);
  if (!c.ran.empty()) {
    EXPECT_EQ(t.ran_args, c.args);
  }
  if (c.check) c.check(t);
}

// Fields left out at the end of a row are empty, and an empty check is skipped. Labels become test
// names, so they must stay distinct once blanks and punctuation have turned into underscores.
const ParseCase kParseCases[] = {
    {"defaults", {"serve"}, "app serve", "", {}, [](const Tree& t) {
       EXPECT_EQ(t.name, "anon");
       EXPECT_EQ(t.port, 80);
       EXPECT_TRUE(t.enable);
       EXPECT_EQ(t.timeout, 5min);
       EXPECT_EQ(t.tags, (std::vector<std::string>{"a"}));
       EXPECT_EQ(t.log_level, "info");
       EXPECT_EQ(t.order, (std::vector<std::string>{"pre", "run"}));
     }},
    {"alias", {"srv", "8080"}, "app serve", "", {"8080"}},
    {"long and short forms", {"serve", "--name=x", "-p", "9", "--timeout", "1.5s", "9000"}, "app serve", "", {"9000"},
     [](const Tree& t) {
       EXPECT_EQ(t.name, "x");
       EXPECT_EQ(t.port, 9);
       // -p and --timeout each take the word after them, so of the three bare words just 9000 is
       // left as an argument; 1.5 seconds are 1500 ms.
       EXPECT_EQ(t.timeout, 1500ms);
     }},
    {"short value attached and with =", {"serve", "-p9", "-n=bob"}, "app serve", "", {}, [](const Tree& t) {
       EXPECT_EQ(t.port, 9);
       // The "=" after a shorthand is a separator, so -n=bob stores "bob" and not "=bob".
       EXPECT_EQ(t.name, "bob");
     }},
    {"bool false with =", {"serve", "--enable=false"}, "app serve", "", {}, [](const Tree& t) { EXPECT_FALSE(t.enable); }},
    {"bool does not take the next word", {"serve", "--enable", "false"}, "app serve", "", {"false"},
     [](const Tree& t) { EXPECT_TRUE(t.enable); }},
    {"short bools cluster", {"serve", "-ve"}, "app serve", "", {}, [](const Tree& t) { EXPECT_TRUE(t.verbose); }},
    {"persistent flag before the command name", {"--log-level", "debug", "serve"}, "app serve", "", {},
     [](const Tree& t) { EXPECT_EQ(t.log_level, "debug"); }},
    {"persistent flag after", {"grp", "list", "--log-level=warn"}, "app grp list", "", {},
     [](const Tree& t) { EXPECT_EQ(t.log_level, "warn"); }},
    {"string array takes each occurrence whole",
     {"serve", "--header", "a: 1,2", "--header", "b: 3"}, "app serve", "", {},
     [](const Tree& t) { EXPECT_EQ(t.headers, (std::vector<std::string>{"a: 1,2", "b: 3"})); }},
    {"string slice splits and replaces the default", {"serve", "--tag", "x,y", "--tag=z"}, "app serve", "", {},
     [](const Tree& t) { EXPECT_EQ(t.tags, (std::vector<std::string>{"x", "y", "z"})); }},
    {"double dash ends flags", {"serve", "--", "--port"}, "app serve", "", {"--port"},
     [](const Tree& t) {
       // No positional word stood before "--", so the count is 0, as opposed to -1 when there is
       // no "--". The --port behind it is an argument, which is why the port keeps 80.
       EXPECT_EQ(t.dash, 0);
       EXPECT_EQ(t.port, 80);
     }},
    {"no dash", {"serve", "1"}, "app serve", "", {"1"}, [](const Tree& t) { EXPECT_EQ(t.dash, -1); }},
    {"stop at first positional", {"exec", "-v", "ls", "-la", "--verbose"}, "app exec", "", {"ls", "-la", "--verbose"},
     [](const Tree& t) { EXPECT_TRUE(t.verbose); }},
    {"stop at first positional keeps --", {"exec", "--", "ls", "-l"}, "app exec", "", {"ls", "-l"},
     [](const Tree& t) { EXPECT_EQ(t.dash, 0); }},
    {"hidden commands still run", {"secret"}, "app secret", "", {}},
    {"unknown command", {"frob"}, "", "unknown command \"frob\" for \"app\""},
    {"unknown subcommand of a group", {"grp", "frob"}, "", "unknown command \"frob\" for \"app grp\""},
    {"unknown flag", {"serve", "--nope"}, "", "unknown flag: --nope"},
    {"unknown shorthand", {"serve", "-x"}, "", "unknown shorthand flag: 'x' in -x"},
    {"missing value", {"serve", "--port"}, "", "flag needs an argument: --port"},
    {"bad int", {"serve", "--port", "eighty"}, "", "invalid argument \"eighty\" for \"-p, --port\" flag"},
    {"bad duration", {"serve", "--timeout=5"}, "", "invalid argument \"5\" for \"--timeout\" flag: time: missing unit"},
    {"bad bool", {"serve", "--enable=yes"}, "", "invalid argument \"yes\" for \"-e, --enable\" flag"},
    {"too many args", {"serve", "1", "2"}, "", "accepts at most 1 arg(s), received 2"},
    {"NoArgs", {"grp", "list", "x"}, "", "unknown command \"x\" for \"app grp list\""},
    {"pre-run error stops run", {"fail"}, "", "pre-run refused"},
    {"help flag shows help, runs nothing", {"serve", "-h"}, "", "", {}, [](const Tree& t) {
       EXPECT_NE(t.out.str().find("Serve things"), std::string::npos);
       // Help is answered ahead of the hooks: neither pre_run nor run has logged, yet Execute
       // reports success.
       EXPECT_TRUE(t.order.empty());
     }},
    {"root alone shows help", {}, "", "", {}, [](const Tree& t) {
       // The root has no run function, so an empty command line renders its help; the heading is
       // the title given to AddGroup.
       EXPECT_NE(t.out.str().find("Main Commands:"), std::string::npos) << t.out.str();
     }},
    {"group alone shows help", {"grp"}, "", "", {}, [](const Tree& t) {
       EXPECT_NE(t.out.str().find("List things"), std::string::npos);
     }},
    {"help command", {"help", "grp", "list"}, "", "", {}, [](const Tree& t) {
       // This use line shows that the help command followed both words down to list instead of
       // stopping at grp.
       EXPECT_NE(t.out.str().find("app grp list [flags]"), std::string::npos) << t.out.str();
     }},
    {"help of unknown topic", {"help", "frob"}, "", "unknown help topic \"frob\""},
};

INSTANTIATE_TEST_SUITE_P(Argv, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) {
                           std::string n;
                           // gtest accepts letters, digits and underscores in these names, so "bad
                           // int" becomes bad_int. The cast is needed because isalnum is undefined
                           // for negative char values.
                           for (char ch : info.param.label) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

TEST(Command, UnknownCommandIsPrintedWithUsageHint) {
  Tree t;
  ASSERT_FALSE(t.root->Execute({"serv"}));
  // The whole text is compared, so blank lines and order count: the error, then the suggestion for
  // the near miss "serv", then the usage hint.
  EXPECT_EQ(t.err.str(),
            "Error: unknown command \"serv\" for \"app\"\n\nDid you mean this?\n\tserve\n"
            "Run 'app --help' for usage.\n");
}

TEST(Command, FindResolvesWithoutRunning) {
  Tree t;
  // "debug" must be seen as the value of --log-level and not as a command name. The words grp and
  // list are consumed, and the flag words are kept in order for a later parse.
  auto f = t.root->Find({"--log-level", "debug", "grp", "list", "-v"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cmd->CommandPath(), "app grp list");
  EXPECT_EQ(f->args, (Args{"--log-level", "debug", "-v"}));
  EXPECT_TRUE(t.order.empty());
  // help and the completion commands exist only once the tree runs.
  EXPECT_FALSE(t.root->Find({"help"}));
  EXPECT_FALSE(t.root->Find({"frob"}));
}

TEST(Command, TraverseParsesFlagsOnTheWayAndStopsQuietly) {
  // log_level and verbose default to what an unparsed Tree holds, so a row that leaves them out
  // also checks that no flag was set on the way.
  struct Case {
    Args argv;
    std::string path;   // command reached; empty: an error
    Args rest;
    std::string error;  // error text when path is empty
    std::string log_level = "info";
    bool verbose = false;
  } cases[] = {
      {{"serve", "8080", "--name", "x"}, "app serve", {"8080", "--name", "x"}},
      // Flags before a command word belong to the command they follow, with their values.
      {{"--log-level", "debug", "serve", "81"}, "app serve", {"81"}, "", "debug"},
      {{"-v", "grp", "--log-level=warn", "list", "x"}, "app grp list", {"x"}, "", "warn", true},
      {{"srv", "-p", "1"}, "app serve", {"-p", "1"}},  // an alias selects the command
      // A word that names no command ends the walk without an error; so does nothing at all.
      {{"frob", "serve"}, "app", {"frob", "serve"}},
      {{}, "app", {}},
      {{"grp", "nothing", "--bogus"}, "app grp", {"nothing", "--bogus"}},
      // Flags after the last command are left alone, even unknown ones.
      {{"serve", "--bogus", "x"}, "app serve", {"--bogus", "x"}},
      // "--" ends the walk.
      {{"--", "serve"}, "app", {"--", "serve"}},
      // A bad flag before a command is the walk's error.
      {{"--bogus=1", "serve"}, "", {}, "unknown flag: --bogus"},
      {{"--verbose=maybe", "serve"}, "", {}, "invalid argument"},
      // An unknown flag without "=" swallows the next word as its value, so "serve" is not reached.
      {{"--bogus", "serve", "8080"}, "app", {"--bogus", "serve", "8080"}},
  };
  for (const auto& c : cases) {
    // Traverse stores flag values in the tree, so a shared one would carry "debug" from one row
    // into the next.
    Tree t;
    auto f = t.root->Traverse(c.argv);
    std::string label = ::testing::PrintToString(c.argv);
    if (c.path.empty()) {
      ASSERT_FALSE(f) << label;
      EXPECT_TRUE(f.error().text().starts_with(c.error)) << label << ": " << f.error().text();
      // A failed result holds no command, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(f) << label << ": " << f.error().text();
    EXPECT_EQ(f->cmd->CommandPath(), c.path) << label;
    EXPECT_EQ(f->args, c.rest) << label;
    EXPECT_EQ(t.log_level, c.log_level) << label;
    EXPECT_EQ(t.verbose, c.verbose) << label;
    EXPECT_TRUE(t.order.empty()) << label;  // nothing ran
  }
}

TEST(Command, ParseFlagsWithoutRunning) {
  Tree t;
  // Find consumes serve and leaves -p, 81, x, -- and -y. Parsing takes 81 as the port and drops
  // the dashes, which leaves x and -y. One word stood before "--", hence the count of 1, and -y is
  // not looked up as a flag because it comes after.
  auto f = t.root->Find({"serve", "-p", "81", "x", "--", "-y"});
  ASSERT_TRUE(f);
  auto positional = f->cmd->ParseFlags(f->args);
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(*positional, (Args{"x", "-y"}));
  EXPECT_EQ(f->cmd->ArgsLenAtDash(), 1);
  EXPECT_EQ(t.port, 81);
  EXPECT_TRUE(f->cmd->FlagChanged("port"));
  // A flag counts as changed when the parsed arguments set it; having a default is not enough.
  EXPECT_FALSE(f->cmd->FlagChanged("name"));
  EXPECT_TRUE(t.order.empty());
  auto bad = f->cmd->ParseFlags({"--nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown flag: --nope");
}

// A child flag with an inherited name hides the inherited flag as a whole. If the shorthand stayed
// visible, -o on write would fill format while --output fills path.
TEST(Command, ShadowedPersistentFlagTakesItsShorthandAlong) {
  Command root;
  root.use = "app";
  std::string format, path;
  root.PersistentFlags().String(&format, "output", "", "format").Short("o");
  auto child = std::make_unique<Command>();
  child->use = "write";
  child->run = [](Command&, const Args&) -> Status { return Ok(); };
  child->PersistentFlags().String(&path, "output", "", "path");
  auto sibling = std::make_unique<Command>();
  sibling->use = "show";
  sibling->run = [](Command&, const Args&) -> Status { return Ok(); };
  // The tree owns both commands from here on, so w and s are usable as long as root lives.
  Command* w = &root.AddCommand(std::move(child));
  Command* s = &root.AddCommand(std::move(sibling));

  auto bad = w->ParseFlags({"-o", "json"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown shorthand flag: 'o' in -o");
  ASSERT_TRUE(w->ParseFlags({"--output", "out.txt"}));
  EXPECT_EQ(path, "out.txt");
  EXPECT_EQ(format, "");
  // show declares no output flag of its own, so -o still reaches the root's flag there.
  ASSERT_TRUE(s->ParseFlags({"-o", "json"}));
  EXPECT_EQ(format, "json");
}

TEST(Command, EnvironmentDefaultsCountSetButEmpty) {
  ::setenv("CLI_TEST_NAME", "", 1);
  ::setenv("CLI_TEST_PORT", "12x", 1);
  ::setenv("CLI_TEST_ON", "yes", 1);
  ::setenv("CLI_TEST_LIST", " a , b,,c", 1);
  ::setenv("CLI_TEST_WAIT", "1m30s", 1);
  ::unsetenv("CLI_TEST_UNSET");
  // The variables must be set before the flags are registered, because Env applies them right
  // away: the checks below run without any parsing.
  Command c;
  std::string name, unset;
  int port = 0;
  bool on = true;
  std::vector<std::string> list;
  std::chrono::nanoseconds wait{};
  c.Flags().String(&name, "name", "default", "").Env("CLI_TEST_NAME");
  c.Flags().String(&unset, "unset", "kept", "").Env("CLI_TEST_UNSET");
  c.Flags().Int(&port, "port", 7, "").Env("CLI_TEST_PORT");
  c.Flags().Bool(&on, "on", true, "").Env("CLI_TEST_ON");
  c.Flags().StringSlice(&list, "list", {}, "").Env("CLI_TEST_LIST");
  auto& w = c.Flags().Duration(&wait, "wait", 1s, "").Env("CLI_TEST_WAIT");
  EXPECT_EQ(name, "");
  EXPECT_EQ(unset, "kept");
  // "12x" is not an integer, so the registered default stays.
  EXPECT_EQ(port, 7);
  // "yes" is not accepted as true and turns the flag off although its default is true. On the
  // command line the same word is an error.
  EXPECT_FALSE(on);
  // The text is split at commas and each piece trimmed of blanks; the empty piece between the two
  // commas is kept.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(wait, 90s);
  // The default shown in help follows the environment, so it is 1m30s and not the registered 1s.
  EXPECT_EQ(w.DefaultText(), "1m30s");
}

TEST(Command, RequiredFlags) {
  Command root;
  root.use = "app";
  std::string a, b;
  root.Flags().String(&a, "aa", "", "").MarkRequired();
  root.Flags().String(&b, "bb", "", "").MarkRequired();
  bool ran = false;
  root.run = [&](Command&, const Args&) -> Status {
    ran = true;
    return Ok();
  };
  // Keeps the expected error message out of the test's own output.
  std::ostringstream sink;
  root.SetErr(&sink);
  auto st = root.Execute({"--bb", "x"});
  ASSERT_FALSE(st);
  // bb was given, so the message names just aa.
  EXPECT_EQ(st.error().text(), "required flag(s) \"aa\" not set");
  EXPECT_FALSE(ran);
}

TEST(Command, DisableFlagParsingPassesEverything) {
  Command root;
  root.use = "app";
  auto child = std::make_unique<Command>();
  child->use = "raw";
  child->disable_flag_parsing = true;
  Args got;
  child->run = [&](Command&, const Args& a) -> Status {
    got = a;
    return Ok();
  };
  root.AddCommand(std::move(child));
  ASSERT_TRUE(root.Execute({"raw", "--help", "-x", "y"}));
  // Even --help arrives as an argument, and -x is no error although no command defines it.
  EXPECT_EQ(got, (Args{"--help", "-x", "y"}));
}

TEST(Command, PersistentPreRunRunsNearestFirstForEveryDescendant) {
  Command root;
  root.use = "app";
  std::vector<std::string> order;
  auto grp = std::make_unique<Command>();
  grp->use = "grp";
  // The hook receives the command being run, not the one it is set on, so one hook can accept leaf
  // and turn away refused.
  grp->persistent_pre_run = [&](Command& c, const Args&) -> Status {
    order.push_back("grp-persistent:" + c.Name());
    return c.Name() == "refused" ? Fail("refused early") : Ok();
  };
  for (const char* name : {"leaf", "refused"}) {
    auto leaf = std::make_unique<Command>();
    leaf->use = name;
    leaf->pre_run = [&](Command&, const Args&) -> Status {
      order.push_back("pre");
      return Ok();
    };
    leaf->run = [&](Command&, const Args&) -> Status {
      order.push_back("run");
      return Ok();
    };
    grp->AddCommand(std::move(leaf));
  }
  // Commands below grp do not reach this hook: the nearest one replaces those further up instead
  // of running in addition to them.
  root.persistent_pre_run = [&](Command&, const Args&) -> Status {
    order.push_back("root-persistent");
    return Ok();
  };
  auto other = std::make_unique<Command>();
  other->use = "other";
  // Logs nothing, so order shows just the persistent hook.
  other->run = [&](Command&, const Args&) -> Status { return Ok(); };
  root.AddCommand(std::move(grp));
  root.AddCommand(std::move(other));

  ASSERT_TRUE(root.Execute({"grp", "leaf"}));
  EXPECT_EQ(order, (std::vector<std::string>{"grp-persistent:leaf", "pre", "run"}));
  order.clear();
  auto st = root.Execute({"grp", "refused"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "refused early");
  // The failed hook ends the run before pre_run and run can log.
  EXPECT_EQ(order, (std::vector<std::string>{"grp-persistent:refused"}));
  order.clear();
  ASSERT_TRUE(root.Execute({"other"}));
  EXPECT_EQ(order, (std::vector<std::string>{"root-persistent"}));
}

TEST(Flags, NoOptDefaultForTextFlags) {
  struct Case {
    Args argv;
    std::string want_env;
    Args want_args;
  } cases[] = {
      {{"run", "--keep"}, "true", {}},
      {{"run", "--keep", "prog"}, "true", {"prog"}},
      {{"run", "--keep=A,B", "prog"}, "A,B", {"prog"}},
      {{"run", "--keep="}, "", {}},
      {{"run", "-k"}, "true", {}},
      {{"run", "-k=false"}, "false", {}},
      {{"run", "prog"}, "false", {"prog"}},
  };
  // A bare --keep stores "true" and leaves "prog" as an argument instead of taking it as the
  // value. A value has to be attached with "=", and "--keep=" stores empty text, not the bare-flag
  // value.
  for (const auto& c : cases) {
    Command root;
    root.use = "app";
    std::string keep;
    Args got;
    auto run = std::make_unique<Command>();
    run->use = "run";
    run->Flags().String(&keep, "keep", "false", "Keep").Short("k").NoOptDefault("true");
    run->run = [&](Command&, const Args& a) -> Status {
      got = a;
      return Ok();
    };
    root.AddCommand(std::move(run));
    auto st = root.Execute(c.argv);
    ASSERT_TRUE(st) << c.argv.back() << ": " << st.error().text();
    EXPECT_EQ(keep, c.want_env) << c.argv.back();
    EXPECT_EQ(got, c.want_args) << c.argv.back();
    // The result of Find lives until this statement ends and its command belongs to root, so the
    // chained access is valid.
    EXPECT_NE(root.Find({"run"})->cmd->HelpText().find("--keep string[=\"true\"]"), std::string::npos);
  }
}

TEST(Help, ListsGroupsFlagsAndGlobalFlags) {
  Tree t;
  ASSERT_TRUE(t.root->Execute({"serve", "--help"}));
  const std::string h = t.out.str();
  EXPECT_NE(h.find("  app serve [port] [flags]\n"), std::string::npos) << h;
  EXPECT_NE(h.find("Aliases:\n  serve, srv\n"), std::string::npos) << h;
  EXPECT_NE(h.find("  -n, --name NAME "), std::string::npos) << h;  // backquoted placeholder
  EXPECT_NE(h.find("Your NAME (default \"anon\")"), std::string::npos) << h;
  EXPECT_NE(h.find("--timeout duration"), std::string::npos) << h;
  EXPECT_NE(h.find("(default 5m0s)"), std::string::npos) << h;
  EXPECT_NE(h.find("--tag strings"), std::string::npos) << h;
  EXPECT_NE(h.find("--header stringArray"), std::string::npos) << h;
  EXPECT_NE(h.find("-h, --help"), std::string::npos) << h;
  EXPECT_NE(h.find("help for serve"), std::string::npos) << h;
  // The next search starts at this position, which proves that --log-level is listed below the
  // heading and not among serve's own flags.
  auto global = h.find("Global Flags:");
  ASSERT_NE(global, std::string::npos) << h;
  EXPECT_NE(h.find("--log-level string", global), std::string::npos);
  // port is serve's own flag, so its default must come before the heading. Missing text would give
  // npos, which is not less than global, and the check would fail as well.
  EXPECT_EQ(h.find("(default 80)") < global, true);

  // A second tree is needed because the output of the first already holds serve's help.
  Tree r;
  ASSERT_TRUE(r.root->Execute({"--help"}));
  const std::string rh = r.out.str();
  // Heading and command are searched as one string, which shows that serve stands directly below
  // its group title. No group was set for the help command, so it is expected under the additional
  // ones.
  auto main = rh.find("Main Commands:\n  serve ");
  auto additional = rh.find("Additional Commands:\n");
  ASSERT_NE(main, std::string::npos) << rh;
  ASSERT_NE(additional, std::string::npos) << rh;
  EXPECT_NE(rh.find("  help ", additional), std::string::npos);
  EXPECT_EQ(rh.find("secret"), std::string::npos) << "hidden command listed";
  EXPECT_EQ(rh.find("__complete"), std::string::npos);
}

TEST(Help, StyledMatchesPlainOnceStripped) {
  Tree t;
  // Set on the root alone; serve has no help function of its own and uses the nearest one above
  // it.
  t.root->SetHelpFunc(StyledHelp);
  ASSERT_TRUE(t.root->Execute({"serve", "-h"}));
  Tree plain;
  ASSERT_TRUE(plain.root->Execute({"serve", "-h"}));
  // The test stream is not a terminal, so no escape reaches it.
  EXPECT_EQ(t.out.str().find('\x1b'), std::string::npos);
  EXPECT_EQ(t.out.str(), plain.out.str());
}

TEST(Help, HiddenFlagsAreNotShown) {
  Command root;
  root.use = "app";
  std::string x;
  root.Flags().String(&x, "secret-flag", "", "hidden").MarkHidden();
  root.run = [](Command&, const Args&) -> Status { return Ok(); };
  EXPECT_EQ(root.HelpText().find("secret-flag"), std::string::npos);
}

TEST(Executor, ErrorHandlerGetsStrippedStream) {
  Tree t;
  std::string seen;
  ExecuteOptions opts;
  opts.error_handler = [&](std::ostream& w, const Error& e) {
    seen = e.text();
    // 31 switches to red and 0 resets it; both sequences must be gone when the text reaches t.err.
    w << "\x1b[31mError:\x1b[0m " << e.text() << "\n";
  };
  Status st = ExecuteStyled(*t.root, {"fail"}, opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(seen, "pre-run refused");
  EXPECT_EQ(t.err.str(), "Error: pre-run refused\n");  // nothing printed by the framework itself
}

TEST(Executor, UndefinedGroupIsAnError) {
  Command root;
  root.use = "app";
  auto c = std::make_unique<Command>();
  c->use = "x";
  // No AddGroup call declares this id, so Execute must fail although the command itself could run.
  c->group_id = "nope";
  c->run = [](Command&, const Args&) -> Status { return Ok(); };
  root.AddCommand(std::move(c));
  std::ostringstream sink;
  root.SetErr(&sink);
  EXPECT_FALSE(root.Execute({"x"}));
}

TEST(Walk, VisitsChildrenInNameOrder) {
  Tree t;
  std::vector<std::string> seen;
  Walk(*t.root, [&](Command& c) { seen.push_back(c.CommandPath()); });
  // The children were added as serve, exec, grp, secret, fail. The walk takes them by name and
  // finishes grp's child before going on to secret. Hidden commands are visited, and help is
  // absent because the tree was not executed.
  EXPECT_EQ(seen, (std::vector<std::string>{"app", "app exec", "app fail", "app grp", "app grp list", "app secret",
                                            "app serve"}));
}

}  // namespace
}  // namespace kivo::cli
