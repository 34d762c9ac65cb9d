/*
 * Pins down what the command builder, the exit-status helpers and the recording markers give their
 * callers. The builder tests call buildCmd with a settings struct and a session, then compare
 * whole argument and environment lists, so the order of entries is part of the contract as well as
 * their content. The status tests go from a raw wait status through WaitError to the number and
 * text a client gets. The zsh and marker tests work on real files in a fresh directory under /tmp,
 * which they remove at the end.
 */
#include "pkg/sshserver/command.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kivo::sshserver {
namespace {

namespace fs = std::filesystem;

// mkdtemp writes the final name over the X characters, so it needs this string's own writable
// buffer. The caller removes the directory.
std::string TempDir() {
  std::string t = "/tmp/kivo-sshserver-XXXXXX";
  if (!mkdtemp(t.data())) std::abort();
  return t;
}

TEST(BuildCmd, Legacy) {
  CommandSettings s;
  s.Shell = "sh";
  // An empty second field means a shell is wanted. The cleanup that comes back is an empty
  // function, which callers must test before calling.
  auto [shell, none] = buildCmd(s, sessionInfo{{"PS1=mine", "FOO=1"}, "", "dev"});
  EXPECT_FALSE(none);
  EXPECT_EQ(shell.Args, (std::vector<std::string>{"sh"}));
  EXPECT_TRUE(shell.Path.starts_with("/") && shell.Path.ends_with("/sh")) << shell.Path;
  EXPECT_FALSE(shell.LookupError);
  EXPECT_EQ(shell.Dir, "/");
  // The client's entries come last. As the last entry of a name wins, PS1=mine overrides the
  // builder's prompt even though both stay in the list.
  EXPECT_EQ(shell.Env, (std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                                 "HOME=/", "USER=dev", "LOGNAME=dev", "SHELL=sh", "KIVO_SSH=1",
                                                 "TERM=xterm", "PS1=[kivo-sshd] $ ", "PS1=mine", "FOO=1"}));
  auto [exec, none2] = buildCmd(s, sessionInfo{{"TERM=vt100"}, "ls -l", "dev"});
  EXPECT_EQ(exec.Args, (std::vector<std::string>{"sh", "-c", "ls -l"}));
  EXPECT_EQ(exec.Env.back(), "TERM=vt100");
  // With a command there is no prompt to decorate, so no PS1 entry is added.
  EXPECT_EQ(std::count_if(exec.Env.begin(), exec.Env.end(), [](auto& e) { return e.starts_with("PS1="); }), 0);
  s.Shell = "no-such-shell-here";
  // A shell that can't be found doesn't make the builder fail: the error travels inside the
  // Command until the start.
  auto [missing, none3] = buildCmd(s, sessionInfo{{}, "", "dev"});
  ASSERT_TRUE(missing.LookupError);
  EXPECT_EQ(clientErrorText(*missing.LookupError), "\"no-such-shell-here\": executable file not found in $PATH");
}

