// A full-screen program loop on a model: the model is asked for its first command (Init), handed
// every event (Update) and asked for the screen (View) when a frame is due. One loop thread owns
// the model; other threads reach it through Send. The toolkit installs no handler for SIGINT,
// SIGTERM or SIGTSTP: with the terminal in raw mode ctrl+c arrives as the key "ctrl+c". While Run
// lasts it handles SIGWINCH (size events) and, once per process, the crash signals (see
// InstallCrashRestore). One program runs at a time: the terminal's modes are process-wide.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/term/exec.hpp"
#include "lib/term/keys.hpp"

namespace kivo::term {

struct WindowSizeMsg {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSizeMsg&) const = default;
};

struct TickMsg {
  std::chrono::system_clock::time_point time;
  int id = 0;
};

// Ends the loop normally (not handed to the model).
struct QuitMsg {};

// Events: keys, window sizes, ticks, quit, and the program's own events of any copyable type
// (held in std::any: Msg m = MyEvent{...}; then UserMsg<MyEvent>(m)).
using Msg = std::variant<KeyMsg, WindowSizeMsg, TickMsg, QuitMsg, std::any>;

template <class T>
const T* UserMsg(const Msg& m) {
  const auto* a = std::get_if<std::any>(&m);
  return a ? std::any_cast<T>(a) : nullptr;
}

enum class CmdKind { None, Batch, Quit, Tick, Background, Clipboard, Exec };

// What the model asks the loop to do after an event. An empty Cmd does nothing. Commands are
// values; the loop runs them, and the events they make come back through Update.
class Cmd {
 public:
  struct Node;
  Cmd() = default;
  explicit Cmd(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  explicit operator bool() const { return node_ != nullptr; }

  // Inspection, for the model's tests.
  CmdKind kind() const;
  const std::vector<Cmd>& children() const;        // Batch
  const std::string& clipboard_text() const;       // Clipboard
  std::chrono::milliseconds delay() const;         // Tick
  std::shared_ptr<ExecCommand> exec_command() const;  // Exec
  // The event a Tick or Background command makes, made now on this thread. For Exec: the
  // completion event for the given result.
  std::optional<Msg> Resolve(const Status& exec_result = Ok()) const;

  const std::shared_ptr<const Node>& node() const { return node_; }

 private:
  std::shared_ptr<const Node> node_;
};

// Runs every command; empty ones are skipped. A batch of nothing is empty.
Cmd Batch(std::vector<Cmd> cmds);
template <class... C>
Cmd Batch(C... cmds) {
  return Batch(std::vector<Cmd>{std::move(cmds)...});
}
// Ends the loop normally.
Cmd Quit();
// After `delay`, fn(now) makes an event. fn runs on the toolkit's timer thread, not the loop.
Cmd Tick(std::chrono::milliseconds delay, std::function<Msg(std::chrono::system_clock::time_point)> fn);
Cmd Tick(std::chrono::milliseconds delay, int id);  // makes TickMsg{now, id}
// Runs fn on a thread of its own; its event (if any) is delivered when it returns.
Cmd Background(std::function<std::optional<Msg>()> fn);
// Sets the system clipboard through the terminal (OSC 52, base64).
Cmd SetClipboard(std::string text);
// Hands the terminal to `cmd`: leaves the alternate screen, shows the cursor, restores the
// terminal's normal mode and stops reading input; gives cmd the terminal input, output and standard
// error; runs it on the loop thread (no other event is handled meanwhile); then takes the terminal
// back, re-reads the size, redraws, and delivers a size event and done(result). When the terminal
// cannot be released, Run is skipped and done gets that error.
Cmd Exec(std::shared_ptr<ExecCommand> cmd, std::function<std::optional<Msg>(const Status&)> done);

// The screen: its text (lines separated by '\n'), the window title and whether it is drawn on the
// alternate screen.
struct Frame {
  std::string text;
  std::string title;
  bool alt_screen = false;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual Frame View() = 0;
};

struct ProgramOptions {
  int input_fd = 0;    // -1: no input
  int output_fd = 1;
  int stderr_fd = 2;   // handed to Exec commands
  // How long a lone ESC waits for the rest of a sequence before it counts as the esc key.
  std::chrono::milliseconds esc_timeout{50};
  // At most one frame per interval: bursts of events are drawn once.
  std::chrono::milliseconds frame_interval{16};
};

// Payload of the error Run returns after Kill.
struct ProgramKilled {};
bool IsKilled(const Error& e);

class Program {
 public:
  explicit Program(Model& model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the loop on this thread until Quit, Kill or a failure to draw. The terminal is restored
  // on every way out, also when the model throws (the exception then leaves Run). After Kill the
  // error satisfies IsKilled. Runs once.
  Status Run();
  // Hands the loop an event from any thread but the loop's own; waits until the loop has taken it.
  // Returns false, without waiting, once the program has ended.
  bool Send(Msg msg);
  // Hands over several events at once, in order, waiting until the loop has taken the last; the
  // same as one Send each, with one wake-up. Returns false when the program ended first (events
  // not taken by then are dropped).
  bool SendAll(std::vector<Msg> msgs);
  // Send(QuitMsg), after cancelling a child that owns the terminal (ExecCommand::Cancel), so the
  // loop is free to take it.
  void Quit();
  // From any thread: restores the terminal at once and ends the loop without drawing again; a
  // child that owns the terminal is cancelled.
  void Kill();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::term
