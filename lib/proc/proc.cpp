#include "lib/proc/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <atomic>
#include <thread>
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

// After the child has ended, what is still in a pipe (all it wrote, since it cannot end inside a
// write) is read up to this much: a grandchild that keeps writing does not keep us reading.
constexpr std::size_t kDrainAfterEnd = 1 << 20;

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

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

Process::~Process() { Release(); }
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(std::exchange(o.status_, std::nullopt)),
      reaped_(std::exchange(o.reaped_, false)),
      group_(std::exchange(o.group_, false)) {}
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    status_ = std::exchange(o.status_, std::nullopt);
    reaped_ = std::exchange(o.reaped_, false);
    group_ = std::exchange(o.group_, false);
  }
  return *this;
}

namespace {

// The descriptor limit this process was started with, which its children get back; set once by
// RaiseFileLimit before any thread starts.
std::optional<rlimit> g_child_nofile;

// What the forked child does before exec, prepared in the parent: between fork and exec only
// async-signal-safe calls are made (another thread may have held the allocator's lock).
struct FdAction {
  enum Kind { Open, Dup } kind;
  int target;
  int source;         // Dup
  const char* path;   // Open
  int flags;          // Open
};

struct ChildPlan {
  std::vector<FdAction> actions;
  const char* tty = nullptr;
  const char* dir = nullptr;
  bool new_group = false;
  bool new_session = false;
  bool foreground = false;
  std::optional<rlimit> nofile;
  // Every path to try in order (one without PATH search), argv and envp.
  std::vector<const char*> paths;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int report = -1;  // written with errno when anything fails; closes on exec
};

[[noreturn]] void failChild(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void execChild(const ChildPlan& c) {
  // Default actions for every signal this process may have caught or ignored, then the empty mask
  // (the parent blocked everything around fork).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  if (c.new_session && c.tty == nullptr && ::setsid() < 0) failChild(c.report, errno);
  if (c.new_group && !c.new_session && ::setpgid(0, 0) != 0) failChild(c.report, errno);
  if (c.tty != nullptr) {
    if (::setsid() < 0) failChild(c.report, errno);
    // Opened as session leader without O_NOCTTY: it becomes the controlling terminal.
    int t = ::open(c.tty, O_RDWR);
    if (t < 0) failChild(c.report, errno);
    for (int fd = 0; fd < 3; ++fd) {
      if (t != fd && ::dup2(t, fd) < 0) failChild(c.report, errno);
    }
    if (t > 2) ::close(t);
  }
  for (const auto& a : c.actions) {
    if (a.kind == FdAction::Open) {
      int fd = ::open(a.path, a.flags | O_CLOEXEC);
      if (fd < 0) failChild(c.report, errno);
      if (fd != a.target) {
        if (::dup2(fd, a.target) < 0) failChild(c.report, errno);
        ::close(fd);
      } else {
        ::fcntl(fd, F_SETFD, 0);
      }
    } else if (a.source == a.target) {
      ::fcntl(a.target, F_SETFD, 0);
    } else if (::dup2(a.source, a.target) < 0) {
      failChild(c.report, errno);
    }
  }
  // Nothing but 0-2 crosses over, whatever a library left open without O_CLOEXEC; the report pipe
  // is marked too and closes at exec.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit lim{};
    long top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                   ? static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                   : 1 << 16;
    for (int fd = 3; fd < top; ++fd) {
      if (fd != c.report) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  // Every signal is still blocked, so SIGTTOU does not stop a background group taking the terminal.
  if (c.foreground) (void)::tcsetpgrp(0, ::getpid());
  if (c.dir != nullptr && ::chdir(c.dir) != 0) failChild(c.report, errno);
  if (c.nofile && ::setrlimit(RLIMIT_NOFILE, &*c.nofile) != 0) failChild(c.report, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As execvp: a missing or unsearchable entry moves on, a denied one is remembered, any other
  // failure is the answer.
  int err = ENOENT;
  bool denied = false;
  for (const char* path : c.paths) {
    ::execve(path, c.argv, c.envp);
    switch (errno) {
      case EACCES:
        denied = true;
        [[fallthrough]];
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        err = errno;
        continue;
      default:
        failChild(c.report, errno);
    }
  }
  failChild(c.report, denied ? EACCES : err);
}

// The files to try for argv[0]: itself when it holds a slash (or `program` is given), else each
// entry of PATH (this process's own), an empty entry meaning the working directory.
std::vector<std::string> candidates(const Options& o) {
  if (!o.program.empty()) return {o.program};
  const std::string& name = o.argv[0];
  if (name.find('/') != std::string::npos) return {name};
  const char* env = ::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    out.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

void RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  g_child_nofile = lim;
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (raised.rlim_cur == lim.rlim_cur) return;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  // An unlimited hard limit still stops at the kernel's own ceiling.
  std::ifstream in("/proc/sys/fs/nr_open");
  rlim_t ceiling = 0;
  if (in >> ceiling && ceiling > lim.rlim_cur) {
    raised.rlim_cur = ceiling;
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
}

std::optional<rlimit> ChildFileLimit() { return g_child_nofile; }

namespace {
std::atomic<bool> g_terminal_handed{false};
}  // namespace

void ReclaimTerminal() {
  if (!g_terminal_handed.exchange(false)) return;
  // From the background this raises SIGTTOU unless it is blocked.
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
  (void)::tcsetpgrp(0, ::getpgrp());
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Result<Process> Process::Start(const Options& o) {
  if (o.argv.empty() || o.argv[0].empty()) return Fail("no program to run");
  static std::once_flag waitable;
  std::call_once(waitable, [] {
    // With SIGCHLD ignored (left so by whoever started us) the kernel reaps our children itself:
    // nothing could be waited for, and a leader's id would be free the moment it ended.
    struct sigaction sa {};
    if (::sigaction(SIGCHLD, nullptr, &sa) != 0) return;
    if (sa.sa_handler == SIG_IGN || (sa.sa_handler == SIG_DFL && (sa.sa_flags & SA_NOCLDWAIT) != 0)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      (void)::sigaction(SIGCHLD, &dfl, nullptr);
    }
  });
  Process p;
  Fd child_in, child_out, child_err;  // the child's ends; closed here once it has started
  ChildPlan plan;

  auto makePipe = [](Fd& read_end, Fd& write_end) -> Status {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(sysError(errno));
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return Ok();
  };

  if (!o.tty.empty()) {
    plan.tty = o.tty.c_str();
  } else switch (o.stdin_mode) {
    case Input::Null:
      plan.actions.push_back({FdAction::Open, 0, -1, "/dev/null", O_RDONLY});
      break;
    case Input::Pipe:
      if (auto st = makePipe(child_in, p.stdin_); !st) return Fail(st.error());
      plan.actions.push_back({FdAction::Dup, 0, child_in.get(), nullptr, 0});
      break;
    case Input::Inherit:
      if (o.stdin_fd >= 0) plan.actions.push_back({FdAction::Dup, 0, o.stdin_fd, nullptr, 0});
      break;
  }
  auto output = [&](Output mode, int given, int target, Fd& child_end, Fd& parent_end) -> Status {
    switch (mode) {
      case Output::Null:
        plan.actions.push_back({FdAction::Open, target, -1, "/dev/null", O_WRONLY});
        break;
      case Output::Pipe:
        if (auto st = makePipe(parent_end, child_end); !st) return st;
        plan.actions.push_back({FdAction::Dup, target, child_end.get(), nullptr, 0});
        break;
      case Output::Inherit:
        if (given >= 0) plan.actions.push_back({FdAction::Dup, target, given, nullptr, 0});
        break;
    }
    return Ok();
  };
  if (o.tty.empty()) {
    if (auto st = output(o.stdout_mode, o.stdout_fd, 1, child_out, p.stdout_); !st) return Fail(st.error());
    if (auto st = output(o.stderr_mode, o.stderr_fd, 2, child_err, p.stderr_); !st) return Fail(st.error());
  }
  if (!o.dir.empty()) plan.dir = o.dir.c_str();
  plan.new_group = o.new_group;
  plan.new_session = o.new_session;
  plan.foreground = o.new_group && o.foreground && o.tty.empty() && o.stdin_mode == Input::Inherit &&
                    o.stdin_fd < 0 && ::isatty(0) == 1 && ::tcgetpgrp(0) == ::getpgrp();
  if (plan.foreground) g_terminal_handed = true;
  plan.nofile = g_child_nofile;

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
  std::vector<std::string> paths = candidates(o);
  for (const auto& c : paths) plan.paths.push_back(c.c_str());
  plan.argv = args.data();
  plan.envp = envp.data();

  Fd report_read, report_write;
  if (auto st = makePipe(report_read, report_write); !st) return Fail(st.error());
  plan.report = report_write.get();

  // No handler of ours may run in the child before it has set the defaults.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) execChild(plan);
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(sysError(fork_err));
  report_write.reset();
  // Not yet waited for, so the pid still names our child here.
  long pfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pfd >= 0) p.pidfd_.reset(static_cast<int>(pfd));
  p.pid_ = pid;
  p.group_ = o.new_group || o.new_session;

  // The report pipe closes at exec, or carries the reason the child could not get there.
  int child_err_no = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_err_no, sizeof child_err_no);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_err_no)) {
    (void)p.Wait();
    return Fail(sysError(child_err_no));
  }
  return p;
}

Status Process::Signal(int sig) {
  if (pid_ < 0) return Fail("process not started");
  if (pidfd_) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0) return Fail(sysError(errno));
    return Ok();
  }
  std::lock_guard lock(*mu_);
  if (status_) return Fail("process already finished");
  if (::kill(pid_, sig) != 0) return Fail(sysError(errno));
  return Ok();
}

