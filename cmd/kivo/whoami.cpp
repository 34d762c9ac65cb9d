// `kivo whoami`: the account a token belongs to.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/text/json.hpp"
#include "lib/text/yaml.hpp"
#include "pkg/api/client.hpp"
#include "pkg/cmdutil/cmdutil.hpp"

namespace kivo::cmd {

namespace {

// The flags write into this record. The run then replaces `tunnelToken` with the resolved token.
struct whoamiOptions {
  std::string tunnelToken;
  std::string format;
};

// ASCII only, so "JSON" and "Json" both select the JSON form whatever the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The YAML form keys every field by its name in lower case without separators; an absent nested
// record is null.
json::Json userCliYAMLRecord(const api::UserCli& u) {
  json::Json j = json::Json::object();
  j["id"] = u.ID;
  j["name"] = u.Name;
  j["email"] = u.Email;
  // The three nested records are optional and are tested before being dereferenced. The else
  // branches write an explicit null, so the key is present either way.
  if (u.Subscription) {
    const auto& s = *u.Subscription;
    j["subscription"] = json::Json{{"id", s.ID},
                                   {"active", s.Active},
                                   {"expired", s.Expired},
                                   {"ingraceperiod", s.InGracePeriod},
                                   {"expiredat", s.ExpiredAt.Format()}};
  } else {
    j["subscription"] = nullptr;
  }
  if (u.Team) {
    const auto& t = *u.Team;
    j["team"] = json::Json{{"id", t.ID}, {"name", t.Name}, {"slug", t.Slug}, {"type", t.Type}};
  } else {
    j["team"] = nullptr;
  }
  if (u.Member) {
    const auto& m = *u.Member;
    j["member"] = json::Json{{"id", m.ID},
                             {"role", m.Role},
                             {"active", m.Active},
                             {"name", m.Name},
                             {"email", m.Email},
                             {"avatarurl", m.AvatarURL},
                             {"issshuserkeysallowed", m.IsSSHUserKeysAllowed},
                             {"issshteamkeysallowed", m.IsSSHTeamKeysAllowed},
                             {"isdesktopappbannerviewed", m.IsDesktopAppBannerViewed},
                             {"isgiftcardbannerviewed", m.IsGiftCardBannerViewed}};
  } else {
    j["member"] = nullptr;
  }
  return j;
}

// Resolves the token, fetches the user it belongs to, then prints one of three forms. Each failure
// returns before anything is written to stdout, so a script never reads partial output.
Status whoamiCommandRun(cli::Command& cmd, whoamiOptions& opts) {
  // The value from the flag or KIVO_TOKEN goes in and the result replaces it. The emptiness check
  // must come after this line, or a token found only in the configuration would be refused.
  opts.tunnelToken = ReadSecretFromConfig("token", opts.tunnelToken);
  if (opts.tunnelToken.empty()) return Fail(cmdutil::UsageErrorf(cmd, "Kivo token must be specified"));

  // The request is made with the user's token, with retries turned on and a 30 second timeout.
  auto c = api::Client::New(settings().api_addr, {api::WithUserToken(opts.tunnelToken), api::WithRetry(),
                                                   api::WithTimeout(std::chrono::seconds(30))});
  if (!c) return Fail(c.error());
  auto user = (*c)->InternalCli.CurrentUser();
  if (!user) return Fail(user.error());

  std::string format = lower(opts.format);
  if (format == "json") {
    json::Json j;
    // The conversion can throw, while this function reports failure through its Status, so the
    // exception is turned into one here.
    try {
      to_json(j, *user);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    std::cout << json::Marshal(j, 2) << "\n";
  } else if (format == "yaml") {
    std::cout << yaml::Marshal(userCliYAMLRecord(*user)) << "\n";
  } else {
    // The default "text" ends up here, and so does any unrecognised format name.
    std::cout << user->String() << "\n";
  }
  return Ok();
}

}  // namespace

std::unique_ptr<cli::Command> whoamiCommand() {
  // Shared with the `run` closure because the flags keep pointers to its fields and fill them in
  // only when the command line is parsed.
  auto opts = std::make_shared<whoamiOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "whoami";
  cmd->short_help = "Print current user details";
  cmd->PersistentFlags()
      .String(&opts->tunnelToken, "token", "", "Your " + std::string(kServiceDomain) + " authentication token")
      .Env("KIVO_TOKEN");
  cmd->PersistentFlags().String(&opts->format, "format", "text", "Output format (text, json or yaml)")
      .Env("KIVO_WHOAMI_FORMAT");
  cmd->run = [opts](cli::Command& c, const cli::Args&) { return whoamiCommandRun(c, *opts); };
  return cmd;
}

}  // namespace kivo::cmd
