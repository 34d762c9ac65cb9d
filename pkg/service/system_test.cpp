/*
 * Checks the service layer from the configuration down to the unit, script and environment texts
 * it renders and the manager commands it issues. FakeHost sends the files to a temporary directory
 * and records the commands, so a test can compare both with exact expectations. Other tests hand
 * the rendered text to its real reader (systemd-analyze, sh or start-stop-daemon), which shows
 * that the quoting survives an actual parse. The table of argument lines feeds the unit tests and
 * the script test, so a word added there is checked against both platforms. Death tests cover the
 * paths that end the process.
 */
#include "pkg/service/system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/log/log.hpp"
#include "lib/proc/proc.hpp"
#include "pkg/service/service.hpp"

namespace kivo::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Owns one fresh directory for the lifetime of the object. A copy would hold the same path and
// remove the directory when the first of the two is destroyed, so keep it as a plain local or
// member.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer rather than
    // the temporary string.
    std::string t = (fs::temp_directory_path() / "kivo-svc-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// text comparison and not as an error of its own.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Returns the permission bits together with setuid, setgid and sticky; the mask drops the file
// type, so a regular file with stat mode 0100644 gives 0644. A failed stat gives 0, which matches
// none of the modes the tests expect.
unsigned fileMode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A host whose files go under a temporary directory and whose manager commands are recorded and
// answered by `answer`.
struct FakeHost {
  TempDir dir;
  std::vector<std::vector<std::string>> calls;
  // Unless a test replaces it, a command succeeds with exit code 0 and no output.
  std::function<CommandOutput(const std::vector<std::string>&)> answer = [](const auto&) { return CommandOutput{}; };

  Host host(std::string platform) {
    Host h;
    h.platform = std::move(platform);
    h.unit_dir = (dir.path / "units").string();
    h.init_dir = (dir.path / "init.d").string();
    h.env_dir = (dir.path / "env").string();
    h.run_dir = (dir.path / "run").string();
    h.log_dir = (dir.path / "log").string();
    // env_dir is left out on purpose of the tests: the install test expects Install to create it
    // with mode 0700, and a folder made here would hide a missing or wrong creation.
    for (auto* d : {&h.unit_dir, &h.init_dir, &h.run_dir, &h.log_dir}) fs::create_directories(*d);
    // The runner keeps a pointer to this object, so the FakeHost must stay in place and outlive
    // any Handler or System built from the host; declare it first. Because `answer` is looked up
    // at call time, a test may also change it after calling host().
    h.run = [this](const std::vector<std::string>& argv) -> Result<CommandOutput> {
      // Recorded before the answer is made, so a command that is answered with a failure is in the
      // list too.
      calls.push_back(argv);
      return answer(argv);
    };
    return h;
  }
};

// Argument lines the installed service must get back word for word.
const std::vector<std::vector<std::string>> kArgumentLines = {
    {"http", "8080", "--service", "kivo"},
    {"http", "--basic-auth", "user:pa ss", "--service", "web"},
    {"tcp", "it's", "\"quoted\"", "back\\slash", "--service", "kivo"},
    {"http", "$HOME", "${PATH}", "`id`", "$(id)", "--service", "kivo"},
    {"http", "100%", "%n", "%%", "--service", "kivo"},
    {"http", "", "semi;", ";", "tab\there", "--service", "kivo"},
};

TEST(SystemdUnit, ExecStartQuotesEveryWordForSystemd) {
  // The expected lines are raw strings: "tab\there" there means a backslash and a t, while the
  // argument in the table holds a real tab character. In the same way "100%" must come out as
  // "100%%" and "$HOME" as "$$HOME", since systemd reduces the doubled signs to one.
  struct Case {
    std::vector<std::string> args;
    std::string exec;
  } cases[] = {
      {kArgumentLines[0], R"x(ExecStart="/usr/bin/kivo" "http" "8080" "--service" "kivo")x"},
      {kArgumentLines[2], R"x(ExecStart="/usr/bin/kivo" "tcp" "it's" "\"quoted\"" "back\\slash" "--service" "kivo")x"},
      {kArgumentLines[3], R"x(ExecStart="/usr/bin/kivo" "http" "$$HOME" "$${PATH}" "`id`" "$$(id)" "--service" "kivo")x"},
      {kArgumentLines[4], R"x(ExecStart="/usr/bin/kivo" "http" "100%%" "%%n" "%%%%" "--service" "kivo")x"},
      {kArgumentLines[5], R"x(ExecStart="/usr/bin/kivo" "http" "" "semi;" ";" "tab\there" "--service" "kivo")x"},
  };
  for (const auto& c : cases) {
    auto s = NewSystem(std::make_shared<NullService>(),
                       SystemConfig{.Name = "kivo", .Description = "Kivo Client", .Arguments = c.args,
                                    .Executable = "/usr/bin/kivo"},
                       Host{.platform = "linux-systemd"});
    ASSERT_TRUE(s);
    // The newlines on both sides make this a match of the whole line, so extra words after the
    // last argument would fail.
    EXPECT_THAT((*s)->Render(), HasSubstr("\n" + c.exec + "\n"));
  }
}

// systemd's own reader checks the unit: bad quoting, unknown % specifiers and unknown settings fail.
TEST(SystemdUnit, EveryRenderedUnitPassesSystemdAnalyzeVerify) {
  // Skipping keeps the suite usable on machines without systemd; the exact text test above still
  // runs there.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze not installed";
  TempDir dir;
  // verify wants the program to exist and be executable.
  fs::path exe = dir.path / "my kivo%1";
  std::ofstream(exe) << "#!/bin/sh\n";
  fs::permissions(exe, fs::perms::owner_all);
  // Numbers the units kivo-0, kivo-1 and so on, so a unit from an earlier round is not overwritten
  // and a failure message shows which argument line it came from.
  int n = 0;
  for (const auto& args : kArgumentLines) {
    HandlerOptions o{.Name = "kivo-" + std::to_string(n++), .User = "root", .Arguments = args,
                     .EnvVars = std::map<std::string, std::string>{{"KIVO_TOKEN", "t"}}};
    SystemConfig cfg{.Name = o.Name, .DisplayName = o.Name, .Description = "Kivo Client", .Arguments = args,
                     .Executable = exe.string(), .UserName = "root", .EnvVars = o.EnvVars,
                     .Dependencies = {"After=network.target"}, .Option = {{"Restart", "always"}}};
    auto s = NewSystem(std::make_shared<NullService>(), cfg,
                       Host{.platform = "linux-systemd", .env_dir = dir.path.string()});
    ASSERT_TRUE(s);
    fs::path unit = dir.path / (o.Name + ".service");
    std::ofstream(unit) << (*s)->Render();
    std::string out;
    // Both output streams are collected into one text, because the check below looks for
    // complaints whichever stream they arrive on. The callbacks get lines without their ends, so
    // the newline is put back.
    auto st = proc::Run(proc::Options{.argv = {"systemd-analyze", "verify", "--man=no", unit.string()},
                                      .stdout_mode = proc::Output::Pipe, .stderr_mode = proc::Output::Pipe},
                        "", [&](std::string_view l) { out.append(l).push_back('\n'); },
                        [&](std::string_view l) { out.append(l).push_back('\n'); });
    EXPECT_TRUE(st) << readFile(unit) << out;
    // Looks at the text as well as the exit status, so a problem that is printed but does not make
    // the command fail is still caught.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Failed"))) << readFile(unit);
  }
}

// The environment file is read by sh here (as the init script reads it) and must give back every
// value byte for byte, with nothing expanded or run.
TEST(EnvFile, ShellReadsEveryValueBackUnchanged) {
  TempDir dir;
  // The dollar and backtick values would create the file "ran" if the shell ever executed them,
  // which the last check of the test looks for. The others cover quotes, a trailing backslash,
  // line ends inside and at the end of a value, an empty value and outer spaces.
  std::map<std::string, std::string> vars = {
      {"KIVO_TOKEN", "tok'en\"x"}, {"A_DOLLAR", "$HOME ${PATH} $(touch " + (dir.path / "ran").string() + ")"},
      {"B_TICK", "`touch " + (dir.path / "ran").string() + "`"}, {"C_BACK", "a\\b\\\\c\\"},
      {"D_LINES", "one\ntwo\n"}, {"E_EMPTY", ""}, {"F_SPACE", "  lead and trail  "}};
  auto s = NewSystem(std::make_shared<NullService>(),
                     SystemConfig{.Name = "kivo", .Executable = "/bin/true", .EnvVars = vars},
                     Host{.platform = "unix-systemv", .env_dir = dir.path.string()});
  ASSERT_TRUE(s);
  std::ofstream(dir.path / "env") << (*s)->RenderEnvFile();
  for (const auto& [name, want] : vars) {
    std::string got;
    // The file path is passed as $1, with "sh" filling $0, so it needs no quoting inside the
    // script; the variable name is pasted in and must be a plain identifier. printf '%s' adds no
    // newline and does not interpret backslashes in the value, unlike echo in some shells.
    auto st = proc::Run(proc::Options{.argv = {"/bin/sh", "-c", "set -a; . \"$1\"; printf '%s' \"$" + name + "\"",
                                               "sh", (dir.path / "env").string()},
                                      .stdout_mode = proc::Output::Pipe},
                        "", [&](std::string_view l) { got.append(l).push_back('\n'); }, nullptr);
    ASSERT_TRUE(st) << name;
    // The line splitter adds a line end to the last line.
    if (!got.empty() && (want.empty() || want.back() != '\n')) got.pop_back();
    // For "one\ntwo\n" the splitter yields two lines and the rebuilt text already equals the
    // value, so nothing is cut. For "  lead and trail  " one newline was added and has been
    // removed again.
    EXPECT_EQ(got, want) << name;
  }
  // Proves that no command substitution ran while the file was being read.
  EXPECT_FALSE(fs::exists(dir.path / "ran"));
}

// A name becomes part of file paths and command lines, and names, users and variable names land in
// line-based files, so a slash or a newline could point elsewhere or add a setting. The rows sit
// on both sides of the limits: 64 characters pass and 65 fail, a leading digit passes and a
// leading dash or dot fails. The value with a NUL is built with an explicit length, since the
// plain literal constructor would stop at "x".
TEST(NewSystem, RefusesNamesUsersAndVariablesThatCouldEscapeTheirPlace) {
  struct Case {
    SystemConfig cfg;
    const char* want;  // empty: accepted
  } cases[] = {
      {{.Name = "kivo"}, ""},
      {{.Name = "web-1_a.b"}, ""},
      {{.Name = "9lives"}, ""},
      {{.Name = std::string(64, 'a')}, ""},
      {{.Name = std::string(65, 'a')}, "invalid service name"},
      {{.Name = ""}, "invalid service name"},
      {{.Name = "-kivo"}, "invalid service name"},
      {{.Name = ".kivo"}, "invalid service name"},
      {{.Name = "../etc/passwd"}, "invalid service name"},
      {{.Name = "a b"}, "invalid service name"},
      {{.Name = "a\nExecStart=/bin/sh"}, "invalid service name"},
      {{.Name = "kivo", .UserName = "www-data"}, ""},
      {{.Name = "kivo", .UserName = "1000"}, ""},
      {{.Name = "kivo", .UserName = "root\nExecStartPre=/bin/sh"}, "invalid user name"},
      {{.Name = "kivo", .UserName = "-r"}, "invalid user name"},
      {{.Name = "kivo", .EnvVars = std::map<std::string, std::string>{{"KIVO_TOKEN", "x"}}}, ""},
      {{.Name = "kivo", .EnvVars = std::map<std::string, std::string>{{"A=B", "x"}}}, "invalid environment variable name"},
      {{.Name = "kivo", .EnvVars = std::map<std::string, std::string>{{"1A", "x"}}}, "invalid environment variable name"},
      {{.Name = "kivo", .EnvVars = std::map<std::string, std::string>{{"A", std::string("x\0y", 3)}}}, "NUL"},
  };
  for (auto& c : cases) {
    auto s = NewSystem(std::make_shared<NullService>(), c.cfg, Host{.platform = "linux-systemd"});
    if (std::string(c.want).empty()) {
      // The streamed operands are evaluated only if the expectation fails, so error() is not asked
      // of a successful result.
      EXPECT_TRUE(s) << c.cfg.Name << " " << c.cfg.UserName << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.cfg.Name;
      EXPECT_THAT(s.error().text(), HasSubstr(c.want));
    }
  }
}

// Follows one service through install, a refused second install and uninstall. The After and
// Restart lines and the "--service" words are not in the options given here, so their presence
// shows that the handler adds them for systemd.
TEST(Handler, InstallOnSystemdWritesTheUnitAndAPrivateEnvironmentFile) {
  FakeHost fake;
  HandlerOptions o{.Name = "kivo", .User = "www-data", .Arguments = {"http", "8080"},
                   .EnvVars = std::map<std::string, std::string>{{"KIVO_TOKEN", "secret-token"}}};
  Handler h(&o, fake.host("linux-systemd"));
  ASSERT_TRUE(h.initService());
  ASSERT_TRUE(h.controlService("install"));
  fs::path unit = fake.dir.path / "units" / "kivo.service";
  std::string text = readFile(unit);
  EXPECT_THAT(text, HasSubstr("\nAfter=network.target\n"));
  EXPECT_THAT(text, HasSubstr("\nRestart=always\n"));
  EXPECT_THAT(text, HasSubstr("\nUser=www-data\n"));
  EXPECT_THAT(text, HasSubstr(R"("http" "8080" "--service" "kivo")"));
  EXPECT_THAT(text, HasSubstr("\nEnvironmentFile=" + (fake.dir.path / "env" / "kivo.env").string() + "\n"));
  // The unit is readable by all users with mode 0644, so the token may appear only in the 0600
  // environment file, which the unit names by path.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret-token")));
  EXPECT_EQ(fileMode(unit), 0644u);
  fs::path env = fake.dir.path / "env" / "kivo.env";
  EXPECT_EQ(readFile(env), "KIVO_TOKEN=\"secret-token\"\n");
  EXPECT_EQ(fileMode(env), 0600u);
  EXPECT_EQ(fileMode(fake.dir.path / "env"), 0700u);
  // Compares the complete list, so an additional command, such as a start during install, or a
  // changed order fails the test.
  EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{{"systemctl", "enable", "kivo.service"},
                                                                {"systemctl", "daemon-reload"}}));
  // A second install refuses to overwrite.
  auto again = h.controlService("install");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text(), HasSubstr("Init already exists"));

  // Forgets the install commands so that the next comparison sees just those of uninstall.
  fake.calls.clear();
  ASSERT_TRUE(h.controlService("uninstall"));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(env));
  EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{{"systemctl", "disable", "kivo.service"},
                                                                {"systemctl", "daemon-reload"}}));
}

