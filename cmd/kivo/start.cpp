/*
 * Turns the names, tags or --all of the command line into a set of configuration entries and keeps
 * one child process per entry alive. The run function loads the configuration, merges the tunnels
 * file into it and hands both to MassRunner, which checks the entries and picks the asked ones.
 * Start gives each picked entry a detached thread that runs the child, waits and runs it again,
 * while the command's own thread waits for a signal and calls Stop. The threads share the
 * isRunning flag, a condition variable that cuts their pauses short, and a locked map of child
 * handles through which Stop reaches the children.
 */
#include "cmd/kivo/start.hpp"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <set>
#include <thread>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/launch.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/log/log.hpp"
#include "lib/sig/sig.hpp"
#include "pkg/analytics/analytics.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/logstreamer/logstreamer.hpp"
#include "pkg/pathext/pathext.hpp"

namespace kivo::cmd {

std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Blanks at the end of the line leave `start` equal to `i`, so they add no empty word: " http
    // 80 " gives "http" and "80".
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Edits the entry in place. MassRunner shares these same entries, so runTunnel later splits the
// line already without its first five characters, "kivo ". The null test also covers New's later
// loops, which read the tags without testing again.
Status validateConfigTunnel(const std::string& name, client::Tunnel* tunnel) {
  if (tunnel == nullptr) return Failf("Empty {} configuration", name);
  if (tunnel->CommandLine.starts_with("kivo ")) tunnel->CommandLine.erase(0, 5);
  auto root = rootCommand();
  auto found = root->Traverse(splitCommandLine(tunnel->CommandLine));
  if (!found) return Failf("Failed to parse {} arguments: {}", name, found.error().text());
  std::string type = found->cmd->Name();
  const auto& types = configTunnelTypes();
  // Tested ahead of the list so that a nested start gets its own message, whatever
  // configTunnelTypes holds.
  if (type == "start") return Failf("Unable to run {} tunnel with {} type", name, type);
  if (std::find(types.begin(), types.end(), type) == types.end()) {
    return Failf("Unknown {} tunnel type: {}", name, type);
  }
  return Ok();
}

Result<std::shared_ptr<MassRunner>> MassRunner::New(startCommandOptions options, const client::Config& config,
                                                    const std::string& configPath, Output output) {
  // Every entry, asked for or not: one bad entry stops the whole command.
  for (const auto& [name, tunnel] : config.Tunnels) {
    if (auto st = validateConfigTunnel(name, tunnel.get()); !st) return Fail(st.error());
  }
  // Tags replace the names given as arguments. An entry with two of the asked tags is pushed twice
  // here; the map filled below keeps one of them.
  if (!options.tags.empty()) {
    analytics::AddFlag("tags", static_cast<int64_t>(options.tags.size()));
    options.names.clear();
    for (const auto& tag : options.tags) {
      for (const auto& [name, tunnel] : config.Tunnels) {
        const auto& tags = tunnel->Tags;
        if (std::find(tags.begin(), tags.end(), tag) != tags.end()) options.names.push_back(name);
      }
    }
  }
  // Comes after the tags and clears the list again, so --all wins over both tags and names.
  if (options.all) {
    analytics::AddFlag("all", true);
    options.names.clear();
    for (const auto& [name, tunnel] : config.Tunnels) options.names.push_back(name);
  }
  std::shared_ptr<MassRunner> r(new MassRunner());
  r->output = output;
  for (const auto& name : options.names) {
    auto it = config.Tunnels.find(name);
    // Names collected from tags or --all come out of this same map, so only a name the user typed
    // can fail here.
    if (it == config.Tunnels.end()) {
      return Failf("Tunnel {} not found, check {} configuration file", name, configPath);
    }
    r->tunnels.emplace(name, it->second);
  }
  if (r->tunnels.empty()) return Fail("No tunnels found in configuration file");
  return r;
}

bool MassRunner::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(sleepMu);
  // The condition is tested before sleeping, so a stop that came earlier returns at once. wait_for
  // gives back the condition's last value, true for stopped, hence the negation.
  return !sleepCv.wait_for(lock, d, [this] { return isRunning.load() != 1; });
}

void MassRunner::loopEnded() {
  std::lock_guard lock(wgMu);
  if (--wg == 0) wgCv.notify_all();
}

void MassRunner::Start(const std::function<void()>& done) {
  int32_t expected = 0;
  if (!isRunning.compare_exchange_strong(expected, 1)) return;
  // The detached threads each hold a copy, which keeps the runner alive until the last loop has
  // returned.
  auto self = shared_from_this();
  for (const auto& [name, tunnel] : tunnels) {
    {
      // Counted before the thread exists, so the wait below cannot see zero while a loop has yet
      // to begin.
      std::lock_guard lock(wgMu);
      ++wg;
    }
    // The pause precedes each start, the first included: three entries start at about 100, 200 and
    // 300 ms.
    if (!pause(std::chrono::milliseconds(100))) {
      // Its turn came after the stop.
      loopEnded();
      continue;
    }
    std::thread([self, name = name, tunnel = tunnel] { self->runTunnel(name, *tunnel); }).detach();
  }
  {
    std::unique_lock lock(wgMu);
    wgCv.wait(lock, [this] { return wg == 0; });
  }
  if (done) done();
}

