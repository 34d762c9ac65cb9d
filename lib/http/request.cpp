/*
 * Holds the pieces that HTTP clients, servers and handlers share: writing and filtering header
 * fields, building requests and in-memory bodies, and giving ready-made answers such as errors and
 * redirects. Optional abilities of a response writer are found by walking its chain of wrappers,
 * where the NotSupported error means "ask the next one". The answer helpers set their fields
 * before WriteHeader and write the body last, an order that must be kept. Apart from a per-thread
 * date cache, the functions share no changing state.
 */
#include <algorithm>

#include "lib/text/html.hpp"
#include <cctype>
#include <cstring>
#include <ctime>
#include <vector>
#include <mutex>

#include "lib/http/http.hpp"
#include "lib/http/wire.hpp"

#include <array>

namespace kivo::http {

namespace detail {

// Every field of every message passes here: a table, not a search of the separators.
constexpr std::array<bool, 256> kTokenByte = [] {
  // The bytes left false are controls, space, DEL and everything from 0x80 up, besides the
  // separators.
  std::array<bool, 256> t{};
  constexpr std::string_view separators = "()<>@,;:\\\"/[]?={}";
  for (int c = 0x21; c < 0x7f; ++c) t[c] = separators.find(static_cast<char>(c)) == std::string_view::npos;
  return t;
}();

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  // A name that is not a token is dropped rather than sent broken.
  if (name.empty()) return;
  for (unsigned char c : name)
    if (!kTokenByte[c]) return;
  out.append(name);
  out.append(": ");
  // Two scans for one byte each: find_first_of looks each byte of the value up in the set.
  if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos) {
    out.append(value);
  } else {
    // Each CR or LF becomes a space, so a value cannot end its line and begin another field:
    // "a\r\nB: c" is sent as "a  B: c". Only bytes from start on are touched, which keeps the line
    // ends of earlier fields.
    std::size_t start = out.size();
    out.append(value);
    for (std::size_t i = start; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n");
}

void AppendFields(std::string& out, const Header& h) {
  for (const auto& [k, v] : h) AppendField(out, k, v);
}

// Formats at most once per second and thread. The view points into this thread's buffer, which a
// later call rewrites, so copy the text if it must last or go to another thread.
std::string_view HttpDate() {
  thread_local std::time_t cached_at = 0;
  thread_local char buf[64];
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_at = now;
  }
  return buf;
}

namespace {

// Setting bit 0x20 folds letters, 'T' to 't'. The dash must match exactly, because CR (0x0D) with
// that bit set is also '-' (0x2D).
bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && (b[i] == '-' || (a[i] | 0x20) != (b[i] | 0x20))) return false;  // b: letters and '-'
  return true;
}

// The hop-by-hop fields, in any letter case.
bool isHopHeader(std::string_view name) {
  // The length rules out most names before any comparison. A name added here must go under its
  // exact length or it will never match.
  switch (name.size()) {
    case 2: return sameFold(name, "Te");
    case 7: return sameFold(name, "Trailer") || sameFold(name, "Upgrade");
    case 10: return sameFold(name, "Connection") || sameFold(name, "Keep-Alive");
    case 16: return sameFold(name, "Proxy-Connection");
    case 17: return sameFold(name, "Transfer-Encoding");
    case 18: return sameFold(name, "Proxy-Authenticate");
    case 19: return sameFold(name, "Proxy-Authorization");
    default: return false;
  }
}

}  // namespace