// The options name no user, so the script must not contain --chuid. The empty dependency list and
// option map show that the handler fills these in by platform, since the systemd test gets both
// from similar options.
TEST(Handler, SysVGetsNeitherDependenciesNorRestartAndStartPassesNoUser) {
  FakeHost fake;
  HandlerOptions o{.Name = "web", .Arguments = {"tcp", "5432"}};
  Handler h(&o, fake.host("unix-systemv"));
  ASSERT_TRUE(h.initService());
  EXPECT_TRUE(h.Svc->Config().Dependencies.empty());
  EXPECT_TRUE(h.Svc->Config().Option.empty());
  EXPECT_EQ(h.Svc->Config().Arguments, (std::vector<std::string>{"tcp", "5432", "--service", "web"}));
  ASSERT_TRUE(h.controlService("install"));
  fs::path script = fake.dir.path / "init.d" / "web";
  EXPECT_EQ(fileMode(script), 0755u);
  std::string text = readFile(script);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("--chuid")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("network.target")));
  EXPECT_EQ(fake.calls.back(), (std::vector<std::string>{"update-rc.d", "web", "defaults"}));
  // Starting goes through sh with the script as an argument, so it does not rely on the script's
  // executable bit.
  ASSERT_TRUE(h.controlService("start"));
  EXPECT_EQ(fake.calls.back(), (std::vector<std::string>{"/bin/sh", script.string(), "start"}));
}

