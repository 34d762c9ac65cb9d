#include "lib/proc/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include <sys/resource.h>

extern char** environ;

namespace kivo::proc {

namespace {

// The system's text for an errno value, first letter in lower case, carrying the code.
Error sysError(int err) {
  std::error_code ec(err, std::system_category());
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::from(ec, std::move(text));
}

std::string_view envName(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
}

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  std::unordered_map<std::string, std::size_t> at;
  auto add = [&](const std::string& entry) {
    std::string_view name = envName(entry);
    if (name.empty()) return;
    auto [it, fresh] = at.try_emplace(std::string(name), out.size());
    if (fresh) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
  };
  for (const auto& e : base) add(e);
  for (const auto& e : extra) add(e);
  return out;
}

Status ExecSizeFits(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // The kernel's bounds (fs/exec.c): MAX_ARG_STRLEN is 32 pages per string, ARG_MAX 32 pages.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t max_strlen = 32 * page;
  const std::size_t stk_lim = 8 * 1024 * 1024;
  std::size_t limit = stk_lim / 4 * 3;
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
    limit = std::min<std::size_t>(limit, static_cast<std::size_t>(stack.rlim_cur / 4));
  }
  limit = std::max(limit, 32 * page);
  auto tooLong = [](std::string detail) {
    return Fail(Error::from(std::make_error_code(std::errc::argument_list_too_long),
                            "argument list too long: " + std::move(detail)));
  };
  // The program's path is copied too; argv[0] stands for it.
  std::size_t total = (std::max<std::size_t>(argv.size(), 1) + env.size()) * sizeof(void*);
  if (!argv.empty()) total += argv[0].size() + 1;
  for (const auto* list : {&argv, &env}) {
    for (const auto& s : *list) {
      if (s.size() + 1 > max_strlen) {
        auto name = list == &env ? s.substr(0, s.find('=')) : std::string("an argument");
        return tooLong(fmt::format("{} is longer than {} bytes", name, max_strlen - 1));
      }
      total += s.size() + 1;
    }
  }
  if (total > limit) return tooLong(fmt::format("{} bytes of arguments and environment, more than {}", total, limit));
  return Ok();
}

Status ExitStatusError(int ws) {
  if (WIFEXITED(ws)) {
    if (WEXITSTATUS(ws) == 0) return Ok();
    return Failf("exit status {}", WEXITSTATUS(ws));
  }
  if (WIFSIGNALED(ws)) {
    const char* s = ::strsignal(WTERMSIG(ws));
    std::string name = s != nullptr ? s : fmt::format("{}", WTERMSIG(ws));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Failf("signal: {}", name);
  }
  return Failf("wait status {}", ws);
}

Process::~Process() = default;
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(std::exchange(o.status_, std::nullopt)) {}
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Result<Process> Process::Start(const Options& o) {
  if (o.argv.empty() || o.argv[0].empty()) return Fail("no program to run");
  SpawnSetup s;
  Process p;
  Fd child_in, child_out, child_err;  // the child's ends; closed here once it has started

  auto makePipe = [](Fd& read_end, Fd& write_end) -> Status {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(sysError(errno));
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return Ok();
  };

  if (!o.tty.empty()) {
    // Opened after setsid() (glibc runs it before the file actions), so it becomes the controlling terminal.
    posix_spawn_file_actions_addopen(&s.fa, 0, o.tty.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&s.fa, 0, 1);
    posix_spawn_file_actions_adddup2(&s.fa, 0, 2);
  } else switch (o.stdin_mode) {
    case Input::Null:
      posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
      break;
    case Input::Pipe:
      if (auto st = makePipe(child_in, p.stdin_); !st) return Fail(st.error());
      posix_spawn_file_actions_adddup2(&s.fa, child_in.get(), 0);
      break;
    case Input::Inherit:
      if (o.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&s.fa, o.stdin_fd, 0);
      break;
  }
  auto output = [&](Output mode, int given, int target, Fd& child_end, Fd& parent_end) -> Status {
    switch (mode) {
      case Output::Null:
        posix_spawn_file_actions_addopen(&s.fa, target, "/dev/null", O_WRONLY, 0);
        break;
      case Output::Pipe:
        if (auto st = makePipe(parent_end, child_end); !st) return st;
        posix_spawn_file_actions_adddup2(&s.fa, child_end.get(), target);
        break;
      case Output::Inherit:
        if (given >= 0) posix_spawn_file_actions_adddup2(&s.fa, given, target);
        break;
    }
    return Ok();
  };
  if (o.tty.empty()) {
    if (auto st = output(o.stdout_mode, o.stdout_fd, 1, child_out, p.stdout_); !st) return Fail(st.error());
    if (auto st = output(o.stderr_mode, o.stderr_fd, 2, child_err, p.stderr_); !st) return Fail(st.error());
  }
  // Nothing but 0-2 crosses over, whatever a library left open without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.fa, o.dir.c_str());

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (!o.tty.empty()) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<std::string> env = MergeEnv(o.clear_env ? std::vector<std::string>{} : Environ(), o.env);
  if (auto st = ExecSizeFits(o.argv, env); !st) return Fail(st.error());
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = o.argv;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  const char* file = o.program.empty() ? args[0] : o.program.c_str();
  const bool search = o.program.empty() && argv[0].find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, file, &s.fa, &s.attr, args.data(), envp.data())
                  : ::posix_spawn(&pid, file, &s.fa, &s.attr, args.data(), envp.data());
  if (rc != 0) return Fail(sysError(rc));
  p.pid_ = pid;
  // Not yet waited for, so the pid still names our child here.
  long pfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pfd >= 0) p.pidfd_.reset(static_cast<int>(pfd));
  return p;
}

