// `kivo tcp`, and the run it shares with `kivo postgres` and `kivo redis`: a TCP tunnel to a local
// port or unix socket. The database commands add a protocol handler, so the node reports each
// database session as audit events, which go to the session history, the UI and the inspector.
#include "cmd/kivo/tcp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <thread>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/inspector.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "cmd/kivo/tui.hpp"
#include "cmd/kivo/tunnel_run.hpp"
#include "lib/log/log.hpp"
#include "lib/netip/netip.hpp"
#include "pkg/analytics/analytics.hpp"
#include "pkg/api/client.hpp"
#include "pkg/build/build.hpp"
#include "pkg/client/config.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/profiler/profiler.hpp"
#include "pkg/tcputil/history.hpp"

namespace kivo::cmd {

namespace {

// One attempt's client with the Options it keeps a reference to.
struct tcpAttempt {
  // Must stay above `client`: members are destroyed in reverse order, so the options outlive the
  // client that refers to them.
  client::Options options;
  std::unique_ptr<client::Client> client;
};

// The whole text has to be one number: "1" and "2" pass, while "", "3" and "2x" end the program,
// the last because parsing stops before the end of the text.
int parseProxyProtocol(const std::string& text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || (v != 1 && v != 2)) {
    log::Fatal("Invalid proxy-protocol version: {} (must be 1 or 2)", text);
  }
  return v;
}

void writeQRCode(int fd, const std::string& url) {
  // fclose closes the descriptor under its stream, so the stream gets a duplicate and the caller's
  // `fd` stays open. Closing also flushes what the stream has buffered.
  int copy = ::dup(fd);
  if (copy < 0) return;
  std::FILE* f = ::fdopen(copy, "w");
  if (!f) {
    ::close(copy);
    return;
  }
  (void)client::WriteQRCode(f, url);
  std::fclose(f);
}

}  // namespace

std::vector<tui::Setting> tcpCommandOptions::tuiSettings() const {
  std::vector<tui::Setting> s;
  s = addSetting(std::move(s), "Access", cidrParts(cidrAllowList, cidrDenyList));
  s = addSetting(std::move(s), "Options", {textPart("PROXY protocol v", proxyProtocol)});
  return s;
}

std::string tcpLocalAddress(const std::string& scheme, const std::string& arg) {
  if (auto hp = netip::SplitHostPort(arg)) {
    std::string host(hp->host);
    // Splitting "[::1]:5432" yields the host ::1 without brackets. A colon inside the host marks
    // that case, and the brackets go back on so that the port can still be told apart in the URL.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return scheme + host + ":" + std::string(hp->port);
  }
  // Reached by whatever does not split into host and port, which is taken to be a port on the
  // loopback address.
  return scheme + "127.0.0.1:" + arg;
}

