// The details pane of one captured request: rendered once per open or resize, sliced per frame.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/http/header.hpp"
#include "lib/term/humanize.hpp"
#include "lib/term/style.hpp"
#include "pkg/tui/model.hpp"

namespace kivo::tui {

using term::Cmd;

namespace {

// The unit is a string because "─" takes several bytes in UTF-8. A count of zero or less gives an
// empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string Bytes(uint64_t n) { return term::HumanBytes(n); }

// Re-indents valid JSON two blanks per level, keeping every token (numbers, escapes, key order)
// exactly as written. Empty objects and arrays stay "{}" and "[]"; blanks after the last token stay.
std::optional<std::string> IndentJSON(std::string_view src) {
  // Validating first lets the loop below assume closed strings and balanced brackets. Anything
  // else, such as a body cut in the middle, returns nullopt and the caller shows it as it came.
  if (!nlohmann::json::accept(src.begin(), src.end())) return std::nullopt;
  // Trailing blanks are set aside here and appended unchanged after the loop.
  size_t end = src.size();
  while (end > 0 && (src[end - 1] == ' ' || src[end - 1] == '\t' || src[end - 1] == '\n' || src[end - 1] == '\r')) --end;
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  // Indents by the current depth, so depth has to be changed before the call.
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < end; ++i) {
    const char c = src[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r': break;
      // A string is copied in one piece, so that brackets, commas and colons inside it, as in
      // "a,b:{", are not taken for structure. A backslash skips the character after it, which
      // keeps \" from ending the string.
      case '"': {
        size_t j = i + 1;
        while (j < end && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
        out.append(src.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[': {
        out += c;
        // Looks past blanks for the closing bracket, so "[ ]" comes out as "[]" and depth stays as
        // it was.
        size_t j = i + 1;
        while (j < end && (src[j] == ' ' || src[j] == '\t' || src[j] == '\n' || src[j] == '\r')) ++j;
        if (j < end && (src[j] == '}' || src[j] == ']')) {
          out += src[j];
          i = j;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        // Lowered before the line break, which lines the bracket up with the line that opened it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':': out += ": "; break;
      // Numbers and literals pass through one character at a time, so 2.50 is not rewritten as
      // 2.5.
      default: out += c;
    }
  }
  out.append(src.substr(end));
  return out;
}

// Wrapped to width - 1 columns, each line after one blank.
void AddWrapped(std::vector<std::string>& lines, std::string_view text, int width) {
  for (auto& l : term::SplitLines(term::WordWrap(text, width - 1))) lines.push_back(" " + l);
}

// Returns the first value of the header, matching the name without regard to ASCII case, or an
// empty string when the headers or the name are absent.
std::string HeaderValue(const std::optional<httputil::HeaderMap>& headers, std::string_view name) {
  if (!headers) return "";
  for (const auto& [k, values] : *headers) {
    // The equal length is also what keeps std::equal, which is given no end for `name`, within it.
    if (k.size() != name.size() || values.empty()) continue;
    if (std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
        })) {
      return values.front();
    }
  }
  return "";
}

std::string LocalStamp(const text::Time& t) {
  time_t secs = std::chrono::system_clock::to_time_t(t.TimePoint());
  // to_time_t may round up. Stepping back gives the second that has begun: half a second before
  // the epoch becomes -1, not 0.
  if (std::chrono::system_clock::from_time_t(secs) > t.TimePoint()) --secs;
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

// Gives one line per value, so a repeated header keeps all its values and a name without values
// gives no line. Text is sanitized before it is styled; the other way round the style's own
// escapes would be hit.
std::vector<std::string> formatHeaders(const std::optional<httputil::HeaderMap>& headers, const styles& st) {
  std::vector<std::string> lines;
  if (!headers) return lines;
  // The map keeps its names in byte order.
  for (const auto& [name, values] : *headers) {
    for (const auto& v : values) lines.push_back(st.label.Render(sanitizeLine(name) + ":") + " " + sanitizeLine(v));
  }
  return lines;
}

// Picks the first form that fits: a placeholder for an empty body, a summary for a data: URI, else
// the text itself, indented if it is JSON, with at most one note about what is left out.
std::string formatBody(std::string_view body, int64_t size, std::string_view content_type, std::string_view encoding,
                       const styles& st) {
  if (body.empty()) {
    if (size == 0) return st.dim.Render("(empty body)");
    // A negative size is raised to 0, since the cast to unsigned would turn it into a huge number.
    return st.dim.Render(fmt::format("({}, not captured)", Bytes(static_cast<uint64_t>(std::max<int64_t>(size, 0)))));
  }
  if (body.size() >= 5 && body.substr(0, 5) == "data:") {
    std::string_view media = body.substr(5);
    // Without a ';' find returns npos and substr keeps the whole rest.
    // "data:image/png;base64,AAAA" gives "image/png".
    media = media.substr(0, media.find(';'));
    return st.dim.Render(fmt::format("<{}, {} — open the web inspector to view>", sanitizeLine(media),
                                     Bytes(static_cast<uint64_t>(std::max<int64_t>(size, 0)))));
  }
  std::string note;
  std::string_view shown = body;
  if (body.size() > kMaxDetailBody) {
    shown = body.substr(0, kMaxDetailBody);
    note = fmt::format("… showing {} of {}, full body in the web inspector", Bytes(kMaxDetailBody), Bytes(body.size()));
  } else if (encoding.empty() && static_cast<int64_t>(body.size()) < size) {
    // Skipped when an original encoding is set: the body is then held decoded, and its length
    // can't be compared with the recorded size.
    note = fmt::format("… truncated in history: {} of {}", Bytes(body.size()), Bytes(static_cast<uint64_t>(size)));
  }
  std::string text;
  // A substring match, so "application/problem+json" counts too.
  if (lowerText(content_type).find("json") != std::string::npos) {
    if (auto indented = IndentJSON(shown)) text = std::move(*indented);
  }
  if (text.empty()) text = std::string(shown);
  text = sanitize(text);
  // Added after sanitizing because the rendered note may carry style escapes.
  if (!note.empty()) text += "\n" + st.dim.Render(note);
  return text;
}

std::vector<std::string> renderDetails(const httputil::Entry& e, int width, const styles& st) {
  std::vector<std::string> lines;
  const auto& rq = e.Request;
  const auto& rs = e.Response;
  const term::Style& status_style = rs.StatusCode >= 500 ? st.bad : rs.StatusCode >= 400 ? st.warn : st.ok;
  const std::string title =
      st.title.Render(sanitizeLine(rq.Method + " " + (rq.RequestURI.empty() ? rq.Path : rq.RequestURI))) + "  " +
      status_style.Render(fmt::format("{} {}", rs.StatusCode, http::StatusText(rs.StatusCode))) + "  " +
      formatDuration(e.Duration);
  AddWrapped(lines, title, width);
  AddWrapped(lines,
             st.dim.Render(sanitizeLine(
                 fmt::format("{}  {}  from {}  {}", LocalStamp(e.CreateTime), rq.Proto, rq.RemoteAddr, e.ID))),
             width);
  // Both halves of the exchange share this layout: rule, headers, an empty line, body.
  auto section = [&](std::string_view name, const std::optional<httputil::HeaderMap>& headers, std::string_view body,
                     int64_t size, const std::string& encoding) {
    // The heading takes 5 columns besides the name, so the rule ends at width - 1: for "Request"
    // at width 40, 12 columns and 27 dashes make 39.
    lines.push_back(st.label.Render(fmt::format(" ── {} ", name) +
                                    Repeat("─", std::max(width - 6 - static_cast<int>(name.size()), 0))));
    for (const auto& h : formatHeaders(headers, st)) AddWrapped(lines, h, width);
    lines.emplace_back();
    AddWrapped(lines, formatBody(body, size, HeaderValue(headers, "Content-Type"), encoding, st), width);
  };
  section("Request", rq.Headers, rq.Body, rq.BodySize, rq.OriginalEncoding);
  section("Response", rs.Headers, rs.Body, rs.BodySize, rs.OriginalEncoding);
  return lines;
}

Cmd Model::openDetails() {
  const requestRow* row = selectedRow();
  if (!row) return Cmd();
  EntryRef e = lookup(row->id);
  if (!e) return showToast("Request details are no longer in the inspector history");
  // From here the pane draws from `detail` and doesn't ask the store again.
  detail = std::move(e);
  detailOffset = 0;
  // Drops the lines of the entry opened before; detailContent would otherwise return them.
  detailLines.reset();
  pnl = panelDetails;
  return Cmd();
}

// Renders on first use and keeps the lines until detailLines is reset, which is needed whenever
// the entry or the width changes. The returned reference doesn't outlast that reset.
const std::vector<std::string>& Model::detailContent() {
  static const std::vector<std::string> kNone;
  if (!detailLines && detail) detailLines = renderDetails(*detail, std::max(width, 20), st);
  return detailLines ? *detailLines : kNone;
}

void Model::scrollDetails(int delta) {
  const int n = static_cast<int>(detailContent().size());
  // The outer max has to come last: content shorter than the pane makes n - bodyHeight() negative,
  // and the offset must then be 0. With 100 lines and a height of 24, moving from 70 by 10 stops
  // at 76.
  detailOffset = std::max(std::min(detailOffset + delta, n - bodyHeight()), 0);
}

void Model::writeDetails(std::string& out) {
  const auto& lines = detailContent();
  const int n = static_cast<int>(lines.size());
  const int h = bodyHeight();
  // Clamped again for drawing, as the line count or height may have changed since the last scroll;
  // detailOffset itself is left alone.
  const int start = std::max(std::min(detailOffset, n - h), 0);
  int written = 0;
  for (int i = start; i < n && written < h; ++i, ++written) {
    out += fit(lines[static_cast<size_t>(i)]);
    out += '\n';
  }
  // Fills up with empty lines, so the pane takes h lines whatever its content.
  for (; written < h; ++written) out += '\n';
}

Cmd Model::handleDetailsKey(const std::string& name) {
  if (name == "k" || name == "up") {
    scrollDetails(-1);
  } else if (name == "j" || name == "down") {
    scrollDetails(1);
  } else if (name == "g" || name == "home") {
    detailOffset = 0;
  } else if (name == "G" || name == "end") {
    // Moves by the whole line count and leaves it to the clamp to stop at the last page.
    scrollDetails(static_cast<int>(detailContent().size()));
  } else if (name == "pgup") {
    scrollDetails(-bodyHeight());
  } else if (name == "pgdown" || name == "space") {
    scrollDetails(bodyHeight());
  } else if (name == "r") {
    return replay(detail);
  } else if (name == "q" || name == "esc" || name == "enter") {
    pnl = panelMain;
    detail.reset();
    detailLines.reset();
  }
  return Cmd();
}

}  // namespace kivo::tui