// Words after the first "--" belong to another command, so the service words must be inserted
// ahead of it, or at the end when there is none. In the second row they go in at index 2, and the
// later "--" stays where it was as an ordinary word.
TEST(Handler, ServiceWordsGoBeforeTheSeparator) {
  struct Case {
    std::vector<std::string> line, want;
  } cases[] = {
      {{"tcp", "5432"}, {"tcp", "5432", "--service", "web"}},
      {{"trigger", "smtp", "--", "/bin/echo", "--", "x"}, {"trigger", "smtp", "--service", "web", "--", "/bin/echo", "--", "x"}},
      {{"trigger", "smtp", "/bin/echo", "--"}, {"trigger", "smtp", "/bin/echo", "--service", "web", "--"}},
      {{"--"}, {"--service", "web", "--"}},
  };
  for (const auto& c : cases) {
    FakeHost fake;
    HandlerOptions o{.Name = "web", .Arguments = c.line};
    Handler h(&o, fake.host("unix-systemv"));
    ASSERT_TRUE(h.initService());
    EXPECT_EQ(h.Svc->Config().Arguments, c.want);
  }
}

// On systemd the rows for inactive, failed and activating share exit code 3, so the printed word
// has to decide: the first two count as stopped, the third as unknown. In the rows that are not
// installed no install runs first, and the error from GetStatus becomes the reported text.
TEST(Handler, StatusAnswersMapToTheReportedTexts) {
  struct Case {
    std::string platform;
    bool installed;
    CommandOutput answer;
    std::string text;
    bool running;
  } cases[] = {
      {"linux-systemd", true, {0, "active\n", ""}, "Service is running", true},
      {"linux-systemd", true, {3, "inactive\n", ""}, "Service has stopped", false},
      {"linux-systemd", true, {3, "failed\n", ""}, "Service has stopped", false},
      {"linux-systemd", true, {3, "activating\n", ""}, "Service status unknown", false},
      {"linux-systemd", false, {}, "the service is not installed", false},
      {"unix-systemv", true, {0, "Running\n", ""}, "Service is running", true},
      {"unix-systemv", true, {3, "Stopped\n", ""}, "Service has stopped", false},
      {"unix-systemv", true, {4, "", ""}, "Service status unknown", false},
      {"unix-systemv", false, {}, "the service is not installed", false},
  };
  for (const auto& c : cases) {
    FakeHost fake;
    fake.answer = [&](const std::vector<std::string>& argv) {
      // "status" is the last word of the script call and "is-active" the second word of the
      // systemctl call. Other commands succeed, because otherwise the install before the query
      // would fail.
      return argv.back() == "status" || argv[1] == "is-active" ? c.answer : CommandOutput{};
    };
    HandlerOptions o{.Name = "kivo", .Arguments = {"http", "80"}};
    Handler h(&o, fake.host(c.platform));
    ASSERT_TRUE(h.initService());
    if (c.installed) {
      ASSERT_TRUE(h.controlService("install"));
    }
    auto [text, running] = StatusText(h.Svc->GetStatus());
    EXPECT_EQ(text, c.text) << c.platform << " " << c.answer.out;
    EXPECT_EQ(running, c.running) << c.platform << " " << c.answer.out;
  }
}

