// Test-only driver: runs the terminal UI the way a TCP tunnel command does (startTUI, notifyStop,
// a real tunnel client in the current-client holder) against the stand-in service and node. It
// takes scripted events from a control file, one per line, read as they are appended:
//   log <level> <text> | plain <text> | setting <label> <value> | fatal <text> | throw <text>
//   flood <records> <threads> <result file>: warnings from that many threads at once; the result
//   file gets "<wall ns> <producer cpu ns>" when they are done (the benchmark's load)
// (in <text>, "\e" stands for ESC). When a stop value arrives it shuts down like a command and
// prints "STOPS <n>": how many stop values it got.
#include <signal.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <vector>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "cmd/kivo/tui.hpp"
#include "lib/log/line.hpp"
#include "lib/log/log.hpp"
#include "pkg/api/client.hpp"
#include "pkg/client/tunnel.hpp"

using namespace kivo;

namespace {

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'e') {
      out += '\x1b';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

void Flood(const std::string& args) {
  long records = 0;
  int threads = 1;
  char out[512] = {0};
  if (std::sscanf(args.c_str(), "%ld %d %511s", &records, &threads, out) != 3 || threads < 1) return;
  std::atomic<long long> cpu_ns{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([t, threads, records, &cpu_ns] {
      for (long i = t; i < records; i += threads) log::Warn("flood record {} from producer {}", i, t);
      struct timespec ts {};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      cpu_ns += static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    });
  }
  for (auto& p : producers) p.join();
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  std::ofstream(out) << wall.count() << " " << cpu_ns.load() << "\n";
}

// Reads appended lines of the control file and acts on them. A "throw" is handed to the main
// thread, so it leaves the run function as a command's failure would.
void Control(const std::string& path, std::shared_ptr<tui::TUI> ui, std::shared_ptr<cmd::StopQueue> stop,
             std::shared_ptr<std::string> to_throw) {
  std::ifstream in;
  std::string pending;
  for (;;) {
    if (!in.is_open()) in.open(path);
    std::string line;
    if (in.is_open() && std::getline(in, line)) {
      if (in.eof()) {  // a line still being written: keep it for the next read
        pending += line;
        in.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      line = pending + line;
      pending.clear();
      auto space = line.find(' ');
      std::string verb = line.substr(0, space);
      std::string rest = space == std::string::npos ? "" : Unescape(line.substr(space + 1));
      if (verb == "log") {
        auto sp = rest.find(' ');
        auto level = log::ParseLevel(rest.substr(0, sp));
        log::Log(level ? *level : log::Level::Info, rest.substr(sp + 1));
      } else if (verb == "plain") {
        log::Plain().Print(rest);
      } else if (verb == "setting" && ui) {
        auto sp = rest.find(' ');
        ui->SetSettings(cmd::addSetting({}, rest.substr(0, sp), {rest.substr(sp + 1)}));
      } else if (verb == "fatal") {
        log::Fatal(rest);
      } else if (verb == "flood") {
        Flood(rest);
      } else if (verb == "throw") {
        *to_throw = rest;
        stop->Offer(0);
      }
      continue;
    }
    in.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int Run(int argc, char** argv) {
  std::string api, token = "user-token", local, control;
  std::vector<std::string> allow;
  tui::Config cfg;
  cfg.Mode = tui::ModeTCP;
  cfg.Title = "kivo tcp";
  auto& flags = cmd::flagValues();
  flags.log_level = "info";
  flags.log_format = "text";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--api") api = val();
    else if (a == "--token") token = val();
    else if (a == "--local") local = val();
    else if (a == "--control") control = val();
    else if (a == "--allow") allow.push_back(val());
    else if (a == "--auto-qr") cfg.AutoQR = true;
    else if (a == "--log-format") flags.log_format = val();
    else if (a == "--log") flags.log_destination = val();
    else if (a == "--no-colors") flags.no_colors = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  cmd::SetupLogger();

  auto stop = std::make_shared<cmd::StopQueue>();
  auto holder = std::make_shared<cmd::ClientHolder>();
  cfg.QRCode = [](int fd, const std::string& url) {
    auto code = client::RenderQRCode(url);
    if (!code) return;
    std::string_view s = *code;
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  };
  auto ui = cmd::startTUI("", stop, holder, cfg);
  tui::RestoreOnPanic restore(ui);
  cmd::notifyStop(stop, ui);

  auto to_throw = std::make_shared<std::string>();
  if (!control.empty()) std::thread(Control, control, ui, stop, to_throw).detach();

  auto cli = api::Client::New(api, {api::WithUserToken(token), api::WithTimeout(std::chrono::seconds(30))});
  if (!cli) log::Fatal("{}", cli.error().text());
  client::Options o;
  o.ServerCli = cli->get();
  o.KivoToken = token;
  o.LocalAddress = local;
  o.Protocol = "tcp";
  o.CidrAllowList = allow;
  auto made = client::NewClient(o);
  if (!made) log::Fatal("{}", made.error().text());
  std::shared_ptr<client::Client> c = std::move(*made);
  holder->store(c);
  if (ui) {
    ui->SetInfo(cmd::tuiInfo(*c, local, ""));
    ui->SetSettings(cmd::addSetting({}, "Access", cmd::cidrParts(allow, {})));
  }

  std::stop_source run_stop;
  auto signals = c->Run(run_stop.get_token());
  std::thread watcher([&signals, &run_stop] {
    for (;;) {
      auto ev = signals.Next(run_stop.get_token());
      if (!ev || ev->kind == client::RunSignals::Kind::Done) return;
      if (ev->kind == client::RunSignals::Kind::Error) log::Error("{}", ev->error.text());
    }
  });

  int stops = 0;
  stop->Wait();
  ++stops;
  if (!to_throw->empty()) {
    watcher.detach();
    throw std::runtime_error(*to_throw);
  }
  run_stop.request_stop();
  c->Stop();
  watcher.join();
  signals.WaitDone();
  if (ui) ui->Stop();
  // Values offered after the first one (a second ctrl+c, a late signal) would still be queued.
  while (stop->WaitFor(std::chrono::milliseconds(300))) ++stops;
  std::printf("STOPS %d\n", stops);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  try {
    code = Run(argc, argv);
  } catch (const std::exception& e) {
    // Unwinding ran RestoreOnPanic, so this lands on a restored terminal.
    std::fprintf(stderr, "panic: %s\n", e.what());
    code = 2;
  }
  // The client's I/O threads are still parked; end as the program does (no static teardown).
  std::fflush(nullptr);
  _exit(code);
}
