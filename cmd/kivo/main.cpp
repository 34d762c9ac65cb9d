// kivo: one command run per process; status 0 on success, 1 on a command error.
#include <iostream>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/cli/command.hpp"

int main(int argc, char** argv) {
  using namespace kivo;

  // Settings come from the environment once, before any flag is parsed.
  (void)cmd::settings();
  // Analytics set-up with the install method comes here, before the default location.
  // No flag is bound yet, so this always reads the per-user configuration file.
  cmd::setDefaultLocation(cmd::ReadDefaultLocation());

  auto root = cmd::rootCommand();
  cli::Args args(argv + 1, argv + argc);
  // The command the arguments name, found without running anything; it becomes the analytics
  // command. Unknown commands (and help and the completion helpers) leave it empty.
  std::string analytics_command;
  if (auto found = root->Find(args)) analytics_command = found->cmd->CommandPath();

  cli::ExecuteOptions options;
  options.error_handler = cmd::printCommandError;
  Status status = cli::ExecuteStyled(*root, args, options);
  std::cout.flush();
  return status ? 0 : 1;
}
