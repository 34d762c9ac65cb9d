/*
 * Answers requests for files and directories beneath a RootDir with redirects, index pages,
 * listings, conditional answers and byte ranges. FileServer and ServeFile clean the name and pass
 * it to serveFile, which opens the target and hands the open descriptor with its FileInfo to
 * ServeContent, so type, size and bytes belong to one file even if the name changes meanwhile. The
 * entity tag has to be in the response headers before ServeContent runs, because the precondition
 * checks read it from there. Headers are settled before WriteHeader, and body bytes follow it.
 */
#include "lib/webdav/serve.hpp"

#include "lib/text/html.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "lib/http/url.hpp"

namespace kivo::webdav {
namespace {

// Searched before the system table, so these types win over /etc/mime.types. Keys are lower case
// with the dot, because TypeByExtension lowers the extension before comparing.
constexpr std::pair<std::string_view, std::string_view> kBuiltinTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 0x7f can be; hence the
  // cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The system's extension table, read once; text types get a charset as the built-in ones have.
const std::map<std::string, std::string>& systemTypes() {
  // A static local is initialised once even when several threads arrive together, and is only read
  // afterwards. Without the file the table stays empty.
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      // A line is a type followed by any number of extensions. emplace keeps an existing entry, so
      // the first line to name an extension wins.
      std::string type, ext;
      if (!(ls >> type)) continue;
      if (type.starts_with("text/")) type += "; charset=utf-8";
      while (ls >> ext) t.emplace("." + lower(ext), type);
    }
    return t;
  }();
  return table;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses the three date forms HTTP allows; -1 when none fits.
std::time_t parseHTTPTime(std::string_view v) {
  // strptime needs a terminated string, which a view does not promise.
  std::string s(trimSpace(v));
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each form, since a failed attempt may have filled some fields.
    std::tm tm{};
    const char* end = strptime(s.c_str(), fmt, &tm);
    // The form must use up the whole string, so trailing text is refused. timegm reads the fields
    // as UTC, where mktime would apply the local zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return -1;
}

// None means the header is absent or does not apply, which lets a weaker header decide. True lets
// the request go on; False means the condition failed.
enum class Cond { None, True, False };

// One entity tag from the front of `s` ("W/\"x\"" or "\"x\""); empty when malformed.
std::string_view scanETag(std::string_view s, std::string_view& rest) {
  s = trimSpace(s);
  std::size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // The shortest tag is two quotes. `start` is 2 only when the prefix is there, so the subtraction
  // cannot wrap.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    // Spaces and control characters are refused; bytes from 0x80 up are accepted.
    if (c != 0x21 && (c < 0x23 || c == 0x7f)) return {};
  }
  return {};
}

