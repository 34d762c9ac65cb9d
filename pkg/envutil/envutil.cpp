/*
 * Reads environment variables and turns their text into typed values. The OrDef readers go through
 * Lookup, which keeps an unset variable apart from an empty one, and then pass the text to a
 * parser or trim it. Text that does not parse gives the default for integers and durations, but
 * false for booleans. Nothing is cached, so a later call sees a changed environment.
 */
#include "pkg/envutil/envutil.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>

#include "lib/text/duration.hpp"
#include "lib/text/quote.hpp"

namespace kivo::envutil {
namespace {

// The view points into the environment's own storage and can go stale once the variable is set
// again or unset, so the readers parse or copy it before they return.
std::optional<std::string_view> Lookup(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// Takes decoded code points, not bytes: 0xA0 as a lone byte may be the tail of an unrelated UTF-8
// character.
bool IsSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims Unicode white space from both ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    size_t n = text::DecodeRune(s, 0, cp);
    if (!IsSpace(cp) || (n == 1 && cp == 0xFFFD)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    // `start` has stepped back over at most three continuation bytes, so a trailing C2 A0 is
    // decoded as one two-byte space.
    char32_t cp;
    size_t n = text::DecodeRune(s, start, cp);
    if (start + n != s.size()) break;  // the tail is not one valid code point
    if (!IsSpace(cp) || (n == 1 && cp == 0xFFFD)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

bool ParseInt(std::string_view s, int64_t& out) {
  // std::from_chars accepts '-' but not '+', so the plus is removed here; without the second check
  // "+-1" would then parse as -1.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // "42a" stops at the 'a' without an error code, so the end pointer has to be checked too. `out`
  // is written only on success.
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  out = v;
  return true;
}

std::string StringOrDef(const std::string& name, std::string_view def) {
  auto v = Lookup(name);
  return std::string(v ? *v : def);
}

bool BoolOrDef(const std::string& name, bool def) {
  auto v = Lookup(name);
  if (!v) return def;
  bool b = false;
  return ParseBool(*v, b) && b;
}

int64_t IntOrDef(const std::string& name, int64_t def) {
  auto v = Lookup(name);
  int64_t n = 0;
  if (!v || !ParseInt(*v, n)) return def;
  return n;
}

std::chrono::nanoseconds DurationOrDef(const std::string& name, std::chrono::nanoseconds def) {
  auto v = Lookup(name);
  if (!v) return def;
  auto d = text::ParseDuration(*v);
  return d ? *d : def;
}

std::vector<std::string> StringSliceOrDef(const std::string& name, const std::vector<std::string>& def) {
  auto v = Lookup(name);
  if (!v) return def;
  std::vector<std::string> out;
  std::string_view rest = *v;
  for (;;) {
    size_t comma = rest.find(',');
    // Without a further comma substr(0, npos) takes the whole rest. For "a," the rest is empty on
    // the second pass, which yields the empty last part.
    out.emplace_back(Trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string VarName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = text::DecodeRune(s, i, cp);
    if ((cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) {
      out += static_cast<char>(cp);
    } else if (cp >= 'a' && cp <= 'z') {
      out += static_cast<char>(cp - 'a' + 'A');
    } else {
      out += '_';
    }
    i += n;
  }
  return out;
}

}  // namespace kivo::envutil
