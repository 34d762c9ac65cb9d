// `kivo tunnel`: list and clear the account's tunnels.
#include <memory>
#include <string>

#include "cmd/kivo/account.hpp"
#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/prompt.hpp"

namespace kivo::cmd {

namespace {

// Lists the tunnels and deletes them one id at a time through a single API client. A client that
// can't be built ends the run before anything is listed.
Status tunnelClearCommandRun(bool yes) {
  auto c = newApiKeyClient();
  if (!c) return Fail(c.error());
  // `c` owns the client and stays alive until clearAll returns, which is why both callbacks may
  // capture it by reference.
  api::Client& client = **c;
  ClearAll how{
      .confirm_format = "Delete all {} tunnels?",
      .list = [&client]() -> Result<std::vector<AccountObject>> {
        // A failed listing is returned as an error, not as an empty list, so it can't pass for an
        // account with no tunnels.
        auto tunnels = client.Tunnel.List(api::TunnelListOptions{});
        if (!tunnels) return Fail(tunnels.error());
        std::vector<AccountObject> out;
        for (const auto& t : *tunnels) out.push_back({t.ID, t.PublicURL});
        return out;
      },
      .remove = [&client](int64_t id) { return client.Tunnel.Delete(id); },
  };
  return clearAll(how, yes);
}

Status tunnelListCommandRun() {
  auto c = newApiKeyClient();
  if (!c) return Fail(c.error());
  auto tunnels = (*c)->Tunnel.List(api::TunnelListOptions{});
  if (!tunnels) return Fail(tunnels.error());
  std::vector<std::string> lines;
  for (const auto& t : *tunnels) lines.push_back(t.PublicURL);
  logList(lines);
  return Ok();
}

std::unique_ptr<cli::Command> tunnelListCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "list";
  cmd->aliases = {"ls"};
  cmd->short_help = "List all the tunnels";
  cmd->pre_run = requireApiKeyPreRun;
  cmd->run = [](cli::Command&, const cli::Args&) {
    SetupLogger();
    return tunnelListCommandRun();
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> tunnelClearCommand() {
  // The flag is bound to a raw pointer that is written after this function has returned. The copy
  // of `yes` captured by `run` keeps that bool alive as long as the command.
  auto yes = std::make_shared<bool>(false);
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "clear";
  cmd->short_help = "Delete all the tunnels";
  cmd->pre_run = requireApiKeyPreRun;
  addYesFlag(*cmd, yes.get());
  cmd->run = [yes](cli::Command& c, const cli::Args&) -> Status {
    SetupLogger();
    // Checked before the client is built, so a refusal ends the command without any API call.
    if (auto st = requireYes(c, *yes); !st) return st;
    return tunnelClearCommandRun(*yes);
  };
  return cmd;
}

std::unique_ptr<cli::Command> tunnelCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "tunnel";
  cmd->short_help = "Manage your tunnels";
  cmd->group_id = "apis";
  addApiKeyFlag(*cmd);
  cmd->AddCommand(tunnelClearCommand());
  cmd->AddCommand(tunnelListCommand());
  return cmd;
}

}  // namespace kivo::cmd