Status Process::Signal(int sig) {
  if (pid_ < 0 || status_) return Fail("process already finished");
  if (pidfd_) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0) return Fail(sysError(errno));
    return Ok();
  }
  if (::kill(pid_, sig) != 0) return Fail(sysError(errno));
  return Ok();
}

Status Process::Wait() {
  if (pid_ < 0) return Fail("process not started");
  if (!status_) {
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0) {
      if (errno != EINTR) return Fail(sysError(errno).wrap("wait"));
    }
    status_ = ws;
    pidfd_.reset();
  }
  return ExitStatusError(*status_);
}

void LineSplitter::Emit(std::string_view line) {
  if (sink_) sink_(line);
}

void LineSplitter::Feed(std::string_view data) {
  pending_.append(data);
  std::size_t start = 0;
  for (;;) {
    std::string_view rest(pending_.data() + start, pending_.size() - start);
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      // Cut only with more than `max` bytes held: a CR that may precede the LF is then never in
      // the piece.
      while (rest.size() > max_) {
        Emit(rest.substr(0, max_));
        cut_ = true;
        rest.remove_prefix(max_);
        start += max_;
      }
      break;
    }
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (line.size() > max_) {
      Emit(line.substr(0, max_));
      cut_ = true;
      line.remove_prefix(max_);
    }
    if (!line.empty() || !cut_) Emit(line);
    cut_ = false;
    start += lf + 1;
  }
  pending_.erase(0, start);
}

void LineSplitter::Finish() {
  if (!pending_.empty()) {
    std::string_view line(pending_);
    while (line.size() > max_) {
      Emit(line.substr(0, max_));
      line.remove_prefix(max_);
    }
    if (!line.empty()) Emit(line);
  }
  pending_.clear();
  cut_ = false;
}

namespace {

// Blocks SIGPIPE on this thread while input goes to a child, and takes any SIGPIPE that a write
// raised before the mask is restored, so a child that stops reading never kills us.
class QuietPipe {
 public:
  QuietPipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_) == 0;
  }
  ~QuietPipe() {
    if (!blocked_) return;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  sigset_t old_;
  bool blocked_ = false;
};

}  // namespace

Result<Process> StartRun(Options options, bool out_lines, bool err_lines) {
  options.stdin_mode = Input::Pipe;
  options.stdout_mode = out_lines ? Output::Pipe : Output::Null;
  options.stderr_mode = err_lines ? Output::Pipe : Output::Null;
  return Process::Start(options);
}

Status Run(Options options, std::string_view input, const LineSplitter::Sink& on_out,
           const LineSplitter::Sink& on_err) {
  auto started = StartRun(std::move(options), static_cast<bool>(on_out), static_cast<bool>(on_err));
  if (!started) return Fail(started.error());
  return FinishRun(*started, input, on_out, on_err);
}

Status FinishRun(Process& p, std::string_view input, const LineSplitter::Sink& on_out,
                 const LineSplitter::Sink& on_err) {
  LineSplitter out(on_out), err(on_err);
  Fd in = std::move(p.Stdin());
  Fd rout = std::move(p.Stdout());
  Fd rerr = std::move(p.Stderr());
  for (Fd* f : {&in, &rout, &rerr}) {
    if (*f) setNonBlocking(f->get());
  }
  std::size_t off = 0;
  if (input.empty()) in.reset();

  {
    QuietPipe quiet;
    std::array<char, 65536> buf;
    while (in || rout || rerr) {
      pollfd fds[3];
      int n = 0;
      int iin = -1, iout = -1, ierr = -1;
      if (in) iin = n, fds[n++] = pollfd{in.get(), POLLOUT, 0};
      if (rout) iout = n, fds[n++] = pollfd{rout.get(), POLLIN, 0};
      if (rerr) ierr = n, fds[n++] = pollfd{rerr.get(), POLLIN, 0};
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (iin >= 0 && fds[iin].revents != 0) {
        ssize_t w = ::write(in.get(), input.data() + off, std::min<std::size_t>(input.size() - off, buf.size()));
        if (w > 0) {
          off += static_cast<std::size_t>(w);
          if (off == input.size()) in.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          in.reset();  // EPIPE: the child no longer reads; the rest is dropped
        }
      }
      auto drain = [&](int idx, Fd& fd, LineSplitter& lines) {
        if (idx < 0 || fds[idx].revents == 0) return;
        ssize_t r = ::read(fd.get(), buf.data(), buf.size());
        if (r > 0) {
          lines.Feed(std::string_view(buf.data(), static_cast<std::size_t>(r)));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          lines.Finish();
          fd.reset();
        }
      };
      drain(iout, rout, out);
      drain(ierr, rerr, err);
    }
  }
  return p.Wait();
}

}  // namespace kivo::proc
