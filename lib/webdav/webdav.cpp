/*
 * Answers WebDAV requests on a directory tree. Handler::ServeHTTP makes a Server for one request;
 * its serve() cleans the path and picks the method, which either writes its own answer or returns
 * an Outcome for ServeHTTP to write and log. Files stay on disk, while locks and dead properties
 * live in the shared Handler::State, guarded by one mutex and counted in bytes. Changes to
 * existing files or properties first pass confirmLocks. Uploads and copies grow under staged names
 * and are renamed into place, and the tables follow only once the disk has changed.
 */
#include "lib/webdav/webdav.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "lib/http/url.hpp"
#include "lib/webdav/serve.hpp"
#include "lib/webdav/xml.hpp"

namespace kivo::webdav {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::string_view kDAV = "DAV:";
// 1 MiB, for the bodies of LOCK, PROPFIND and PROPPATCH, which are held in memory whole. PUT
// streams its body and is not bound by this.
constexpr std::size_t kMaxXMLBody = 1 << 20;
// Bounds the call stack of walkCopy, which calls itself once per directory level; a deeper tree
// fails with 500.
constexpr int kMaxCopyRecursion = 1000;
// Dead properties and lock owners live in memory: a visitor may store at most this much per value
// (a property's value, a lock's owner) and per resource (all its properties; all the locks rooted
// at it, owners, tokens and names counted), or it could fill the memory with new names.
constexpr std::size_t kMaxDeadValueBytes = 64 * 1024;
constexpr std::size_t kMaxDeadBytesPerResource = 1 << 20;
// And all of them together, over every resource: many resources each within their bound would
// still fill the memory. Here each property, lock and resource with properties also counts its
// names and kDeadRecordBytes for the map node and strings that hold it.
constexpr std::size_t kMaxDeadBytesTotal = 64 << 20;
// Charged once per lock, once per resource with properties and once per property: a resource with
// two properties pays 3 * 128 = 384 bytes on top of its names and values.
constexpr std::size_t kDeadRecordBytes = 128;

// The result of one method: a status to answer with (0 when the method wrote its own answer),
// the error behind a failure, for the log, and an XML body to answer with.
struct Outcome {
  int status = 0;
  std::optional<Error> err;
  std::string xml;
};
// Status 0 tells ServeHTTP that the answer has been written and nothing more may be sent.
Outcome done() { return {}; }
Outcome fail(int status, Error err) { return {status, std::move(err)}; }
Outcome fail(int status, std::string text) { return {status, Error(std::move(text))}; }
// Helpers such as confirmLocks return ok(0) for "go on", so their callers only test whether the
// status is non-zero.
Outcome ok(int status) { return {status, std::nullopt}; }

// Strictly below: a name is not its own descendant. The check for the slash keeps "/ab" out of
// "/a" while "/a/b" is in. "/" needs its own case because it already ends in the slash that is
// looked for. Both names must be cleaned.
bool isDescendant(std::string_view name, std::string_view root) {
  if (root == "/") return name != "/";
  return name.size() > root.size() && name.starts_with(root) && name[root.size()] == '/';
}

// A write lock on `root` and, unless its depth is zero, on everything below it. The token is its
// key in the state's table.
struct Lock {
  std::string token;
  std::string root;
  bool zero_depth = false;
  bool shared = false;
  std::string owner_xml;     // content of <owner>, namespaces explicit
  // Reported to clients as it was granted, not as the time left; `expiry` is what decides.
  int64_t timeout_s = -1;    // -1: infinite
  // The latest possible time for an infinite lock, so comparing it with the clock needs no special
  // case.
  SteadyClock::time_point expiry = SteadyClock::time_point::max();

