/*
 * Answers HTTP requests from files and directories under a root directory. A request path is
 * cleaned lexically, opened by the kernel so that it can't resolve outside the root, then
 * redirected, sent as a file or listed as a directory. File sends go through ServeContent, which
 * checks the conditional headers first, then the ranges, then writes headers and body. Type, size
 * and modification time come from the opened descriptor, so they describe the file being sent even
 * if its path is replaced meanwhile. Etag and Content-Type already set on the response are
 * honoured, so a caller must set them before the call.
 */
#include "lib/http/fileserver.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace kivo::http {
namespace {

using SysClock = std::chrono::system_clock;

// ---- MIME types ----

std::string lowerAscii(std::string_view s) {
  // Changes only A to Z, whatever the locale; bytes of multi-byte UTF-8 characters pass through
  // unchanged.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Maps a lower-case extension with its dot to a type. The first call builds the map under the
// language's one-time initialization of statics; after that it is only read, so threads need no
// lock.
const std::unordered_map<std::string, std::string>& mimeTable() {
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t;
    // A missing system file is no error: the built-in entries below are then the whole table.
    if (std::ifstream f("/etc/mime.types"); f) {
      std::string line;
      while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string type, ext;
        if (!(ls >> type)) continue;
        // The charset goes on before the extensions are read, so each extension of a text type
        // gets it: "text/plain txt log" stores "text/plain; charset=utf-8" under both ".txt" and
        // ".log".
        if (type.starts_with("text/")) type += "; charset=utf-8";
        while (ls >> ext) {
          std::string key(1, '.');
          key += lowerAscii(ext);
          t[key] = type;
        }
      }
    }
    // The built-in table wins over the system's.
    const std::pair<const char*, const char*> builtin[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    // Assignment through operator[] overwrites an entry read earlier; emplace would keep the
    // system's one.
    for (auto [e, ty] : builtin) t[e] = ty;
    return t;
  }();
  return table;
}

// Searches backwards and stops at the first slash, so a dot in a directory name doesn't count:
// "x.tar.gz" gives ".gz", "/a.b/c" gives an empty view. The result points into `name`.
std::string_view extOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

// ---- times ----

std::string httpTime(SysClock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Tries the three date forms HTTP accepts: the current one, the older one with a full weekday and
// two-digit year, and that of C's asctime.
std::optional<std::time_t> parseHttpTime(std::string_view s) {
  std::string str(s);
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // A fresh tm for each format, because a failed strptime may leave some fields filled in.
    std::tm tm{};
    const char* end = strptime(str.c_str(), fmt, &tm);
    // The whole string must be used up, so trailing text makes the date invalid. timegm reads the
    // fields as UTC, where mktime would apply the local zone.
    if (end && *end == 0) return timegm(&tm);
  }
  return std::nullopt;
}

// HTTP dates carry whole seconds, so modification times are compared in whole seconds too.
// Otherwise a file changed at 10.7 s would look newer than the Last-Modified date it was sent
// with.
std::time_t secondsOf(SysClock::time_point t) { return SysClock::to_time_t(t); }
// A time at or before the epoch counts as unknown: no Last-Modified is sent, and the date
// conditions have nothing to compare with.
bool isZero(SysClock::time_point t) { return secondsOf(t) <= 0; }

// ---- conditional requests ----

enum class Cond { None, True, False };

// HTTP's optional whitespace is only space and tab, so line breaks are not trimmed.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Scans one entity tag off the front of s; returns the tag and the rest, or empty tag on error.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // The returned tag keeps its quotes and any W/ prefix, which the match functions below need.
  // `W/"a", "b"` gives the tag `W/"a"` and the rest `, "b"`; the callers skip the comma. Both
  // views point into the header value.
  s = trimOWS(s);
  std::size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // At least the two quotes must follow the prefix; this also keeps s[start] in bounds.
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (static_cast<unsigned char>(c) < 0x21 && c != '\t') return {{}, {}};
  }
  return {{}, {}};
}

// Both tags must be strong. Since they are equal, looking for the opening quote in one is enough
// to rule out W/ in both.
bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
// Ignores the W/ prefix on either side: `W/"a"` matches `"a"`. That is enough to reuse a cached
// copy, but not to join byte ranges of two responses.
bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Compares against the Etag already on the response. A list that is malformed or holds no match
// ends as False, which becomes a 412; with no Etag set, only "*" can succeed.
Cond checkIfMatch(ResponseWriter& w, Request& r) {
  std::string_view im = r.header.Get("If-Match");
  if (im.empty()) return Cond::None;
  std::string etag(w.Header().Get("Etag"));
  for (;;) {
    im = trimOWS(im);
    if (im.empty()) break;
    if (im[0] == ',') {
      im.remove_prefix(1);
      continue;
    }
    if (im[0] == '*') return Cond::True;
    auto [tag, rest] = scanETag(im);
    if (tag.empty()) break;
    if (etagStrongMatch(tag, etag)) return Cond::True;
    im = rest;
  }
  return Cond::False;
}

