/*
 * Runs install lines through the real command tree and compares the error, the remaining words and
 * the environment map. InstallEnv gives a test its own HOME and clears the variables that could
 * supply a token or secret, and install() flattens the result into an Outcome. It has to exist
 * before install() is called, because flag defaults are read from the environment when the tree is
 * built. The last two tests go further: one parses the handler's finished arguments again, the
 * other has systemd-analyze check a rendered unit.
 */
#include "cmd/kivo/service.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/kivo/commands.hpp"
#include "lib/proc/proc.hpp"
#include "pkg/service/service.hpp"
#include "pkg/service/system.hpp"

namespace kivo::cmd {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// A HOME with (optionally) a per-user configuration file, and the variables the install reads.
class InstallEnv {
 public:
  InstallEnv() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kivo-svc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // A variable that a test sets must be in this list, or it would leak into the tests that
    // follow.
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "KIVO_TOKEN", "KIVO_CONFIG", "KIVO_TRIGGER_WEBHOOK_SECRET",
                          "KIVO_TRIGGER_SMTP_PASSWORD"}) {
      const char* old = ::getenv(v);
      // Copied before unsetenv, after which the returned pointer can no longer be relied on.
      // nullopt records that the variable was not set, which differs from being set to "".
      saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(v);
    }
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
  }
  ~InstallEnv() {
    // Also clears what a test set itself. A failed ASSERT returns early and skips the test's own
    // unsetenv, but this destructor still runs.
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    fs::remove_all(dir_);
  }
  // Follows from the XDG_CONFIG_HOME set in the constructor. The file does not exist until a test
  // writes it, so a test that does not write it has no per-user token.
  fs::path userConfig() const { return dir_ / "cfg" / "kivo" / "kivo.yml"; }
  fs::path write(const fs::path& p, const std::string& text) const {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the path is returned.
    std::ofstream(p) << text;
    return p;
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

struct Outcome {
  std::string error;  // first line of the usage error; empty on success
  std::vector<std::string> args;
  // nullopt when no variable has to be carried; tests check this apart from the map's content.
  std::optional<Env> env;
};

// Calls the check with the real `service install` command, so the help hint in the error can be
// verified here once for all cases. `root` owns that command and has to live through the call.
Outcome install(const std::vector<std::string>& words) {
  auto root = rootCommand();
  auto found = root->Find({"service", "install"});
  EXPECT_TRUE(found);
  auto r = ProcessServiceInstallArgumentsAndVars(*found->cmd, words);
  if (!r) {
    std::string text = r.error().text();
    EXPECT_NE(text.find("\nSee 'kivo service install -h' for help and examples"), std::string::npos) << text;
    // Keeps the text up to the first newline, so tables list the message without the hint.
    return {text.substr(0, text.find('\n')), {}, std::nullopt};
  }
  return {"", r->Arguments, r->EnvVars};
}

bool hasCommand(const std::string& name) {
  auto root = rootCommand();
  auto f = root->Traverse({name});
  // Traverse succeeds for an unknown word too, staying at the root; only a different command
  // proves the name exists.
  return f && f->cmd != root.get();
}

TEST(ServiceInstall, RefusedLines) {
  InstallEnv e;
  // A token is available to all cases, so a refusal cannot come from a missing one.
  e.write(e.userConfig(), "token: from-file\n");
  auto dir = e.dir() / "site";
  fs::create_directories(dir);
  auto file = e.write(e.dir() / "plain.txt", "x");
  // Cases follow the order of the checks: shape of the line, type, flags, then paths. An unknown
  // flag before the command word and one after it give different messages, because two separate
  // steps parse them. The last case must be accepted.
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"kivo"}, "Verify service arguments"},
      {{"http", "8080"}, "Verify service arguments"},
      {{}, "Verify service arguments"},
      {{"kivo", "version"}, "Unknown tunnel type: version"},
      {{"kivo", "frob", "1"}, "Unknown tunnel type: kivo"},
      {{"kivo", "start", "--all"}, "Unknown tunnel type: start"},
      {{"kivo", "monitor", "ping", "x"}, "Unknown tunnel type: ping"},
      {{"kivo", "--bogus=1", "trigger", "webhook", "/bin/true"}, "Failed to parse arguments: unknown flag: --bogus"},
      {{"kivo", "trigger", "webhook", "--bogus", "/bin/true"}, "Failed to parse WEBHOOK tunnel flags: unknown flag: --bogus"},
      {{"kivo", "trigger", "webhook", "--config", "rel.yml", "/bin/true"}, "config: rel.yml is not an absolute path"},
      {{"kivo", "trigger", "webhook", "--config", (e.dir() / "none.yml").string(), "/bin/true"},
       "config: " + (e.dir() / "none.yml").string() + " does not exists"},
      {{"kivo", "trigger", "webhook", "--config", dir.string(), "/bin/true"},
       "config: " + dir.string() + " incorrect path type"},
      {{"kivo", "trigger", "webhook", "--secret", "a,b", "--token", "t", "/bin/true"},
       ""},  // a plain text flag may hold a comma
  };
  for (const auto& c : cases) {
    auto o = install(c.words);
    EXPECT_EQ(o.error, c.error) << ::testing::PrintToString(c.words);
  }
  (void)file;
}

