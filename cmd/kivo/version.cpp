// `kivo version` and the update notice of the tunnel commands.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/log/log.hpp"
#include "lib/text/json.hpp"
#include "lib/text/yaml.hpp"
#include "pkg/api/client.hpp"
#include "pkg/build/build.hpp"
#include "pkg/client/update.hpp"
#include "pkg/installmethod/installmethod.hpp"

namespace kivo::cmd {

namespace {

// Everything the output forms draw on. An empty LatestVersion means the server was not asked or
// gave no version, and an empty UpgradeCommand means there is only documentation to point to.
struct versionInfo {
  std::string ClientVersion;
  std::string ClientCommitID;
  std::string ClientBuildTime;
  std::string ClientBuildUser;
  std::string ServerVersion;
  std::string LatestVersion;
  bool UpdateAvailable = false;
  std::string InstallMethod;
  std::string UpgradeCommand;
  std::string DocsURL;
};

// The JSON and YAML forms differ only in some key names.
json::Json versionRecord(const versionInfo& v, bool yaml) {
  json::Json j = json::Json::object();
  j[yaml ? "clientVersion" : "client_version"] = v.ClientVersion;
  // The three build keys are spelled the same in both forms, so they take no `yaml` switch.
  // Scripts may read these names, so changing one changes the output contract.
  j["client_commit_id"] = v.ClientCommitID;
  j["client_build_time"] = v.ClientBuildTime;
  j["client_build_user"] = v.ClientBuildUser;
  j[yaml ? "serverVersion" : "server_version"] = v.ServerVersion;
  // Left out when empty, unlike the server version, which is written even as an empty string after
  // a client-only run.
  if (!v.LatestVersion.empty()) j[yaml ? "latestVersion" : "latest_version"] = v.LatestVersion;
  j[yaml ? "updateAvailable" : "update_available"] = v.UpdateAvailable;
  j[yaml ? "installMethod" : "install_method"] = v.InstallMethod;
  if (!v.UpgradeCommand.empty()) j[yaml ? "upgradeCommand" : "upgrade_command"] = v.UpgradeCommand;
  j[yaml ? "docsUrl" : "docs_url"] = v.DocsURL;
  return j;
}

// Changes ASCII letters only and doesn't depend on the locale: "YAML" becomes "yaml", and other
// bytes pass through.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct versionOptions {
  bool client = false;
  std::string output;
};

// Gathers the build and install details first, then asks the server unless only the client version
// is wanted. A failed lookup is kept in `err` and not returned, so the command still prints the
// local version and succeeds.
Status versionCommandRun(const versionOptions& opts) {
  installmethod::Method m = installmethod::Detect();
  versionInfo info;
  info.ClientVersion = std::string(build::Version());
  info.ClientCommitID = std::string(build::Commit());
  info.ClientBuildTime = std::string(build::BuildTime());
  info.ClientBuildUser = std::string(build::BuildUser());
  info.InstallMethod = m.method;
  info.UpgradeCommand = m.upgrade;
  info.DocsURL = m.docs;

  std::optional<Error> err;
  std::optional<client::Update> update;
  if (!opts.client) {
    auto c = api::Client::New(settings().api_addr);
    // A client that could not be built is turned into a failed settings result, so the one check
    // below handles both failures.
    Result<api::ClientSettings> cs = c ? (*c)->InternalCli.GetSettings() : Result<api::ClientSettings>(tl::unexpected(c.error()));
    if (!cs) {
      err = cs.error();
    } else {
      std::string latest = cs->Version;
      // Drops one leading "v" for display, so "v1.4.2" is shown as "1.4.2". The comparison below
      // still receives the server's own spelling.
      if (latest.starts_with("v")) latest.erase(0, 1);
      info.LatestVersion = latest;
      info.ServerVersion = latest;
      auto found = client::AvailableUpdate(build::Version(), cs->Version);
      // By now LatestVersion is already set, so a failed comparison leaves both a version and an
      // error. The text output relies on that pair.
      if (!found) {
        err = found.error();
      } else if (found->has_value()) {
        update = **found;
        info.UpdateAvailable = true;
      }
    }
  }

  // Anything other than "json" or "yaml", including the empty default and misspelt names, falls
  // through to the text form.
  std::string format = lower(opts.output);
  if (format == "json") {
    // The lookup error is not part of the record. After a failed request a reader sees only that
    // the latest version key is absent.
    std::cout << json::Marshal(versionRecord(info, false), 2) << "\n";
    return Ok();
  }
  if (format == "yaml") {
    std::cout << yaml::Marshal(versionRecord(info, true)) << "\n";
    return Ok();
  }
  std::cout << fmt::format("kivo version {} ({}), built {}\n", info.ClientVersion, info.ClientCommitID,
                           info.ClientBuildTime);
  std::cout << fmt::format("install method: {}\n", info.InstallMethod);
  if (opts.client) return Ok();
  // The order of these cases matters. No version at all comes first, then a known update, then a
  // version that could not be compared, and only what remains may be called up to date.
  if (info.LatestVersion.empty()) {
    std::cout << fmt::format("latest version: unavailable ({})\n", err ? err->text() : std::string("<nil>"));
  } else if (update) {
    for (const auto& line : updateNoticeLines(*update, m.method, m.upgrade, m.docs)) std::cout << line << "\n";
  } else if (err) {
    // The latest version is known but the comparison failed, so the line makes no claim about
    // being up to date.
    std::cout << fmt::format("latest version {}\n", info.LatestVersion);
  } else {
    std::cout << fmt::format("latest version {} (up to date)\n", info.LatestVersion);
  }
  return Ok();
}

}  // namespace

// Gives two lines: the version change, then either the upgrade command or, if there is none, the
// documentation address. The caller chooses where they go: stdout for the version command, the log
// for the tunnel commands.
std::vector<std::string> updateNoticeLines(const client::Update& update, std::string_view /*method*/,
                                           std::string_view upgrade, std::string_view docs) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("> New version available: {} -> {}", update.Current, update.Latest));
  // Only ever printed: nothing runs the upgrade command.
  if (!upgrade.empty()) {
    lines.push_back(fmt::format("> Update with: {}", upgrade));
  } else {
    lines.push_back(fmt::format("> Update instructions: {}", docs));
  }
  return lines;
}

void printUpdateNotice(const std::optional<client::Update>& update) {
  // Returning here also skips the install method detection when there is nothing to announce.
  if (!update) return;
  installmethod::Method m = installmethod::Detect();
  for (const auto& line : updateNoticeLines(*update, m.method, m.upgrade, m.docs)) log::Info(line);
}

std::unique_ptr<cli::Command> versionCommand() {
  // The flags write through pointers into this object after the function has returned. The copy
  // captured by `run` keeps it alive.
  auto opts = std::make_shared<versionOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "version";
  cmd->short_help = "Print the version string and check for updates";
  cmd->args = cli::ArbitraryArgs();
  cmd->pre_run = analyticsPreRun;
  cmd->PersistentFlags().Bool(&opts->client, "client", false, "If true, shows client version only");
  cmd->PersistentFlags().String(&opts->output, "output", "", "Output format (text, json or yaml)").Short("o");
  cmd->run = [opts](cli::Command&, const cli::Args&) { return versionCommandRun(*opts); };
  return cmd;
}

}  // namespace kivo::cmd
