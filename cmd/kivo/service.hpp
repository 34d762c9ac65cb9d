// `kivo service`: installs a tunnel command line as a system service and controls it. The checks
// of the install line are here; the work with the service manager is pkg/service's Handler.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/cli/command.hpp"

namespace kivo::cmd {

struct serviceControlOptions {
  std::string name;
  std::string user;
  std::string password;  // no flag; always empty
};

struct ServiceInstall {
  std::vector<std::string> Arguments;
  std::optional<std::map<std::string, std::string>> EnvVars;
};

// Checks the words after "--" of `service install` ("kivo", the command words and flags) and
// prepares what the service runs: the words after "kivo" with every secret moved into EnvVars
// (and "--config PATH" added when the token is only in a configuration file the service would not
// otherwise read). Every error is a usage error of `command`.
Result<ServiceInstall> ProcessServiceInstallArgumentsAndVars(const cli::Command& command,
                                                             const std::vector<std::string>& words);

// The words without any "--token"/"-token" option (either case, "=value" or the next word).
std::vector<std::string> RemoveTokenFromArguments(const std::vector<std::string>& words);
// The words without any occurrence of the flag `name` (and its value).
std::vector<std::string> RemoveFlagFromArguments(const std::vector<std::string>& words, const std::string& name);

// The path checks of one flag as `cmd` sees it; nothing to check when it has no such flag or it
// is empty. Errors name the flag and the value.
Status ValidateFlagAsExistedAbsPath(const cli::Command& install, cli::Command* cmd, const std::string& flag,
                                    bool mustBeDir);

// Where the service will find its token: a configuration path to add (the file holds the token
// but the installed line would not name it) or the token itself.
struct TokenSource {
  std::string configPath;
  std::string token;
};
Result<TokenSource> IsTokenSpecified(const cli::Command& install, cli::Command* cmd);

// The flag as the command sees it (own, else inherited); null for a null command.
cli::Flag* lookupFlag(cli::Command* cmd, const std::string& name);

}  // namespace kivo::cmd
