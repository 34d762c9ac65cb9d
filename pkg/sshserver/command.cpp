/*
 * Prepares the process for an SSH session and reports how it ended. buildCmd chooses between a
 * fixed minimal environment and one based on the user's own shell setup, and returns a Command
 * with a Cleanup that is null unless temporary files were made. WaitError turns a wait status into
 * an error carrying ExitInfo, from which getExitStatusFromError takes the code. Apart from that,
 * marker files holding a process id record which sessions are active, and IsSessionActive deletes
 * a marker it finds stale.
 */
#include "pkg/sshserver/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "lib/log/log.hpp"
#include "lib/proc/proc.hpp"
#include "pkg/osext/osext.hpp"

namespace kivo::sshserver {

namespace {
constexpr const char* kPrompt = "[kivo-sshd] $ ";
constexpr const char* kPowerShellPrompt =
    "function prompt { '[kivo-sshd]' + \"`n\" + (Get-Location).Path + '> ' }";
// Copies the existing fish_prompt under another name before redefining it, so the new prompt can
// print the tag and then call the original.
constexpr const char* kFishPrompt =
    "functions -c fish_prompt _kivo_orig_prompt 2>/dev/null; function fish_prompt; echo '[kivo-sshd]'; "
    "_kivo_orig_prompt 2>/dev/null; end";
// Startup files may overwrite PS1, so the prefix is added when the first prompt is due; _KIVO_PS1
// keeps it from being added again at later ones.
constexpr const char* kBashPromptCommand =
    "if [ -z \"$_KIVO_PS1\" ]; then _KIVO_PS1=1; PS1=\"[kivo-sshd] $PS1\"; fi";
// Points ZDOTDIR back at HOME so that zsh reads its later startup files there, then loads the
// user's .zshenv, which this one displaces. The precmd hook adds the tag once, after those files
// have set the prompt.
constexpr const char* kZshEnv =
    "ZDOTDIR=\"${HOME}\"\n"
    "[[ -f \"${ZDOTDIR}/.zshenv\" ]] && source \"${ZDOTDIR}/.zshenv\"\n"
    "_kivo_precmd() { [[ -z \"$_KIVO_PS1\" ]] && _KIVO_PS1=1 && PROMPT=$'[kivo-sshd] '\"${PROMPT#$'\\n'}\" }\n"
    "precmd_functions+=(_kivo_precmd)\n";
}  // namespace

// Compares the whole name before "=": "KIVO_TOKEN=x" matches, "KIVO_TOKEN_FILE=x" does not.
bool IsCredentialVariable(std::string_view entry) {
  static const char* const kNames[] = {"KIVO_TOKEN", "KIVO_API_KEY", "KIVO_SECRETS_FALLBACK_PASSPHRASE",
                                       "KIVO_MESH_ENROLL_TOKEN"};
  std::string_view name = entry.substr(0, entry.find('='));
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

// The "=" belongs to the prefix, so setting HOME leaves "HOMEDIR=x" alone. The first match is
// replaced in place; without one the entry is appended.
void setEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string prefix = std::string(name) + "=";
  std::string entry = prefix + std::string(value);
  for (auto& e : env) {
    if (e.starts_with(prefix)) {
      e = entry;
      return;
    }
  }
  env.push_back(entry);
}

std::pair<Command, Cleanup> buildCmdLegacy(const CommandSettings& s, const sessionInfo& info) {
  Command c;
  c.Path = s.Shell;
  if (s.Shell.find('/') == std::string::npos) {
    // A failed lookup is stored in the Command instead of being returned, and Path keeps the bare
    // name.
    if (auto p = osext::LookPath(s.Shell)) c.Path = *p;
    else c.LookupError = Error("exec: \"" + s.Shell + "\": executable file not found in $PATH");
  }
  c.Args = {s.Shell};
  if (!info.RawCommand.empty()) c.Args.insert(c.Args.end(), {"-c", info.RawCommand});
  c.Dir = "/";
  c.Env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "HOME=/",
           "USER=" + info.User,
           "LOGNAME=" + info.User,
           "SHELL=" + s.Shell,
           "KIVO_SSH=1",
           "TERM=xterm"};
  if (info.RawCommand.empty()) c.Env.push_back(std::string("PS1=") + kPrompt);
  c.Env.insert(c.Env.end(), info.Environ.begin(), info.Environ.end());
  return {std::move(c), nullptr};
}

