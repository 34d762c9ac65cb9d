/*
 * Runs one dialog field on a terminal. Run switches the keyboard to raw mode, hides the cursor and
 * draws the field, then loops: bytes collect in a buffer, DecodeKey turns them into key events,
 * the field updates itself, and Screen draws over its previous output. Unfinished sequences stay
 * in the buffer until more bytes arrive or a short wait expires. Destructors put the cursor and
 * terminal mode back on return, and globals hold the same state for a signal handler.
 */
#include "lib/form/form.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "lib/text/quote.hpp"

namespace kivo::form {

namespace {

// Carried inside the error so that IsAborted can tell a cancelled dialog from a failure without
// comparing message text.
struct AbortedTag {};

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kSelected = "\x1b[1;36m";
constexpr std::string_view kChoice = "\x1b[7;36m";

Error SysError(std::string_view what) {
  // Saved first, because later calls may overwrite errno.
  int err = errno;
  return Error::from(std::error_code(err, std::generic_category())).wrap(what);
}

// Expected length of a UTF-8 sequence from its first byte (1 for anything invalid).
size_t SequenceLength(unsigned char c) {
  // 0xC0, 0xC1 and bytes above 0xF4 never start valid UTF-8, so they fall through to 1 and don't
  // wait for more input.
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  return 1;
}

}  // namespace

// Takes at most one key off the front of buf. Key::None with buf unchanged means more bytes are
// needed; Key::None with buf shortened means a key was ignored. Callers have to compare sizes to
// tell these apart.
KeyEvent DecodeKey(std::string& buf, bool final) {
  if (buf.empty()) return {};
  auto consume = [&buf](size_t n, KeyEvent ev) {
    buf.erase(0, n);
    return ev;
  };
  unsigned char c = static_cast<unsigned char>(buf[0]);
  if (c == 0x1b) {
    // A lone ESC may be the start of an arrow key whose remaining bytes haven't arrived, so it is
    // dropped only when final is set.
    if (buf.size() == 1) return final ? consume(1, {}) : KeyEvent{};
    if (buf[1] != '[' && buf[1] != 'O') return consume(2, {});  // Alt+key: ignored
    // CSI / SS3: parameters then one final byte in 0x40..0x7e.
    size_t end = 2;
    while (end < buf.size() && !(buf[end] >= 0x40 && buf[end] <= 0x7e)) ++end;
    if (end >= buf.size()) return final ? consume(buf.size(), {}) : KeyEvent{};
    // A view into buf, so it must be used before consume erases those bytes. For ESC [ 1 ~, end is
    // 3, params is "1" and four bytes are consumed.
    std::string_view params(buf.data() + 2, end - 2);
    char fin = buf[end];
    KeyEvent ev;
    switch (fin) {
      case 'A': ev.key = Key::Up; break;
      case 'B': ev.key = Key::Down; break;
      case 'C': ev.key = Key::Right; break;
      case 'D': ev.key = Key::Left; break;
      case 'H': ev.key = Key::Home; break;
      case 'F': ev.key = Key::End; break;
      case 'Z': ev.key = Key::BackTab; break;
      case '~':
        // Terminals differ in the number they send for Home and End. Other numbers are consumed
        // without producing a key.
        if (params == "1" || params == "7") ev.key = Key::Home;
        if (params == "4" || params == "8") ev.key = Key::End;
        break;
      default: break;
    }
    return consume(end + 1, ev);
  }
  switch (c) {
    // Raw mode turns off signal keys, so Ctrl+C arrives here as a plain byte.
    case 0x03: return consume(1, {Key::Abort});
    case '\r':
    case '\n': return consume(1, {Key::Enter});
    case '\t': return consume(1, {Key::Tab});
    case 0x0e: return consume(1, {Key::Down});  // Ctrl+N
    case 0x10: return consume(1, {Key::Up});    // Ctrl+P
    default: break;
  }
  if (c < 0x20 || c == 0x7f) return consume(1, {});
  size_t need = SequenceLength(c);
  // A character can be split across reads: after 0xE2 this waits for three bytes, unless final
  // says to decode what is there.
  if (buf.size() < need && !final) return {};
  char32_t cp = 0;
  size_t n = text::DecodeRune(buf, 0, cp);
  return consume(n, {Key::Rune, cp});
}

// --- Confirm ---

Confirm::Confirm(std::string title, bool* value, std::string affirmative, std::string negative)
    : title_(std::move(title)), value_(value), yes_(std::move(affirmative)), no_(std::move(negative)) {}

bool Confirm::Update(const KeyEvent& ev) {
  switch (ev.key) {
    case Key::Left:
    case Key::Right:
    case Key::Tab:
    // The caller's bool changes on each toggle and not just at Enter, so it can differ from its
    // starting value after an abort.
    case Key::BackTab: *value_ = !*value_; return false;
    case Key::Enter: return true;
    case Key::Rune:
      if (ev.rune == 'h' || ev.rune == 'l') *value_ = !*value_;
      // The comma expression stores the answer and returns true, so y finishes without Enter.
      if (ev.rune == 'y' || ev.rune == 'Y') return *value_ = true, true;
      if (ev.rune == 'n' || ev.rune == 'N') return *value_ = false, true;
      return false;
    default: return false;
  }
}

std::string Confirm::View(bool styled) const {
  auto choice = [&](const std::string& label, bool selected) {
    // The padding is as wide as the brackets, so labels don't move when the choice changes.
    if (!selected) return "  " + label + "  ";
    std::string s = "[ " + label + " ]";
    return styled ? std::string(kChoice) + s + std::string(kReset) : s;
  };
  std::string out = styled ? std::string(kBold) + title_ + std::string(kReset) : title_;
  out += "\n  " + choice(yes_, *value_) + "  " + choice(no_, !*value_);
  return out;
}

// --- Select ---

Select::Select(std::string title, std::vector<std::string> options, std::string* value, size_t height)
    : title_(std::move(title)), options_(std::move(options)), value_(value), height_(height == 0 ? 1 : height) {}

bool Select::Update(const KeyEvent& ev) {
  // Without this, size() - 1 would wrap around. Enter can't finish an empty list.
  if (options_.empty()) return false;
  size_t last = options_.size() - 1;
  Key key = ev.key;
  if (key == Key::Rune) {
    if (ev.rune == 'k') key = Key::Up;
    if (ev.rune == 'j') key = Key::Down;
    if (ev.rune == 'g') key = Key::Home;
    if (ev.rune == 'G') key = Key::End;
  }
  switch (key) {
    case Key::Up:
    case Key::BackTab:
      if (cursor_ > 0) --cursor_;
      break;
    case Key::Down:
    case Key::Tab:
      if (cursor_ < last) ++cursor_;
      break;
    case Key::Home: cursor_ = 0; break;
    case Key::End: cursor_ = last; break;
    // The caller's string is written only here, so an abort leaves it untouched.
    case Key::Enter: *value_ = options_[cursor_]; return true;
    default: break;
  }
  if (cursor_ < offset_) offset_ = cursor_;
  // Keeps the cursor inside the visible window. With height 3 and offset 0, moving to option 3
  // sets the offset to 1 and shows options 1 to 3.
  if (cursor_ >= offset_ + height_) offset_ = cursor_ + 1 - height_;
  return false;
}

std::string Select::View(bool styled) const {
  std::string out = styled ? std::string(kBold) + title_ + std::string(kReset) : title_;
  size_t end = std::min(options_.size(), offset_ + height_);
  for (size_t i = offset_; i < end; ++i) {
    out += '\n';
    if (i == cursor_) {
      std::string line = "> " + options_[i];
      out += styled ? std::string(kSelected) + line + std::string(kReset) : line;
    } else {
      out += "  " + options_[i];
    }
  }
  return out;
}

// --- running ---

namespace {

// The terminal state to put back if a signal ends the process while a dialog is up.
std::atomic<int> g_restore_fd{-1};
struct termios g_restore_state;
std::atomic<int> g_cursor_fd{-1};

}  // namespace

// Called from a signal handler, so it keeps to atomic loads, tcsetattr and write. A descriptor of
// -1 means there is nothing to restore.
void RestoreTerminal() {
  int fd = g_restore_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_restore_state);
  int out = g_cursor_fd.load();
  if (out >= 0) (void)!::write(out, "\x1b[?25h", 6);
}

