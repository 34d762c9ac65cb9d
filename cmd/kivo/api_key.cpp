// `kivo api-key`: list and delete the account's API keys.
#include <charconv>
#include <optional>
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

// Builds the `api-key` command group with its `list` and `delete` children. Each child's run sets
// up the logger, gets a client from newApiKeyClient and makes one ApiKey call with it. `delete`
// first turns its argument into a number and passes the yes flag through requireYes and confirm,
// so a bad ID or a declined prompt ends the command before a client is made. The flag and the
// parsed ID travel in one options object shared by the command's closures.
struct apiKeyDeleteCommandOptions {
  int64_t id = 0;
  bool yes = false;
};

// A signed decimal 64-bit number with an optional sign, nothing else.
std::optional<int64_t> parseID(const std::string& text) {
  // from_chars takes a leading minus but no plus, so one plus is dropped first: "+42" gives 42.
  // The end check refuses "42x", and 9223372036854775808 overflows and gives nullopt.
  std::string_view s = text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Status apiKeyListCommandRun() {
  auto c = newApiKeyClient();
  if (!c) return Fail(c.error());
  auto keys = (*c)->ApiKey.List(api::UserApiKeyListOptions{});
  if (!keys) return Fail(keys.error());
  std::vector<std::string> lines;
  for (const auto& k : *keys) lines.push_back(fmt::format("{}. {}", k.ID, k.Description.empty() ? "-" : k.Description));
  logList(lines);
  return Ok();
}

Status apiKeyDeleteCommandRun(const apiKeyDeleteCommandOptions& opts) {
  auto c = newApiKeyClient();
  if (!c) return Fail(c.error());
  if (auto st = (*c)->ApiKey.Delete(opts.id); !st) return st;
  log::Info("Deleted");
  return Ok();
}

std::unique_ptr<cli::Command> apiKeyListCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "list";
  cmd->aliases = {"ls"};
  cmd->short_help = "List all the api-keys";
  cmd->pre_run = requireApiKeyPreRun;
  cmd->run = [](cli::Command&, const cli::Args&) {
    SetupLogger();
    return apiKeyListCommandRun();
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> apiKeyDeleteCommand() {
  // The yes flag writes through a raw pointer into this object; the shared_ptr held by the run
  // closure keeps it alive after this function returns.
  auto opts = std::make_shared<apiKeyDeleteCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "delete <id>";
  cmd->aliases = {"del"};
  cmd->short_help = "Delete an api-key by ID";
  cmd->pre_run = requireApiKeyPreRun;
  addYesFlag(*cmd, &opts->yes);
  cmd->run = [opts](cli::Command& c, const cli::Args& args) -> Status {
    SetupLogger();
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "ID must be specified"));
    auto id = parseID(args[0]);
    if (!id) return Fail(cmdutil::UsageErrorf(c, "ID must be a number"));
    opts->id = *id;
    if (auto st = requireYes(c, opts->yes); !st) return st;
    if (auto st = confirm(opts->yes, fmt::format("Delete API key {}?", opts->id)); !st) return st;
    return apiKeyDeleteCommandRun(*opts);
  };
  return cmd;
}

std::unique_ptr<cli::Command> apiKeyCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "api-key";
  cmd->short_help = "Manage your api-keys";
  cmd->group_id = "apis";
  // The flag is persistent on the group, so both children accept it without declaring it.
  addApiKeyFlag(*cmd);
  cmd->AddCommand(apiKeyDeleteCommand());
  cmd->AddCommand(apiKeyListCommand());
  return cmd;
}

}  // namespace kivo::cmd
