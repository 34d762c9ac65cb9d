#include "pkg/urlext/urlext.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace kivo::urlext {
namespace {

// A decimal integer with an optional sign, as a whole.
bool ParseInt(std::string_view s, int64_t& out) {
  // from_chars takes a minus but no plus, so the plus is dropped here; "+-5" is refused instead of
  // being read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

Result<http::URL> ParseHttpAddr(std::string_view addr) {
  int64_t port = 0;
  if (ParseInt(addr, port)) return http::ParseURL(fmt::format("http://127.0.0.1:{}", port));
  std::string text(addr);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = http::ParseURL(text);
  if (!parsed) return parsed;
  http::URL u = std::move(*parsed);
  if (u.scheme == "unix") {
    if (!u.host.empty() || u.path.empty()) {
      return Fail("unix socket path must be absolute, e.g. unix:///var/run/app.sock");
    }
    u.raw_query.clear();
    u.fragment.clear();
    return u;
  }
  if (u.scheme != "http" && u.scheme != "https") u.scheme = "http";
  u.path.clear();
  u.raw_path.clear();
  u.raw_query.clear();
  u.fragment.clear();
  return u;
}

}  // namespace kivo::urlext
