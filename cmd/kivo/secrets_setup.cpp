// `secrets setup`: binds a directory to a project and config in the configuration file, from
// flags, the repository's kivo.yaml, or dialogs.
#include <algorithm>
#include <filesystem>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/prompt.hpp"
#include "cmd/kivo/secrets.hpp"
#include "lib/log/log.hpp"
#include "lib/text/quote.hpp"
#include "pkg/envutil/envutil.hpp"
#include "pkg/pathext/pathext.hpp"
#include "pkg/secrets/inject.hpp"

namespace kivo::cmd {

// Filled by the flags that secretsSetupCommand binds. An empty config or project means not given
// and sends the run on to kivo.yaml or a dialog.
struct secretsSetupCommandOptions {
  std::string scope;
  std::string config;
  std::string project;
  bool noInteractive = false;
};

struct secretsSetupEntry {
  std::string Scope;
  std::string Project;
  std::string Config;
};

void to_json(json::Json& j, const secretsSetupEntry& e) {
  j = json::Json::object();
  j["scope"] = e.Scope;
  j["project"] = e.Project;
  j["config"] = e.Config;
}

namespace {

// Passes on both forms of the same rows: the JSON value and a callback that builds the table
// cells.
Status printSecretsSetupResult(const std::vector<secretsSetupEntry>& rows) {
  return printSecretsResult(secretsListJSON(rows), [&] {
    std::vector<std::vector<std::string>> cells;
    for (const auto& r : rows) cells.push_back({r.Scope, r.Project, r.Config});
    printSecretsTable({"SCOPE", "PROJECT", "CONFIG"}, cells);
  });
}

}  // namespace

// Success with an empty string means there was nothing to choose from. The caller must test for
// it, and ends with Ok without saving.
Result<std::string> selectSecretsProject(api::Client& client) {
  auto list = client.Secrets.Project.List({});
  if (!list) return Fail(list.error().wrap("Failed to list projects"));
  if (list->empty()) {
    log::Info("No projects found");
    return std::string();
  }
  std::vector<std::string> slugs;
  for (const auto& p : *list) slugs.push_back(p.Slug);
  // Sorted so that the dialog's order does not depend on the order of the answer.
  std::sort(slugs.begin(), slugs.end());
  return selectOption("Choose a project:", slugs);
}

// Labels are what the dialog shows and slugOf leads back from a label to the slug to store. Slug
// dev in a group named Backend is shown as "dev (Backend)", but "dev" is returned. As in
// selectSecretsProject, an empty string means no choice existed.
Result<std::string> selectSecretsConfig(api::Client& client, const std::string& project) {
  auto groups = client.Secrets.Config.GetSelector({{project}});
  if (!groups) return Fail(groups.error().wrap("Failed to list configs"));
  std::vector<std::string> labels;
  std::map<std::string, std::string> slugOf;
  for (const auto& g : *groups) {
    for (const auto& c : g.Items) {
      std::string label = (g.Group && !g.Group->Name.empty()) ? fmt::format("{} ({})", c.Slug, g.Group->Name) : c.Slug;
      // A repeated label is listed once, at its first position, so the dialog has no two identical
      // lines.
      if (!slugOf.count(label)) labels.push_back(label);
      slugOf[label] = c.Slug;  // the later config wins
    }
  }
  if (labels.empty()) {
    log::Info("No configs found");
    return std::string();
  }
  auto chosen = selectOption("Choose a config:", labels);
  if (!chosen) return Fail(chosen.error());
  return slugOf[*chosen];
}

// Binds the directories of all setup entries in one save. New bindings are collected aside first,
// so an entry that fails leaves both cfg and the file as they were.
Status secretsSetupFromRepoConfig(client::Config& cfg, const std::string& cfg_path, const secrets::RepoConfig& repo,
                                  const std::string& scope, const secretsSetupCommandOptions& opts) {
  std::vector<secretsSetupEntry> rows;
  std::map<std::string, client::SecretsScopedEntry> bindings;
  for (const auto& e : repo.Setup) {
    // A flag overrides the field in every entry. With --config prd, an entry for project api and
    // config dev is bound to api and prd.
    std::string project = opts.project.empty() ? e.Project : opts.project;
    std::string config = opts.config.empty() ? e.Config : opts.config;
    if (project.empty() || config.empty()) {
      return Failf("{} entry for path {} must specify project and config", secrets::kRepoConfigFile,
                   text::Quote(e.Path));
    }
    // Entry paths are relative to the scope: scope /repo and path ./web/ give /repo/web after
    // parseScope. An empty path binds the scope directory itself.
    std::string dir = scope;
    if (!e.Path.empty()) dir = scope + "/" + e.Path;
    auto abs = parseScope(dir);
    if (!abs) return Fail(abs.error());
    // Keyed by the cleaned path, so two spellings of one directory share a binding and the later
    // entry replaces the earlier.
    bindings[*abs] = {project, config};
    rows.push_back({*abs, project, config});
  }
  // Merged into the loaded map, which keeps the bindings of other directories.
  for (const auto& [dir, entry] : bindings) cfg.Secrets.Scoped[dir] = entry;
  if (auto s = client::SaveConfigToFile(cfg_path, cfg); !s) return Fail(s.error().wrap("Failed to save config"));
  return printSecretsSetupResult(rows);
}

// Looks for project and config in a fixed order: flags, then kivo.yaml, then dialogs. The choice
// is stored under the cleaned scope path and replaces an earlier binding of that directory.
Status secretsSetupCommandRun(secretsSetupCommandOptions& opts) {
  auto client = newSecretsClient();
  if (!client) return Fail(client.error());
  auto scope = parseScope(opts.scope);
  if (!scope) return Fail(scope.error());
  auto path = configPath();
  // Later lines dereference path and cfg unchecked, so they count on log::Fatal not returning.
  if (!path) log::Fatal("Failed to get config path: {}", path.error().text());
  auto cfg = client::LoadConfigFromFile(*path);
  if (!cfg) log::Fatal("Failed to load configuration: {}", cfg.error().text());

  // With both values given, the repository file is not read at all. With one missing, an existing
  // file settles the whole run, and the given value acts as an override in
  // secretsSetupFromRepoConfig.
  if (opts.project.empty() || opts.config.empty()) {
    auto repo = secrets::LoadRepoConfig(*scope);
    if (!repo) return Fail(repo.error());
    if (repo->has_value()) return secretsSetupFromRepoConfig(*cfg, *path, **repo, *scope, opts);
  }
  std::string project = opts.project;
  if (project.empty()) {
    // Without a usable prompt a missing value is an error, so a script fails here instead of
    // waiting for an answer.
    if (opts.noInteractive || !canPrompt()) {
      return Fail("Project must be specified via --project flag or KIVO_SECRETS_PROJECT");
    }
    auto chosen = selectSecretsProject(**client);
    if (!chosen) return Fail(chosen.error());
    if (chosen->empty()) return Ok();
    project = *chosen;
  }
  std::string config = opts.config;
  if (config.empty()) {
    if (opts.noInteractive || !canPrompt()) {
      return Fail("Config must be specified via --config flag or KIVO_SECRETS_CONFIG");
    }
    // The selector lists the configs of one project, which is why the project has to be settled
    // first.
    auto chosen = selectSecretsConfig(**client, project);
    if (!chosen) return Fail(chosen.error());
    if (chosen->empty()) return Ok();
    config = *chosen;
  }
  cfg->Secrets.Scoped[*scope] = {project, config};
  if (auto s = client::SaveConfigToFile(*path, *cfg); !s) return Fail(s.error().wrap("Failed to save config"));
  return printSecretsSetupResult({{*scope, project, config}});
}

std::unique_ptr<cli::Command> secretsSetupCommand() {
  // The flags write through raw pointers into opts. The run callback holds a shared reference,
  // which keeps the object alive after this function returns.
  auto opts = std::make_shared<secretsSetupCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "setup";
  cmd->short_help = "Setup for managing secrets";
  cmd->args = cli::NoArgs();
  cmd->pre_run = requireApiKeyPreRun;
  auto& f = cmd->PersistentFlags();
  f.String(&opts->config, "config", "", "Configuration name").Short("c").Env("KIVO_SECRETS_CONFIG");
  f.String(&opts->project, "project", "", "Project name").Short("p").Env("KIVO_SECRETS_PROJECT");
  f.String(&opts->scope, "scope", ".", "Directory to scope configuration").Env("KIVO_SECRETS_SCOPE");
  // This default is read from the environment when the command is built; the other flags name
  // their variable through Env.
  f.Bool(&opts->noInteractive, "no-interactive", envutil::BoolOrDef("KIVO_SECRETS_NO_INTERACTIVE", false),
         "Fail instead of prompting when project or config is not specified");
  cmd->run = [opts](cli::Command&, const cli::Args&) -> Status {
    SetupPlainLogger();
    return secretsSetupCommandRun(*opts);
  };
  return cmd;
}

}  // namespace kivo::cmd
