// `kivo completion SHELL`: the shell script that completes kivo's command line.
#include <ostream>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/cli/completion.hpp"
#include "lib/text/quote.hpp"
#include "pkg/cmdutil/cmdutil.hpp"

namespace kivo::cmd {

namespace {

// Takes exactly one shell name and compares it as typed, so "Bash" ends in the unsupported-shell
// error. Usage errors return before anything is written to out, which keeps a failed call from
// feeding a partial script to the shell that reads it.
Status completionCommandRun(cli::Command& cmd, const cli::Args& args) {
  if (args.empty()) return Fail(cmdutil::UsageErrorf(cmd, "Shell not specified"));
  if (args.size() > 1) return Fail(cmdutil::UsageErrorf(cmd, "Too many arguments. Expected only the shell type"));
  // The script covers the whole tree, whichever command this is.
  cli::Command& root = cmd.Root();
  std::ostream& out = cmd.OutOrStdout();
  const std::string& shell = args[0];
  if (shell == "bash") {
    cli::GenBashCompletionV2(out, root, true);
  } else if (shell == "zsh") {
    cli::GenZshCompletion(out, root);
  } else if (shell == "fish") {
    cli::GenFishCompletion(out, root, true);
  } else if (shell == "powershell") {
    cli::GenPowerShellCompletion(out, root, true);
  } else {
    // The name is quoted in the message so that an empty or space-padded argument can be seen.
    return Fail(cmdutil::UsageErrorf(cmd, "Unsupported shell type {}", text::Quote(shell)));
  }
  out.flush();
  return Ok();
}

}  // namespace

std::unique_ptr<cli::Command> completionCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "completion SHELL";
  cmd->short_help = "Output shell completion code for the specified shell (bash, zsh, fish, or powershell)";
  cmd->example =
      "  # PowerShell\n"
      "  kivo completion powershell | Out-String | Invoke-Expression\n"
      "\n"
      "  # Zsh\n"
      "  source <(kivo completion zsh)\n"
      "\n"
      "  # Bash\n"
      "  source <(kivo completion bash)\n"
      "\n"
      "  # Fish\n"
      "  kivo completion fish | source\n"
      "\n"
      "  # Find more information at: " +
      docsPage("guides/completion/");
  // A separate list from the comparisons in completionCommandRun(): a shell added to one has to be
  // added to the other as well.
  cmd->valid_args = {"bash", "zsh", "fish", "powershell"};
  // Only the analytics hook, not requireApiKeyPreRun, so a script can be produced before any API
  // key is set up.
  cmd->pre_run = analyticsPreRun;
  cmd->run = completionCommandRun;
  return cmd;
}

}  // namespace kivo::cmd
