#include "lib/term/exec.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace kivo::term {

Status ExitStatusError(int ws) {
  if (WIFEXITED(ws)) {
    if (WEXITSTATUS(ws) == 0) return Ok();
    return Failf("exit status {}", WEXITSTATUS(ws));
  }
  if (WIFSIGNALED(ws)) {
    std::string name = ::strsignal(WTERMSIG(ws));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Failf("signal: {}", name);
  }
  return Failf("wait status {}", ws);
}

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits until the pidfd is readable (the child has ended) or `ms` passed; true when it ended.
bool WaitEnded(int pidfd, int ms) {
  struct pollfd p = {pidfd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

void Process::Cancel() {
  std::lock_guard lk(mu_);
  cancelled_ = true;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
  }
}

Status Process::Run() {
  if (argv_.empty()) return Fail("no command to run");
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return Fail(Error::from(std::error_code(errno, std::system_category())).wrap("start " + argv_[0]));
  {
    std::lock_guard lk(mu_);
    if (cancelled_) {
      ::close(wake);
      return Fail("cancelled");
    }
    wake_fd_ = wake;
  }
  struct WakeGuard {
    Process& p;
    ~WakeGuard() {
      std::lock_guard lk(p.mu_);
      ::close(p.wake_fd_);
      p.wake_fd_ = -1;
    }
  } wake_guard{*this};
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, stdin_, 0);
  posix_spawn_file_actions_adddup2(&fa, stdout_, 1);
  posix_spawn_file_actions_adddup2(&fa, stderr_, 2);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const bool search = argv_[0].find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ)
                  : ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error::from(std::error_code(rc, std::system_category())).wrap("start " + argv_[0]));
  // The child is ours until waited for, so its pid cannot be reused under the pidfd.
  if (int pidfd = PidfdOpen(pid); pidfd >= 0) {
    struct pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[0].revents) break;
      if (fds[1].revents) {
        ::kill(pid, SIGTERM);
        if (!WaitEnded(pidfd, 2000)) ::kill(pid, SIGKILL);
        break;
      }
    }
    ::close(pidfd);
  }
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) return Fail(Error::from(std::error_code(errno, std::system_category())).wrap("wait for " + argv_[0]));
  }
  return ExitStatusError(ws);
}

}  // namespace kivo::term
