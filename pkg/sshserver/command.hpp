// Session processes: the command line, directory and environment of a shell or exec session, its
// prompt prefix, exit statuses and the active-recording markers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace kivo::sshserver {

// What the command builder reads of a session.
struct sessionInfo {
  std::vector<std::string> Environ;  // the client's env entries, in arrival order
  std::string RawCommand;            // empty for a shell
  std::string User;                  // the login name
};

struct Command {
  std::string Path;               // the file to run
  std::vector<std::string> Args;  // argument zero first
  std::string Dir;
  std::vector<std::string> Env;   // name=value; the last entry of a name wins
  std::optional<Error> LookupError;  // the program could not be found; starting reports it
};

using Cleanup = std::function<void()>;

struct CommandSettings {
  std::string Shell;
  std::string HomeDir;
  std::string Username;
  bool UserShellEnv = false;
  std::vector<std::string> BaseEnv;  // the program's own environment (user-shell mode)
  std::string TempDir;               // where zsh's ZDOTDIR goes (default: TMPDIR, else /tmp)
};

// The credentials of this program that a user shell never inherits.
bool IsCredentialVariable(std::string_view entry);

void setEnv(std::vector<std::string>& env, std::string_view name, std::string_view value);
std::pair<Command, Cleanup> buildCmdLegacy(const CommandSettings& s, const sessionInfo& info);
std::pair<Command, Cleanup> buildCmdUserShellEnv(const CommandSettings& s, const sessionInfo& info);
std::pair<Command, Cleanup> buildCmd(const CommandSettings& s, const sessionInfo& info);
Cleanup setupPromptPrefix(Command& cmd, std::string_view shell_name, const std::string& temp_dir);

// How a session process ended, carried inside the run's error.
struct ExitInfo {
  int code = 0;
  bool signaled = false;
};
// The error of a finished child: none for status 0, "exit status N", "signal: <name>" with
// " (core dumped)" when it dumped core.
Status WaitError(int wait_status);
// 0 without an error, the code of an exit, -1 for a signal, 1 for anything else.
int getExitStatusFromError(const Error* err);
// The text sent to the client for a failed run ("exec: " dropped).
std::string clientErrorText(const Error& err);

Status CreateActiveMarker(const std::string& dir, const std::string& id);
void RemoveActiveMarker(const std::string& dir, const std::string& id);
bool IsSessionActive(const std::string& dir, const std::string& id);
bool isProcessAlive(pid_t pid);

}  // namespace kivo::sshserver
