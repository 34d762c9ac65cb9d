// The sanitisers, the duration text and the list navigation shared by every pane.
#include <utf8proc.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include <time.h>

#include "pkg/tui/model.hpp"

namespace kivo::tui {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
}

std::string sanitize(std::string_view text) {
  // Printable ASCII, the common case of log lines, is kept as it is.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Going on one byte at a time finds the next valid character soonest. A cut "\xE2\x82" gives
    // two replacements, as its second byte is not valid alone either.
    if (n <= 0 || cp < 0) {  // not valid UTF-8: one byte becomes one replacement character
      out += kReplacement;
      ++p;
      --left;
      continue;
    }
    if (cp == '\n') {
      out += '\n';
    } else if (cp == '\t') {
      // A fixed four blanks, not a move to the next tab stop.
      out += "    ";
    } else if (cp == '\r') {
      // dropped
    } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) {
      // Works on code points, not bytes: U+009B is the two bytes C2 9B but leaves one replacement,
      // and continuation bytes of ordinary letters are not mistaken for C1 controls.
      out += kReplacement;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

std::string sanitizeLine(std::string_view text) {
  // The carriage returns are already gone when line feeds are replaced, so "a\r\nb" becomes "a b"
  // with a single blank.
  std::string out = sanitize(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// Micro- and milliseconds are cut, not rounded, so 999999 ns stays "999µs" and never shows as
// "1000µs". Seconds are rounded to one decimal: 1.96 s gives "2.0s". Anything positive below 1 µs
// shows as "0µs".
std::string formatDuration(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  if (ns <= 0) return "-";
  if (ns < 1'000'000) return fmt::format("{}µs", ns / 1'000);
  if (ns < 1'000'000'000) return fmt::format("{}ms", ns / 1'000'000);
  return fmt::format("{:.1f}s", static_cast<double>(ns) / 1e9);
}

std::string clockText(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  // Without this step, 12:00:05.7 could show as 12:00:06.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;  // to_time_t may round up
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string lowerText(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return out;
  }
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || cp < 0) {  // a stray byte stays as it is
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    // The lower-case form can differ in length from the source: the Kelvin sign takes three bytes
    // and its "k" one. So m bytes are written while the input advances by n.
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

// Row 0 is the newest, and follow means the cursor sticks to it. Home turns follow on, as does an
// upward key when already following or on row 0; a downward key while following only turns it off
// and leaves the cursor in place.
NavResult navigateTop(const std::string& key, int selected, bool follow, int n, int page) {
  int candidate;
  if (key == "home" || key == "g") {
    return {0, true, true};
  } else if (key == "end" || key == "G") {
    candidate = n - 1;
  } else if (key == "up" || key == "k") {
    // Tested before the move, so stepping from row 1 to row 0 leaves follow off and one more "up"
    // turns it on.
    if (follow || selected == 0) return {0, true, true};
    candidate = selected - 1;
  } else if (key == "pgup") {
    if (follow || selected == 0) return {0, true, true};
    candidate = selected - page;
  } else if (key == "down" || key == "j") {
    if (follow) return {selected, false, true};
    candidate = selected + 1;
  } else if (key == "pgdown") {
    if (follow) return {selected, false, true};
    candidate = selected + page;
  } else {
    return {selected, follow, false};
  }
  // The lower limit has to come last: on an empty list n - 1 is -1, and the outer max turns that
  // into 0.
  candidate = std::max(std::min(candidate, n - 1), 0);
  return {candidate, false, true};
}

NavResult navigateBottom(const std::string& key, int selected, bool follow, int n, int page) {
  static const std::map<std::string, std::string, std::less<>> kMirror = {
      {"up", "down"},     {"down", "up"},     {"k", "j"},       {"j", "k"},   {"pgup", "pgdown"},
      {"pgdown", "pgup"}, {"home", "end"},    {"end", "home"},  {"g", "G"},   {"G", "g"},
  };
  auto it = kMirror.find(key);
  if (it == kMirror.end()) return {selected, follow, false};
  // Solves the key on the list turned upside down and turns the result back. "pgup" from row 4 of
  // 10 with page 3 becomes "pgdown" from row 5, which gives 8, and 9 - 8 is row 1.
  NavResult r = navigateTop(it->second, n - 1 - selected, follow, n, page);
  // On an empty list the index turned back is -1, so it is raised to 0.
  return {std::max(n - 1 - r.selected, 0), r.follow, r.handled};
}

}  // namespace kivo::tui