Cond checkIfUnmodifiedSince(Request& r, SysClock::time_point modtime) {
  std::string_view ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || isZero(modtime)) return Cond::None;
  auto t = parseHttpTime(ius);
  // An unreadable date is ignored, as if the header were absent.
  if (!t) return Cond::None;
  return secondsOf(modtime) <= *t ? Cond::True : Cond::False;
}

// Cond::False means a tag matched, so the client's copy is current. A malformed tag ends the scan
// as True, and the request is then answered in full.
Cond checkIfNoneMatch(ResponseWriter& w, Request& r) {
  std::string_view inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  std::string etag(w.Header().Get("Etag"));
  for (;;) {
    inm = trimOWS(inm);
    if (inm.empty()) break;
    if (inm[0] == ',') {
      inm.remove_prefix(1);
      continue;
    }
    if (inm[0] == '*') return Cond::False;
    auto [tag, rest] = scanETag(inm);
    if (tag.empty()) break;
    // Weak comparison is enough here, unlike in checkIfMatch.
    if (!etag.empty() && etagWeakMatch(tag, etag)) return Cond::False;
    inm = rest;
  }
  return Cond::True;
}

// False means the file is no newer than the client's copy. Used for files only when If-None-Match
// is absent, and by serveFile directly for directory listings.
Cond checkIfModifiedSince(Request& r, SysClock::time_point modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string_view ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || isZero(modtime)) return Cond::None;
  auto t = parseHttpTime(ims);
  if (!t) return Cond::None;
  return secondsOf(modtime) <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(ResponseWriter& w, Request& r, SysClock::time_point modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string_view ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::None;
  // The header holds either an entity tag or a date. Whatever doesn't scan as a tag is tried as a
  // date below.
  auto [tag, rest] = scanETag(ir);
  if (!tag.empty()) {
    return etagStrongMatch(tag, w.Header().Get("Etag")) ? Cond::True : Cond::False;
  }
  // When it can't be shown that the file is unchanged, the answer is False: the client gets the
  // whole file rather than a piece that may not fit what it already has.
  if (isZero(modtime)) return Cond::False;
  auto t = parseHttpTime(ir);
  if (!t) return Cond::False;
  // Equality, not "no later than": any other time means a different version.
  return secondsOf(modtime) == *t ? Cond::True : Cond::False;
}

