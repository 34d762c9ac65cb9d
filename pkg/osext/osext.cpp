#include "pkg/osext/osext.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "lib/log/log.hpp"

namespace kivo::osext {

const Error& ErrNoShell() {
  static const Error e("no suitable shell found: install bash or sh, or set $SHELL environment variable");
  return e;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool IsNoLoginShell(std::string_view path) {
  if (path.empty()) return true;
  std::string base = Lower(ShellName(path));
  return base == "nologin" || base == "false";
}

std::optional<std::string> ShellFromPasswd(const Lookup& l) {
  std::ifstream f(l.passwd);
  if (!f || l.username.empty()) return std::nullopt;
  std::string line;
  std::string shell;
  bool found = false;
  while (std::getline(f, line)) {
    if (line.size() > 64 * 1024) continue;
    if (line.starts_with("#")) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      size_t c = line.find(':', start);
      fields.push_back(line.substr(start, c == std::string::npos ? std::string::npos : c - start));
      if (c == std::string::npos) break;
      start = c + 1;
    }
    if (fields.size() < 7) continue;
    if (fields[0] == l.username) {
      shell = fields[6];
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  if (IsNoLoginShell(shell)) {
    log::Debug("/etc/passwd shell for {} is {} (nologin), skipping", l.username, shell);
    return std::nullopt;
  }
  if (auto st = l.exists(shell); !st) {
    log::Debug("/etc/passwd shell {} does not exist: {}", shell, st.error().text());
    return std::nullopt;
  }
  return shell;
}

}  // namespace

std::optional<std::string> LookPath(std::string_view program) {
  auto executable = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string_view::npos) {
    std::string p(program);
    return executable(p) ? std::optional(p) : std::nullopt;
  }
  const char* path = ::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    size_t c = rest.find(':');
    std::string_view dir = rest.substr(0, c);
    if (dir.starts_with("/")) {
      std::string p = std::string(dir) + "/" + std::string(program);
      if (executable(p)) return p;
    }
    if (c == std::string_view::npos) break;
    rest.remove_prefix(c + 1);
  }
  return std::nullopt;
}

Lookup DefaultLookup() {
  Lookup l;
  l.getenv = [](const char* name) {
    const char* v = ::getenv(name);
    return std::string(v ? v : "");
  };
  if (struct passwd* pw = ::getpwuid(::getuid()); pw) l.username = pw->pw_name;
  l.look_path = LookPath;
  l.exists = [](const std::string& p) -> Status {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) return Ok();
    return Fail("stat " + p + ": " + std::strerror(errno));
  };
  return l;
}

Result<std::string> GetShell(const Lookup& l) {
  if (std::string env = l.getenv("SHELL"); !env.empty()) {
    if (!IsNoLoginShell(env)) {
      log::Debug("shell from $SHELL: {}", env);
      return env;
    }
    log::Debug("$SHELL={} is a nologin shell, trying fallbacks", env);
  }
  if (auto s = ShellFromPasswd(l)) {
    log::Debug("shell from /etc/passwd: {}", *s);
    return *s;
  }
  if (auto p = l.look_path("bash")) {
    log::Debug("bash found at {}", *p);
    return *p;
  }
  if (auto p = l.look_path("sh")) {
    log::Debug("sh found at {}", *p);
    return *p;
  }
  return Fail(ErrNoShell());
}

Result<std::string> GetShell() { return GetShell(DefaultLookup()); }

Result<UserInfo> GetUserInfo() {
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res);
  if (rc != 0 || !res) {
    std::string why = rc ? std::string(std::strerror(rc)) : "unknown userid " + std::to_string(::getuid());
    return Fail(Error(why).wrap("failed to get current user"));
  }
  UserInfo u{pw.pw_name, pw.pw_dir, ""};
  auto shell = GetShell();
  if (!shell) return Fail(shell.error());
  u.Shell = *shell;
  return u;
}

std::string ShellName(std::string_view path) {
  size_t s = path.rfind('/');
  return std::string(s == std::string_view::npos ? path : path.substr(s + 1));
}

bool IsShellPowerShell(std::string_view path) {
  std::string n = Lower(ShellName(path));
  return n == "pwsh" || n == "pwsh.exe" || n == "powershell.exe";
}

bool IsShellFish(std::string_view path) { return Lower(ShellName(path)) == "fish"; }

std::string LoginShellArg(std::string_view path) { return "-" + ShellName(path); }

}  // namespace kivo::osext