namespace {

#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

// The wait status (as waitpid gives it) of an ended child's siginfo.
int waitStatusOf(const siginfo_t& si) {
  switch (si.si_code) {
    case CLD_EXITED:
      return W_EXITCODE(si.si_status, 0);
    case CLD_DUMPED:
      return si.si_status | WCOREFLAG;
    default:
      return si.si_status;
  }
}

}  // namespace

void Process::reapLocked() {
  if (reaped_ || pid_ < 0) return;
  siginfo_t si{};
  int rc;
  do {
    rc = pidfd_ ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &si, WEXITED | WNOHANG)
                : ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  // Still running (si_pid 0): not reaped; gone (ECHILD): nothing left to reap.
  if (rc == 0 && si.si_pid == 0) return;
  if (rc == 0 && !status_) status_ = waitStatusOf(si);
  reaped_ = true;
}

Status Process::Wait(const std::function<void(int)>& on_stop) {
  if (pid_ < 0) return Fail("process not started");
  const int flags = WEXITED | WNOWAIT | (on_stop ? WSTOPPED : 0);
  for (;;) {
    {
      std::lock_guard lock(*mu_);
      if (status_) return ExitStatusError(*status_);
    }
    // Not reaped here: another thread may be signalling the group meanwhile.
    siginfo_t si{};
    int rc = pidfd_ ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &si, flags)
                    : ::waitid(P_PID, static_cast<id_t>(pid_), &si, flags);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0 && (si.si_code == CLD_STOPPED || si.si_code == CLD_TRAPPED)) {
      // Taken off the queue (WNOWAIT would give it again), the child stays stopped.
      siginfo_t taken{};
      (void)(pidfd_ ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &taken, WSTOPPED | WNOHANG)
                    : ::waitid(P_PID, static_cast<id_t>(pid_), &taken, WSTOPPED | WNOHANG));
      on_stop(si.si_status);
      continue;
    }
    std::lock_guard lock(*mu_);
    if (status_) return ExitStatusError(*status_);
    if (rc < 0) return Fail(sysError(errno).wrap("wait"));
    status_ = waitStatusOf(si);
    if (!group_) reapLocked();
    return ExitStatusError(*status_);
  }
}