// Returns a Cleanup only when a temporary zsh directory is in use. If the directory or its file
// cannot be made, the session still gets a plain PS1.
Cleanup setupPromptPrefix(Command& cmd, std::string_view shell_name, const std::string& temp_dir) {
  if (shell_name == "csh" || shell_name == "tcsh") {
    setEnv(cmd.Env, "prompt", "[kivo-sshd] %~ > ");
    return nullptr;
  }
  if (shell_name == "bash") {
    setEnv(cmd.Env, "PROMPT_COMMAND", kBashPromptCommand);
    return nullptr;
  }
  if (shell_name != "zsh") {
    setEnv(cmd.Env, "PS1", kPrompt);
    return nullptr;
  }
  std::string tmpl = (temp_dir.empty() ? std::string("/tmp") : temp_dir) + "/kivo-zsh-XXXXXX";
  // mkdtemp replaces the X characters inside tmpl, which holds the real directory name afterwards.
  if (!::mkdtemp(tmpl.data())) {
    log::Error("Failed to create temp dir for zsh ZDOTDIR: {}", "mkdtemp " + tmpl + ": " + std::strerror(errno));
    setEnv(cmd.Env, "PS1", kPrompt);
    return nullptr;
  }
  std::string dir = tmpl;
  std::string file = dir + "/.zshenv";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0;
  std::string why = ok ? "" : std::strerror(errno);
  if (ok) {
    std::string_view data = kZshEnv;
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        why = std::strerror(errno);
        break;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  }
  std::error_code ec;
  if (!ok) {
    log::Error("Failed to write .zshenv: {}", "open " + file + ": " + why);
    std::filesystem::remove_all(dir, ec);
    setEnv(cmd.Env, "PS1", kPrompt);
    return nullptr;
  }
  setEnv(cmd.Env, "ZDOTDIR", dir);
  // Captures dir by value because it runs after this function has returned; the directory must
  // last until zsh has read .zshenv.
  return [dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
}

std::pair<Command, Cleanup> buildCmdUserShellEnv(const CommandSettings& s, const sessionInfo& info) {
  std::string name = osext::ShellName(s.Shell);
  bool pwsh = osext::IsShellPowerShell(s.Shell);
  bool fish = osext::IsShellFish(s.Shell);
  Command c;
  c.Path = s.Shell;
  if (s.Shell.find('/') == std::string::npos) {
    if (auto p = osext::LookPath(s.Shell)) c.Path = *p;
    else c.LookupError = Error("exec: \"" + s.Shell + "\": executable file not found in $PATH");
  }
  bool interactive = info.RawCommand.empty();
  if (!interactive) {
    c.Args = {s.Shell, pwsh ? "-Command" : "-c", info.RawCommand};
  } else if (pwsh) {
    c.Args = {s.Shell, "-NoExit", "-Command", kPowerShellPrompt};
  } else if (fish) {
    c.Args = {s.Shell, "--login", "--init-command", kFishPrompt};
  } else {
    c.Args = {osext::LoginShellArg(s.Shell)};
  }
  c.Dir = s.HomeDir;
  // The program's own credentials stay with the program.
  for (auto& e : s.BaseEnv)
    if (!IsCredentialVariable(e)) c.Env.push_back(e);
  // Set after BaseEnv is copied, so these replace inherited values.
  setEnv(c.Env, "HOME", s.HomeDir);
  setEnv(c.Env, "USER", s.Username);
  setEnv(c.Env, "LOGNAME", s.Username);
  setEnv(c.Env, "SHELL", s.Shell);
  setEnv(c.Env, "KIVO_SSH", "1");
  Cleanup cleanup;
  // PowerShell and fish got their prompt through the arguments above, and a session with a command
  // shows none.
  if (interactive && !pwsh && !fish) {
    std::string tmp = s.TempDir;
    if (tmp.empty()) {
      const char* t = ::getenv("TMPDIR");
      // An empty TMPDIR counts as unset.
      tmp = t && *t ? t : "/tmp";
    }
    cleanup = setupPromptPrefix(c, name, tmp);
  }
  c.Env.insert(c.Env.end(), info.Environ.begin(), info.Environ.end());
  return {std::move(c), std::move(cleanup)};
}

std::pair<Command, Cleanup> buildCmd(const CommandSettings& s, const sessionInfo& info) {
  return s.UserShellEnv ? buildCmdUserShellEnv(s, info) : buildCmdLegacy(s, info);
}

// Exit code 3 becomes "exit status 3" with ExitInfo{3, false}. Death by a signal leaves no exit
// code, so it gives ExitInfo{-1, true}.
Status WaitError(int ws) {
  if (WIFEXITED(ws)) {
    int code = WEXITSTATUS(ws);
    if (code == 0) return Ok();
    return Fail(Error::with("exit status " + std::to_string(code), ExitInfo{code, false}));
  }
  if (WIFSIGNALED(ws)) {
    auto base = proc::ExitStatusError(ws);
    std::string text = base ? "signal: " + std::to_string(WTERMSIG(ws)) : base.error().text();
    if (WCOREDUMP(ws)) text += " (core dumped)";
    return Fail(Error::with(text, ExitInfo{-1, true}));
  }
  return Failf("wait status {}", ws);
}

// No error means 0, and an error without ExitInfo counts as 1.
int getExitStatusFromError(const Error* err) {
  if (!err) return 0;
  if (auto* e = err->find<ExitInfo>()) return e->signaled ? -1 : e->code;
  return 1;
}

std::string clientErrorText(const Error& err) {
  std::string t = err.text();
  if (t.starts_with("exec: ")) t.erase(0, 6);
  return t;
}

namespace {
std::string MarkerPath(const std::string& dir, const std::string& id) { return dir + "/" + id + ".cast.active"; }
}  // namespace

Status CreateActiveMarker(const std::string& dir, const std::string& id) {
  std::string path = MarkerPath(dir, id);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error("open " + path + ": " + std::strerror(errno)));
  std::string pid = std::to_string(::getpid());
  ssize_t n = ::write(fd, pid.data(), pid.size());
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(pid.size())) return Fail(Error("write " + path + ": " + std::strerror(err)));
  return Ok();
}

void RemoveActiveMarker(const std::string& dir, const std::string& id) { ::unlink(MarkerPath(dir, id).c_str()); }

// Signal 0 delivers nothing and just probes the process. kill treats 0 and negative values as
// process groups, so they are ruled out first.
bool isProcessAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

bool IsSessionActive(const std::string& dir, const std::string& id) {
  std::string path = MarkerPath(dir, id);
  std::ifstream f(path);
  if (!f) return false;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t b = text.find_first_not_of(" \t\r\n\v\f");
  size_t e = text.find_last_not_of(" \t\r\n\v\f");
  std::string trimmed = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so an old value would
  // spoil the check.
  errno = 0;
  long long pid = trimmed.empty() ? 0 : std::strtoll(trimmed.c_str(), &end, 10);
  // The number must fill the trimmed text: "123\n" can pass, while "123abc", "0" and an empty file
  // cannot and lead to the unlink below.
  bool parsed = !trimmed.empty() && end && *end == '\0' && errno == 0 && pid > 0 && pid <= INT32_MAX;
  if (parsed && isProcessAlive(static_cast<pid_t>(pid))) return true;
  ::unlink(path.c_str());
  return false;
}

}  // namespace kivo::sshserver