// Covers three failures in order: an action that does not exist, a start before install, and a
// start that the manager itself rejects. controlService wraps each of them in the same sentence
// and appends the list of valid actions.
TEST(Handler, FailedAndUnknownActionsNameTheValidOnes) {
  FakeHost fake;
  fake.answer = [](const std::vector<std::string>& argv) {
    // Only the start command fails, so the install in the middle of the test still passes; its
    // exit code 5 and stderr text must both reach the final message.
    return argv[1] == "start" ? CommandOutput{5, "", "Job for kivo.service failed.\n"} : CommandOutput{};
  };
  HandlerOptions o{.Name = "kivo", .Arguments = {"http", "80"}};
  Handler h(&o, fake.host("linux-systemd"));
  ASSERT_TRUE(h.initService());
  auto bad = h.controlService("reload");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "Control command \"reload\" failed with error: Unknown action reload. "
            "Valid commands: [start stop restart install uninstall]");
  auto missing = h.controlService("start");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Control command \"start\" failed with error: Failed to start kivo: the service is not installed. "
            "Valid commands: [start stop restart install uninstall]");
  ASSERT_TRUE(h.controlService("install"));
  auto failed = h.controlService("start");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(),
              HasSubstr("Failed to start kivo: systemctl start kivo.service: exit status 5: Job for kivo.service failed."));
}

