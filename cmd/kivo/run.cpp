// `kivo run -- COMMAND ...`: runs the user's command and publishes every TCP port that it or one of
// its direct children listens on, one child tunnel of this program per port.
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/launch.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/log/log.hpp"
#include "lib/proc/inspect.hpp"
#include "lib/proc/proc.hpp"
#include "lib/sig/sig.hpp"
#include "pkg/analytics/analytics.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/logstreamer/logstreamer.hpp"

namespace kivo::cmd {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  Runner(std::string command, std::vector<std::string> arguments)
      : command_name(std::move(command)), arguments(std::move(arguments)) {}

  Status Start() {
    int32_t expected = 0;
    if (!isRunning.compare_exchange_strong(expected, 1)) return Ok();
    return start();
  }

  void Stop() {
    int32_t expected = 1;
    if (isRunning.compare_exchange_strong(expected, 0)) {
      {
        std::lock_guard lock(sleepMu);
      }
      sleepCv.notify_all();
      std::lock_guard lock(tunnelProcsMu);
      for (auto& [address, h] : tunnelProcs) {
        (void)h.Signal(SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    endCommand();
  }

 private:
  // The command left its terminal's foreground group when it got a group of its own, so no
  // ctrl+c, hang-up or quit reaches it but through us: it ends with everything it started
  // (SIGTERM, SIGKILL for what is left after the grace) before we go, however we were stopped.
  void endCommand() {
    std::shared_ptr<proc::Process> p;
    {
      std::unique_lock lock(processMu);
      stopping = true;
      // A start under way is waited for: a command that came up after this would be nobody's to end.
      startCv.wait(lock, [this] { return !starting; });
      p = command;
    }
    if (p) (void)p->Stop();
  }

  Status start() {
    {
      std::lock_guard lock(processMu);
      if (stopping) return Ok();
      starting = true;
    }
    auto settle = [this](std::shared_ptr<proc::Process> p, std::optional<proc::Handle> h) {
      std::lock_guard lock(processMu);
      command = std::move(p);
      process = std::move(h);
      starting = false;
      startCv.notify_all();
    };
    proc::Options o;
    o.argv.push_back(command_name);
    o.argv.insert(o.argv.end(), arguments.begin(), arguments.end());
    o.stdin_mode = proc::Input::Null;
    o.stdout_mode = o.stderr_mode = proc::Output::Inherit;
    o.new_group = true;
    auto started = proc::Process::Start(o);
    if (!started) {
      settle(nullptr, std::nullopt);
      return Fail(started.error().wrap("Failed to start command"));
    }
    auto p = std::make_shared<proc::Process>(std::move(*started));
    auto h = proc::Open(p->Pid());
    if (!h) {
      // Nothing could stop it later: it does not outlive us.
      (void)p->Stop();
      settle(nullptr, std::nullopt);
      return Fail(h.error().wrap("Failed to get process"));
    }
    settle(p, *h);
    std::thread([self = shared_from_this(), h = *h] { self->watch(h); }).detach();
    // The leader stays unreaped after this, until endCommand has ended its group.
    return p->Wait();
  }

  void watch(const proc::Handle& h) {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (h.Exited()) return;
      auto sockets = listeningSockets(h, nullptr);
      if (!sockets) continue;
      for (const auto& s : *sockets) addAddress(s.ip, s.port);
    }
  }

  void addAddress(const std::string& reported, uint32_t port) {
    std::lock_guard lock(portsMu);
    if (ports.count(port) != 0) return;  // one tunnel per port, for the first IP seen
    std::string ip = dialIP(reported);
    ports[port] = ip;
    std::thread([self = shared_from_this(), ip, port] { self->runAddress(ip, port); }).detach();
  }

  void runAddress(const std::string& ip, uint32_t port) {
    const std::string address = joinHostPort(ip, port);
    const std::string kind = isHTTPEndpoint(address) ? "http" : "tcp";
    log::Info("Found {} {} address", upper(kind), address);
    auto out = logstreamer::NewLogStreamerForStdout("[" + address + "] ");
    auto err = logstreamer::NewLogStreamerForStderr("[" + address + "] ");
    ChildTunnel child;
    child.words = {kind, address};
    for (;;) {
      auto outcome = runChildTunnel(child, out, err, [&](const proc::Handle& started) {
        std::lock_guard lock(tunnelProcsMu);
        tunnelProcs[address] = started;
        // Started just after Stop's pass: nobody else would end it.
        if (isRunning.load() != 1) (void)started.Signal(SIGTERM);
      });
      if (!outcome.started) log::Error("Failed to start tunnel {}: {}", address, outcome.status.error().text());
      if (isRunning.load() != 1) break;
      (void)err.Write(restartLine(outcome.status));
      std::unique_lock lock(sleepMu);
      if (sleepCv.wait_for(lock, std::chrono::seconds(5), [this] { return isRunning.load() != 1; })) break;
    }
    (void)err.Close();
    (void)out.Close();
  }

  const std::string command_name;
  const std::vector<std::string> arguments;
  std::mutex processMu;
  std::condition_variable startCv;
  bool starting = false;  // between the check of `stopping` and the command's start or failure
  bool stopping = false;
  std::shared_ptr<proc::Process> command;  // owns the command's group
  std::optional<proc::Handle> process;
  std::mutex portsMu;
  std::map<uint32_t, std::string> ports;
  std::mutex tunnelProcsMu;
  std::map<std::string, proc::Handle> tunnelProcs;
  std::atomic<int32_t> isRunning{0};
  std::mutex sleepMu;
  std::condition_variable sleepCv;
};

void runCommandRun(const cli::Args& args) {
  auto runner = std::make_shared<Runner>(args[0], cli::Args(args.begin() + 1, args.end()));
  // A hang-up (the terminal closed) and the quit key too: the command no longer gets them itself.
  auto signals = sig::Subscribe({SIGINT, SIGTERM, SIGHUP, SIGQUIT});

  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> result;
    bool signalled = false;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread([runner, outcome] {
    Status st = runner->Start();
    std::lock_guard lock(outcome->mu);
    outcome->result = std::move(st);
    outcome->cv.notify_all();
  }).detach();
  std::thread([signals, outcome] {
    if (!signals->Wait()) return;
    std::lock_guard lock(outcome->mu);
    outcome->signalled = true;
    outcome->cv.notify_all();
  }).detach();
  {
    std::unique_lock lock(outcome->mu);
    outcome->cv.wait(lock, [&] { return outcome->signalled || outcome->result.has_value(); });
    if (!outcome->signalled) {
      if (*outcome->result) {
        log::Info("Command exited");
      } else {
        log::Error(outcome->result->error().text());
      }
    }
  }
  runner->Stop();
  log::Info("Bye");
  // Child tunnels and their copiers may still run: end here rather than through static teardown.
  std::cout.flush();
  analytics::ExitNowIfSending(0);
  log::Exit(0);
}

}  // namespace

std::unique_ptr<cli::Command> runCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "run -- [COMMAND] [ARGUMENTS]";
  cmd->short_help = "Start tunnels by running a command";
  cmd->example = "  kivo run -- /path/to/binary\n\n  # Find more information at: " + docsPage("guides/run/");
  cmd->pre_run = analyticsPreRun;
  // The command's own flags are its own.
  cmd->stop_at_first_positional = true;
  cmd->args = cli::ArbitraryArgs();
  cmd->run = [](cli::Command& c, const cli::Args& args) -> Status {
    SetupLogger();
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Specify command and arguments"));
    runCommandRun(args);
    return Ok();
  };
  return cmd;
}

}  // namespace kivo::cmd
