// kivo: one command run per process; status 0 on success, 1 on a command error.
#include <iostream>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/settings.hpp"
#include "cmd/kivo/tui.hpp"
#include "lib/cli/command.hpp"
#include "lib/proc/proc.hpp"
#include "pkg/analytics/analytics.hpp"
#include "pkg/installmethod/installmethod.hpp"

int main(int argc, char** argv) {
  using namespace kivo;

  // Many stalled visitors must not run us out of descriptors at a shell's usual 1,024; children
  // get the limit we were started with back. Before any thread starts.
  proc::RaiseFileLimit();
  if (argc > 0) cmd::setProgramName(argv[0]);
  // Settings come from the environment once, before any flag is parsed.
  (void)cmd::settings();
  analytics::SetupAnalytics(cmd::settings().analytics_addr);
  analytics::AddFlag("install-method", installmethod::Detect().method);
  // No flag is bound yet, so this always reads the per-user configuration file.
  cmd::setDefaultLocation(cmd::ReadDefaultLocation());

  auto root = cmd::rootCommand();
  cli::Args args(argv + 1, argv + argc);
  // The command the arguments name, found without running anything; it becomes the analytics
  // command. Unknown commands (and help and the completion helpers) leave it empty.
  std::string analytics_command;
  if (auto found = root->Find(args)) analytics_command = found->cmd->CommandPath();
  analytics::SetCommand(analytics_command);

  cli::ExecuteOptions options;
  options.error_handler = cmd::printCommandError;
  Status status = cli::ExecuteStyled(*root, args, options);
  std::cout.flush();
  int code = status ? 0 : 1;
  // A send still in flight must not meet the libraries' exit-time teardown.
  analytics::ExitNowIfSending(code);
  return code;
}
