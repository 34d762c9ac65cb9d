/*
 * Builds the `service` command with its six actions and turns an install line into the words and
 * variables the service will run with. The install line is parsed against a new command tree, its
 * command and paths are checked, the token's source is found, and secrets are moved from the words
 * into the environment map. The outcome goes into HandlerOptions with the service name and user,
 * and a Handler carries out the action. Flags must be parsed before the path, token and secret
 * steps, because those read flag values from the parsed command.
 */
#include "cmd/kivo/service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "pkg/client/config.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/pathext/pathext.hpp"
#include "pkg/service/service.hpp"

namespace kivo::cmd {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 may be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Options whose values are secrets: they reach the service through its 0600 environment file,
// never its command line.
const std::vector<std::string>& secretFlags() {
  // One list serves all tunnel types, since names a command does not have are skipped by the
  // caller. The token is absent because IsTokenSpecified handles it. Names must be lower case for
  // RemoveFlagFromArguments to match them.
  static const std::vector<std::string> names = {"password", "secret", "basic-auth", "key-auth",
                                                 "verify-webhook-secret"};
  return names;
}

}  // namespace

cli::Flag* lookupFlag(cli::Command* cmd, const std::string& name) {
  if (cmd == nullptr) return nullptr;
  return cmd->LookupFlag(name);
}

// Works on the raw words, not on parsed flags. Each word is lowered before comparison but `name`
// is not, so `name` must be given in lower case. For "token", {"http", "-Token", "a", "8080"}
// becomes {"http", "8080"}.
std::vector<std::string> RemoveFlagFromArguments(const std::vector<std::string>& words, const std::string& name) {
  std::vector<std::string> out;
  const std::string one = "-" + name, two = "--" + name;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Words after "--" are the user's command, not ours.
    if (words[i] == "--") {
      // The separator is copied along with what follows it, so a program's own "--token" survives.
      out.insert(out.end(), words.begin() + static_cast<long>(i), words.end());
      break;
    }
    std::string w = lower(words[i]);
    if (w == one || w == two) {
      // If the flag is the last word, i just runs past the end and the loop stops.
      ++i;  // and its value
      continue;
    }
    // The "=" is part of the prefix, which keeps a longer name such as "--tokens" from matching
    // "--token".
    if (w.starts_with(one + "=") || w.starts_with(two + "=")) continue;
    // The word goes out as it was typed; the lowered copy serves only for matching.
    out.push_back(words[i]);
  }
  return out;
}

std::vector<std::string> RemoveTokenFromArguments(const std::vector<std::string>& words) {
  return RemoveFlagFromArguments(words, "token");
}

Status ValidateFlagAsExistedAbsPath(const cli::Command& install, cli::Command* cmd, const std::string& flag,
                                    bool mustBeDir) {
  cli::Flag* f = lookupFlag(cmd, flag);
  if (f == nullptr) return Ok();
  std::string value = f->ValueText();
  if (value.empty()) return Ok();
  // A relative path depends on the working directory, and a service need not start in the one the
  // install was run from.
  if (value[0] != '/') return Fail(cmdutil::UsageErrorf(install, "{}: {} is not an absolute path", flag, value));
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes as a directory.
  if (::stat(value.c_str(), &st) != 0) return Fail(cmdutil::UsageErrorf(install, "{}: {} does not exists", flag, value));
  if (static_cast<bool>(S_ISDIR(st.st_mode)) != mustBeDir) {
    return Fail(cmdutil::UsageErrorf(install, "{}: {} incorrect path type", flag, value));
  }
  return Ok();
}

// Looks in a fixed order: the token flag, then a configuration file named by the config flag, then
// the per-user file. Flag values include defaults from the environment, so KIVO_TOKEN is found by
// the first step. Both result fields empty means the installed line already leads to the token.
Result<TokenSource> IsTokenSpecified(const cli::Command& install, cli::Command* cmd) {
  if (cli::Flag* f = lookupFlag(cmd, "token"); f != nullptr && !f->ValueText().empty()) {
    return TokenSource{.configPath = "", .token = f->ValueText()};
  }
  cli::Flag* config = lookupFlag(cmd, "config");
  std::string path = config != nullptr ? config->ValueText() : std::string();
  // A named file ends the search: if it holds no token, the per-user file is not tried and the
  // result is an error.
  if (!path.empty()) {
    auto cfg = client::LoadConfigFromFile(path);
    if (!cfg) return Fail(cmdutil::UsageErrorf(install, "Failed to load configuration: {}", cfg.error().text()));
    if (!cfg->Token.empty()) {
      // Named on the line, the service reads it too; known only from KIVO_CONFIG here, the
      // service's environment would not have it: name it on the installed line.
      return TokenSource{.configPath = config->changed() ? "" : path, .token = ""};
    }
  } else if (auto own = pathext::GetCliConfigPath()) {
    auto cfg = client::LoadConfigFromFile(*own);
    // A per-user file that fails to load counts as one without a token, unlike a file that was
    // named, whose load error is reported.
    if (cfg && !cfg->Token.empty()) return TokenSource{.configPath = *own, .token = ""};
  }
  return Fail(cmdutil::UsageErrorf(install, "Failed to find kivo token"));
}

