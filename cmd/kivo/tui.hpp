// Between the tunnel commands and the terminal UI: the launch decision, starting the UI with the
// callbacks every command shares, turning SIGINT/SIGTERM into the command's stop request, and the
// small builders of the header's lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/term/exec.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/httputil/entry.hpp"
#include "pkg/tui/tui.hpp"

namespace kivo::cmd {

// A command's stop request: holds one signal value; an offer never waits and is dropped when a
// value is already waiting.
class StopQueue {
 public:
  bool Offer(int signo);
  int Wait();
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);
  // `fn` is called on every offer that fills the slot, and at once when a value is waiting; it
  // should only wake a wait that also watches other events. An empty fn removes the watcher.
  void OnOffer(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_;
  std::shared_ptr<std::function<void()>> on_offer_;
};

// The tunnel client of the command's current attempt, published atomically for the UI's callbacks.
using ClientHolder = std::atomic<std::shared_ptr<client::Client>>;

// Environment look-up: the value, empty when unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// The launch decision. `log_format` and `log_destination` are the global --log-format and --log.
bool tuiAllowed(const EnvLookup& env, std::string_view service, bool stdout_terminal, std::string_view log_format,
                std::string_view log_destination);
// tuiAllowed with this process's environment, flags and standard output.
bool tuiEnabled(std::string_view service);

// Builds and starts the UI when it may run (none otherwise), with Status/Banner reading the holder,
// OpenURL the browser opener, Quit offering SIGINT to the stop queue and NoColors from --no-colors.
std::shared_ptr<tui::TUI> startTUI(std::string_view service, std::shared_ptr<StopQueue> stop,
                                   std::shared_ptr<ClientHolder> holder, tui::Config cfg);

// Forwards SIGINT and SIGTERM to the stop queue for the rest of the process; SIGINT is dropped
// while the UI has handed the terminal to a child screen. Returns at once.
void notifyStop(std::shared_ptr<StopQueue> stop, std::shared_ptr<tui::TUI> ui);

// Account line, addresses, and the update notice when the service has a newer version (asks it).
tui::Info tuiInfo(const client::Client& c, std::string local_addr, std::string inspect_addr);

// Sends a captured request again to the tunnel's public address, so it travels the way a visitor's
// does and shows up as a new capture. The answer's status is not examined; its body is not read.
Status tuiReplay(const std::string& public_url, const httputil::Entry& entry,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

// The UI's QRCode callback: the code of `url` written whole to `fd`.
void tuiQRCode(int fd, const std::string& url);

// Appends a settings line of the non-empty parts joined with " · "; none when all are empty.
std::vector<tui::Setting> addSetting(std::vector<tui::Setting> settings, std::string label,
                                     const std::vector<std::string>& parts);
std::vector<std::string> cidrParts(const std::vector<std::string>& allow, const std::vector<std::string>& deny);
std::string countPart(std::string_view label, long long count);
std::string flagPart(std::string_view label, bool on);
std::string textPart(std::string_view prefix, std::string_view value);

// This program (or, when its path cannot be found, the name it was started with) with
// "ssh-session", "watch" and the id; not started.
std::shared_ptr<term::Process> sshWatchCommand(const std::string& id);
// The program name the process was started with (main sets it).
void setProgramName(std::string argv0);

}  // namespace kivo::cmd