TEST(HandlerDeathTest, StatusOfAStoppedServiceEndsWithStatusOne) {
  // The threadsafe style runs the statement in a newly executed copy of the test binary instead of
  // a bare fork, so it does not inherit locks held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](CommandOutput answer) {
    {
      FakeHost fake;
      // log::Exit ends the process without destructors: its exit handler removes the folder.
      log::RegisterExitHandler([path = fake.dir.path] { fs::remove_all(path); });
      fake.answer = [answer](const std::vector<std::string>& argv) {
        return argv[1] == "is-active" ? answer : CommandOutput{};
      };
      HandlerOptions o{.Name = "kivo", .Arguments = {"http", "80"}};
      Handler h(&o, fake.host("linux-systemd"));
      h.Handle("install");
      h.Handle("status");
    }
    // Reached only if Handle("status") returns, as it does for a running service. std::exit does
    // not destroy locals, so the block above has to close first for FakeHost to remove its folder.
    std::exit(0);
  };
  // The pattern is matched against what the child writes to stderr. The commas inside the braces
  // do not split the macro arguments, because the parentheses of the call enclose them.
  EXPECT_EXIT(run({0, "active\n", ""}), ::testing::ExitedWithCode(0), "kivo: Service is running");
  EXPECT_EXIT(run({3, "inactive\n", ""}), ::testing::ExitedWithCode(1), "kivo: Service has stopped");
}