namespace {

void RestoreAndReraise(int sig) {
  RestoreTerminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// SIGINT is listed although raw mode disables its key, since another process can still send it.
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};

// Raw keyboard input for the lifetime of the object; the previous mode comes back on every path.
class RawMode {
 public:
  RawMode(int in, int out) : in_(in), out_(out) {}
  Status Enter() {
    // Fails when the input isn't a terminal. Nothing has changed yet and active_ is false, so the
    // destructor does nothing.
    if (::tcgetattr(in_, &saved_) != 0) return Fail(SysError("read terminal mode"));
    struct termios raw = saved_;
    raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    // With ICRNL off, Enter arrives as a carriage return; with IXON off, Ctrl+S and Ctrl+Q arrive
    // as bytes.
    raw.c_iflag &= ~(IXON | ICRNL | INLCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // The saved state is stored before its descriptor, and both before the handlers and the mode
    // change, so a handler that sees a valid descriptor finds the state filled in.
    g_restore_state = saved_;
    g_restore_fd = in_;
    g_cursor_fd = out_;
    struct sigaction sa {};
    sa.sa_handler = RestoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &old_actions_[i]);
    // Set before the mode change, so that if it fails the destructor still puts the old handlers
    // back.
    active_ = true;
    if (::tcsetattr(in_, TCSANOW, &raw) != 0) return Fail(SysError("set terminal mode"));
    return Ok();
  }
  ~RawMode() {
    if (!active_) return;
    ::tcsetattr(in_, TCSANOW, &saved_);
    g_restore_fd = -1;
    g_cursor_fd = -1;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_actions_[i], nullptr);
  }