TEST(BuildCmd, UserShellPerShell) {
  struct Row {
    std::string shell, command;
    std::vector<std::string> args;
    std::string prompt_var;  // the entry the prompt prefix sets, empty for none
  } rows[] = {
      {"/bin/bash", "", {"-bash"}, "PROMPT_COMMAND=if [ -z \"$_KIVO_PS1\" ]; then _KIVO_PS1=1; PS1=\"[kivo-sshd] $PS1\"; fi"},
      {"/bin/bash", "id -u", {"/bin/bash", "-c", "id -u"}, ""},
      {"/bin/dash", "", {"-dash"}, "PS1=[kivo-sshd] $ "},
      {"/bin/tcsh", "", {"-tcsh"}, "prompt=[kivo-sshd] %~ > "},
      {"/usr/bin/fish", "",
       {"/usr/bin/fish", "--login", "--init-command",
        "functions -c fish_prompt _kivo_orig_prompt 2>/dev/null; function fish_prompt; echo '[kivo-sshd]'; "
        "_kivo_orig_prompt 2>/dev/null; end"},
       ""},
      {"/usr/bin/fish", "ls", {"/usr/bin/fish", "-c", "ls"}, ""},
      {"/opt/pwsh", "Get-Date", {"/opt/pwsh", "-Command", "Get-Date"}, ""},
      {"/opt/pwsh", "",
       {"/opt/pwsh", "-NoExit", "-Command", "function prompt { '[kivo-sshd]' + \"`n\" + (Get-Location).Path + '> ' }"},
       ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.shell + " " + r.command);
    CommandSettings s;
    s.Shell = r.shell;
    s.HomeDir = "/home/me";
    s.Username = "me";
    s.UserShellEnv = true;
    // HOME is there to be replaced, and the four credential entries to be dropped. KIVO_LOG has to
    // survive, which shows that the filter doesn't go by the KIVO_ prefix alone.
    s.BaseEnv = {"HOME=/root", "KIVO_TOKEN=secret", "LANG=C", "KIVO_API_KEY=k", "KIVO_SECRETS_FALLBACK_PASSPHRASE=p",
                 "KIVO_MESH_ENROLL_TOKEN=e", "KIVO_LOG=x", "PS1=old"};
    auto [c, cleanup] = buildCmd(s, sessionInfo{{"LANG=fr", "HOME=/client"}, r.command, "dev"});
    EXPECT_FALSE(cleanup);
    EXPECT_EQ(c.Args, r.args);
    EXPECT_EQ(c.Dir, "/home/me");
    std::vector<std::string> want = {"HOME=/home/me", "LANG=C", "KIVO_LOG=x", "PS1=old", "USER=me", "LOGNAME=me",
                                     "SHELL=" + r.shell, "KIVO_SSH=1"};
    // Once the credentials are gone, PS1=old sits at index 3, and a PS1 prompt replaces it in
    // place. Other prompt variables have no earlier entry and are appended, still ahead of the
    // client's.
    if (r.prompt_var.starts_with("PS1=")) want[3] = r.prompt_var;
    else if (!r.prompt_var.empty()) want.push_back(r.prompt_var);
    // Client entries are appended without replacing, so HOME and LANG each appear twice and the
    // client's value wins.
    want.insert(want.end(), {"LANG=fr", "HOME=/client"});
    EXPECT_EQ(c.Env, want);
  }
}

TEST(BuildCmd, ZshGetsATemporaryZdotdir) {
  std::string tmp = TempDir();
  CommandSettings s;
  s.Shell = "/usr/bin/zsh";
  s.HomeDir = "/home/me";
  s.Username = "me";
  s.UserShellEnv = true;
  s.TempDir = tmp;
  auto [c, cleanup] = buildCmd(s, sessionInfo{{}, "", "dev"});
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(c.Args, (std::vector<std::string>{"-zsh"}));
  auto it = std::find_if(c.Env.begin(), c.Env.end(), [](auto& e) { return e.starts_with("ZDOTDIR="); });
  ASSERT_NE(it, c.Env.end());
  // Eight is the length of "ZDOTDIR=".
  std::string dir = it->substr(8);
  EXPECT_TRUE(fs::path(dir).filename().string().starts_with("kivo-zsh-"));
  EXPECT_EQ(fs::path(dir).parent_path().string(), tmp);
  std::ifstream f(dir + "/.zshenv");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "ZDOTDIR=\"${HOME}\"\n"
            "[[ -f \"${ZDOTDIR}/.zshenv\" ]] && source \"${ZDOTDIR}/.zshenv\"\n"
            "_kivo_precmd() { [[ -z \"$_KIVO_PS1\" ]] && _KIVO_PS1=1 && PROMPT=$'[kivo-sshd] '\"${PROMPT#$'\\n'}\" }\n"
            "precmd_functions+=(_kivo_precmd)\n");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/.zshenv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  cleanup();
  EXPECT_FALSE(fs::exists(dir));

  // No temporary directory: the plain prompt and nothing to clean.
  s.TempDir = tmp + "/missing";
  // mkdtemp can't work below a parent that doesn't exist, so zsh falls back to the PS1 prompt
  // instead of failing the session.
  auto [c2, none] = buildCmd(s, sessionInfo{{}, "", "dev"});
  EXPECT_FALSE(none);
  EXPECT_NE(std::find(c2.Env.begin(), c2.Env.end(), "PS1=[kivo-sshd] $ "), c2.Env.end());
  // A command gets no prompt at all.
  s.TempDir = tmp;
  auto [c3, none3] = buildCmd(s, sessionInfo{{}, "true", "dev"});
  EXPECT_FALSE(none3);
  // The first directory went with its cleanup and the command run created none, so nothing may be
  // left here.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), 0);
  fs::remove_all(tmp);
}

