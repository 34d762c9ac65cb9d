// `kivo config`: check the configuration file and write single values into it.
#include <memory>
#include <string>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/log/log.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/core/enums.hpp"

namespace kivo::cmd {

namespace {

// The option structs of this file are filled from the first argument inside the run functions; no
// flag is bound to them.
struct configSaveTokenCommandOptions {
  std::string tunnelToken;
};
struct configSaveApiKeyCommandOptions {
  std::string apiKey;
};
struct configSaveLocationCommandOptions {
  std::string location;
};

// Writes the record back to the file it was read from; a failure ends the process.
void mustSave(LoadedConfig& loaded) {
  // Receives the whole record, not just the changed value. Callers therefore start from the record
  // mustLoadConfig() returned and change one field, so the other settings in it are passed back
  // along with the new one.
  if (auto st = client::SaveConfigToFile(loaded.path, loaded.config); !st) {
    log::Fatal("Failed to save configuration: {}", st.error().text());
  }
}

// Loading is the check itself: mustLoadConfig() ends the process when the file cannot be found or
// loaded, so the info line is reached only with a record that loaded.
Status configCheckCommandRun(cli::Command&, const cli::Args&) {
  SetupLogger();
  LoadedConfig loaded = mustLoadConfig();
  log::Info("Valid configuration file at {}", loaded.path);
  return Ok();
}

// Load, change one field, save: the order the three save commands share. The argument is checked
// first, so a call without a token returns a usage error before the configuration is looked up.
Status configSaveTokenCommandRun(cli::Command& cmd, const cli::Args& args, configSaveTokenCommandOptions& opts) {
  SetupLogger();
  if (args.empty()) return Fail(cmdutil::UsageErrorf(cmd, "Token must be specified"));
  opts.tunnelToken = args[0];
  LoadedConfig loaded = mustLoadConfig();
  loaded.config.Token = opts.tunnelToken;
  mustSave(loaded);
  log::Info("Token saved");
  return Ok();
}

// Works like configSaveTokenCommandRun() on the ApiKey field. The saved key is the last choice of
// ReadSecretFromConfig(): a flag value or a non-empty KIVO_API_KEY still wins over it.
Status configSaveApiKeyCommandRun(cli::Command& cmd, const cli::Args& args, configSaveApiKeyCommandOptions& opts) {
  SetupLogger();
  if (args.empty()) return Fail(cmdutil::UsageErrorf(cmd, "KEY must be specified"));
  opts.apiKey = args[0];
  LoadedConfig loaded = mustLoadConfig();
  loaded.config.ApiKey = opts.apiKey;
  mustSave(loaded);
  log::Info("Api key saved");
  return Ok();
}

Status configSaveLocationCommandRun(cli::Command& cmd, const cli::Args& args,
                                    configSaveLocationCommandOptions& opts) {
  SetupLogger();
  if (args.empty()) return Fail(cmdutil::UsageErrorf(cmd, "Location must be specified"));
  opts.location = args[0];
  // Checked before the file is touched, so a bad name leaves it as it was.
  auto location = core::ParseLocation(opts.location);
  if (!location) return Fail(location.error());
  LoadedConfig loaded = mustLoadConfig();
  // Stores the text form of the parsed location rather than the argument, so what reaches the file
  // is a name core::String() produces.
  loaded.config.Location = core::String(*location);
  mustSave(loaded);
  log::Info("Location saved");
  return Ok();
}

// Common shape of the config subcommands. The argument rule also lets zero arguments through,
// which is why each save function tests args.empty() itself before it reads args[0].
std::unique_ptr<cli::Command> subcommand(std::string use, std::string short_help, cli::RunFunc run) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = std::move(use);
  cmd->short_help = std::move(short_help);
  cmd->args = cli::ArbitraryArgs();  // arguments beyond the first are ignored
  cmd->pre_run = analyticsPreRun;
  cmd->run = std::move(run);
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> configCommand() {
  auto config = std::make_unique<cli::Command>();
  config->use = "config";
  config->short_help = "Configuration file operations";

  // Needs no options, so the plain function is passed without a lambda around it.
  config->AddCommand(subcommand("check", "Check configuration file", configCheckCommandRun));

  // The run lambda is called long after this constructor has returned. It captures the shared_ptr
  // by value and so keeps the options alive as long as the command; capturing a local struct by
  // reference would dangle. The two commands below do the same.
  auto token = std::make_shared<configSaveTokenCommandOptions>();
  config->AddCommand(subcommand("save-token TOKEN", "Save " + std::string(kServiceDomain) + " token to configuration file",
                                [token](cli::Command& c, const cli::Args& a) {
                                  return configSaveTokenCommandRun(c, a, *token);
                                }));

  auto apiKey = std::make_shared<configSaveApiKeyCommandOptions>();
  config->AddCommand(subcommand("save-api-key KEY",
                                "Save " + std::string(kServiceDomain) + " api key to configuration file",
                                [apiKey](cli::Command& c, const cli::Args& a) {
                                  return configSaveApiKeyCommandRun(c, a, *apiKey);
                                }));

  auto location = std::make_shared<configSaveLocationCommandOptions>();
  config->AddCommand(subcommand("save-location LOCATION", "Save default location to configuration file",
                                [location](cli::Command& c, const cli::Args& a) {
                                  return configSaveLocationCommandRun(c, a, *location);
                                }));
  return config;
}

}  // namespace kivo::cmd