// The terminal UI starts early, before the API client, the session history and the first tunnel
// client exist. What it needs from them later is therefore reached through shared holders that
// start out empty and are filled as the run gets on. `opts` has to outlive the call, as the
// callbacks below refer to it.
Status tcpCommandRun(tcpCommandOptions& opts, const std::string& localAddr, const http::URL& localURL) {
  opts.tunnelToken = ReadSecretFromConfig("token", opts.tunnelToken);
  if (opts.tunnelToken.empty()) log::Fatal("Kivo token must be specified");
  auto cfg = client::LoadConfigFromFile(flagValues().config_path);
  if (!cfg) log::Fatal("Failed to load configuration: {}", cfg.error().text());

  const bool database = opts.protocolHandler == "postgres" || opts.protocolHandler == "redis";
  auto stop = std::make_shared<StopQueue>();
  // An empty slot until the inspector part stores a history in it. The UI's callbacks read it on
  // each call and answer with an empty list while nothing is there.
  auto histories = std::make_shared<std::atomic<std::shared_ptr<tcputil::SessionHistory>>>();
  auto current = std::make_shared<ClientHolder>();

  tui::Config uiCfg;
  uiCfg.Mode = database ? tui::ModeSessions : tui::ModeTCP;
  uiCfg.Title = "kivo " + (database ? opts.protocolHandler : std::string("tcp"));
  if (database) {
    uiCfg.Protocol = opts.protocolHandler;
    uiCfg.Capturing = opts.inspectEnabled;
    uiCfg.Sessions = [histories] {
      // The loaded copy shares ownership, so the history stays alive while the snapshot is taken.
      auto h = histories->load();
      return h ? h->SessionsSnapshot() : std::vector<tcputil::SessionDetails>{};
    };
    uiCfg.SessionEvents = [histories](const std::string& id) {
      auto h = histories->load();
      if (!h) return std::vector<tcputil::SessionEventRef>{};
      // An id the history has no events for gives an empty list, not a failure.
      return h->EventsSnapshot(id).value_or(std::vector<tcputil::SessionEventRef>{});
    };
  }
  uiCfg.QRCode = writeQRCode;
  uiCfg.AutoQR = opts.qrCode;
  auto ui = startTUI(opts.service, stop, current, std::move(uiCfg));
  tui::RestoreOnPanic restore(ui);

  log::Info("Welcome to Kivo");
  std::thread([pprof = opts.pprof] { profiler::CheckAndStart(pprof); }).detach();

  if (opts.qrCode) analytics::AddFlag("qr", true);
  // The entries are parsed here just to end the run on a bad one before a connection is attempted.
  // The client options below get the original text.
  for (auto [key, list] : {std::pair{"cidr-allow", &opts.cidrAllowList}, std::pair{"cidr-deny", &opts.cidrDenyList}}) {
    if (list->empty()) continue;
    analytics::AddFlag(key, static_cast<int64_t>(list->size()));
    for (const auto& entry : *list) {
      if (auto p = netip::ParsePrefix(entry); !p) log::Fatal("Failed to parse CIDR {}: {}", entry, p.error().text());
    }
  }
  // 0 stands for no --proxy-protocol given, which includes the database commands, as they do not
  // have the flag.
  int proxyVersion = 0;
  if (!opts.proxyProtocol.empty()) {
    proxyVersion = parseProxyProtocol(opts.proxyProtocol);
    analytics::AddFlag("proxy-protocol", proxyVersion);
  }
  analytics::SendAsync();
  // A run under the service runner gets its stop request through serviceStopCh instead, so this is
  // set up in the foreground only.
  if (opts.service.empty()) notifyStop(stop, ui);

  auto api = api::Client::New(settings().api_addr, {api::WithUserToken(opts.tunnelToken), api::WithRetry(),
                                                    api::WithTimeout(std::chrono::seconds(30))});
  if (!api) log::Fatal("{}", api.error().text());
  std::shared_ptr<const api::ClientSettings> cliSettings;
  // These settings are optional: without them the run goes on and the inspector is handed a null
  // pointer.
  if (auto cs = (*api)->InternalCli.GetSettings(); cs) {
    cliSettings = std::make_shared<const api::ClientSettings>(std::move(*cs));
  } else {
    log::Debug("Failed to get internal settings: {}", cs.error().text());
  }

  auto tunnelSettings = std::make_shared<SharedTunnelSettings>();
  tunnelSettings->Update([&](core::TunnelSettings& s) {
    s.KivoAddress = settings().api_addr;
    s.TunnelLocation = opts.tunnelLocation;
    s.TunnelProtocol = "tcp";
    s.TunnelProtocolHandler = opts.protocolHandler;
    s.LocalAddress = localAddr;
    s.ClientVersion = std::string(build::Version());
  });

  // Lives with the inspector's thread, which may outlast this run.
  auto inspectorRunning = std::make_shared<std::atomic<bool>>(false);
  std::string inspectAddr;
  std::shared_ptr<tcputil::SessionHistory> history;
  // The flag is raised before the thread starts, so firstAttempt and afterRun do not depend on how
  // far that thread has got. When no address is found the flag drops again, which hides the web
  // address from the header and the log. The history is still created and the thread still
  // started, with an empty address.
  if (opts.inspectEnabled) {
    *inspectorRunning = true;
    if (auto a = findAvailableInspectAddr(cfg->InspectAddr)) {
      inspectAddr = *a;
    } else {
      *inspectorRunning = false;
      log::Error("Failed to find address for Web Interface");
    }
    history = tcputil::NewSessionHistory(opts.protocolHandler);
    // From here on the UI's session callbacks find a history to read.
    histories->store(history);
    if (ui) history->OnChange(ui->OnSessionChangeFunc());
    // The thread is detached, so it captures shared pointers and copies, and no reference to a
    // local variable of this function.
    std::thread([inspectorRunning, cliSettings, tunnelSettings, history, current, inspectAddr] {
      runTCPInspector(*inspectorRunning, cliSettings, tunnelSettings, history, current, inspectAddr);
    }).detach();
  }

  // The dial address: host and port, or the whole address of a unix socket.
  const std::string dialAddr = localURL.scheme == "unix" ? localAddr : localURL.host;
  const std::string headerAddr = localURL.scheme == "http" ? dialAddr : localAddr;

  // Set by newAttempt and read by firstAttempt, so the loop has to create an attempt before it
  // calls the latter. Both capture it by reference, which holds because runTunnelLoop is called
  // within this function.
  std::shared_ptr<client::Client> attemptClient;
  TunnelRun run;
  run.stop = stop;
  run.serviceStop = opts.serviceStopCh;
  run.serviceStopped = opts.serviceStoppedCh;
  run.ui = ui;
  // Builds new options and a new client for each attempt, then publishes the client through
  // `current` so that the UI and the inspector turn to the new one.
  run.newAttempt = [&]() -> std::unique_ptr<TunnelAttempt> {
    auto a = std::make_shared<tcpAttempt>();
    auto& o = a->options;
    // Points into the API client owned by `api`, which is shared by the attempts and lives until
    // this function ends.
    o.ServerCli = api->get();
    o.SessionHistory = history;
    o.KivoToken = opts.tunnelToken;
    o.LocalAddress = dialAddr;
    o.AnnounceAddress = localAddr;
    o.Location = opts.tunnelLocation;
    o.Protocol = "tcp";
    o.ProtocolHandler = opts.protocolHandler;
    o.PortOrAlias = opts.port;
    // With a UI the code is drawn there, through uiCfg.QRCode and AutoQR, so the client is asked
    // for one only when there is no UI.
    o.GenerateQRCode = opts.qrCode && !ui;
    o.CidrAllowList = opts.cidrAllowList;
    o.CidrDenyList = opts.cidrDenyList;
    o.ProxyProtocol = proxyVersion;
    auto c = client::NewClient(o);
    if (!c) log::Fatal("{}", c.error().text());
    a->client = std::move(*c);
    // Points at the client but shares ownership of the whole attempt. Whoever still holds this
    // pointer after the next attempt has begun thereby keeps the matching options alive too.
    attemptClient = std::shared_ptr<client::Client>(a, a->client.get());
    current->store(attemptClient);
    return clientAttempt(attemptClient);
  };
  run.firstAttempt = [&] {
    printUpdateNotice(attemptClient->IsUpdateAvailable());
    log::Info("Account: {}", attemptClient->GetAccount());
    if (ui) {
      // An empty address is passed when the inspector is off or could not start.
      bool shown = opts.inspectEnabled && inspectorRunning->load();
      ui->SetInfo(tuiInfo(*attemptClient, headerAddr, shown ? inspectAddr : ""));
      ui->SetSettings(opts.tuiSettings());
    }
  };
  run.afterRun = [&] {
    // The first test also guards `history`, which stays null when inspection is off.
    if (!opts.inspectEnabled || !inspectorRunning->load()) return;
    history->Reset();
    log::Info("Web Interface: http://{}", inspectAddr);
  };
  runTunnelLoop(run);
  return Ok();
}

