// The terminal's modes and the one place that puts them back. The program loop switches the
// terminal through these functions; RestoreTerminalNow undoes whatever is switched on from any
// thread or signal handler.
#pragma once

#include "lib/base/error.hpp"

namespace kivo::term {

// Puts `fd` (a terminal) into raw mode: no echo, no line editing, no signal keys (ctrl+c arrives
// as a byte), no output processing, 8-bit input. The mode it had before is remembered and is what
// every restore goes back to; with keep_saved the mode remembered earlier for the same terminal
// stays (taking the terminal back after a child, which may have left its own mode behind).
Status EnterRawMode(int fd, bool keep_saved = false);
// Back to the remembered mode; no-op when raw mode is not on.
Status LeaveRawMode();

// Screen modes written to `out_fd`; each is undone by RestoreTerminalNow as well.
Status EnterAltScreen(int out_fd);
Status LeaveAltScreen();
Status HideCursor(int out_fd);
Status ShowCursor();

// Writes all of `data` to `fd`, retrying after interruptions and short writes.
Status WriteAll(int fd, std::string_view data);

// Undoes every terminal mode switched on above: leaves the alternate screen, shows the cursor and
// puts the remembered terminal mode back. Async-signal-safe (only write(2) and tcsetattr(3)),
// idempotent, callable from any thread: the fatal-log path and the crash handlers call it.
void RestoreTerminalNow() noexcept;

// Installs, once per process, handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT and a
// std::terminate handler that call RestoreTerminalNow and then hand over to whatever handled the
// event before (the default action when nothing did), so a crash report lands on a usable
// terminal.
void InstallCrashRestore();

// Columns and rows of the terminal behind `fd`; an error when it is not a terminal.
Result<std::pair<int, int>> TerminalSize(int fd);

}  // namespace kivo::term