TEST(HandlerDeathTest, ABadNameIsReportedAsAPlainLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HandlerOptions o{.Name = "bad name"};
  // Handle prepares the service itself, so initService is not called here. The pattern ties the
  // message directly to the timestamp at the start, so nothing such as a level or a source
  // position may come between them.
  EXPECT_EXIT(Handler(&o, Host{.platform = "linux-systemd"}).Handle("install"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to initialize service: invalid service name");
}

// The SysV script, run for real by sh with start-stop-daemon: the program gets exactly the words
// it was installed with, status follows it, and stop ends it.
TEST(SysVScript, StartsTheProgramWithTheInstalledWordsAndStopsIt) {
  if (::geteuid() != 0 || ::access("/usr/sbin/start-stop-daemon", X_OK) != 0) {
    GTEST_SKIP() << "needs root and start-stop-daemon";
  }
  for (const auto& args : kArgumentLines) {
    FakeHost fake;
    fs::path out = fake.dir.path / "args";
    fs::path prog = fake.dir.path / "prog";
    // Writes each argument and one variable NUL-terminated, then waits to be stopped.
    std::ofstream(prog) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << out.string()
                        << ".tmp'\nprintf '%s\\0' \"$KIVO_TOKEN\" >> '" << out.string() << ".tmp'\nmv '"
                        << out.string() << ".tmp' '" << out.string() << "'\nexec sleep 30\n";
    // The shell replaces itself with sleep, so the process that stop has to end is the one that
    // was started. The final rename makes the output file appear complete, never half written.
    fs::permissions(prog, fs::perms::owner_all);
    Host h = fake.host("unix-systemv");
    h.run = nullptr;  // the real script
    SystemConfig cfg{.Name = "kivo-test", .Arguments = args, .Executable = prog.string(),
                     .EnvVars = std::map<std::string, std::string>{{"KIVO_TOKEN", "t'o$k\"en"}}};
    auto s = NewSystem(std::make_shared<NullService>(), cfg, h);
    ASSERT_TRUE(s);
    fs::path script = fake.dir.path / "init.d" / "kivo-test";
    // The files are written by hand instead of through Install, since the real runner is in use
    // and Install would call update-rc.d on the machine.
    std::ofstream(script) << (*s)->Render();
    ASSERT_TRUE(fs::create_directories(fake.dir.path / "env"));
    std::ofstream(fake.dir.path / "env" / "kivo-test.env") << (*s)->RenderEnvFile();
    ASSERT_TRUE((*s)->Start());
    // Start returns before the program has written its words, so this polls for up to 500 times 10
    // ms, or 5 seconds. On a timeout the file reads as empty and the word comparison fails.
    for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
    std::string got = readFile(out);
    std::vector<std::string> words;
    // Cuts at each NUL, the one byte an argument cannot contain. "http\0\0semi;\0" gives "http",
    // an empty word and "semi;", so empty arguments are kept and counted.
    for (std::size_t p = 0, q; (q = got.find('\0', p)) != std::string::npos; p = q + 1) words.push_back(got.substr(p, q - p));
    std::vector<std::string> want = args;
    // The program writes the variable after its arguments, so one comparison covers the words and
    // the environment file.
    want.push_back("t'o$k\"en");
    EXPECT_EQ(words, want);
    auto running = (*s)->GetStatus();
    ASSERT_TRUE(running);
    EXPECT_EQ(*running, ServiceStatus::Running);
    ASSERT_TRUE((*s)->Stop());
    auto stopped = (*s)->GetStatus();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, ServiceStatus::Stopped);
  }
}

}  // namespace
}  // namespace kivo::service