void writeNotModified(ResponseWriter& w) {
  // A 304 has no body, so the headers describing one are dropped. With an Etag present,
  // Last-Modified isn't needed as a second validator.
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Returns true when the request was answered; `range` is the Range header still to honour.
bool checkPreconditions(ResponseWriter& w, Request& r, SysClock::time_point modtime, std::string& range) {
  // The order matters: a tag condition takes precedence over its date counterpart, and the
  // conditions that can fail with 412 come before those that can give 304.
  Cond ch = checkIfMatch(w, r);
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(r, modtime);
  if (ch == Cond::False) {
    w.WriteHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::False:
      // For a read, a match means "use your copy"; for other methods it means the condition for
      // acting failed.
      if (r.method == "GET" || r.method == "HEAD") {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::None:
      if (checkIfModifiedSince(r, modtime) == Cond::False) {
        writeNotModified(w);
        return true;
      }
      break;
    // No tag matched, so If-Modified-Since isn't consulted: a changed tag sends the file even when
    // the date looks unchanged.
    case Cond::True:
      break;
  }
  range.assign(r.header.Get("Range"));
  // A stale If-Range drops the Range, and the client gets the whole file with a 200.
  if (!range.empty() && checkIfRange(w, r, modtime) == Cond::False) range.clear();
  return false;
}

// ---- ranges ----

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // The header names the last byte, not the one after it: start 0, length 500 of 1000 gives "bytes
  // 0-499/1000".
  std::string contentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// The whole string must be a number that fits; overflow and trailing characters fail. from_chars
// accepts a minus sign, so callers check for negative values themselves.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Fails with "invalid range" or, when no range overlaps the content, "invalid range: failed to overlap".
Result<std::vector<ByteRange>> parseRange(std::string_view s, int64_t size, bool& no_overlap_err) {
  // An empty result without an error means "send the whole file". One malformed range rejects the
  // whole header, while a range past the end is only skipped if another one overlaps.
  std::vector<ByteRange> out;
  no_overlap_err = false;
  if (s.empty()) return out;
  if (!s.starts_with("bytes=")) return Fail("invalid range");
  s.remove_prefix(6);
  bool no_overlap = false;
  while (true) {
    auto comma = s.find(',');
    std::string_view ra = trimOWS(s.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return Fail("invalid range");
      std::string_view start = trimOWS(ra.substr(0, dash)), end = trimOWS(ra.substr(dash + 1));
      ByteRange r;
      // A suffix range counts from the end: "-300" of 1000 bytes gives start 700, length 300. A
      // suffix longer than the file is cut to the whole file.
      if (start.empty()) {
        int64_t i = 0;
        if (end.empty() || end[0] == '-' || !parseInt(end, i) || i < 0) return Fail("invalid range");
        if (i > size) i = size;
        r.start = size - i;
        r.length = size - r.start;
      } else {
        int64_t i = 0;
        if (!parseInt(start, i) || i < 0) return Fail("invalid range");
        if (i >= size) {
          no_overlap = true;
          // Skips the push_back but still moves past the comma, so later ranges are read.
          goto next;
        }
        r.start = i;
        if (end.empty()) {
          r.length = size - r.start;
        } else {
          int64_t e = 0;
          if (!parseInt(end, e) || r.start > e) return Fail("invalid range");
          // The end is inclusive and cut to the last byte: "900-2000" of 1000 bytes gives e = 999
          // and length 100.
          if (e >= size) e = size - 1;
          r.length = e - r.start + 1;
        }
      }
      out.push_back(r);
    }
  next:
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) {
    no_overlap_err = true;
    return Fail("invalid range: failed to overlap");
  }
  return out;
}

// pread takes its own offset, so ranges can be sent in any order and the descriptor's position
// doesn't matter. The headers are out by now, so a failure can only end the body early.
Status copyRange(ResponseWriter& w, int fd, int64_t off, int64_t len) {
  std::vector<char> buf(std::min<int64_t>(len, 64 * 1024) + 1);
  while (len > 0) {
    ssize_t n = ::pread(fd, buf.data(), static_cast<std::size_t>(std::min<int64_t>(len, buf.size())), off);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file became shorter since its size was taken; without this test the loop
    // would never end.
    if (n <= 0) return Fail("short read");
    if (!w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return Fail("write failed");
    off += n;
    len -= n;
  }
  return Ok();
}

// Handles each character that is special in HTML text or quoted attributes, in a single pass, so
// the "&" of an inserted entity isn't escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- opening beneath the root ----

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<Fd> openBeneath(std::string_view root, std::string_view clean_name) {
  // c_str() would end at an embedded NUL and open a different, shorter name, so such names are
  // reported as not found.
  if (clean_name.find('\0') != std::string_view::npos || root.find('\0') != std::string_view::npos)
    return Fail(Error::from(std::error_code(ENOENT, std::system_category())));
  // O_PATH gives a handle that serves only as the starting point of the lookup below. An empty
  // root means the current directory.
  Fd dir(::open(std::string(root.empty() ? "." : root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return Fail(Error::from(std::error_code(errno, std::system_category())));
  std::string rel(clean_name);
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  // RESOLVE_BENEATH refuses absolute paths, hence the stripped slashes. "/" becomes empty here and
  // must open the root itself.
  if (rel.empty()) rel = ".";
  // Zeroed first, because the kernel rejects a request with unexpected values in the fields not
  // set here.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  // The kernel applies this to each step of the lookup: a ".." or symbolic link leading out of the
  // root fails with EXDEV, while a relative link that stays inside is followed. Checking the path
  // text alone couldn't see links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir.fd, rel.c_str(), &how, sizeof how);
  if (fd < 0) return Fail(Error::from(std::error_code(errno, std::system_category())));
  // `dir` is closed on return; the new descriptor doesn't depend on it.
  return Fd(static_cast<int>(fd));
}

Result<FileInfo> statFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::from(std::error_code(errno, std::system_category())));
  FileInfo fi;
  fi.dir = S_ISDIR(st.st_mode);
  fi.size = st.st_size;
  // Seconds and nanoseconds are added separately, the latter rounded down to the clock's own
  // resolution.
  fi.mtime = SysClock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) +
             std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return fi;
}

void serveOpenError(ResponseWriter& w, const Error& e) {
  const std::error_code* ec = e.find<std::error_code>();
  int v = ec ? ec->value() : 0;
  // EXDEV and ELOOP come from links the lookup refuses. They answer like a missing file, so the
  // response doesn't reveal that the name exists.
  if (v == ENOENT || v == ENOTDIR || v == EXDEV || v == ELOOP || v == ENAMETOOLONG) {
    PlainError(w, "404 page not found", 404);
  } else if (v == EACCES || v == EPERM) {
    PlainError(w, "403 Forbidden", 403);
  } else {
    PlainError(w, "500 Internal Server Error", 500);
  }
}

void localRedirect(ResponseWriter& w, Request& r, std::string target) {
  // The target is relative and resolved by the client against the request URL; the query has to be
  // repeated because a relative path drops it.
  if (!r.url.raw_query.empty()) target += "?" + r.url.raw_query;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

// Trailing slashes are ignored: "/a/b/" gives "b". The size test keeps one slash of "/", which
// then gives an empty name.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

void dirList(ResponseWriter& w, Request&, int dirfd) {
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
  // `dirfd` to the caller and usable for fstatat below.
  int dup = ::dup(dirfd);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!d) {
    // fdopendir failed and so took no ownership: the duplicate must be closed here.
    if (dup >= 0) ::close(dup);
    PlainError(w, "Error reading directory", 500);
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isdir = e->d_type == DT_DIR;
    // Some file systems don't report the type while reading a directory. Links aren't followed, so
    // a link to a directory is listed without a slash, just as when the type is known.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isdir = ::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(name), isdir);
  }
  ::closedir(d);
  // readdir gives no particular order; sorting keeps the listing stable.
  std::sort(entries.begin(), entries.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (auto& [name, isdir] : entries) {
    // The slash makes the link lead straight to the directory form, without the redirect in
    // serveFile.
    std::string n = isdir ? name + "/" : name;
    std::string href = PathEscape(n);
    // A name with a colon before any slash would read as a scheme.
    if (auto colon = href.find(':'); colon != std::string::npos && href.find('/') > colon) href.insert(0, std::string_view("./"));
    body += fmt::format("<a href=\"{}\">{}</a>\n", href, htmlEscape(n));
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(body);
}

void serveFile(ResponseWriter& w, Request& r, std::string_view root, std::string name, bool redirect) {
  constexpr std::string_view kIndex = "/index.html";
  // Requests for ".../index.html" go to the directory form.
  if (r.url.path.ends_with(kIndex)) {
    // From "/docs/index.html" the client resolves "./" to "/docs/". The index is then sent by
    // ServeContent directly, not through this function, so the redirect can't loop.
    localRedirect(w, r, "./");
    return;
  }
  auto f = openBeneath(root, name);
  if (!f) {
    serveOpenError(w, f.error());
    return;
  }
  auto fi = statFd(f->fd);
  if (!fi) {
    serveOpenError(w, fi.error());
    return;
  }
  if (redirect) {
    const std::string& url = r.url.path;
    if (fi->dir) {
      if (url.empty() || url.back() != '/') {
        // "/docs" goes to "docs/", which resolves to "/docs/". Without the slash, the relative
        // links of the page would resolve against the parent directory.
        localRedirect(w, r, baseName(url) + "/");
        return;
      }
    } else if (!url.empty() && url.back() == '/') {
      // A file asked for as a directory: "/a.txt/" gets "../a.txt", which resolves to "/a.txt".
      std::string up("../");
      up += baseName(url);
      localRedirect(w, r, up);
      return;
    }
  }
  if (fi->dir) {
    // For the root, "/" is cut to an empty string, so the index becomes "/index.html" without a
    // double slash.
    std::string index = name;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += kIndex;
    // An index that is missing, can't be opened or is itself a directory isn't an error: the
    // listing follows.
    if (auto ff = openBeneath(root, index)) {
      if (auto ffi = statFd(ff->fd); ffi && !ffi->dir) {
        ServeContent(w, r, index, ffi->mtime, ff->fd, ffi->size);
        return;
      }
    }
    if (checkIfModifiedSince(r, fi->mtime) == Cond::False) {
      writeNotModified(w);
      return;
    }
    if (!isZero(fi->mtime)) w.Header().Set("Last-Modified", httpTime(fi->mtime));
    dirList(w, r, f->fd);
    return;
  }
  ServeContent(w, r, name, fi->mtime, f->fd, fi->size);
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  // An empty result means unknown; ServeContent then looks at the content instead.
  if (ext.empty()) return {};
  const auto& t = mimeTable();
  auto it = t.find(lowerAscii(ext));
  return it == t.end() ? std::string() : it->second;
}

// Works on the text alone: "/a/./b//../c/" becomes "/a/c". The result starts with a slash, and has
// a trailing one only when it is "/".
std::string CleanURLPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // Runs up to and including p.size(), where the search finds no slash; i then becomes p.size() +
  // 1 and the loop ends.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // At the top, ".." has nothing to remove and is dropped: "/../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out.append(s);
  }
  if (out.empty()) out.push_back('/');
  return out;
}

Result<FileInfo> StatBeneath(std::string_view root, std::string_view name) {
  // Cleans and opens as serving does, so it reports on the same file and fails for names that lead
  // out of the root.
  auto f = openBeneath(root, CleanURLPath(name));
  if (!f) return Fail(f.error());
  return statFd(f->fd);
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, SysClock::time_point modtime, int fd,
                  int64_t size) {
  // The descriptor stays the caller's: it is read by offset and not closed here. Last-Modified is
  // set before the conditions are checked, so that a 304 can carry it.
  auto& h = w.Header();
  if (!isZero(modtime)) h.Set("Last-Modified", httpTime(modtime));
  std::string range;
  if (checkPreconditions(w, r, modtime, range)) return;

  std::string ctype;
  if (!h.Has("Content-Type")) {
    ctype = TypeByExtension(extOf(name));
    if (ctype.empty()) {
      char buf[512];
      // Judges by the first 512 bytes at most; a failed read counts as empty content.
      ssize_t n = ::pread(fd, buf, sizeof buf, 0);
      ctype = DetectContentType(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    h.Set("Content-Type", ctype);
  } else {
    ctype = std::string(h.Get("Content-Type"));
  }

  bool no_overlap = false;
  auto ranges = parseRange(range, size, no_overlap);
  if (!ranges) {
    if (no_overlap) h.Set("Content-Range", fmt::format("bytes */{}", size));
    h.Del("Content-Encoding");
    PlainError(w, ranges.error().text(), 416);
    return;
  }
  int64_t total = 0;
  for (const auto& ra : *ranges) total += ra.length;
  // Overlapping ranges could otherwise multiply the output: "bytes=0-,0-,0-" of 1000 bytes adds up
  // to 3000, and is answered with the file once and status 200.
  if (total > size) ranges->clear();  // asks for more than the file: send it whole

  int code = 200;
  int64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  if (ranges->size() == 1) {
    const auto& ra = (*ranges)[0];
    send_size = ra.length;
    code = 206;
    h.Set("Content-Range", ra.contentRange(size));
  } else if (ranges->size() > 1) {
    // One generator per thread, so no lock is needed. The 48 hex digits make it very unlikely that
    // the boundary occurs in the file.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    boundary = fmt::format("{:016x}{:016x}{:016x}", rng(), rng(), rng());
    send_size = 0;
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      // The part headers are built before anything is sent, because Content-Length must count
      // them. The line break before a boundary belongs to the delimiter, so the first part has
      // none.
      std::string head = fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                                     boundary, (*ranges)[i].contentRange(size), ctype);
      send_size += static_cast<int64_t>(head.size()) + (*ranges)[i].length;
      part_heads.push_back(std::move(head));
    }
    // Must count exactly the closing text written after the last part below.
    send_size += static_cast<int64_t>(fmt::format("\r\n--{}--\r\n", boundary).size());
    code = 206;
    // Replaces the file's own type, which now stands in each part's header through `ctype`.
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(code);
  // HEAD gets the same status and headers as GET, including the length, but no body.
  if (r.method == "HEAD") return;
  if (ranges->size() > 1) {
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      if (!w.Write(part_heads[i])) return;
      if (!copyRange(w, fd, (*ranges)[i].start, (*ranges)[i].length)) return;
    }
    (void)w.Write(fmt::format("\r\n--{}--\r\n", boundary));
    return;
  }
  // For a single range send_size is already its length; otherwise the whole file goes out from
  // offset 0.
  int64_t off = ranges->size() == 1 ? (*ranges)[0].start : 0;
  (void)copyRange(w, fd, off, send_size);
}

Handler FileServer(std::string root) {
  return [root = std::move(root)](ResponseWriter& w, Request& r) {
    std::string upath = r.url.path;
    if (upath.empty() || upath[0] != '/') {
      upath.insert(upath.begin(), '/');
      // Written back to the request because serveFile bases its redirects on r.url.path.
      r.url.path = upath;
    }
    serveFile(w, r, root, CleanURLPath(upath), true);
  };
}

void ServeFile(ResponseWriter& w, Request& r, std::string_view root, std::string_view name) {
  // Here the file is chosen by the caller, not the URL, so the URL's trailing slash says nothing
  // about it and isn't corrected.
  serveFile(w, r, root, CleanURLPath(name), false);
}

}  // namespace kivo::http
