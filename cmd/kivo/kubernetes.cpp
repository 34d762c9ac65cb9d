// `kivo kubernetes` (alias k8s): publishes one cluster's API through an HTTP tunnel behind the
// guarded proxy, and hands out guest access with a downloadable kubeconfig once the tunnel is up.
#include "cmd/kivo/kubernetes.hpp"

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/http_options.hpp"
#include "cmd/kivo/inspector.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "cmd/kivo/tui.hpp"
#include "cmd/kivo/tunnel_run.hpp"
#include "lib/http/server.hpp"
#include "lib/log/log.hpp"
#include "pkg/analytics/analytics.hpp"
#include "pkg/api/client.hpp"
#include "pkg/build/build.hpp"
#include "pkg/client/config.hpp"
#include "pkg/client/middleware/capture.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/httputil/history.hpp"
#include "pkg/kubeproxy/kubeproxy.hpp"
#include "pkg/profiler/profiler.hpp"
#include "pkg/service/service.hpp"

namespace kivo::cmd {

namespace {

// 50 * 1024 * 1024, handed to the capture middleware. It is separate from the store's own limits,
// which come from the configuration.
constexpr int64_t kCaptureLimit = 52428800;

// The separator goes in front of an item once something has been written, so {"a", "b"} gives "a,
// b" and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Issues a guest token, renders a kubeconfig that points at the tunnel's current public address,
// and hands it to the proxy for download. The wait loop calls it again when the address changes,
// so a new address gets a new token and a new document. If issuing or rendering fails it returns
// before the proxy is given anything.
Status announceGuestConfig(client::Client& c, kubeproxy::Proxy& proxy, const kubernetesCommandOptions& opts,
                           const kubeproxy::Context& kube, const std::shared_ptr<tui::TUI>& ui) {
  auto [connected, publicURL] = c.GetStatus();
  (void)connected;
  auto issued = proxy.IssueGuestToken();
  if (!issued) return Fail(issued.error());
  // The flag wins over the namespace of the kubeconfig context, which is used just when the flag
  // is empty.
  std::string ns = opts.namespace_.empty() ? kube.Namespace : opts.namespace_;
  kubeproxy::GuestConfig gc{.Server = publicURL, .Token = issued->Token, .Namespace = ns, .ContextName = "kivo-" + kube.Name};
  auto doc = gc.Render();
  if (!doc) return Fail(doc.error());
  // The document is in place before the link is logged or shown, so a guest who opens the link at
  // once finds it.
  proxy.SetGuestConfig(std::move(*doc));
  std::string download = publicURL + proxy.KubeconfigPath();
  std::vector<std::string> notes = {"Connection instruction:", "1. curl -sfO " + download,
                                    "2. KUBECONFIG=./kubeconfig.yaml kubectl get pods",
                                    downloadLinkLine(proxy.DownloadsLeft())};
  // Uses the expiry of the token just issued rather than the --ttl value, so the row shows a point
  // in time that belongs to this very token.
  auto rows = kubernetesTUISettings(opts, issued->Expiry);
  for (const auto& n : notes) log::Info(n);
  for (const auto& r : rows) log::Info("{}: {}", r.Label, r.Value);
  if (ui) {
    ui->SetNotes(notes);
    ui->SetSettings(rows);
  }
  log::Info("Waiting for client connections...");
  return Ok();
}

// Runs the tunnel on the calling thread from start-up to shut-down and returns after a normal end.
// The order matters: the UI and inspector start before a client exists and read it through shared
// holders, the local server must be listening before the client is told its address, and shut-down
// takes the tunnel down before the server.
void kubernetesCommandRun(kubernetesCommandOptions& opts) {
  // 1-4: token, preset, analytics, time-to-live.
  opts.tunnelToken = ReadSecretFromConfig("token", opts.tunnelToken);
  if (opts.tunnelToken.empty()) log::Fatal("Kivo token must be specified");
  // Merged before the flags are reported and the proxy is configured, so a preset that turns on
  // read-only counts as read-only in both places.
  if (auto st = applyPreset(opts); !st) log::Fatal(st.error().text());
  // Just the fact that a flag is set is passed on, not the account or namespace name behind it.
  if (!opts.serviceAccount.empty()) analytics::AddFlag("service-account", true);
  if (opts.readOnly) analytics::AddFlag("read-only", true);
  if (!opts.namespace_.empty()) analytics::AddFlag("namespace", true);
  if (!opts.preset.empty()) analytics::AddFlag("preset", true);
  analytics::SendAsync();
  // Zero is allowed and means no limit; a value such as -1h is refused here.
  if (opts.accessTTL.count() < 0) log::Fatal("Flag --ttl must not be negative");

  // 5-9: kubeconfig, configuration, API client, client settings.
  auto kc = kubeproxy::LoadKubeConfig(opts.kubeconfig);
  // The result is dereferenced right after this without another check, so the code relies on
  // log::Fatal not returning. The same pattern repeats for the later start-up steps.
  if (!kc) log::Fatal("Failed to read kubeconfig: {}", kc.error().text());
  auto kube = kc->Resolve(opts.contextName);
  if (!kube) log::Fatal("Failed to use kubeconfig: {}", kube.error().text());
  auto cfg = client::LoadConfigFromFile(flagValues().config_path);
  if (!cfg) log::Fatal("Failed to load configuration: {}", cfg.error().text());
  auto api = api::Client::New(settings().api_addr, {api::WithUserToken(opts.tunnelToken), api::WithRetry(),
                                                    api::WithTimeout(std::chrono::seconds(30))});
  if (!api) log::Fatal(api.error().text());
  std::shared_ptr<const api::ClientSettings> cliSettings;
  // A failure here does not end the run: cliSettings stays null and is passed to the inspector
  // that way.
  if (auto s = (*api)->InternalCli.GetSettings(); s) {
    cliSettings = std::make_shared<const api::ClientSettings>(*s);
  } else {
    log::Debug("Failed to get settings: {}", s.error().text());
  }

  // 10: the run's shared state.
  auto tunnelSettings = std::make_shared<SharedTunnelSettings>();
  // LocalAddress is still missing here, as the server has no port yet. It is filled in by a second
  // Update once the client is built, when the inspector may already be reading.
  tunnelSettings->Update([&](core::TunnelSettings& t) {
    t.KivoAddress = settings().api_addr;
    t.TunnelProtocol = "http";
    t.TunnelProtocolHandler = "kubernetes";
    t.TunnelLocation = opts.tunnelLocation;
    t.ClientVersion = std::string(build::Version());
  });
  auto stopQueue = std::make_shared<StopQueue>();
  auto current = std::make_shared<ClientHolder>();
  std::shared_ptr<httputil::RequestHistoryInterface> store;
  // The UI's lookup may run before the store exists: it reads the store through this holder.
  auto storeHolder = std::make_shared<std::atomic<std::shared_ptr<httputil::RequestHistoryInterface>>>();

  // 11: the terminal UI.
  tui::Config uiCfg;
  uiCfg.Mode = tui::ModeRequests;
  uiCfg.Title = "kivo kubernetes";
  uiCfg.Capturing = opts.inspectEnabled;
  // Gives nullptr while the holder is empty, which lasts for the whole run when --inspect is off.
  uiCfg.Lookup = [storeHolder](const std::string& id) -> tui::EntryRef {
    auto s = storeHolder->load();
    return s ? s->Get(id) : nullptr;
  };
  // Before the first client is stored the address stays empty, and tuiReplay gets that empty
  // address.
  uiCfg.Replay = [current](tui::EntryRef e) -> Status {
    std::string address;
    if (auto c = current->load()) address = std::get<1>(c->GetStatus());
    return tuiReplay(address, *e);
  };
  auto ui = startTUI(opts.service, stopQueue, current, uiCfg);
  // Subscribed here rather than once the tunnel runs: a stop during start-up (an exec plugin that
  // hangs) must end the plugin and then the run, as it does later.
  if (opts.service.empty()) notifyStop(stopQueue, ui);
  // The end of the run however it comes: the UI, "Bye" and, under --service, the stopped report.
  auto bye = [&] {
    // The UI is stopped before the last log line, and the stopped report comes last, when nothing
    // else in this function is left to do.
    if (ui) ui->Stop();
    log::Info("Bye");
    if (opts.serviceStoppedCh) opts.serviceStoppedCh->Give();
  };

  // 12-13: profiler, capture store and inspector.
  std::thread([pprof = opts.pprof] { profiler::CheckAndStart(pprof); }).detach();
  std::string inspectAddr;
  bool inspectorStarted = false;
  if (opts.inspectEnabled) {
    // A zero in the configuration counts as not set, so it cannot be used to ask for an empty or
    // an unlimited store.
    if (cfg->InspectSizeLimit == 0) cfg->InspectSizeLimit = 2048;
    if (cfg->InspectBytesLimit == 0) cfg->InspectBytesLimit = httputil::kDefaultBodyBytes;
    store = httputil::NewRequestHistoryWithSize(cfg->InspectSizeLimit, cfg->InspectBytesLimit);
    // From here on the UI's lookup can find captured entries.
    storeHolder->store(store);
    inspectorOptions io;
    io.Addr = cfg->InspectAddr;
    io.RequestHistory = store;
    io.TunnelSettings = tunnelSettings;
    io.CliSettings = cliSettings;
    // The inspector starts before the client is built, so a status request may come first; it then
    // gets a default TunnelStatus.
    io.Status = [current]() -> core::TunnelStatus {
      auto c = current->load();
      if (!c) return {};
      auto [connected, address] = c->GetStatus();
      return {connected, address};
    };
    // The flag decides later whether the address is shown in the UI and logged as the web
    // interface.
    std::tie(inspectAddr, inspectorStarted) = startInspector(io);
  }

  // 14-16: proxy, first upstream credentials, listener.
  kubeproxy::Config pc;
  // The access rules are taken from the options after the preset was merged, so flags and preset
  // arrive here as one set.
  pc.Kube = *kube;
  pc.AccessTTL = opts.accessTTL;
  pc.ServiceAccount = opts.serviceAccount;
  pc.Namespace = opts.namespace_;
  pc.ReadOnly = opts.readOnly;
  pc.DenyDelete = opts.denyDelete;
  pc.DownloadLimit = opts.downloadLimit;
  pc.DeniedSubresources = opts.denySubresources;
  pc.DeniedResources = opts.denyResources;
  pc.AllowedResources = opts.allowResources;
  auto proxy = kubeproxy::Proxy::New(pc);
  if (!proxy) log::Fatal("Failed to start the proxy: {}", proxy.error().text());
  // A stop while the first credentials are fetched cancels the fetch (an exec plugin's group is
  // killed) and ends the run as a stop after start-up does.
  auto ctxSource = std::make_shared<std::stop_source>();
  // The source is shared with the two callbacks below, so it stays alive for as long as either of
  // them holds it.
  std::stop_source& ctx = *ctxSource;
  stopQueue->OnOffer([ctxSource] { ctxSource->request_stop(); });
  if (opts.serviceStopCh) opts.serviceStopCh->OnOffer([ctxSource] { ctxSource->request_stop(); });
  auto started = (*proxy)->Start(ctx.get_token());
  // The callbacks served the credentials fetch alone. Later stops go through the wait loop
  // instead, so that the tunnel and the server are taken down in order.
  stopQueue->OnOffer(nullptr);
  if (opts.serviceStopCh) opts.serviceStopCh->OnOffer(nullptr);
  // Looked at before the result of Start: a fetch ended by the stop would otherwise be reported as
  // a fatal credentials error. Returning is enough, as the server, the tunnel and their threads do
  // not exist yet.
  if (ctx.stop_requested()) {
    if (opts.serviceStopCh && opts.serviceStopCh->Take()) log::Info("Service stopped");
    bye();
    return;
  }
  if (!started) log::Fatal("Failed to obtain cluster credentials: {}", started.error().text());

  // 17-18: the handler and the local server; watches and log streams stay open as long as the guest wants.
  http::Handler handler = (*proxy)->AsHandler();
  // Without a store the proxy handler is used bare, so with --inspect off requests are neither
  // captured nor logged by an observer.
  if (store) {
    middleware::RequestObserver observer;
    if (ui) {
      auto on = ui->OnRequestFunc();
      observer = [on](const httputil::EntryRef& e) { on(e); };
    } else {
      observer = logRequest;
    }
    handler = *middleware::NewRequestHistory(handler, kCaptureLimit, store, observer);
  }
  http::Server server(handler, http::ServerOptions{.read_header_timeout = std::chrono::seconds(10)});
  // Port 0 lets the system pick a free port, so several tunnels can run side by side. Addr() then
  // gives the real one, and the client is built from that.
  if (auto st = server.Listen("127.0.0.1:0"); !st) log::Fatal("Failed to listen on a local address: {}", st.error().text());
  const std::string localAddress = server.Addr();
  WaitEvents events;
  // Set just before server.Close(), so that an error from Serve caused by our own shut-down is not
  // taken for a server failure. The serving thread uses these locals by reference and must be
  // joined before they go away.
  std::atomic<bool> closing{false};
  std::thread serving([&server, &events, &closing] {
    auto st = server.Serve();
    if (!st && !closing) events.ServerError(st.error());
  });

  // 19: what the guests will act as.
  log::Info("Cluster: {} ({})", kube->Name, kube->Server);
  log::Info("Connecting to the cluster as: {}", (*proxy)->Describe());
  if (opts.serviceAccount.empty()) log::Warn("No --service-account given: the guest will act with your own cluster identity");

  // 20-26: the tunnel client.
  client::Options o;
  // A plain pointer: the API client stays owned by this function's local, which must outlive the
  // tunnel.
  o.ServerCli = api->get();
  o.KivoToken = opts.tunnelToken;
  o.LocalAddress = localAddress;
  o.AnnounceAddress = "http://" + localAddress;
  o.Location = opts.tunnelLocation;
  o.Subdomain = opts.subdomain;
  o.Domain = opts.domain;
  o.Protocol = "http";
  o.ProtocolHandler = "kubernetes";
  auto made = client::NewClient(o);
  if (!made) log::Fatal(made.error().text());
  std::shared_ptr<client::Client> tunnel = std::move(*made);
  // Makes the client visible to the inspector's status, to replay and to the UI, which have seen
  // an empty holder until now.
  current->store(tunnel);
  log::Info("Account: {}", tunnel->GetAccount());
  if (ui) ui->SetInfo(tuiInfo(*tunnel, kube->Server, inspectorStarted ? inspectAddr : ""));
  tunnelSettings->Update([&](core::TunnelSettings& t) { t.LocalAddress = "http://" + localAddress; });
  // The tunnel runs on ctx while the loop below waits on the token of events. Waking the loop
  // therefore does not cancel the tunnel; shut-down does that itself, in its own order.
  auto run = tunnel->Run(ctx.get_token());
  if (inspectorStarted) log::Info("Web Interface: http://{}", inspectAddr);
  // A service stop wakes the loop through this callback, while a stop from the terminal goes
  // through the queue that stopWatch polls.
  if (opts.serviceStopCh) opts.serviceStopCh->OnOffer([&events] { events.Wake(); });
  std::atomic<bool> waiting{true};
  // Waits in slices of 200 ms so that it also notices waiting turning false. When the run ends for
  // another reason, joining it takes about one slice at most.
  std::thread stopWatch([&] {
    while (waiting) {
      if (stopQueue->WaitFor(std::chrono::milliseconds(200))) {
        events.Wake();
        return;
      }
    }
  });

  // 27: the wait loop.
  std::optional<Error> remembered;
  // Keeps a reconnect from issuing a second token: Ready with address A announces, Ready with A
  // again is skipped, and Ready with a new address B announces once more.
  std::string lastAnnounced;
  for (;;) {
    // An empty result means the wait ended without an event. The cause is looked up with the
    // server error first, then a service stop; a stop from the terminal matches neither and logs
    // nothing here.
    auto ev = run.Next(events.Token());
    if (!ev) {
      if (auto err = events.TakeServerError()) {
        log::Error(err->text());
      } else if (opts.serviceStopCh && opts.serviceStopCh->Take()) {
        log::Info("Service stopped");
      }
      break;
    }
    if (ev->kind == client::RunSignals::Kind::Ready) {
      auto [connected, address] = tunnel->GetStatus();
      (void)connected;
      if (address == lastAnnounced) continue;
      if (auto st = announceGuestConfig(*tunnel, **proxy, opts, *kube, ui); !st)
        log::Error("Failed to publish the guest kubeconfig: {}", st.error().text());
      lastAnnounced = address;
      continue;
    }
    if (ev->kind == client::RunSignals::Kind::Error) {
      // These two kinds end the process through log::Fatal after shut-down. Other errors are
      // logged at once, and the run then ends the normal way.
      if (client::IsErrTunnelAlreadyActive(ev->error) || client::IsPermanentError(ev->error)) {
        remembered = ev->error;
      } else {
        log::Error(ev->error.text());
      }
    }
    // An event other than Ready ends the loop, whether or not it carried an error.
    break;
  }

  // Shut-down.
  waiting = false;
  // Returns because waiting was cleared first; otherwise the thread would keep polling until a
  // stop arrived.
  stopWatch.join();
  // The callback holds a reference to the local events, so it must be gone before this function
  // returns.
  if (opts.serviceStopCh) opts.serviceStopCh->OnOffer(nullptr);
  // The tunnel is cancelled, stopped and waited for before the local server closes, so it does not
  // forward guest requests to a port that no longer answers.
  ctx.request_stop();
  tunnel->Stop();
  run.WaitDone();
  closing = true;
  server.Close();
  serving.join();
  if (remembered) {
    // The UI is stopped by hand because log::Fatal ends the run here, before bye.
    if (ui) ui->Stop();
    log::Fatal(remembered->text());
  }
  bye();
}

}  // namespace

// Zero is not the unlimited case here, although --download-limit=0 is: it falls through to the
// count, as 3 does with "The link works 3 times".
std::string downloadLinkLine(int64_t left) {
  if (left < 0) return "The link can be used any number of times, anyone who opens it gets the access";
  if (left == 1) return "The link works once, anyone who opens it gets the access";
  return fmt::format("The link works {} times, anyone who opens it gets the access", left);
}

// Changes the options in place and is meant to run once per start, since a second call would
// append the preset's lists again. An unknown name returns before anything is changed.
Status applyPreset(kubernetesCommandOptions& opts) {
  auto p = kubeproxy::PresetByName(opts.preset);
  if (!p) return Fail(p.error());
  // Joined with OR, so a preset can add a restriction but cannot lift one the user asked for.
  opts.readOnly = opts.readOnly || p->ReadOnly;
  opts.denyDelete = opts.denyDelete || p->DenyDelete;
  // Appended without removing duplicates: a flag entry "exec" and a preset that also lists "exec"
  // leave it in the list twice.
  opts.denySubresources.insert(opts.denySubresources.end(), p->DeniedSubresources.begin(), p->DeniedSubresources.end());
  opts.denyResources.insert(opts.denyResources.end(), p->DeniedResources.begin(), p->DeniedResources.end());
  // Assigned rather than appended, because no flag fills this list and the preset is its one
  // source.
  opts.allowResources = p->AllowedResources;
  return Ok();
}

// Expects options that applyPreset has already merged, as it lists the combined restrictions and
// not where each came from. The last field is true on the two rows that tell of unlimited access:
// the user's own identity and no expiry.
std::vector<tui::Setting> kubernetesTUISettings(const kubernetesCommandOptions& opts, const text::Time& expiry) {
  std::vector<tui::Setting> rows;
  if (!opts.serviceAccount.empty()) {
    rows.push_back({"Identity", "service account " + opts.serviceAccount, false});
  } else {
    rows.push_back({"Identity", "your own cluster identity (no --service-account)", true});
  }
  rows = addSetting(std::move(rows), "Namespace", {opts.namespace_});
  // Collects one phrase per restriction. Read-only with "secrets" and "configmaps" denied gives
  // "read-only" and "deny secrets, configmaps".
  std::vector<std::string> access;
  if (!opts.preset.empty()) access.push_back("preset " + opts.preset);
  if (opts.readOnly) access.push_back("read-only");
  if (opts.denyDelete) access.push_back("no delete");
  if (!opts.allowResources.empty()) access.push_back("only " + joined(opts.allowResources));
  if (!opts.denyResources.empty()) access.push_back("deny " + joined(opts.denyResources));
  if (!opts.denySubresources.empty()) access.push_back("deny subresources " + joined(opts.denySubresources));
  rows = addSetting(std::move(rows), "Access", access);
  if (expiry.IsZero()) {
    rows.push_back({"Expires", "never (no --ttl)", true});
  } else {
    rows.push_back({"Expires", expiry.Local().ClockDMY(), false});
  }
  return rows;
}

// The flags write straight into the fields of opts through pointers, so the record must live as
// long as the command. The run lambda holds a share of it for that reason.
std::unique_ptr<cli::Command> kubernetesCommand() {
  auto opts = std::make_shared<kubernetesCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "kubernetes [flags]";
  cmd->aliases = {"k8s"};
  cmd->group_id = "tunnels";
  cmd->short_help = "Start a Kubernetes API tunnel";
  cmd->example =
      "  kivo kubernetes\n"
      "  kivo kubernetes --context=staging\n"
      "  kivo kubernetes --context=staging --service-account=debug\n"
      "  kivo kubernetes --context=staging --service-account=ops/debug --ttl=4h\n"
      "  kivo kubernetes --context=staging --namespace=shop --read-only\n"
      "  kivo kubernetes --context=staging --preset=view\n"
      "  kivo kubernetes --context=staging --preset=debug --namespace=shop\n"
      "\n"
      "  Find more information at: " +
      docsPage("guides/kubernetes/");
  auto& f = cmd->PersistentFlags();
  f.String(&opts->tunnelToken, "token", "", "Your " + std::string(kServiceDomain) + " authentication token")
      .Env("KIVO_TOKEN");
  // The default comes from settings(), so those must be ready before the command is built.
  f.String(&opts->tunnelLocation, "location", settings().default_location, settings().location_usage)
      .Short("l")
      .Env("KIVO_LOCATION");
  f.String(&opts->subdomain, "subdomain", "", "Temporary subdomain (default: random temporary subdomain)")
      .Short("s")
      .Env("KIVO_SUBDOMAIN");
  f.String(&opts->domain, "domain", "", "Host tunnel on a custom domain").Short("d").Env("KIVO_DOMAIN");
  // An empty default: the reader itself looks at KUBECONFIG, so a list of files gets its own message.
  f.String(&opts->kubeconfig, "kubeconfig", "", "Path to the kubeconfig file");
  f.String(&opts->contextName, "context", "", "Kubeconfig context to expose (default is the current context)")
      .Env("KIVO_K8S_CONTEXT");
  f.String(&opts->serviceAccount, "service-account", "",
           "Limit the guest to the rights of this service account ([namespace/]name)")
      .Env("KIVO_K8S_SERVICE_ACCOUNT");
  f.String(&opts->namespace_, "namespace", "", "Restrict access to a single namespace").Env("KIVO_K8S_NAMESPACE");
  f.Duration(&opts->accessTTL, "ttl", std::chrono::nanoseconds(0),
             "How long the granted access stays valid (0 removes the limit)")
      .Env("KIVO_K8S_TTL");
  f.String(&opts->preset, "preset", "",
           "Access preset that bundles restrictions (view, observer, debug, open); explicit flags add to it")
      .Env("KIVO_K8S_PRESET");
  f.Bool(&opts->readOnly, "read-only", false, "Allow read requests only").Env("KIVO_K8S_READ_ONLY");
  f.Bool(&opts->denyDelete, "no-delete", false, "Deny deleting resources while allowing other writes")
      .Env("KIVO_K8S_NO_DELETE");
  f.StringArray(&opts->denySubresources, "deny-subresource", {},
                "Deny these subresources for the session regardless of RBAC (exec, attach, portforward, log, proxy)")
      .Env("KIVO_K8S_DENY_SUBRESOURCE");
  f.StringArray(&opts->denyResources, "deny-resource", {},
                "Deny these resource kinds for the session regardless of RBAC (secrets, configmaps)")
      .Env("KIVO_K8S_DENY_RESOURCE");
  // The default of 1 makes the link single-use, which matters because opening it is enough to get
  // the access.
  f.Int(&opts->downloadLimit, "download-limit", 1,
        "How many times the guest kubeconfig can be downloaded (0 removes the limit)")
      .Env("KIVO_K8S_DOWNLOAD_LIMIT");
  f.Bool(&opts->inspectEnabled, "inspect", true, "Enable/disable http introspection").Env("KIVO_INSPECT");
  f.Bool(&opts->pprof, "pprof", false, "Turn on pprof profiling").MarkHidden();
  f.String(&opts->service, "service", "", "Service name").MarkHidden();
  f.String(&opts->name, "name", "", "Tunnel name").Env("KIVO_TUNNEL_NAME").MarkHidden();
  cmd->run = [opts](cli::Command&, const cli::Args&) -> Status {
    // Done first, so that log lines from the run carry the tunnel's name.
    SetupLogger(log::Fields{{"name", opts->name}});
    if (opts->service.empty()) {
      kubernetesCommandRun(*opts);
    } else {
      // Created in service mode alone; in a terminal run both stay null, which is why the run
      // tests them before use. They must exist before service::New, as the runner and the run
      // share the same two objects.
      opts->serviceStopCh = std::make_shared<service::StopRequest>();
      opts->serviceStoppedCh = std::make_shared<service::Stopped>();
      auto runner = service::New(
          opts->service, {"kubernetes"},
          [opts]() -> Status {
            kubernetesCommandRun(*opts);
            return Ok();
          },
          opts->serviceStopCh, opts->serviceStoppedCh);
      if (!runner) return Fail(runner.error());
      // A failed service run returns its error to the caller, so the exit with code 0 below is
      // reached after success alone.
      if (auto st = (*runner)->Run(); !st) return st;
    }
    // Streams may still be open and the tunnel's I/O threads are parked: end here rather than
    // through static teardown, which would race them.
    std::cout.flush();
    // Ends the process, which is why no Status is returned after it.
    log::Exit(0);
  };
  return cmd;
}

}  // namespace kivo::cmd
