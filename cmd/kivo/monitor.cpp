// `kivo monitor`: the group, and `monitor status` (one monitor or all of the account's).
#include <memory>
#include <string>

#include "cmd/kivo/account.hpp"
#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/monitor.hpp"
#include "lib/log/log.hpp"

namespace kivo::cmd {

namespace {

// Builds the monitor command group and its status subcommand. The run callback copies the optional
// KEY into options it shares with the closure, then monitorStatusCommandRun creates one API client
// and asks it either for that monitor or for the whole list. Results are written as log lines, so
// SetupLogger has to run first.
struct monitorStatusCommandOptions {
  std::string key;
};

Status monitorStatusCommandRun(const monitorStatusCommandOptions& opts) {
  auto c = newApiKeyClient();
  if (!c) return Fail(c.error());
  // An empty key selects the list, so `status` and `status ""` act alike.
  if (!opts.key.empty()) {
    auto m = (*c)->Monitor.Get(opts.key);
    if (!m) return Fail(m.error().wrap("Failed to get monitor"));
    log::Info("{}: {}", m->Name, m->Status);
    return Ok();
  }
  auto list = (*c)->Monitor.List(api::MonitorListOptions{});
  if (!list) return Fail(list.error().wrap("Failed to list monitors"));
  // An empty list logs nothing and still counts as success.
  for (const auto& m : *list) log::Info("{}: {}", m.Name, m.Status);
  return Ok();
}

}  // namespace

std::unique_ptr<cli::Command> monitorStatusCommand() {
  auto opts = std::make_shared<monitorStatusCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "status [KEY]";
  cmd->short_help = "View monitor status";
  cmd->example = "  kivo monitor status ABCD";
  cmd->pre_run = requireApiKeyPreRun;
  // The closure holds its own shared_ptr, so the options outlive this function.
  cmd->run = [opts](cli::Command&, const cli::Args& args) {
    SetupLogger();
    if (!args.empty()) opts->key = args[0];
    return monitorStatusCommandRun(*opts);
  };
  return cmd;
}

std::unique_ptr<cli::Command> monitorCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "monitor";
  cmd->short_help = "Interact with monitors";
  addApiKeyFlag(*cmd);
  cmd->AddCommand(monitorExecCommand());
  cmd->AddCommand(monitorPingCommand());
  cmd->AddCommand(monitorStatusCommand());
  return cmd;
}

}  // namespace kivo::cmd