TEST(SetEnv, ReplacesFirstInPlaceOrAppends) {
  // AB begins with the same letter as A, so a match that ignored the equals sign would hit the
  // wrong entry. The second A shows that just the first one is replaced.
  std::vector<std::string> env = {"A=1", "AB=2", "A=3"};
  setEnv(env, "A", "x");
  EXPECT_EQ(env, (std::vector<std::string>{"A=x", "AB=2", "A=3"}));
  setEnv(env, "B", "y");
  EXPECT_EQ(env.back(), "B=y");
}

// The rows use Linux's wait-status layout: the exit code sits in the second byte, the signal in
// the low seven bits, and 0x80 marks a core dump. So 3 << 8 is a normal exit with code 3.
TEST(ExitStatus, FromWaitStatus) {
  struct Row {
    int wait_status;
    std::string text;
    int status;
  } rows[] = {
      {3 << 8, "exit status 3", 3},
      {255 << 8, "exit status 255", 255},
      {SIGTERM, "signal: terminated", -1},
      {SIGKILL, "signal: killed", -1},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)", -1},
  };
  for (auto& r : rows) {
    auto st = WaitError(r.wait_status);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), r.text);
    EXPECT_EQ(getExitStatusFromError(&st.error()), r.status);
    // The server makes the same cast when it sends the exit status, so a signal's -1 reaches the
    // client as 4294967295.
    EXPECT_EQ(static_cast<uint32_t>(getExitStatusFromError(&st.error())), r.status < 0 ? 4294967295u : uint32_t(r.status));
  }
  EXPECT_TRUE(WaitError(0));
  EXPECT_EQ(getExitStatusFromError(nullptr), 0);
  Error other("exec: \"zsh\": executable file not found in $PATH");
  EXPECT_EQ(getExitStatusFromError(&other), 1);
  EXPECT_EQ(clientErrorText(other), "\"zsh\": executable file not found in $PATH");
  // Wrapped, the code is still found.
  Error wrapped = WaitError(7 << 8).error().wrap("run");
  EXPECT_EQ(getExitStatusFromError(&wrapped), 7);
}

TEST(Markers, ActiveStaleAndMissing) {
  std::string dir = TempDir();
  ASSERT_TRUE(CreateActiveMarker(dir, "s1"));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/s1.cast.active").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(IsSessionActive(dir, "s1"));
  EXPECT_TRUE(fs::exists(dir + "/s1.cast.active"));
  RemoveActiveMarker(dir, "s1");
  EXPECT_FALSE(IsSessionActive(dir, "s1"));

  // The child is reaped here, so its number no longer belongs to a process and can stand for a
  // recorder that died.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  // None of these names a live process: text, a dead pid, blanks and a negative number. The file
  // is written anew for each, because the check deletes a stale marker.
  for (auto content : {std::string("not a number"), std::to_string(dead), std::string(" \n"), std::string("-1")}) {
    std::ofstream(dir + "/s2.cast.active", std::ios::trunc) << content;
    EXPECT_FALSE(IsSessionActive(dir, "s2")) << content;
    EXPECT_FALSE(fs::exists(dir + "/s2.cast.active")) << content;
  }
  // Blanks around the number are accepted, and this process's own pid is certain to be alive.
  std::ofstream(dir + "/s3.cast.active", std::ios::trunc) << " " << getpid() << "\n";
  EXPECT_TRUE(IsSessionActive(dir, "s3"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kivo::sshserver
