/*
 * Runs a child on the given descriptors while another thread may cancel it. Run publishes an
 * eventfd under mu_ and polls it beside the child's pidfd; Cancel sets a flag and writes to that
 * eventfd, and Run itself sends the signals and collects the exit status.
 */
#include "lib/term/exec.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "lib/proc/proc.hpp"

namespace kivo::term {

namespace {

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
    // Checked under the same lock that publishes wake_fd_: a Cancel is either seen here or finds a
    // descriptor to write to.
    if (cancelled_) {
      ::close(wake);
      return Fail("cancelled");
    }
    wake_fd_ = wake;
  }
  struct WakeGuard {
    Process& p;
    ~WakeGuard() {
      // Closing under the lock keeps Cancel from writing to a number already closed and reused.
      std::lock_guard lk(p.mu_);
      ::close(p.wake_fd_);
      p.wake_fd_ = -1;
    }
  } wake_guard{*this};

  proc::Options o;
  o.argv = argv_;
  o.stdin_mode = proc::Input::Inherit;
  o.stdout_mode = proc::Output::Inherit;
  o.stderr_mode = proc::Output::Inherit;
  o.stdin_fd = stdin_;
  o.stdout_fd = stdout_;
  o.stderr_fd = stderr_;
  auto p = proc::Process::Start(o);
  if (!p) return Fail(p.error().wrap("start " + argv_[0]));
  if (int pidfd = p->PidFd(); pidfd >= 0) {
    struct pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // A child that has ended wins over a cancel arriving together with it.
      if (n < 0 || fds[0].revents) break;
      if (fds[1].revents) {
        (void)p->Signal(SIGTERM);
        if (!WaitEnded(pidfd, 2000)) (void)p->Signal(SIGKILL);
        break;
      }
    }
  }
  return p->Wait();
}

}  // namespace kivo::term