TEST(ServiceInstall, NoTokenAnywhere) {
  InstallEnv e;
  // Neither a flag, a variable nor a file supplies a token here.
  EXPECT_EQ(install({"kivo", "trigger", "webhook", "/bin/true"}).error, "Failed to find kivo token");
  // A configuration file named on the line without a token is no help either.
  auto cfg = e.write(e.dir() / "c.yml", "location: nl\n");
  EXPECT_EQ(install({"kivo", "trigger", "webhook", "--config", cfg.string(), "/bin/true"}).error,
            "Failed to find kivo token");
  // An unclosed bracket makes the file invalid YAML, which must be reported as a load error, not
  // as a missing token.
  auto bad = e.write(e.dir() / "bad.yml", "token: [\n");
  // rfind with position 0 tests for a prefix; the parser's own wording after it is left open.
  EXPECT_EQ(install({"kivo", "trigger", "webhook", "--config", bad.string(), "/bin/true"}).error.rfind(
                "Failed to load configuration: ", 0),
            0u);
}

TEST(ServiceInstall, WhereTheTokenComesFrom) {
  InstallEnv e;
  // Only in the per-user file: the service is told to read that file.
  e.write(e.userConfig(), "token: from-file\n");
  auto o = install({"kivo", "trigger", "webhook", "/tmp/trigger.sh"});
  ASSERT_EQ(o.error, "");
  // The separator is put in before the program and "--config" before the separator, so the trigger
  // reads the option and the program does not.
  EXPECT_EQ(o.args, (std::vector<std::string>{"trigger", "webhook", "--config", e.userConfig().string(), "--",
                                              "/tmp/trigger.sh"}));
  // The token stays in its file and is not copied into the environment.
  EXPECT_FALSE(o.env.has_value());

  // On the line, in any spelling: moved to the environment.
  for (auto words : std::vector<std::vector<std::string>>{
           {"kivo", "trigger", "webhook", "--token", "T1", "/bin/true"},
           {"kivo", "trigger", "webhook", "--token=T1", "/bin/true"},
           {"kivo", "trigger", "webhook", "--token", "T1", "--token=T1", "/bin/true"},
       }) {
    o = install(words);
    ASSERT_EQ(o.error, "") << ::testing::PrintToString(words);
    // One expectation fits all spellings, including the token given twice. The per-user file still
    // exists, so the absence of "--config" also shows that a token on the line wins over it.
    std::vector<std::string> want = {"trigger", "webhook", "--", "/bin/true"};
    EXPECT_EQ(o.args, want) << ::testing::PrintToString(words);
    ASSERT_TRUE(o.env.has_value());
    EXPECT_EQ(*o.env, (Env{{"KIVO_TOKEN", "T1"}}));
  }

  // From the installing environment.
  ::setenv("KIVO_TOKEN", "T2", 1);
  o = install({"kivo", "trigger", "webhook", "/bin/true"});
  ASSERT_EQ(o.error, "");
  // The variable wins over the per-user file as well, and nothing had to be removed from the line.
  EXPECT_EQ(o.args, (std::vector<std::string>{"trigger", "webhook", "--", "/bin/true"}));
  EXPECT_EQ(*o.env, (Env{{"KIVO_TOKEN", "T2"}}));
  ::unsetenv("KIVO_TOKEN");

  // A file named on the line holds it: the service reads the same file; nothing is added.
  auto named = e.write(e.dir() / "named.yml", "token: in-named\n");
  o = install({"kivo", "trigger", "webhook", "--config", named.string(), "/bin/true"});
  ASSERT_EQ(o.error, "");
  // The path appears once, where the user put it; only the separator is new.
  EXPECT_EQ(o.args, (std::vector<std::string>{"trigger", "webhook", "--config", named.string(), "--", "/bin/true"}));
  EXPECT_FALSE(o.env.has_value());

  // Known only from KIVO_CONFIG: the path is carried onto the installed line.
  ::setenv("KIVO_CONFIG", named.c_str(), 1);
  o = install({"kivo", "trigger", "webhook", "/bin/true"});
  ASSERT_EQ(o.error, "");
  // The words equal those of the case above, but here "--config" was added, since the flag's value
  // came from the environment and not from the line.
  EXPECT_EQ(o.args, (std::vector<std::string>{"trigger", "webhook", "--config", named.string(), "--", "/bin/true"}));
  ::unsetenv("KIVO_CONFIG");
}