std::optional<int> Process::WaitStatus() const {
  std::lock_guard lock(*mu_);
  return status_;
}

void Process::Release() {
  if (pid_ < 0) return;
  std::lock_guard lock(*mu_);
  reapLocked();  // a child still running is left as it is
}

bool Process::Ended() const {
  {
    std::lock_guard lock(*mu_);
    if (status_) return true;
  }
  if (!pidfd_) return false;
  pollfd p{pidfd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

Status Process::SignalGroup(int sig) {
  if (!group_) return Signal(sig);
  if (pid_ < 0) return Fail("process not started");
  std::lock_guard lock(*mu_);
  // Until the leader is reaped its id is taken, so this reaches its group and nothing else.
  if (reaped_) return Fail("process already finished");
  if (::kill(-pid_, sig) != 0) return Fail(sysError(errno));
  return Ok();
}

namespace {

// "pid (comm) state ppid pgrp ...": the command name may hold anything, so from its last ')'.
bool statGroup(const char* stat, char& state, long& pgrp) {
  const char* close = std::strrchr(stat, ')');
  long ppid = 0;
  return close != nullptr && std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3;
}

// The live members of the group, by pidfd: none when /proc cannot be listed. A member that has
// ended and waits to be reaped is not one.
std::optional<std::vector<Fd>> liveMembers(pid_t pgid) {
  // Not there, hidden, or something else mounted in its place.
  if (::access("/proc/self/stat", R_OK) != 0) return std::nullopt;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return std::nullopt;
  std::vector<Fd> out;
  char path[64], stat[512];
  auto live = [&](long pid) {
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) return false;
    stat[n] = '\0';
    char state = 0;
    long pgrp = 0;
    return statGroup(stat, state, pgrp) && pgrp == pgid && state != 'Z' && state != 'X';
  };
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const long pid = std::atol(e->d_name);
    if (!live(pid)) continue;
    long pfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pfd < 0) continue;  // ended meanwhile
    Fd member(static_cast<int>(pfd));
    // Looked at again through the pidfd's process: the pid may have been handed on in between.
    if (live(pid)) out.push_back(std::move(member));
  }
  ::closedir(d);
  return out;
}

