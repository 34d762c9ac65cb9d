// `kivo start`: several tunnels from named entries of the configuration, each run as a child
// process of this program and restarted 5 s after it ends, until the launcher is interrupted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/proc/inspect.hpp"
#include "pkg/client/config.hpp"

namespace kivo::cmd {

struct startCommandOptions {
  bool all = false;
  std::vector<std::string> tags;
  std::vector<std::string> names;
  std::string tunnelsFile;
};

// Checks one entry: null when it may be started. Strips a leading "kivo " from its command line
// (the child gets the rest). The command it names is found in a fresh command tree.
Status validateConfigTunnel(const std::string& name, client::Tunnel* tunnel);

// A command line split at runs of white space; quotes are ordinary characters.
std::vector<std::string> splitCommandLine(const std::string& line);

// How the children of `start` are run; the command fills it from the process's logging.
struct MassRunnerOutput {
  // JSON logging: children write their records straight to this descriptor (-1: text logging,
  // output copied behind "[name] ").
  int json_fd = -1;
};

class MassRunner : public std::enable_shared_from_this<MassRunner> {
 public:
  using Output = MassRunnerOutput;

  // Checks every entry of the configuration, picks the asked ones; `configPath` names the file in
  // the not-found error.
  static Result<std::shared_ptr<MassRunner>> New(startCommandOptions options, const client::Config& config,
                                                 const std::string& configPath, Output output = {});

  // Runs one restart loop per picked entry, started 100 ms apart, and blocks until every loop has
  // ended (only after Stop); then calls `done`. Only the first call does anything.
  void Start(const std::function<void()>& done);
  // Ends the restart loops and sends SIGTERM to the children, 100 ms apart; waits for nothing.
  void Stop();

  const std::map<std::string, std::shared_ptr<client::Tunnel>>& Tunnels() const { return tunnels; }
  bool Running() const { return isRunning.load() == 1; }

 private:
  MassRunner() = default;
  void runTunnel(const std::string& name, const client::Tunnel& tunnel);
  // Sleeps unless a stop comes first; false when stopped.
  bool pause(std::chrono::milliseconds d);
  void loopEnded();

  // The wait group of the restart loops.
  std::mutex wgMu;
  std::condition_variable wgCv;
  int wg = 0;

  std::map<std::string, std::shared_ptr<client::Tunnel>> tunnels;
  std::mutex tunnelProcsMu;
  std::map<std::string, proc::Handle> tunnelProcs;
  std::atomic<int32_t> isRunning{0};

  std::mutex sleepMu;
  std::condition_variable sleepCv;
  Output output;
};

inline Result<std::shared_ptr<MassRunner>> NewMassRunner(startCommandOptions options, const client::Config& config,
                                                         const std::string& configPath,
                                                         MassRunnerOutput output = {}) {
  return MassRunner::New(std::move(options), config, configPath, output);
}

}  // namespace kivo::cmd
