// Dialogs of destructive and choosing commands: whether they are possible, the --yes flag and its
// rule, a yes/no confirmation and a single-choice list. Dialogs read standard input and draw on
// standard error so standard output stays free for results.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/cli/command.hpp"
#include "lib/form/form.hpp"

namespace kivo::cmd {

// The error of every refused or aborted dialog: text "Cancelled".
Error errCancelled();
bool isCancelled(const Error& err);

// False when KIVO_NO_PROMPT is true, or standard input or standard error is no terminal.
bool canPrompt();
bool isTerminal(int fd);

// Adds -y/--yes ("Skip the confirmation prompt") to the command's local flags.
void addYesFlag(cli::Command& cmd, bool* yes);
// Ok when `yes` or dialogs are possible; otherwise the usage error
// "--yes is required when not running interactively".
Status requireYes(const cli::Command& cmd, bool yes);

// With `yes`, Ok at once. Otherwise asks `title` with "Yes"/"No", starting at "No"; "No" and the
// abort key give errCancelled().
Status confirm(bool yes, const std::string& title);
// The chosen option's text; the abort key gives errCancelled().
Result<std::string> selectOption(const std::string& title, const std::vector<std::string>& options);

// Runs one field as a dialog on stdin/stderr; the abort key gives errCancelled().
Status runPrompt(form::Field& field);

}  // namespace kivo::cmd