// Waits until each descriptor is readable (its process ended), at most until `until`.
bool allReadable(std::vector<Fd>& fds, std::chrono::steady_clock::time_point until) {
  std::vector<pollfd> pending;
  for (const auto& f : fds) pending.push_back(pollfd{f.get(), POLLIN, 0});
  while (!pending.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int rc = ::poll(pending.data(), pending.size(), static_cast<int>(std::min<long long>(left.count(), INT32_MAX)));
    if (rc < 0 && errno != EINTR) return false;
    std::erase_if(pending, [](const pollfd& p) { return p.revents != 0; });
  }
  return true;
}

}  // namespace

bool GroupGone(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return errno == ESRCH;
  auto members = liveMembers(pgid);
  return !members || members->empty();
}

namespace {

// Waits until the child ends, at most until `until`; true once it has.
bool waitEnded(const Process& p, std::chrono::steady_clock::time_point until) {
  while (!p.Ended()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (p.PidFd() >= 0) {
      pollfd f{p.PidFd(), POLLIN, 0};
      ::poll(&f, 1, static_cast<int>(std::min<long long>(left.count(), INT32_MAX)));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 10)) * 1000);
    }
  }
  return true;
}

// SIGKILL'd members are gone in a moment; one stuck in the kernel is not worth hanging for.
constexpr auto kKillSettle = std::chrono::seconds(2);

// Waits until no member of the group is left, at most until `until`. The system tells no one when
// a group empties: the members found are followed by pidfd, and /proc is looked at again once
// they have all ended, for whatever they started meanwhile. Without /proc only the leader
// (`leader`, a pidfd, or -1) can be followed; unseen members are then not counted.
bool waitGroupGone(pid_t pgid, int leader, std::chrono::steady_clock::time_point until, bool* unseen = nullptr) {
  for (;;) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    auto members = liveMembers(pgid);
    if (!members) {
      if (unseen != nullptr) *unseen = true;
      if (leader < 0) return true;
      std::vector<Fd> just_leader;
      just_leader.emplace_back(::fcntl(leader, F_DUPFD_CLOEXEC, 0));
      return !just_leader.front() || allReadable(just_leader, until);
    }
    if (members->empty()) return true;
    if (!allReadable(*members, until)) return false;
  }
}

