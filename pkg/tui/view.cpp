// The screen: header, body by panel and mode, key hints.
#include <time.h>

#include <fmt/format.h>

#include "lib/term/style.hpp"
#include "pkg/tui/model.hpp"

namespace kivo::tui {

namespace {

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not expanded again. The pattern must not be empty: find would match at each position and the
// loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// A width of zero or less means that no usable terminal size is known, and the text then passes
// through uncut.
std::string Model::fit(std::string_view text) const {
  if (width <= 0) return std::string(text);
  return term::Truncate(text, width, "…");
}

std::string Model::rule() const { return st.dim.Render(Repeat("─", width > 0 ? width : 1)); }

// Each line pushed here has its counterpart in headerLineCount. A condition changed in one place
// must change in the other, or the body gets the wrong height and the frame no longer fits the
// terminal.
std::vector<std::string> Model::headerLines() const {
  std::vector<std::string> lines;
  const std::string title = st.title.Render(" ◆ " + cfg.Title);
  std::string state;
  if (connected) {
    state = st.ok.Render("● online");
  } else if (!url.empty()) {
    state = st.warn.Render("● reconnecting");
  } else {
    state = st.warn.Render("● connecting");
  }
  // Pushes the state to the right with one column left free. At width 100, a title of 11 columns
  // and "● online" with 8 leave 100 - 11 - 8 - 1 = 80 blanks. On a narrow screen the minimum of 1
  // keeps the two apart, and View cuts the excess.
  const int blanks = std::max(width - term::DisplayWidth(title) - term::DisplayWidth(state) - 1, 1);
  lines.push_back(title + std::string(static_cast<size_t>(blanks), ' ') + state);

  const std::string shown_url = sanitizeLine(url);
  if (!info.Account.empty()) lines.push_back(st.label.Render(" Account    ") + sanitizeLine(info.Account));
  if (!url.empty()) {
    std::string line = st.label.Render(" Forwarding ") + st.url.Render(shown_url);
    if (!info.LocalAddr.empty()) line += " → " + sanitizeLine(info.LocalAddr);
    lines.push_back(std::move(line));
  } else {
    lines.push_back(st.label.Render(" Forwarding ") + st.dim.Render("waiting for connection…"));
  }
  if (!info.InspectAddr.empty()) {
    lines.push_back(st.label.Render(" Inspector  ") + "http://" + sanitizeLine(info.InspectAddr));
  }
  for (const auto& s : settings) {
    // The setting is sanitized before the address goes in, and shown_url was sanitized above, so
    // both parts of the result have passed through sanitizeLine.
    std::string value = ReplaceAll(sanitizeLine(s.Value), "{url}", url.empty() ? "…" : shown_url);
    // Padding to 10 columns plus the two spaces gives 12, the width of the fixed labels, so the
    // values line up. A longer label is not cut and shifts its value.
    lines.push_back(st.label.Render(fmt::format(" {:<10} ", s.Label)) + (s.Warn ? st.warn.Render(value) : value));
  }
  if (!info.Update.empty()) lines.push_back(st.warn.Render(" Update available: " + sanitizeLine(info.Update)));
  if (!banner.empty()) {
    // Two columns are kept back, one of them for the leading space added below. The floor of 10
    // means that lines can be wider than a very narrow screen, where View cuts them.
    const int wrap = std::max(width - 2, 10);
    for (const auto& line : term::SplitLines(term::WordWrap(sanitize(term::Strip(banner)), wrap))) {
      lines.push_back(st.banner.Render(" " + line));
    }
  }
  if (!issue.empty() && !connected) lines.push_back(st.bad.Render(" " + issue));
  return lines;
}

std::vector<std::string> Model::hints() const {
  std::vector<std::string> h;
  // An open panel decides the hints before the mode does, because its keys replace those of the
  // feed.
  if (pnl == panelDetails) return {"esc back", "↑↓ scroll", "r replay", "ctrl+c quit"};
  if (pnl == panelLogs) return {"esc back", "ctrl+c quit"};
  switch (cfg.Mode) {
    case ModeTCP:
      h = {"ctrl+c quit", "l logs", "c copy URL"};
      if (cfg.QRCode) h.push_back("Q QR code");
      break;
    case ModeSSH: h = {"ctrl+c quit", "↑↓ select", "enter watch session", "l logs", "c copy URL"}; break;
    case ModeSessions:
      h = {"ctrl+c quit", "tab switch pane", "↑↓ select"};
      if (sessions.focusEvents) h.push_back("y copy query");
      h.insert(h.end(), {"l logs", "c copy URL"});
      if (cfg.QRCode) h.push_back("Q QR code");
      if (!info.InspectAddr.empty()) h.push_back("i inspector");
      break;
    case ModeRequests:
      h = {"ctrl+c quit", "↑↓ select", "enter details", "r replay", "/ filter"};
      if (!filter.empty()) h.push_back("esc clear filter");
      h.insert(h.end(), {"l logs", "c copy URL", "o open"});
      if (cfg.QRCode) h.push_back("Q QR code");
      if (!info.InspectAddr.empty()) h.push_back("i inspector");
      break;
  }
  return h;
}

// Filter input comes before a toast, and a toast before the key hints; the first two take exactly
// one line. Hints are packed greedily and not split between lines.
std::vector<std::string> Model::hintLines() const {
  if (filterEditing) {
    return {fit(" filter: " + filter + "▌" + st.dim.Render("   enter apply  esc clear"))};
  }
  if (!toast.empty()) return {fit(fmt::format(" {}", st.ok.Render(toast)))};
  std::vector<std::string> packed;
  std::string line;
  for (const auto& h : hints()) {
    if (line.empty()) {
      line = " " + h;
    } else if (width <= 0 || term::DisplayWidth(line) + 2 + term::DisplayWidth(h) <= width) {
      line += "  " + h;
    } else {
      packed.push_back(std::move(line));
      line = " " + h;
    }
  }
  if (!line.empty()) packed.push_back(std::move(line));
  // A single hint wider than the screen still has a line to itself, and fit cuts it here.
  for (auto& l : packed) l = fit(st.dim.Render(l));
  return packed;
}

// The layout needs only the numbers of header and hint lines, on every event; these count them
// without drawing (wrapped banner and note lines are counted once per text and width).
int Model::headerLineCount() const {
  int n = 2;  // title, forwarding
  if (!info.Account.empty()) ++n;
  if (!info.InspectAddr.empty()) ++n;
  n += static_cast<int>(settings.size());
  if (!info.Update.empty()) ++n;
  if (!banner.empty()) {
    const int wrap = std::max(width - 2, 10);
    // The cached count depends on the text and the wrap width, so both are compared. The wrapping
    // call must stay the same as in headerLines.
    if (layout_.banner != banner || layout_.banner_width != wrap) {
      layout_.banner = banner;
      layout_.banner_width = wrap;
      layout_.banner_lines =
          static_cast<int>(term::SplitLines(term::WordWrap(sanitize(term::Strip(banner)), wrap)).size());
    }
    n += layout_.banner_lines;
  }
  if (!issue.empty() && !connected) ++n;
  return n;
}

// Repeats the packing of hintLines on widths alone; w is the width of the current line, and 0
// means none has been started. Both must break at the same hint.
int Model::hintLineCount() const {
  if (filterEditing || !toast.empty()) return 1;
  int lines = 0, w = 0;
  for (const auto& h : hints()) {
    const int hw = term::DisplayWidth(h);
    if (w == 0) {
      ++lines;
      w = 1 + hw;
    } else if (width <= 0 || w + 2 + hw <= width) {
      w += 2 + hw;
    } else {
      ++lines;
      w = 1 + hw;
    }
  }
  return lines;
}

int Model::noteLineCount() const {
  if (notes.empty()) return 0;
  // Drawing the notes is the way to count them, so the result is kept until the notes or the width
  // change.
  if (layout_.notes != notes || layout_.notes_width != width) {
    layout_.notes = notes;
    layout_.notes_width = width;
    layout_.note_lines = static_cast<int>(noteLines().size());
  }
  return layout_.note_lines;
}

// The 2 stands for the rules above and below the body. With 12 rows, 4 header lines and 2 hint
// lines, 12 - 4 - 2 - 2 = 4 remain. The result is at least 1, even if the frame then outgrows the
// terminal.
int Model::bodyHeight() const {
  const int h = height - headerLineCount() - hintLineCount() - 2;
  return std::max(h, 1);
}

int Model::feedHeight() const {
  // Statistics line and feed rule; in the request feed also the note lines and their rule.
  int h = bodyHeight() - 2;
  if (cfg.Mode == ModeRequests) {
    // Besides the n note lines, three more rows go: the rule under the notes, the statistics line
    // and the feed rule. A body of 20 with 2 notes leaves 15.
    if (const int n = noteLineCount(); n > 0) h = bodyHeight() - n - 3;
  }
  return std::max(h, 1);
}

std::string Model::levelLabel(log::Level level) const {
  switch (level) {
    case log::Level::Panic:
    case log::Level::Fatal:
    case log::Level::Error: return st.bad.Render("ERRO");
    case log::Level::Warn: return st.warn.Render("WARN");
    case log::Level::Info: return st.url.Render("INFO");
    case log::Level::Debug: return st.dim.Render("DEBU");
    case log::Level::Trace: return st.dim.Render("TRAC");
  }
  return "";
}

// Writes exactly n lines for a positive n: the last n entries, oldest first, then blanks, so that
// the rule and hints below keep their place.
void Model::writeLogLines(std::string& out, const std::vector<const logLine*>& lines, int n) const {
  // With 500 entries and n = 25, drawing starts at index 475. The size comparison comes first
  // because the subtraction is unsigned and would wrap around on a short list.
  const size_t first = lines.size() > static_cast<size_t>(n) ? lines.size() - static_cast<size_t>(n) : 0;
  int written = 0;
  for (size_t i = first; i < lines.size(); ++i, ++written) {
    const logLine& l = *lines[i];
    out += fit(fmt::format(" {} {} {}", st.dim.Render(clockText(l.time)), levelLabel(l.level), l.message));
    out += '\n';
  }
  for (; written < n; ++written) out += '\n';
}

void Model::writeTunnel(std::string& out) const {
  out += fit(st.dim.Render(" TCP connections are forwarded as is and not inspected"));
  out += '\n';
  out += rule();
  out += '\n';
  std::vector<const logLine*> warnings;
  for (const auto& l : logs) {
    // More serious levels have lower values, so this keeps warnings and errors and drops info and
    // debug. The pointers refer into logs, which must not change before they are drawn.
    if (l.level <= log::Level::Warn) warnings.push_back(&l);
  }
  writeLogLines(out, warnings, std::max(bodyHeight() - 2, 1));
}

// The order of the branches matters: the log panel covers each mode, and TCP mode is tested before
// the details panel, so it does not draw details.
term::Frame Model::View() {
  std::string out;
  for (const auto& line : headerLines()) {
    out += fit(line);
    out += '\n';
  }
  out += rule();
  out += '\n';
  if (pnl == panelLogs) {
    std::vector<const logLine*> all;
    all.reserve(logs.size());
    for (const auto& l : logs) all.push_back(&l);
    writeLogLines(out, all, bodyHeight());
  } else if (cfg.Mode == ModeTCP) {
    writeTunnel(out);
  } else if (pnl == panelDetails) {
    writeDetails(out);
  } else if (cfg.Mode == ModeSessions) {
    out += fit(sessionsStatsLine());
    out += '\n';
    out += rule();
    out += '\n';
    writeSessions(out);
  } else if (cfg.Mode == ModeSSH) {
    out += fit(sshStatsLine());
    out += '\n';
    writeSSH(out);
  } else {
    if (const auto notes_drawn = noteLines(); !notes_drawn.empty()) {
      for (const auto& l : notes_drawn) {
        out += fit(l);
        out += '\n';
      }
      // This rule appears only together with notes, which is why feedHeight takes off nothing
      // extra when there are none.
      out += rule();
      out += '\n';
    }
    out += fit(statsLine());
    out += '\n';
    out += feedRule();
    out += '\n';
    writeRequests(out);
  }
  out += rule();
  const auto hl = hintLines();
  for (const auto& l : hl) {
    // The newline goes before each hint, not after it, so the frame does not end in an empty extra
    // row.
    out += '\n';
    out += l;
  }
  return term::Frame{std::move(out), cfg.Title, true};
}

}  // namespace kivo::tui
