/*
 * Decides whether an announced version is newer than the running one. AvailableUpdate parses both
 * texts into SemVer values, compares them by precedence and hands back their normalised forms.
 * Parse does all the validation, and the comparison relies on it: numeric pre-release identifiers
 * arrive without leading zeros. The functions keep no state between calls.
 */
#include "pkg/client/update.hpp"

#include <charconv>

#include <fmt/format.h>

namespace kivo::client {

namespace {

// False for empty text, which is how Parse refuses "1..2" and an empty version.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Error invalid(std::string_view text) { return Error(fmt::format("Invalid Semantic Version: {:?}", text)); }

// Gives at least one piece and keeps empty ones: "a..b" becomes "a", "", "b". The pieces are views
// into the input, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

int compareIdent(const std::string& a, const std::string& b) {
  bool an = allDigits(a), bn = allDigits(b);
  if (an && bn) {
    // With no leading zeros the longer number is the larger, so "2" sorts before "10" and numbers
    // of any length compare without overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers sort first
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Result<SemVer> SemVer::Parse(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  SemVer v;
  // Metadata is cut off first because it may contain a dash, which would otherwise be taken for
  // the start of a pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    std::string_view meta = s.substr(plus + 1);
    for (auto id : split(meta, '.')) {
      if (!identChars(id)) return tl::unexpected(invalid(text));
    }
    v.metadata = std::string(meta);
    s = s.substr(0, plus);
  }
  // Only the first dash splits, so "nightly-20250101" stays one identifier.
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    std::string_view pre = s.substr(dash + 1);
    for (auto id : split(pre, '.')) {
      if (!identChars(id)) return tl::unexpected(invalid(text));
      if (allDigits(id) && id.size() > 1 && id.front() == '0') return tl::unexpected(invalid(text));
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto parts = split(s, '.');
  if (parts.size() > 3) return tl::unexpected(invalid(text));
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (!allDigits(p)) return tl::unexpected(invalid(text));
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), *fields[i]);
    // Catches numbers too large for 64 bits, which pass the digit check.
    if (ec != std::errc() || end != p.data() + p.size()) return tl::unexpected(invalid(text));
  }
  return v;
}

std::string SemVer::String() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += fmt::format("-{}", fmt::join(pre, "."));
  if (!metadata.empty()) {
    out += '+';
    out += metadata;
  }
  return out;
}

int Compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal numbers, the side without a pre-release is the newer one.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (int c = compareIdent(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: "alpha" sorts before
  // "alpha.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

Result<std::optional<Update>> AvailableUpdate(std::string_view current, std::string_view latest) {
  auto cur = SemVer::Parse(current);
  if (!cur) return tl::unexpected(cur.error());
  auto lat = SemVer::Parse(latest);
  if (!lat) return tl::unexpected(lat.error());
  // Covers older versions and equal ones, including those that differ only in metadata.
  if (Compare(*lat, *cur) <= 0) return std::optional<Update>();
  return std::optional<Update>(Update{cur->String(), lat->String()});
}

}  // namespace kivo::client