 private:
  int in_;
  int out_;
  bool active_ = false;
  struct termios saved_ {};
  struct sigaction old_actions_[std::size(kSignals)] {};
};

Status WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write dialog"));
    }
    // write may accept only part of the text; the loop continues with the rest.
    s.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Cuts each line to `width` visible code points so no line wraps (wrapping would break redraws).
std::string FitLines(std::string_view view, size_t width, bool styled) {
  std::string out;
  size_t col = 0;
  bool cut = false;
  for (size_t i = 0; i < view.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(view[i]);
    if (c == '\n') {
      // Closes any styling that was open where the line was cut.
      if (cut && styled) out += kReset;
      out += '\n';
      col = 0;
      cut = false;
      continue;
    }
    if (c == 0x1b) {  // styling escapes take no column
      size_t j = i + 1;
      while (j < view.size() && !(view[j] >= 0x40 && view[j] <= 0x7e && view[j] != '[')) ++j;
      // The '[' after ESC lies in the final-byte range, so the scan skips it. An unfinished escape
      // runs to the end of the view, where substr clamps.
      out.append(view.substr(i, j - i + 1));
      i = j;
      continue;
    }
    // UTF-8 continuation bytes add no column, so they are kept or dropped with their first byte
    // and a cut never splits a character.
    if ((c & 0xC0) != 0x80) ++col;
    if (col > width) {
      cut = true;
      continue;
    }
    out += static_cast<char>(c);
  }
  if (cut && styled) out += kReset;
  return out;
}

size_t Width(int fd) {
  struct winsize ws {};
  // One column stays free, so a full line doesn't reach the right edge: 80 columns give 79.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col - 1;
  return 1000;
}

class Screen {
 public:
  Screen(int fd, bool styled) : fd_(fd), styled_(styled) {}
  Status Draw(const Field& field) {
    std::string out;
    if (lines_ > 0) {
      out += '\r';
      // The cursor rests on the last line of the previous view, so three lines mean moving up two.
      // The guard matters because terminals treat a count of 0 as 1.
      if (lines_ > 1) out += "\x1b[" + std::to_string(lines_ - 1) + "A";
      // Erases to the end of the screen, so a shorter view leaves nothing behind.
      out += "\x1b[J";
    }
    std::string view = FitLines(field.View(styled_), Width(fd_), styled_);
    lines_ = 1;
    for (char c : view) lines_ += c == '\n';
    out += view;
    return WriteAll(fd_, out);
  }

 private:
  int fd_;
  bool styled_;
  size_t lines_ = 0;
};

}  // namespace

bool IsAborted(const Error& err) { return err.has<AbortedTag>(); }

Status Run(Field& field, IO io) {
  RawMode raw(io.in, io.out);
  if (auto st = raw.Enter(); !st) return st;
  bool styled = ::isatty(io.out) == 1;
  if (auto st = WriteAll(io.out, "\x1b[?25l"); !st) return st;
  // Declared after raw, so it is destroyed first and the cursor returns before the terminal mode
  // does.
  struct CursorBack {
    int fd;
    ~CursorBack() { (void)WriteAll(fd, "\x1b[?25h"); }
  } cursor_back{io.out};

  Screen screen(io.out, styled);
  if (auto st = screen.Draw(field); !st) return st;
  std::string buf;
  bool done = false;
  bool aborted = false;
  while (!done && !aborted) {
    // A lone ESC or an unfinished sequence is flushed when nothing follows it soon.
    struct pollfd pfd {io.in, POLLIN, 0};
    // With an empty buffer there is nothing to flush, so the wait has no limit.
    int timeout = buf.empty() ? -1 : 50;
    int ready = ::poll(&pfd, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("wait for input"));
    }
    bool final = ready == 0;
    if (ready > 0) {
      char chunk[256];
      ssize_t n = ::read(io.in, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(SysError("read input"));
      }
      if (n == 0) {
        (void)WriteAll(io.out, "\n");
        return Fail("unexpected end of input");
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    // One read can hold several keys. Bytes left after the field finishes are discarded with buf.
    while (!buf.empty() && !done) {
      size_t before = buf.size();
      KeyEvent ev = DecodeKey(buf, final);
      if (ev.key == Key::None && buf.size() == before) break;  // need more bytes
      if (ev.key == Key::Abort) {
        aborted = true;
        break;
      }
      done = field.Update(ev);
    }
    // Also runs after the last key, so the final choice remains on screen.
    if (auto st = screen.Draw(field); !st) return st;
  }
  if (auto st = WriteAll(io.out, "\n"); !st) return st;
  if (aborted) return Fail(Error::with("user aborted", AbortedTag{}));
  return Ok();
}

}  // namespace kivo::form