// EndGroup with the leader's pidfd when there is one. Without /proc, whatever is left once the
// leader has gone gets SIGKILL: it cannot be followed, and it gets no longer than the leader took.
bool endGroup(pid_t pgid, int leader, std::chrono::milliseconds grace) {
  if (pgid <= 0) return false;
  for (int sig : {SIGTERM, SIGCONT}) (void)::kill(-pgid, sig);
  bool unseen = false;
  if (waitGroupGone(pgid, leader, std::chrono::steady_clock::now() + grace, &unseen)) {
    if (unseen && leader >= 0) (void)::kill(-pgid, SIGKILL);
    return false;
  }
  (void)::kill(-pgid, SIGKILL);
  (void)waitGroupGone(pgid, leader, std::chrono::steady_clock::now() + kKillSettle);
  return true;
}

}  // namespace

bool EndGroup(pid_t pgid, std::chrono::milliseconds grace) { return endGroup(pgid, -1, grace); }

Status Process::Stop(std::chrono::milliseconds grace, bool* killed) {
  if (pid_ < 0) return Fail("process not started");
  bool k = false;
  bool held;
  {
    std::lock_guard lock(*mu_);
    held = !reaped_;
  }
  if (group_) {
    // The leader stays unreaped until its group has been ended, so its id names nothing else.
    if (held) k = endGroup(pid_, pidfd_.get(), grace);
  } else if (!Ended()) {
    (void)Signal(SIGTERM);
    (void)Signal(SIGCONT);
    if (!waitEnded(*this, std::chrono::steady_clock::now() + grace)) {
      k = true;
      (void)Signal(SIGKILL);
    }
  }
  if (killed != nullptr) *killed = k;
  auto st = Wait();
  Release();
  return st;
}

Status Process::Kill() {
  if (pid_ < 0) return Fail("process not started");
  if (group_) {
    {
      std::lock_guard lock(*mu_);
      if (!reaped_) (void)::kill(-pid_, SIGKILL);
    }
    if (SignalGroup(0)) (void)waitGroupGone(pid_, pidfd_.get(), std::chrono::steady_clock::now() + kKillSettle);
  } else if (!Ended()) {
    (void)Signal(SIGKILL);
  }
  auto st = Wait();
  Release();
  return st;
}

namespace {

// Reads the pipes handed over until their writers are all gone; one thread for the whole process,
// started with the first pipe and never ended (it sits in poll when there is nothing to read).
class Drainer {
 public:
  Drainer() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wake_read_.reset(p[0]);
    wake_write_.reset(p[1]);
    std::thread([this] { loop(); }).detach();
  }

  void Add(Fd fd) {
    if (!wake_write_) return;  // no thread: the pipe closes, as it would have anyway
    {
      std::lock_guard lock(mu_);
      added_.push_back(std::move(fd));
    }
    char one = 1;
    (void)!::write(wake_write_.get(), &one, 1);
  }

 private:
  void loop() {
    std::vector<Fd> fds;
    std::vector<pollfd> pf;
    std::array<char, 16384> buf;
    for (;;) {
      pf.clear();
      pf.push_back(pollfd{wake_read_.get(), POLLIN, 0});
      for (const auto& f : fds) pf.push_back(pollfd{f.get(), POLLIN, 0});
      if (::poll(pf.data(), pf.size(), -1) < 0) continue;
      for (std::size_t i = 1; i < pf.size(); ++i) {
        if (pf[i].revents == 0) continue;
        ssize_t r = ::read(fds[i - 1].get(), buf.data(), buf.size());
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) fds[i - 1].reset();
      }
      std::erase_if(fds, [](const Fd& f) { return !f; });
      if (pf[0].revents != 0) {
        while (::read(wake_read_.get(), buf.data(), buf.size()) > 0) {
        }
        std::lock_guard lock(mu_);
        for (auto& f : added_) fds.push_back(std::move(f));
        added_.clear();
      }
    }
  }

  std::mutex mu_;
  std::vector<Fd> added_;
  Fd wake_read_, wake_write_;
};

