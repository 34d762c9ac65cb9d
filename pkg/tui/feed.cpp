// The request feed: rows of captured exchanges, newest first, with a filter and statistics.
#include <algorithm>

#include <fmt/format.h>

#include "lib/term/humanize.hpp"
#include "lib/term/style.hpp"
#include "lib/text/quote.hpp"
#include "pkg/tui/model.hpp"

namespace kivo::tui {

using term::Cmd;

// Copies what a row needs out of the entry, cleaned of control characters once here and not on
// each frame.
requestRow newRequestRow(const httputil::Entry& e) {
  requestRow r;
  r.id = e.ID;
  r.at = e.CreateTime.TimePoint();
  r.method = sanitizeLine(e.Request.Method);
  r.uri = sanitizeLine(e.Request.RequestURI.empty() ? e.Request.Path : e.Request.RequestURI);
  r.status = e.Response.StatusCode;
  r.duration = e.Duration;
  r.size = e.Response.BodySize;
  // Method, uri and status are joined by single blanks, so a filter such as "get /health" can span
  // two of them. Id and duration are not searchable.
  r.search = lowerText(fmt::format("{} {} {}", r.method, r.uri, r.status));
  return r;
}

bool requestRow::matchesLower(std::string_view lowered) const {
  return lowered.empty() || search.find(lowered) != std::string::npos;
}

// Lowers the filter on each call; loops over many rows lower it once and call matchesLower.
bool requestRow::matches(std::string_view filter) const { return matchesLower(lowerText(filter)); }

void stats::add(std::chrono::system_clock::time_point at, int status, std::chrono::nanoseconds duration) {
  ++total;
  if (status >= 500) {
    ++serverErr;
  } else if (status >= 400) {
    ++clientErr;
  }
  durations.push_back(duration);
  while (durations.size() > kMaxDurations) durations.pop_front();
  recent.push_back(at);
  // Keeps `recent` bounded: statsLine prunes only its own copy, so this is where the model's list
  // shrinks.
  prune(at);
}

// Stops at the first entry young enough, which relies on times being added in order. An entry
// exactly 60 s old stays.
void stats::prune(std::chrono::system_clock::time_point now) {
  while (!recent.empty() && recent.front() < now - std::chrono::seconds(60)) recent.pop_front();
}

int stats::perMinute(std::chrono::system_clock::time_point now) {
  prune(now);
  return static_cast<int>(recent.size());
}

// Takes the element at (n - 1) * p, rounded down: with 11 durations and p = 0.9 that is index 9,
// the tenth smallest. With no durations the result is 0.
std::chrono::nanoseconds stats::percentile(double p) const {
  if (durations.empty()) return std::chrono::nanoseconds(0);
  // Works on a copy, because `durations` must keep its arrival order for add to drop the oldest.
  std::vector<std::chrono::nanoseconds> sorted(durations.begin(), durations.end());
  const auto idx = std::min(static_cast<size_t>(static_cast<double>(sorted.size() - 1) * p), sorted.size() - 1);
  // Only the element at idx needs its sorted place.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(idx), sorted.end());
  return sorted[idx];
}

void Model::addRequest(const EntryRef& entry) {
  if (!entry) return;
  // Counted before any filtering, so the statistics cover hidden requests too.
  stats.add(entry->CreateTime.TimePoint(), entry->Response.StatusCode, entry->Duration);
  requests.push_front(newRequestRow(*entry));
  // `visible` holds pointers into `requests`, which therefore must not move its elements when it
  // grows at the front or shrinks at the back.
  const requestRow* added = &requests.front();
  const std::string lowered = lowerText(filter);
  // Kept equal to what refilter would build, without re-checking the other rows: the new row
  // joins the front when it matches, and the dropped oldest row leaves the back.
  const bool shown = added->matchesLower(lowered);
  if (shown) visible.push_front(added);
  while (requests.size() > kMaxRequestRows) {
    // The pointer has to go before the row it points to. Only the back can match, since both lists
    // run from newest to oldest.
    if (!visible.empty() && visible.back() == &requests.back()) visible.pop_back();
    requests.pop_back();
  }
  if (!shown) return;
  if (follow) {
    selected = 0;
    offset = 0;
  } else {
    // Every visible row has moved down by one, so moving both keeps the cursor on the same
    // request. This may step past the end when a row was dropped; scrollToSelected brings it back.
    ++selected;
    ++offset;
  }
}

// Rebuilds the pointers in the order of `requests`. The cursor is not adjusted here.
void Model::refilter() {
  visible.clear();
  const std::string lowered = lowerText(filter);
  for (const auto& r : requests) {
    if (r.matchesLower(lowered)) visible.push_back(&r);
  }
}

void Model::scrollToSelected() {
  const int h = std::max(feedHeight(), 1);
  const int n = static_cast<int>(visible.size());
  // With no visible rows this gives 0, not -1, and selectedRow then returns null.
  selected = std::max(std::min(selected, n - 1), 0);
  if (selected < offset) {
    offset = selected;
  } else if (selected >= offset + h) {
    // Scrolls just far enough to make the cursor the last line: height 10 and cursor 15 give
    // offset 6.
    offset = selected - h + 1;
  }
  // Pulls the window back when fewer than h rows would follow the offset.
  offset = std::max(std::min(offset, n - h), 0);
}

const requestRow* Model::selectedRow() const {
  if (selected < 0 || selected >= static_cast<int>(visible.size())) return nullptr;
  return visible[static_cast<size_t>(selected)];
}

EntryRef Model::lookup(const std::string& id) const { return cfg.Lookup ? cfg.Lookup(id) : nullptr; }

std::string Model::statsLine() const {
  auto s = stats;  // perMinute prunes; the drawn model stays as it is
  const auto now = std::chrono::system_clock::now();
  return fmt::format(" Requests  total {}   rpm {}   p50 {}   p90 {}   4xx {}   5xx {}", s.total, s.perMinute(now),
                     formatDuration(s.percentile(0.5)), formatDuration(s.percentile(0.9)), s.clientErr, s.serverErr);
}

std::string Model::feedRule() const {
  if (filter.empty()) return rule();
  const std::string first = "── ";
  const std::string label =
      fmt::format("filter {} · {} of {}", text::Quote(filter), visible.size(), requests.size());
  // Measured in columns, not bytes, because "─" and "·" are multibyte; the 1 is the blank after
  // the label.
  const int fill = std::max(width - term::DisplayWidth(first) - term::DisplayWidth(label) - 1, 0);
  std::string fill_text;
  for (int i = 0; i < fill; ++i) fill_text += "─";
  std::string line = st.dim.Render(first) + st.warn.Render(label) + " " + st.dim.Render(fill_text);
  return width > 0 ? term::Truncate(line, width, "…") : line;
}

// Writes exactly h lines: an optional message, the rows from the offset on, then empty lines.
void Model::writeRequests(std::string& out) const {
  const int h = std::max(feedHeight(), 1);
  int rows = h;
  int written = 0;
  auto put = [&](const std::string& line) {
    out += fit(line);
    out += '\n';
  };
  if (!cfg.Capturing && requests.empty()) {
    put(st.dim.Render(" Inspector is disabled (--inspect=false), requests are not captured"));
    rows = h - 1;
  } else if (!filter.empty() && visible.empty()) {
    put(st.dim.Render(" No requests match the filter"));
    rows = h - 1;
  }
  const int n = static_cast<int>(visible.size());
  // Clamped locally, since a message leaves one row less and this const method can't correct
  // `offset`.
  const int start = std::min(offset, std::max(n - rows, 0));
  const int end = std::min(start + rows, n);
  for (int i = start; i < end; ++i, ++written) put(requestLine(*visible[static_cast<size_t>(i)], i == selected));
  for (; written < rows; ++written) out += '\n';
}

std::string Model::requestLine(const requestRow& row, bool is_selected) const {
  const std::string size = row.size > 0 ? term::HumanBytes(static_cast<uint64_t>(row.size)) : "";
  const std::string left = fmt::format("{} {}  {:<7} ", is_selected ? "▶" : " ", clockText(row.at), row.method);
  const term::Style& status_style = row.status >= 500 ? st.bad : row.status >= 400 ? st.warn : st.ok;
  const std::string right = fmt::format("  {}  {:>7}  {:>8}", status_style.Render(fmt::format("{:3d}", row.status)),
                                        formatDuration(row.duration), size);
  // The uri gets what the fixed columns leave: at width 100, 20 on the left and 24 on the right
  // leave 56. The minimum of 10 can make the line wider than the screen, and the caller's fit
  // deals with that.
  const int room = std::max(width - term::DisplayWidth(left) - term::DisplayWidth(right), 10);
  std::string uri = term::Truncate(row.uri, room, "…");
  uri.append(static_cast<size_t>(std::max(room - term::DisplayWidth(uri), 0)), ' ');
  std::string line = left + uri + right;
  // The status carries its own style, whose reset would end the dimming halfway, so styles are
  // stripped first.
  if (cfg.Lookup && !cfg.Lookup(row.id)) return st.dim.Render(term::Strip(line));
  return line;
}

Cmd Model::handleFeedKey(const std::string& name) {
  // Movement keys are tried first; the keys below are reached only if navigateTop didn't handle
  // the name.
  const NavResult nav = navigateTop(name, selected, follow, static_cast<int>(visible.size()), feedHeight());
  if (nav.handled) {
    selected = nav.selected;
    follow = nav.follow;
    return Cmd();
  }
  if (name == "/") {
    filterEditing = true;
    pnl = panelMain;
  } else if (name == "o") {
    return open(url);
  } else if (name == "r") {
    if (const requestRow* row = selectedRow()) return replay(lookup(row->id));
  } else if (name == "esc") {
    if (!filter.empty()) setFilter("");
  } else if (name == "enter") {
    return openDetails();
  }
  return Cmd();
}

}  // namespace kivo::tui
