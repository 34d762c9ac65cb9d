// openBrowser: the desktop's URL opener.
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "cmd/kivo/commands.hpp"
#include "lib/proc/proc.hpp"

namespace kivo::cmd {

Status openBrowser(std::string_view address) {
  proc::Options o;
  o.argv = {"xdg-open", std::string(address)};
  o.stdin_mode = proc::Input::Inherit;
  // Whatever the opener prints goes to our standard error, never into command output.
  o.stdout_mode = proc::Output::Inherit;
  o.stdout_fd = STDERR_FILENO;
  o.stderr_mode = proc::Output::Inherit;
  auto started = proc::Process::Start(o);
  if (!started) {
    const auto* code = started.error().find<std::error_code>();
    return Failf("exec: \"xdg-open\": {}", code ? std::strerror(code->value()) : started.error().text());
  }
  // Not waited for: the opener may stay as long as the page does.
  return Ok();
}

}  // namespace kivo::cmd
