/*
 * Runs a model against a terminal. Keys, resizes, timers, background work and other threads put
 * messages into one queue; the thread inside Run takes them out, hands them to the model, carries
 * out the commands it returns and draws its view. Messages are guarded by the inbox's lock, output
 * and terminal modes by out_mu, and the child that borrows the terminal by exec_mu. Run works once
 * per program, and leaving it restores the terminal, releases waiting senders and joins the timer
 * and input threads.
 */
#include "lib/term/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "lib/term/render.hpp"
#include "lib/term/style.hpp"
#include "lib/term/tty.hpp"

namespace kivo::term {

// The fields in use depend on kind: delay and tick for Tick, exec and done for Exec, text for
// Clipboard. The others keep their defaults.
struct Cmd::Node {
  CmdKind kind = CmdKind::None;
  std::vector<Cmd> children;
  std::chrono::milliseconds delay{0};
  std::function<Msg(std::chrono::system_clock::time_point)> tick;
  std::function<std::optional<Msg>()> background;
  std::string text;
  std::shared_ptr<ExecCommand> exec;
  std::function<std::optional<Msg>(const Status&)> done;
};

namespace {

std::shared_ptr<Cmd::Node> NewNode(CmdKind k) {
  auto n = std::make_shared<Cmd::Node>();
  n->kind = k;
  return n;
}

// The accessors return references, so a command without a node needs empty objects that outlive
// the call.
const std::vector<Cmd> kNoChildren;
const std::string kNoText;

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes above 0x7f from being sign-extended into the bits of their neighbours.
    // "Man" becomes 0x4d616e, whose four 6-bit pieces give "TWFu".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over: its 8 bits fill two characters, the second padded with zero bits, so "M"
  // gives "TQ==".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left over fill three characters, so "Ma" gives "TWE=".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Window title without anything that could end the title sequence early or drive the terminal.
std::string SafeTitle(std::string_view title) {
  std::string out;
  for (char c : Strip(title)) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept so that UTF-8 titles survive. The BEL that ends the title
    // sequence is below 0x20 and is dropped.
    if (u >= 0x20 && u != 0x7f) out += c;
  }
  return out;
}

// SIGWINCH reaches the input thread through a pipe.
std::atomic<int> g_winch_fd{-1};
void OnWinch(int) {
  // The handler can run between a system call and the check of its errno, so the value is put back
  // before returning.
  const int saved = errno;
  const int fd = g_winch_fd.load();
  if (fd >= 0) {
    // The pipe does not block. When it is full the write fails harmlessly, because the bytes
    // already in it will wake the reader.
    [[maybe_unused]] auto r = ::write(fd, "w", 1);
  }
  errno = saved;
}

}  // namespace

CmdKind Cmd::kind() const { return node_ ? node_->kind : CmdKind::None; }
const std::vector<Cmd>& Cmd::children() const { return node_ ? node_->children : kNoChildren; }
const std::string& Cmd::clipboard_text() const { return node_ ? node_->text : kNoText; }
std::chrono::milliseconds Cmd::delay() const { return node_ ? node_->delay : std::chrono::milliseconds(0); }
std::shared_ptr<ExecCommand> Cmd::exec_command() const { return node_ ? node_->exec : nullptr; }

// Runs the command's callback at once on the calling thread; a Tick does not wait for its delay.
// Kinds that yield no message of their own, such as Batch and Clipboard, give nullopt. Process
// does not go through here.
std::optional<Msg> Cmd::Resolve(const Status& exec_result) const {
  if (!node_) return std::nullopt;
  switch (node_->kind) {
    case CmdKind::Tick: return node_->tick(std::chrono::system_clock::now());
    case CmdKind::Background: return node_->background();
    case CmdKind::Exec: return node_->done ? node_->done(exec_result) : std::nullopt;
    case CmdKind::Quit: return Msg{QuitMsg{}};
    default: return std::nullopt;
  }
}

// Empty commands are dropped and a single survivor is returned as it is, so a Batch node has at
// least two children and Batch of nothing is an empty command.
Cmd Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return Cmd();
  if (cmds.size() == 1) return cmds.front();
  auto n = NewNode(CmdKind::Batch);
  n->children = std::move(cmds);
  return Cmd(std::move(n));
}

Cmd Quit() { return Cmd(NewNode(CmdKind::Quit)); }