namespace {

// The run entry of the three commands: logging, the local address, then the run in the
// foreground or under the service runner.
Status tcpEntry(cli::Command& cmd, const cli::Args& args, tcpCommandOptions& opts, const std::string& word) {
  SetupLogger(log::Fields{{"name", opts.name}});
  // The default port may be empty as well. Then plain tcp refuses to run, while postgres falls
  // back to 5432 and redis to 6379.
  std::string arg = args.empty() ? settings().default_port : args.front();
  std::string localAddr;
  if (word == "tcp") {
    if (arg.empty()) return Fail(cmdutil::UsageErrorf(cmd, "Port must be specified"));
    if (arg.starts_with("unix://")) {
      std::string path = arg.substr(7);
      if (path.empty() || path.front() != '/') {
        return Fail("Unix socket path must be absolute, e.g. unix:///var/run/app.sock");
      }
      struct stat st {};
      // A missing socket gives a warning and not an error, so the tunnel can be started before the
      // program that creates the socket.
      if (::stat(path.c_str(), &st) != 0) {
        log::Warn("Unix socket is not accessible: stat {}: {}", path, std::strerror(errno));
      } else if (!S_ISSOCK(st.st_mode)) {
        log::Warn("{} is not a unix socket", path);
      }
      analytics::AddFlag("unix-socket", true);
      localAddr = arg;
    } else {
      localAddr = tcpLocalAddress("http://", arg);
    }
  } else {
    if (arg.empty()) arg = word == "postgres" ? "5432" : "6379";
    localAddr = tcpLocalAddress(word + "://", arg);
  }
  auto url = http::ParseURL(localAddr);
  if (!url) log::Fatal("Failed to parse local address: {}", url.error().text());

  if (opts.service.empty()) {
    if (auto st = tcpCommandRun(opts, localAddr, *url); !st) return st;
  } else {
    opts.serviceStopCh = std::make_shared<service::StopRequest>();
    opts.serviceStoppedCh = std::make_shared<service::Stopped>();
    const http::URL parsed = *url;
    // The body runs inside Run, so capturing `opts` by reference holds. The two channels go both
    // to the runner and, through `opts`, to the tunnel loop, which is how a stop request gets in
    // and its completion gets out.
    auto runner = service::New(
        opts.service, {word}, [&opts, localAddr, parsed] { return tcpCommandRun(opts, localAddr, parsed); },
        opts.serviceStopCh, opts.serviceStoppedCh);
    if (!runner) return Fail(runner.error());
    if (auto st = (*runner)->Run(); !st) return st;
  }
  // The tunnel's I/O threads and the inspector may still run: end here rather than through static
  // teardown.
  std::cout.flush();
  // Both ways of running end the process here on success, so a status reaches the caller only for
  // a failure.
  log::Exit(0);
}

}  // namespace