TEST(ServiceInstall, SecretsLeaveTheCommandLine) {
  InstallEnv e;
  auto o = install({"kivo", "trigger", "webhook", "--secret=s3cret", "--token", "T", "/bin/true"});
  ASSERT_EQ(o.error, "");
  // Both spellings, "--secret=s3cret" and "--token T", are gone, and the next expectation finds
  // their values in the environment.
  EXPECT_EQ(o.args, (std::vector<std::string>{"trigger", "webhook", "--", "/bin/true"}));
  EXPECT_EQ(*o.env, (Env{{"KIVO_TOKEN", "T"}, {"KIVO_TRIGGER_WEBHOOK_SECRET", "s3cret"}}));

  // A secret given by the installing environment is carried too, or the installed service would
  // run unguarded.
  ::setenv("KIVO_TRIGGER_SMTP_PASSWORD", "pw", 1);
  o = install({"kivo", "trigger", "smtp", "--username", "u", "--token", "T", "/bin/true"});
  ASSERT_EQ(o.error, "");
  // The user name is not a secret and stays on the line. The password was not on it, so it can
  // only have come from the variable.
  EXPECT_EQ(o.args, (std::vector<std::string>{"trigger", "smtp", "--username", "u", "--", "/bin/true"}));
  EXPECT_EQ(*o.env, (Env{{"KIVO_TOKEN", "T"}, {"KIVO_TRIGGER_SMTP_PASSWORD", "pw"}}));
}

TEST(ServiceInstall, RemoveTokenFromArguments) {
  // Covers one and two dashes, mixed case, "=" and a separate value. "--tokens" has to stay with
  // its value, and a "--token" at the end without a value must not read past the list.
  EXPECT_EQ(RemoveTokenFromArguments({"http", "-token", "a", "--Token", "b", "--token=c", "-TOKEN=d", "8080",
                                      "--tokens", "x", "--token"}),
            (std::vector<std::string>{"http", "8080", "--tokens", "x"}));
}

TEST(ServiceInstall, AliasesAndTunnelCommandsWhenBuilt) {
  InstallEnv e;
  // Whether these commands exist depends on the build, so the test asks the tree and does not
  // assume it.
  if (!hasCommand("kubernetes") || !hasCommand("http")) GTEST_SKIP() << "http and kubernetes are not built yet";
  auto o = install({"kivo", "k8s", "--token", "T"});
  ASSERT_EQ(o.error, "");
  // The alias stays as typed. No "--" appears, as that is added only for commands that stop at the
  // first positional word.
  EXPECT_EQ(o.args, (std::vector<std::string>{"k8s"}));
  auto dir = e.dir() / "site";
  fs::create_directories(dir);
  auto file = e.write(e.dir() / "plain.txt", "x");
  EXPECT_EQ(install({"kivo", "http", "8080", "--token", "T", "--file-server", "rel"}).error,
            "file-server: rel is not an absolute path");
  // The path exists but is a plain file, where this flag wants a directory.
  EXPECT_EQ(install({"kivo", "http", "8080", "--token", "T", "--file-server", file.string()}).error,
            "file-server: " + file.string() + " incorrect path type");
  o = install({"kivo", "http", "8080", "--token", "T", "--file-server", dir.string()});
  EXPECT_EQ(o.error, "");
  o = install({"kivo", "http", "8080", "--token", "T", "--basic-auth", "a:b", "--basic-auth", "c:d"});
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.args, (std::vector<std::string>{"http", "8080"}));
  // Two uses of the flag share one variable, joined with a comma.
  EXPECT_EQ(o.env->at("KIVO_BASIC_AUTH"), "a:b,c:d");
  // Joined, "a:b,c" would be split into "a:b" and "c" when the service starts, so it is refused at
  // install.
  EXPECT_EQ(install({"kivo", "http", "8080", "--token", "T", "--basic-auth", "a:b,c"}).error,
            "--basic-auth: a value with a comma cannot be installed");
}

