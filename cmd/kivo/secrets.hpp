// What the secrets subcommands share: scope flags and their resolution, the group's API client,
// the fallback folder, the output switch (text tables, JSON, YAML) and the record tables.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/cli/command.hpp"
#include "lib/text/json.hpp"
#include "pkg/api/client.hpp"
#include "pkg/client/config.hpp"

namespace kivo::cmd {

struct secretsScopeOptions {
  std::string scope;    // directory the command is scoped to
  std::string config;   // secrets config name
  std::string project;  // project name

  // Makes scope absolute and fills an empty project/config from the configuration file's binding.
  Status resolve();
};

// -p/--project, -c/--config and --scope, with their KIVO_SECRETS_* defaults.
void addSecretsScopeFlags(cli::FlagSet& flags, secretsScopeOptions& opts);

// The value made absolute against the working directory and cleaned lexically (no symlinks read).
Result<std::string> parseScope(std::string_view scope);

// The binding of the longest key that is `dir` or one of its ancestors, compared by whole path
// components (a key /srv/app covers /srv/app/web, never /srv/app2). Empty when none.
client::SecretsScopedEntry ReadSecretsScopeFromConfig(const std::string& dir);
// The same lookup over a given map.
client::SecretsScopedEntry lookupSecretsScope(const std::map<std::string, client::SecretsScopedEntry>& scoped,
                                              const std::string& dir);

// The API client of the group: bearer API key, no retry, no time limit.
Result<std::unique_ptr<api::Client>> newSecretsClient();

// "fallback" beside the configuration file in use.
Result<std::string> secretsFallbackDir();

// Empty, "text", "json" and "yaml" pass; anything else is refused.
Status validateSecretsOutput(std::string_view output);

// A list or map with no entries (null counts as one).
bool isEmptySecretsResult(const json::Json& v);
// JSON (2-space indent, LF) or YAML (4-space indent, numbers through double precision).
Result<std::string> marshalSecretsResult(std::string_view format, json::Json v);
// -o json/yaml: the result on stdout in one write; text: "Nothing found" (info) or the printer.
Status printSecretsResult(const json::Json& result, const std::function<void()>& text_printer);

// The JSON of a list result ([] when empty).
template <class T>
json::Json secretsListJSON(const std::vector<T>& items) {
  json::Json a = json::Json::array();
  for (const auto& it : items) {
    json::Json j;
    to_json(j, it);
    a.push_back(std::move(j));
  }
  return a;
}

// Aligned columns on stdout; cells escaped, empty cells "-".
void printSecretsTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);
std::string formatSecretsTime(const std::optional<api::Time>& t);
std::string formatSecretsBool(bool b);

void printSecretsProjectsTable(const std::vector<api::SecretsProject>& items);
void printSecretsConfigsTable(const std::vector<api::SecretsConfig>& items);
void printSecretsEnvironmentsTable(const std::vector<api::SecretsEnvironment>& items);
void printSecretsTokensTable(const std::vector<api::ServiceToken>& items, bool show_token);
void printSecretsLogsTable(const std::vector<api::SecretsConfigLog>& items);
void printSecretsSecretsTable(const api::SecretsSecretMap& items, bool show_values);

// Subcommands (secrets_run.cpp, secrets_setup.cpp, secrets_files.cpp, secrets_values.cpp,
// secrets_admin.cpp).
std::unique_ptr<cli::Command> secretsRunCommand();
std::unique_ptr<cli::Command> secretsRunCleanCommand();
std::unique_ptr<cli::Command> secretsSetupCommand();
std::unique_ptr<cli::Command> secretsDownloadCommand();
std::unique_ptr<cli::Command> secretsListCommand();
std::unique_ptr<cli::Command> secretsGetCommand();
std::unique_ptr<cli::Command> secretsSetCommand();
std::unique_ptr<cli::Command> secretsDeleteCommand();
std::unique_ptr<cli::Command> secretsUploadCommand();
std::unique_ptr<cli::Command> secretsSubstituteCommand();
std::unique_ptr<cli::Command> secretsOpenCommand();
std::unique_ptr<cli::Command> secretsProjectsCommand();
std::unique_ptr<cli::Command> secretsConfigsCommand();
std::unique_ptr<cli::Command> secretsEnvironmentsCommand();

// The dashboard page of a project or config under the portal address.
std::string secretsDashboardURL(std::string_view portal, std::string_view project, std::string_view config);

// The live watch's comparison: a different count, a missing name or another value.
bool secretsChanged(const api::SecretsSecretMap& current, const api::SecretsSecretMap& fresh);

// One secret named on the `set` command line; an absent value is not the same as an empty one.
struct secretsSetPair {
  std::string name;
  std::optional<std::string> value;
};
// KEY (value from stdin or typed), KEY VALUE, or KEY=VALUE... in that order of preference.
Result<std::vector<secretsSetPair>> parseSetArgs(const std::vector<std::string>& args, bool stdinHasData,
                                                 bool noPrompt);
// One change per pair; fields not part of the change stay null.
std::vector<api::SecretsSecretChange> buildSecretChanges(const std::vector<secretsSetPair>& pairs,
                                                         const api::SecretsSecretMap& current,
                                                         const std::string& visibility, const std::string& valueType,
                                                         const std::optional<std::string>& note);
Status verifyApplied(const std::vector<secretsSetPair>& pairs, const api::SecretsSecretMap& answer);
bool hasDataOnStdin();
Result<std::string> readAllStdinFrom(std::istream& in);
Result<std::string> readSecretValueInteractiveFrom(std::istream& in, std::ostream& err);

}  // namespace kivo::cmd