void MassRunner::runTunnel(const std::string& name, const client::Tunnel& tunnel) {
  const std::string prefix = "[" + name + "] ";
  auto out = logstreamer::NewLogStreamerForStdout(prefix);
  auto err = logstreamer::NewLogStreamerForStderr(prefix);
  ChildTunnel child;
  child.words = splitCommandLine(tunnel.CommandLine);
  // With JSON logging the child is told its format and tunnel name through the environment, since
  // no "[name] " prefix is put before records it writes directly.
  if (output.json_fd >= 0) {
    child.direct_fd = output.json_fd;
    child.env = {"KIVO_LOG_FORMAT=json", "KIVO_TUNNEL_NAME=" + name};
  }
  for (;;) {
    auto outcome = runChildTunnel(child, out, err, [&](const proc::Handle& h) {
      std::lock_guard lock(tunnelProcsMu);
      // Replaces the handle of the previous run under this name, so Stop signals the latest child.
      // The flag is read under the same lock that Stop holds during its pass, so a new child is
      // met by one of the two.
      tunnelProcs[name] = h;
      // Started just after Stop's pass: nobody else would end it.
      if (isRunning.load() != 1) (void)h.Signal(SIGTERM);
    });
    // A child that could not be started is treated like one that ended: the loop reports it and
    // tries again after the pause.
    if (!outcome.started) log::Error("Failed to start tunnel {}: {}", name, outcome.status.error().text());
    if (isRunning.load() != 1) break;
    (void)err.Write(restartLine(outcome.status));
    if (!pause(std::chrono::seconds(5))) break;
  }
  (void)out.Close();
  (void)err.Close();
  loopEnded();
}

void MassRunner::Stop() {
  int32_t expected = 1;
  if (!isRunning.compare_exchange_strong(expected, 0)) return;
  {
    // Empty on purpose: a pause that has tested the flag but does not sleep yet holds this mutex.
    // Passing through it first means the notification below cannot fall into that gap and be lost.
    std::lock_guard lock(sleepMu);
  }
  sleepCv.notify_all();
  std::lock_guard lock(tunnelProcsMu);
  for (auto& [name, h] : tunnelProcs) {
    (void)h.Signal(SIGTERM);  // one that already ended is passed over
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace {

void startCommandRun(startCommandOptions opts) {
  std::string configPath = flagValues().config_path;
  if (configPath.empty()) {
    auto p = pathext::GetCliConfigPath();
    if (!p) log::Fatal("Failed to get config path: {}", p.error().text());
    configPath = *p;
  }
  auto config = client::LoadConfigFromFile(configPath);
  if (!config) log::Fatal("Failed to load configuration: {}", config.error().text());
  // Unlike the main configuration, a tunnels file that cannot be loaded only gives a warning, and
  // the run goes on with the entries of the main one.
  auto tunnelsFile = client::LoadConfigFromFile(opts.tunnelsFile);
  if (!tunnelsFile) {
    log::Warn("Failed to parse file: {}", tunnelsFile.error().text());
  } else {
    config->Merge(*tunnelsFile);
  }

  MassRunner::Output output;
  // Decided before the entries are checked: checking builds fresh command trees, which reset the
  // values the global flags are bound to.
  if (flagValues().log_format == "json") {
    auto w = log::GetOutput();
    // No output object or no descriptor behind it both end up at 2, standard error.
    output.json_fd = w ? w->Fd() : -1;
    if (output.json_fd < 0) output.json_fd = 2;
  }
  auto runner = NewMassRunner(opts, *config, configPath, output);
  if (!runner) log::Fatal(runner.error().text());
  analytics::SendAsync();

  auto signals = sig::Subscribe({SIGINT, SIGTERM});
  // Start blocks until the loops have ended, so it gets its own thread and leaves this one free to
  // wait for the signal.
  std::thread([r = *runner] { r->Start(nullptr); }).detach();
  signals->Wait();
  (*runner)->Stop();
  log::Info("Bye");
  // The restart loops still hold the children's pipes: end here rather than through static
  // teardown, which would race them.
  std::cout.flush();
  analytics::ExitNowIfSending(0);
  log::Exit(0);
}

}  // namespace

std::unique_ptr<cli::Command> startCommand() {
  auto opts = std::make_shared<startCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "start [NAME]";
  cmd->short_help = "Start tunnels by tag or name from the configuration file";
  cmd->example =
      "  kivo start api\n"
      "  kivo start api postgres\n"
      "  kivo start --tags=project\n"
      "  kivo start --tags=project1,project2\n"
      "  kivo start --all\n"
      "\n"
      "  # Find more information at: " +
      docsPage("guides/running-multiple-tunnels/");
  cmd->args = cli::ArbitraryArgs();
  auto& flags = cmd->PersistentFlags();
  flags.Bool(&opts->all, "all", false, "Start all tunnels in the configuration file").Env("KIVO_START_ALL");
  flags.StringSlice(&opts->tags, "tags", {}, "Start tunnels with tag").Env("KIVO_START_TAGS");
  flags.String(&opts->tunnelsFile, "tunnels-file", ".kivo.yml", "Path to configuration file with tunnels")
      .Env("KIVO_START_TUNNELS_FILE");
  cmd->run = [opts](cli::Command& c, const cli::Args& args) -> Status {
    SetupLogger();
    for (const auto& a : args) {
      if (!a.empty()) opts->names.push_back(a);
    }
    // The environment variable is read only when no argument gave a name; the two are not
    // combined.
    if (opts->names.empty()) {
      // Single blanks separate; a tab does not.
      if (const char* env = std::getenv("KIVO_START")) {
        std::string_view rest = env;
        while (!rest.empty()) {
          auto sp = rest.find(' ');
          std::string_view part = rest.substr(0, sp);
          // Two blanks in a row yield an empty part, which is skipped: "api  db" gives "api", then
          // nothing, then "db".
          if (!part.empty()) opts->names.emplace_back(part);
          rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        }
      }
    }
    if (opts->names.empty() && !opts->all && opts->tags.empty()) {
      return Fail(cmdutil::UsageErrorf(c, "Tunnel name or tag is required"));
    }
    startCommandRun(*opts);
    return Ok();
  };
  return cmd;
}

}  // namespace kivo::cmd
