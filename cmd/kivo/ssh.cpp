// `kivo ssh`: the built-in SSH server on a free loopback port, published through one TCP tunnel.
#include "cmd/kivo/ssh.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "cmd/kivo/ssh_session_upload.hpp"
#include "cmd/kivo/tui.hpp"
#include "cmd/kivo/tunnel_run.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"
#include "lib/netip/netip.hpp"
#include "lib/text/quote.hpp"
#include "pkg/analytics/analytics.hpp"
#include "pkg/api/client.hpp"
#include "pkg/api/services.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/envutil/envutil.hpp"
#include "pkg/generate/generate.hpp"
#include "pkg/osext/osext.hpp"
#include "pkg/pathext/pathext.hpp"
#include "pkg/profiler/profiler.hpp"
#include "pkg/service/service.hpp"
#include "pkg/sshserver/server.hpp"

namespace kivo::cmd {

// Turns --auth entries into a login table, splitting at the first colon, so "user:a:b" gives login
// "user" with password "a:b". An empty password is replaced by a random one and the login noted in
// `generated`, which later decides whether the password is printed. An empty login becomes "*", so
// ":" alone means any login with a random password.
Result<AuthTable> ParseAuthList(const std::vector<std::string>& entries) {
  AuthTable t;
  for (const auto& entry : entries) {
    auto colon = entry.find(':');
    if (colon == std::string::npos) continue;
    std::string login = entry.substr(0, colon);
    std::string password = entry.substr(colon + 1);
    bool generated = false;
    if (password.empty()) {
      auto p = generate::GetRandomString(16);
      if (!p) return Fail(p.error());
      password = *p;
      generated = true;
    }
    if (login.empty()) login = "*";
    // Checked after the empty login has become "*", so ":a" followed by "*:b" is refused as a
    // duplicate.
    if (t.users.count(login)) return Failf("Username {} already specified", text::Quote(login));
    t.users[login] = password;
    if (generated) t.generated.insert(login);
  }
  // Password login never starts with an empty table: with no usable entry there is still one "*"
  // login with a random password.
  if (t.users.empty()) {
    auto p = generate::GetRandomString(16);
    if (!p) return Fail(p.error());
    t.users["*"] = *p;
    t.generated.insert("*");
  }
  return t;
}

// Tries up to 100 ports upwards from KIVO_SSHD_PORT, by default 2222 to 2321, and returns the port
// together with its listening socket. The caller owns that descriptor and passes it on to the
// server.
Result<std::pair<int, int>> findAvailableSSHdPort() {
  int64_t base = envutil::IntOrDef("KIVO_SSHD_PORT", 2222);
  for (int64_t port = base; port < base + 100; ++port) {
    // The base comes from the environment and may be out of range. With 65500 only 65500 to 65535
    // are tried; the check also keeps the cast to uint16_t from wrapping round to another port.
    if (port <= 0 || port > 65535) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections of an earlier run waiting out TIME-WAIT do not make a free port look taken; a
    // port someone listens on still refuses the bind.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Kept listening: the server takes this very socket, so no one can take the port in between.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, SOMAXCONN) == 0)
      return std::pair<int, int>{static_cast<int>(port), fd};
    ::close(fd);
  }
  return Fail("no luck after 100 iterations");
}

// Builds the text a user follows to connect: step 1 records the host key, step 2 is the ssh
// command, step 3 the password. The "3. " prefix matters beyond display, because sshCommandRun
// recognises password lines by it when it decides what to log.
std::vector<std::string> sshInstructions(const SshInstructionInput& in) {
  std::vector<std::string> lines;
  // The "[host]:port key" form is what known_hosts expects for a port other than 22. Trusting the
  // key beforehand spares the user the unknown-host prompt.
  std::string known = "1. echo \"[" + in.host + "]:" + in.port + " " + in.public_key + "\" >> ~/.ssh/known_hosts ";
  if (in.password_auth) {
    for (const auto& [login, password] : in.users) {
      // The login is named only when it helps tell blocks apart: with "ann:x" and "bob:y" the
      // headings name ann and bob, while a single entry or the "*" login gets the plain heading.
      lines.push_back(in.auth_count == 1 || login == "*" ? "Connection instruction:"
                                                          : "Connection instruction for " + login + ":");
      lines.push_back(known);
      lines.push_back(login == "*" ? "2. ssh -p " + in.port + " " + in.host
                                   : "2. ssh -p " + in.port + " " + login + "@" + in.host);
      // Only generated passwords are spelled out; one given through --auth is already known to the
      // user and is not repeated.
      if (in.generated.count(login)) lines.push_back("3. " + in.host + "'s password: " + password);
    }
  } else {
    lines.push_back("Connection instruction:");
    lines.push_back(known);
    lines.push_back("2. ssh -p " + in.port + " " + in.host);
  }
  std::vector<std::string> who;
  if (in.user_keys) who.push_back("me");
  if (in.team_keys) who.push_back("my team");
  if (!who.empty()) {
    std::string joined = who[0];
    for (size_t i = 1; i < who.size(); ++i) joined += " and " + who[i];
    lines.push_back("Available for connection via keys for " + joined);
  }
  return lines;
}

// The first and last parts take the flag inverted, since they describe something turned off:
// "password auth off" goes with passwordAuth being false.
std::vector<tui::Setting> sshCommandOptions::tuiSettings() const {
  std::vector<tui::Setting> s;
  std::vector<std::string> access = {flagPart("password auth off", !passwordAuth)};
  for (auto& p : cidrParts(cidrAllowList, cidrDenyList)) access.push_back(p);
  s = addSetting(std::move(s), "Access", access);
  s = addSetting(std::move(s), "Options",
                 {flagPart("recording", recordSession), flagPart("upload", uploadSession),
                  flagPart("no login shell env", !userShellEnv)});
  return s;
}

namespace {

// A generated password is shown only where a person reads it: on a terminal, never in a log file,
// JSON records or a service's log.
bool passwordsVisible(const sshCommandOptions& opts) {
  const auto& f = flagValues();
  return opts.service.empty() && f.log_format != "json" && f.log_destination.empty() && ::isatty(2) == 1;
}

}  // namespace

// Runs the server and its tunnel until a stop request, a tunnel error or a server failure, then
// takes everything down in order. Input is checked first, then the port is claimed, the tunnel
// client made and the server filled in from both. Expects sshUsers and generatedLogins to be set
// already when password login is on, which sshCommand does.
Status sshCommandRun(sshCommandOptions& opts) {
  std::string token = ReadSecretFromConfig("token", opts.tunnelToken);
  if (token.empty()) log::Fatal("Kivo token must be specified");
  opts.tunnelToken = token;
  // Only the number of entries is reported, not the entries, which contain passwords. The flags
  // have to be added before SendAsync below.
  if (!opts.authList.empty()) analytics::AddFlag("auth", static_cast<int64_t>(opts.authList.size()));
  if (opts.recordSession) analytics::AddFlag("record-session", true);
  if (!opts.passwordAuth) analytics::AddFlag("password-auth", false);
  if (!opts.cidrAllowList.empty()) {
    analytics::AddFlag("cidr-allow", static_cast<int64_t>(opts.cidrAllowList.size()));
    // Parsing here is only a check that stops a mistyped range before anything starts; the result
    // is dropped and the tunnel client gets the original strings.
    for (auto& e : opts.cidrAllowList)
      if (auto p = netip::ParsePrefix(e); !p) log::Fatal("Failed to parse CIDR {}: {}", e, p.error().text());
  }
  if (!opts.cidrDenyList.empty()) {
    analytics::AddFlag("cidr-deny", static_cast<int64_t>(opts.cidrDenyList.size()));
    for (auto& e : opts.cidrDenyList)
      if (auto p = netip::ParsePrefix(e); !p) log::Fatal("Failed to parse CIDR {}: {}", e, p.error().text());
  }
  // With --user-shell-env=false these values stay as they are, so the server gets plain "sh" and
  // an empty home directory and user name.
  osext::UserInfo account{"", "", "sh"};
  if (opts.userShellEnv) {
    auto u = osext::GetUserInfo();
    if (!u) return Fail(u.error().wrap("failed to get user info"));
    account = *u;
    log::Debug("User shell env: shell={}, home={}, user={}", account.Shell, account.HomeDir, account.Username);
  }
  analytics::SendAsync();

  auto stop = std::make_shared<StopQueue>();
  // Still empty when the interface starts, because the tunnel client does not exist yet; it is
  // filled by holder->store() further down.
  auto holder = std::make_shared<ClientHolder>();
  tui::Config uicfg;
  uicfg.Mode = tui::ModeSSH;
  uicfg.Title = "kivo ssh";
  uicfg.WatchSession = [](const std::string& id) { return sshWatchCommand(id); };
  auto ui = startTUI(opts.service, stop, holder, uicfg);
  tui::RestoreOnPanic restore(ui);
  if (opts.service.empty()) notifyStop(stop, ui);

  log::Info("Welcome to Kivo");
  // The thread is detached, so it gets its own copy of the flag instead of a reference to opts.
  std::thread([pprof = opts.pprof] { profiler::CheckAndStart(pprof); }).detach();

  auto api = api::Client::New(settings().api_addr, {api::WithUserToken(token), api::WithRetry(),
                                                    api::WithTimeout(std::chrono::seconds(30))});
  if (!api) log::Fatal(api.error().text());
  // Shared ownership, because detached upload threads may still use the client after this function
  // ends. The tunnel and the server get only raw pointers to it, so it is declared before both and
  // outlives them.
  std::shared_ptr<api::Client> apiClient(std::move(*api));

  auto port = findAvailableSSHdPort();
  if (!port) log::Fatal("Failed to find available SSHD port: {}", port.error().text());
  auto [sshPort, listenFd] = *port;

  client::Options o;
  o.ServerCli = apiClient.get();
  o.KivoToken = token;
  o.LocalAddress = "127.0.0.1:" + std::to_string(sshPort);
  o.AnnounceAddress = "127.0.0.1:22";
  o.Location = opts.tunnelLocation;
  o.Protocol = "tcp";
  o.ProtocolHandler = "sshd";
  o.PortOrAlias = opts.port;
  o.CidrAllowList = opts.cidrAllowList;
  o.CidrDenyList = opts.cidrDenyList;
  o.ReconnectNotify = [](const std::string&) {};  // the tunnel reconnects by itself; nothing to show again
  auto made = client::NewClient(o);
  if (!made) log::Fatal(made.error().text());
  std::shared_ptr<client::Client> tunnel(std::move(*made));
  holder->store(tunnel);

  auto key = apiClient->InternalCli.GetPrivateKey();
  if (!key) log::Fatal("Failed to get private key: {}", key.error().text());

  sshserver::Server server;
  server.ServerCli = apiClient.get();
  server.Port = sshPort;
  server.Shell = account.Shell;
  server.HomeDir = account.HomeDir;
  server.Username = account.Username;
  server.HostKey = key->PrivateKey;
  // With password login off the server's user table is left untouched, and sshUsers is empty too,
  // as ParseAuthList was not run.
  if (opts.passwordAuth) server.Users = opts.sshUsers;
  server.RecordSession = opts.recordSession;
  server.UserShellEnv = opts.userShellEnv;
  server.UserID = tunnel->GetUserID();
  server.TeamID = tunnel->GetTeamID();
  if (ui) server.OnEvent = ui->OnSSHEventFunc();
  // Uploading needs a recording on disk, so --upload has no effect together with
  // --record-session=false.
  if (opts.uploadSession && opts.recordSession) {
    std::string records = pathext::GetSessionRecordsPath();
    server.RecordsDir = records;
    // The client and the path are captured by value, as the upload runs on a detached thread that
    // nothing here waits for.
    server.OnSessionEnd = [apiClient, records](const std::string& id) {
      // One task per finished recording; nothing is retried.
      std::thread([apiClient, records, id] {
        if (auto st = uploadSession(*apiClient, records, id, ""); !st)
          log::Error("Auto-upload failed for session {}: {}", id, st.error().text());
      }).detach();
    };
  }

  // Gathers the reasons to stop that do not come from the tunnel: a stop request, the service's
  // stop and a server failure. Each wakes the loop below through events.Token().
  WaitEvents events;
  stop->OnOffer([&events] { events.Wake(); });
  if (opts.serviceStopCh) opts.serviceStopCh->OnOffer([&events] { events.Wake(); });
  // The thread holds references to the local server and events, so it has to be joined before this
  // function returns.
  std::thread serving([&server, &events, listenFd = listenFd] {
    if (auto st = server.Serve(listenFd); !st) events.ServerError(st.error());
  });

  printUpdateNotice(tunnel->IsUpdateAvailable());
  log::Info("Account: {}", tunnel->GetAccount());
  if (ui) {
    ui->SetInfo(tuiInfo(*tunnel, "127.0.0.1:22", ""));
    ui->SetSettings(opts.tuiSettings());
  }

  std::stop_source ctx;
  auto run = tunnel->Run(ctx.get_token());
  std::optional<Error> remembered;
  bool shown = false;
  for (;;) {
    // An empty result means the wait was ended through events and not by a tunnel signal. A server
    // error is looked at first, so it is logged even when a service stop came at the same time.
    auto ev = run.Next(events.Token());
    if (!ev) {
      if (auto err = events.TakeServerError()) log::Error(err->text());
      else if (opts.serviceStopCh && opts.serviceStopCh->Take()) log::Info("Service stopped");
      break;
    }
    if (ev->kind == client::RunSignals::Kind::Ready) {
      // The tunnel may report ready again, for instance after reconnecting; the instructions are
      // printed only the first time.
      if (shown) continue;
      shown = true;
      auto [connected, address] = tunnel->GetStatus();
      (void)connected;
      auto u = http::ParseURL(address);
      if (!u || u->host.empty()) continue;
      SshInstructionInput in;
      in.host = u->Hostname();
      in.port = u->Port();
      in.public_key = key->PublicKey;
      in.password_auth = opts.passwordAuth;
      in.users = opts.sshUsers;
      in.generated = opts.generatedLogins;
      in.auth_count = opts.authList.size();
      if (auto m = tunnel->GetMember()) {
        in.user_keys = m->IsSSHUserKeysAllowed;
        in.team_keys = m->IsSSHTeamKeysAllowed;
      }
      auto lines = sshInstructions(in);
      bool visible = passwordsVisible(opts);
      for (auto& line : lines) {
        // Drops just the password step from the log when no person is reading it; the steps before
        // it are still logged.
        if (!visible && line.starts_with("3. ")) continue;
        log::Info(line);
      }
      if (ui) ui->SetNotes(lines);
      log::Info("Waiting for client connections...");
      continue;
    }
    if (ev->kind == client::RunSignals::Kind::Error) {
      // These two kinds of error end the command as a failure, so they are kept until the cleanup
      // is done. Other tunnel errors are logged at once and the command ends normally.
      if (client::IsErrTunnelAlreadyActive(ev->error) || client::IsPermanentError(ev->error)) remembered = ev->error;
      else log::Error(ev->error.text());
    }
    // Reached by every signal except Ready, so an error ends the loop as well.
    break;
  }

  // The callbacks refer to the local events object, so they are removed before it goes out of
  // scope; the queues themselves are shared and may live longer.
  stop->OnOffer(nullptr);
  if (opts.serviceStopCh) opts.serviceStopCh->OnOffer(nullptr);
  // The tunnel goes down first and is waited for, so the server is closed once its way in is gone.
  // Close comes before join, because the thread ends only when Serve returns.
  ctx.request_stop();
  tunnel->Stop();
  run.WaitDone();
  if (auto st = server.Close(); !st) log::Error(st.error().text());
  serving.join();
  if (ui) ui->Stop();
  // Comes after ui->Stop(), so the message is written once the interface has let go of the
  // terminal.
  if (remembered) log::Fatal(remembered->text());
  log::Info("Bye");
  if (opts.serviceStoppedCh) opts.serviceStoppedCh->Give();
  return Ok();
}

std::unique_ptr<cli::Command> sshCommand() {
  // The flags write through raw pointers into this object, and the run callback holds a share of
  // it, which keeps those pointers valid as long as the command has its callback.
  auto opts = std::make_shared<sshCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "ssh [flags]";
  cmd->short_help = "Start an SSH server";
  cmd->group_id = "tunnels";
  cmd->example =
      "  kivo ssh\n"
      "  kivo ssh --auth='*:password'\n"
      "  kivo ssh --auth='user:password'\n"
      "  kivo ssh --password-auth=false\n"
      "  kivo ssh --location=nl\n"
      "  kivo ssh --port=ssh\n"
      "  kivo ssh --port=35000\n"
      "  kivo ssh --user-shell-env=false\n"
      "\n"
      "  # Find more information at: " +
      docsPage("guides/tunnels/ssh/");
  auto& f = cmd->PersistentFlags();
  f.String(&opts->tunnelToken, "token", "", "Your " + std::string(kServiceDomain) + " authentication token")
      .Env("KIVO_TOKEN");
  // The default is read while the command is being built, so setDefaultLocation() must be called
  // earlier to have an effect here.
  f.String(&opts->tunnelLocation, "location", settings().default_location, settings().location_usage)
      .Short("l")
      .Env("KIVO_LOCATION");
  f.StringArray(&opts->cidrAllowList, "cidr-allow", {}, "Reject connections that do not match the given CIDRs")
      .Env("KIVO_CIDR_ALLOW");
  f.StringArray(&opts->cidrDenyList, "cidr-deny", {}, "Reject connections that match the given CIDRs")
      .Env("KIVO_CIDR_DENY");
  f.StringArray(&opts->authList, "auth", {}, "Add static authentication (e.g. user:pass)").Env("KIVO_SSH_AUTH");
  f.Bool(&opts->passwordAuth, "password-auth", true, "Enable or disable password authentication")
      .Env("KIVO_SSH_PASSWORD_AUTH");
  f.Bool(&opts->recordSession, "record-session", true, "Save SSH session to disk").Env("KIVO_RECORD_SESSION");
  f.Bool(&opts->uploadSession, "upload", false, "Automatically upload sessions on completion")
      .Env("KIVO_UPLOAD_SESSION");
  f.String(&opts->port, "port", "", "Port for incoming connections").Short("p").Env("KIVO_TCP_PORT");
  f.Bool(&opts->userShellEnv, "user-shell-env", true,
         "Start user's login shell with full environment (home dir, rc files)")
      .Env("KIVO_USER_SHELL_ENV");
  f.Bool(&opts->pprof, "pprof", false, "Turn on pprof profiling").MarkHidden();
  f.String(&opts->service, "service", "", "Service name").MarkHidden();
  f.String(&opts->name, "name", "", "Tunnel name").Env("KIVO_TUNNEL_NAME").MarkHidden();
  cmd->pre_run = analyticsPreRun;
  cmd->args = cli::NoArgs();
  cmd->run = [opts](cli::Command& c, const cli::Args&) -> Status {
    SetupLogger(log::Fields{{"name", opts->name}});
    if (opts->passwordAuth) {
      auto t = ParseAuthList(opts->authList);
      // Repeated logins are found before anything starts and are reported as a usage error of this
      // command.
      if (!t) return Fail(cmdutil::UsageErrorf(c, "{}", t.error().text()));
      opts->sshUsers = t->users;
      opts->generatedLogins = t->generated;
    }
    Status result = Ok();
    if (opts->service.empty()) {
      result = sshCommandRun(*opts);
    } else {
      // Made before the runner, because both sides use the same pair: sshCommandRun watches the
      // stop request and gives the stopped signal when its cleanup is finished.
      opts->serviceStopCh = std::make_shared<service::StopRequest>();
      opts->serviceStoppedCh = std::make_shared<service::Stopped>();
      auto runner = service::New(opts->service, {"ssh"}, [opts]() -> Status { return sshCommandRun(*opts); },
                                 opts->serviceStopCh, opts->serviceStoppedCh);
      if (!runner) return Fail(runner.error());
      result = (*runner)->Run();
    }
    // Only a failure goes back to the caller; success leaves the process through log::Exit below.
    if (!result) return result;
    // The tunnel's I/O threads may still be parked: end here rather than through static teardown.
    std::cout.flush();
    log::Exit(0);
  };
  return cmd;
}

}  // namespace kivo::cmd
