// The database session inspector: sessions newest first on the left, the selected session's
// events oldest first on the right, unread marks, a divider before what is new, query copying.
#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/term/style.hpp"
#include "pkg/tui/model.hpp"

namespace kivo::tui {

using term::Cmd;

// Keeps the inspector's state up to date from the Config callbacks, moves its two selections and
// draws it as two columns. A change enters at refreshSessions, which reloads the list and then the
// selected session's events, or only the event count of another session. Leaving a session stores
// how many events it had; comparing that with the current count gives the unread mark and the
// place of the divider. Keys go to the list or to the events depending on the focus. Drawing also
// adjusts the scroll offsets, so the write and line methods change state.
struct keywordTable {
  std::unique_ptr<RE2> pattern;
  std::map<std::string, int> colour;  // upper-case word -> ANSI colour
};

namespace {

// Colour text -> words joined by "|".
keywordTable keywordGroups(const std::map<std::string, std::string>& groups) {
  keywordTable t;
  std::string alternation;
  for (const auto& [colour, words] : groups) {
    if (!alternation.empty()) alternation += '|';
    alternation += words;
    // Splits the same words that went into the pattern, so each word it can match has a colour.
    // For "DEL|UNLINK" the bar at 3 gives "DEL", then start 4 gives "UNLINK" and start 11 ends the
    // loop.
    size_t start = 0;
    while (start <= words.size()) {
      size_t bar = words.find('|', start);
      if (bar == std::string::npos) bar = words.size();
      t.colour[words.substr(start, bar - start)] = std::stoi(colour);
      start = bar + 1;
    }
  }
  // The word boundaries on both sides make the order of alternatives irrelevant: "SET" cannot
  // match the front of "SETNAME", because no boundary follows it there.
  t.pattern = std::make_unique<RE2>("(?i)\\b(" + alternation + ")\\b");
  return t;
}

// Changes ASCII letters only, which is enough for the keyword tables and leaves the bytes of other
// characters alone.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
  return out;
}

std::string Millis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // The remainder is negative for times before the epoch, so it is shifted into 0 to 999: -1
  // becomes 999. Padding to three digits turns 7 into "007".
  return fmt::format("{}.{:03}", clockText(t), ((ms % 1000) + 1000) % 1000);
}

