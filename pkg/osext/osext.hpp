// The account that runs the program: name, home directory and login shell, and shell names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::osext {

struct UserInfo {
  std::string Username;
  std::string HomeDir;
  std::string Shell;
};

// "no suitable shell found: install bash or sh, or set $SHELL environment variable"
const Error& ErrNoShell();

// What the shell search reads; the defaults read this process's environment, /etc/passwd, the
// current account and PATH.
struct Lookup {
  std::function<std::string(const char* name)> getenv;
  std::string passwd = "/etc/passwd";
  std::string username;  // the current account's name
  std::function<std::optional<std::string>(std::string_view program)> look_path;
  std::function<Status(const std::string& path)> exists;  // the reason when it does not
};
Lookup DefaultLookup();

Result<UserInfo> GetUserInfo();
Result<std::string> GetShell();
Result<std::string> GetShell(const Lookup& lookup);

std::string ShellName(std::string_view path);
bool IsShellPowerShell(std::string_view path);
bool IsShellFish(std::string_view path);
// "-" and the shell name: argument zero of a login shell.
std::string LoginShellArg(std::string_view path);

// PATH search as the program's own (only absolute entries, regular executable files).
std::optional<std::string> LookPath(std::string_view program);

}  // namespace kivo::osext