  bool covers(std::string_view name) const { return name == root || (!zero_depth && isDescendant(name, root)); }
};

// Random hex digits: lock tokens and staged names.
std::string randomHex(std::size_t bytes, bool uuid = false) {
  // `bytes` may be at most 16, the size of the buffer. The random device is shared by all threads,
  // hence the mutex.
  static std::mutex mu;
  static std::random_device rd;
  std::array<uint8_t, 16> b{};
  {
    std::lock_guard lk(mu);
    for (std::size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(rd());
  }
  // Marks the bytes as a random UUID, version 4: 0xab in byte 6 becomes 0x4b, and 0xff in byte 8
  // becomes 0xbf. The other bits stay random.
  if (uuid) {
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
  }
  std::string hex;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual grouping of 8-4-4-4-12 digits.
    if (uuid && (i == 4 || i == 6 || i == 8 || i == 10)) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

std::string newToken() { return "opaquelocktoken:" + randomHex(16, true); }

// Work in progress (an upload, a copy, a destination being replaced) lives beside its final place
// under a name with this prefix, which no visitor can reach or list: a broken or refused request
// leaves no partial result, and what it would replace stays as it was until the work is whole.
constexpr std::string_view kStagingPrefix = ".kivo-staging-";

// Checks each component, not just the last, so that names inside a staged directory are hidden
// too. `pos` stands on the slash before a component: "/a/.kivo-staging-1/x" is tested as "a", then
// ".kivo-staging-1", which matches.
bool isStaging(std::string_view name) {
  for (std::size_t pos = 0; pos != std::string_view::npos;) {
    std::size_t next = name.find('/', pos + 1);
    std::string_view part = name.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
    if (part.starts_with(kStagingPrefix)) return true;
    pos = next;
  }
  return false;
}

// Stays in the directory of `name`, so that putting the work in place is a rename and not another
// copy. A parent of "/" is dropped to avoid a double slash: "/a" gives "/.kivo-staging-" and 32
// hex digits.
std::string stagingBeside(std::string_view name) {
  std::string parent = ParentOf(name);
  return (parent == "/" ? "" : parent) + "/" + std::string(kStagingPrefix) + randomHex(16);
}

// A staged name, removed with everything in it unless it was put in place.
class Staged {
 public:
  // Keeps a reference to `root`, which must outlive this object. An empty name means there is
  // nothing to remove.
  explicit Staged(const RootDir& root, std::string name = {}) : root_(root), name_(std::move(name)) {}
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  // Runs on each early return of the methods below, which is how a failed upload or copy cleans
  // up. Errors are dropped, since the outcome is already decided.
  ~Staged() {
    if (!name_.empty()) (void)root_.RemoveAll(name_);
  }
  // Takes over a name without removing the one held before, so it is meant for an object that is
  // still empty.
  void adopt(std::string name) { name_ = std::move(name); }
  const std::string& name() const { return name_; }
  void release() { name_.clear(); }

 private:
  const RootDir& root_;
  std::string name_;
};

using PropMap = std::map<xml::QName, std::string>;  // dead property -> value content

// Live properties; none of them can be set or removed.
enum LiveProp { kResourceType, kDisplayName, kContentLength, kLastModified, kContentType, kETag, kSupportedLock, kLockDiscovery };
// An allprop or propname answer lists the live properties in this order.
constexpr std::pair<std::string_view, LiveProp> kLiveProps[] = {
    {"resourcetype", kResourceType},   {"displayname", kDisplayName}, {"getcontentlength", kContentLength},
    {"getlastmodified", kLastModified}, {"getcontenttype", kContentType}, {"getetag", kETag},
    {"supportedlock", kSupportedLock}, {"lockdiscovery", kLockDiscovery},
};

// Other namespaces, and DAV: names not in the table, give nullopt and are treated as dead
// properties that clients may set.
std::optional<LiveProp> liveProp(const xml::QName& q) {
  if (q.ns != kDAV) return std::nullopt;
  for (const auto& [n, p] : kLiveProps)
    if (n == q.local) return p;
  return std::nullopt;
}

// A parsed If header (RFC 4918 section 10.4).
struct Condition {
  // Set by "Not" before the token or tag; evalLocked then wants the comparison to fail.
  bool negate = false;
  std::string token;  // a state token, or empty when this is an entity tag
  // As written between the brackets, quotes and a W/ prefix included, so it compares directly with
  // ETagFor.
  std::string etag;
};
// All conditions of one list must hold, but one list that holds is enough for the whole header.
struct IfList {
  std::string resource;  // the tagged resource's URL, empty for the request URL
  std::vector<Condition> conditions;
};

// Gives nullopt for any syntax error and for a header without lists. For example `</a> (<t1>
// ["e"]) (Not <t2>)` gives two lists for /a: the first with token t1 and tag "e", the second with
// t2 negated.
std::optional<std::vector<IfList>> parseIfHeader(std::string_view s) {
  std::vector<IfList> lists;
  std::string tag;
  bool tagged = false;
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  // Expects `i` on the opening character, returns the text up to `end` and moves `i` past it. When
  // `end` is missing, `i` stays where it was.
  auto until = [&](char end) -> std::optional<std::string> {
    auto j = s.find(end, i + 1);
    if (j == std::string_view::npos) return std::nullopt;
    std::string v(s.substr(i + 1, j - i - 1));
    i = j + 1;
    return v;
  };
  skipSpace();
  // The first character settles the form: a header that starts with a list may not name resources
  // later on.
  if (i < s.size() && s[i] == '<') tagged = true;
  while (true) {
    skipSpace();
    if (i >= s.size()) break;
    if (s[i] == '<') {
      if (!tagged) return std::nullopt;
      auto v = until('>');
      if (!v) return std::nullopt;
      tag = *v;
      skipSpace();
      // A resource must be followed by a list. The loop then starts again with `i` on the
      // parenthesis.
      if (i >= s.size() || s[i] != '(') return std::nullopt;
      continue;
    }
    if (s[i] != '(') return std::nullopt;
    ++i;
    IfList list;
    // The last resource named applies to all lists after it, until the next one; in the untagged
    // form it stays empty.
    list.resource = tag;
    while (true) {
      skipSpace();
      if (i >= s.size()) return std::nullopt;
      if (s[i] == ')') {
        ++i;
        break;
      }
      Condition c;
      if (s.size() - i >= 3 && (s.substr(i, 3) == "Not" || s.substr(i, 3) == "not" || s.substr(i, 3) == "NOT")) {
        c.negate = true;
        i += 3;
        skipSpace();
        if (i >= s.size()) return std::nullopt;
      }
      if (s[i] == '<') {
        auto v = until('>');
        if (!v || v->empty()) return std::nullopt;
        c.token = *v;
      } else if (s[i] == '[') {
        auto v = until(']');
        if (!v || v->empty()) return std::nullopt;
        c.etag = *v;
      } else {
        return std::nullopt;
      }
      list.conditions.push_back(std::move(c));
    }
    // "()" is refused: an empty list would hold for everything.
    if (list.conditions.empty()) return std::nullopt;
    lists.push_back(std::move(list));
  }
  if (lists.empty()) return std::nullopt;
  return lists;
}

// An empty string is invalid too, so callers ask whether the header is present before they parse
// it.
int64_t parseDepth(std::string_view s) {  // -1 infinity, -2 invalid
  if (s == "0") return 0;
  if (s == "1") return 1;
  if (s == "infinity" || s == "Infinity") return -1;
  return -2;
}

std::optional<int64_t> parseTimeout(std::string_view s) {  // seconds, -1 infinite
  if (s.empty()) return -1;
  // Only the first choice of a list is read: "Second-3600, Infinite" gives 3600.
  if (auto c = s.find(','); c != std::string_view::npos) s = s.substr(0, c);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s == "Infinite") return -1;
  if (!s.starts_with("Second-")) return std::nullopt;
  s.remove_prefix(7);
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The rest must be digits to the end and at most 4294967295, so "Second-", "Second-5x" and
  // "Second--1" are refused. The bound also keeps the sum with the current time from overflowing.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n > 0xffffffffULL) return std::nullopt;
  return static_cast<int64_t>(n);
}

// Percent-encodes for the URL, then escapes for XML, as the result goes straight into an answer.
// Directories end in a slash: "/a" becomes "/a/", and "/" stays as it is.
std::string hrefFor(std::string_view name, bool is_dir) {
  std::string h = http::PathEscape(name);
  if (is_dir && !h.ends_with("/")) h += '/';
  return xml::Escape(h);
}

// The element around it must bind the D prefix. The owner goes in unescaped because it is stored
// as XML already, while the token and the root are escaped here.
std::string activeLockXML(const Lock& l) {
  std::string out = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  out += l.shared ? "<D:shared/>" : "<D:exclusive/>";
  out += "</D:lockscope><D:depth>";
  out += l.zero_depth ? "0" : "infinity";
  out += "</D:depth>";
  if (!l.owner_xml.empty()) out += "<D:owner>" + l.owner_xml + "</D:owner>";
  out += "<D:timeout>";
  out += l.timeout_s < 0 ? std::string("Infinite") : fmt::format("Second-{}", l.timeout_s);
  out += "</D:timeout><D:locktoken><D:href>" + xml::Escape(l.token) + "</D:href></D:locktoken>";
  out += "<D:lockroot><D:href>" + hrefFor(l.root, false) + "</D:href></D:lockroot></D:activelock>";
  return out;
}

constexpr std::string_view kSupportedLockXML =
    "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
    "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>";

void writeXML(http::ResponseWriter& w, int status, std::string_view body) {
  // Headers have to be set before WriteHeader sends them off. `body` must bind its own prefixes.
  w.Header().Set("Content-Type", "text/xml; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(R"(<?xml version="1.0" encoding="UTF-8"?>)");
  (void)w.Write("\n");
  (void)w.Write(body);
}

std::string statusLine(int status) { return fmt::format("HTTP/1.1 {} {}", status, http::StatusText(status)); }

// `err` is an errno value. The name is the caller's choice: put() reports the requested name and
// not the staged one it was working on.
Error fileError(int err, std::string_view op, std::string_view name) {
  std::error_code ec(err, std::generic_category());
  return Error::from(ec, fmt::format("{} {}: {}", op, name, ec.message()));
}

// A store past its bound is refused with 403 and a DAV:error body naming the storage condition.
Outcome refuseStorage(http::ResponseWriter& w, std::string text) {
  // Writes the answer at once and returns status 0 with the error, so ServeHTTP only logs it. Call
  // it without the state mutex, or a slow client would hold up the other requests.
  writeXML(w, 403, R"(<D:error xmlns:D="DAV:"><D:quota-not-exceeded/></D:error>)");
  return {0, Error(std::move(text))};
}

// Past the total of the server: 507, the storage the server has for them being used up.
Outcome refuseTotal(std::string text) {
  // Leaves the writing to ServeHTTP by way of `xml`. moveFiles and copyFiles return this while
  // they hold the state mutex, and the answer then goes out after it is released.
  return {507, Error(std::move(text)), R"(<D:error xmlns:D="DAV:"><D:sufficient-disk-space/></D:error>)"};
}

// Names and value alone, the measure for the limit per resource; State::cost adds the fixed charge
// per record for the limit over everything. lockBytes does the same for locks.
std::size_t propBytes(const xml::QName& name, const std::string& value) {
  return name.ns.size() + name.local.size() + value.size();
}

std::size_t lockBytes(const Lock& l) { return l.owner_xml.size() + l.token.size() + l.root.size(); }

// What WebDAV lets go of goes back to the system. Bodies, answers and property values are freed into
// the allocator's heaps, which keep the pages; the allocator also raises its threshold for blocks
// of their own to the largest one freed, so later large ones stay in the heaps too. After a request
// that freed much (or once the bytes freed mount up while requests keep coming) the free pages of
// every heap go back.
class Giveback {
 public:
  static Giveback& get() {
    static Giveback g;
    return g;
  }
  // Only counts; the memory itself may be freed later, as long as that happens before the request
  // ends and a trim is considered.
  void freed(std::size_t n) { since_.fetch_add(n, std::memory_order_relaxed); }
  // Held by each request while it runs.
  class InFlight {
   public:
    // Must be the first object a request creates, so that it is destroyed last, after the buffers
    // whose pages are to be given back.
    InFlight() { get().active_.fetch_add(1, std::memory_order_relaxed); }
    ~InFlight() { get().ended(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  };

 private:
  // Enough to be worth a trim once no other request runs; always worth one past kTrimAfterBytes.
  static constexpr std::size_t kTrimBytes = 64 * 1024;
  // 16 MiB. On a busy server there may be no moment without a running request, so past this a trim
  // no longer waits for one.
  static constexpr std::size_t kTrimAfterBytes = 16 << 20;
  // With 100 KiB counted, a trim happens if this was the last running request; otherwise the count
  // stays for a later one. From 16 MiB on it happens whoever is still running.
  void ended() {
    // fetch_sub returns the value from before, so 1 means that no other request is left.
    const bool last = active_.fetch_sub(1, std::memory_order_acq_rel) == 1;
    const std::size_t since = since_.load(std::memory_order_relaxed);
    if (since >= kTrimAfterBytes || (last && since >= kTrimBytes)) {
      // The exchange hands the count to one thread. Another that ends at the same moment finds 0
      // there and skips its trim.
      if (since_.exchange(0, std::memory_order_relaxed) >= kTrimBytes) ::malloc_trim(0);
    }
  }
  std::atomic<std::size_t> active_{0};
  std::atomic<std::size_t> since_{0};
};

}  // namespace

// Every change of `locks` and `props` goes through the functions that keep `held`.
struct Handler::State {
  // Guards everything below. The functions of State do not lock it themselves, so their callers
  // must hold it, and must not take it twice in one thread.
  mutable std::mutex mu;
  std::map<std::string, Lock> locks;  // by token
  std::map<std::string, PropMap> props;  // by resource name
  std::size_t held = 0;                  // cost() of every lock and every resource's properties

  // `n` must be what was added for the entry. Too much would wrap the unsigned total round to a
  // huge number, and fits() would refuse everything from then on.
  void release(std::size_t n) {
    held -= n;
    Giveback::get().freed(n);
  }
  static std::size_t cost(const Lock& l) { return lockBytes(l) + kDeadRecordBytes; }
  // For "/a" with one property of 20 bytes: 2 + 128 for the resource, 20 + 128 for the property,
  // 278 in all.
  static std::size_t cost(std::string_view name, const PropMap& m) {
    std::size_t n = name.size() + kDeadRecordBytes;
    for (const auto& [q, v] : m) n += propBytes(q, v) + kDeadRecordBytes;
    return n;
  }
  // Whether the total stays within its bound with `adding` bytes more and `freeing` (held) fewer.
  bool fits(std::size_t adding, std::size_t freeing = 0) const {
    // Written as subtractions from the limit so that a large `adding` cannot overflow. The first
    // test keeps the second subtraction from going below zero. `freeing` must be part of `held`.
    // With a full table, freeing 1000 bytes makes room for 1000 and not for 1001.
    return held - freeing <= kMaxDeadBytesTotal && adding <= kMaxDeadBytesTotal - (held - freeing);
  }
  // The token has to be new: an entry overwritten here would stay counted in `held`.
  void addLock(const Lock& l) {
    held += cost(l);
    locks[l.token] = l;
  }
  template <class Pred>
  void eraseLocksIf(Pred pred) {
    for (auto it = locks.begin(); it != locks.end();) {
      if (pred(it->second)) {
        // The cost is read from the entry, so it must be taken off before the erase.
        release(cost(it->second));
        it = locks.erase(it);
      } else {
        ++it;
      }
    }
  }
  void eraseLock(const std::string& token) {
    if (auto it = locks.find(token); it != locks.end()) {
      release(cost(it->second));
      locks.erase(it);
    }
  }
  // The properties of one resource become `m` (none when it is empty).
  void setProps(const std::string& name, PropMap m) {
    // The old set is taken off at its old cost before the new one is charged, so replacing does
    // not count twice.
    if (auto it = props.find(name); it != props.end()) {
      release(cost(name, it->second));
      props.erase(it);
    }
    if (m.empty()) return;
    held += cost(name, m);
    props.emplace(name, std::move(m));
  }
  // What setProps would free for this name, for use as `freeing` in fits().
  std::size_t costOf(const std::string& name) const {
    auto it = props.find(name);
    return it == props.end() ? 0 : cost(name, it->second);
  }

  // There is no timer. An expired lock stays in the table, and in `held`, until a request calls
  // this or removes it some other way.
  void expire() {
    auto now = SteadyClock::now();
    eraseLocksIf([&](const Lock& l) { return l.expiry <= now; });
  }
  // Locks that a change of `name` (and, when deep, of everything below it) must hold.
  std::vector<const Lock*> needed(std::string_view name, bool deep) const {
    // The pointers lead into the table, so they are valid only under the mutex and until a lock is
    // erased. A deep change of /a needs the locks rooted at /a and /a/b as well as an infinite one
    // on "/"; a shallow change leaves out /a/b.
    std::vector<const Lock*> out;
    for (const auto& [t, l] : locks)
      if (l.covers(name) || (deep && isDescendant(l.root, name))) out.push_back(&l);
    return out;
  }
  // For names whose files are gone: a later file of the same name must not inherit their locks or
  // properties.
  void dropBelow(std::string_view name) {
    eraseLocksIf([&](const Lock& l) { return l.root == name || isDescendant(l.root, name); });
    for (auto it = props.begin(); it != props.end();) {
      if (it->first == name || isDescendant(it->first, name)) {
        release(cost(it->first, it->second));
        it = props.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Properties a copy or move takes along: from a resource's name to its new one.
  using Carried = std::vector<std::pair<std::string, std::string>>;
  // Every resource with properties at or below `from`, renamed below `to`.
  Carried below(std::string_view from, std::string_view to) const {
    // With `from` /a and `to` /b, "/a/x" keeps its tail "/x" and becomes "/b/x". `from` must not
    // be "/", whose removal would take the slash of the tail with it; copyMove refuses that
    // source.
    Carried out;
    for (const auto& [name, m] : props)
      if (name == from || isDescendant(name, from)) out.emplace_back(name, std::string(to) + name.substr(from.size()));
    return out;
  }
  // The properties at or below `name` and the locks rooted there.
  std::size_t treeCost(std::string_view name) const {
    // What dropBelow(name) would free, worked out without changing anything.
    std::size_t n = 0;
    for (const auto& [t, l] : locks)
      if (l.root == name || isDescendant(l.root, name)) n += cost(l);
    for (const auto& [k, m] : props)
      if (k == name || isDescendant(k, name)) n += cost(k, m);
    return n;
  }
  // Whether the total stays within its bound once the carried properties live under their new
  // names (a longer name costs more) and what was at or below each of `freed` is gone.
  bool fitsCarried(const Carried& carried, std::initializer_list<std::string_view> freed) const {
    // Names that have lost their properties since the list was made are skipped. The `freed` trees
    // must not overlap, or their cost would be taken off twice; copyMove refuses overlapping
    // names. An empty name stands for nothing freed.
    std::size_t adding = 0, freeing = 0;
    for (const auto& [from, to] : carried)
      if (auto it = props.find(from); it != props.end()) adding += cost(to, it->second);
    for (auto f : freed)
      if (!f.empty()) freeing += treeCost(f);
    return fits(adding, freeing);
  }
  // A copy or move has put its result at `dst`: what was at or below it is gone, the carried
  // properties live under their new names and, after a move, nothing is left below its source.
  void carry(const Carried& carried, std::string_view dst, std::string_view moved_from) {
    // The sets are held here while the tables are cleared. Stored straight under their new names,
    // they would be swept away by dropBelow(dst).
    std::vector<std::pair<std::string, PropMap>> taken;
    for (const auto& [from, to] : carried) {
      auto it = props.find(from);
      if (it == props.end()) continue;
      // A copy leaves the source its properties, so the map is copied; a move takes it out of the
      // table.
      if (moved_from.empty()) {
        taken.emplace_back(to, it->second);
      } else {
        // Reckoned before the map is moved from, as an empty one would give back too little.
        release(cost(it->first, it->second));
        taken.emplace_back(to, std::move(it->second));
        props.erase(it);
      }
    }
    dropBelow(dst);
    // Locks do not travel with a move: those rooted at or below the source end here.
    if (!moved_from.empty()) dropBelow(moved_from);
    for (auto& [to, m] : taken) setProps(to, std::move(m));
  }
};

namespace {

// Handles one request and is then thrown away. It owns only the cleaned name and borrows the rest,
// so it must not outlive the call that made it.
class Server {
 public:
  Server(const RootDir& root, Handler::State& st, http::ResponseWriter& w, http::Request& r)
      : root_(root), st_(st), w_(w), r_(r) {}

  Outcome serve() {
    // "/a/#frag" must not act on "/a/".
    if (!r_.url.fragment.empty() || r_.request_uri.find('#') != std::string::npos)
      return fail(400, "fragment in the request URI");
    // The methods below rely on this cleaned name, so nothing may use it before this point.
    name_ = CleanPath(r_.url.path);
    // Answered like a missing file, so unfinished work does not show.
    if (isStaging(name_)) return fail(404, "a staged name");
    const std::string& m = r_.method;
    if (m == "OPTIONS") return options();
    if (m == "GET" || m == "HEAD" || m == "POST") return get();
    if (m == "DELETE") return del();
    if (m == "PUT") return put();
    if (m == "MKCOL") return mkcol();
    if (m == "COPY" || m == "MOVE") return copyMove(m == "MOVE");
    if (m == "LOCK") return lock();
    if (m == "UNLOCK") return unlock();
    if (m == "PROPFIND") return propfind();
    if (m == "PROPPATCH") return proppatch();
    return fail(405, "unsupported method");
  }

 private:
  // Evaluates the If header and checks that every lock on the resources being changed has its
  // token submitted. `src`/`dst` empty: not changed.
  Outcome confirmLocks(std::string_view src, bool src_deep, std::string_view dst, bool dst_deep) {
    // Tokens named anywhere in the header, whether or not their list holds. Status 0 means go on;
    // otherwise 400 for a bad header, 412 when no list holds and 423 when a token is lacking.
    std::set<std::string> submitted;
    auto hdr = r_.header.Get("If");
    std::lock_guard lk(st_.mu);
    st_.expire();
    if (!hdr.empty()) {
      auto lists = parseIfHeader(hdr);
      if (!lists) return fail(400, "invalid If header");
      bool any = false;
      for (const auto& list : *lists) {
        // Collected before the list is judged, even from a negated condition: naming a token shows
        // that the client knows it, which is a separate question from whether the condition is
        // true.
        for (const auto& c : list.conditions)
          if (!c.token.empty()) submitted.insert(c.token);
        // A list without a resource speaks about the request's own name.
        std::string res = name_;
        if (!list.resource.empty()) {
          auto u = http::ParseURL(list.resource);
          // A list about another server, or with an unreadable URL, cannot hold, though its tokens
          // have been counted already.
          if (!u || (!u->host.empty() && u->host != r_.host)) continue;
          res = CleanPath(u->path);
        }
        if (evalLocked(list, res)) any = true;
      }
      if (!any) return fail(412, "If header condition failed");
    }
    // An exclusive lock wants its own token. Of the shared locks on a name, one token is enough:
    // with two holders on /a, either may write by naming their own, and a third client gets 423.
    for (auto [name, deep] : {std::pair{src, src_deep}, std::pair{dst, dst_deep}}) {
      if (name.empty()) continue;
      bool shared_seen = false, shared_held = false;
      for (const Lock* l : st_.needed(name, deep)) {
        bool held = submitted.count(l->token) > 0;
        if (l->shared) {
          shared_seen = true;
          shared_held = shared_held || held;
        } else if (!held) {
          return fail(423, "locked");
        }
      }
      if (shared_seen && !shared_held) return fail(423, "locked");
    }
    return ok(0);
  }

  // Called with the state mutex held, after expired locks were dropped.
  bool evalLocked(const IfList& list, const std::string& res) {
    // Worked out when the first tag condition needs it and then kept for the rest of the list. It
    // stays empty for a directory or a missing file and then matches no tag.
    std::optional<std::string> etag;
    for (const auto& c : list.conditions) {
      bool v;
      if (!c.token.empty()) {
        auto it = st_.locks.find(c.token);
        v = it != st_.locks.end() && it->second.covers(res);
      } else {
        if (!etag) {
          auto fi = root_.Stat(res);
          etag = fi && !fi->is_dir ? ETagFor(*fi) : std::string();
        }
        // The tag matches in its weak form too, as a client may send back either.
        v = !etag->empty() && (*etag == c.etag || "W/" + *etag == c.etag);
      }
      // Fails when the comparison holds under "Not", or does not hold without it.
      if (v == c.negate) return false;
    }
    return true;
  }

  Outcome options() {
    // For a name that does not exist: only what could create something there. An existing
    // directory or file gets its own list below.
    std::string allow = "OPTIONS, LOCK, PUT, MKCOL";
    if (auto fi = root_.Stat(name_)) {
      allow = fi->is_dir ? "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"
                         : "OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND, PUT";
    }
    w_.Header().Set("Allow", allow);
    // Compliance class 2 announces support for locks.
    w_.Header().Set("DAV", "1, 2");
    w_.Header().Set("MS-Author-Via", "DAV");
    return ok(200);
  }

  Outcome get() {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang the request. The type is
    // checked afterwards on the open descriptor, so the file checked is the file served.
    auto fd = root_.OpenFile(name_, O_RDONLY | O_NONBLOCK);
    if (!fd) return fail(IsNotExist(fd.error()) ? 404 : 403, fd.error());
    auto fi = StatFd(fd->get(), name_);
    if (!fi) return fail(500, fi.error());
    if (fi->is_dir || !S_ISREG(fi->mode)) return fail(405, "not a regular file");
    // Set before ServeContent, which takes it into account for If-Match and If-None-Match.
    w_.Header().Set("ETag", ETagFor(*fi));
    ServeContent(w_, r_, name_, *fi, fd->get());
    return done();
  }

  Outcome del() {
    // Deep, because everything below goes too: a lock by someone else on a file further down also
    // blocks the delete.
    if (auto c = confirmLocks(name_, true, "", false); c.status) return c;
    auto fi = root_.Stat(name_);
    if (!fi) return fail(IsNotExist(fi.error()) ? 404 : 500, fi.error());
    if (auto st = root_.RemoveAll(name_); !st) return fail(405, st.error());
    // The tables change only after the files are gone, so a failed removal keeps its locks and
    // properties.
    std::lock_guard lk(st_.mu);
    st_.dropBelow(name_);
    return ok(204);
  }

  Outcome put() {
    if (auto c = confirmLocks(name_, false, "", false); c.status) return c;
    // The body goes into a staged file beside the target (beside what a link in its place leads
    // to), which replaces the target only once the whole body has arrived.
    std::string target = name_;
    // O_NOFOLLOW together with O_PATH opens a link itself and not what it leads to. Without this
    // step the final rename would replace the link with a plain file. A link that leads nowhere
    // gives 409.
    if (auto f = root_.OpenFile(name_, O_PATH | O_NOFOLLOW)) {
      struct stat ls {};
      if (::fstat(f->get(), &ls) == 0 && S_ISLNK(ls.st_mode)) {
        auto real = root_.RealName(name_);
        if (!real) return fail(IsNotExist(real.error()) ? 409 : 405, real.error());
        target = *real;
      }
    }
    struct stat old {};
    bool existed = false;
    // Looks at the final target for its type, permissions and owner; a missing one is fine and
    // means a new file.
    if (auto f = root_.OpenFile(target, O_PATH)) {
      if (::fstat(f->get(), &old) != 0) return fail(405, fileError(errno, "stat", name_));
      if (!S_ISREG(old.st_mode)) return fail(405, "not a regular file");
      existed = true;
    } else if (!IsNotExist(f.error())) {
      return fail(405, f.error());
    }
    // Only the permission bits are taken over, not set-id or sticky. A new file asks for 0666,
    // which the creation mask narrows.
    const mode_t mode = existed ? (old.st_mode & 0777) : 0666;
    const std::string staging = stagingBeside(target);
    // O_EXCL refuses a name that already exists, so the upload cannot write into someone else's
    // file. A missing parent directory shows up here and becomes 409.
    auto fd = root_.OpenFile(staging, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, mode);
    if (!fd) return fail(IsNotExist(fd.error()) ? 409 : 405, fileError(Errno(fd.error()), "open", name_));
    // Made only after the open has succeeded, so a failed one removes nothing.
    Staged staged(root_, staging);
    if (existed) {  // as the target was: its permissions, whatever the creation mask, and its owner
      (void)::fchmod(fd->get(), mode);
      if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(fd->get(), old.st_uid, old.st_gid);
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
      // A broken body returns here; `staged` then deletes the partial file and the target stays as
      // it was.
      auto n = r_.body->Read(buf);
      if (!n) return fail(405, n.error());
      if (*n == 0) break;
      std::size_t off = 0;
      while (off < *n) {
        ssize_t k = ::write(fd->get(), buf.data() + off, *n - off);
        // An interrupted write is tried again, and a short one carries on at `off`. A write of 0
        // bytes is reported as EIO, as errno says nothing then.
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return fail(405, fileError(k < 0 ? errno : EIO, "write", name_));
        off += static_cast<std::size_t>(k);
      }
    }
    if (auto st = root_.Rename(staging, target); !st) return fail(405, fileError(Errno(st.error()), "rename", name_));
    // The staged name is gone after the rename, so there is nothing left to remove.
    staged.release();
    // Read from the descriptor, which still leads to the file just written even if another request
    // has replaced the name since.
    if (auto fi = StatFd(fd->get(), name_)) w_.Header().Set("ETag", ETagFor(*fi));
    return ok(201);
  }

  Outcome mkcol() {
    if (auto c = confirmLocks(name_, false, "", false); c.status) return c;
    // A length other than 0 is not proof of a body, so one byte is tried: getting it, or failing
    // to read, gives 415.
    if (r_.content_length != 0) {
      char b;
      auto n = r_.body->Read(std::span<char>(&b, 1));
      if (!n || *n > 0) return fail(415, "MKCOL with a body");
    }
    if (auto st = root_.Mkdir(name_, 0777); !st) {
      // "Does not exist" can only mean the parent here, hence 409; other failures, an existing
      // name among them, give 405.
      if (IsNotExist(st.error())) return fail(409, st.error());
      return fail(405, st.error());
    }
    return ok(201);
  }

  // The Destination header as a name in this tree.
  Outcome destination(std::string& dst) {
    // On success `dst` is cleaned and status 0 returned. A plain path such as "/b" is taken as it
    // is; a full URL must name the host of this request, otherwise 502.
    auto hdr = r_.header.Get("Destination");
    if (hdr.empty()) return fail(400, "missing Destination header");
    auto u = http::ParseURL(hdr);
    if (!u) return fail(400, u.error());
    if (!u->host.empty() && u->host != r_.host) return fail(502, "Destination is on another server");
    dst = CleanPath(u->path);
    if (isStaging(dst)) return fail(403, "Destination is a staged name");
    return ok(0);
  }

  // Headers are checked first, then locks, then the disk, so a malformed or locked request has
  // changed nothing when it is refused.
  Outcome copyMove(bool move) {
    std::string dst;
    if (auto d = destination(dst); d.status) return d;
    // Overwriting an ancestor of the source would delete the source before it is copied or moved.
    if (dst == name_ || isDescendant(dst, name_) || isDescendant(name_, dst) || name_ == "/")
      return fail(403, "destination overlaps the source");
    bool overwrite = true;
    if (auto o = r_.header.Get("Overwrite"); !o.empty()) {
      if (o == "F") {
        overwrite = false;
      } else if (o != "T") {
        return fail(400, "invalid Overwrite header");
      }
    }
    int64_t depth = -1;
    if (auto h = r_.header.Get("Depth"); !h.empty()) {
      depth = parseDepth(h);
      // A move always takes the whole tree, so only infinity is accepted; a copy may also ask for
      // 0, the resource without its members.
      if (move ? depth != -1 : (depth != 0 && depth != -1)) return fail(400, "invalid Depth header");
    }
    // A copy does not change its source, so only locks on the destination count. A move needs both
    // sides, each with everything below it.
    if (auto c = move ? confirmLocks(name_, true, dst, true) : confirmLocks("", false, dst, true); c.status) return c;
    auto src_fi = root_.Stat(name_);
    if (!src_fi) return fail(IsNotExist(src_fi.error()) ? 404 : 500, src_fi.error());
    bool replacing = false;
    if (auto fi = root_.Stat(dst)) {
      if (!overwrite) return fail(412, "destination exists");
      // Decides the answer as well: 204 for a replaced destination, 201 for a new one.
      replacing = true;
    } else if (!IsNotExist(fi.error())) {
      return fail(403, fi.error());
    } else if (auto parent = root_.Stat(ParentOf(dst)); !parent || !parent->is_dir) {
      return fail(409, "destination's parent collection does not exist");
    }
    if (auto o = move ? moveFiles(dst, replacing) : copyFiles(dst, depth, replacing); o.status) return o;
    return ok(replacing ? 204 : 201);
  }

  // Puts `from` at `to`. An existing `to` is first moved aside to a staged name (put back when the
  // rename fails), which the caller removes once it no longer holds the state lock.
  Outcome replace(const std::string& from, const std::string& to, Staged& aside) {
    // Renaming over a directory that is not empty fails, so the old destination has to leave
    // first. For `to` = /b: /b goes to a staged name beside it, then `from` becomes /b.
    std::string name = stagingBeside(to);
    if (auto st = root_.Rename(to, name, false)) {
      // Only a destination that has really been moved aside is handed over for removal; a missing
      // one leaves `aside` empty.
      aside.adopt(name);
    } else if (!IsNotExist(st.error())) {
      return fail(500, st.error());
    }
    if (auto st = root_.Rename(from, to); !st) {
      // Once the old destination is back in its place, `aside` must forget the name.
      if (!aside.name().empty() && root_.Rename(name, to, false)) aside.release();
      return fail(IsNotExist(st.error()) ? 409 : 500, st.error());
    }
    return ok(0);
  }

  // The room the moved properties take under their new names is reckoned before anything moves,
  // and the check, the renames and the change of the tables happen under one hold of the lock.
  Outcome moveFiles(const std::string& dst, bool replacing) {
    // Declared before the lock guard and so destroyed after it: deleting a large old destination
    // does not hold up other requests.
    Staged aside(root_);
    std::lock_guard lk(st_.mu);
    auto carried = st_.below(name_, dst);
    // The source's entries count as freed because they leave with the move, and so does what a
    // replaced destination held.
    if (!st_.fitsCarried(carried, {name_, replacing ? dst : ""}))
      return refuseTotal(fmt::format("properties moved to {} would pass the server's {} bytes", dst, kMaxDeadBytesTotal));
    if (auto o = replace(name_, dst, aside); o.status) return o;
    // Comes after the renames, so a failed move leaves the tables describing the files as they
    // still are.
    st_.carry(carried, dst, name_);
    return ok(0);
  }

  // Walks what copying `src` takes, parents first, calling `each(source name, name relative to
  // the copy's top, info)`: linked files count as files; linked directories and staged names are
  // left out (links can form cycles). A failing `each` ends the walk with its outcome.
  template <class Each>
  Outcome walkCopy(const std::string& src, const std::string& rel, int64_t depth, int recursion, Each& each) {
    if (recursion > kMaxCopyRecursion) return fail(500, "copy: recursion too deep");
    auto fi = root_.Stat(src);
    if (!fi) return fail(IsNotExist(fi.error()) ? 404 : 500, fi.error());
    // Called for a directory before its entries, so the copy of a directory exists when its
    // children are made.
    if (auto o = each(src, rel, *fi); o.status) return o;
    // The depth here is 0 or infinity, which is why it is passed down unchanged.
    if (!fi->is_dir || depth == 0) return ok(0);
    auto entries = root_.ReadDir(src);
    if (!entries) return fail(500, entries.error());
    for (const auto& e : *entries) {
      if (e.name.starts_with(kStagingPrefix)) continue;
      std::string s = (src == "/" ? "" : src) + "/" + e.name;
      if (S_ISLNK(e.mode)) {
        auto target = root_.Stat(s);
        // A link that is dangling, or that cannot be resolved inside the root, is passed over
        // without failing the copy.
        if (!target || target->is_dir) continue;
      }
      if (auto o = walkCopy(s, rel + "/" + e.name, depth, recursion + 1, each); o.status) return o;
    }
    return ok(0);
  }

  // A copy is reckoned (the room its properties take; what it cannot copy) before it touches the
  // disk, made under a staged name beside the destination and put in place only once whole: a
  // refusal or failure on the way leaves source and destination as they were.
  Outcome copyFiles(const std::string& dst, int64_t depth, bool replacing) {
    // A snapshot of the source names that have properties, so the two walks below can look them up
    // without holding the mutex. With depth 0 only the source itself counts.
    std::set<std::string> with_props;
    {
      std::lock_guard lk(st_.mu);
      for (const auto& [from, to] : st_.below(name_, dst))
        if (depth != 0 || from == name_) with_props.insert(from);
    }
    Handler::State::Carried planned;
    // Refuses FIFOs, devices and the like before anything is written. Properties are planned just
    // for the names the walk reaches, so those of skipped entries are not carried.
    auto plan = [&](const std::string& src, const std::string& rel, const FileInfo& fi) {
      if (!fi.is_dir && !S_ISREG(fi.mode)) return fail(403, src + ": not a regular file");
      if (with_props.count(src)) planned.emplace_back(src, dst + rel);
      return ok(0);
    };
    if (auto o = walkCopy(name_, "", depth, 0, plan); o.status) return o;
    // Only the old destination is freed; the source keeps its own. Needs the state mutex.
    auto fits = [&](const Handler::State::Carried& carried) {
      return st_.fitsCarried(carried, {replacing ? std::string_view(dst) : std::string_view()});
    };
    auto full = [&] { return refuseTotal(fmt::format("properties copied to {} would pass the server's {} bytes", dst, kMaxDeadBytesTotal)); };
    {
      std::lock_guard lk(st_.mu);
      // Spares the disk work when there is plainly no room. Other requests may use up the room
      // during the copy, so the test is repeated under the lock that puts the copy in place.
      if (!fits(planned)) return full();
    }

    Staged staged(root_, stagingBeside(dst));
    // Gathered again by the second walk, as the tree may have changed since it was planned.
    Handler::State::Carried carried;
    auto copy = [&](const std::string& src, const std::string& rel, const FileInfo& fi) {
      // `rel` is empty for the top, which becomes the staged name itself, and "/x" for a child,
      // which lands inside it.
      const std::string out = staged.name() + rel;
      if (fi.is_dir) {
        if (auto st = root_.Mkdir(out, fi.mode & 07777); !st) return fail(IsNotExist(st.error()) ? 409 : 403, st.error());
      } else if (auto o = copyFile(src, out, fi); o.status) {
        return o;
      }
      if (with_props.count(src)) carried.emplace_back(src, dst + rel);
      return ok(0);
    };
    if (auto o = walkCopy(name_, "", depth, 0, copy); o.status) return o;
    // As in moveFiles, both staged names are declared before the lock guard, so removing what they
    // hold happens after the mutex is released.
    Staged aside(root_);
    std::lock_guard lk(st_.mu);
    if (!fits(carried)) return full();
    if (auto o = replace(staged.name(), dst, aside); o.status) return o;
    staged.release();
    // The empty last argument marks a copy: the source keeps its properties and locks.
    st_.carry(carried, dst, "");
    return ok(0);
  }

  Outcome copyFile(const std::string& src, const std::string& dst, const FileInfo& fi) {
    auto in = root_.OpenFile(src, O_RDONLY | O_NONBLOCK);
    if (!in) return fail(500, in.error());
    auto info = StatFd(in->get(), src);
    if (!info) return fail(500, info.error());
    // Checked again on the open descriptor, as the name may lead to something else by now.
    if (!S_ISREG(info->mode)) return fail(403, "not a regular file");
    // The destination lies in the staged tree, so O_EXCL fails only if something unexpected is
    // there. The creation mask may narrow the permissions.
    auto out = root_.OpenFile(dst, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, fi.mode & 0777);
    if (!out) return fail(IsNotExist(out.error()) ? 409 : 403, out.error());
    std::vector<char> buf(64 * 1024);
    // A failure part way simply returns; the caller's staged name is removed with the partial file
    // in it.
    for (;;) {
      ssize_t n = ::read(in->get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(500, fileError(errno, "read", src));
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t k = ::write(out->get(), buf.data() + off, static_cast<std::size_t>(n - off));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return fail(500, fileError(k < 0 ? errno : EIO, "write", dst));
        off += k;
      }
    }
    return ok(0);
  }

  Result<std::string> readXMLBody() {
    auto body = http::ReadAll(*r_.body, kMaxXMLBody);
    if (!body) return Fail(body.error());
    // Counted now although the memory is still in use: the trim is considered only when the
    // request has ended.
    Giveback::get().freed(body->size());  // once the request ends, with what was parsed from it
    return std::move(*body);
  }

  Outcome lock() {
    auto timeout = parseTimeout(r_.header.Get("Timeout"));
    if (!timeout) return fail(400, "invalid Timeout header");
    auto body = readXMLBody();
    if (!body) return fail(400, body.error());
    // LOCK without a body refreshes an existing lock instead of making one.
    if (body->find_first_not_of(" \t\r\n") == std::string::npos) return refreshLock(*timeout);

    pugi::xml_document doc;
    if (auto st = xml::Parse(doc, *body); !st) return fail(400, st.error());
    auto rootEl = doc.document_element();
    xml::Scope scope;
    if (auto st = xml::Enter(rootEl, scope); !st) return fail(400, st.error());
    auto rn = xml::NameOf(rootEl, scope);
    if (!rn || *rn != xml::QName{"DAV:", "lockinfo"}) return fail(400, "invalid lockinfo");
    Lock l;
    bool scope_seen = false, type_seen = false;
    for (auto c : rootEl.children()) {
      if (c.type() != pugi::node_element) continue;
      // Each element works on its own copy of the scope, so a prefix declared on it does not reach
      // its siblings. The other XML readers below do the same.
      xml::Scope cs = scope;
      if (auto st = xml::Enter(c, cs); !st) return fail(400, st.error());
      auto cn = xml::NameOf(c, cs);
      if (!cn) return fail(400, cn.error());
      // Elements from other namespaces are skipped, which leaves room for extensions.
      if (cn->ns != kDAV) continue;
      if (cn->local == "lockscope" || cn->local == "locktype") {
        for (auto g : c.children()) {
          if (g.type() != pugi::node_element) continue;
          xml::Scope gs = cs;
          if (auto st = xml::Enter(g, gs); !st) return fail(400, st.error());
          auto gn = xml::NameOf(g, gs);
          if (!gn || gn->ns != kDAV) return fail(400, "invalid lockinfo");
          if (cn->local == "lockscope") {
            if (gn->local != "exclusive" && gn->local != "shared") return fail(400, "invalid lockscope");
            l.shared = gn->local == "shared";
            scope_seen = true;
          } else {
            if (gn->local != "write") return fail(422, "unsupported locktype");
            type_seen = true;
          }
        }
      } else if (cn->local == "owner") {
        // Kept as XML text with its namespaces written out, so it can be repeated later inside a
        // different document.
        auto inner = xml::InnerXML(c, cs, kMaxDeadValueBytes);
        if (!inner && inner.error().find<xml::TooLarge>())
          return refuseStorage(w_, fmt::format("lock owner longer than {} bytes", kMaxDeadValueBytes));
        if (!inner) return fail(400, inner.error());
        l.owner_xml = std::move(*inner);
      }
    }
    if (!scope_seen || !type_seen) return fail(400, "invalid lockinfo");
    if (auto h = r_.header.Get("Depth"); !h.empty()) {
      int64_t d = parseDepth(h);
      // Depth 1 is not a lock depth. Without the header the lock is infinite, the default of the
      // struct.
      if (d != 0 && d != -1) return fail(400, "invalid Depth header");
      l.zero_depth = d == 0;
    }
    l.root = name_;
    l.timeout_s = *timeout;
    // A negative timeout is infinite and keeps the default expiry.
    if (*timeout >= 0) l.expiry = SteadyClock::now() + std::chrono::seconds(*timeout);
    l.token = newToken();
    // Starts with the new lock; the loop adds those already rooted at the same name for the limit
    // per resource.
    std::size_t held = lockBytes(l);
    bool total = false;
    {
      std::lock_guard lk(st_.mu);
      st_.expire();
      for (const auto& [t, e] : st_.locks) {
        // Tested both ways: an infinite lock on /a reaches a new one on /a/b, and a new infinite
        // lock on /a reaches an old one on /a/b. Overlapping locks are allowed only when both are
        // shared.
        bool overlap = e.covers(l.root) || l.covers(e.root);
        if (overlap && (!e.shared || !l.shared)) return fail(423, "locked");
        if (e.root == l.root) held += lockBytes(e);
      }
      total = !st_.fits(Handler::State::cost(l));
      // Checked and added under one hold of the mutex, so two requests cannot both be granted the
      // same name or the last free bytes. The refusals are answered after it is released.
      if (held <= kMaxDeadBytesPerResource && !total) st_.addLock(l);
    }
    if (held > kMaxDeadBytesPerResource)
      return refuseStorage(w_, fmt::format("locks on {} would hold more than {} bytes", l.root, kMaxDeadBytesPerResource));
    if (total) return refuseTotal(fmt::format("a lock on {} would pass the server's {} bytes", l.root, kMaxDeadBytesTotal));
    int status = 200;
    // Locking a missing name creates an empty file, answered with 201. The lock is already in the
    // table by then, so each failure from here on must take it out again through dropLock.
    if (auto fi = root_.Stat(name_); !fi) {
      if (!IsNotExist(fi.error())) return dropLock(l.token, fail(500, fi.error()));
      // Neither O_EXCL nor O_TRUNC: a file that another request made in the meantime is kept with
      // its content.
      auto fd = root_.OpenFile(name_, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
      if (!fd) return dropLock(l.token, fail(IsNotExist(fd.error()) ? 409 : 500, fd.error()));
      status = 201;
    }
    w_.Header().Set("Lock-Token", "<" + l.token + ">");
    writeXML(w_, status, R"(<D:prop xmlns:D="DAV:"><D:lockdiscovery>)" + activeLockXML(l) + "</D:lockdiscovery></D:prop>");
    return done();
  }

  // Hands the outcome back so that undoing the lock fits into the caller's return statement.
  Outcome dropLock(const std::string& token, Outcome o) {
    std::lock_guard lk(st_.mu);
    st_.eraseLock(token);
    return o;
  }

  Outcome refreshLock(int64_t timeout) {
    auto hdr = r_.header.Get("If");
    if (hdr.empty()) return fail(400, "lock refresh without If header");
    auto lists = parseIfHeader(hdr);
    if (!lists) return fail(400, "invalid If header");
    // Copied under the mutex so that the answer can be written after it is released.
    Lock copy;
    {
      std::lock_guard lk(st_.mu);
      st_.expire();
      Lock* found = nullptr;
      for (const auto& list : *lists)
        for (const auto& c : list.conditions) {
          // The first token that is not negated and whose lock covers the request's name wins.
          // Further tokens are passed over, and a resource tag in the header plays no part.
          if (c.token.empty() || c.negate || found) continue;
          auto it = st_.locks.find(c.token);
          if (it != st_.locks.end() && it->second.covers(name_)) found = &it->second;
        }
      if (!found) return fail(412, "no such lock");
      found->timeout_s = timeout;
      // The new timeout counts from now and replaces the old one, even if it is shorter. Neither
      // field enters into the lock's cost, so `held` needs no change.
      found->expiry = timeout < 0 ? SteadyClock::time_point::max() : SteadyClock::now() + std::chrono::seconds(timeout);
      copy = *found;
    }
    writeXML(w_, 200, R"(<D:prop xmlns:D="DAV:"><D:lockdiscovery>)" + activeLockXML(copy) + "</D:lockdiscovery></D:prop>");
    return done();
  }

  Outcome unlock() {
    std::string_view t = r_.header.Get("Lock-Token");
    // Three characters are the least that can hold a token: the two brackets and one character
    // between them.
    if (t.size() < 3 || t.front() != '<' || t.back() != '>') return fail(400, "invalid Lock-Token header");
    std::string token(t.substr(1, t.size() - 2));
    std::lock_guard lk(st_.mu);
    st_.expire();
    auto it = st_.locks.find(token);
    if (it == st_.locks.end()) return fail(409, "no such lock");
    // The request may name anything the lock covers, not only its root: an infinite lock on /a can
    // be released through /a/b.
    if (!it->second.covers(name_)) return fail(409, "lock token does not match the request URL");
    st_.eraseLock(token);
    return ok(204);
  }

  // Properties of one resource, as requested.
  struct Request {
    enum Kind { AllProp, PropName, Prop } kind = AllProp;
    std::vector<xml::QName> names;  // Prop; for AllProp the <include>d ones
  };

  // `found` tells an absent property from an empty one: a directory has no content length, whereas
  // a plain file has an empty resourcetype. Leaving the switch by `break` means absent.
  std::string propValue(LiveProp p, const std::string& name, const FileInfo& fi, bool& found) {
    found = true;
    switch (p) {
      case kResourceType:
        return fi.is_dir ? "<D:collection/>" : "";
      case kDisplayName:
        return name == "/" ? "" : xml::Escape(BaseOf(name));
      case kContentLength:
        if (fi.is_dir) break;
        return std::to_string(fi.size);
      case kLastModified:
        return HTTPTime(fi.mtime.tv_sec);
      case kContentType: {
        if (fi.is_dir) break;
        std::string ct(TypeByExtension(name));
        // With an unknown extension the first 512 bytes decide. A file that cannot be opened or
        // read keeps the general binary type.
        if (ct.empty()) {
          ct = "application/octet-stream";
          if (auto fd = root_.OpenFile(name, O_RDONLY | O_NONBLOCK)) {
            char buf[512];
            ssize_t n = ::pread(fd->get(), buf, sizeof buf, 0);
            if (n >= 0) ct = std::string(http::DetectContentType(std::string_view(buf, static_cast<std::size_t>(n))));
          }
        }
        return xml::Escape(ct);
      }
      case kETag:
        if (fi.is_dir) break;
        return xml::Escape(ETagFor(fi));
      case kSupportedLock:
        return std::string(kSupportedLockXML);
      case kLockDiscovery: {
        std::string out;
        // Taken here, so propValue must not be called with the state mutex held.
        std::lock_guard lk(st_.mu);
        st_.expire();
        for (const auto& [t, l] : st_.locks)
          if (l.covers(name)) out += activeLockXML(l);
        return out;
      }
    }
    found = false;
    return {};
  }

  // For {urn:x}color with value "red" this gives <R:color xmlns:R="urn:x">red</R:color>. The
  // prefix is bound on the element itself, so properties of different namespaces can stand side by
  // side. `empty` leaves the value out, for answers that list names only.
  static std::string element(const xml::QName& q, std::string_view value, bool empty) {
    std::string open, close;
    if (q.ns == kDAV) {
      open = "D:" + q.local;
      close = open;
    } else if (q.ns.empty()) {
      open = q.local + " xmlns=\"\"";
      close = q.local;
    } else {
      open = "R:" + q.local + " xmlns:R=\"" + xml::Escape(q.ns) + "\"";
      close = "R:" + q.local;
    }
    if (empty || value.empty()) return "<" + open + "/>";
    return "<" + open + ">" + std::string(value) + "</" + close + ">";
  }

  std::string propstat(const std::string& props, int status) {
    return "<D:propstat><D:prop>" + props + "</D:prop><D:status>" + statusLine(status) + "</D:status></D:propstat>";
  }

  std::string responseFor(const std::string& name, const FileInfo& fi, const Request& req) {
    // A copy, made in its own short hold of the mutex. It must be released before the live
    // properties are built, because lockdiscovery takes it again.
    PropMap dead;
    {
      std::lock_guard lk(st_.mu);
      if (auto it = st_.props.find(name); it != st_.props.end()) dead = it->second;
    }
    std::string found, missing;
    auto addLive = [&](LiveProp p, const xml::QName& q, bool names_only) {
      bool ok = false;
      std::string v = propValue(p, name, fi, ok);
      // A live property that does not apply here is reported as missing only when it was asked for
      // by name.
      if (ok) {
        found += element(q, v, names_only);
      } else if (req.kind == Request::Prop) {
        missing += element(q, "", true);
      }
    };
    if (req.kind == Request::Prop) {
      for (const auto& q : req.names) {
        if (auto lp = liveProp(q)) {
          addLive(*lp, q, false);
        } else if (auto it = dead.find(q); it != dead.end()) {
          found += element(q, it->second, false);
        } else {
          missing += element(q, "", true);
        }
      }
    } else {
      bool names_only = req.kind == Request::PropName;
      for (const auto& [n, p] : kLiveProps) addLive(p, xml::QName{"DAV:", std::string(n)}, names_only);
      for (const auto& [q, v] : dead) found += element(q, v, names_only);
    }
    std::string out = "<D:response><D:href>" + hrefFor(name, fi.is_dir) + "</D:href>";
    if (!found.empty()) out += propstat(found, 200);
    if (!missing.empty()) out += propstat(missing, 404);
    if (found.empty() && missing.empty()) out += propstat("", 200);
    return out + "</D:response>";
  }

  Result<Request> parsePropfind(std::string_view body) {
    Request req;
    // An empty body asks for everything, as <allprop/> would.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return req;
    pugi::xml_document doc;
    if (auto st = xml::Parse(doc, body); !st) return Fail(st.error());
    auto root = doc.document_element();
    xml::Scope scope;
    if (auto st = xml::Enter(root, scope); !st) return Fail(st.error());
    auto rn = xml::NameOf(root, scope);
    if (!rn) return Fail(rn.error());
    if (*rn != xml::QName{"DAV:", "propfind"}) return Fail("not a propfind element");
    // Exactly one of prop, propname and allprop is required. <include> is handled before that test
    // and may stand beside them.
    bool seen = false;
    for (auto c : root.children()) {
      if (c.type() != pugi::node_element) continue;
      xml::Scope cs = scope;
      if (auto st = xml::Enter(c, cs); !st) return Fail(st.error());
      auto cn = xml::NameOf(c, cs);
      if (!cn) return Fail(cn.error());
      // Unknown elements are ignored in other namespaces but refused in DAV: further down.
      if (cn->ns != kDAV) continue;
      auto names = [&]() -> Status {
        for (auto g : c.children()) {
          if (g.type() != pugi::node_element) continue;
          xml::Scope gs = cs;
          if (auto st = xml::Enter(g, gs); !st) return st;
          auto gn = xml::NameOf(g, gs);
          if (!gn) return Fail(gn.error());
          req.names.push_back(*gn);
        }
        return Ok();
      };
      if (cn->local == "include") {
        if (auto st = names(); !st) return Fail(st.error());
        continue;
      }
      if (seen) return Fail("more than one of prop, propname and allprop");
      seen = true;
      if (cn->local == "prop") {
        req.kind = Request::Prop;
        if (auto st = names(); !st) return Fail(st.error());
        if (req.names.empty()) return Fail("empty prop element");
      } else if (cn->local == "propname") {
        req.kind = Request::PropName;
      } else if (cn->local == "allprop") {
        req.kind = Request::AllProp;
      } else {
        return Fail("unknown propfind element");
      }
    }
    if (!seen) return Fail("empty propfind");
    return req;
  }

  void walk(const std::string& name, const FileInfo& fi, int64_t depth, const Request& req, std::string& out) {
    out += responseFor(name, fi, req);
    if (!fi.is_dir || depth == 0) return;
    auto entries = root_.ReadDir(name);
    // A directory that cannot be read still appears itself, just without members.
    if (!entries) return;
    // Gives the same order each time, whatever order the file system returns.
    std::sort(entries->begin(), entries->end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    // Depth 1 lists the children with depth 0, which stops there; infinity stays -1 all the way
    // down.
    for (const auto& e : *entries) {
      if (e.name.starts_with(kStagingPrefix)) continue;
      std::string child = (name == "/" ? "" : name) + "/" + e.name;
      auto cfi = root_.Stat(child);  // follows links that stay inside
      // Skips entries removed since the listing and links that cannot be resolved.
      if (!cfi) continue;
      // A linked directory is listed but not entered: links can form cycles.
      walk(child, *cfi, S_ISLNK(e.mode) ? 0 : (depth < 0 ? -1 : depth - 1), req, out);
    }
  }

  Outcome propfind() {
    auto fi = root_.Stat(name_);
    if (!fi) return fail(IsNotExist(fi.error()) ? 404 : 500, fi.error());
    // Without a Depth header the whole tree is listed.
    int64_t depth = -1;
    if (auto h = r_.header.Get("Depth"); !h.empty()) {
      depth = parseDepth(h);
      if (depth == -2) return fail(400, "invalid Depth header");
    }
    auto body = readXMLBody();
    if (!body) return fail(400, body.error());
    auto req = parsePropfind(*body);
    if (!req) return fail(400, req.error());
    // The answer is collected whole before anything is sent; `out` can grow large, which is why
    // its size is reported for the trim below.
    std::string out = R"(<D:multistatus xmlns:D="DAV:">)";
    walk(name_, *fi, depth, *req, out);
    out += "</D:multistatus>";
    writeXML(w_, 207, out);
    Giveback::get().freed(out.size());
    return done();
  }

  Outcome proppatch() {
    if (auto c = confirmLocks(name_, false, "", false); c.status) return c;
    auto fi = root_.Stat(name_);
    if (!fi) return fail(IsNotExist(fi.error()) ? 404 : 500, fi.error());
    auto body = readXMLBody();
    if (!body) return fail(400, body.error());
    pugi::xml_document doc;
    if (auto st = xml::Parse(doc, *body); !st) return fail(400, st.error());
    auto root = doc.document_element();
    xml::Scope scope;
    if (auto st = xml::Enter(root, scope); !st) return fail(400, st.error());
    auto rn = xml::NameOf(root, scope);
    if (!rn || *rn != xml::QName{"DAV:", "propertyupdate"}) return fail(400, "not a propertyupdate element");
    struct Patch {
      bool remove;
      xml::QName name;
      std::string value;
    };
    // In document order, which is also the order in which they are applied.
    std::vector<Patch> patches;
    for (auto c : root.children()) {
      if (c.type() != pugi::node_element) continue;
      xml::Scope cs = scope;
      if (auto st = xml::Enter(c, cs); !st) return fail(400, st.error());
      auto cn = xml::NameOf(c, cs);
      if (!cn) return fail(400, cn.error());
      // Other elements inside a propertyupdate are ignored rather than refused.
      if (cn->ns != kDAV || (cn->local != "set" && cn->local != "remove")) continue;
      bool remove = cn->local == "remove";
      for (auto p : c.children()) {
        if (p.type() != pugi::node_element) continue;
        xml::Scope ps = cs;
        if (auto st = xml::Enter(p, ps); !st) return fail(400, st.error());
        auto pn = xml::NameOf(p, ps);
        if (!pn) return fail(400, pn.error());
        if (*pn != xml::QName{"DAV:", "prop"}) return fail(400, "expected a prop element");
        for (auto e : p.children()) {
          if (e.type() != pugi::node_element) continue;
          xml::Scope es = ps;
          if (auto st = xml::Enter(e, es); !st) return fail(400, st.error());
          auto en = xml::NameOf(e, es);
          if (!en) return fail(400, en.error());
          auto v = xml::InnerXML(e, es, kMaxDeadValueBytes);
          if (!v && v.error().find<xml::TooLarge>())
            return refuseStorage(w_, fmt::format("property value longer than {} bytes", kMaxDeadValueBytes));
          if (!v) return fail(400, v.error());
          // A removal needs only the name, so its content is dropped.
          patches.push_back(Patch{remove, *en, remove ? std::string() : std::move(*v)});
        }
      }
    }
    if (patches.empty()) return fail(400, "empty propertyupdate");
    // One live property spoils the whole update. Setting getetag together with a color gives 403
    // for getetag and 424 for color, and nothing is stored.
    bool forbidden = std::any_of(patches.begin(), patches.end(), [](const Patch& p) { return liveProp(p.name).has_value(); });
    std::string ok_props, bad_props, dep_props;
    for (const auto& p : patches) {
      // Built before the values are moved out of the patches; the answer shows names only.
      std::string el = element(p.name, "", true);
      if (!forbidden) {
        ok_props += el;
      } else if (liveProp(p.name)) {
        bad_props += el;
      } else {
        dep_props += el;
      }
    }
    // Stays 0 when the update is forbidden, so neither storage refusal below applies and the
    // multistatus goes out.
    std::size_t total = 0;
    bool serverFull = false;
    if (!forbidden) {
      std::lock_guard lk(st_.mu);
      // The resource's properties as they would be after the update, measured before any change
      // (the update is all or nothing).
      PropMap after;
      if (auto it = st_.props.find(name_); it != st_.props.end()) after = it->second;
      // Later patches win: setting a property and then removing it leaves it gone.
      for (auto& p : patches) {
        if (p.remove) {
          after.erase(p.name);
        } else {
          after[p.name] = std::move(p.value);
        }
      }
      for (const auto& [n, v] : after) total += propBytes(n, v);
      // The present set counts as freed, since setProps replaces it. An update that leaves no
      // properties passes even when the server is full, so clients can always make room.
      serverFull = !after.empty() && !st_.fits(Handler::State::cost(name_, after), st_.costOf(name_));
      if (total <= kMaxDeadBytesPerResource && !serverFull) st_.setProps(name_, std::move(after));
    }
    // Answered outside the block above, with the mutex released.
    if (total > kMaxDeadBytesPerResource)
      return refuseStorage(w_, fmt::format("properties of {} would hold more than {} bytes", name_, kMaxDeadBytesPerResource));
    if (serverFull)
      return refuseTotal(fmt::format("properties of {} would pass the server's {} bytes", name_, kMaxDeadBytesTotal));
    std::string out = R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>)" + hrefFor(name_, fi->is_dir) + "</D:href>";
    if (!ok_props.empty()) out += propstat(ok_props, 200);
    if (!bad_props.empty()) out += propstat(bad_props, 403);
    if (!dep_props.empty()) out += propstat(dep_props, 424);
    out += "</D:response></D:multistatus>";
    writeXML(w_, 207, out);
    return done();
  }

  const RootDir& root_;
  Handler::State& st_;
  http::ResponseWriter& w_;
  http::Request& r_;
  // Cleaned request path, set by serve() before it picks a method.
  std::string name_;
};

}  // namespace

// The state is held through a shared pointer, so copies of a Handler work on the same locks and
// properties.
Handler::Handler(RootDir root, Logger logger)
    : root_(std::move(root)), state_(std::make_shared<State>()), logger_(std::move(logger)) {}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  // First in the function and so destroyed last, after the Server and the outcome have freed their
  // memory.
  Giveback::InFlight in_flight;
  Server s(root_, *state_, w, r);
  Outcome o = s.serve();
  // Three cases: a status with an XML body, a status with a short text, or status 0, where the
  // method has written its own answer.
  if (o.status != 0 && !o.xml.empty()) {
    writeXML(w, o.status, o.xml);
  } else if (o.status != 0) {
    w.WriteHeader(o.status);
    // Successful answers go without text; 204 may not have a body at all.
    if (o.status != 204 && o.status != 201 && o.status != 200) (void)w.Write(http::StatusText(o.status));
  }
  // Asked separately from the status, because a storage refusal that wrote its own answer still
  // has an error to log.
  if (o.err && logger_) logger_(r, *o.err);
}

http::Handler Handler::AsHandler() const {
  // The closure owns a copy, so it may outlive this object, and the copy shares the same state.
  auto self = std::make_shared<Handler>(*this);
  return [self](http::ResponseWriter& w, http::Request& r) { self->ServeHTTP(w, r); };
}

}  // namespace kivo::webdav