void RemoveHopHeaders(Header& h) {
  // Fields named in Connection are hop-by-hop too (every message passes here: one walk over the
  // fields when Connection names nothing more).
  std::vector<std::string> named;
  for (const auto& [k, v] : h) {
    if (k != "Connection") continue;
    std::string_view s = v;
    while (!s.empty()) {
      auto comma = s.find(',');
      std::string_view f = s.substr(0, comma);
      while (!f.empty() && (f.front() == ' ' || f.front() == '\t')) f.remove_prefix(1);
      while (!f.empty() && (f.back() == ' ' || f.back() == '\t')) f.remove_suffix(1);
      // Built-in hop names are left to the final sweep: "keep-alive, X-Secret" stores only
      // X-Secret. Empty items, as in "a,,b", are skipped.
      if (!f.empty() && !isHopHeader(f)) named.emplace_back(f);
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  }
  for (const auto& f : named) h.Del(f);
  // Connection itself goes here, after its list has been read and applied.
  std::erase_if(h.MutableFields(), [](const Header::Field& f) { return isHopHeader(f.first); });
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  // Unsigned, so that bytes from 0x80 up compare as large values and not as negative ones. Letter
  // case is left alone: "get" is valid and differs from "GET".
  for (unsigned char c : m) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace detail

namespace {

class StringBodyImpl final : public Body {
 public:
  explicit StringBodyImpl(std::string s) : data_(std::move(s)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // pos_ never passes the size, so the subtraction cannot wrap. At the end n is 0, which ReadAll
    // takes as the end of the body.
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Removes "." and ".." segments, keeping a trailing slash.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  bool trailing = p.back() == '/';
  std::string out = CleanPath(p);
  if (trailing && out != "/") out += '/';
  // A path ending in a dot segment names a directory, so "/a/b/.." becomes "/a/". The root already
  // ends in a slash and gets no second one.
  if (!trailing && (p.ends_with("/.") || p.ends_with("/..")) && out != "/") out += '/';
  return out;
}


}  // namespace

std::shared_ptr<Body> StringBody(std::string data) { return std::make_shared<StringBodyImpl>(std::move(data)); }

Result<std::string> ReadAll(Body& body, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Checked before the append, so the result never exceeds the limit and a body of exactly that
    // size passes. With limit 10 and 8 bytes held, a read of 3 fails, and the part already read is
    // dropped.
    if (out.size() + *n > limit) return Fail(MakeError(ErrorKind::BodyTooLarge, "http: body too large"));
    out.append(buf, *n);
  }
}

// A missing name and an empty value both give an empty view. The view points into the request's
// own storage and must not outlive it.
std::string_view Request::PathValue(std::string_view name) const {
  auto it = path_values_.find(name);
  return it == path_values_.end() ? std::string_view() : std::string_view(it->second);
}

Result<std::unique_ptr<Request>> NewRequest(std::string_view method, std::string_view url, std::shared_ptr<Body> body) {
  if (method.empty()) method = "GET";
  if (!detail::ValidMethod(method)) return Failf("net/http: invalid method \"{}\"", method);
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  auto r = std::make_unique<Request>();
  r->method.assign(method);
  r->url = std::move(*u);
  // Read from r->url, as u has just been moved from.
  r->host = r->url.host;
  if (body) {
    // -1 means the length is unknown; a caller who knows the size can set it afterwards.
    r->content_length = -1;
    r->body = std::move(body);
  } else {
    r->content_length = 0;
  }
  return r;
}

// These defaults let a writer implement only what it can do. The free functions below rely on this
// exact error kind to move on to the wrapped writer.
Status ResponseWriter::Flush() { return Fail(MakeError(ErrorKind::NotSupported, "feature not supported")); }
Result<Hijacked> ResponseWriter::Hijack() {
  return Fail(MakeError(ErrorKind::NotSupported, "feature not supported"));
}

Status ResponseWriter::SetWriteDeadline(Clock::time_point) {
  return Fail(MakeError(ErrorKind::NotSupported, "feature not supported"));
}

bool CanFlush(ResponseWriter& w) {
  for (ResponseWriter* p = &w; p != nullptr; p = p->Unwrap()) {
    if (p->CanFlush()) return true;
  }
  return false;
}

Status SetWriteDeadline(ResponseWriter& w, Clock::time_point t) {
  // The outermost writer is asked first. Success or a real failure ends the walk; only
  // NotSupported goes one layer inward, so a wrapper that handles the call hides those beneath it.
  for (ResponseWriter* p = &w; p != nullptr; p = p->Unwrap()) {
    auto st = p->SetWriteDeadline(t);
    if (st || !IsKind(st.error(), ErrorKind::NotSupported)) return st;
  }
  return Fail(MakeError(ErrorKind::NotSupported, "feature not supported"));
}

Status Flush(ResponseWriter& w) {
  for (ResponseWriter* p = &w; p != nullptr; p = p->Unwrap()) {
    auto st = p->Flush();
    if (st || !IsKind(st.error(), ErrorKind::NotSupported)) return st;
  }
  return Fail(MakeError(ErrorKind::NotSupported, "feature not supported"));
}

Result<Hijacked> Hijack(ResponseWriter& w) {
  for (ResponseWriter* p = &w; p != nullptr; p = p->Unwrap()) {
    auto r = p->Hijack();
    if (r || !IsKind(r.error(), ErrorKind::NotSupported)) return r;
  }
  return Fail(MakeError(ErrorKind::NotSupported, "feature not supported"));
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  auto& h = w.Header();
  // A length set earlier for another body would not fit this text, so it goes before the head is
  // written.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { PlainError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view target, int status) {
  std::string url(target);
  auto parsed = ParseURL(target);
  // Only targets with neither scheme nor host are resolved here; others keep their path as given.
  if (parsed && parsed->scheme.empty() && parsed->host.empty()) {
    // Make the path absolute against the request's directory, then clean it.
    std::string old = r.url.path.empty() ? "/" : r.url.path;
    std::string query;
    // The query is set aside so that dots and slashes in it are not cleaned as path segments.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    if (url.empty() || url[0] != '/') {
      auto slash = old.rfind('/');
      // For a request to "/a/b" and target "c?x=1", the last slash is at 2, so "/a/" + "c" gives
      // "/a/c" and the query is put back after cleaning.
      url = old.substr(0, slash + 1) + url;
    }
    url = cleanPath(url) + query;
  }
  // Escape bytes that may not appear in a header value.
  std::string esc;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : url) {
    // Byte 0xC3 becomes "%C3". '%' itself passes, so escapes already in the target are not escaped
    // twice.
    if (c >= 0x80 || c <= ' ' || c == 0x7f) {
      esc += '%';
      esc += hex[c >> 4];
      esc += hex[c & 15];
    } else {
      esc += static_cast<char>(c);
    }
  }
  auto& h = w.Header();
  // Taken before the type is set below. A handler that chose its own type gets no HTML body from
  // here, and HEAD gets the type alone.
  bool had_ct = h.Has("Content-Type");
  h.Set("Location", esc);
  if (!had_ct && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!had_ct && r.method == "GET") {
    // Quotes and '&' pass the percent escaping above, so the link needs HTML escaping as well.
    std::string body = fmt::format("<a href=\"{}\">{}</a>.\n\n", text::HTMLEscape(esc), StatusText(status));
    (void)w.Write(body);
  }
}