Cmd Tick(std::chrono::milliseconds delay, std::function<Msg(std::chrono::system_clock::time_point)> fn) {
  auto n = NewNode(CmdKind::Tick);
  n->delay = delay;
  n->tick = std::move(fn);
  return Cmd(std::move(n));
}

Cmd Tick(std::chrono::milliseconds delay, int id) {
  return Tick(delay, [id](std::chrono::system_clock::time_point t) { return Msg{TickMsg{t, id}}; });
}

Cmd Background(std::function<std::optional<Msg>()> fn) {
  auto n = NewNode(CmdKind::Background);
  n->background = std::move(fn);
  return Cmd(std::move(n));
}

Cmd SetClipboard(std::string text) {
  auto n = NewNode(CmdKind::Clipboard);
  n->text = std::move(text);
  return Cmd(std::move(n));
}

Cmd Exec(std::shared_ptr<ExecCommand> cmd, std::function<std::optional<Msg>(const Status&)> done) {
  auto n = NewNode(CmdKind::Exec);
  n->exec = std::move(cmd);
  n->done = std::move(done);
  return Cmd(std::move(n));
}

// Tells an end by Kill from a real failure by the payload attached to the error, not by its text.
bool IsKilled(const Error& e) { return e.has<ProgramKilled>(); }

namespace {

// The hand-off between producers and the loop. Shared with background threads, which may outlive
// the program.
struct Inbox {
  std::mutex mu;
  std::condition_variable wake;   // the loop waits here
  std::condition_variable taken;  // Send waits here
  std::deque<std::pair<uint64_t, Msg>> queue;
  // The number of the newest message. Counting starts at 1, which leaves 0 free for Push to report
  // an ended program.
  uint64_t pushed = 0;
  // The number of the newest message the loop has taken. Messages leave in order, so a sender is
  // done once this reaches its own number.
  uint64_t taken_seq = 0;
  bool ended = false;
  std::atomic<bool> killed{false};

  // Queues without waiting; returns its number, 0 when the program has ended.
  uint64_t Push(Msg m) {
    std::lock_guard lk(mu);
    if (ended) return 0;
    queue.emplace_back(++pushed, std::move(m));
    wake.notify_one();
    return pushed;
  }
};

// One thread that fires every Tick command when due.
class Timers {
 public:
  // The thread starts in the constructor body, when all the members it uses already exist.
  explicit Timers(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {
    thread_ = std::thread([this] { Loop(); });
  }
  // Ticks not yet due are dropped, but a callback already running is waited for.
  ~Timers() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Add(std::chrono::milliseconds delay, std::function<Msg(std::chrono::system_clock::time_point)> fn) {
    std::lock_guard lk(mu_);
    due_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
    // The new tick may be due before the one the thread is sleeping for, so it must wake and look
    // again.
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (due_.empty()) {
        // After each wait the loop starts over, because the wake-up may mean a stop, an earlier
        // tick or nothing at all.
        cv_.wait(lk);
        continue;
      }
      auto first = due_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      auto fn = std::move(first->second);
      due_.erase(first);
      // The callback and Push run without the lock so that Add does not have to wait for them.
      // Callbacks run one at a time, so a slow one delays the ticks behind it.
      lk.unlock();
      // Due times use the steady clock, so setting the system clock does not move them; the
      // callback is given wall-clock time.
      inbox_->Push(fn(std::chrono::system_clock::now()));
      lk.lock();
    }
  }

