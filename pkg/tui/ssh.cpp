// The SSH session feed: one row per session start and refused login, newest first, and the watch
// of a recorded interactive session in the terminal the UI hands over.
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/term/style.hpp"
#include "pkg/tui/model.hpp"

namespace kivo::tui {

using term::Cmd;

namespace {

// Writes until the whole view is out, since one write to a terminal may take only part of it.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;  // a failed clear changes nothing about the run
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The cursor goes home first, because erasing the screen with 2J does not move it.
constexpr std::string_view kClear = "\x1b[H\x1b[2J";

}  // namespace

// Clears the screen on both sides of the wrapped command, so neither the text before it nor its
// last frame mixes with what follows. The status is taken before the second clear and returned
// whatever that write does.
kivo::Status clearedProcess::Run() {
  WriteAll(stdout_, kClear);
  kivo::Status result = cmd->Run();
  WriteAll(stdout_, kClear);
  return result;
}

// An "end" event adds no row: it only switches off the newest active row with its ID, and does
// nothing when that row was already trimmed. Other events go on top, and only "start" rows begin
// as active.
void Model::addSSHEvent(const sshserver::Event& ev, std::chrono::system_clock::time_point at) {
  auto& s = ssh;
  if (ev.Type == "end") {
    for (auto& row : s.rows) {
      if (row.active && row.event.ID == ev.ID) {
        row.active = false;
        break;
      }
    }
    return;
  }
  s.rows.push_front(sshRow{ev, at, ev.Type == "start"});
  while (s.rows.size() > kMaxSSHRows) s.rows.pop_back();
  if (s.follow) {
    s.selected = 0;
    s.offset = 0;
  } else {
    // The new row pushes the others down by one, so the cursor moves along to stay on the same
    // session: on row 1 of 3 it becomes row 2 of 4. The limit covers a cursor whose row was just
    // trimmed, and a first row, where it stays 0.
    s.selected = std::min(s.selected + 1, static_cast<int>(s.rows.size()) - 1);
    // May run past the last page here; writeSSH brings it back into range before drawing.
    ++s.offset;
  }
}

Cmd Model::handleSSHKey(const std::string& name) {
  if (name == "enter") return watchSelected();
  const NavResult nav = navigateTop(name, ssh.selected, ssh.follow, static_cast<int>(ssh.rows.size()), sshFeedHeight());
  if (nav.handled) {
    ssh.selected = nav.selected;
    ssh.follow = nav.follow;
  }
  return Cmd();
}

Cmd Model::watchSelected() {
  // The range check also covers an empty list, where selected is 0 and there is no row to read.
  if (ssh.selected < 0 || ssh.selected >= static_cast<int>(ssh.rows.size()) || !cfg.WatchSession) return Cmd();
  const sshRow& row = ssh.rows[static_cast<size_t>(ssh.selected)];
  if (row.event.Type != "start" || row.event.Kind != "pty") {
    return showToast("Only interactive (PTY) sessions can be watched");
  }
  if (!row.event.Recorded) return showToast("Session is not recorded (--record-session=false)");
  auto cmd = cfg.WatchSession(row.event.ID);
  if (!cmd) return Cmd();
  // Set only once there is a command to run, and before it is returned, so the flag is already up
  // when the terminal is handed over.
  executing->store(true);
  return term::Exec(std::make_shared<clearedProcess>(std::move(cmd)), [](const kivo::Status& result) {
    return std::optional<term::Msg>(term::Msg{std::any(execDoneMsg{"Watch", result})});
  });
}

// Counts the rows still held, so sessions trimmed at kMaxSSHRows drop out of the totals. Two
// starts, one of them ended, and one refusal give active 1, total 2, access denied 1.
std::string Model::sshStatsLine() const {
  int active = 0, total = 0, denied = 0;
  for (const auto& r : ssh.rows) {
    if (r.event.Type == "denied") {
      ++denied;
    } else {
      ++total;
      if (r.active) ++active;
    }
  }
  return fmt::format(" Sessions  active {}   total {}   access denied {}", active, total, denied);
}

std::vector<std::string> Model::noteLines() const {
  std::vector<std::string> lines;
  const int wrap = std::max(width - 2, 10);
  for (const auto& note : notes) {
    // Each note is made one line before wrapping, so breaks come only from the wrap. At width 80
    // the text wraps at 78 and the leading blank makes 79.
    for (const auto& l : term::SplitLines(term::HardWrap(sanitizeLine(note), wrap))) lines.push_back(" " + l);
  }
  return lines;
}

// At least 1 even on a tiny screen, so paging always moves and the window in writeSSH holds the
// cursor. A body of 20 with 3 note lines leaves 15.
int Model::sshFeedHeight() const {
  return std::max(bodyHeight() - noteLineCount() - 2, 1);
}

void Model::writeSSH(std::string& out) {
  for (const auto& l : noteLines()) {
    out += fit(l);
    out += '\n';
  }
  out += rule();
  out += '\n';
  int h = sshFeedHeight();
  if (ssh.rows.empty()) {
    out += fit(st.dim.Render(" Waiting for client connections…"));
    out += '\n';
    --h;
  }
  auto& s = ssh;
  const int n = static_cast<int>(s.rows.size());
  // Scrolls just far enough to show the cursor: with h 10, offset 0 and the cursor on 12, offset
  // becomes 3 and rows 3 to 12 show.
  if (s.selected < s.offset) {
    s.offset = s.selected;
  } else if (s.selected >= s.offset + h) {
    s.offset = s.selected - h + 1;
  }
  // Keeps the last page full and the offset from going negative: 4 rows in a height of 10 give 0.
  // The cursor stays in view, as it is at most n - 1.
  s.offset = std::max(std::min(s.offset, n - h), 0);
  int written = 0;
  for (int i = s.offset; i < n && written < h; ++i, ++written) {
    out += fit(sshLine(s.rows[static_cast<size_t>(i)], i == s.selected));
    out += '\n';
  }
  // Blank lines fill the rest, so the feed keeps its height however few rows there are.
  for (; written < h; ++written) out += '\n';
}

std::string Model::sshLine(const sshRow& row, bool cursor) const {
  const auto& ev = row.event;
  std::string icon, detail;
  if (ev.Type == "denied") {
    icon = st.bad.Render("✗");
    std::string text = "access denied (" + ev.Kind + ")";
    if (!ev.Reason.empty()) text += ": " + ev.Reason;
    // Sanitised before styling: the other way round, sanitizeLine would replace the escape
    // characters of the style itself.
    detail = st.bad.Render(sanitizeLine(text));
  } else {
    icon = row.active ? st.ok.Render("●") : st.dim.Render("○");
    detail = sanitizeLine(ev.Kind);
    if (!ev.Command.empty()) detail += "  " + sanitizeLine(ev.Command);
    if (ev.Recorded) detail += st.dim.Render("  recorded");
  }
  return fmt::format("{} {} {}  {}  {}", cursor ? "▶" : " ", icon, clockText(row.at), sanitizeLine(ev.User), detail);
}

}  // namespace kivo::tui