// After the child has ended: what is in the pipe now (the child's own output, which it wrote
// before it ended) goes to `sink`, up to kDrainAfterEnd; the pipe then goes to the drainer unless
// it is already closed by every writer.
void takeRestThenDrop(Fd& fd, const std::function<void(std::string_view)>& sink) {
  std::array<char, 16384> buf;
  std::size_t taken = 0;
  while (fd && taken < kDrainAfterEnd) {
    ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r > 0) {
      sink(std::string_view(buf.data(), static_cast<std::size_t>(r)));
      taken += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && errno == EAGAIN) {
      break;
    } else {
      fd.reset();  // closed by every writer
    }
  }
  if (fd) DrainAndDrop(std::move(fd));
}

}  // namespace

void DrainAndDrop(Fd fd) {
  if (!fd) return;
  setNonBlocking(fd.get());
  static Drainer* drainer = new Drainer();  // for as long as the process runs
  drainer->Add(std::move(fd));
}

bool ReadOutputs(Process& p, const OutputSink& sink, const std::function<bool()>& keep_going,
                 std::chrono::milliseconds tick) {
  Fd* fds[2] = {&p.Stdout(), &p.Stderr()};
  for (Fd* f : fds) {
    if (*f) setNonBlocking(f->get());
  }
  std::array<char, 16384> buf;
  // One read of stream i; false once it is closed.
  auto readOnce = [&](int i) -> bool {
    ssize_t r = ::read(fds[i]->get(), buf.data(), buf.size());
    if (r > 0) {
      sink(i + 1, std::string_view(buf.data(), static_cast<std::size_t>(r)));
      return true;
    }
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    fds[i]->reset();
    return false;
  };
  while (*fds[0] || *fds[1]) {
    pollfd pf[3];
    int idx[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (*fds[i]) idx[n] = i, pf[n++] = pollfd{fds[i]->get(), POLLIN, 0};
    }
    const int child_at = p.PidFd() >= 0 ? static_cast<int>(n) : -1;
    if (child_at >= 0) pf[n++] = pollfd{p.PidFd(), POLLIN, 0};
    int rc = ::poll(pf, n, keep_going ? static_cast<int>(tick.count()) : -1);
    if (rc < 0 && errno != EINTR) break;
    if (keep_going && !keep_going()) return false;
    if (rc <= 0) continue;
    if (child_at >= 0 && pf[child_at].revents != 0) {
      // The child is gone: take what is there, and do not wait for whoever else holds the pipes.
      for (int i = 0; i < 2; ++i) {
        takeRestThenDrop(*fds[i], [&](std::string_view d) { sink(i + 1, d); });
      }
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (static_cast<int>(k) != child_at && pf[k].revents != 0) readOnce(idx[k]);
    }
  }
  return true;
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
      pollfd fds[4];
      int n = 0;
      int iin = -1, iout = -1, ierr = -1;
      if (in) iin = n, fds[n++] = pollfd{in.get(), POLLOUT, 0};
      if (rout) iout = n, fds[n++] = pollfd{rout.get(), POLLIN, 0};
      if (rerr) ierr = n, fds[n++] = pollfd{rerr.get(), POLLIN, 0};
      const int ichild = p.PidFd() >= 0 ? n : -1;
      if (ichild >= 0) fds[n++] = pollfd{p.PidFd(), POLLIN, 0};
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ichild >= 0 && fds[ichild].revents != 0) {
        // The child is gone: what it wrote is in the pipes; whoever else holds them is not waited for.
        in.reset();
        for (auto [fd, lines] : {std::pair{&rout, &out}, std::pair{&rerr, &err}}) {
          if (!*fd) continue;
          takeRestThenDrop(*fd, [&](std::string_view d) { lines->Feed(d); });
          lines->Finish();
        }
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
