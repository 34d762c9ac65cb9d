// The full-screen terminal UI of a running tunnel. A command builds it with New, starts it, feeds
// it from any thread (SetInfo, SetSettings, OnRequest, ...) and stops it at shut-down. Producers
// never wait: each call appends one event under a lock and pokes a one-slot wake-up; a forwarder
// thread hands the events to the UI loop in order. While it runs, the UI takes logging over: every
// record becomes a log panel line, output to the standard streams is suppressed and a fatal record
// gives the terminal back before its bare message is printed.
//
// The UI reaches the tunnel only through the Config callbacks; it includes no network code.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/log/line.hpp"
#include "lib/log/log.hpp"
#include "lib/term/exec.hpp"
#include "lib/term/program.hpp"
#include "pkg/sshserver/event.hpp"
#include "pkg/tcputil/records.hpp"

namespace kivo::httputil {
struct Entry;  // a captured HTTP exchange, shared by reference with the capture store
}

namespace kivo::tui {

using EntryRef = std::shared_ptr<const httputil::Entry>;

enum Mode : int { ModeRequests = 0, ModeSessions = 1, ModeTCP = 2, ModeSSH = 3 };

// One header settings line; each "{url}" in Value stands for the public address.
struct Setting {
  std::string Label;
  std::string Value;
  bool Warn = false;
  bool operator==(const Setting&) const = default;
};

struct Info {
  std::string Account;
  std::string LocalAddr;
  std::string InspectAddr;  // host:port of the local inspector; empty when it does not run
  std::string Update;       // the update notice; empty when there is no newer version
  bool operator==(const Info&) const = default;
};

// The command's screen description. An empty callback switches its feature off.
struct Config {
  tui::Mode Mode = ModeRequests;
  std::string Title;
  bool NoColors = false;
  std::string Protocol;
  bool Capturing = false;
  // Any thread: (connected, public address) and the service banner, polled every 500 ms.
  std::function<std::pair<bool, std::string>()> Status;
  std::function<std::string()> Banner;
  // On the UI loop.
  std::function<kivo::Status(const std::string& url)> OpenURL;
  std::function<EntryRef(const std::string& id)> Lookup;
  // On a background thread.
  std::function<kivo::Status(EntryRef entry)> Replay;
  std::function<std::vector<tcputil::SessionDetails>()> Sessions;
  std::function<std::vector<tcputil::SessionEventRef>(const std::string& id)> SessionEvents;
  std::function<std::shared_ptr<term::ExecCommand>(const std::string& id)> WatchSession;
  // Draws the QR code of an address on an output descriptor.
  std::function<void(int fd, const std::string& url)> QRCode;
  bool AutoQR = false;
  // Once, on the UI loop, when the user presses ctrl+c.
  std::function<void()> Quit;
};

class Model;

class TUI : public std::enable_shared_from_this<TUI> {
 public:
  // On the process's standard input and output.
  static std::shared_ptr<TUI> New(Config cfg);
  // On other descriptors (tests, the benchmark).
  static std::shared_ptr<TUI> New(Config cfg, term::ProgramOptions options);
  ~TUI();

  // Takes logging over and starts the forwarder and the UI thread; returns at once. Once.
  void Start();
  // Asks the UI to end and waits until it has and logging is restored. At once when it has ended.
  void Stop();

  void SetInfo(Info info);
  void SetSettings(std::vector<Setting> settings);
  void SetNotes(std::vector<std::string> notes);
  void OnRequest(EntryRef entry);
  void OnSessionChange(std::string id);
  void OnSSHEvent(sshserver::Event event);
  // The same, as plain callbacks bound to this object.
  std::function<void(EntryRef)> OnRequestFunc();
  std::function<void(std::string)> OnSessionChangeFunc();
  std::function<void(sshserver::Event)> OnSSHEventFunc();

  // The UI has handed the terminal to a child (QR screen, session watch).
  bool Executing() const { return executing_.load(); }
  bool Running() const { return running_.load(); }

  // The logger hook's levels and the hook itself (always succeeds).
  std::vector<log::Level> Levels() const;
  void Fire(const log::Record& record);

  // Ends the UI at once (terminal restored) and waits for it at most 2 s.
  void kill();

  struct Shared;

 private:
  TUI(Config cfg, term::ProgramOptions options);
  void send(term::Msg msg);
  void forward();
  void uiTask();
  void onFatal();
  bool waitDone(std::optional<std::chrono::milliseconds> limit);

  std::unique_ptr<Model> model_;
  std::unique_ptr<term::Program> p_;
  std::atomic<bool> running_{false};
  std::atomic<bool> executing_{false};
  std::atomic<bool> started_{false};

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;

  std::mutex fatal_mu_;
  std::string fatal_;

  std::mutex queue_mu_;
  std::vector<term::Msg> queue_;
  std::atomic<bool> queue_ready_{false};  // the one-slot wake-up

  // What Start took over, put back by the UI thread.
  std::shared_ptr<log::Writer> saved_output_;
  log::LevelHooks saved_hooks_;
  std::shared_ptr<log::Writer> saved_plain_output_;
  int saved_plain_flags_ = 0;
};

// Placed right after the UI is started, so it runs on every way out of the command: when an
// exception propagates through it, the UI is killed (terminal restored, at most 2 s) and the same
// exception goes on. Does nothing on a normal way out or for no UI.
class RestoreOnPanic {
 public:
  explicit RestoreOnPanic(std::shared_ptr<TUI> ui) : ui_(std::move(ui)), uncaught_(std::uncaught_exceptions()) {}
  ~RestoreOnPanic() {
    if (ui_ && std::uncaught_exceptions() > uncaught_) ui_->kill();
  }
  RestoreOnPanic(const RestoreOnPanic&) = delete;
  RestoreOnPanic& operator=(const RestoreOnPanic&) = delete;

 private:
  std::shared_ptr<TUI> ui_;
  int uncaught_;
};

// ---- pure helpers shared by the panes ----

// Outside text made safe to draw: CR removed, other C0 controls, DEL, C1 controls and invalid
// UTF-8 become U+FFFD, tabs become four blanks; line feeds stay.
std::string sanitize(std::string_view text);
// sanitize, then every line feed becomes a blank.
std::string sanitizeLine(std::string_view text);
// "-", "12µs", "3ms", "1.5s".
std::string formatDuration(std::chrono::nanoseconds d);

struct NavResult {
  int selected;
  bool follow;
  bool handled;
  bool operator==(const NavResult&) const = default;
};
// One navigation key on a list whose newest row is the top (navigateTop) or the last one
// (navigateBottom); n rows, page rows per page key.
NavResult navigateTop(const std::string& key, int selected, bool follow, int n, int page);
NavResult navigateBottom(const std::string& key, int selected, bool follow, int n, int page);

}  // namespace kivo::tui
