// Constructors of the kivo commands and the helpers every command file shares. A command joins the
// tree in rootCommand() (root.cpp) once its constructor exists.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "lib/base/error.hpp"
#include "lib/cli/command.hpp"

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

}  // namespace kivo::cmd
