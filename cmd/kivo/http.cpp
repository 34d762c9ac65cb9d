// `kivo http`: publishes a local HTTP application, directory or WebDAV share. Visitors' requests
// reach a local server on 127.0.0.1 that runs the middleware chain in front of the root handler;
// the tunnel client forwards the node's connections to that server.
#include "cmd/kivo/http.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/inspector.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "cmd/kivo/tui.hpp"
#include "cmd/kivo/tunnel_run.hpp"
#include "lib/http/server.hpp"
#include "lib/http/url.hpp"
#include "lib/log/log.hpp"
#include "pkg/analytics/analytics.hpp"
#include "pkg/api/client.hpp"
#include "pkg/build/build.hpp"
#include "pkg/client/config.hpp"
#include "pkg/client/handler/handler.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/httputil/history.hpp"
#include "pkg/kivoproxy/template.hpp"
#include "pkg/profiler/profiler.hpp"
#include "pkg/service/service.hpp"
#include "pkg/urlext/urlext.hpp"

namespace kivo::cmd {

// The rule count is a separate argument because it comes from the merged configuration, which the
// option record does not hold.
std::vector<tui::Setting> tuiSettings(const httpCommandOptions& opts, std::size_t rules) {
  auto count = [](std::size_t n) { return static_cast<long long>(n); };
  std::vector<std::string> access{countPart("key auth", count(opts.keyAuthList.size())),
                                  countPart("basic auth", count(opts.basicAuthList.size()))};
  // cidrParts returns several parts at once, so they are moved in one by one to keep their place
  // between the auth and User-Agent parts.
  for (auto& p : cidrParts(opts.cidrAllowList, opts.cidrDenyList)) access.push_back(std::move(p));
  access.push_back(countPart("ua allow", count(opts.uaAllowList.size())));
  access.push_back(countPart("ua deny", count(opts.uaDenyList.size())));
  access.push_back(textPart("webhook ", opts.verifyWebhookProvider));
  access.push_back(countPart("policy rules", count(rules)));

  // An entry with nothing to show is an empty string: a rate limit of 20 gives "rate limit 20/s",
  // while 0 gives "". The capture key appears only as a flag, so its value never reaches the
  // screen.
  std::vector<std::string> options{
      opts.rateLimitValue > 0 ? "rate limit " + std::to_string(opts.rateLimitValue) + "/s" : std::string(),
      flagPart("https redirect", opts.httpsRedirect),
      flagPart("cors", opts.cors),
      countPart("request headers", count(opts.requestHeader.size())),
      countPart("response headers", count(opts.responseHeader.size())),
      textPart("file server ", opts.fileServerDir),
      textPart("spa ", opts.fileServerSpaDir),
      textPart("webdav ", opts.webdavDir),
      flagPart("capture reports", !opts.captureKey.empty()),
  };
  // Starts from the lines the record already carries, then adds Access and Options in that order.
  auto lines = addSetting(opts.tuiExtraSettings, "Access", access);
  return addSetting(std::move(lines), "Options", options);
}

// An empty service_url also covers the case where the service's settings could not be fetched,
// since the caller then passes an empty string.
std::string captureScriptAddress(const std::string& service_url, const std::string& configured) {
  return service_url.empty() ? configured : service_url;
}

// The order of the tests is the precedence. With webdavDir "./a" and fileServerDir "./b" the
// result is "webdav"; a protocolHandler already in the record beats both.
std::string httpProtocolHandler(const httpCommandOptions& opts) {
  if (!opts.protocolHandler.empty()) return opts.protocolHandler;
  if (!opts.webdavDir.empty()) return "webdav";
  if (!opts.fileServerDir.empty() || !opts.fileServerSpaDir.empty()) return "file-server";
  return "";
}

namespace {

// "stat <path>: no such file or directory", as file-system errors read elsewhere.
std::string statError(const std::string& path, int err) {
  std::string text = std::generic_category().message(err);
  // Turns "No such file" into "no such file". The cast to unsigned char is needed because tolower
  // is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "stat " + path + ": " + text;
}

// Tests presence, not content: a variable that is set to an empty string still counts as existing.
bool envExists(const char* name) { return std::getenv(name) != nullptr; }

using StoreHolder = std::atomic<std::shared_ptr<httputil::RequestHistoryInterface>>;

// Runs one tunnel from configuration to shutdown and blocks in runTunnelLoop. The setup order
// matters: the shared cells come before the UI that reads them, the middleware chain before the
// local server, and that server before the first attempt, which needs its address. Results are
// dereferenced right after their log::Fatal check, so the code relies on Fatal not returning.
void httpCommandRun(httpCommandOptions& opts, const std::string& targetText, const http::URL& target) {
  // Token and configuration.
  opts.tunnelToken = ReadSecretFromConfig("token", opts.tunnelToken);
  if (opts.tunnelToken.empty()) log::Fatal("Kivo token must be specified");
  auto loaded = client::LoadConfigFromFile(flagValues().config_path);
  if (!loaded) log::Fatal("Failed to load configuration: {}", loaded.error().text());
  client::Config cfg = std::move(*loaded);

  // Policy: from the address, else from the file (a named file must exist).
  client::Config policy;
  // A policy address replaces the policy file entirely. httpEntry has already refused the pair
  // when the file was named explicitly, so what is skipped here is just the default file name.
  if (!opts.policyURL.empty()) {
    auto p = client::LoadConfigFromURL(std::stop_token{}, opts.policyURL);
    if (!p) log::Fatal("Failed to load policy from URL: {}", p.error().text());
    policy = std::move(*p);
  } else {
    // Only a file the user named is checked for existence. For the default .kivo.yml the check is
    // skipped and the loader alone decides what a missing file means.
    if (opts.policyFileSet) {
      struct stat st{};
      if (::stat(opts.policyFile.c_str(), &st) != 0) log::Fatal("Failed to load policy: {}", statError(opts.policyFile, errno));
    }
    auto p = client::LoadConfigFromFile(opts.policyFile);
    if (!p) log::Fatal("Failed to load policy from {}: {}", opts.policyFile, p.error().text());
    policy = std::move(*p);
  }
  cfg.Merge(policy);
  // The defaults follow the merge, so they fill a limit only if it is still zero once both
  // configurations are in.
  if (cfg.InspectSizeLimit == 0) cfg.InspectSizeLimit = 2048;
  if (cfg.InspectBytesLimit == 0) cfg.InspectBytesLimit = httputil::kDefaultBodyBytes;

  // These three cells are created empty, before the UI, because its callbacks capture them now
  // while the store and the client they will hold do not exist yet.
  auto stop = std::make_shared<StopQueue>();
  auto storeHolder = std::make_shared<StoreHolder>();
  auto current = std::make_shared<CurrentClient>();

  tui::Config uiCfg;
  uiCfg.Mode = tui::ModeRequests;
  uiCfg.Title = opts.tuiTitle.empty() ? "kivo http" : opts.tuiTitle;
  uiCfg.Capturing = opts.inspectEnabled;
  // Finds nothing until the store is published below, and for the whole run when inspection is
  // off, because no store is created then.
  uiCfg.Lookup = [storeHolder](const std::string& id) -> tui::EntryRef {
    auto store = storeHolder->load();
    return store ? store->Get(id) : nullptr;
  };
  // Looks up the client at the moment of the replay, so after a reconnect the request goes by the
  // new client's status. Before the first attempt there is no client and the address passed on is
  // empty.
  uiCfg.Replay = [current](tui::EntryRef entry) -> Status {
    if (!entry) return Fail("no request to replay");
    auto c = current->load();
    return tuiReplay(c ? c->GetStatus().second : std::string(), *entry);
  };
  uiCfg.QRCode = tuiQRCode;
  uiCfg.AutoQR = opts.qrCode;
  // The result may be null. The code below tests ui wherever the terminal UI and plain logging
  // differ.
  auto ui = startTUI(opts.service, stop, current, std::move(uiCfg));
  tui::RestoreOnPanic restore(ui);

  log::Info("Welcome to Kivo");
  // The thread is detached, so it gets its own copy of the flag rather than a reference to opts.
  std::thread([pprof = opts.pprof] { profiler::CheckAndStart(pprof); }).detach();

  const std::string handlerName = httpProtocolHandler(opts);
  auto tunnelSettings = std::make_shared<SharedTunnelSettings>();
  // A first snapshot, so that the inspector has something to read before a tunnel exists.
  // Configuration starts as an empty object and is replaced on each attempt by the settings of the
  // finished chain.
  tunnelSettings->Update([&](core::TunnelSettings& s) {
    s.KivoAddress = settings().api_addr;
    s.TunnelLocation = opts.tunnelLocation;
    s.TunnelProtocol = "http";
    s.TunnelProtocolHandler = handlerName;
    s.Configuration = json::Json::object();
    s.ClientVersion = std::string(build::Version());
  });

  auto api = api::Client::New(settings().api_addr, {api::WithUserToken(opts.tunnelToken), api::WithRetry(),
                                                    api::WithTimeout(std::chrono::seconds(30))});
  if (!api) log::Fatal("{}", api.error().text());
  std::shared_ptr<const api::ClientSettings> cliSettings;
  // Failing here is not fatal. cliSettings stays null and the capture script address falls back to
  // the configured one.
  if (auto s = (*api)->InternalCli.GetSettings(); s) {
    cliSettings = std::make_shared<api::ClientSettings>(std::move(*s));
  } else {
    log::Debug("Failed to get internal settings: {}", s.error().text());
  }

  // Inspector and capture store. The flag outlives the run: the inspector task ends with the process.
  static std::atomic<bool> inspectorRunning{false};
  std::string inspectAddr;
  std::shared_ptr<httputil::RequestHistoryInterface> store;
  if (opts.inspectEnabled) {
    // Raised before the address search and lowered again if that fails. firstAttempt reads the
    // flag to decide whether to announce the web interface.
    inspectorRunning = true;
    if (auto addr = findAvailableInspectAddr(cfg.InspectAddr); addr) {
      inspectAddr = *addr;
    } else {
      inspectorRunning = false;
      log::Error("Failed to find address for Web Interface");
    }
    // Created even when no address was found, because the terminal UI looks up requests in the
    // same store.
    store = httputil::NewRequestHistoryWithSize(cfg.InspectSizeLimit, cfg.InspectBytesLimit);
    storeHolder->store(store);
    // The thread is detached and may outlast this frame, so everything local is captured by value
    // or shared pointer. inspectorRunning is static and needs no capture.
    std::thread([cliSettings, tunnelSettings, store, current, fsUI = opts.fsUI, inspectAddr] {
      runHTTPInspector(inspectorRunning, cliSettings, tunnelSettings, store, current, fsUI, inspectAddr);
    }).detach();
  }

  const std::string captureScript =
      captureScriptAddress(cliSettings ? cliSettings->CaptureScriptURL : std::string(), settings().capture_script_url);
  auto page = kivoproxy::loadTemplate("502.html");
  auto root = handler::Root(opts.webdavDir, opts.fileServerDir, opts.fileServerSpaDir, target, page, opts.tlsSkipVerify,
                            captureScript, opts.captureKey, targetText);
  middleware::RequestObserver observer;
  // With a UI the requests go to its list, otherwise each becomes a log line. BuildChain passes
  // the observer only to the history link, so with inspection off neither happens.
  if (ui) {
    observer = ui->OnRequestFunc();
  } else {
    observer = logRequest;
  }
  auto built = opts.BuildChain(cfg, store, observer);
  if (!built) log::Fatal("Failed to build: {}", built.error().text());
  // The links are constructed here, when Then supplies the root handler they wrap. Bad option
  // values, such as those a filter link rejects, therefore surface at this step and not in
  // BuildChain.
  auto wrapped = built->Chain.Then(root.handler);
  if (!wrapped) log::Fatal("Failed to build: {}", wrapped.error().text());
  // Has to follow Then: most links record their settings while they are being constructed, so an
  // earlier call would miss them.
  const json::Json chainSettings = built->Settings->ToJson();

  if (opts.qrCode) analytics::AddFlag("qr", true);
  // Sent after BuildChain, which adds a flag for many of the options in use. A flag added below
  // this line would come too late for this call.
  analytics::SendAsync();

  auto server = std::make_unique<http::Server>(*wrapped);
  if (auto st = server->Listen("127.0.0.1:0"); !st) log::Fatal("Failed to start local proxy: {}", st.error().text());
  server->Start();
  const std::string localAddr = server->Addr();

  // Skipped when running as a service, where the stop request arrives through serviceStopCh
  // instead.
  if (opts.service.empty()) notifyStop(stop, ui);

  // Computed once, since the configuration does not change between attempts; each attempt
  // publishes the same text.
  const std::string fileConfiguration = cfg.PublicFormat().String();
  const std::size_t rules = cfg.Rules.size();
  std::shared_ptr<client::Client> last;

  // The callbacks below capture locals by reference. That holds because runTunnelLoop is the last
  // statement, so the locals are still alive while it runs.
  TunnelRun run;
  run.stop = stop;
  run.serviceStop = opts.serviceStopCh;
  run.serviceStopped = opts.serviceStoppedCh;
  run.ui = ui;
  // Builds a fresh client for each attempt while the local server stays up, so localAddr and the
  // chain are the same every time.
  run.newAttempt = [&]() -> std::unique_ptr<TunnelAttempt> {
    client::Options o;
    o.ServerCli = api->get();
    o.KivoToken = opts.tunnelToken;
    // Two different addresses: connections are forwarded to the local server with the middleware,
    // while the address announced is that of the root handler's target.
    o.LocalAddress = localAddr;
    o.AnnounceAddress = root.address;
    o.Location = opts.tunnelLocation;
    o.Protocol = "http";
    o.ProtocolHandler = handlerName;
    o.Subdomain = opts.subdomain;
    o.Domain = opts.domain;
    // With a UI the code is shown through AutoQR and tuiQRCode, so the client makes one only
    // without it.
    o.GenerateQRCode = opts.qrCode && !ui;
    auto c = newTunnelClient(std::move(o));
    if (!c) log::Fatal("{}", c.error().text());
    // `last` serves firstAttempt, while `current` makes the same client visible to the replay
    // callback and the inspector thread.
    last = *c;
    current->store(last);
    tunnelSettings->Update([&](core::TunnelSettings& s) {
      s.FileConfiguration = fileConfiguration;
      s.Configuration = chainSettings;
      s.LocalAddress = root.address;
    });
    return clientAttempt(last);
  };
  // Dereferences `last`, so it may run only after newAttempt has succeeded once.
  run.firstAttempt = [&] {
    printUpdateNotice(last->IsUpdateAvailable());
    log::Info("Account: {}", last->GetAccount());
    const bool inspecting = opts.inspectEnabled && inspectorRunning.load();
    if (inspecting) log::Info("Web Interface: http://{}", inspectAddr);
    if (ui) {
      ui->SetInfo(tuiInfo(*last, root.address, inspecting ? inspectAddr : std::string()));
      ui->SetSettings(tuiSettings(opts, rules));
    }
  };
  // Gives open requests up to five seconds to finish. The result is dropped, since the run is
  // ending anyway.
  run.stopLocal = [&server] { (void)server->Shutdown(std::chrono::seconds(5)); };
  runTunnelLoop(run);
}

// Checks the options, then runs the tunnel directly or under the service runner. Only failures
// return to the caller; a completed run ends the process at the bottom.
Status httpEntry(cli::Command& cmd, const cli::Args& args, httpCommandOptions& opts) {
  SetupLogger(log::Fields{{"name", opts.name}});
  const std::string targetText = args.empty() ? settings().default_port : args.front();
  // A directory option can stand in for the port, so an empty target is an error only when none of
  // the three is given. An argument takes precedence over default_port.
  if (targetText.empty() && opts.fileServerDir.empty() && opts.fileServerSpaDir.empty() && opts.webdavDir.empty()) {
    return Fail(cmdutil::UsageErrorf(cmd, "Port must be specified"));
  }
  // The environment is checked as well as the command line, so a file named by either has to exist
  // and conflicts with --policy-url. The default name alone does neither.
  opts.policyFileSet = envExists("KIVO_POLICY_FILE") || cmd.FlagChanged("policy-file");
  if (opts.policyFileSet && !opts.policyURL.empty()) {
    return Fail("--policy-file and --policy-url cannot be used together");
  }
  auto target = urlext::ParseHttpAddr(targetText);
  if (!target) log::Fatal("Failed to parse local address: {}", target.error().text());
  if (target->scheme == "unix") {
    // Only a warning: the socket may appear before the first request.
    struct stat st{};
    if (::stat(target->path.c_str(), &st) != 0) {
      log::Warn("Unix socket is not accessible: {}", statError(target->path, errno));
    } else if (!S_ISSOCK(st.st_mode)) {
      log::Warn("{} is not a unix socket", target->path);
    }
    // Recorded even after one of the warnings above, and in time for the SendAsync call in
    // httpCommandRun.
    analytics::AddFlag("unix-socket", true);
  }
  const std::string targetURL = target->String();
  if (opts.service.empty()) {
    httpCommandRun(opts, targetURL, *target);
  } else {
    // Both are stored in opts before the runner is created, because the runner and the tunnel loop
    // must share the same pair for a stop request to get through.
    opts.serviceStopCh = std::make_shared<service::StopRequest>();
    opts.serviceStoppedCh = std::make_shared<service::Stopped>();
    // The callback borrows opts, targetURL and target from this frame, which stays in place while
    // Run is executing.
    auto runner = service::New(
        opts.service, {"http"},
        [&opts, &targetURL, &target]() -> Status {
          httpCommandRun(opts, targetURL, *target);
          return Ok();
        },
        opts.serviceStopCh, opts.serviceStoppedCh);
    if (!runner) return Fail(runner.error());
    if (auto st = (*runner)->Run(); !st) return st;
  }
  // The inspector and the tunnel's I/O threads are still parked: end here rather than through
  // static teardown, which would race them.
  std::cout.flush();
  log::Exit(0);
}

}  // namespace

std::unique_ptr<cli::Command> httpCommand() {
  // Every flag bound to a field below holds a raw pointer into this record; the run lambda's
  // shared_ptr keeps it alive as long as the command can run.
  auto opts = std::make_shared<httpCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "http [port] [flags]";
  cmd->short_help = "Start an HTTP tunnel";
  cmd->group_id = "tunnels";
  cmd->example =
      "  kivo http 8080\n"
      "  kivo http 8080 --location=nl\n"
      "  kivo http 10.0.0.1:8080\n"
      "  kivo http https://localhost:443\n"
      "  kivo http unix:///var/run/docker.sock\n"
      "  kivo http 8080 --subdomain=billing\n"
      "  kivo http 8080 --domain=example.com\n"
      "  kivo http 8080 --response-header=\"env:test\"\n"
      "  kivo http 8080 --basic-auth=\"user:password\"\n"
      "  kivo http 8080 --key-auth=\"secret-key\"\n"
      "  kivo http --file-server ./\n"
      "  kivo http --webdav ./\n"
      "\n"
      "  # Find more information at: " +
      docsPage("guides/http-tunnels/");

  auto& f = cmd->PersistentFlags();
  f.String(&opts->tunnelToken, "token", "", "Your " + std::string(kServiceDomain) + " authentication token")
      .Env("KIVO_TOKEN");
  // The default is read from settings() while the command is being built, so the settings must be
  // in place before httpCommand is called.
  f.String(&opts->tunnelLocation, "location", settings().default_location, settings().location_usage)
      .Short("l")
      .Env("KIVO_LOCATION");
  f.StringArray(&opts->keyAuthList, "key-auth", {}, "Add key authentication passed in X-Token header")
      .Env("KIVO_KEY_AUTH");
  f.StringArray(&opts->basicAuthList, "basic-auth", {}, "Add basic authentication (e.g. user:pass)")
      .Env("KIVO_BASIC_AUTH");
  f.StringArray(&opts->cidrAllowList, "cidr-allow", {}, "Reject connections that do not match the given CIDRs")
      .Env("KIVO_CIDR_ALLOW");
  f.StringArray(&opts->cidrDenyList, "cidr-deny", {}, "Reject connections that match the given CIDRs")
      .Env("KIVO_CIDR_DENY");
  f.StringArray(&opts->requestHeader, "request-header", {},
                "Request header (key:value) to override (e.g. host:example.com)")
      .Env("KIVO_REQUEST_HEADER");
  f.StringArray(&opts->responseHeader, "response-header", {},
                "Response header (key:value) to override (e.g. role:admin)")
      .Env("KIVO_RESPONSE_HEADER");
  f.String(&opts->fileServerDir, "file-server", "", "Path to directory that you want to serve")
      .Short("f")
      .Env("KIVO_FILE_SERVER");
  f.String(&opts->fileServerSpaDir, "file-server-spa", "",
           "Path to directory with Single Page Application that you want to serve")
      .Short("F")
      .Env("KIVO_FILE_SERVER_SPA");
  f.String(&opts->verifyWebhookProvider, "verify-webhook", "",
           "Validate webhooks are signed by this provider (e.g. gitlab)")
      .Env("KIVO_VERIFY_WEBHOOK");
  f.String(&opts->verifyWebhookSecret, "verify-webhook-secret", "", "Secret used by provider to sign webhooks, if any")
      .Env("KIVO_VERIFY_WEBHOOK_SECRET");
  // The flag layer reads plain ints; the entry copies the value into the record.
  auto rateLimit = std::make_shared<int>(0);
  f.Int(rateLimit.get(), "rate-limit", 0, "Limit the amount of requests to your backend (e.g. 20 for 20 requests/sec)")
      .Env("KIVO_RATE_LIMIT");
  // Turning this off removes more than the web interface: the history link goes too, and with it
  // the per-request log lines and the UI's request list.
  f.Bool(&opts->inspectEnabled, "inspect", true, "Enable/disable http introspection").Env("KIVO_INSPECT");
  f.String(&opts->subdomain, "subdomain", "", "Temporary subdomain (default: random temporary subdomain)")
      .Short("s")
      .Env("KIVO_SUBDOMAIN");
  f.String(&opts->domain, "domain", "", "Host tunnel on a custom domain").Short("d").Env("KIVO_DOMAIN");
  f.Bool(&opts->tlsSkipVerify, "tls-skip-verify", false, "Ignore TLS verification").Env("KIVO_TLS_SKIP_VERIFY");
  f.Bool(&opts->httpsRedirect, "https-redirect", false, "Redirect http requests to https").Env("KIVO_HTTPS_REDIRECT");
  f.Bool(&opts->cors, "cors", false, "Enable CORS and handle OPTIONS requests").Env("KIVO_CORS");
  f.String(&opts->webdavDir, "webdav", "", "Path to directory that you want to serve").Env("KIVO_WEBDAV");
  f.StringArray(&opts->uaAllowList, "ua-allow", {}, "Reject requests that do not match to given User-Agent filters")
      .Env("KIVO_UA_ALLOW");
  f.StringArray(&opts->uaDenyList, "ua-deny", {}, "Reject requests that match to given User-Agent filters")
      .Env("KIVO_UA_DENY");
  f.Bool(&opts->qrCode, "qr", false, "Generate and show QR code").Env("KIVO_QR_CODE");
  // The default name does not count as naming a file, so a missing .kivo.yml skips the existence
  // check that an explicit path gets.
  f.String(&opts->policyFile, "policy-file", ".kivo.yml", "Path to policy file").Env("KIVO_POLICY_FILE");
  f.String(&opts->policyURL, "policy-url", "", "URL to policy file in YAML or JSON (https only)")
      .Env("KIVO_POLICY_URL");
  f.String(&opts->captureKey, "capture-key", "", "Capture Key for reports").Env("KIVO_CAPTURE_KEY");
  f.Bool(&opts->pprof, "pprof", false, "Turn on pprof profiling").MarkHidden();
  f.Bool(&opts->fsUI, "fs-ui", false, "Serve UI from filesystem").MarkHidden();
  f.String(&opts->service, "service", "", "Service name").MarkHidden();
  f.String(&opts->name, "name", "", "Tunnel name").Env("KIVO_TUNNEL_NAME").MarkHidden();

  cmd->run = [opts, rateLimit](cli::Command& c, const cli::Args& args) {
    // Must come before httpEntry, because BuildChain and tuiSettings read rateLimitValue and not
    // the flag's own int.
    opts->rateLimitValue = *rateLimit;
    return httpEntry(c, args, *opts);
  };
  return cmd;
}

}  // namespace kivo::cmd
