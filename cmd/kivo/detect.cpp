// `kivo detect -- COMMAND ...`: runs the command for a few seconds, then stops it and prints one
// tunnel command line for every address it (or a direct child) listened on.
#include <signal.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>

#include <chrono>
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

namespace kivo::cmd {

namespace {

struct detectCommandOptions {
  int seconds = 5;
  std::vector<std::string> args;
};

class Detector : public std::enable_shared_from_this<Detector> {
 public:
  void runUserCommand(const std::vector<std::string>& args) {
    {
      std::lock_guard lock(processMu);
      if (stopping) return;
      starting = true;
    }
    proc::Options o;
    o.argv = args;
    // Its output is not shown.
    o.stdin_mode = proc::Input::Null;
    o.stdout_mode = o.stderr_mode = proc::Output::Null;
    o.new_group = true;
    auto started = proc::Process::Start(o);
    if (!started) log::Fatal("Error starting command: {}", started.error().text());
    auto p = std::make_shared<proc::Process>(std::move(*started));
    auto h = proc::Open(p->Pid());
    if (!h) {
      // Nothing could stop it later: it does not outlive us.
      (void)p->Stop();
      log::Fatal("Failed to get process: {}", h.error().text());
    }
    {
      std::lock_guard lock(processMu);
      process = *h;
      command = p;
      starting = false;
      startCv.notify_all();
    }
    std::thread([self = shared_from_this(), h = *h] { self->watchForConnections(h); }).detach();
    // The leader stays unreaped after this, until terminateAll has ended its group.
    (void)p->Wait();
  }

  void watchForConnections(const proc::Handle& h) {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (h.Exited()) return;
      auto sockets = listeningSockets(h, [this](const proc::Handle& child) { addProcess(child); });
      if (!sockets) continue;
      for (const auto& s : *sockets) addAddress(s.ip, s.port);
    }
  }

  void addProcess(const proc::Handle& child) {
    std::lock_guard lock(procsMu);
    procs.try_emplace(child.Pid(), child);
  }

  void addAddress(const std::string& reported, uint32_t port) {
    if (probes.Add(joinHostPort(dialIP(reported), port))) log::Info("Found port: {}", port);
  }

  // Called before the command is stopped: every port is probed while it still listens.
  void finishProbes() { probes.Finish(); }

  void terminateAll() {
    std::optional<proc::Handle> p;
    std::shared_ptr<proc::Process> group;
    {
      std::unique_lock lock(processMu);
      stopping = true;
      // A start under way is waited for: a command that came up after this would be nobody's to end.
      startCv.wait(lock, [this] { return !starting; });
      p = process;
      group = command;
    }
    if (p) (void)p->Signal(SIGTERM);
    {
      std::lock_guard lock(procsMu);
      for (auto& [pid, h] : procs) (void)h.Signal(SIGTERM);
    }
    // Then the rest of the command's group (what its children started), and SIGKILL for whatever
    // is still there after the grace: nothing outlives the run.
    if (group) (void)group->Stop();
  }

  void list() {
    auto found = probes.Results();
    if (found.empty()) {
      log::Info("Nothing found");
      return;
    }
    log::Info("Here is your tunnel commands:");
    int n = 0;
    for (const auto& [address, answered] : found) log::Info("{}. kivo {} {}", ++n, answered ? "http" : "tcp", address);
  }

 private:
  std::mutex processMu;
  std::condition_variable startCv;
  bool starting = false;  // between the check of `stopping` and the command's start
  bool stopping = false;
  std::optional<proc::Handle> process;
  std::shared_ptr<proc::Process> command;  // owns the command's group
  std::mutex procsMu;
  std::map<int32_t, proc::Handle> procs;
  // Address to kind: probed side by side, each while the command runs.
  ProbeSet probes{isHTTPEndpoint};
};

void detectCommandRun(const detectCommandOptions& opts) {
  auto d = std::make_shared<Detector>();
  // The command has a group of its own, out of the terminal's foreground: ctrl+c, the quit key and
  // a hang-up reach it only through us.
  auto signals = sig::Subscribe({SIGINT, SIGTERM, SIGHUP, SIGQUIT});
  log::Info("Waiting for available ports...");
  std::thread([d, args = opts.args] { d->runUserCommand(args); }).detach();
  for (int i = opts.seconds; i >= 1; --i) {
    log::Info("{}", i);
    if (auto got = signals->WaitFor(std::chrono::seconds(1))) {
      // Ended as the signal would have ended us, once the command and its group are gone.
      d->terminateAll();
      signals->Stop();
      std::signal(*got, SIG_DFL);
      ::raise(*got);
      std::_Exit(128 + *got);
    }
  }
  // Still subscribed: a signal from here on waits for the command's end a moment away.
  d->finishProbes();
  d->terminateAll();
  d->list();
  // The watcher and the command's wait may still run: end here rather than through static teardown.
  std::cout.flush();
  analytics::ExitNowIfSending(0);
  log::Exit(0);
}

}  // namespace

std::unique_ptr<cli::Command> detectCommand() {
  auto opts = std::make_shared<detectCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "detect -- [COMMAND] [ARGUMENTS]";
  cmd->short_help = "Detect ports and prepare kivo commands";
  cmd->example = "  kivo detect -- /path/to/binary\n\n  # Find more information at: " + docsPage("guides/detect/");
  cmd->pre_run = analyticsPreRun;
  cmd->stop_at_first_positional = true;
  cmd->args = cli::ArbitraryArgs();
  cmd->PersistentFlags().Int(&opts->seconds, "seconds", 5, "Seconds to wait for").Env("KIVO_DETECT_SECONDS");
  cmd->run = [opts](cli::Command& c, const cli::Args& args) -> Status {
    SetupLogger();
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Specify command and arguments"));
    if (opts->seconds < 1) return Fail(cmdutil::UsageErrorf(c, "Seconds must be greater than zero"));
    opts->args = args;
    detectCommandRun(*opts);
    return Ok();
  };
  return cmd;
}

}  // namespace kivo::cmd
