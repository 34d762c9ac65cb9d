// Constructors of the kivo commands and the helpers every command file shares. A command joins the
// tree in rootCommand() (root.cpp) once its constructor exists.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/cli/command.hpp"
#include "pkg/client/update.hpp"

namespace kivo::cmd {

// --- the tree (root.cpp) ---

// Builds the whole tree. Every call builds a fresh tree and resets all flag-bound values
// (flagValues()) to their defaults.
std::unique_ptr<cli::Command> rootCommand();
// Applies fn to cmd, then depth first to every command below it, children in name order.
void walkCommands(cli::Command& cmd, const std::function<void(cli::Command&)>& fn);
// Appends " (repeatable)" to the usage of every list-of-text flag (both kinds) in the tree, once.
void markRepeatableFlags(cli::Command& root);
// Adds the commands that come after the help-flag walk (ssh, ssh-session).
void addPlatformSpecificCommands(cli::Command& root);

// The executor's error callback: "Error: <text>" (plus "Run 'kivo --help' for usage." after an
// unknown command), or one JSON object while the secrets output format is json.
void printCommandError(std::ostream& w, const Error& err);
// The JSON error text printed while the secrets output format is json.
std::string commandErrorJSON(const Error& err);

// Shared pre-run hooks for command constructors: both start the background analytics send;
// requireApiKeyPreRun then refuses to run without an API key.
Status analyticsPreRun(cli::Command& cmd, const cli::Args& args);
Status requireApiKeyPreRun(cli::Command& cmd, const cli::Args& args);

// --- command constructors, one per command file ---

std::unique_ptr<cli::Command> completionCommand();  // completion.cpp
std::unique_ptr<cli::Command> configCommand();      // config.cpp
std::unique_ptr<cli::Command> versionCommand();     // version.cpp
std::unique_ptr<cli::Command> loginCommand();       // login.cpp
std::unique_ptr<cli::Command> whoamiCommand();      // whoami.cpp
std::unique_ptr<cli::Command> secretsCommand();     // secrets.cpp
std::unique_ptr<cli::Command> bastionCommand();     // bastion.cpp
std::unique_ptr<cli::Command> triggerCommand();     // trigger.cpp
std::unique_ptr<cli::Command> sshCommand();         // ssh.cpp
std::unique_ptr<cli::Command> sshSessionCommand();  // ssh_session.cpp
std::unique_ptr<cli::Command> apiKeyCommand();      // api_key.cpp
std::unique_ptr<cli::Command> domainCommand();      // domain.cpp
std::unique_ptr<cli::Command> endpointCommand();    // endpoint.cpp
std::unique_ptr<cli::Command> sessionCommand();     // session.cpp
std::unique_ptr<cli::Command> tunnelCommand();      // tunnel.cpp
std::unique_ptr<cli::Command> monitorCommand();     // monitor.cpp
std::unique_ptr<cli::Command> diagnoseCommand();    // diagnose.cpp
std::unique_ptr<cli::Command> meshCommand();        // mesh.cpp
std::unique_ptr<cli::Command> appCommand();         // app.cpp
std::unique_ptr<cli::Command> tcpCommand();         // tcp.cpp
std::unique_ptr<cli::Command> postgresCommand();    // postgres.cpp
std::unique_ptr<cli::Command> redisCommand();       // redis.cpp
std::unique_ptr<cli::Command> kubernetesCommand();  // kubernetes.cpp
std::unique_ptr<cli::Command> httpCommand();        // http.cpp
std::unique_ptr<cli::Command> startCommand();       // start.cpp
std::unique_ptr<cli::Command> runCommand();         // run.cpp
std::unique_ptr<cli::Command> detectCommand();      // detect.cpp
std::unique_ptr<cli::Command> serviceCommand();     // service.cpp

// --- shared by several commands ---

// Starts xdg-open with the address (its output goes to standard error) without waiting for it;
// fails only when it cannot be started.
Status openBrowser(std::string_view address);  // browser.cpp

// The two lines of the update notice: "> New version available: <current> -> <latest>", then the
// upgrade command or, without one, the update guide address. Printed only, never run.
std::vector<std::string> updateNoticeLines(const client::Update& update, std::string_view method,
                                           std::string_view upgrade, std::string_view docs);  // version.cpp
// Logs the notice lines at info level when there is an update (tunnel commands, first attempt).
void printUpdateNotice(const std::optional<client::Update>& update);  // version.cpp

}  // namespace kivo::cmd
