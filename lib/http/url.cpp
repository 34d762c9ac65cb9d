/*
 * Converts between URL text and its decoded parts. A parse cuts the text at its delimiters first
 * and percent-decodes the path and fragment afterwards, so an escaped delimiter never splits
 * anything. The path is held twice: decoded in path, and in raw_path when the default escaping
 * would not give back the received spelling. Printing goes through EscapedPath, which chooses
 * between the two, and JoinURLPath joins those escaped forms when either side has a raw_path.
 * Failures come back as error results that quote the offending text.
 */
#include "lib/http/url.hpp"

#include <array>
#include <cctype>
#include <vector>

namespace kivo::http {
namespace {

// Gives -1 for a byte that is not a hex digit, so a caller must test the sign before combining two
// digits.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Byte classes for escaping: 1 unreserved (RFC 3986), 2 kept unescaped in a path (pchar minus
// '%'), a table rather than isalnum (a locale look-up per byte).
constexpr std::array<unsigned char, 256> kEscapeClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~') t[c] = 1 | 2;
  }
  // These get the path bit alone, so a query escapes them. '/' is among them, which keeps
  // separators in a path, while '%', '?' and '#' are absent and are escaped in both modes.
  for (unsigned char c : std::string_view("$&+,/:;=@!'()*")) t[c] |= 2;
  return t;
}();

std::string escape(std::string_view s, bool path) {
  static const char* hex = "0123456789ABCDEF";
  const unsigned char keep = path ? 2 : 1;
  std::size_t clean = 0;
  while (clean < s.size() && (kEscapeClass[static_cast<unsigned char>(s[clean])] & keep)) ++clean;
  if (clean == s.size()) return std::string(s);  // the common case: nothing to escape
  std::string out;
  // An escape adds two bytes, so the spare 16 hold eight of them before the string has to grow.
  out.reserve(s.size() + 16);
  out.append(s.substr(0, clean));
  for (unsigned char c : s.substr(clean)) {
    if (kEscapeClass[c] & keep) {
      out.push_back(static_cast<char>(c));
    } else if (!path && c == ' ') {
      // Form encoding only. A literal '+' lacks the query bit and becomes %2B, so it stays
      // distinct from a space.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Keeps raw only when escaping the decoded path gives something else. "/a%20b" round-trips and
// leaves raw_path empty; "/a%2Fb" decodes to "/a/b", which escapes to "/a/b", so the received form
// is kept. A bad escape fails before u is changed.
Status setPath(URL& u, std::string_view raw) {
  auto dec = PathUnescape(raw);
  if (!dec) return Fail(dec.error());
  u.path = std::move(*dec);
  u.raw_path = PathEscape(u.path) == raw ? std::string() : std::string(raw);
  return Ok();
}

}  // namespace

std::string PathEscape(std::string_view decoded) { return escape(decoded, true); }
std::string QueryEscape(std::string_view s) { return escape(s, false); }

// Decodes %XX alone; a '+' stays a '+', unlike in form decoding.
Result<std::string> PathUnescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2 and fails at i = 0, while "%41" has size 3 and
    // passes.
    if (i + 2 >= raw.size()) return Failf("invalid URL escape \"{}\"", raw.substr(i));
    int h = unhex(raw[i + 1]), l = unhex(raw[i + 2]);
    if (h < 0 || l < 0) return Failf("invalid URL escape \"{}\"", raw.substr(i, 3));
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    // For "[::1]:8080" the bracket is at 4, so three characters from index 1 give "::1". Without a
    // closing bracket the rest of the host is taken.
    auto end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? h.npos : end - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  auto bracket = h.rfind(']');
  auto colon = h.rfind(':');
  // A last colon before the bracket belongs to the IPv6 address, so "[::1]" has no port.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return {};
  return std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty()) {
    // raw_path counts only while it still decodes to path. After a caller changes path alone, the
    // stale raw_path is ignored and path is escaped afresh.
    auto dec = PathUnescape(raw_path);
    if (dec && *dec == path) return raw_path;
  }
  return PathEscape(path);
}

std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out.push_back('/');
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!scheme.empty() || !host.empty()) {
    // The slashes are dropped only for a unix URL with a relative path and neither host nor
    // userinfo, which prints as "unix:app.sock".
    if (!host.empty() || !userinfo.empty() || scheme != "unix" || path.empty() || path[0] == '/') out += "//";
    if (!userinfo.empty()) {
      out += userinfo;
      out += '@';
    }
    out += host;
  }
  std::string p = EscapedPath();
  // Without this slash a relative path would run into the host and be read back as part of it.
  if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
  out += p;
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escape(fragment, true);
  }
  return out;
}

