/*
 * Holds the steps that account commands share: registering flags, building an API client from the
 * user's key, deleting objects and logging lists. Both delete routines reach the account only
 * through the caller's list and remove callbacks, and both list first, stop if there is nothing,
 * confirm, and only then remove. The API key travels through the shared flagValues(), so flags
 * must be parsed before the client is built.
 */
#include "cmd/kivo/account.hpp"

#include <fmt/format.h>

#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/prompt.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/log/log.hpp"

namespace kivo::cmd {

void addApiKeyFlag(cli::Command& group) {
  FlagValues& values = flagValues();
  group.PersistentFlags().String(&values.api_key, "api-key", "",
                                 "Your " + std::string(kServiceDomain) + " API key (env KIVO_API_KEY)");
  values.api_key.clear();
}

Result<std::unique_ptr<api::Client>> newApiKeyClient() {
  std::string key = ReadSecretFromConfig("apikey", flagValues().api_key);
  return api::Client::New(settings().api_addr, {api::WithUserApiKey(key)});
}

// Asks for a choice only when no name is given. Names must equal a label exactly, and without a
// match it returns Ok before confirming or removing anything.
Status deleteByName(const DeleteByName& how, std::string name, bool yes) {
  auto objects = how.list();
  if (!objects) return Fail(objects.error());
  if (objects->empty()) {
    log::Info("Nothing to delete");
    return Ok();
  }
  if (name.empty()) {
    std::vector<std::string> names;
    names.reserve(objects->size());
    for (const auto& o : *objects) names.push_back(o.label);
    auto chosen = selectOption(how.choose_title, names);
    if (!chosen) return Fail(chosen.error());
    name = *chosen;
  }
  // Points into `objects`, which must stay alive and unchanged until the removal below has used
  // the id.
  const AccountObject* found = nullptr;
  for (const auto& o : *objects) {
    if (o.label == name) {
      found = &o;
      break;
    }
  }
  if (found == nullptr) return Ok();
  // The format comes from the caller and is checked only at run time, so its placeholder has to
  // suit a string here, but a count in clearAll.
  if (auto st = confirm(yes, fmt::format(fmt::runtime(how.confirm_format), name)); !st) return st;
  if (auto st = how.remove(found->id); !st) return st;
  log::Info("{} deleted", name);
  return Ok();
}

// One failed removal does not stop the rest: if the second of three fails, it is logged, the third
// is still tried and the result is Ok. Only a failed listing or confirmation returns an error.
Status clearAll(const ClearAll& how, bool yes) {
  auto objects = how.list();
  if (!objects) return Fail(objects.error());
  if (objects->empty()) {
    log::Info("Nothing to delete");
    return Ok();
  }
  if (auto st = confirm(yes, fmt::format(fmt::runtime(how.confirm_format), objects->size())); !st) return st;
  for (const auto& o : *objects) {
    if (auto st = how.remove(o.id); !st) {
      log::Error("{} failed to delete: {}", o.label, st.error().text());
      continue;
    }
    log::Info("{} deleted", o.label);
  }
  return Ok();
}

void logList(const std::vector<std::string>& lines) {
  if (lines.empty()) {
    log::Info("Nothing found");
    return;
  }
  // The line is passed as an argument, not as the format, so braces in it print unchanged.
  for (const auto& line : lines) log::Info("{}", line);
}

void addLocationFlag(cli::Command& cmd, std::string* target, const std::string& shorthand) {
  auto& flag = cmd.PersistentFlags()
                   .String(target, "location", settings().default_location, settings().location_usage)
                   .Env("KIVO_LOCATION");
  if (!shorthand.empty()) flag.Short(shorthand);
}

}  // namespace kivo::cmd