std::optional<BasicCredentials> BasicAuth(const Request& r) {
  std::string_view auth = r.header.Get("Authorization");
  constexpr std::string_view prefix = "Basic ";
  if (auth.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(auth[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return std::nullopt;
  std::string_view b64 = auth.substr(prefix.size());
  // Standard alphabet with padding; anything else is malformed.
  if (b64.size() % 4 != 0) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < b64.size(); ++i) {
    char c = b64[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=' && i + 2 >= b64.size()) {
      // '=' is accepted only in the last two places, and the check below refuses data after it.
      ++pad;
      continue;
    } else {
      return std::nullopt;
    }
    if (pad) return std::nullopt;  // data after padding
    // Six bits come in per character and a byte goes out once eight are held. For "YT", 24 and 19
    // make 1555 with 12 bits; shifted right by 4 this is 97, 'a', and 4 bits remain. Older bits
    // shift out of the unsigned value harmlessly.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The first colon splits, so a password may contain more: "u:a:b" gives "u" and "a:b". Either
  // part may be empty, but text without a colon is refused.
  auto colon = out.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{out.substr(0, colon), out.substr(colon + 1)};
}

std::string RemoteIP(std::string_view remote_addr) {
  std::string host, port;
  SplitHostPort(remote_addr, host, port);
  return host;
}

}  // namespace kivo::http
