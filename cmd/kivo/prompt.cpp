/*
 * Runs the terminal dialogs behind confirmation and choice. Confirm and selectOption build a form
 * field and pass it to runPrompt, which maps the abort key to a tagged cancellation error.
 * Cancellation is recognised by that tag, not by its text, so rewording or wrapping the message
 * does not depend on string matching. The exit handler that restores the terminal is process-wide
 * and registered at the first dialog.
 */
#include "cmd/kivo/prompt.hpp"

#include <unistd.h>

#include <mutex>

#include "lib/log/log.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/envutil/envutil.hpp"

namespace kivo::cmd {

namespace {
// Empty marker type; the unnamed namespace keeps other source files from attaching it, so they
// must go through errCancelled and isCancelled.
struct CancelledTag {};
}  // namespace

Error errCancelled() { return Error::with("Cancelled", CancelledTag{}); }
bool isCancelled(const Error& err) { return err.has<CancelledTag>(); }

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

bool canPrompt() {
  if (envutil::BoolOrDef("KIVO_NO_PROMPT", false)) return false;
  return isTerminal(STDIN_FILENO) && isTerminal(STDERR_FILENO);
}

void addYesFlag(cli::Command& cmd, bool* yes) {
  cmd.Flags().Bool(yes, "yes", false, "Skip the confirmation prompt").Short("y");
}

Status requireYes(const cli::Command& cmd, bool yes) {
  if (yes || canPrompt()) return Ok();
  return Fail(cmdutil::UsageErrorf(cmd, "--yes is required when not running interactively"));
}

Status runPrompt(form::Field& field) {
  // A fatal record from another thread while the dialog is up must not leave the terminal raw.
  static std::once_flag restore_on_exit;
  std::call_once(restore_on_exit, [] { log::DeferExitHandler(form::RestoreTerminal); });
  auto st = form::Run(field, {.in = STDIN_FILENO, .out = STDERR_FILENO});
  // Other form failures pass through unchanged and are not reported as cancelled.
  if (!st && form::IsAborted(st.error())) return Fail(errCancelled());
  return st;
}

Status confirm(bool yes, const std::string& title) {
  if (yes) return Ok();
  bool answer = false;
  form::Confirm field(title, &answer, "Yes", "No");
  if (auto st = runPrompt(field); !st) return st;
  if (!answer) return Fail(errCancelled());
  return Ok();
}

Result<std::string> selectOption(const std::string& title, const std::vector<std::string>& options) {
  std::string chosen;
  form::Select field(title, options, &chosen);
  if (auto st = runPrompt(field); !st) return Fail(st.error());
  return chosen;
}

}  // namespace kivo::cmd