  std::shared_ptr<Inbox> inbox_;
  std::mutex mu_;
  std::condition_variable cv_;
  // A multimap, so ticks due at the same instant are all kept.
  std::multimap<std::chrono::steady_clock::time_point, std::function<Msg(std::chrono::system_clock::time_point)>> due_;
  bool stop_ = false;
  std::thread thread_;
};

// Reads the terminal and turns bytes into keys and SIGWINCH into size events. Stopped and started
// again around Exec so that it never reads the child's input.
class InputReader {
 public:
  InputReader(std::shared_ptr<Inbox> inbox, int in_fd, int size_fd, int winch_fd, std::chrono::milliseconds esc_timeout)
      : inbox_(std::move(inbox)), in_fd_(in_fd), size_fd_(size_fd), winch_fd_(winch_fd), esc_timeout_(esc_timeout) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~InputReader() {
    Stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  void Start() {
    // A reader that was not stopped keeps running; two threads would split the input between them.
    if (thread_.joinable()) return;
    uint64_t v;
    // Clears the wake-up left by the last Cancel, which would make the new thread return at its
    // first poll.
    while (::read(wake_fd_, &v, sizeof v) > 0) {
    }
    stop_.store(false);
    // Half a sequence from before the stop must not join up with bytes typed after it.
    decoder_.Reset();
    thread_ = std::thread([this] { Loop(); });
  }
  // Thread-safe request; Stop waits for the thread.
  void Cancel() {
    stop_.store(true);
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
  }
  void Stop() {
    Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Waits on input, the wake event and the resize pipe together. Decoded keys and new sizes go to
  // the inbox through Push, which does not wait for the loop.
  void Loop() {
    char buf[4096];
    while (!stop_.load()) {
      // poll ignores a negative descriptor. Without this a terminal at end of input would stay
      // readable and the loop would spin.
      struct pollfd fds[3] = {{eof_ ? -1 : in_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {winch_fd_, POLLIN, 0}};
      // The time-out applies only while the decoder holds an unfinished sequence; otherwise poll
      // sleeps until something happens.
      int timeout = decoder_.Pending() ? static_cast<int>(esc_timeout_.count()) : -1;
      int n = ::poll(fds, 3, timeout);
      if (n < 0) {
        // A resize signal interrupts poll even though its handler is installed with SA_RESTART.
        if (errno == EINTR) continue;
        return;
      }
      // Checked before any read, so bytes that arrive along with the stop stay in the terminal for
      // the child to read.
      if (stop_.load() || fds[1].revents) return;
      if (n == 0) {
        for (auto& k : decoder_.Flush()) inbox_->Push(std::move(k));
        continue;
      }
      if (fds[2].revents) {
        // Several resizes in a row collapse into one event, since the size is asked for once after
        // the pipe is empty.
        while (::read(winch_fd_, buf, sizeof buf) > 0) {
        }
        if (auto size = TerminalSize(size_fd_)) inbox_->Push(WindowSizeMsg{size->first, size->second});
      }
      if (fds[0].revents) {
        ssize_t r = ::read(in_fd_, buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {  // end of input (or the terminal went away): keep serving resizes
          eof_ = true;
          continue;
        }
        for (auto& k : decoder_.Feed(std::string_view(buf, static_cast<size_t>(r)))) inbox_->Push(std::move(k));
      }
    }
  }

  std::shared_ptr<Inbox> inbox_;
  int in_fd_, size_fd_, winch_fd_;
  std::chrono::milliseconds esc_timeout_;
  int wake_fd_ = -1;
  bool eof_ = false;
  std::atomic<bool> stop_{false};
  KeyDecoder decoder_;
  std::thread thread_;
};

}  // namespace

struct Program::Impl {
  Model& model;
  ProgramOptions opt;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::atomic<bool> started{false};

  // The child that owns the terminal, so Quit and Kill from other threads can end it.
  std::mutex exec_mu;
  std::shared_ptr<ExecCommand> running_exec;
  bool stop_asked = false;

  // Output and the terminal's modes: Kill closes them from another thread.
  std::mutex out_mu;
  // Goes from false to true once, in Kill or in Run's cleanup. Afterwards Write drops its bytes
  // and reports success, so the loop does not draw over a terminal already given back.
  bool out_closed = false;

  // Loop-thread state.
  int tty_fd = -1;   // the terminal whose mode is switched
  int size_fd = -1;  // the terminal asked for its size
  bool tty_out = false;
  Renderer renderer;
  std::string title;
  bool alt = false;
  bool frame_drawn = false;
  int width = 0, height = 0;
  bool dirty = true;
  bool quitting = false;
  Status failure = Ok();
  std::deque<Msg> work;
  std::unique_ptr<Timers> timers;
  std::unique_ptr<InputReader> input;

  Impl(Model& m, ProgramOptions o) : model(m), opt(o) {}

  Status Write(std::string_view bytes) {
    if (bytes.empty()) return Ok();
    std::lock_guard lk(out_mu);
    if (out_closed) return Ok();
    return WriteAll(opt.output_fd, bytes);
  }

  // Leaves every mode this program switched on. With out_mu held.
  void RestoreLocked() {
    if (!alt) {
      if (auto tail = renderer.Finish(); !tail.empty()) (void)WriteAll(opt.output_fd, tail);
    }
    (void)LeaveAltScreen();
    (void)ShowCursor();
    (void)LeaveRawMode();
  }

  // Takes the terminal at the start of Run and again after a child. A mode that was not used is
  // skipped: raw mode without a terminal, the alternate screen when the last frame was inline.
  Status Acquire(bool keep_saved) {
    std::lock_guard lk(out_mu);
    if (out_closed) return Fail(Error::with("program killed", ProgramKilled{}));
    if (tty_fd >= 0) {
      if (auto st = EnterRawMode(tty_fd, keep_saved); !st) return st;
    }
    if (alt) {
      if (auto st = EnterAltScreen(opt.output_fd); !st) return st;
    }
    if (tty_out) {
      if (auto st = HideCursor(opt.output_fd); !st) return st;
    }
    renderer.Repaint();
    return Ok();
  }

  // Gives up the same modes as RestoreLocked, but stops at the first error and returns it, so that
  // RunExec does not start a child on a terminal left half switched.
  Status Release() {
    std::lock_guard lk(out_mu);
    if (out_closed) return Fail(Error::with("program killed", ProgramKilled{}));
    if (!alt) {
      if (auto tail = renderer.Finish(); !tail.empty()) {
        if (auto st = WriteAll(opt.output_fd, tail); !st) return st;
      }
    }
    if (auto st = LeaveAltScreen(); !st) return st;
    if (auto st = ShowCursor(); !st) return st;
    return LeaveRawMode();
  }

  // Runs on the loop thread. The children of a Batch are handled in order, and a Quit among them
  // only sets a flag, so the ones after it are still carried out.
  void Process(const Cmd& cmd) {
    if (!cmd) return;
    const Cmd::Node& n = *cmd.node();
    switch (n.kind) {
      case CmdKind::None: break;
      case CmdKind::Batch:
        for (const auto& c : n.children) Process(c);
        break;
      case CmdKind::Quit: quitting = true; break;
      case CmdKind::Tick: timers->Add(n.delay, n.tick); break;
      case CmdKind::Background:
        // The thread is detached and may finish after the program is gone. It therefore holds its
        // own reference to the inbox, where a late Push is refused.
        std::thread([inbox = inbox, fn = n.background] {
          if (auto m = fn()) inbox->Push(std::move(*m));
        }).detach();
        break;
      case CmdKind::Clipboard:
        // The OSC 52 sequence carries the text as Base64, so nothing in the text can end the
        // sequence early. A failed write ends the loop.
        if (auto st = Write("\x1b]52;c;" + Base64(n.text) + "\x07"); !st) failure = st;
        break;
      case CmdKind::Exec: RunExec(n); break;
    }
  }

  // Lends the terminal to a child and blocks the loop until it returns; messages sent meanwhile
  // wait in the inbox. The order matters: the input thread stops before the modes are left, and
  // starts again only once they are back.
  void RunExec(const Cmd::Node& n) {
    input->Stop();
    Status result = Release();
    if (result && n.exec) {
      {
        std::lock_guard lk(exec_mu);
        // Tested under the same lock that registers the child. CancelExec therefore either finds
        // the child to cancel or has set the flag before this test, and no child slips in between.
        if (stop_asked) result = Fail("cancelled");
        else running_exec = n.exec;
      }
      if (result) {
        n.exec->SetStdin(opt.input_fd >= 0 ? opt.input_fd : 0);
        n.exec->SetStdout(opt.output_fd);
        n.exec->SetStderr(opt.stderr_fd);
        result = n.exec->Run();
        std::lock_guard lk(exec_mu);
        running_exec.reset();
      }
    }
    // Kill has already given the terminal back, so it must not be taken again; the done callback
    // is not called either.
    if (inbox->killed.load()) return;
    // Tried even when Release failed or the child was cancelled, since some modes may already have
    // been left.
    if (auto st = Acquire(true); !st) {
      if (!IsKilled(st.error())) failure = st;
      return;
    }
    input->Start();
    dirty = true;
    std::optional<Msg> done = n.done ? n.done(result) : std::nullopt;
    if (done) work.push_front(std::move(*done));
    if (size_fd >= 0) {
      // Pushed to the front after the done message, so the order becomes size, done, then older
      // work. The model learns of a resize made during the child before it sees the result.
      if (auto size = TerminalSize(size_fd)) work.push_front(WindowSizeMsg{size->first, size->second});
    }
  }

  // QuitMsg ends the loop without reaching the model. A size message updates the renderer's
  // dimensions first and then goes to the model like any other.
  void Handle(Msg msg) {
    if (std::holds_alternative<QuitMsg>(msg)) {
      quitting = true;
      return;
    }
    if (const auto* ws = std::get_if<WindowSizeMsg>(&msg)) {
      if (ws->width != width || ws->height != height) renderer.Repaint();
      width = ws->width;
      height = ws->height;
    }
    Cmd cmd = model.Update(msg);
    dirty = true;
    Process(cmd);
  }

  Status Draw() {
    Frame f = model.View();
    std::string out;
    // The first frame comes through here even when it is inline, so that the renderer is told
    // which mode it starts in.
    if (f.alt_screen != alt || !frame_drawn) {
      std::lock_guard lk(out_mu);
      if (out_closed) return Ok();
      if (f.alt_screen && !alt) {
        if (auto st = EnterAltScreen(opt.output_fd); !st) return st;
      } else if (!f.alt_screen && alt) {
        if (auto st = LeaveAltScreen(); !st) return st;
      }
      alt = f.alt_screen;
      renderer.SetFullScreen(alt);
      renderer.Repaint();
    }
    frame_drawn = true;
    // The title is compared as the model gave it and filtered only when written, so an unchanged
    // title is not sent again.
    if (f.title != title) {
      title = f.title;
      out += "\x1b]2;" + SafeTitle(title) + "\x07";
    }
    out += renderer.Render(f.text, width, height);
    return Write(out);
  }

  // Handles all waiting work, draws if a frame is due, then sleeps. With a 16 ms interval, a frame
  // drawn at 0 and messages at 5 and 9 lead to one more frame at 16 showing both changes.
  void Loop() {
    auto next_frame = std::chrono::steady_clock::now();
    for (;;) {
      while (!work.empty() && !quitting && failure && !inbox->killed.load()) {
        Msg m = std::move(work.front());
        work.pop_front();
        Handle(std::move(m));
      }
      if (quitting || !failure || inbox->killed.load()) return;
      const auto now = std::chrono::steady_clock::now();
      if (dirty && now >= next_frame) {
        if (auto st = Draw(); !st) {
          failure = st;
          return;
        }
        dirty = false;
        next_frame = now + opt.frame_interval;
      }
      // Kill sets its flag under this lock, so its wake-up cannot fall between the test in ready
      // and the wait.
      std::unique_lock lk(inbox->mu);
      auto ready = [&] { return inbox->killed.load() || !inbox->queue.empty(); };
      if (dirty)
        inbox->wake.wait_until(lk, next_frame, ready);
      else
        inbox->wake.wait(lk, ready);
      if (inbox->killed.load()) return;
      while (!inbox->queue.empty()) {
        // Set when a message is taken, before the model sees it: Send returning true means
        // accepted, not handled.
        inbox->taken_seq = inbox->queue.front().first;
        work.push_back(std::move(inbox->queue.front().second));
        inbox->queue.pop_front();
      }
      inbox->taken.notify_all();
    }
  }

  Status Run() {
    if (started.exchange(true)) return Fail("the program has already run");
    const bool tty_in = opt.input_fd >= 0 && ::isatty(opt.input_fd);
    tty_out = ::isatty(opt.output_fd);
    // Raw mode goes on the input terminal if there is one, otherwise on the output terminal. The
    // size is asked the other way round, output first, since that is where frames appear.
    tty_fd = tty_in ? opt.input_fd : (tty_out ? opt.output_fd : -1);
    size_fd = tty_out ? opt.output_fd : tty_fd;
    InstallCrashRestore();

    int winch[2] = {-1, -1};
    struct sigaction old_winch {};
    bool winch_installed = false;
    if (::pipe2(winch, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_winch_fd.store(winch[1]);
      struct sigaction sa {};
      sa.sa_handler = OnWinch;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      winch_installed = ::sigaction(SIGWINCH, &sa, &old_winch) == 0;
    }

    // Whatever way Run is left (an exception from the model included), the terminal is restored,
    // Send stops waiting and the threads are joined before the exception goes on.
    struct Cleanup {
      Impl& self;
      int* winch;
      bool winch_installed;
      struct sigaction* old_winch;
      // The input thread stops before the modes are restored. The inbox is marked ended before the
      // timers are joined, so a callback still running has its message refused. The old signal
      // handler returns before the pipe it writes to is closed.
      ~Cleanup() {
        if (self.input) self.input->Stop();
        {
          std::lock_guard lk(self.out_mu);
          if (!self.out_closed) self.RestoreLocked();
          self.out_closed = true;
        }
        {
          std::lock_guard lk(self.inbox->mu);
          self.inbox->ended = true;
          self.inbox->queue.clear();
        }
        self.inbox->taken.notify_all();
        self.timers.reset();
        self.input.reset();
        if (winch_installed) ::sigaction(SIGWINCH, old_winch, nullptr);
        g_winch_fd.store(-1);
        if (winch[0] >= 0) {
          ::close(winch[0]);
          ::close(winch[1]);
        }
      }
    } cleanup{*this, winch, winch_installed, &old_winch};

    // The cleanup object already exists here, so modes switched on before an error are undone on
    // return.
    if (Status st = Acquire(false); !st) return st;
    if (size_fd >= 0) {
      if (auto size = TerminalSize(size_fd)) work.push_back(WindowSizeMsg{size->first, size->second});
    }
    timers = std::make_unique<Timers>(inbox);
    input = std::make_unique<InputReader>(inbox, opt.input_fd, size_fd, winch[0], opt.esc_timeout);
    if (opt.input_fd >= 0) input->Start();
    // The timers and the input reader must exist by now, because the first command may be a Tick
    // or an Exec.
    Process(model.Init());
    Loop();
    input->Stop();
    if (inbox->killed.load()) return Fail(Error::with("program killed", ProgramKilled{}));
    // Quitting can leave changes that were waiting for their frame time. The alternate screen is
    // skipped because its content disappears on leaving.
    if (failure && !alt && dirty) failure = Draw();  // an inline frame stays: show its last state
    return failure;
  }

  // Blocks until the loop takes the message or the program ends, which gives false if it was not
  // taken. Must not be called on the loop thread, for example from the model's Update: the loop
  // would be waiting for itself.
  bool Send(Msg msg) {
    std::unique_lock lk(inbox->mu);
    if (inbox->ended) return false;
    const uint64_t seq = ++inbox->pushed;
    inbox->queue.emplace_back(seq, std::move(msg));
    inbox->wake.notify_one();
    inbox->taken.wait(lk, [&] { return inbox->ended || inbox->taken_seq >= seq; });
    return inbox->taken_seq >= seq;
  }

  bool SendAll(std::vector<Msg> msgs) {
    if (msgs.empty()) return true;
    std::unique_lock lk(inbox->mu);
    if (inbox->ended) return false;
    // Queued under one lock, so the messages stay together. If the last number was 4, three
    // messages get 5, 6 and 7, and the wait below is for 7.
    for (auto& m : msgs) inbox->queue.emplace_back(++inbox->pushed, std::move(m));
    const uint64_t seq = inbox->pushed;
    inbox->wake.notify_one();
    inbox->taken.wait(lk, [&] { return inbox->ended || inbox->taken_seq >= seq; });
    return inbox->taken_seq >= seq;
  }

  // Ends the running child screen or process and keeps any later one from starting.
  void CancelExec() {
    std::lock_guard lk(exec_mu);
    stop_asked = true;
    if (running_exec) running_exec->Cancel();
  }

  // Returns without waiting for Run. The child is cancelled first because the loop may be blocked
  // in it, and killed is set before the output closes so that the loop sees why. The renderer is
  // left alone, as it belongs to the loop thread.
  void Kill() {
    CancelExec();
    {
      std::lock_guard lk(inbox->mu);
      if (inbox->ended) return;
      inbox->killed.store(true);
      inbox->wake.notify_all();
    }
    {
      std::lock_guard lk(out_mu);
      if (!out_closed) {
        out_closed = true;
        (void)LeaveAltScreen();
        (void)ShowCursor();
        (void)LeaveRawMode();
      }
    }
    // The loop wakes on `killed` and stops the input thread on its way out.
  }
};

Program::Program(Model& model, ProgramOptions options) : impl_(std::make_unique<Impl>(model, options)) {}
Program::~Program() = default;
Status Program::Run() { return impl_->Run(); }
bool Program::Send(Msg msg) { return impl_->Send(std::move(msg)); }
bool Program::SendAll(std::vector<Msg> msgs) { return impl_->SendAll(std::move(msgs)); }
void Program::Quit() {
  // Must come before Send: while a child runs the loop takes no messages, and Send would wait
  // until the child ended by itself.
  impl_->CancelExec();
  Send(QuitMsg{});
}
void Program::Kill() { impl_->Kill(); }

}  // namespace kivo::term
