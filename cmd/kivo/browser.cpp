// openBrowser: the desktop's URL opener.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "cmd/kivo/commands.hpp"

extern char** environ;

namespace kivo::cmd {

Status openBrowser(std::string_view address) {
  std::string addr(address);
  char prog[] = "xdg-open";
  char* argv[] = {prog, addr.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Whatever the opener prints goes to our standard error, never into command output.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Failf("exec: \"xdg-open\": {}", std::strerror(rc));
  return Ok();
}

}  // namespace kivo::cmd
