// Test-only driver: the terminal UI's panes the way the http, postgres/redis and ssh commands feed
// them, behind a real tunnel client against the stand-in service and node.
//   --mode http:     request capture (ring of --ring entries) in front of a proxy to --upstream on a
//                    local server; the UI's feed gets every capture, Lookup the store, Replay
//                    tuiReplay on the tunnel's public address. --no-inspect: no capture at all.
//   --mode sessions: the session history (--handler postgres|redis) fed by the node's audit channel.
//   --mode ssh:      SSH events and notes from the control file; "enter" runs this program's own
//                    "ssh-session watch <id>" (sshWatchCommand), answered by the stand-in below.
// Control file lines, read as appended:
//   ssh <type> <id|-> <kind> <recorded 0|1> <user> [reason...] | notes <a>|<b>|... | log <level> <text>
// A stop value ends the run like a command's shut-down.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "cmd/kivo/tui.hpp"
#include "lib/http/server.hpp"
#include "lib/log/log.hpp"
#include "pkg/api/client.hpp"
#include "pkg/client/handler/handler.hpp"
#include "pkg/client/middleware/capture.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/httputil/history.hpp"
#include "pkg/kivoproxy/template.hpp"
#include "pkg/tcputil/history.hpp"

using namespace kivo;

namespace {

// Stand-in for "ssh-session watch <id>": shows what it plays and ends when the user presses
// ctrl+c (playback over); the id "broken" cannot be played, and "stubborn" ignores SIGTERM.
int StandInWatch(const std::string& id) {
  if (id == "broken") {
    std::fprintf(stderr, "Error: session %s does not exist\n", id.c_str());
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  if (id == "stubborn") {
    signal(SIGTERM, SIG_IGN);
  } else {
    sigaddset(&set, SIGTERM);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::printf("watching %s (ctrl+c ends)\n", id.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

void Control(const std::string& path, std::shared_ptr<tui::TUI> ui) {
  std::ifstream in;
  std::string pending;
  for (;;) {
    if (!in.is_open()) in.open(path);
    std::string line;
    if (in.is_open() && std::getline(in, line)) {
      if (in.eof()) {  // still being written
        pending += line;
        in.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      line = pending + line;
      pending.clear();
      auto space = line.find(' ');
      std::string verb = line.substr(0, space);
      std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      if (verb == "ssh" && ui) {
        std::istringstream f(rest);
        sshserver::Event e;
        std::string recorded;
        f >> e.Type >> e.ID >> e.Kind >> recorded >> e.User;
        if (e.ID == "-") e.ID.clear();
        e.Recorded = recorded == "1";
        std::getline(f >> std::ws, e.Reason);
        if (e.Kind == "exec") std::swap(e.Command, e.Reason);
        ui->OnSSHEvent(e);
      } else if (verb == "notes" && ui) {
        ui->SetNotes(Split(rest, '|'));
      } else if (verb == "log") {
        auto sp = rest.find(' ');
        auto level = log::ParseLevel(rest.substr(0, sp));
        log::Log(level ? *level : log::Level::Info, rest.substr(sp + 1));
      }
      continue;
    }
    in.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int Run(int argc, char** argv) {
  std::string api, token = "user-token", mode = "http", upstream, handler_name = "postgres", control;
  int64_t ring = 0;
  bool inspect = true;
  auto& flags = cmd::flagValues();
  flags.log_level = "info";
  flags.log_format = "text";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--api") api = val();
    else if (a == "--mode") mode = val();
    else if (a == "--upstream") upstream = val();
    else if (a == "--handler") handler_name = val();
    else if (a == "--ring") ring = std::atoll(val().c_str());
    else if (a == "--no-inspect") inspect = false;
    else if (a == "--control") control = val();
    else if (a == "--no-colors") flags.no_colors = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  cmd::SetupLogger();

  auto stop = std::make_shared<cmd::StopQueue>();
  auto holder = std::make_shared<cmd::ClientHolder>();
  tui::Config cfg;
  client::Options o;
  std::shared_ptr<httputil::RequestHistoryInterface> store;
  std::shared_ptr<tcputil::SessionHistory> sessions;
  if (mode == "http") {
    cfg.Mode = tui::ModeRequests;
    cfg.Title = "kivo http";
    cfg.Capturing = inspect;
    o.Protocol = "http";
    if (inspect) {
      store = httputil::NewRequestHistoryWithSize(ring);
      cfg.Lookup = [store](const std::string& id) { return store->Get(id); };
    }
    cfg.Replay = [holder](tui::EntryRef e) -> Status {
      auto c = holder->load();
      return cmd::tuiReplay(c ? c->GetStatus().second : "", *e);
    };
  } else if (mode == "sessions") {
    cfg.Mode = tui::ModeSessions;
    cfg.Title = "kivo " + handler_name;
    cfg.Protocol = handler_name;
    cfg.Capturing = inspect;
    o.Protocol = "tcp";
    o.ProtocolHandler = handler_name;
    o.LocalAddress = "127.0.0.1:1";
    if (inspect) {
      sessions = tcputil::NewSessionHistory(handler_name);
      o.SessionHistory = sessions;
      cfg.Sessions = [sessions] { return sessions->SessionsSnapshot(); };
      cfg.SessionEvents = [sessions](const std::string& id) {
        return sessions->EventsSnapshot(id).value_or(std::vector<tcputil::SessionEventRef>{});
      };
    }
  } else if (mode == "ssh") {
    cfg.Mode = tui::ModeSSH;
    cfg.Title = "kivo ssh";
    o.Protocol = "tcp";
    o.LocalAddress = "127.0.0.1:1";
    cfg.WatchSession = [](const std::string& id) -> std::shared_ptr<term::ExecCommand> {
      return cmd::sshWatchCommand(id);
    };
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }

  auto ui = cmd::startTUI("", stop, holder, cfg);
  tui::RestoreOnPanic restore(ui);
  if (sessions && ui) sessions->OnChange(ui->OnSessionChangeFunc());

  static http::Server* local = nullptr;  // lives until exit, like the command's server
  if (mode == "http") {
    auto up = http::ParseURL(upstream);
    if (!up) log::Fatal("upstream: {}", up.error().text());
    http::Handler h = handler::NewReverseProxy(*up, kivoproxy::loadTemplate("502.html"), false, "", "");
    if (store) {
      middleware::RequestObserver observer;
      if (ui) observer = ui->OnRequestFunc();
      auto chain = middleware::NewRequestHistory(h, 50 << 20, store, observer);
      if (!chain) log::Fatal("{}", chain.error().text());
      h = *chain;
    }
    local = new http::Server(h);
    if (auto st = local->Listen("127.0.0.1:0"); !st) log::Fatal("{}", st.error().text());
    local->Start();
    o.LocalAddress = local->Addr();
  }
  cmd::notifyStop(stop, ui);
  if (!control.empty()) std::thread(Control, control, ui).detach();

  auto cli = api::Client::New(api, {api::WithUserToken(token), api::WithTimeout(std::chrono::seconds(30))});
  if (!cli) log::Fatal("{}", cli.error().text());
  o.ServerCli = cli->get();
  o.KivoToken = token;
  auto made = client::NewClient(o);
  if (!made) log::Fatal("{}", made.error().text());
  std::shared_ptr<client::Client> c = std::move(*made);
  holder->store(c);
  if (ui) ui->SetInfo(cmd::tuiInfo(*c, o.LocalAddress, ""));

  std::stop_source run_stop;
  auto signals = c->Run(run_stop.get_token());
  std::thread watcher([&signals, &run_stop] {
    for (;;) {
      auto ev = signals.Next(run_stop.get_token());
      if (!ev || ev->kind == client::RunSignals::Kind::Done) return;
      if (ev->kind == client::RunSignals::Kind::Error) log::Error("{}", ev->error.text());
    }
  });
  stop->Wait();
  run_stop.request_stop();
  c->Stop();
  watcher.join();
  signals.WaitDone();
  if (local) local->Close();
  if (ui) ui->Stop();
  std::printf("STOPPED\n");
  std::fflush(nullptr);
  _exit(0);  // server threads still parked; no static teardown racing them
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "ssh-session" && std::string(argv[2]) == "watch") return StandInWatch(argv[3]);
  return Run(argc, argv);
}
