// The `secrets` group: persistent flags, the output check, scope resolution and result output.
#include "cmd/kivo/secrets.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/log/log.hpp"
#include "lib/text/quote.hpp"
#include "lib/text/tabwriter.hpp"
#include "lib/text/yaml.hpp"
#include "pkg/envutil/envutil.hpp"

namespace kivo::cmd {

namespace {

// A lexical clean of an absolute path: "." and ".." resolved, repeated and trailing '/' dropped.
std::string cleanAbsolute(const std::string& path) {
  // Parts act as a stack of kept names: "/a/./b//../c/" pushes a and b, drops b at "..", pushes c
  // and gives "/a/c".
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      // At the root there is nothing to drop, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    // Steps over the slash; after the last part j equals the size, so i moves past the end and the
    // loop stops.
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Numbers become doubles, as a generic JSON reader would hold them.
void numbersToDouble(json::Json& v) {
  // Integers beyond 2^53 are rounded to the nearest double.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    // Iterates array elements and object values alike, changing them in place at every depth;
    // strings, booleans and null stay as they are.
    for (auto& item : v) numbersToDouble(item);
  }
}

}  // namespace

// Relative input is joined to the working directory: in /w/app, "../lib" gives "/w/lib", and both
// "." and "" give "/w/app". The work is on text alone, so the directory need not exist and
// symbolic links are not followed. A working directory that cannot be read comes back as an error,
// not an exception.
Result<std::string> parseScope(std::string_view scope) {
  std::string s(scope);
  if (s.empty() || s[0] != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(Error::from(ec, ec.message()));
    s = cwd.string() + "/" + s;
  }
  return cleanAbsolute(s);
}

// The deepest configured directory that contains `dir` wins. With keys "/", "/w" and "/w/app", the
// directory "/w/app/src" matches all three and takes "/w/app", the longest. `dir` should be in the
// form parseScope returns, since it is compared as text and is not cleaned here.
client::SecretsScopedEntry lookupSecretsScope(const std::map<std::string, client::SecretsScopedEntry>& scoped,
                                              const std::string& dir) {
  const client::SecretsScopedEntry* best = nullptr;
  size_t best_len = 0;
  for (const auto& [key, entry] : scoped) {
    if (key.empty()) continue;
    // Trimmed on a copy so that "/w/" matches like "/w"; the length limit keeps "/" itself from
    // becoming empty.
    std::string k = key;
    while (k.size() > 1 && k.back() == '/') k.pop_back();
    bool match = false;
    // The root needs its own test: the general one expects a slash right after the key, which "/w"
    // does not have after "/".
    if (k == "/") {
      match = !dir.empty() && dir[0] == '/';
    } else {
      // The slash check keeps matches on whole names, so "/w/app" covers "/w/app/src" but not
      // "/w/application".
      match = dir == k || (dir.size() > k.size() && dir.starts_with(k) && dir[k.size()] == '/');
    }
    // Strictly longer, so if "/w" and "/w/" are both present, the one first in map order, "/w", is
    // kept.
    if (match && (best == nullptr || k.size() > best_len)) {
      best = &entry;
      best_len = k.size();
    }
  }
  return best ? *best : client::SecretsScopedEntry{};
}

// A missing path, a file that fails to load and a file without scopes all give an empty entry. The
// caller cannot tell these apart and goes on with what flags and environment supplied.
client::SecretsScopedEntry ReadSecretsScopeFromConfig(const std::string& dir) {
  auto path = configPath();
  if (!path) return {};
  auto cfg = client::LoadConfigFromFile(*path);
  if (!cfg || cfg->Secrets.Scoped.empty()) return {};
  return lookupSecretsScope(cfg->Secrets.Scoped, dir);
}

// Makes the scope absolute first, because the lookup compares absolute directories. Project and
// config are then filled in separately, so a project from a flag can be combined with a config
// from the file. Ok does not promise that either is set: both stay empty when no source names
// them.
Status secretsScopeOptions::resolve() {
  auto abs = parseScope(scope);
  if (!abs) return Fail(abs.error());
  scope = *abs;
  auto entry = ReadSecretsScopeFromConfig(scope);
  if (project.empty()) project = entry.Project;
  if (config.empty()) config = entry.Config;
  return Ok();
}

// The flags keep pointers into `opts`, which must therefore outlive the flag set. The config flag
// shares its name with the root's global one but writes to `opts.config`, leaving the path of the
// configuration file alone.
void addSecretsScopeFlags(cli::FlagSet& flags, secretsScopeOptions& opts) {
  flags.String(&opts.project, "project", "", "Project name").Short("p").Env("KIVO_SECRETS_PROJECT");
  flags.String(&opts.config, "config", "", "Configuration name (the CLI config file path is controlled by KIVO_CONFIG)")
      .Short("c")
      .Env("KIVO_SECRETS_CONFIG");
  flags.String(&opts.scope, "scope", ".", "Directory to scope configuration").Env("KIVO_SECRETS_SCOPE");
}

// An empty key is not refused here; requireApiKeyPreRun is the hook that checks for one.
Result<std::unique_ptr<api::Client>> newSecretsClient() {
  std::string key = ReadSecretFromConfig("apikey", flagValues().api_key);
  return api::Client::New(settings().api_addr, {api::WithUserApiKey(key)});
}

// A sibling of the configuration file: /x/kivo.yml gives /x/fallback. The directory is not created
// here.
Result<std::string> secretsFallbackDir() {
  auto path = configPath();
  if (!path) return Fail(path.error());
  return (std::filesystem::path(*path).parent_path() / "fallback").string();
}

// Empty is accepted because it is the default of --output and prints as text.
Status validateSecretsOutput(std::string_view output) {
  if (output.empty() || output == "text" || output == "json" || output == "yaml") return Ok();
  return Failf("Unknown output format {}, use one of: text, json, yaml", text::Quote(output));
}

// Scalars do not count as empty, so 0, false or an empty string is still shown.
bool isEmptySecretsResult(const json::Json& v) { return v.is_null() || (v.is_structured() && v.empty()); }

Result<std::string> marshalSecretsResult(std::string_view format, json::Json v) {
  // An absent list is written as [], so readers of the output can iterate over it without a
  // special case for null.
  if (v.is_null()) v = json::Json::array();
  std::string text = json::Marshal(v, 2);
  if (format == "json") return text + "\n";
  // YAML is made from the JSON text read back generically, numbers as doubles.
  auto back = json::Unmarshal(text);
  if (!back) return Fail(back.error());
  numbersToDouble(*back);
  yaml::SortKeysNaturally(*back);
  return yaml::Marshal(*back, 4);
}

// The text printer runs just for non-empty results in text mode, so it need not handle the empty
// case. In JSON and YAML an empty result is still written, which keeps the output parseable.
Status printSecretsResult(const json::Json& result, const std::function<void()>& text_printer) {
  const std::string& format = flagValues().secrets_output;
  if (format == "json" || format == "yaml") {
    auto text = marshalSecretsResult(format, result);
    if (!text) return Fail(text.error());
    std::cout.write(text->data(), static_cast<std::streamsize>(text->size()));
    // Flushed before the stream is tested, since a failed write may not show until the buffer is
    // emptied.
    std::cout.flush();
    if (!std::cout) return Fail("write /dev/stdout: failed");
    return Ok();
  }
  if (isEmptySecretsResult(result)) {
    log::Info("Nothing found");
    return Ok();
  }
  text_printer();
  return Ok();
}

// Cells are joined with tabs and the writer aligns the columns on flush. Rows should have as many
// cells as there are headers; this is not checked.
void printSecretsTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  text::TabWriter w(std::cout, 0, 8, 2, ' ', 0);
  std::string line;
  for (size_t i = 0; i < headers.size(); ++i) line += (i ? "\t" : "") + headers[i];
  (void)w.Write(line + "\n");
  for (const auto& row : rows) {
    line.clear();
    for (size_t i = 0; i < row.size(); ++i) {
      // Escaped before joining, because a raw tab in a value would start a new column. An empty
      // cell becomes "-" so that the gap is visible.
      std::string cell = escapeTableCell(row[i]);
      line += (i ? "\t" : "") + (cell.empty() ? std::string("-") : cell);
    }
    (void)w.Write(line + "\n");
  }
  (void)w.Flush();
  std::cout.flush();
}

