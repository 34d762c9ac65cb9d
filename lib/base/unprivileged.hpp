// Tests that need file permissions to hold: as root (where CI runs) they hold only for another user.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace kivo::unprivileged {

// Runs `fn` without root's power over file permissions and returns its text. As root that is a
// forked child that became nobody, after `owned` was given to nobody; otherwise here. "child failed"
// when the child could not drop privileges or report.
inline std::string Run(const std::filesystem::path& owned, const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  constexpr uid_t kNobody = 65534;
  for (const auto& e : std::filesystem::recursive_directory_iterator(owned))
    (void)::lchown(e.path().c_str(), kNobody, kNobody);
  (void)::chown(owned.c_str(), kNobody, kNobody);
  int fds[2];
  if (::pipe(fds) != 0) return "child failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0 || ::geteuid() != kNobody) {
      ::_exit(2);
    }
    std::string out = fn();
    ::_exit(::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

}  // namespace kivo::unprivileged
