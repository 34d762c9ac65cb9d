// The command tree, its global flags and help conventions, the shared pre-run hooks and the error
// printer.
#include <ostream>
#include <vector>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/settings.hpp"
#include "pkg/analytics/analytics.hpp"
#include "pkg/core/server_error.hpp"

namespace kivo::cmd {

namespace {

// The leading space belongs to the suffix: the same constant is appended and tested for, so both
// must match exactly.
constexpr std::string_view kRepeatable = " (repeatable)";

using Constructor = std::unique_ptr<cli::Command> (*)();

// Background analytics send of the pre-run hooks; the process never waits for it.
void startAnalyticsSend() { analytics::SendAsync(); }

}  // namespace

// Visits both flag sets because local and persistent flags are stored apart. The ends_with test
// makes the pass repeatable and respects texts that already carry the suffix: "Tags" becomes "Tags
// (repeatable)" once and then stays so.
void markRepeatableFlags(cli::Command& root) {
  walkCommands(root, [](cli::Command& c) {
    for (const cli::FlagSet* set : {&c.Flags(), &c.PersistentFlags()}) {
      for (const auto& f : set->all()) {
        bool text_list = f->kind() == cli::FlagKind::StringArray || f->kind() == cli::FlagKind::StringSlice;
        if (text_list && !f->usage().ends_with(kRepeatable)) f->set_usage(f->usage() + std::string(kRepeatable));
      }
    }
  });
}

void walkCommands(cli::Command& cmd, const std::function<void(cli::Command&)>& fn) { cli::Walk(cmd, fn); }

void addPlatformSpecificCommands(cli::Command& root) {
  // ssh (group tunnels) and ssh-session join here, after the help-flag walk, so they keep the
  // framework's own help flag.
  const std::vector<Constructor> platform = {
      sshCommand,
      sshSessionCommand,
  };
  for (Constructor make : platform) root.AddCommand(make());
}

std::unique_ptr<cli::Command> rootCommand() {
  FlagValues& values = flagValues();
  // The reset assigns in place and comes before any flag is registered. Constructors bind flags to
  // fields of this same object, and registration already stores environment values such as
  // KIVO_CONFIG, so a later reset would wipe them.
  values = FlagValues{};

  auto root = std::make_unique<cli::Command>();
  root->use = "kivo";
  root->short_help = "◆ kivo – tunnel local ports to public URLs\n\nFind more information at: " + docsPage("");
  root->example = "  kivo http 8080\n  kivo tcp 5432";
  root->silence_usage = true;

  root->AddGroup("tunnels", "Tunnel Commands");
  root->AddGroup("apis", "API Commands");
  root->AddGroup("other", "Additional Commands");

  // Children in the order they are added (help lists them by name). A command joins by naming its
  // constructor in its row.
  const Constructor children[] = {
      tcpCommand,            //  1 tunnels
      httpCommand,           //  2 tunnels
      appCommand,            //  3
      configCommand,         //  4
      domainCommand,         //  5 apis
      versionCommand,        //  6
      triggerCommand,       //  7 tunnels
      completionCommand,     //  8
      diagnoseCommand,       //  9
      tunnelCommand,         // 10 apis
      apiKeyCommand,         // 11 apis
      sessionCommand,        // 12 apis
      endpointCommand,       // 13 apis
      loginCommand,          // 14
      serviceCommand,        // 15
      startCommand,          // 16
      runCommand,            // 17
      detectCommand,         // 18
      bastionCommand,        // 19
      secretsCommand,        // 20
      redisCommand,          // 21 tunnels
      postgresCommand,       // 22 tunnels
      kubernetesCommand,     // 23 tunnels
      monitorCommand,        // 24
      whoamiCommand,         // 25
      meshCommand,           // 26
  };
  for (Constructor make : children) root->AddCommand(make());

  auto& global = root->PersistentFlags();
  global.String(&values.log_level, "log-level", "info", "Logging level: debug, info, warn, error, fatal")
      .Env("KIVO_LOG_LEVEL");
  global.String(&values.log_format, "log-format", "text", "Log record format: text, json").Env("KIVO_LOG_FORMAT");
  global.String(&values.log_destination, "log", "", "Path to log file: /file/to/file.log, stdout, stderr")
      .Env("KIVO_LOG");
  global.Bool(&values.no_colors, "no-colors", false, "Disable colors in output");
  global.String(&values.config_path, "config", "", "Path to configuration file").Env("KIVO_CONFIG");

  // Runs once the children are attached, so the walk reaches nested commands as well; for http the
  // text is "Help for http".
  walkCommands(*root, [](cli::Command& c) { c.AddHelpFlag("Help for " + c.Name()); });

  addPlatformSpecificCommands(*root);

  // A constructor that sets its own group keeps it. The loop comes after the platform commands so
  // that those without a group land in "other" too.
  for (cli::Command* child : root->Commands()) {
    if (child->group_id.empty()) child->group_id = "other";
  }
  root->SetHelpCommandGroupId("other");

  // Last, so list flags of the platform commands get the suffix as well.
  markRepeatableFlags(*root);
  return root;
}

Status analyticsPreRun(cli::Command&, const cli::Args&) {
  startAnalyticsSend();
  return Ok();
}

Status requireApiKeyPreRun(cli::Command&, const cli::Args&) {
  // The send starts before the key check, so a run refused for want of a key still triggers it.
  startAnalyticsSend();
  if (ReadSecretFromConfig("apikey", flagValues().api_key).empty()) {
    return Fail("Command require an API key. Find more information at: " + docsPage("guides/api"));
  }
  return Ok();
}

// Without a server error inside, the code stays empty and the full text becomes the description.
// With one, its fields are kept and the wrapping text is put in front of its bare description, so
// that the longer Error() form does not appear inside the JSON field.
std::string commandErrorJSON(const Error& err) {
  core::ServerError out;
  out.ErrorDescription = err.text();
  if (const core::ServerError* se = err.find<core::ServerError>()) {
    out = *se;
    std::string prefix = err.text();
    std::string own = se->Error();
    // For "Failed to get secret: " followed by the server error's own text, cutting that text
    // leaves "Failed to get secret: ", and the description then gives "Failed to get secret:
    // Secret not found". An unwrapped server error leaves an empty prefix. If the text does not
    // end in the server error's own, nothing is cut.
    if (prefix.ends_with(own)) prefix.resize(prefix.size() - own.size());
    out.ErrorDescription = prefix + se->ErrorDescription;
  }
  return core::MarshalServerError(out);
}

void printCommandError(std::ostream& w, const Error& err) {
  // Just "json" switches the format; "yaml", "text" and an empty value print plain text. This
  // branch returns early, so JSON output does not get the usage hint, which would break parsing.
  if (flagValues().secrets_output == "json") {
    w << commandErrorJSON(err) << "\n";
    return;
  }
  w << "Error: " << err.text() << "\n";
  if (err.text().starts_with("unknown command")) w << "Run 'kivo --help' for usage.\n";
}

}  // namespace kivo::cmd
