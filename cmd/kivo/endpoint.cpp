// `kivo endpoint`: reserve, delete, clear and list the account's reserved TCP endpoints.
#include <memory>
#include <string>

#include "cmd/kivo/account.hpp"
#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/prompt.hpp"
#include "lib/log/log.hpp"
#include "pkg/cmdutil/cmdutil.hpp"

namespace kivo::cmd {

namespace {

// The location flag writes into this record through a raw pointer; alias is filled from the first
// argument when the command runs.
struct endpointReserveCommandOptions {
  std::string alias;
  std::string location;
};

// An empty alias means none was given. The run handler lets it through only when the user can be
// prompted to choose.
struct endpointDeleteCommandOptions {
  std::string alias;
  bool yes = false;
};

// Reduces each endpoint to its ID and alias: the alias is what a user recognises, the ID is what
// Delete takes. An account without endpoints gives an empty list, not an error.
Result<std::vector<AccountObject>> listEndpoints(api::Client& c) {
  auto endpoints = c.Endpoint.List(api::EndpointListOptions{});
  if (!endpoints) return Fail(endpoints.error());
  std::vector<AccountObject> out;
  for (const auto& e : *endpoints) out.push_back({e.ID, e.Alias});
  return out;
}

Status endpointReserveCommandRun(const endpointReserveCommandOptions& opts) {
  auto c = newApiKeyClient();
  if (!c) return Fail(c.error());
  api::EndpointAddOptions add;
  add.Location = opts.location;
  add.Alias = opts.alias;
  auto e = (*c)->Endpoint.Add(add);
  if (!e) return Fail(e.error());
  // Alias and port are read from the service's reply, because the port is not part of the request.
  log::Info("{} reserved with {} port", e->Alias, e->Port);
  return Ok();
}

Status endpointDeleteCommandRun(const endpointDeleteCommandOptions& opts) {
  auto c = newApiKeyClient();
  if (!c) return Fail(c.error());
  // Both callbacks borrow this client by reference, so `c` has to stay in scope until deleteByName
  // has returned.
  api::Client& client = **c;
  DeleteByName how{
      .choose_title = "Choose a endpoint:",
      .confirm_format = "Delete endpoint {}?",
      .list = [&client] { return listEndpoints(client); },
      .remove = [&client](int64_t id) { return client.Endpoint.Delete(id); },
  };
  return deleteByName(how, opts.alias, opts.yes);
}

Status endpointClearCommandRun(bool yes) {
  auto c = newApiKeyClient();
  if (!c) return Fail(c.error());
  api::Client& client = **c;
  // Uses the same lister as the single delete, and removal goes by ID here too. The callbacks
  // borrow the client, which `c` keeps alive for the whole call.
  ClearAll how{
      .confirm_format = "Delete all {} reserved endpoints?",
      .list = [&client] { return listEndpoints(client); },
      .remove = [&client](int64_t id) { return client.Endpoint.Delete(id); },
  };
  return clearAll(how, yes);
}

Status endpointListCommandRun() {
  auto c = newApiKeyClient();
  if (!c) return Fail(c.error());
  // Asks the API directly instead of going through listEndpoints, whose AccountObject entries are
  // filled with ID and alias but no port. Alias "db" on port 7000 is printed as "db (7000)".
  auto endpoints = (*c)->Endpoint.List(api::EndpointListOptions{});
  if (!endpoints) return Fail(endpoints.error());
  std::vector<std::string> lines;
  for (const auto& e : *endpoints) lines.push_back(fmt::format("{} ({})", e.Alias, e.Port));
  logList(lines);
  return Ok();
}

std::unique_ptr<cli::Command> endpointListCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "list";
  cmd->aliases = {"ls"};
  cmd->short_help = "List all the reserved endpoints";
  cmd->pre_run = requireApiKeyPreRun;
  cmd->run = [](cli::Command&, const cli::Args&) {
    SetupLogger();
    return endpointListCommandRun();
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> endpointReserveCommand() {
  // The flag keeps a raw pointer to opts->location. The run lambda's copy of the shared_ptr keeps
  // the record alive after this function returns.
  auto opts = std::make_shared<endpointReserveCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "reserve ALIAS";
  cmd->aliases = {"add"};
  cmd->short_help = "Reserve an endpoint";
  cmd->pre_run = requireApiKeyPreRun;
  addLocationFlag(*cmd, &opts->location, "");
  cmd->run = [opts](cli::Command& c, const cli::Args& args) -> Status {
    SetupLogger();
    // Checked before a client is created, so a missing alias costs no API call. Arguments after
    // the first are ignored.
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Alias must be specified"));
    opts->alias = args[0];
    return endpointReserveCommandRun(*opts);
  };
  return cmd;
}

std::unique_ptr<cli::Command> endpointDeleteCommand() {
  auto opts = std::make_shared<endpointDeleteCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "delete [alias]";
  cmd->aliases = {"del"};
  cmd->short_help = "Delete a reserved endpoints";
  cmd->pre_run = requireApiKeyPreRun;
  addYesFlag(*cmd, &opts->yes);
  cmd->run = [opts](cli::Command& c, const cli::Args& args) -> Status {
    SetupLogger();
    if (!args.empty()) opts->alias = args[0];
    // Without an alias the command has to ask which endpoint is meant, so it fails early where no
    // prompt is possible. This and requireYes both run before any API call.
    if (opts->alias.empty() && !canPrompt()) return Fail(cmdutil::UsageErrorf(c, "Alias must be specified"));
    if (auto st = requireYes(c, opts->yes); !st) return st;
    return endpointDeleteCommandRun(*opts);
  };
  return cmd;
}

std::unique_ptr<cli::Command> endpointClearCommand() {
  // The bool lives on the heap because the flag writes to it by raw pointer long after this
  // function has returned; the run lambda shares ownership.
  auto yes = std::make_shared<bool>(false);
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "clear";
  cmd->short_help = "Delete all the reserved endpoints";
  cmd->pre_run = requireApiKeyPreRun;
  addYesFlag(*cmd, yes.get());
  cmd->run = [yes](cli::Command& c, const cli::Args&) -> Status {
    SetupLogger();
    if (auto st = requireYes(c, *yes); !st) return st;
    return endpointClearCommandRun(*yes);
  };
  return cmd;
}

std::unique_ptr<cli::Command> endpointCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "endpoint";
  cmd->short_help = "Manage your endpoint reservations";
  cmd->group_id = "apis";
  // The key flag is added once, on the parent, but each subcommand sets requireApiKeyPreRun
  // itself. A new subcommand needs that line as well.
  addApiKeyFlag(*cmd);
  cmd->AddCommand(endpointReserveCommand());
  cmd->AddCommand(endpointDeleteCommand());
  cmd->AddCommand(endpointClearCommand());
  cmd->AddCommand(endpointListCommand());
  return cmd;
}

}  // namespace kivo::cmd
