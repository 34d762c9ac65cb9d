// `kivo app NAME`: a local upstream behind a protected App of the service. A reverse proxy on
// 127.0.0.1 (random port) sits in front of the upstream and the tunnel forwards to it; with
// --hello-world the upstream is the built-in test page.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "cmd/kivo/tui.hpp"
#include "cmd/kivo/tunnel_run.hpp"
#include "lib/http/server.hpp"
#include "lib/http/url.hpp"
#include "lib/log/log.hpp"
#include "lib/text/quote.hpp"
#include "pkg/analytics/analytics.hpp"
#include "pkg/api/client.hpp"
#include "pkg/cliapphello/cliapphello.hpp"
#include "pkg/client/handler/handler.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/kivoproxy/template.hpp"
#include "pkg/profiler/profiler.hpp"
#include "pkg/service/service.hpp"

namespace kivo::cmd {

namespace {

// Runs a tunnel for a named App: a local reverse proxy is started in front of the upstream, and
// each tunnel attempt forwards to that proxy. appEntry checks the arguments and calls
// appCommandRun either directly or through a service runner. appCommandRun prepares the token,
// upstream, API client and proxy in that order, then hands a TunnelRun with callbacks to
// runTunnelAttempts. The callbacks borrow its local variables, so these must outlive the run.
// Setup errors in appCommandRun are fatal, while argument errors in appEntry come back as a
// Status.
struct appCommandOptions {
  std::string tunnelToken;
  std::string upstreamURL;
  bool helloWorld = false;
  bool pprof = false;
  bool tlsSkipVerify = false;
  std::string service;
  std::string name;
  std::shared_ptr<service::StopRequest> serviceStopCh;
  std::shared_ptr<service::Stopped> serviceStoppedCh;
};

// One attempt's client with the Options it keeps a reference to.
// The 502 page without the upstream's error text: App visitors are outsiders and get the generic
// page only.
std::shared_ptr<const kivoproxy::Template> genericBadGatewayPage() {
  auto page = kivoproxy::ReadStaticFile("502.html");
  if (!page) log::Fatal("Failed to read template file: {}", page.error().text());
  std::string text(*page);
  // Each phrase is erased until find no longer meets it, so repeated occurrences go too; erasing
  // shortens the text, which ends the loop. The cut must come before Parse, while the `.Error`
  // placeholder is still plain text. A changed wording in 502.html has to be matched here, since a
  // phrase that is not found is left in the page.
  for (std::string_view cut : {std::string_view(" Текст ошибки:<br><br>"), std::string_view("{{ .Error }}")}) {
    for (auto at = text.find(cut); at != std::string::npos; at = text.find(cut)) text.erase(at, cut.size());
  }
  auto tmpl = kivoproxy::Template::Parse("502.html", text);
  if (!tmpl) log::Fatal("Failed to parse template: {}", tmpl.error().text());
  return *tmpl;
}

// The client refers to `options`, so both live in one object. Members are destroyed in reverse
// order, which ends the client before its options; keep `options` declared first.
struct appAttempt {
  client::Options options;
  std::unique_ptr<client::Client> client;
};

void appCommandRun(appCommandOptions& opts, const std::string& name) {
  opts.tunnelToken = ReadSecretFromConfig("token", opts.tunnelToken);
  if (opts.tunnelToken.empty()) log::Fatal("Kivo token must be specified");
  log::Info("Welcome to Kivo");
  // The flag is captured by value because the detached thread may outlive this call and must not
  // touch `opts`.
  std::thread([pprof = opts.pprof] { profiler::CheckAndStart(pprof); }).detach();

  std::shared_ptr<cliapphello::Server> hello;
  if (opts.helloWorld) {
    auto h = cliapphello::Server::New(name);
    if (!h) log::Fatal("Failed to init hello-world server: {}", h.error().text());
    hello = std::move(*h);
    auto addr = hello->ListenAndServe();
    if (!addr) log::Fatal("Failed to start hello-world server: {}", addr.error().text());
    // Replaces the default --url value, so from here on the test upstream goes through the same
    // parsing and proxying as a real one. ListenAndServe has to come first, as it supplies the
    // address.
    opts.upstreamURL = "http://" + *addr;
    log::Info("Hello-world test upstream started at {}", opts.upstreamURL);
    // A fatal end still closes the test upstream's listener first.
    log::DeferExitHandler([hello] { hello->Stop(); });
    analytics::AddFlag("hello-world", true);
  }

  auto upstream = http::ParseURL(opts.upstreamURL);
  if (!upstream) log::Fatal("Failed to parse upstream URL {}: {}", text::Quote(opts.upstreamURL), upstream.error().text());
  // A URL can parse and still lack a host. The host is needed below, both as the proxy's target
  // and as the announced address.
  if (upstream->host.empty()) log::Fatal("Upstream URL must include host: {}", text::Quote(opts.upstreamURL));

  auto api = api::Client::New(settings().api_addr, {api::WithUserToken(opts.tunnelToken), api::WithRetry(),
                                                    api::WithTimeout(std::chrono::seconds(30))});
  if (!api) log::Fatal("{}", api.error().text());
  analytics::SendAsync();

  // Visitors get the generic 502 page for any upstream failure, never the upstream's error text.
  const std::string announce = upstream->host;
  auto served = handler::Root("", "", "", *upstream, genericBadGatewayPage(), opts.tlsSkipVerify, "", "",
                              announce);
  auto proxy = std::make_shared<http::Server>(served.handler);
  // Port 0 lets the kernel pick a free port, so Addr() is read only after Listen has succeeded.
  // That address becomes LocalAddress of each attempt, while AnnounceAddress keeps the upstream's
  // host.
  if (auto st = proxy->Listen("127.0.0.1:0"); !st) log::Fatal("Failed to start local proxy: {}", st.error().text());
  const std::string localAddr = proxy->Addr();
  proxy->Start();

  auto stop = std::make_shared<StopQueue>();
  // With a service name notifyStop is not called; the service stop objects created in appEntry are
  // passed to the runner instead. Without one they are null.
  if (opts.service.empty()) notifyStop(stop, nullptr);

  std::shared_ptr<client::Client> current;
  TunnelRun run;
  run.stop = stop;
  run.serviceStop = opts.serviceStopCh;
  run.serviceStopped = opts.serviceStoppedCh;
  // Each call builds fresh options and a fresh client, but shares the API client and the proxy,
  // which stay up between attempts. A client that cannot be created ends the process instead of
  // counting as a failed attempt.
  run.newAttempt = [&]() -> std::unique_ptr<TunnelAttempt> {
    auto a = std::make_shared<appAttempt>();
    a->options.ServerCli = api->get();
    a->options.KivoToken = opts.tunnelToken;
    a->options.LocalAddress = localAddr;
    a->options.AnnounceAddress = announce;
    a->options.Protocol = "http";
    a->options.AppName = name;
    auto c = client::NewClient(a->options);
    if (!c) log::Fatal("{}", c.error().text());
    a->client = std::move(*c);
    // An aliasing shared_ptr: it points at the client but owns the whole appAttempt, so the
    // options the client refers to live as long as any copy of `current`.
    current = std::shared_ptr<client::Client>(a, a->client.get());
    return clientAttempt(current);
  };
  // Reads `current`, so newAttempt must have run before this callback; until then the pointer is
  // null.
  run.firstAttempt = [&] {
    printUpdateNotice(current->IsUpdateAvailable());
    log::Info("Account: {}", current->GetAccount());
    log::Info("Protected app: {} \u2192 {}", name, opts.upstreamURL);
  };
  // The hello-world server stops with the proxy, before the stopped report: once the runner has the
  // report it ends the process, and a Stop still running here would race the exit's own Stop.
  run.stopLocal = [proxy, hello] {
    (void)proxy->Shutdown(std::chrono::seconds(5));
    // `hello` is null unless --hello-world was given. Shutdown comes first, so the proxy stops
    // passing requests on before its upstream goes away.
    if (hello) hello->Stop();
  };
  auto final = runTunnelAttempts(run);
  finishTunnelRun(run, final);
}

Status appEntry(cli::Command& cmd, const cli::Args& args, appCommandOptions& opts) {
  SetupLogger(log::Fields{{"name", opts.name}});
  const std::string name = args.at(0);
  if (name.empty()) return Fail(cmdutil::UsageErrorf(cmd, "App name must be specified"));
  // FlagChanged is asked because --url has a non-empty default: the value alone cannot tell
  // whether the user chose it.
  if (opts.helloWorld && cmd.FlagChanged("url")) return Fail("--hello-world and --url are mutually exclusive");
  if (opts.service.empty()) {
    appCommandRun(opts, name);
  } else {
    // Both objects must exist before service::New and before appCommandRun copies them into the
    // TunnelRun, so that the runner and the tunnel share the same pair.
    opts.serviceStopCh = std::make_shared<service::StopRequest>();
    opts.serviceStoppedCh = std::make_shared<service::Stopped>();
    auto runner = service::New(
        opts.service, {"app"},
        [&opts, &name]() -> Status {
          appCommandRun(opts, name);
          return Ok();
        },
        opts.serviceStopCh, opts.serviceStoppedCh);
    if (!runner) return Fail(runner.error());
    if (auto st = (*runner)->Run(); !st) return st;
  }
  // The tunnel's I/O threads may still be parked: end here rather than through static teardown.
  std::cout.flush();
  // No return follows, so this function relies on log::Exit not coming back. A failed runner has
  // already returned its error above.
  log::Exit(0);
}

}  // namespace

std::unique_ptr<cli::Command> appCommand() {
  auto opts = std::make_shared<appCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "app [name]";
  cmd->short_help = "Connect a local upstream to a protected App";
  cmd->example =
      "  kivo app staging\n"
      "  kivo app staging --url=http://localhost:8080\n"
      "  kivo app staging --url=https://localhost:8443 --tls-skip-verify\n"
      "  kivo app staging --hello-world\n"
      "\n"
      "  # Find more information at: " +
      docsPage("apps/");
  cmd->args = cli::ExactArgs(1);
  auto& f = cmd->PersistentFlags();
  f.String(&opts->tunnelToken, "token", "", "Your " + std::string(kServiceDomain) + " authentication token")
      .Env("KIVO_TOKEN");
  f.String(&opts->upstreamURL, "url", "http://localhost:8080",
           "Local upstream URL to forward traffic to (e.g. http://localhost:8080, https://localhost:8443)")
      .Env("KIVO_APP_URL");
  f.Bool(&opts->helloWorld, "hello-world", false,
         "Run a built-in test upstream instead of forwarding to a local service. Useful for verifying "
         "auth-pipeline without setting up a real upstream.");
  f.Bool(&opts->tlsSkipVerify, "tls-skip-verify", false, "Ignore TLS verification on the upstream connection")
      .Env("KIVO_TLS_SKIP_VERIFY");
  f.Bool(&opts->pprof, "pprof", false, "Turn on pprof profiling").MarkHidden();
  f.String(&opts->service, "service", "", "Service name").MarkHidden();
  f.String(&opts->name, "name", "", "Tunnel name").Env("KIVO_TUNNEL_NAME").MarkHidden();
  cmd->run = [opts](cli::Command& c, const cli::Args& args) { return appEntry(c, args, *opts); };
  return cmd;
}

}  // namespace kivo::cmd