Result<ServiceInstall> ProcessServiceInstallArgumentsAndVars(const cli::Command& command,
                                                             const std::vector<std::string>& words) {
  // The size is tested first, so words[0] exists when it is read.
  if (words.size() < 2 || words[0] != "kivo") return Fail(cmdutil::UsageErrorf(command, "Verify service arguments"));
  const std::vector<std::string> words_line(words.begin() + 1, words.end());

  // A fresh tree: its flag defaults come from the installing environment.
  auto root = rootCommand();
  // Picks the command and leaves the words after it in found->args. An unknown flag placed before
  // the command word fails here; one placed after it fails in ParseFlags below.
  auto found = root->Traverse(words_line);
  if (!found) return Fail(cmdutil::UsageErrorf(command, "Failed to parse arguments: {}", found.error().text()));
  cli::Command* cmd = found->cmd;
  // For an unknown first word the search stays at the root, so "kivo frob 1" is refused as type
  // "kivo".
  const std::string type = cmd->Name();
  const auto& types = serviceTunnelTypes();
  // Neither launcher nor ping runs as a service: installed, it would fail at every start.
  if (type == "start" || type == "ping" || std::find(types.begin(), types.end(), type) == types.end()) {
    return Fail(cmdutil::UsageErrorf(command, "Unknown tunnel type: {}", type));
  }
  if (auto parsed = cmd->ParseFlags(found->args); !parsed) {
    return Fail(cmdutil::UsageErrorf(command, "Failed to parse {} tunnel flags: {}", upper(type), parsed.error().text()));
  }
  for (const auto& [flag, kind] : servicePathFlags()) {
    // Flags this command does not have pass, so the table can cover all tunnel types.
    if (auto st = ValidateFlagAsExistedAbsPath(command, cmd, flag, kind == PathKind::Directory); !st) return Fail(st.error());
  }
  auto source = IsTokenSpecified(command, cmd);
  if (!source) return Fail(source.error());
  // A trigger hands every word from its program on to that program: a "--" before the program keeps
  // the flags the installed line gains (--config here, --service NAME later) the trigger's own.
  std::vector<std::string> line = words_line;
  if (cmd->stop_at_first_positional) {
    // found->args is the tail of the line, so the difference is the index of the first word after
    // the command. For "trigger webhook --token T /bin/true" that is 5 - 3 = 2; the scan skips
    // "--token" and "T" and inserts "--" at index 4.
    size_t i = line.size() - found->args.size();
    for (; i < line.size(); ++i) {
      const std::string& s = line[i];
      // The user has already separated the program, so a second "--" would become one of its
      // words.
      if (s == "--") break;
      if (s.size() > 2 && s.starts_with("--")) {
        if (s.find('=') != std::string::npos) continue;
        cli::Flag* f = cmd->LookupFlag(std::string_view(s).substr(2));
        // The next word is this flag's value and must not be mistaken for the program.
        if (f != nullptr && f->takes_value()) ++i;
      } else if (s.size() == 2 && s[0] == '-') {
        cli::Flag* f = cmd->LookupShortFlag(std::string_view(s).substr(1));
        if (f != nullptr && f->takes_value()) ++i;
      } else if (!s.starts_with("-")) {
        // The insertion may move the words in memory and leave `s` dangling, so the loop has to
        // end right here.
        line.insert(line.begin() + static_cast<long>(i), "--");
        break;
      }
    }
  }

  ServiceInstall out;
  std::map<std::string, std::string> env;
  if (!source->token.empty()) {
    env["KIVO_TOKEN"] = source->token;
    // Removal needs the "--" inserted above: it stops there and leaves the program's own words
    // alone. A token that came from the environment is simply not found in the line.
    out.Arguments = RemoveTokenFromArguments(line);
  } else if (!source->configPath.empty()) {
    out.Arguments = line;
    // The added words must land before any "--", or they would be handed to the program.
    service::AddFlagWords(out.Arguments, {"--config", source->configPath});
  } else {
    // The line already names the file that holds the token.
    out.Arguments = line;
  }

  // The other secrets, given on the line or by the installing environment, go the same way.
  for (const auto& name : secretFlags()) {
    cli::Flag* f = lookupFlag(cmd, name);
    if (f == nullptr) continue;
    std::string value;
    // Null for a flag that is not a list. Such a value may contain commas, because it is not split
    // again.
    if (const auto* list = f->ListValue()) {
      for (const auto& v : *list) {
        // The command reads a list from its variable split at commas.
        if (v.find(',') != std::string::npos) {
          return Fail(cmdutil::UsageErrorf(command, "--{}: a value with a comma cannot be installed", name));
        }
        // Two values "a:b" and "c:d" become "a:b,c:d", which the command splits back into the same
        // two.
        value += (value.empty() ? "" : ",") + v;
      }
    } else {
      value = f->ValueText();
    }
    if (value.empty()) continue;
    // Refused because the secret would otherwise have to stay on the command line.
    if (f->env_var().empty()) {
      return Fail(cmdutil::UsageErrorf(command, "--{}: a secret without an environment variable cannot be installed", name));
    }
    env[f->env_var()] = value;
    // Edits the words the token step produced, so that step has to come first.
    out.Arguments = RemoveFlagFromArguments(out.Arguments, name);
  }
  // With nothing to carry, EnvVars stays nullopt and is not an empty map.
  if (!env.empty()) out.EnvVars = std::move(env);
  return out;
}

