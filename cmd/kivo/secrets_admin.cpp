// `secrets projects`, `secrets environments` and `secrets configs` (with its service tokens):
// thin commands, one service call each, destructive ones confirmed first.
#include <algorithm>
#include <charconv>
#include <iostream>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/prompt.hpp"
#include "cmd/kivo/secrets.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/log/log.hpp"
#include "pkg/cmdutil/cmdutil.hpp"

namespace kivo::cmd {

namespace {

// Builds the command trees that manage projects, environments, configs and service tokens. A
// command with options keeps them in a heap object shared by its flags, which write into it during
// parsing, and its run closure, which reads it afterwards. A run checks its input, resolves the
// scope where it has one, creates a client, makes the service call and hands the answer to
// printSecretsResult as JSON together with a printer for text mode. Failures return as a Status,
// and those from the service are wrapped with the action that failed. Deletions and revocations
// must pass requireYes and confirm before the call that removes anything.
template <class T>
json::Json recordJSON(const T& r) {
  json::Json j;
  // The unqualified call lets argument-dependent lookup pick the overload that matches the
  // record's type, so a new record type needs its own to_json to be printable here.
  to_json(j, r);
  return j;
}

// Stands in for a record after a deletion, because the delete calls answer with a status and no
// body. Deleting project web gives {"slug": "web"}. Having one key also keeps the result from
// counting as empty, which in text mode would print "Nothing found" in place of the success
// message.
json::Json slugJSON(const std::string& slug) {
  json::Json j = json::Json::object();
  j["slug"] = slug;
  return j;
}

// Builds a command whose run entry sets up the plain logger first; every such command needs an
// API key.
std::unique_ptr<cli::Command> adminCommand(std::string use, std::string short_help, cli::RunFunc run,
                                           std::vector<std::string> aliases = {}) {
  // The caller gets the command back to add flags and subcommands, so whatever those flags point
  // at has to outlive this function. The builders ensure that by capturing the option object in
  // run, which the command then owns.
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = std::move(use);
  cmd->short_help = std::move(short_help);
  cmd->aliases = std::move(aliases);
  cmd->pre_run = requireApiKeyPreRun;
  // The argument count is not checked here, so each run has to test for an empty list before it
  // reads args[0].
  cmd->args = cli::ArbitraryArgs();
  // The wrapper owns the moved run function. Calling the logger setup here rather than in each run
  // means that messages such as "Nothing to delete" go through the plain logger without the
  // individual commands having to remember it.
  cmd->run = [run = std::move(run)](cli::Command& c, const cli::Args& args) -> Status {
    SetupPlainLogger();
    return run(c, args);
  };
  return cmd;
}

// Resolves the scope in place, so after success the caller reads the final project name from the
// same object. A project given as an argument or flag must already be stored there, because
// resolution fills in only what is empty.
Status needProject(const cli::Command& c, secretsScopeOptions& scope) {
  if (auto s = scope.resolve(); !s) return s;
  // Checked after resolution, since a project missing from the command line may still come from
  // the directory's binding in the configuration file.
  if (scope.project.empty()) return Fail(cmdutil::UsageErrorf(c, "Project must be specified"));
  return Ok();
}

// The stricter form of needProject for calls that address a single config. Project and config are
// filled independently, so one may come from a flag and the other from the binding; if either is
// still empty the command stops with a usage error.
Status needProjectAndConfig(const cli::Command& c, secretsScopeOptions& scope) {
  if (auto s = scope.resolve(); !s) return s;
  if (scope.project.empty() || scope.config.empty()) {
    return Fail(cmdutil::UsageErrorf(c, "Project and config must be specified"));
  }
  return Ok();
}

// A decimal that fits a signed 64-bit value: optional sign, digits only.
std::optional<int64_t> parseTokenID(std::string_view s) {
  // The sign is remembered before it is stripped, because the digit test below accepts no sign at
  // all.
  bool negative = !s.empty() && s[0] == '-';
  // At most one sign is removed, so "--5" becomes "-5" and then fails the digit test.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // The separate empty test is needed because all_of is true for an empty range; without it "" and
  // a lone "-" would reach the conversion.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  // std::from_chars understands a leading minus but not a plus, so "+42" is passed on as "42" and
  // "-7" as "-7". Restoring the minus before converting, rather than negating afterwards, also
  // lets the smallest 64-bit value through, whose magnitude does not fit as a positive number.
  std::string digits = (negative ? "-" : "") + std::string(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // Overflow arrives here as an error code: 9223372036854775807 is accepted, while
  // 9223372036854775808 gives no value. The end check demands that the whole text was consumed.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// ---- projects ----

std::unique_ptr<cli::Command> secretsProjectsGetCommand() {
  // Shared ownership matters because the flags registered below refer to this object after the
  // builder has returned, and the copy held by the run closure is what keeps it alive.
  auto scope = std::make_shared<secretsScopeOptions>();
  auto cmd = adminCommand("get [project]", "Get info for a project", [scope](cli::Command& c, const cli::Args& args) -> Status {
    // Runs after flag parsing, so the argument replaces a value given with --project, and both
    // take precedence over the binding that resolution would supply.
    if (!args.empty()) scope->project = args[0];
    if (auto s = needProject(c, *scope); !s) return s;
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    auto p = (*client)->Secrets.Project.Get({{scope->project}});
    if (!p) return Fail(p.error().wrap(fmt::format("Failed to get project {}", scope->project)));
    // The printer borrows the local result by reference, so it has to be called before this run
    // returns and must not be kept for later.
    return printSecretsResult(recordJSON(*p), [&] { printSecretsProjectsTable({*p}); });
  });
  addSecretsScopeFlags(cmd->Flags(), *scope);
  return cmd;
}

// Takes no scope flags, as the project does not exist yet and a directory binding could only name
// another one. The flags fill the request body directly and the argument supplies the name at run
// time.
std::unique_ptr<cli::Command> secretsProjectsCreateCommand() {
  auto body = std::make_shared<api::SecretsProjectAddOptions>();
  auto cmd = adminCommand("create [name]", "Create a project", [body](cli::Command& c, const cli::Args& args) -> Status {
    // Name is assigned even when there is no argument, so the check on the next line covers a
    // missing name and an explicitly empty one alike.
    body->Name = args.empty() ? "" : args[0];
    if (body->Name.empty()) return Fail(cmdutil::UsageErrorf(c, "Name must be specified"));
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    auto p = (*client)->Secrets.Project.Add(*body);
    if (!p) return Fail(p.error().wrap(fmt::format("Failed to create project {}", body->Name)));
    return printSecretsResult(recordJSON(*p), [&] { printSecretsProjectsTable({*p}); });
  });
  // When the flag is absent the slug goes into the request as an empty string; nothing is
  // slugified on this side.
  cmd->Flags().String(&body->Slug, "slug", "", "Project slug (defaults to a slugified name)");
  cmd->Flags().String(&body->Description, "description", "", "Project description");
  return cmd;
}

// Deliberately has no scope flags and never calls resolve, so a directory binding cannot decide
// which project is deleted. The name comes from the argument or from an interactive choice.
std::unique_ptr<cli::Command> secretsProjectsDeleteCommand() {
  auto yes = std::make_shared<bool>(false);
  auto cmd = adminCommand("delete [project]", "Delete a project", [yes](cli::Command& c, const cli::Args& args) -> Status {
    std::string project = args.empty() ? "" : args[0];
    // Without a name the project has to be picked from a list, so a session that cannot prompt is
    // turned away before any request is made.
    if (project.empty() && !canPrompt()) return Fail(cmdutil::UsageErrorf(c, "Project must be specified"));
    if (auto s = requireYes(c, *yes); !s) return s;
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    // The client is created before the confirmation here, unlike in the environment and config
    // deletions, because the list of choices comes from the service. The yes flag does not skip
    // this selection; it is passed only to requireYes and confirm.
    if (project.empty()) {
      auto list = (*client)->Secrets.Project.List({});
      if (!list) return Fail(list.error().wrap("Failed to list projects"));
      if (list->empty()) {
        log::Info("Nothing to delete");
        // Having no projects counts as success, and no choice is offered from an empty list.
        return Ok();
      }
      std::vector<std::string> slugs;
      for (const auto& p : *list) slugs.push_back(p.Slug);
      std::sort(slugs.begin(), slugs.end());
      auto chosen = selectOption("Choose a project to delete:", slugs);
      if (!chosen) return Fail(chosen.error());
      project = *chosen;
    }
    // Asked after the selection so that the question shows the final name, whether it was typed or
    // chosen.
    if (auto s = confirm(*yes, fmt::format("Delete project {}?", project)); !s) return s;
    if (auto s = (*client)->Secrets.Project.Delete({{project}}); !s) {
      return Fail(s.error().wrap(fmt::format("Failed to delete project {}", project)));
    }
    return printSecretsResult(slugJSON(project), [&] { log::Info("Project {} deleted", project); });
  }, {"rm"});
  addYesFlag(*cmd, yes.get());
  return cmd;
}

// Sends a partial edit: fields whose flags were not given stay unset in the body. The scope's
// project selects what to edit, while --name and --slug hold the new values.
std::unique_ptr<cli::Command> secretsProjectsUpdateCommand() {
  struct Opts {
    secretsScopeOptions scope;
    std::string name, slug, description;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = adminCommand("update [project]", "Update a project", [o](cli::Command& c, const cli::Args& args) -> Status {
    if (!args.empty()) o->scope.project = args[0];
    if (auto s = needProject(c, o->scope); !s) return s;
    api::SecretsProjectEditOptions body;
    // Tests whether the flag was given, not whether its value is empty. With --description "" the
    // body carries an empty description, while leaving the flag out carries none.
    if (c.FlagChanged("name")) body.Name = o->name;
    if (c.FlagChanged("slug")) body.Slug = o->slug;
    if (c.FlagChanged("description")) body.Description = o->description;
    if (!body.Name && !body.Slug && !body.Description) {
      return Fail(cmdutil::UsageErrorf(c, "Specify at least one of --name, --slug or --description"));
    }
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    auto p = (*client)->Secrets.Project.Edit({{o->scope.project}}, body);
    if (!p) return Fail(p.error().wrap(fmt::format("Failed to update project {}", o->scope.project)));
    return printSecretsResult(recordJSON(*p), [&] { printSecretsProjectsTable({*p}); });
  });
  addSecretsScopeFlags(cmd->Flags(), o->scope);
  cmd->Flags().String(&o->name, "name", "", "New project name");
  cmd->Flags().String(&o->slug, "slug", "", "New project slug");
  cmd->Flags().String(&o->description, "description", "", "New project description");
  return cmd;
}

// ---- environments ----

std::unique_ptr<cli::Command> secretsEnvironmentsGetCommand() {
  auto scope = std::make_shared<secretsScopeOptions>();
  auto cmd = adminCommand("get ENVIRONMENT", "Get info for an environment", [scope](cli::Command& c, const cli::Args& args) -> Status {
    // Checked before the scope is resolved, because an environment has no flag or binding to fall
    // back on and must be named by the argument.
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Environment must be specified"));
    if (auto s = needProject(c, *scope); !s) return s;
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    auto e = (*client)->Secrets.Environment.Get({{scope->project, args[0]}});
    if (!e) return Fail(e.error().wrap(fmt::format("Failed to get environment {}/{}", scope->project, args[0])));
    return printSecretsResult(recordJSON(*e), [&] { printSecretsEnvironmentsTable({*e}); });
  });
  addSecretsScopeFlags(cmd->Flags(), *scope);
  return cmd;
}

std::unique_ptr<cli::Command> secretsEnvironmentsCreateCommand() {
  struct Opts {
    secretsScopeOptions scope;
    api::SecretsEnvironmentAddOptions body;
  };
  // One object holds both the scope and the request body, so a single shared pointer keeps the
  // targets of both sets of flags alive.
  auto o = std::make_shared<Opts>();
  auto cmd = adminCommand("create NAME", "Create an environment", [o](cli::Command& c, const cli::Args& args) -> Status {
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Name must be specified"));
    if (auto s = needProject(c, o->scope); !s) return s;
    // The flags have already filled the rest of the body by now; only the name comes from the
    // argument.
    o->body.Name = args[0];
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    auto e = (*client)->Secrets.Environment.Add({{o->scope.project}}, o->body);
    if (!e) {
      return Fail(e.error().wrap(fmt::format("Failed to create environment {} in {}", args[0], o->scope.project)));
    }
    return printSecretsResult(recordJSON(*e), [&] { printSecretsEnvironmentsTable({*e}); });
  });
  addSecretsScopeFlags(cmd->Flags(), o->scope);
  cmd->Flags().String(&o->body.Slug, "slug", "", "Environment slug (defaults to a slugified name)");
  cmd->Flags().Bool(&o->body.PersonalConfigs, "personal-configs", false, "Enable personal configs for the environment");
  return cmd;
}

std::unique_ptr<cli::Command> secretsEnvironmentsDeleteCommand() {
  struct Opts {
    secretsScopeOptions scope;
    bool yes = false;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = adminCommand("delete ENVIRONMENT", "Delete an environment", [o](cli::Command& c, const cli::Args& args) -> Status {
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Environment must be specified"));
    // Resolution has to come before the question below, so that the user confirms the actual
    // project/environment pair, including a project taken from the binding.
    if (auto s = needProject(c, o->scope); !s) return s;
    if (auto s = requireYes(c, o->yes); !s) return s;
    // A refusal returns here, before a client exists, so nothing has been sent to the service.
    if (auto s = confirm(o->yes, fmt::format("Delete environment {}/{}?", o->scope.project, args[0])); !s) return s;
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    if (auto s = (*client)->Secrets.Environment.Delete({{o->scope.project, args[0]}}); !s) {
      return Fail(s.error().wrap(fmt::format("Failed to delete environment {}/{}", o->scope.project, args[0])));
    }
    return printSecretsResult(slugJSON(args[0]), [&] { log::Info("Environment {} deleted", args[0]); });
  }, {"rm"});
  addSecretsScopeFlags(cmd->Flags(), o->scope);
  addYesFlag(*cmd, &o->yes);
  return cmd;
}

std::unique_ptr<cli::Command> secretsEnvironmentsRenameCommand() {
  struct Opts {
    secretsScopeOptions scope;
    std::string name, slug;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = adminCommand("rename ENVIRONMENT", "Rename an environment", [o](cli::Command& c, const cli::Args& args) -> Status {
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Environment must be specified"));
    if (auto s = needProject(c, o->scope); !s) return s;
    // Tests the values rather than whether the flags were given, so --name "" on its own is
    // refused, whereas the project update accepts the same flag as a change.
    if (o->name.empty() && o->slug.empty()) {
      return Fail(cmdutil::UsageErrorf(c, "Specify at least one of --name or --slug"));
    }
    api::SecretsEnvironmentEditOptions body;
    if (c.FlagChanged("name")) body.Name = o->name;
    if (c.FlagChanged("slug")) body.Slug = o->slug;
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    auto e = (*client)->Secrets.Environment.Edit({{o->scope.project, args[0]}}, body);
    if (!e) return Fail(e.error().wrap(fmt::format("Failed to update environment {}/{}", o->scope.project, args[0])));
    return printSecretsResult(recordJSON(*e), [&] { printSecretsEnvironmentsTable({*e}); });
  });
  addSecretsScopeFlags(cmd->Flags(), o->scope);
  cmd->Flags().String(&o->name, "name", "", "New environment name");
  cmd->Flags().String(&o->slug, "slug", "", "New environment slug");
  return cmd;
}

// ---- configs ----

// get, delete, rename, lock, unlock, clone: an argument names the config before resolution.
Status configScope(const cli::Command& c, secretsScopeOptions& scope, const cli::Args& args) {
  // Must happen before resolution. For "get web -c prod" the argument web replaces prod, and with
  // neither given the empty config is left for the binding to fill.
  if (!args.empty()) scope.config = args[0];
  return needProjectAndConfig(c, scope);
}

std::unique_ptr<cli::Command> secretsConfigsGetCommand() {
  auto scope = std::make_shared<secretsScopeOptions>();
  auto cmd = adminCommand("get [config]", "Get info for a config", [scope](cli::Command& c, const cli::Args& args) -> Status {
    if (auto s = configScope(c, *scope, args); !s) return s;
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    auto r = (*client)->Secrets.Config.Get({{scope->project, scope->config}});
    if (!r) return Fail(r.error().wrap(fmt::format("Failed to get config {}/{}", scope->project, scope->config)));
    return printSecretsResult(recordJSON(*r), [&] { printSecretsConfigsTable({*r}); });
  });
  addSecretsScopeFlags(cmd->Flags(), *scope);
  return cmd;
}

std::unique_ptr<cli::Command> secretsConfigsCreateCommand() {
  struct Opts {
    secretsScopeOptions scope;
    std::string environment;
    bool locked = false;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = adminCommand("create [name]", "Create a config in an environment", [o](cli::Command& c, const cli::Args& args) -> Status {
    std::string name = args.empty() ? "" : args[0];
    // The argument is the name of the new config, so it stays out of scope.config, and needProject
    // is enough because no existing config is addressed.
    if (auto s = needProject(c, o->scope); !s) return s;
    if (name.empty()) return Fail(cmdutil::UsageErrorf(c, "Name must be specified"));
    // The environment has no binding to fall back on, so it must come from its flag.
    if (o->environment.empty()) return Fail(cmdutil::UsageErrorf(c, "Environment must be specified"));
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    auto r = (*client)->Secrets.Config.Add({{o->scope.project, o->environment}}, {name, o->locked});
    if (!r) {
      return Fail(r.error().wrap(
          fmt::format("Failed to create config {} in {}/{}", name, o->scope.project, o->environment)));
    }
    return printSecretsResult(recordJSON(*r), [&] { printSecretsConfigsTable({*r}); });
  });
  addSecretsScopeFlags(cmd->Flags(), o->scope);
  cmd->Flags().String(&o->environment, "environment", "", "Environment slug");
  cmd->Flags().Bool(&o->locked, "locked", false, "Create the config locked");
  return cmd;
}

std::unique_ptr<cli::Command> secretsConfigsDeleteCommand() {
  struct Opts {
    secretsScopeOptions scope;
    bool yes = false;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = adminCommand("delete [config]", "Delete a config", [o](cli::Command& c, const cli::Args& args) -> Status {
    // With no argument this can resolve to the config bound to the directory, which is why the
    // confirmation spells out the full project/config pair.
    if (auto s = configScope(c, o->scope, args); !s) return s;
    if (auto s = requireYes(c, o->yes); !s) return s;
    if (auto s = confirm(o->yes, fmt::format("Delete config {}/{}?", o->scope.project, o->scope.config)); !s) return s;
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    if (auto s = (*client)->Secrets.Config.Delete({{o->scope.project, o->scope.config}}); !s) {
      return Fail(s.error().wrap(fmt::format("Failed to delete config {}/{}", o->scope.project, o->scope.config)));
    }
    return printSecretsResult(slugJSON(o->scope.config), [&] { log::Info("Config {} deleted", o->scope.config); });
  }, {"rm"});
  addSecretsScopeFlags(cmd->Flags(), o->scope);
  addYesFlag(*cmd, &o->yes);
  return cmd;
}

// rename and clone: the new name from --name, then one call with name, config and project.
std::unique_ptr<cli::Command> configNameCommand(bool clone) {
  struct Opts {
    secretsScopeOptions scope;
    std::string name;
  };
  auto o = std::make_shared<Opts>();
  // The closure copies the clone switch and shares the options, so one body serves both commands.
  // Each call of the builder makes its own option object, and values given to rename never reach
  // clone.
  auto run = [o, clone](cli::Command& c, const cli::Args& args) -> Status {
    if (auto s = configScope(c, o->scope, args); !s) return s;
    if (o->name.empty()) {
      return Fail(cmdutil::UsageError(c.CommandPath(), clone ? "New config name must be specified via --name"
                                                             : "New name must be specified via --name"));
    }
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    auto& svc = (*client)->Secrets.Config;
    // The fields are filled by position: new name, then existing config, then project. All three
    // are strings, so swapping two of them would still compile but address the wrong config.
    auto r = clone ? svc.Clone({o->name, o->scope.config, o->scope.project})
                   : svc.Rename({o->name, o->scope.config, o->scope.project});
    if (!r) {
      return Fail(r.error().wrap(fmt::format("Failed to {} config {}/{}", clone ? "clone" : "rename",
                                             o->scope.project, o->scope.config)));
    }
    return printSecretsResult(recordJSON(*r), [&] { printSecretsConfigsTable({*r}); });
  };
  auto cmd = clone ? adminCommand("clone [config]", "Clone a config within its environment", run)
                   : adminCommand("rename [config]", "Rename a config", run);
  addSecretsScopeFlags(cmd->Flags(), o->scope);
  cmd->Flags().String(&o->name, "name", "", clone ? "Name of the new config" : "New config name");
  return cmd;
}

// One body for both directions: the captured flag picks the service call, while the scope
// handling, error text and output stay the same. No confirmation is asked for, as neither
// direction removes anything.
std::unique_ptr<cli::Command> secretsConfigsLockCommand(bool lock) {
  auto scope = std::make_shared<secretsScopeOptions>();
  auto run = [scope, lock](cli::Command& c, const cli::Args& args) -> Status {
    if (auto s = configScope(c, *scope, args); !s) return s;
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    auto& svc = (*client)->Secrets.Config;
    api::LockConfigOptions q{{scope->project, scope->config}};
    auto r = lock ? svc.Lock(q) : svc.Unlock(q);
    if (!r) {
      return Fail(r.error().wrap(fmt::format("Failed to change lock of config {}/{}", scope->project, scope->config)));
    }
    return printSecretsResult(recordJSON(*r), [&] { printSecretsConfigsTable({*r}); });
  };
  auto cmd = lock ? adminCommand("lock [config]", "Lock a config to prevent changes", run)
                  : adminCommand("unlock [config]", "Unlock a config", run);
  addSecretsScopeFlags(cmd->Flags(), *scope);
  return cmd;
}

std::unique_ptr<cli::Command> secretsConfigsLogsCommand() {
  struct Opts {
    secretsScopeOptions scope;
    int page = 0, pageSize = 0;
  };
  auto o = std::make_shared<Opts>();
  // The arguments are ignored, so the config has to come from its flag or the binding and not from
  // a trailing name as in "configs get".
  auto cmd = adminCommand("logs", "List config audit logs", [o](cli::Command& c, const cli::Args&) -> Status {
    if (auto s = needProjectAndConfig(c, o->scope); !s) return s;
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    api::ListConfigLogsOptions q;
    // Paging values are passed through as given, and zero is what the query carries when a flag is
    // not used.
    q.Page = o->page;
    q.PageSize = o->pageSize;
    q.Project = o->scope.project;
    q.Config = o->scope.config;
    auto r = (*client)->Secrets.Config.ListLogs(q);
    if (!r) {
      return Fail(r.error().wrap(fmt::format("Failed to list logs of config {}/{}", o->scope.project, o->scope.config)));
    }
    return printSecretsResult(secretsListJSON(*r), [&] { printSecretsLogsTable(*r); });
  });
  addSecretsScopeFlags(cmd->Flags(), o->scope);
  cmd->Flags().Int(&o->page, "page", 0, "Page number");
  cmd->Flags().Int(&o->pageSize, "page-size", 0, "Page size");
  return cmd;
}

// ---- service tokens ----

std::unique_ptr<cli::Command> secretsConfigsTokensCreateCommand() {
  struct Opts {
    secretsScopeOptions scope;
    std::string description, access, maxAge;
    bool plain = false;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = adminCommand("create", "Create a service token for a config", [o](cli::Command& c, const cli::Args&) -> Status {
    if (auto s = needProjectAndConfig(c, o->scope); !s) return s;
    // The value is compared exactly, so "Read" is refused, and this happens before a client is
    // created. Leaving the flag out gives "read", the narrower access.
    if (o->access != "read" && o->access != "write") {
      return Fail(cmdutil::UsageErrorf(c, "Access must be read or write"));
    }
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    api::ServiceTokenAddOptions body;
    body.Description = o->description;
    // Duration is left untouched when no lifetime was given, which the flag's help defines as a
    // token that never expires. A given text is passed on as typed, without being parsed here.
    if (!o->maxAge.empty()) body.Duration = o->maxAge;
    body.Access = o->access;
    auto t = (*client)->Secrets.ServiceToken.Add({{o->scope.project, o->scope.config}}, body);
    if (!t) {
      return Fail(t.error().wrap(fmt::format("Failed to create token for config {}/{}", o->scope.project, o->scope.config)));
    }
    const std::string& format = flagValues().secrets_output;
    // The structured formats return early, so the reminder and the plain mode below apply to text
    // output only. The printer can be empty because these formats do not use it, and --plain has
    // no effect with them.
    if (format == "json" || format == "yaml") return printSecretsResult(recordJSON(*t), [] {});
    // The token is shown this once.
    log::Info("Save this token - it will not be shown again");
    if (o->plain) {
      std::cout << t->Token;
      // Flushing makes a failed write show up in the stream state tested next. Without it the
      // token could still sit in the buffer while the command reported success, and it cannot be
      // displayed again.
      std::cout.flush();
      if (!std::cout) return Fail("write /dev/stdout: failed");
      return Ok();
    }
    // Passes true to show the token itself, in contrast to the listing of existing tokens, which
    // passes false.
    printSecretsTokensTable({*t}, true);
    return Ok();
  });
  addSecretsScopeFlags(cmd->Flags(), o->scope);
  cmd->Flags().String(&o->description, "description", "", "Token description");
  cmd->Flags().String(&o->access, "access", "read", "Token access (read or write)");
  cmd->Flags().String(&o->maxAge, "max-age", "",
                      "Token lifetime as a duration such as 720h (720 hours); empty means the token never expires");
  cmd->Flags().Bool(&o->plain, "plain", false, "Print only the token without a trailing newline");
  return cmd;
}

std::unique_ptr<cli::Command> secretsConfigsTokensRevokeCommand() {
  auto yes = std::make_shared<bool>(false);
  auto cmd = adminCommand("revoke ID", "Revoke a service token", [yes](cli::Command& c, const cli::Args& args) -> Status {
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Token ID must be specified"));
    // Parsed before anything is asked, so the question, the request and the output all use the
    // converted number: "+42" is confirmed and revoked as 42. The ID alone addresses the token,
    // hence no project or config is needed.
    auto id = parseTokenID(args[0]);
    if (!id) return Fail(cmdutil::UsageErrorf(c, "Token ID must be a number"));
    if (auto s = requireYes(c, *yes); !s) return s;
    if (auto s = confirm(*yes, fmt::format("Revoke service token {}?", *id)); !s) return s;
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    if (auto s = (*client)->Secrets.ServiceToken.Delete(*id); !s) {
      return Fail(s.error().wrap(fmt::format("Failed to revoke token {}", *id)));
    }
    json::Json j = json::Json::object();
    // The deletion returns no record, so the output is built from the ID, for example {"id": 42}.
    j["id"] = *id;
    return printSecretsResult(j, [] { log::Info("Token revoked"); });
  }, {"delete", "rm"});
  addYesFlag(*cmd, yes.get());
  return cmd;
}

// Its own run lists the tokens of the resolved config. The create command below has a separate
// scope object, so flag values stored for the listing are not seen there.
std::unique_ptr<cli::Command> secretsConfigsTokensCommand() {
  auto scope = std::make_shared<secretsScopeOptions>();
  auto cmd = adminCommand("tokens", "Manage a config's service tokens", [scope](cli::Command& c, const cli::Args&) -> Status {
    if (auto s = needProjectAndConfig(c, *scope); !s) return s;
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    api::ListSecretsServiceTokenOptions q;
    q.Project = scope->project;
    q.Config = scope->config;
    auto r = (*client)->Secrets.ServiceToken.List(q);
    if (!r) {
      return Fail(r.error().wrap(fmt::format("Failed to list tokens of config {}/{}", scope->project, scope->config)));
    }
    return printSecretsResult(secretsListJSON(*r), [&] { printSecretsTokensTable(*r, false); });
  }, {"token"});
  addSecretsScopeFlags(cmd->Flags(), *scope);
  cmd->AddCommand(secretsConfigsTokensCreateCommand());
  cmd->AddCommand(secretsConfigsTokensRevokeCommand());
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> secretsProjectsCommand() {
  // Lists across all projects, so it neither has scope flags nor reads the binding; the
  // subcommands that need a project resolve it themselves.
  auto cmd = adminCommand("projects", "Manage secrets projects", [](cli::Command&, const cli::Args&) -> Status {
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    auto r = (*client)->Secrets.Project.List({});
    if (!r) return Fail(r.error().wrap("Failed to list projects"));
    return printSecretsResult(secretsListJSON(*r), [&] { printSecretsProjectsTable(*r); });
  }, {"project"});
  cmd->AddCommand(secretsProjectsGetCommand());
  cmd->AddCommand(secretsProjectsCreateCommand());
  cmd->AddCommand(secretsProjectsDeleteCommand());
  cmd->AddCommand(secretsProjectsUpdateCommand());
  return cmd;
}

// Listing needs just a project, and the result is handed over as a list whose empty case
// printSecretsResult reports by itself.
std::unique_ptr<cli::Command> secretsEnvironmentsCommand() {
  auto scope = std::make_shared<secretsScopeOptions>();
  auto cmd = adminCommand("environments", "Manage secrets environments", [scope](cli::Command& c, const cli::Args&) -> Status {
    if (auto s = needProject(c, *scope); !s) return s;
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    api::ListEnvironmentOptions q;
    q.Project = scope->project;
    auto r = (*client)->Secrets.Environment.List(q);
    if (!r) return Fail(r.error().wrap(fmt::format("Failed to list environments in {}", scope->project)));
    return printSecretsResult(secretsListJSON(*r), [&] { printSecretsEnvironmentsTable(*r); });
  }, {"envs", "environment"});
  addSecretsScopeFlags(cmd->Flags(), *scope);
  cmd->AddCommand(secretsEnvironmentsGetCommand());
  cmd->AddCommand(secretsEnvironmentsCreateCommand());
  cmd->AddCommand(secretsEnvironmentsDeleteCommand());
  cmd->AddCommand(secretsEnvironmentsRenameCommand());
  return cmd;
}

std::unique_ptr<cli::Command> secretsConfigsCommand() {
  struct Opts {
    secretsScopeOptions scope;
    std::string environment;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = adminCommand("configs", "Manage secrets configs", [o](cli::Command& c, const cli::Args&) -> Status {
    if (auto s = needProject(c, o->scope); !s) return s;
    auto client = newSecretsClient();
    if (!client) return Fail(client.error());
    // Declared before the branch because two different services supply the list. Both give the
    // same result type, so error handling and printing are shared below.
    Result<std::vector<api::SecretsConfig>> r;
    // Filtering by environment goes through the config service with project and environment in the
    // query, while the unfiltered list comes from the project service.
    if (!o->environment.empty()) {
      api::ListConfigOptions q;
      q.Project = o->scope.project;
      q.Environment = o->environment;
      r = (*client)->Secrets.Config.List(q);
    } else {
      r = (*client)->Secrets.Project.ListConfigs({{o->scope.project}});
    }
    if (!r) return Fail(r.error().wrap(fmt::format("Failed to list configs in {}", o->scope.project)));
    return printSecretsResult(secretsListJSON(*r), [&] { printSecretsConfigsTable(*r); });
  }, {"config"});
  addSecretsScopeFlags(cmd->Flags(), o->scope);
  cmd->Flags().String(&o->environment, "environment", "", "Filter configs by environment slug");
  cmd->AddCommand(secretsConfigsGetCommand());
  cmd->AddCommand(secretsConfigsCreateCommand());
  cmd->AddCommand(secretsConfigsDeleteCommand());
  // The boolean picks the variant: false builds rename here and true builds clone further down,
  // just as true and false build lock and unlock.
  cmd->AddCommand(configNameCommand(false));
  cmd->AddCommand(secretsConfigsLockCommand(true));
  cmd->AddCommand(secretsConfigsLockCommand(false));
  cmd->AddCommand(configNameCommand(true));
  cmd->AddCommand(secretsConfigsLogsCommand());
  cmd->AddCommand(secretsConfigsTokensCommand());
  return cmd;
}

}  // namespace kivo::cmd
