// `kivo session list`: the account's sign-in sessions.
#include <memory>
#include <string>

#include "cmd/kivo/account.hpp"
#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "pkg/timeext/timeext.hpp"

namespace kivo::cmd {

namespace {

Status sessionListCommandRun() {
  auto c = newApiKeyClient();
  if (!c) return Fail(c.error());
  auto sessions = (*c)->Session.List();
  if (!sessions) return Fail(sessions.error());
  std::vector<std::string> lines;
  for (const auto& s : *sessions) {
    lines.push_back(fmt::format("{}. {} on {} ({}) \u2013 {}", s.ID, s.GetBrowser(), s.GetOperatingSystem(),
                                s.RemoteAddress, timeext::Time(s.LastSeenAt)));
  }
  logList(lines);
  return Ok();
}

std::unique_ptr<cli::Command> sessionListCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "list";
  cmd->aliases = {"ls"};
  cmd->short_help = "List all the sessions";
  cmd->pre_run = requireApiKeyPreRun;
  cmd->run = [](cli::Command&, const cli::Args&) {
    SetupLogger();
    return sessionListCommandRun();
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> sessionCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "session";
  cmd->short_help = "Manage your sessions";
  cmd->group_id = "apis";
  // Added to the group rather than to `list`, so the flag is declared in one place.
  addApiKeyFlag(*cmd);
  cmd->AddCommand(sessionListCommand());
  return cmd;
}

}  // namespace kivo::cmd