// Everything after "--" is the trigger's program and its words: the installed line must keep them
// untouched and still reach the trigger's own --service and --config flags, or the installed
// trigger runs in the foreground with "--service NAME" handed to the program.
TEST(ServiceInstall, WordsAfterTheSeparatorStayTheUsersCommand) {
  InstallEnv e;
  struct Case {
    std::vector<std::string> line;
    std::vector<std::string> program;  // the trigger's command as the installed service parses it
    std::string config;                // --config the installed service reads, "" for none
  } cases[] = {
      {{"kivo", "trigger", "smtp", "--token", "T", "--", "/bin/echo", "--token", "x", "--"},
       {"/bin/echo", "--token", "x", "--"}, ""},
      {{"kivo", "trigger", "webhook", "--", "/bin/echo", "--service", "other"},
       {"/bin/echo", "--service", "other"}, "user"},
      {{"kivo", "trigger", "webhook", "--token=T", "/bin/echo", "a"}, {"/bin/echo", "a"}, ""},
      // Without "--" every word from the program on is the program's too.
      {{"kivo", "trigger", "smtp", "-l", "nl", "--token", "T", "/bin/echo", "--token", "x", "-l"},
       {"/bin/echo", "--token", "x", "-l"}, ""},
  };
  // Present for all cases, but used only by the one without a token on its line.
  e.write(e.userConfig(), "token: from-file\n");
  for (const auto& c : cases) {
    auto o = install(c.line);
    ASSERT_EQ(o.error, "") << ::testing::PrintToString(c.line);
    // Takes the install result as it is, so the handler's additions are part of what is parsed
    // below.
    service::HandlerOptions h{.Name = "mail-hook", .Arguments = o.args, .EnvVars = o.env};
    service::Handler handler(&h, service::Host{.platform = "unix-systemv", .env_dir = e.dir().string()});
    ASSERT_TRUE(handler.initService());
    auto root = rootCommand();
    // Parses the finished arguments on a new tree, the way the installed service would.
    auto found = root->Find(handler.Svc->Config().Arguments);
    ASSERT_TRUE(found) << found.error().text();
    auto program = found->cmd->ParseFlags(found->args);
    ASSERT_TRUE(program) << program.error().text();
    // ParseFlags returns the words that are not flags, which for a trigger are the program and its
    // arguments.
    EXPECT_EQ(*program, c.program) << ::testing::PrintToString(handler.Svc->Config().Arguments);
    // Holds even where the program has its own "--service other": that one lies after the
    // separator and is not read by the trigger.
    EXPECT_EQ(found->cmd->LookupFlag("service")->ValueText(), "mail-hook");
    // "user" stands for the per-user path, which contains the random directory name and so cannot
    // be written in the table.
    EXPECT_EQ(found->cmd->LookupFlag("config")->ValueText(), c.config == "user" ? e.userConfig().string() : "");
  }
}

// The unit systemd would run for an install line passes systemd's own checker.
TEST(ServiceInstall, SystemdUnitVerifies) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze not installed";
  InstallEnv e;
  // The program's words hold characters with a meaning in unit files: "$" starts a variable, "%" a
  // specifier, and spaces and quotes split words. Without escaping, the unit would be rejected or
  // run something else.
  auto o = install({"kivo", "trigger", "webhook", "--token", "T", "/bin/echo", "x-a:$(id) 100%", "it's"});
  ASSERT_EQ(o.error, "");
  service::SystemConfig cfg{.Name = "kivo-verify", .DisplayName = "kivo-verify", .Description = "Kivo Client",
                            .Arguments = o.args, .EnvVars = o.env};
  cfg.Arguments.push_back("--service");
  cfg.Arguments.push_back("kivo-verify");
  cfg.Dependencies = {"After=network.target"};
  cfg.Option["Restart"] = "always";
  // The platform is set by hand, so a systemd unit is rendered whatever the machine uses.
  auto sys = service::NewSystem(std::make_shared<service::NullService>(), cfg,
                                service::Host{.platform = "linux-systemd", .env_dir = e.dir().string()});
  ASSERT_TRUE(sys) << sys.error().text();
  std::string unit = (*sys)->Render();
  // A token written into the unit as a variable would end its line, so "T" before a newline would
  // show it. The variables are rendered apart, by RenderEnvFile.
  EXPECT_EQ(unit.find("T\n"), std::string::npos);
  EXPECT_EQ(unit.find("--token"), std::string::npos);
  auto path = e.write(e.dir() / "kivo-verify.service", unit);
  // Written next to the unit, in the directory given as env_dir, before the checker runs.
  e.write(e.dir() / "kivo-verify.env", (*sys)->RenderEnvFile());
  std::vector<std::string> err;
  // Output lines are collected so that a failure can show them together with the unit.
  auto st = proc::Run(proc::Options{.argv = {"systemd-analyze", "verify", "--man=no", path.string()}}, {}, nullptr,
                      [&](std::string_view l) { err.emplace_back(l); });
  std::string all;
  for (auto& l : err) all += l + "\n";
  EXPECT_TRUE(st.has_value()) << all << unit;
  // A successful exit is not enough: the checker can also print warnings, so no line may mention
  // this unit.
  EXPECT_EQ(all.find("kivo-verify.service"), std::string::npos) << all << unit;
}

}  // namespace
}  // namespace kivo::cmd
