// Child processes: started without a shell, with an environment of one entry per name, no
// descriptor inherited beyond 0-2, default signal dispositions and an empty mask, and signals sent
// through a pidfd so a reaped pid that the system hands out again is never hit.
//
//   proc::Options o{.argv = {"sh", "-c", "cat"}, .env = {"KIVO_X=1"}};
//   o.stdout_mode = proc::Output::Pipe;
//   auto st = proc::Run(o, input, [](std::string_view line) { ... }, [](std::string_view line) { ... });
//
// Run feeds the input, collects both outputs line by line and waits; it is what the triggers use.
// Start/Wait/Signal are the pieces for callers that need the process while it runs.
//
// Nothing here waits on a pipe once the child is gone: a grandchild that inherited it may hold it
// open for as long as it lives, so what it writes is read and dropped in the background instead
// (closing the pipe would kill it with SIGPIPE). A child the program may have to end (a time limit,
// a stop, a restart) is started with `new_group` and ended with Stop or Kill, which reach what it
// started too. Such a group leader is not reaped before its group has been ended (or Release gives
// it up): while its pid is taken no other group can get its id, so a group signal never strays.
#pragma once

#include <sys/types.h>

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace kivo::proc {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class Input {
  Null,     // /dev/null
  Pipe,     // a pipe whose write end the parent holds (Process::Stdin())
  Inherit,  // this process's descriptor 0, or `stdin_fd` when set
};
enum class Output {
  Null,     // /dev/null
  Pipe,     // a pipe whose read end the parent holds (Process::Stdout()/Stderr())
  Inherit,  // this process's descriptor, or the `*_fd` given
};

struct Options {
  // argv[0] is the program: looked up in PATH when it holds no slash.
  std::vector<std::string> argv;
  // The file to run when it is not argv[0] (never looked up in PATH): "/proc/self/exe" starts this
  // very program while the child still sees the name it was started under.
  std::string program;
  // "NAME=value" entries laid over the base environment; a later entry of a name replaces the
  // earlier one, so the child sees exactly one entry per name.
  std::vector<std::string> env;
  // The base environment: this process's own unless `clear_env`.
  bool clear_env = false;
  // Working directory; empty keeps ours.
  std::string dir;
  Input stdin_mode = Input::Null;
  Output stdout_mode = Output::Null;
  Output stderr_mode = Output::Null;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // for Inherit; -1 means our own 0/1/2
  // A terminal device (a pty's slave): the child leads a new session with it as its controlling
  // terminal and standard input, output and error; the modes above are then not used.
  std::string tty;
  // The child leads a process group of its own, so that Stop and Kill reach whatever it starts
  // (a shell script's commands); terminal signals then reach it only through us.
  bool new_group = false;
  // The child leads a session of its own with no controlling terminal (and so a group of its own,
  // reached by SignalGroup, Stop and Kill as with `new_group`): it can neither open our terminal
  // nor get its keyboard signals, as a command a remote login runs without a terminal.
  bool new_session = false;
  // With `new_group`: when our standard input is a terminal whose foreground group is ours, the
  // child's group takes the terminal over (reads and the keyboard's signals go to it, as for a job
  // a shell starts). ReclaimTerminal gives it back.
  bool foreground = false;
};

// Makes our process group the foreground group of the terminal on standard input again, after a
// child started with `foreground` took it; nothing when none did.
void ReclaimTerminal();

// How long Stop leaves a child (and its group) between SIGTERM and SIGKILL when the caller has no
// figure of its own.
inline constexpr std::chrono::milliseconds kStopGrace{3000};

// Raises this process's soft descriptor limit to its hard limit and remembers the one it was
// started with, which every child started here gets back before exec (programs that use select()
// or expect the usual limit are not handed ours). Call once at start, before any thread.
void RaiseFileLimit();
// The descriptor limit children get back; none before RaiseFileLimit.
std::optional<rlimit> ChildFileLimit();

// Whether no live process is left in the process group `pgid` (an ended one that waits to be
// reaped does not count). When /proc cannot be read only the kernel's answer for the whole group
// is left, and an ended leader still waiting to be reaped keeps that from ever being "gone": the
// members are then taken as gone (an unreadable /proc is no sign of life).
bool GroupGone(pid_t pgid);
// Ends the process group `pgid`: SIGTERM and SIGCONT, SIGKILL to what is left after `grace`. True
// when SIGKILL was needed. The members are followed by pidfd, /proc is read again only once those
// have ended (for any they started meanwhile). Only for a group whose leader the caller holds
// unreaped (a Process started with `new_group`, not yet stopped or released): once the leader is
// reaped and the group empties, its id may name another group. The leader is not reaped here.
bool EndGroup(pid_t pgid, std::chrono::milliseconds grace = kStopGrace);

// Reads `fd` (a pipe's read end) and drops what comes, on a thread of its own, until every writer
// has closed it, for as long as this process runs: whoever still writes to it (a grandchild that
// outlived its parent) is neither blocked nor killed by SIGPIPE, and nobody waits for it.
void DrainAndDrop(Fd fd);

// The environment a child gets: `base` then `extra`, one entry per name, the later value winning
// and kept at the place of the name's first entry. An entry without "=" is dropped.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra);
// This process's environment as entries.
std::vector<std::string> Environ();

// Whether execve would take these arguments and environment (the environment as the child gets
// it): every string with its NUL within MAX_ARG_STRLEN, and all strings plus their pointers
// within the kernel's total limit (a quarter of the stack limit, capped at 6 MiB, at least
// 128 KiB). A failure carries "argument list too long" (E2BIG) and says which bound was passed.
// Process::Start checks this before it starts anything.
Status ExecSizeFits(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// The exit description of a wait status: none for exit status 0, else "exit status N" or
// "signal: <name>" (e.g. "signal: killed").
Status ExitStatusError(int wait_status);

class Process {
 public:
  Process() = default;
  ~Process();  // a child still running is left running (the caller decides to kill or wait)
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the program. A failure to start carries the system's reason in lower case
  // ("no such file or directory", "argument list too long").
  static Result<Process> Start(const Options& options);

  pid_t Pid() const { return pid_; }
  // Readable once the child has ended (for poll); -1 when the system has no pidfds.
  int PidFd() const { return pidfd_.get(); }
  // The parent's ends of the pipes asked for (empty Fd otherwise). Callers may take them.
  Fd& Stdin() { return stdin_; }
  Fd& Stdout() { return stdout_; }
  Fd& Stderr() { return stderr_; }

  // Sends `sig` through the pidfd; fails once the child has ended.
  Status Signal(int sig);
  // Sends `sig` to the child's whole group when it was started with `new_group` (also after it
  // ended, to what it left behind, until it is reaped by Stop, Kill or Release), else as Signal.
  Status SignalGroup(int sig);
  // Ends the child and its group: SIGTERM (and SIGCONT, for a stopped member), then SIGKILL to
  // whatever is left after `grace`; returns once the group is gone and the child reaped, with
  // Wait's result. `killed` tells whether SIGKILL was needed.
  Status Stop(std::chrono::milliseconds grace = kStopGrace, bool* killed = nullptr);
  // As Stop, with SIGKILL at once.
  Status Kill();
  // Gives up a group leader that has ended without ending what is left of its group: it is
  // reaped, its group's id may pass to another group, and SignalGroup fails from here on. Nothing
  // for a child still running or one without a group. The destructor does this too.
  void Release();
  // Whether the child has ended (it is not reaped by this).
  bool Ended() const;
  // Waits for the end; the result is ExitStatusError of the wait status. Only the first call
  // waits; later ones give the same result. A child without a group is reaped here; a group
  // leader is left for Stop, Kill or Release (see the top of this file).
  // `on_stop` (optional) hears the signal each time the child is stopped meanwhile (SIGTSTP,
  // SIGTTIN, SIGTTOU, SIGSTOP): a child in a background group that touches the terminal.
  // Wait, Ended, Signal and SignalGroup may be called from other threads while one thread owns
  // the child (Start, Stop, Kill, Release, destruction).
  Status Wait(const std::function<void(int sig)>& on_stop = {});
  // The raw wait status after Wait.
  std::optional<int> WaitStatus() const;

 private:
  void reapLocked();
  pid_t pid_ = -1;
  Fd pidfd_;
  Fd stdin_, stdout_, stderr_;
  // Guards status_ and reaped_ (a child is reaped and its status set under it); shared so a
  // Process can move while no other thread uses it.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  std::optional<int> status_;
  bool reaped_ = false;
  bool group_ = false;
};

// Receives a chunk of the child's standard output (stream 1) or error (stream 2).
using OutputSink = std::function<void(int stream, std::string_view data)>;
// Reads the child's Stdout() and Stderr() pipes (those it holds) into `sink` until both are closed,
// or the child has ended and what it wrote has been read; the pipes are then closed, or handed to
// DrainAndDrop while something the child left behind still holds them. With
// `keep_going`, that is asked every `tick` and at each chunk, and false returns at once (false),
// leaving the pipes open. The child is not reaped here.
bool ReadOutputs(Process& p, const OutputSink& sink, const std::function<bool()>& keep_going = {},
                 std::chrono::milliseconds tick = std::chrono::milliseconds(100));

// Cuts a byte stream into lines: LF or CR LF ends a line and is removed; a line longer than
// `max` bytes comes out in pieces of `max` bytes; Finish gives an unterminated last line.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  explicit LineSplitter(Sink sink, std::size_t max = 65536) : sink_(std::move(sink)), max_(max) {}
  void Feed(std::string_view data);
  void Finish();

 private:
  void Emit(std::string_view line);
  Sink sink_;
  std::size_t max_;
  std::string pending_;
  bool cut_ = false;  // the current line already gave a piece
};

// Run in two steps, for callers that must know the start succeeded before they go on: StartRun
// starts the program as Run does (standard input a pipe, each output a pipe when its sink will be
// set), FinishRun then feeds the input, hands out the lines and waits.
Result<Process> StartRun(Options options, bool out_lines, bool err_lines);
Status FinishRun(Process& p, std::string_view input, const LineSplitter::Sink& on_out,
                 const LineSplitter::Sink& on_err);

// Starts the program with the input on its standard input (Input::Pipe is forced) and standard
// output/error each split into lines by LineSplitter and handed to `on_out` / `on_err` (a null
// sink discards the stream), then waits. A child that stops reading early ends the input quietly
// (no SIGPIPE). Returns the start failure or ExitStatusError.
Status Run(Options options, std::string_view input, const LineSplitter::Sink& on_out,
           const LineSplitter::Sink& on_err);

}  // namespace kivo::proc
