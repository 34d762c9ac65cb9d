#include "lib/term/exec.hpp"

#include <signal.h>
#include <spawn.h>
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

Status Process::Run() {
  if (argv_.empty()) return Fail("no command to run");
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
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) return Fail(Error::from(std::error_code(errno, std::system_category())).wrap("wait for " + argv_[0]));
  }
  return ExitStatusError(ws);
}

}  // namespace kivo::term