// Missing and zero times give an empty string, which the table shows as "-".
std::string formatSecretsTime(const std::optional<api::Time>& t) {
  if (!t || t->IsZero()) return "";
  return t->Local().FormatRFC3339();
}

std::string formatSecretsBool(bool b) { return b ? "yes" : "no"; }

void printSecretsProjectsTable(const std::vector<api::SecretsProject>& items) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : items) {
    rows.push_back({p.Slug, p.Name, p.Description, std::to_string(p.Configs), std::to_string(p.Secrets),
                    formatSecretsTime(p.CreatedAt)});
  }
  printSecretsTable({"SLUG", "NAME", "DESCRIPTION", "CONFIGS", "SECRETS", "CREATED"}, rows);
}

void printSecretsConfigsTable(const std::vector<api::SecretsConfig>& items) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& c : items) {
    // The environment may be absent, so it is tested before its slug is read.
    rows.push_back({c.Slug, c.Environment ? c.Environment->Slug : "", c.Type, formatSecretsBool(c.IsLocked),
                    formatSecretsTime(c.CreatedAt), formatSecretsTime(c.LastFetchAt)});
  }
  printSecretsTable({"SLUG", "ENVIRONMENT", "TYPE", "LOCKED", "CREATED", "LAST FETCH"}, rows);
}