// Looks up without inserting, so drawing does not add entries; an unknown session counts as 0.
int Count(const std::map<std::string, int>& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

// Built once, on first use (only the sessions pane needs them).
const keywordTable& sqlKeywords() {
  // Words must be written in upper case, since highlight looks up the upper-case form of what it
  // matched. The key is the colour number as text and has to be parseable by stoi.
  static const keywordTable t = keywordGroups({
      {"4", "SELECT|SHOW|EXPLAIN|VALUES"},
      {"3", "INSERT|UPDATE|DELETE|UPSERT"},
      {"5", "CREATE|ALTER|DROP|RENAME|TRUNCATE"},
      {"2", "BEGIN|COMMIT|ROLLBACK|SAVEPOINT|RELEASE"},
      {"13", "SET|RESET|ANALYZE|VACUUM|CLUSTER"},
      {"6", "DO|DECLARE|PERFORM|EXECUTE|RETURN"},
  });
  return t;
}

// Separate from the SQL table because the same word can differ in colour: SET is 3 here and 13
// there.
const keywordTable& redisKeywords() {
  static const keywordTable t = keywordGroups({
      {"4", "GET|MGET|TTL|SCAN|EXISTS"},
      {"3", "SET|SETNAME|MSET|HSET|INCR|APPEND|EXPIRE"},
      {"1", "DEL|UNLINK|FLUSHDB|FLUSHALL"},
      {"13", "AUTH"},
  });
  return t;
}

// Cuts to at most 8 bytes without splitting a UTF-8 character. In "abcdef€x" byte 8 is the last
// byte of "€", so the cut steps back over 8 and 7 to 6, leaving "abcdef".
std::string shortID(std::string_view id) {
  if (id.size() <= 8) return std::string(id);
  size_t cut = 8;
  // Back to the start of the character the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  return std::string(id.substr(0, cut));
}

// Returns the query exactly as received, for copying, or an empty string when there is none to
// copy. A lone ";" counts as a ping and gives the empty string too.
std::string eventQuery(const tcputil::SessionEvent& ev) {
  if (!ev.AuditEvent) return "";
  if (ev.Type == "on-query" && ev.AuditEvent->Query != ";") return ev.AuditEvent->Query;
  if (ev.Type == "emit-event" && ev.AuditEvent->EventCode == "TPG00I") return ev.AuditEvent->Query;
  return "";
}

// Copies the text through and wraps each known keyword in its colour, keeping the letter case as
// typed. In "update t set a=1", "update" is coloured, " t " is copied, "set" is coloured and the
// tail is added after the loop.
std::string Model::highlight(std::string_view text) const {
  if (cfg.NoColors) return std::string(text);
  const keywordTable& t = cfg.Protocol == "redis" ? redisKeywords() : sqlKeywords();
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= text.size() &&
         t.pattern->Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    // The match points into the caller's text, so subtracting the two pointers gives its byte
    // offset.
    const size_t at = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(pos, at - pos));
    std::string_view word(match.data(), match.size());
    auto it = t.colour.find(Upper(word));
    out += it == t.colour.end() ? std::string(word) : term::Style{false, it->second}.Render(word);
    pos = at + match.size();
    // An empty match would leave pos in place and loop forever, so one byte is copied and skipped.
    // This can take pos past the end, which the loop condition and the tail check allow for.
    if (match.empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The entry point for a change. An empty id forgets all counts and read marks, as does the first
// call.
void Model::refreshSessions(const std::string& id) {
  if (!cfg.Sessions) return;
  if (!sessions.maps || id.empty()) {
    sessions.counts.clear();
    sessions.seen.clear();
    sessions.maps = true;
  }
  sessions.list = cfg.Sessions();
  // A selected session that has gone from the list is deselected first, so selectSession stores no
  // read count for it and the newest session takes its place.
  if (!sessions.selected.empty() && sessionIndex() < 0) sessions.selected.clear();
  if (sessions.selected.empty() && !sessions.list.empty()) {
    selectSession(sessions.list.front().ID);
    return;
  }
  if (id.empty() || id == sessions.selected) {
    loadSessionEvents();
  } else {
    // For a session not on screen only the number of events is kept; that is enough for the unread
    // mark.
    sessions.counts[id] = cfg.SessionEvents ? static_cast<int>(cfg.SessionEvents(id).size()) : 0;
  }
}

void Model::selectSession(const std::string& id) {
  // Must come before the selection changes and the events are reloaded, because it needs the old
  // id together with the old events. Leaving a session with 5 events stores 5; two later ones make
  // it unread and put the divider before index 5.
  if (!sessions.selected.empty()) sessions.seen[sessions.selected] = static_cast<int>(sessions.events.size());
  sessions.selected = id;
  sessions.eventFollow = true;
  sessions.eventOffset = 0;
  loadSessionEvents();
}

void Model::loadSessionEvents() {
  auto& s = sessions;
  if (!s.selected.empty() && cfg.SessionEvents) {
    s.events = cfg.SessionEvents(s.selected);
  } else {
    s.events.clear();
  }
  const int n = static_cast<int>(s.events.size());
  s.counts[s.selected] = n;
  // While following, the selection jumps to the newest event; otherwise it keeps its index. With
  // no events the limits give 0, not -1, so users of the index still have to compare it with the
  // size.
  if (s.eventFollow) s.eventSel = n - 1;
  s.eventSel = std::max(std::min(s.eventSel, n - 1), 0);
}

int Model::sessionIndex() const {
  for (size_t i = 0; i < sessions.list.size(); ++i) {
    if (sessions.list[i].ID == sessions.selected) return static_cast<int>(i);
  }
  return -1;
}

// The selected session counts as read. One that was never opened has a read count of 0, so its
// first event marks it.
bool Model::unread(const std::string& id) const {
  if (id == sessions.selected) return false;
  return Count(sessions.seen, id) < Count(sessions.counts, id);
}

Cmd Model::handleSessionsKey(const std::string& name) {
  auto& s = sessions;
  // Tab and enter come before the focus check, so they work from either column.
  if (name == "tab") {
    s.focusEvents = !s.focusEvents;
    return Cmd();
  }
  if (name == "enter") {
    s.focusEvents = true;
    return Cmd();
  }
  if (s.focusEvents) {
    if (name == "y") {
      // The index is 0 even when there are no events, so the size check is what prevents reading
      // past the end.
      if (s.eventSel < 0 || s.eventSel >= static_cast<int>(s.events.size())) return Cmd();
      std::string q = eventQuery(*s.events[static_cast<size_t>(s.eventSel)]);
      if (q.empty()) return Cmd();
      return term::Batch(term::SetClipboard(std::move(q)), showToast("Query copied to clipboard"));
    }
    const NavResult nav =
        navigateBottom(name, s.eventSel, s.eventFollow, static_cast<int>(s.events.size()), feedHeight());
    if (nav.handled) {
      s.eventSel = nav.selected;
      s.eventFollow = nav.follow;
    }
    return Cmd();
  }
  if (s.list.empty()) return Cmd();
  const int last = static_cast<int>(s.list.size()) - 1;
  const int cur = sessionIndex();
  int target;
  if (name == "up" || name == "k") {
    target = cur - 1;
  } else if (name == "down" || name == "j") {
    target = cur + 1;
  } else if (name == "pgup") {
    target = cur - feedHeight();
  } else if (name == "pgdown") {
    target = cur + feedHeight();
  } else if (name == "home" || name == "g") {
    target = 0;
  } else if (name == "end" || name == "G") {
    target = last;
  } else {
    return Cmd();
  }
  // Page steps can overshoot either end and are brought back to the first or last session.
  target = std::max(std::min(target, last), 0);
  // Selecting the current session again would store its full event count as read, removing the
  // divider, and would turn following back on.
  if (target != cur) selectSession(s.list[static_cast<size_t>(target)].ID);
  return Cmd();
}

std::string Model::sessionsStatsLine() const {
  const auto active = std::count_if(sessions.list.begin(), sessions.list.end(), [](const auto& d) { return d.Active; });
  return fmt::format(" Sessions  active {}   total {}", active, sessions.list.size());
}

// Each branch writes exactly h lines, so whatever is drawn below the pane keeps its place.
void Model::writeSessions(std::string& out) {
  const int h = std::max(feedHeight(), 1);
  if (!cfg.Capturing) {
    out += fit(st.dim.Render(" Inspector is disabled (--inspect=false), sessions are not captured. Log:"));
    out += '\n';
    std::vector<const logLine*> all;
    all.reserve(logs.size());
    for (const auto& l : logs) all.push_back(&l);
    // One line less, because the notice above has used the first.
    writeLogLines(out, all, h - 1);
    return;
  }
  if (sessions.list.empty()) {
    out += fit(st.dim.Render(" No sessions yet"));
    out += '\n';
    for (int i = 1; i < h; ++i) out += '\n';
    return;
  }
  // The left column takes two fifths, kept between 30 and 44, and the bar takes 3. Width 100 gives
  // 40 and 57. On a narrow terminal the minimum widths exceed the screen, and fit cuts the joined
  // row.
  const int left_w = std::max(std::min((2 * width) / 5, 44), 30);
  const int right_w = std::max(width - left_w - 3, 10);
  const auto left = sessionLines(left_w, h);
  const auto right = eventLines(right_w, h);
  for (int i = 0; i < h; ++i) {
    std::string l = term::Truncate(left[static_cast<size_t>(i)], left_w, "…");
    // Pads by display width, since colour codes and multi-byte marks make the byte length larger
    // than what is seen.
    l.append(static_cast<size_t>(std::max(left_w - term::DisplayWidth(l), 0)), ' ');
    out += fit(l + st.dim.Render(" │ ") + right[static_cast<size_t>(i)]);
    out += '\n';
  }
}

// Returns h lines, as the caller indexes them without a check; it also cuts them to width, so the
// width argument is unused here.
std::vector<std::string> Model::sessionLines(int, int h) {
  auto& s = sessions;
  const int idx = sessionIndex();
  // Scrolls only as far as needed to show the selection: with h 10 and offset 0, index 12 moves
  // the offset to 3.
  if (idx < s.offset) {
    s.offset = idx;
  } else if (idx >= s.offset + h) {
    s.offset = idx - h + 1;
  }
  std::vector<std::string> lines;
  for (int j = 0; j < h; ++j) {
    const int at = s.offset + j;
    if (at < 0 || at >= static_cast<int>(s.list.size())) {
      lines.emplace_back();
      continue;
    }
    const auto& d = s.list[static_cast<size_t>(at)];
    const bool sel = d.ID == s.selected;
    std::string who = d.DatabaseUser;
    if (!d.DatabaseName.empty()) who += "@" + d.DatabaseName;
    // The unread mark is replaced by a space when absent, so the ids stay aligned.
    lines.push_back(fmt::format("{} {}{} {} {} {}", sel ? (s.focusEvents ? "›" : "▶") : " ",
                                d.Active ? st.ok.Render("●") : st.dim.Render("○"),
                                unread(d.ID) ? st.warn.Render("•") : " ", shortID(sanitizeLine(d.ID)),
                                st.dim.Render(clockText(d.StartedAt.TimePoint())), sanitizeLine(who)));
  }
  return lines;
}

std::vector<std::string> Model::eventLines(int width_r, int h) {
  auto& s = sessions;
  const int n = static_cast<int>(s.events.size());
  int newAt = Count(s.seen, s.selected);
  // The read count is also the index of the first new event. Below 1 nothing had been read, and at
  // n or above nothing is new, so neither case gets a divider.
  if (newAt < 1 || newAt >= n) newAt = -1;
  std::vector<std::string> all;
  int first = 0, last = 0;
  for (int i = 0; i < n; ++i) {
    if (i == newAt) {
      std::string fill;
      // "── new " takes 7 columns; in a column of 57 the remaining 50 are filled.
      for (int k = 0; k < std::max(width_r - 7, 0); ++k) fill += "─";
      all.push_back(st.dim.Render("── new " + fill));
    }
    const std::string marker = s.focusEvents && i == s.eventSel ? "▶" : " ";
    const auto wrapped = term::SplitLines(term::WordWrap(eventText(*s.events[static_cast<size_t>(i)]), width_r - 2));
    // Taken after the divider was added, so first and last span only the wrapped lines of the
    // selected event. Scrolling works in these lines, not in events.
    if (i == s.eventSel) first = static_cast<int>(all.size());
    for (size_t k = 0; k < wrapped.size(); ++k) all.push_back((k == 0 ? marker + " " : "  ") + wrapped[k]);
    if (i == s.eventSel) last = static_cast<int>(all.size()) - 1;
  }
  const int total = static_cast<int>(all.size());
  if (s.eventFollow) {
    s.eventOffset = total - h;
  } else if (first < s.eventOffset) {
    s.eventOffset = first;
  } else if (last >= s.eventOffset + h) {
    s.eventOffset = last - h + 1;
  }
  // When all lines fit, total - h is negative and the offset becomes 0: 4 lines in a pane of 10
  // start at the top.
  s.eventOffset = std::max(std::min(s.eventOffset, total - h), 0);
  std::vector<std::string> lines;
  for (int j = 0; j < h; ++j) {
    const int at = s.eventOffset + j;
    lines.push_back(at < total ? all[static_cast<size_t>(at)] : std::string());
  }
  return lines;
}

// Builds the one-line text of an event before wrapping. Without an audit record only the time and
// prompt remain.
std::string Model::eventText(const tcputil::SessionEvent& ev) const {
  const char* prompt = ev.Type == "on-query" && cfg.Protocol == "redis" ? ">" : "#";
  std::string head = st.dim.Render(Millis(ev.RecordedAt.TimePoint()) + prompt);
  if (!ev.AuditEvent) return head;
  const core::AuditEvent& a = *ev.AuditEvent;
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
    return out;
  };
  std::string body;
  if (ev.Type == "on-query") {
    // Cleaning comes before highlighting, since highlighting adds escape codes that must reach the
    // terminal intact.
    body = a.Query == ";" ? st.dim.Render("; -- Ping") : highlight(sanitizeLine(a.Query));
  } else if (ev.Type == "on-result") {
    // An error takes the place of the row count.
    body = !a.Error.empty() ? st.bad.Render(sanitizeLine(a.Error))
                            : st.dim.Render(fmt::format("(rows: {})", a.AffectedRecords));
  } else if (ev.Type == "emit-event" && a.EventCode == "TPG00I") {
    body = st.label.Render("[Parse]") + " " + highlight(sanitizeLine(a.Query));
  } else if (ev.Type == "emit-event" && a.EventCode == "TPG01I") {
    body = st.label.Render("[Bind]") + " " + sanitizeLine(join(a.Parameters));
  } else if (ev.Type == "emit-event" && a.EventCode == "TPG02I") {
    body = st.label.Render("[Execute]");
  } else if (ev.Type == "emit-event" && a.EventCode == "TPG03I") {
    body = st.label.Render("[Close]");
  } else if (ev.Type == "emit-event" && a.EventCode == "TPG04I") {
    body = st.label.Render("[Function]") + " " +
           sanitizeLine(fmt::format("{} ({})", a.FunctionOID, join(a.FunctionArgs)));
  } else {
    body = st.dim.Render(sanitizeLine(ev.Type));
  }
  return head + " " + body;
}

}  // namespace kivo::tui
