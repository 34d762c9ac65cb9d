// Our own layer over the machine's service manager: systemd (a unit file and systemctl) when
// systemd runs, else SysV (an init script and update-rc.d). A service object joins a program
// (Start/Stop) to a configuration; Run runs the program in this process, the other operations
// control the installed service.
//
// Nothing from outside reaches a file unquoted: the service name and run-as user are checked,
// arguments are quoted for the unit or the script, and environment variables go to a separate
// 0600 file that the unit or the script reads.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace kivo::service {

// What the service manager runs: Start must return at once; Stop returns once the program has
// stopped.
class Program {
 public:
  virtual ~Program() = default;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  // Called by Run before Start: `fn` is to be called when the program ends by itself, without a
  // stop request. Programs that never end by themselves ignore it.
  virtual void OnEndedByItself(std::function<void()> fn) { (void)fn; }
};

// The program of a process that only controls a service and never runs one.
class NullService final : public Program {
 public:
  Status Start() override { return Ok(); }
  Status Stop() override { return Ok(); }
};

struct SystemConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> Arguments;
  // The program the installed service runs; empty means the running program.
  std::string Executable;
  std::string UserName;
  std::optional<std::map<std::string, std::string>> EnvVars;
  // Lines for the unit's [Unit] section, e.g. "After=network.target".
  std::vector<std::string> Dependencies;
  // Service options by name; "Restart" is the one we know.
  std::map<std::string, std::string> Option;
};

enum class ServiceStatus { Unknown, Running, Stopped };

// One finished command of the service manager.
struct CommandOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};
// Runs argv (no shell) and collects its output; an error only when it cannot be started.
using CommandRunner = std::function<Result<CommandOutput>(const std::vector<std::string>& argv)>;

// Where the files go and how the manager is asked: the machine's own by default; tests point
// them into a temporary directory and record the commands.
struct Host {
  std::string platform;  // "linux-systemd", "unix-systemv"; empty: detect
  std::string unit_dir = "/etc/systemd/system";
  std::string init_dir = "/etc/init.d";
  std::string env_dir = "/etc/kivo";
  std::string run_dir = "/var/run";
  std::string log_dir = "/var/log";
  CommandRunner run;  // empty: run the real command
};

// "linux-systemd" when systemd is the running init system, else "unix-systemv".
std::string DetectPlatform();

// The valid control actions, in the order they are listed to the user.
inline constexpr std::array<std::string_view, 5> ControlAction = {"start", "stop", "restart", "install",
                                                                  "uninstall"};

// A letter or digit, then letters, digits, '-', '_' or '.', at most 64 characters.
Status CheckServiceName(std::string_view name);

class System {
 public:
  System(SystemConfig cfg, std::shared_ptr<Program> program, Host host)
      : cfg_(std::move(cfg)), program_(std::move(program)), host_(std::move(host)) {}
  virtual ~System() = default;

  const SystemConfig& Config() const { return cfg_; }
  // The display name, else the name.
  std::string String() const;
  virtual std::string Platform() const = 0;

  // Starts the program, waits for SIGTERM or SIGINT, stops the program and returns its error (a
  // start error at once). A program that ends by itself without a stop request makes Run return
  // an error, so the process ends with status 1 and the manager restarts it.
  Status Run();

  virtual Status Install() = 0;
  virtual Status Uninstall() = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  virtual Status Restart() = 0;
  virtual Result<ServiceStatus> GetStatus() = 0;

  // The file texts Install writes (exposed for tests and for reading what would be installed).
  virtual std::string Render() const = 0;
  // The environment file text: one NAME="value" line per variable, read alike by systemd and sh.
  std::string RenderEnvFile() const;
  std::string EnvFilePath() const;

 protected:
  Result<CommandOutput> command(const std::vector<std::string>& argv) const;
  // Runs argv and fails unless it exits 0 ("<argv0>: exit status N: <stderr>").
  Status mustRun(const std::vector<std::string>& argv) const;
  Result<std::string> executable() const;
  Status writeEnvFile() const;
  void removeEnvFile() const;

  SystemConfig cfg_;
  std::shared_ptr<Program> program_;
  Host host_;
};

// Builds the service object for the host's platform, after checking the configuration.
Result<std::unique_ptr<System>> NewSystem(std::shared_ptr<Program> program, SystemConfig cfg, Host host = {});

// One control action by name: "Unknown action %s" for a name not in ControlAction; a failure is
// "Failed to %s %v: %v" (action, service, cause).
Status Control(System& s, std::string_view action);

// Quoting, exposed for the tests that feed the results to the real readers.
// A word for a systemd command line (ExecStart): double quotes, C escapes, "%%" and "$$".
std::string SystemdQuote(std::string_view word);
// A word for sh: single quotes, an embedded quote as '\''.
std::string ShellQuote(std::string_view word);

}  // namespace kivo::service
