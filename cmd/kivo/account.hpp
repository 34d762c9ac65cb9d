// What the account command groups (api-key, domain, endpoint, session, tunnel, monitor) share: the
// --api-key flag, the API client built with that key, and the delete-by-name and clear patterns.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/cli/command.hpp"
#include "pkg/api/client.hpp"

namespace kivo::cmd {

// Adds the persistent --api-key flag bound to the key shared by every API group, and empties that
// key.
void addApiKeyFlag(cli::Command& group);

// The client on KIVO_ADDR with the API key of ReadSecretFromConfig("apikey", --api-key); no retry
// and no overall time limit.
Result<std::unique_ptr<api::Client>> newApiKeyClient();

// One object of the account as the delete and clear patterns see it.
struct AccountObject {
  int64_t id = 0;
  std::string label;  // the name shown and matched (domain name, alias, public address)
};

// Delete by name: `name` empty asks with selectOption(choose_title) first. Nothing to delete on an
// empty account; a name no object has ends quietly. `confirm_format` takes the name.
struct DeleteByName {
  std::string choose_title;    // "Choose a domain:"
  std::string confirm_format;  // "Delete domain {}?"
  std::function<Result<std::vector<AccountObject>>()> list;
  std::function<Status(int64_t id)> remove;
};
Status deleteByName(const DeleteByName& how, std::string name, bool yes);

// Clear: list, confirm with the count, delete one after another; a failed deletion is logged and
// the next one follows.
struct ClearAll {
  std::string confirm_format;  // "Delete all {} reserved domains?"
  std::function<Result<std::vector<AccountObject>>()> list;
  std::function<Status(int64_t id)> remove;
};
Status clearAll(const ClearAll& how, bool yes);

// "Nothing found", or one line per item, as info records.
void logList(const std::vector<std::string>& lines);

// The location flag of the reserve commands: persistent, KIVO_LOCATION (even empty), default the
// configured location. `shorthand` empty gives no short form.
void addLocationFlag(cli::Command& cmd, std::string* target, const std::string& shorthand);

}  // namespace kivo::cmd

namespace kivo::cmd {

// The subcommand constructors the groups use.
std::unique_ptr<cli::Command> apiKeyDeleteCommand();
std::unique_ptr<cli::Command> domainReserveCommand();
std::unique_ptr<cli::Command> domainDeleteCommand();
std::unique_ptr<cli::Command> domainClearCommand();
std::unique_ptr<cli::Command> endpointReserveCommand();
std::unique_ptr<cli::Command> endpointDeleteCommand();
std::unique_ptr<cli::Command> endpointClearCommand();
std::unique_ptr<cli::Command> tunnelClearCommand();

}  // namespace kivo::cmd