// A weak tag matches nothing here, not even itself, because it does not promise identical bytes.
bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
// Drops the weak mark on both sides, so W/"x" equals "x".
bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// `star_result` is the answer on a match, and its opposite is the answer when nothing matches:
// If-Match passes true, If-None-Match false. With If-None-Match holding "a", "b" and the current
// tag "b", the first tag fails, the comma is skipped, the second matches and the result is False.
Cond checkList(std::string_view list, std::string_view etag, bool strong, bool star_result) {
  list = trimSpace(list);
  if (list.empty()) return Cond::None;
  for (;;) {
    list = trimSpace(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    // The star matches whatever the tag is, even when the response has none.
    if (list[0] == '*') return star_result ? Cond::True : Cond::False;
    std::string_view rest;
    std::string_view tag = scanETag(list, rest);
    // A malformed tag ends the scan. Tags before it have been compared already; those after it are
    // ignored.
    if (tag.empty()) break;
    if (strong ? etagStrongMatch(tag, etag) : etagWeakMatch(tag, etag)) return star_result ? Cond::True : Cond::False;
    list = rest;
  }
  return star_result ? Cond::False : Cond::True;
}

Cond checkIfMatch(http::ResponseWriter& w, http::Request& r) {
  auto im = r.header.Get("If-Match");
  if (im.empty()) return Cond::None;
  return checkList(im, w.Header().Get("Etag"), true, true);
}

Cond checkIfNoneMatch(http::ResponseWriter& w, http::Request& r) {
  auto inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  return checkList(inm, w.Header().Get("Etag"), false, false);
}

Cond checkIfUnmodifiedSince(http::Request& r, std::time_t mod) {
  auto v = r.header.Get("If-Unmodified-Since");
  // A time of zero or below counts as unknown, so the header is ignored, as it is when its date
  // cannot be parsed.
  if (v.empty() || mod <= 0) return Cond::None;
  std::time_t t = parseHTTPTime(v);
  if (t < 0) return Cond::None;
  return mod <= t ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(http::Request& r, std::time_t mod) {
  // For other methods the header has no effect, so a write is never answered with 304 because of
  // it.
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  auto v = r.header.Get("If-Modified-Since");
  if (v.empty() || mod <= 0) return Cond::None;
  std::time_t t = parseHTTPTime(v);
  if (t < 0) return Cond::None;
  return mod <= t ? Cond::False : Cond::True;
}

Cond checkIfRange(http::ResponseWriter& w, http::Request& r, std::time_t mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  auto ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::None;
  std::string_view rest;
  std::string_view tag = scanETag(ir, rest);
  // Strong comparison, since the client will join the range to bytes it already holds.
  if (!tag.empty()) return etagStrongMatch(tag, w.Header().Get("Etag")) ? Cond::True : Cond::False;
  if (mod <= 0) return Cond::False;
  std::time_t t = parseHTTPTime(ir);
  // The date must be equal, not merely no older: any other time means a different version of the
  // file.
  return t >= 0 && t == mod ? Cond::True : Cond::False;
}

void writeNotModified(http::ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // The tag is enough for a cache to identify its copy, so the date stays only when there is no
  // tag.
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Handles the conditional headers; true when the answer has been written. `range` is the Range
// header still in force.
bool checkPreconditions(http::ResponseWriter& w, http::Request& r, std::time_t mod, std::string& range) {
  // Order matters: If-Unmodified-Since counts only without If-Match, and below If-Modified-Since
  // counts only without If-None-Match. Tags are finer than dates, which have whole seconds.
  Cond ch = checkIfMatch(w, r);
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(r, mod);
  if (ch == Cond::False) {
    w.WriteHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::False:
      // A reader already holds the current version and gets 304; for other methods the same match
      // means the condition failed, hence 412.
      if (r.method == "GET" || r.method == "HEAD") {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::None:
      if (checkIfModifiedSince(r, mod) == Cond::False) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  range = std::string(r.header.Get("Range"));
  // A failed If-Range is no error: the range is dropped and the client gets the whole file.
  // Without If-Range the range stands.
  if (!range.empty() && checkIfRange(w, r, mod) == Cond::False) range.clear();
  return false;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // The end is inclusive: start 0 and length 500 of 1234 give "bytes 0-499/1234".
  std::string contentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be digits. from_chars reports overflow through `ec`, and it accepts a
  // minus sign, which the last test refuses.
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

// Parses a Range header against a size. Errors: "invalid range" or "invalid range: failed to overlap".
Result<std::vector<ByteRange>> parseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> out;
  // No header gives an empty list, which ServeContent takes as the whole file.
  if (s.empty()) return out;
  constexpr std::string_view b = "bytes=";
  if (!s.starts_with(b)) return Fail("invalid range");
  bool no_overlap = false;
  std::string_view rest = s.substr(b.size());
  while (true) {
    auto comma = rest.find(',');
    std::string_view ra = trimSpace(rest.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return Fail("invalid range");
      std::string_view st = trimSpace(ra.substr(0, dash)), en = trimSpace(ra.substr(dash + 1));
      ByteRange r;
      // No start means the last n bytes. Of 1234 bytes, "-500" gives start 734 and length 500;
      // "-2000" is cut to the size and gives all of them.
      if (st.empty()) {
        int64_t n;
        if (en.empty() || !parseInt(en, n)) return Fail("invalid range");
        if (n > size) n = size;
        r.start = size - n;
        r.length = size - r.start;
      } else {
        int64_t i;
        if (!parseInt(st, i)) return Fail("invalid range");
        // A start past the end is skipped and only remembered, so "bytes=0-9,5000-" on 1234 bytes
        // still yields the first range. Bad syntax, in contrast, fails the whole header.
        if (i >= size) {
          no_overlap = true;
          if (comma == std::string_view::npos) break;
          rest = rest.substr(comma + 1);
          continue;
        }
        r.start = i;
        if (en.empty()) {
          r.length = size - i;
        } else {
          int64_t e;
          if (!parseInt(en, e) || i > e) return Fail("invalid range");
          // An end past the file is cut to the last byte: "1000-5000" of 1234 becomes 1000 to
          // 1233, length 234.
          if (e >= size) e = size - 1;
          r.length = e - i + 1;
        }
      }
      out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (no_overlap && out.empty()) return Fail("invalid range: failed to overlap");
  return out;
}

// Copies `length` bytes from `offset` of fd to the writer.
bool copyRange(http::ResponseWriter& w, int fd, int64_t offset, int64_t length) {
  std::vector<char> buf(64 * 1024);
  while (length > 0) {
    // pread takes its own offset, so ranges can come in any order and reading the start for type
    // detection does not disturb them.
    ssize_t n = ::pread(fd, buf.data(), static_cast<std::size_t>(std::min<int64_t>(length, buf.size())), offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file became shorter after its size was taken. The headers are out by then, so
    // copying can only stop.
    if (n <= 0) return false;
    if (!w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return false;
    offset += n;
    length -= n;
  }
  return true;
}

std::string randomBoundary() {
  // One generator per thread, so no lock is needed. The result has 30 hex digits: 16 from the
  // first number and 14 from the low 56 bits of the second.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:014x}", rng(), rng() & 0xffffffffffffffULL);
}

void localRedirect(http::ResponseWriter& w, http::Request& r, std::string target) {
  // The targets are relative, so the client resolves them against the URL it asked for; the query
  // has to be added back by hand.
  if (!r.url.raw_query.empty()) target += "?" + r.url.raw_query;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}


void dirList(http::ResponseWriter& w, const RootDir& root, std::string_view name) {
  auto entries = root.ReadDir(name);
  if (!entries) {
    http::PlainError(w, "Error reading directory", 500);
    return;
  }
  std::sort(entries->begin(), entries->end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : *entries) {
    std::string n = e.name + (e.is_dir ? "/" : "");
    // The name is escaped twice, for two readers: here as a URL path, and below as HTML. The slash
    // on directories spares the client a redirect.
    std::string href = http::PathEscape(n);
    // A first segment with a colon would read as a scheme.
    if (auto colon = href.find(':'); colon != std::string::npos && colon < href.find('/')) href = "./" + href;
    out += fmt::format("<a href=\"{}\">{}</a>\n", text::HTMLEscape(href), text::HTMLEscape(n));
  }
  out += "</pre>\n";
  (void)w.Write(out);
}

bool isAccessError(const Error& e) {
  int n = Errno(e);
  return n == EACCES || n == EPERM;
}

// Opens a name for serving: regular files and directories only (a FIFO or device never blocks
// the request).
Result<std::pair<Fd, FileInfo>> openForServe(const RootDir& root, std::string_view name) {
  auto fd = root.OpenFile(name, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  // Taken from the open descriptor, so the check below applies to the very file that will be read.
  auto fi = StatFd(fd->get(), name);
  if (!fi) return Fail(fi.error());
  // EACCES is one of the codes that isAccessError accepts, so such a file is reported as
  // forbidden.
  if (!fi->is_dir && !S_ISREG(fi->mode))
    return Fail(Error::from(std::error_code(EACCES, std::generic_category()), "not a regular file"));
  return std::make_pair(std::move(*fd), std::move(*fi));
}

void serveFile(http::ResponseWriter& w, http::Request& r, const RootDir& root, std::string name, bool redirect) {
  const std::string& url = r.url.path;
  // Gives an index page one address: "/docs/index.html" is sent to "./", which resolves to
  // "/docs/". It happens before the open, so it applies even when the file does not exist.
  if (url.ends_with("/index.html")) {
    localRedirect(w, r, "./");
    return;
  }
  auto opened = openForServe(root, name);
  if (!opened) {
    ServeFSError(w, opened.error());
    return;
  }
  auto [fd, fi] = std::move(*opened);
  if (redirect) {
    if (fi.is_dir) {
      // Without the closing slash, relative links in the page would resolve one level too high.
      // For "/docs" the target is "docs/", which leads to "/docs/".
      if (url.empty() || url.back() != '/') {
        localRedirect(w, r, BaseOf(url) + "/");
        return;
      }
    } else if (!url.empty() && url.back() == '/') {
      // A file must not end in a slash: "/a/f.txt/" is sent to "../f.txt", which resolves to
      // "/a/f.txt".
      localRedirect(w, r, "../" + BaseOf(url.substr(0, url.size() - 1)));
      return;
    }
  }
  if (fi.is_dir) {
    // Reached with `redirect` false: a directory still needs its slash, or the links of the
    // listing would break.
    if (url.empty() || url.back() != '/') {
      localRedirect(w, r, BaseOf(url) + "/");
      return;
    }
    // The root is already a slash, so it is dropped to avoid "//index.html".
    std::string index = (name == "/" ? std::string() : name) + "/index.html";
    // An index that cannot be opened, for whatever reason, or that is itself a directory falls
    // through to the listing.
    if (auto idx = openForServe(root, index); idx && !idx->second.is_dir) {
      w.Header().Set("ETag", ETagFor(idx->second));
      ServeContent(w, r, index, idx->second, idx->first.get());
      return;
    }
    // A listing gets no entity tag, so the directory's modification time is the only condition
    // checked.
    if (checkIfModifiedSince(r, fi.mtime.tv_sec) == Cond::False) {
      writeNotModified(w);
      return;
    }
    w.Header().Set("Last-Modified", HTTPTime(fi.mtime.tv_sec));
    dirList(w, root, name);
    return;
  }
  // An entity tag makes If-None-Match and If-Range useful to caches and resuming downloads.
  w.Header().Set("ETag", ETagFor(fi));
  ServeContent(w, r, name, fi, fd.get());
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = lower(name.substr(dot));
  for (const auto& [e, t] : kBuiltinTypes)
    if (e == ext) return t;
  const auto& sys = systemTypes();
  // The view returned points into the static table, so it stays valid after the call.
  if (auto it = sys.find(ext); it != sys.end()) return it->second;
  return {};
}

std::string ETagFor(const FileInfo& fi) {
  // Nanoseconds, so two writes within one second still give different tags. A time of exactly 1 s
  // and a size of 255 give "3b9aca00ff".
  int64_t ns = static_cast<int64_t>(fi.mtime.tv_sec) * 1000000000 + fi.mtime.tv_nsec;
  return fmt::format("\"{:x}{:x}\"", ns, fi.size);
}

std::string HTTPTime(std::time_t t) {
  std::tm tm{};
  // gmtime_r fills the caller's struct, where gmtime would share one between threads. Time 0 gives
  // "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Callers set the ETag beforehand, and may set Content-Type or Content-Encoding. `fi` must
// describe `fd`, because the lengths announced come from it.
void ServeContent(http::ResponseWriter& w, http::Request& r, std::string_view name, const FileInfo& fi, int fd) {
  std::time_t mod = fi.mtime.tv_sec;
  if (mod > 0) w.Header().Set("Last-Modified", HTTPTime(mod));
  std::string range;
  if (checkPreconditions(w, r, mod, range)) return;

  int64_t size = fi.size;
  std::string ctype(w.Header().Get("Content-Type"));
  // A Content-Type that is present but empty is left alone; only a missing one is worked out.
  if (ctype.empty() && !w.Header().Has("Content-Type")) {
    ctype = std::string(TypeByExtension(name));
    if (ctype.empty()) {
      char buf[512];
      // With no known extension the first 512 bytes decide. A failed read counts as empty content.
      ssize_t n = ::pread(fd, buf, sizeof buf, 0);
      ctype = std::string(http::DetectContentType(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0)));
    }
    w.Header().Set("Content-Type", ctype);
  }

  auto ranges = parseRange(range, size);
  if (!ranges) {
    // The text must stay the same as in parseRange. Only here is the size sent, so the client can
    // ask again with a range that fits.
    if (ranges.error().text() == "invalid range: failed to overlap")
      w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
    http::PlainError(w, ranges.error().text(), 416);
    return;
  }
  int64_t sum = 0;
  for (const auto& ra : *ranges) sum += ra.length;
  // Overlapping ranges can add up to more than the file: "bytes=0-,0-" on 100 bytes asks for 200.
  // The whole file is then sent with 200 instead.
  if (sum > size) ranges->clear();

  int code = 200;
  w.Header().Set("Accept-Ranges", "bytes");
  if (ranges->size() == 1) {
    const auto& ra = ranges->front();
    code = 206;
    w.Header().Set("Content-Range", ra.contentRange(size));
    // The lengths count the bytes of the file, so none is announced when an encoding is declared.
    if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(ra.length));
    w.WriteHeader(code);
    if (r.method != "HEAD") copyRange(w, fd, ra.start, ra.length);
    return;
  }
  if (ranges->size() > 1) {
    std::string boundary = randomBoundary();
    // The part headers are built before anything is sent, because Content-Length has to cover
    // them, the ranges and the closing boundary.
    std::vector<std::string> heads;
    int64_t total = 0;
    for (const auto& ra : *ranges) {
      heads.push_back(fmt::format("\r\n--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", boundary,
                                  ra.contentRange(size), ctype));
      total += static_cast<int64_t>(heads.back().size()) + ra.length;
    }
    std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    total += static_cast<int64_t>(tail.size());
    // The file's own type moves into the parts, and the answer itself becomes the multipart
    // container.
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(total));
    w.WriteHeader(206);
    if (r.method == "HEAD") return;
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      if (!w.Write(heads[i])) return;
      if (!copyRange(w, fd, (*ranges)[i].start, (*ranges)[i].length)) return;
    }
    (void)w.Write(tail);
    return;
  }
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(code);
  if (r.method != "HEAD") copyRange(w, fd, 0, size);
}

void ServeFSError(http::ResponseWriter& w, const Error& err) {
  // Links that would leave the root count as not existing, so they answer like a missing file. The
  // texts are fixed and give the client no detail of the error.
  if (IsNotExist(err)) {
    http::PlainError(w, "404 page not found", 404);
  } else if (isAccessError(err)) {
    http::PlainError(w, "403 Forbidden", 403);
  } else {
    http::PlainError(w, "500 Internal Server Error", 500);
  }
}

http::Handler FileServer(RootDir root) {
  // The handler keeps its own RootDir, which shares the root's descriptor and so holds it open as
  // long as the handler lives.
  return [root = std::move(root)](http::ResponseWriter& w, http::Request& r) {
    std::string upath = r.url.path;
    if (!upath.starts_with("/")) {
      upath = "/" + upath;
      // Written back to the request as well, since serveFile bases its redirects on the URL path
      // and not on the cleaned name.
      r.url.path = upath;
    }
    serveFile(w, r, root, CleanPath(upath), true);
  };
}

void ServeFile(http::ResponseWriter& w, http::Request& r, const RootDir& root, std::string_view name) {
  // The name need not follow from the URL, so a trailing slash on a file is not corrected. The
  // index.html and directory redirects still apply.
  serveFile(w, r, root, CleanPath(name), false);
}

}  // namespace kivo::webdav