Result<URL> ParseURL(std::string_view s) {
  URL u;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return Failf("parse \"{}\": net/url: invalid control character in URL", s);
  // The fragment goes first, since a '?' after '#' belongs to the fragment and does not start a
  // query.
  if (auto hash = s.find('#'); hash != s.npos) {
    auto f = PathUnescape(s.substr(hash + 1));
    if (!f) return Failf("parse \"{}\": {}", s, f.error().text());
    u.fragment = *f;
    s = s.substr(0, hash);
  }
  // scheme
  std::size_t i = 0;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  if (i > 0 && i < s.size() && s[i] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    u.scheme.assign(s.substr(0, i));
    for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s.remove_prefix(i + 1);
  } else if (i == 0 && !s.empty() && s[0] == ':') {
    return Failf("parse \"{}\": missing protocol scheme", s);
  }
  if (auto q = s.find('?'); q != s.npos) {
    u.raw_query.assign(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    auto slash = s.find('/');
    std::string_view authority = s.substr(0, slash);
    s = slash == s.npos ? std::string_view() : s.substr(slash);
    if (auto at = authority.rfind('@'); at != authority.npos) {
      u.userinfo.assign(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    for (unsigned char c : authority)
      if (c == ' ' || c == '%') return Failf("parse \"{}\": invalid character in host name", authority);
    u.host.assign(authority);
    // Port() reads u.host, which therefore has to be set first. An empty port, as in "h:", passes
    // the digit check.
    auto port = u.Port();
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return Failf("parse \"{}\": invalid port \":{}\" after host", authority, port);
  }
  if (auto st = setPath(u, s); !st) return Fail(st.error().wrap(fmt::format("parse \"{}\"", s)));
  return u;
}

// The order of the cases matters: the empty check guards the reads of target[0], and a CONNECT
// target that starts with '/' falls through to origin form.
Result<URL> ParseRequestTarget(std::string_view target, std::string_view method) {
  if (target.empty()) return Fail("empty request target");
  if (method == "CONNECT" && target[0] != '/') {
    // Authority form, for CONNECT alone.
    URL u;
    u.host.assign(target);
    return u;
  }
  if (target == "*") {
    URL u;
    u.path = "*";
    return u;
  }
  if (target[0] == '/') {
    // Origin form: a path and a query, never an authority. "//etc/x" is the path "//etc/x";
    // reading "etc" as a host would hand the rest to the application as "/x".
    URL u;
    std::string_view s = target;
    for (unsigned char c : s)
      if (c < 0x20 || c == 0x7f) return Failf("invalid request target \"{}\"", target);
    if (auto hash = s.find('#'); hash != s.npos) {
      auto f = PathUnescape(s.substr(hash + 1));
      if (!f) return Failf("invalid request target \"{}\": {}", target, f.error().text());
      u.fragment = *f;
      s = s.substr(0, hash);
    }
    if (auto q = s.find('?'); q != s.npos) {
      u.raw_query.assign(s.substr(q + 1));
      s = s.substr(0, q);
    }
    if (auto st = setPath(u, s); !st) return Fail(st.error().wrap(fmt::format("invalid request target \"{}\"", target)));
    return u;
  }
  // Absolute form: a scheme and an authority.
  auto u = ParseURL(target);
  // ParseURL accepts more than a request target may be. "example.com:443" parses as scheme
  // "example.com" with path "443", and the empty host is what rejects it here.
  if (!u || u->scheme.empty() || u->host.empty())
    return Failf("invalid request target \"{}\"", target);
  return u;
}

std::string SingleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  std::string out(a);
  if (aslash && bslash) {
    out.append(b.substr(1));
  } else if (!aslash && !bslash) {
    out += '/';
    out.append(b);
  } else {
    out.append(b);
  }
  return out;
}

std::string JoinQuery(std::string_view t, std::string_view r) {
  if (t.empty() || r.empty()) return std::string(t) + std::string(r);
  return std::string(t) + "&" + std::string(r);
}

// Sets only path and raw_path of out; the query is left to JoinQuery. With "/base" and "/a%2Fb",
// raw_path becomes "/base/a%2Fb" and path "/base/a/b", so the escaped slash survives forwarding.
void JoinURLPath(const URL& target, const URL& req, URL& out) {
  if (target.raw_path.empty() && req.raw_path.empty()) {
    out.path = SingleJoiningSlash(target.path, req.path);
    out.raw_path.clear();
    return;
  }
  std::string joined = SingleJoiningSlash(target.EscapedPath(), req.EscapedPath());
  auto dec = PathUnescape(joined);
  out.path = dec ? *dec : joined;
  out.raw_path = joined;
}

std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes p.size() so that the last segment is handled too; i then becomes size + 1
  // and ends the loop. An empty p yields one empty segment and the result "/".
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // At the root there is nothing to pop, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

}  // namespace kivo::http