std::unique_ptr<cli::Command> tcpFamilyCommand(const std::string& word) {
  // The flags write through plain pointers into this object. The copy held by `run` keeps it alive
  // after this function has returned.
  auto opts = std::make_shared<tcpCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->group_id = "tunnels";
  const bool database = word != "tcp";
  if (database) {
    opts->protocolHandler = word;
    const std::string port = word == "postgres" ? "5432" : "6379";
    cmd->use = word + " [port] [flags]";
    cmd->short_help = word == "postgres" ? "Start a PostgreSQL tunnel" : "Start a Redis tunnel";
    cmd->example = "  kivo " + word + "\n  kivo " + word + " " + port + "\n  kivo " + word + " " + port +
                   " --location=nl\n  kivo " + word + " 10.0.0.1:" + port + "\n  kivo " + word + " " + port +
                   " --port=" + word + "\n  kivo " + word + " " + port + " --port=35000\n\n  # Find more information at: " +
                   docsPage(word + "/");
  } else {
    cmd->use = "tcp [port] [flags]";
    cmd->short_help = "Start a TCP tunnel";
    cmd->example =
        "  kivo tcp 5432\n  kivo tcp 5432 --location=nl\n  kivo tcp 10.0.0.1:5432\n  kivo tcp 5432 --port=postgres\n"
        "  kivo tcp 5432 --port=35000\n  kivo tcp unix:///var/run/docker.sock\n\n  # Find more information at: " +
        docsPage("tcp/");
  }
  auto& f = cmd->PersistentFlags();
  f.String(&opts->tunnelToken, "token", "", "Your " + std::string(kServiceDomain) + " authentication token")
      .Env("KIVO_TOKEN");
  f.String(&opts->tunnelLocation, "location", settings().default_location, settings().location_usage)
      .Short("l")
      .Env("KIVO_LOCATION");
  f.StringArray(&opts->cidrAllowList, "cidr-allow", {}, "Reject connections that do not match the given CIDRs")
      .Env("KIVO_CIDR_ALLOW");
  f.StringArray(&opts->cidrDenyList, "cidr-deny", {}, "Reject connections that match the given CIDRs")
      .Env("KIVO_CIDR_DENY");
  f.String(&opts->port, "port", "", "Port for incoming connections").Short("p").Env("KIVO_TCP_PORT");
  f.Bool(&opts->qrCode, "qr", false, "Generate and show QR code").Env("KIVO_QR_CODE");
  // The flags decide what the shared run does. Plain tcp has no --inspect, so inspectEnabled keeps
  // its false and no inspector is started; a database command has no --proxy-protocol, so that
  // text stays empty.
  if (database) {
    f.Bool(&opts->inspectEnabled, "inspect", true, "Enable/disable http introspection").Env("KIVO_INSPECT");
  } else {
    f.String(&opts->proxyProtocol, "proxy-protocol", "", "Version of PROXY Protocol (1 or 2)")
        .Env("KIVO_PROXY_PROTOCOL");
  }
  f.Bool(&opts->pprof, "pprof", false, "Turn on pprof profiling").MarkHidden();
  if (!database) f.Bool(&opts->fsUI, "fs-ui", false, "Serve UI from filesystem").MarkHidden();
  f.String(&opts->service, "service", "", "Service name").MarkHidden();
  f.String(&opts->name, "name", "", "Tunnel name").Env("KIVO_TUNNEL_NAME").MarkHidden();
  cmd->run = [opts, word](cli::Command& c, const cli::Args& args) { return tcpEntry(c, args, *opts, word); };
  return cmd;
}

std::unique_ptr<cli::Command> tcpCommand() { return tcpFamilyCommand("tcp"); }

}  // namespace kivo::cmd
