// `kivo domain`: reserve, delete, clear and list the account's reserved domains.
#include <memory>
#include <string>

#include "cmd/kivo/account.hpp"
#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/prompt.hpp"
#include "lib/log/log.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/core/enums.hpp"

namespace kivo::cmd {

namespace {

struct domainReserveCommandOptions {
  std::string subdomain;
  std::string location;
};

// An empty domainName means that none was given, which the run lambda accepts only when
// canPrompt() holds.
struct domainDeleteCommandOptions {
  std::string domainName;
  bool yes = false;
};

// Reduces the account's domains to the ID and name pairs that deleteByName() and clearAll() work
// on. With one free domain and two others, skip_free gives two entries; without it there are
// three.
Result<std::vector<AccountObject>> listDomains(api::Client& c, bool skip_free) {
  auto domains = c.Domain.List(api::DomainListOptions{});
  if (!domains) return Fail(domains.error());
  // The type arrives as text, so the enum value is converted once here and compared as a string in
  // the loop.
  const std::string free = core::String(core::DomainType::Free);
  std::vector<AccountObject> out;
  for (const auto& d : *domains) {
    if (skip_free && d.Type == free) continue;
    out.push_back({d.ID, d.DomainName});
  }
  return out;
}

Status domainReserveCommandRun(const domainReserveCommandOptions& opts) {
  auto c = newApiKeyClient();
  if (!c) return Fail(c.error());
  api::DomainAddOptions add;
  add.Location = opts.location;
  add.Subdomain = opts.subdomain;
  auto d = (*c)->Domain.Add(add);
  if (!d) return Fail(d.error());
  // Logs the name from the service's answer, not the subdomain that was typed.
  log::Info("{} reserved", d->DomainName);
  return Ok();
}

Status domainDeleteCommandRun(const domainDeleteCommandOptions& opts) {
  auto c = newApiKeyClient();
  if (!c) return Fail(c.error());
  // A reference into the client that c owns. Both lambdas below capture it, so c has to stay in
  // scope until deleteByName() returns.
  api::Client& client = **c;
  DeleteByName how{
      .choose_title = "Choose a domain:",
      .confirm_format = "Delete domain {}?",
      .list = [&client] { return listDomains(client, false); },
      .remove = [&client](int64_t id) { return client.Domain.Delete(id); },
  };
  return deleteByName(how, opts.domainName, opts.yes);
}

Status domainClearCommandRun(bool yes) {
  auto c = newApiKeyClient();
  if (!c) return Fail(c.error());
  api::Client& client = **c;
  ClearAll how{
      .confirm_format = "Delete all {} reserved domains?",
      .list = [&client] { return listDomains(client, true); },
      .remove = [&client](int64_t id) { return client.Domain.Delete(id); },
  };
  return clearAll(how, yes);
}

// Reads the names straight from the answer instead of going through listDomains(), since no IDs
// are needed. Free domains are included, so this list can be longer than the set the clear command
// works on.
Status domainListCommandRun() {
  auto c = newApiKeyClient();
  if (!c) return Fail(c.error());
  auto domains = (*c)->Domain.List(api::DomainListOptions{});
  if (!domains) return Fail(domains.error());
  std::vector<std::string> lines;
  for (const auto& d : *domains) lines.push_back(d.DomainName);
  logList(lines);
  return Ok();
}

std::unique_ptr<cli::Command> domainListCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "list";
  cmd->aliases = {"ls"};
  cmd->short_help = "List all the reserved domains";
  cmd->pre_run = requireApiKeyPreRun;
  cmd->run = [](cli::Command&, const cli::Args&) {
    SetupLogger();
    return domainListCommandRun();
  };
  return cmd;
}

}  // namespace

// Outside the unnamed namespace, as are the delete and clear constructors, so they have external
// linkage; domainListCommand() can be used in this file only.
std::unique_ptr<cli::Command> domainReserveCommand() {
  auto opts = std::make_shared<domainReserveCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "reserve SUBDOMAIN";
  cmd->aliases = {"add"};
  cmd->short_help = "Reserve a subdomain";
  cmd->pre_run = requireApiKeyPreRun;
  // The flag writes through a raw pointer into opts, which the run lambda below keeps alive by
  // holding the shared_ptr.
  addLocationFlag(*cmd, &opts->location, "l");
  cmd->run = [opts](cli::Command& c, const cli::Args& args) -> Status {
    SetupLogger();
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Subdomain must be specified"));
    opts->subdomain = args[0];
    return domainReserveCommandRun(*opts);
  };
  return cmd;
}

std::unique_ptr<cli::Command> domainDeleteCommand() {
  auto opts = std::make_shared<domainDeleteCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "delete [domain]";
  cmd->aliases = {"del"};
  cmd->short_help = "Delete a reserved domains";
  cmd->pre_run = requireApiKeyPreRun;
  addYesFlag(*cmd, &opts->yes);
  cmd->run = [opts](cli::Command& c, const cli::Args& args) -> Status {
    SetupLogger();
    if (!args.empty()) opts->domainName = args[0];
    // A missing name is fatal to the call only where nobody can be asked. This comes before the
    // confirmation check, so a call lacking both reports the missing domain, and both checks come
    // before a client is created.
    if (opts->domainName.empty() && !canPrompt()) return Fail(cmdutil::UsageErrorf(c, "Domain must be specified"));
    if (auto st = requireYes(c, opts->yes); !st) return st;
    return domainDeleteCommandRun(*opts);
  };
  return cmd;
}

std::unique_ptr<cli::Command> domainClearCommand() {
  // A lone bool on the heap: addYesFlag() gets its raw address, and the shared_ptr captured by run
  // keeps that address valid after this function returns.
  auto yes = std::make_shared<bool>(false);
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "clear";
  cmd->short_help = "Delete all the reserved domains";
  cmd->pre_run = requireApiKeyPreRun;
  addYesFlag(*cmd, yes.get());
  cmd->run = [yes](cli::Command& c, const cli::Args&) -> Status {
    SetupLogger();
    // Refuses before the client is created, so an unconfirmed call that fails here sends no domain
    // request.
    if (auto st = requireYes(c, *yes); !st) return st;
    return domainClearCommandRun(*yes);
  };
  return cmd;
}

std::unique_ptr<cli::Command> domainCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "domain";
  cmd->short_help = "Manage your domain reservations";
  cmd->group_id = "apis";
  // The key flag is added once on the parent, while the check for a key sits in each subcommand's
  // requireApiKeyPreRun hook. A new subcommand needs that hook set too.
  addApiKeyFlag(*cmd);
  cmd->AddCommand(domainReserveCommand());
  cmd->AddCommand(domainDeleteCommand());
  cmd->AddCommand(domainClearCommand());
  cmd->AddCommand(domainListCommand());
  return cmd;
}

}  // namespace kivo::cmd
