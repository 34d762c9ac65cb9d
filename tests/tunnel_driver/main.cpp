// Test-only driver: runs one tunnel Client from command-line options against the stand-in service
// and node, and prints what the caller of Run sees on standard output, one line per event:
//   READY | ERROR <text> | DONE | RECONNECT <url> | TERMINATE <reason>|<message> | EXPIRING <ns>
//   HISTORY <kind> <event json> | STATUS <connected> <addr>
// With --inspect ADDR the audit events go to a real session history served by the session
// inspector (INSPECT <addr> | INSPECT-FAILED <error>).
// SIGUSR1 calls Stop(); SIGUSR2 prints STATUS; SIGTERM/SIGINT cancel the run, Stop, wait for done.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "cmd/kivo/inspector.hpp"
#include "lib/log/log.hpp"
#include "pkg/api/client.hpp"
#include "pkg/client/tunnel.hpp"

using namespace kivo;

namespace {

std::mutex outMu;
void emit(const std::string& line) {
  std::lock_guard g(outMu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

class PrintingHistory : public client::ISessionHistory {
 public:
  void ProcessAuditMessage(std::string_view kind, const core::AuditEvent& ev) override {
    json::Json j = ev;
    emit("HISTORY " + std::string(kind) + " " + json::Marshal(j));
  }
  void Watch(http::ResponseWriter&, const http::Request&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string api = "http://127.0.0.1:9", token = "user-token";
  client::Options o;
  bool jsonLog = false, history = false, fatalTerminate = false, inspect = false;
  std::string inspectAddr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--api") api = val();
    else if (a == "--token") token = val();
    else if (a == "--local") o.LocalAddress = val();
    else if (a == "--announce") o.AnnounceAddress = val();
    else if (a == "--protocol") o.Protocol = val();
    else if (a == "--handler") o.ProtocolHandler = val();
    else if (a == "--proxy") o.ProxyProtocol = std::atoi(val().c_str());
    else if (a == "--port-or-alias") o.PortOrAlias = val();
    else if (a == "--subdomain") o.Subdomain = val();
    else if (a == "--qr") o.GenerateQRCode = true;
    else if (a == "--json-log") jsonLog = true;
    else if (a == "--history") history = true;
    else if (a == "--fatal-terminate") fatalTerminate = true;
    else if (a == "--inspect") {
      inspect = true;
      inspectAddr = val();
    }
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  o.KivoToken = token;
  if (o.Protocol.empty()) o.Protocol = "http";
  log::SetLevel(log::Level::Debug);
  log::SetFormatter(jsonLog ? log::NewJsonFormatter() : log::NewTextFormatter({.colors = log::Colors::Never}));

  auto cli = api::Client::New(api, {api::WithUserToken(token), api::WithTimeout(std::chrono::seconds(30))});
  if (!cli) {
    std::fprintf(stderr, "api: %s\n", cli.error().text().c_str());
    return 2;
  }
  o.ServerCli = cli->get();
  if (history) o.SessionHistory = std::make_shared<PrintingHistory>();
  static std::atomic<bool> inspectorActive{false};
  auto current = std::make_shared<cmd::CurrentClient>();
  std::shared_ptr<tcputil::SessionHistory> sessions;
  if (inspect) {
    inspectorActive = true;
    sessions = tcputil::NewSessionHistory(o.ProtocolHandler);
    o.SessionHistory = sessions;
    auto settings = std::make_shared<cmd::SharedTunnelSettings>();
    auto addr = cmd::findAvailableInspectAddr(inspectAddr);
    if (!addr) {
      inspectorActive = false;
      emit("INSPECT-FAILED " + addr.error().text());
    } else {
      emit("INSPECT " + *addr);
    }
    std::thread([=] { cmd::runTCPInspector(inspectorActive, nullptr, settings, sessions, current, addr ? *addr : ""); })
        .detach();
  }
  if (!fatalTerminate)
    o.TerminationNotify = [](const std::string& reason, const std::string& msg) { emit("TERMINATE " + reason + "|" + msg); };
  o.SessionExpiringNotify = [](std::chrono::nanoseconds left) { emit("EXPIRING " + std::to_string(left.count())); };
  o.ReconnectNotify = [](const std::string& url) { emit("RECONNECT " + url); };

  auto c = client::NewClient(o);
  if (!c) log::Fatal("{}", c.error().text());
  if (sessions) sessions->Reset();  // a new tunnel client starts with an empty history
  emit("ACCOUNT " + (*c)->GetAccount() + " announce=" + o.AnnounceAddress + " name=" + o.ClientName);

  std::stop_source stop;
  std::shared_ptr<client::Client> shared = std::move(*c);
  current->store(shared);
  client::Client* cp = shared.get();
  std::thread sigs([&set, &stop, cp] {
    while (true) {
      int sig = 0;
      sigwait(&set, &sig);
      if (sig == SIGUSR1) {
        cp->Stop();
      } else if (sig == SIGUSR2) {
        auto [connected, addr] = cp->GetStatus();
        emit(std::string("STATUS ") + (connected ? "true " : "false ") + addr);
      } else {
        stop.request_stop();
        cp->Stop();
        return;
      }
    }
  });
  auto signals = cp->Run(stop.get_token());
  while (true) {
    auto ev = signals.Next(stop.get_token());
    if (!ev) break;
    if (ev->kind == client::RunSignals::Kind::Ready) emit("READY");
    if (ev->kind == client::RunSignals::Kind::Error) emit("ERROR " + ev->error.text());
    if (ev->kind == client::RunSignals::Kind::Done) break;
  }
  signals.WaitDone();
  emit("DONE");
  if (!stop.stop_requested()) {
    stop.request_stop();
    pthread_kill(sigs.native_handle(), SIGTERM);
  }
  sigs.join();
  // The I/O threads are still parked in the reactor; end as the program does (no static teardown,
  // whose leak scan would race those threads).
  std::fflush(nullptr);
  _exit(0);
}