namespace {

// The flags write into `opts` and the run function reads from it later. Both share it through the
// shared_ptr, which the lambda keeps alive after this function returns.
std::unique_ptr<cli::Command> serviceControlCommand(const std::string& action) {
  auto opts = std::make_shared<serviceControlOptions>();
  auto cmd = std::make_unique<cli::Command>();
  std::string title = action;
  title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  const std::string docs = docsPage("guides/service/");
  if (action == "install") {
    cmd->use = "install -- kivo [type]";
    cmd->short_help = "Install service";
    cmd->long_help = "Install service";
    cmd->example =
        "  kivo service install -- kivo http 8080\n"
        "  kivo service install -- kivo tcp 5432\n"
        "  kivo service install -- kivo ssh\n"
        "  kivo service install -- kivo trigger webhook /tmp/trigger.sh\n"
        "\n"
        "  # Find more information at: " +
        docs;
    cmd->args = cli::ArbitraryArgs();
  } else {
    cmd->use = action;
    cmd->short_help = action == "status" ? "Service status" : title + " service";
    cmd->long_help = cmd->short_help + "\n\nFind more information at: " + docs;
    cmd->args = cli::ArbitraryArgs();
  }
  cmd->pre_run = analyticsPreRun;
  auto& flags = cmd->PersistentFlags();
  flags.String(&opts->name, "name", "kivo", "Service name").Env("KIVO_SERVICE_NAME");
  // Other actions have no user flag, and their handler gets an empty user.
  if (action == "install") flags.String(&opts->user, "user", "root", "Specify user name").Env("KIVO_SERVICE_INSTALL_USER");
  cmd->run = [opts, action](cli::Command& c, const cli::Args& args) -> Status {
    SetupLogger();
    // Copied before the install line is checked: checking builds a fresh tree.
    service::HandlerOptions h;
    h.Name = opts->name;
    h.User = action == "install" ? opts->user : "";
    if (action == "install") {
      auto install = ProcessServiceInstallArgumentsAndVars(c, args);
      if (!install) return Fail(install.error());
      // Checked before anything is written.
      if (auto st = service::CheckServiceName(h.Name); !st) {
        return Fail(cmdutil::UsageErrorf(c, "Invalid service name {}: {}", h.Name, st.error().text()));
      }
      h.Arguments = std::move(install->Arguments);
      h.EnvVars = std::move(install->EnvVars);
    } else {
      h.Arguments = args;
    }
    // The handler is given a pointer to `h`, which is declared first and so outlives it.
    service::Handler handler(&h);
    handler.Handle(action);
    return Ok();
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> serviceCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "service";
  cmd->aliases = {"svc"};
  cmd->short_help = "Manage kivo background service";
  cmd->example =
      "  kivo service install -- kivo http 8080\n"
      "  kivo service start\n"
      "  kivo service status\n"
      "  kivo service stop\n"
      "  kivo service uninstall\n"
      "\n"
      "  # Find more information at: " +
      docsPage("guides/service/");
  // Each string is both the command word and the action passed to Handle, so a new entry must be
  // one the handler knows.
  for (const char* action : {"start", "stop", "restart", "install", "uninstall", "status"}) {
    cmd->AddCommand(serviceControlCommand(action));
  }
  return cmd;
}

}  // namespace kivo::cmd
