/*
 * Switches a terminal into raw mode, the alternate screen and a hidden cursor, and back, with
 * process-wide globals recording which of these are on. Switching on stores the descriptor or
 * saved mode before raising the flag; switching off clears the flag and acts only if it was set.
 * RestoreTerminalNow undoes whatever the flags show without taking the lock, so the crash and
 * terminate handlers can call it before handing on to the handlers installed earlier.
 */
#include "lib/term/tty.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

namespace kivo::term {

namespace {

// Everything RestoreTerminalNow needs lives in plain globals written before the flag that makes
// them active, so a signal handler never sees half a state.
enum : int { kRaw = 1, kAlt = 2, kHidden = 4 };
std::atomic<int> g_active{0};
int g_tty_fd = -1;
int g_alt_fd = -1;
int g_cursor_fd = -1;
// The mode to go back to. It outlives LeaveRawMode, so a later EnterRawMode with keep_saved can
// reuse it.
struct termios g_saved {};
bool g_have_saved = false;
std::mutex g_mu;  // serialises the non-signal paths that switch modes

// A handler can interrupt a thread in the middle of an access; a flag guarded by a hidden lock
// could then deadlock.
static_assert(std::atomic<int>::is_always_lock_free);

Error Errno(const char* what) { return Error::from(std::error_code(errno, std::system_category())).wrap(what); }

// Unlike WriteAll it builds no Error and drops failures silently, which lets the signal path use
// it.
void RawWrite(int fd, const char* s, size_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

Status WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write to terminal"));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

Status EnterRawMode(int fd, bool keep_saved) {
  std::lock_guard lk(g_mu);
  if (g_active.load() & kRaw) return Ok();
  struct termios t {};
  if (::tcgetattr(fd, &t) != 0) return Fail(Errno("read terminal mode"));
  // A fresh snapshot is taken unless the caller keeps the old one and it belongs to the same
  // descriptor. Raw mode is derived from the snapshot, so changes made since then do not leak into
  // it.
  if (!keep_saved || !g_have_saved || g_tty_fd != fd) {
    g_saved = t;
    g_have_saved = true;
  }
  g_tty_fd = fd;
  struct termios raw = g_saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // Without ICANON input arrives before a line is complete, and without ISIG ctrl+c is read as a
  // byte instead of raising SIGINT.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // The flag goes up before the switch. A crash in between restores a mode that is already set,
  // which is harmless; the other order could leave the terminal raw with nothing recorded to undo.
  g_active.fetch_or(kRaw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    g_active.fetch_and(~kRaw);
    return Fail(Errno("set raw terminal mode"));
  }
  return Ok();
}

Status LeaveRawMode() {
  std::lock_guard lk(g_mu);
  // The old flags come back from the same atomic step, so if RestoreTerminalNow runs at the same
  // time only one of the two restores the mode.
  if (!(g_active.fetch_and(~kRaw) & kRaw)) return Ok();
  if (::tcsetattr(g_tty_fd, TCSANOW, &g_saved) != 0) return Fail(Errno("restore terminal mode"));
  return Ok();
}

Status EnterAltScreen(int out_fd) {
  std::lock_guard lk(g_mu);
  if (g_active.load() & kAlt) return Ok();
  g_alt_fd = out_fd;
  // The flag stays up if the write fails: part of the sequence may have gone out, and a later
  // leave still sends the way back.
  g_active.fetch_or(kAlt);
  return WriteAll(out_fd, "\x1b[?1049h\x1b[H\x1b[2J");
}

Status LeaveAltScreen() {
  std::lock_guard lk(g_mu);
  if (!(g_active.fetch_and(~kAlt) & kAlt)) return Ok();
  return WriteAll(g_alt_fd, "\x1b[?1049l");
}

Status HideCursor(int out_fd) {
  std::lock_guard lk(g_mu);
  if (g_active.load() & kHidden) return Ok();
  g_cursor_fd = out_fd;
  g_active.fetch_or(kHidden);
  return WriteAll(out_fd, "\x1b[?25l");
}

Status ShowCursor() {
  std::lock_guard lk(g_mu);
  if (!(g_active.fetch_and(~kHidden) & kHidden)) return Ok();
  return WriteAll(g_cursor_fd, "\x1b[?25h");
}

void RestoreTerminalNow() noexcept {
  // The interrupted code may be about to look at errno, so the calls below must not change it.
  const int saved_errno = errno;
  const int was = g_active.exchange(0);
  if (was & kAlt) RawWrite(g_alt_fd, "\x1b[?1049l", 8);
  if (was & kHidden) RawWrite(g_cursor_fd, "\x1b[?25h", 6);
  if (was & kRaw) ::tcsetattr(g_tty_fd, TCSANOW, &g_saved);
  errno = saved_errno;
}

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[sizeof(kCrashSignals) / sizeof(kCrashSignals[0])];
std::terminate_handler g_previous_terminate = nullptr;

void OnCrash(int sig, siginfo_t* info, void* ctx) {
  RestoreTerminalNow();
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
    if (kCrashSignals[i] != sig) continue;
    const struct sigaction& prev = g_previous[i];
    // SA_SIGINFO tells which of the two handler fields is in use.
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction != nullptr) {
      prev.sa_sigaction(sig, info, ctx);
      return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
      prev.sa_handler(sig);
      return;
    }
  }
  // Default action: put it back and deliver again (re-raised on return for faults, now for abort).
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void OnTerminate() {
  RestoreTerminalNow();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  // If the earlier handler returns, abort raises SIGABRT and OnCrash runs, finding the flags
  // already cleared.
  std::abort();
}

}  // namespace

void InstallCrashRestore() {
  static std::once_flag once;
  // A second installation would record OnCrash as its own predecessor, and a crash would then call
  // it without end.
  std::call_once(once, [] {
    for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
      struct sigaction sa {};
      sa.sa_sigaction = OnCrash;
      // SA_ONSTACK uses the thread's alternate signal stack if it has one, without which a stack
      // overflow leaves no room for the handler.
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      ::sigaction(kCrashSignals[i], &sa, &g_previous[i]);
    }
    g_previous_terminate = std::set_terminate(OnTerminate);
  });
}

Result<std::pair<int, int>> TerminalSize(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return Fail(Errno("read terminal size"));
  // Columns come first, then rows. A terminal that does not know its size can report 0, which is
  // passed on as it is.
  return std::pair<int, int>{ws.ws_col, ws.ws_row};
}

}  // namespace kivo::term