void printSecretsEnvironmentsTable(const std::vector<api::SecretsEnvironment>& items) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : items) {
    rows.push_back({e.Slug, e.Name, formatSecretsBool(e.PersonalConfigs), formatSecretsTime(e.CreatedAt)});
  }
  printSecretsTable({"SLUG", "NAME", "PERSONAL CONFIGS", "CREATED"}, rows);
}

// The token column is added to the headers and to the rows under the same condition; changing one
// without the other would misalign the table.
void printSecretsTokensTable(const std::vector<api::ServiceToken>& items, bool show_token) {
  std::vector<std::string> headers = {"ID", "DESCRIPTION", "ACCESS", "EXPIRES", "CREATED"};
  if (show_token) headers.push_back("TOKEN");
  std::vector<std::vector<std::string>> rows;
  for (const auto& t : items) {
    std::vector<std::string> row = {std::to_string(t.ID), t.Description, t.Access,
                                    t.ExpireAt ? formatSecretsTime(t.ExpireAt) : "never",
                                    formatSecretsTime(t.CreatedAt)};
    if (show_token) row.push_back(t.Token);
    rows.push_back(std::move(row));
  }
  printSecretsTable(headers, rows);
}

void printSecretsLogsTable(const std::vector<api::SecretsConfigLog>& items) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& l : items) {
    // One row per changed secret, not per log entry: an entry with three changes gives three rows
    // with the same time and actor, and one without changes gives none.
    for (const auto& d : l.Diff) {
      rows.push_back({formatSecretsTime(l.CreatedAt), l.Actor ? l.Actor->Name : "", d.Type, d.Name});
    }
  }
  printSecretsTable({"TIME", "ACTOR", "ACTION", "SECRET"}, rows);
}

void printSecretsSecretsTable(const api::SecretsSecretMap& items, bool show_values) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& [name, s] : items) {
    // The restricted test comes first, so such a secret shows the placeholder even with
    // show_values set. For the others, show_values picks between the value and its fingerprint.
    std::string value = s.Visibility == "restricted" ? "(restricted)" : show_values ? s.Value : s.Fingerprint;
    rows.push_back({name, value, s.ValueType, s.Note, formatSecretsTime(s.UpdatedAt)});
  }
  printSecretsTable({"NAME", "VALUE", "TYPE", "NOTE", "UPDATED"}, rows);
}

std::unique_ptr<cli::Command> secretsCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "secrets";
  cmd->aliases = {"secret"};
  cmd->short_help = "Secrets operations";
  // The flags write into the shared flag values, where newSecretsClient reads the key and the
  // result and error printers read the format.
  FlagValues& values = flagValues();
  cmd->PersistentFlags().String(&values.api_key, "api-key", "",
                                "API key for the kivo.sh service (also read from KIVO_API_KEY)");
  cmd->PersistentFlags()
      .String(&values.secrets_output, "output", "", "Output format (text, json or yaml)")
      .Short("o");
  // Checks the format up front, since printSecretsResult would treat an unknown one as text.
  cmd->persistent_pre_run = [](cli::Command&, const cli::Args&) -> Status {
    return validateSecretsOutput(flagValues().secrets_output);
  };
  cmd->AddCommand(secretsRunCommand());
  cmd->AddCommand(secretsSetupCommand());
  cmd->AddCommand(secretsDownloadCommand());
  cmd->AddCommand(secretsListCommand());
  cmd->AddCommand(secretsGetCommand());
  cmd->AddCommand(secretsSetCommand());
  cmd->AddCommand(secretsDeleteCommand());
  cmd->AddCommand(secretsUploadCommand());
  cmd->AddCommand(secretsSubstituteCommand());
  cmd->AddCommand(secretsOpenCommand());
  cmd->AddCommand(secretsProjectsCommand());
  cmd->AddCommand(secretsConfigsCommand());
  cmd->AddCommand(secretsEnvironmentsCommand());
  return cmd;
}

}  // namespace kivo::cmd
