// Test-only driver: what the http command will wire up, behind a real tunnel client. It serves
// request capture in front of the root handler (a proxy to --upstream) on a local HTTP server,
// runs the request inspector, and tunnels the local server through the stand-in node. Stdout,
// one line per event:
//   INSPECT <addr> | INSPECT-FAILED <error> | LOCAL <addr> | READY | ERROR <text> | DONE
//   ENTRY <id> <status code>       (the per-request observer, after the store's Write)
// SIGTERM/SIGINT end the run.
//
// The http command's chain options are taken with its flag names (--cors, --cidr-allow X, ...,
// --inspect=false, --policy-file F) and the chain is built and put before the root handler as the
// command does; --no-colors and --log-level set up the logger as the global flags do. The request
// log line is written for every captured request.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/kivo/http_options.hpp"
#include "cmd/kivo/inspector.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/http/server.hpp"
#include "lib/log/log.hpp"
#include "pkg/api/client.hpp"
#include "pkg/client/handler/handler.hpp"
#include "pkg/client/middleware/capture.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/kivoproxy/template.hpp"

using namespace kivo;

namespace {

std::mutex outMu;
void emit(const std::string& line) {
  std::lock_guard g(outMu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string api = "http://127.0.0.1:9", token = "user-token", upstream, inspectAddr, inspectorVersion;
  int64_t ring = 2048;
  bool fsUI = false, noTunnel = false;
  cmd::httpCommandOptions opts;
  cmd::LogSettings logSettings{.level = "debug", .format = "text"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    std::vector<std::string>* list = a == "--cidr-allow"        ? &opts.cidrAllowList
                                     : a == "--cidr-deny"       ? &opts.cidrDenyList
                                     : a == "--ua-allow"        ? &opts.uaAllowList
                                     : a == "--ua-deny"         ? &opts.uaDenyList
                                     : a == "--key-auth"        ? &opts.keyAuthList
                                     : a == "--basic-auth"      ? &opts.basicAuthList
                                     : a == "--request-header"  ? &opts.requestHeader
                                     : a == "--response-header" ? &opts.responseHeader
                                                                : nullptr;
    if (list) list->push_back(val());
    else if (a == "--https-redirect") opts.httpsRedirect = true;
    else if (a == "--cors") opts.cors = true;
    else if (a == "--inspect=false") opts.inspectEnabled = false;
    else if (a == "--rate-limit") opts.rateLimitValue = std::atoll(val().c_str());
    else if (a == "--verify-webhook") opts.verifyWebhookProvider = val();
    else if (a == "--verify-webhook-secret") opts.verifyWebhookSecret = val();
    else if (a == "--policy-file") opts.policyFile = val();
    else if (a == "--policy-url") opts.policyURL = val();
    else if (a == "--no-colors") logSettings.no_colors = cmd::flagValues().no_colors = true;
    else if (a == "--log-level") logSettings.level = val();
    else if (a == "--api") api = val();
    else if (a == "--token") token = val();
    else if (a == "--upstream") upstream = val();
    else if (a == "--inspect-addr") inspectAddr = val();
    else if (a == "--inspector-version") inspectorVersion = val();
    else if (a == "--ring") ring = std::atoll(val().c_str());
    else if (a == "--fs-ui") fsUI = true;
    else if (a == "--no-tunnel") noTunnel = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  cmd::SetupLoggerWith(logSettings);

  auto upstreamURL = http::ParseURL(upstream);
  if (!upstreamURL) {
    std::fprintf(stderr, "upstream: %s\n", upstreamURL.error().text().c_str());
    return 2;
  }
  auto store = httputil::NewRequestHistoryWithSize(ring);
  auto root = handler::NewReverseProxy(*upstreamURL, kivoproxy::loadTemplate("502.html"), false, "", "");
  auto observer = [](const httputil::EntryRef& e) {
    emit("ENTRY " + e->ID + " " + std::to_string(e->Response.StatusCode));
    cmd::logRequest(e);
  };
  auto cfg = client::LoadConfigFromFile(opts.policyFile);
  if (!cfg) log::Fatal("Failed to load policy: {}", cfg.error().text());
  auto built = opts.BuildChain(*cfg, store, observer);
  if (!built) log::Fatal("Failed to build: {}", built.error().text());
  auto served = built->Chain.Then(root);
  if (!served) log::Fatal("Failed to build: {}", served.error().text());
  const json::Json configuration = built->Settings->ToJson();
  static auto* local = new http::Server(*served);  // lives until exit, like the command's server
  if (auto st = local->Listen("127.0.0.1:0"); !st) log::Fatal("{}", st.error().text());
  local->Start();
  emit("LOCAL " + local->Addr());

  static std::atomic<bool> inspectorActive{true};
  auto settings = std::make_shared<cmd::SharedTunnelSettings>();
  auto current = std::make_shared<cmd::CurrentClient>();
  std::shared_ptr<const api::ClientSettings> cli;
  if (!inspectorVersion.empty()) cli = std::make_shared<api::ClientSettings>(api::ClientSettings{.InspectorVersion = inspectorVersion});
  auto addr = cmd::findAvailableInspectAddr(inspectAddr);
  if (!addr) {
    log::WithError(addr.error()).Error("Failed to find address for Web Interface");
    inspectorActive = false;
    emit("INSPECT-FAILED " + addr.error().text());
  } else {
    emit("INSPECT " + *addr);
  }
  std::thread([=] { cmd::runHTTPInspector(inspectorActive, cli, settings, store, current, fsUI, addr ? *addr : ""); })
      .detach();
  settings->Update([&](core::TunnelSettings& s) {
    s.TunnelProtocol = "http";
    s.LocalAddress = upstream;
    s.Configuration = configuration;
  });

  std::stop_source stop;
  std::thread sigs([&set, &stop] {
    int sig = 0;
    sigwait(&set, &sig);
    stop.request_stop();
  });
  if (!noTunnel) {
    auto apiCli = api::Client::New(api, {api::WithUserToken(token), api::WithTimeout(std::chrono::seconds(30))});
    if (!apiCli) log::Fatal("api: {}", apiCli.error().text());
    client::Options o;
    o.ServerCli = apiCli->get();
    o.KivoToken = token;
    o.Protocol = "http";
    o.LocalAddress = local->Addr();
    auto c = client::NewClient(o);
    if (!c) log::Fatal("{}", c.error().text());
    std::shared_ptr<client::Client> shared = std::move(*c);
    current->store(shared);
    auto signals = shared->Run(stop.get_token());
    while (true) {
      auto ev = signals.Next(stop.get_token());
      if (!ev) break;
      if (ev->kind == client::RunSignals::Kind::Ready) emit("READY " + shared->GetStatus().second);
      if (ev->kind == client::RunSignals::Kind::Error) emit("ERROR " + ev->error.text());
      if (ev->kind == client::RunSignals::Kind::Done) break;
    }
    shared->Stop();
    signals.WaitDone();
  } else {
    emit("READY");
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  emit("DONE");
  sigs.join();
  // Server and inspector threads are still running; end without static teardown racing them.
  std::fflush(nullptr);
  _exit(0);
}
