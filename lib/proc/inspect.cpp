#include "lib/proc/inspect.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_set>

namespace kivo::proc {

namespace {

Error sysErr(int err, std::string_view what) {
  std::error_code ec(err, std::system_category());
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::from(ec, fmt::format("{}: {}", what, text));
}

// The whole of a /proc file (their size reads as 0, so read to the end).
Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(sysErr(errno, "open " + path));
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      out.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return Fail(sysErr(errno, "read " + path));
    }
  }
}

bool parseHex32(std::string_view s, uint32_t& out) {
  if (s.size() != 8) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The kernel prints each 32-bit word of the address as the integer its bytes make in host order,
// so copying the parsed integer back gives the bytes in network order.
bool decodeAddress(std::string_view hex, bool ipv6, std::string& ip) {
  char text[INET6_ADDRSTRLEN];
  if (!ipv6) {
    uint32_t w;
    if (!parseHex32(hex, w)) return false;
    std::array<unsigned char, 4> b;
    std::memcpy(b.data(), &w, 4);
    if (::inet_ntop(AF_INET, b.data(), text, sizeof text) == nullptr) return false;
    ip = text;
    return true;
  }
  if (hex.size() != 32) return false;
  std::array<unsigned char, 16> b;
  for (int i = 0; i < 4; ++i) {
    uint32_t w;
    if (!parseHex32(hex.substr(static_cast<std::size_t>(i) * 8, 8), w)) return false;
    std::memcpy(b.data() + i * 4, &w, 4);
  }
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped, 12) == 0) {
    if (::inet_ntop(AF_INET, b.data() + 12, text, sizeof text) == nullptr) return false;
  } else if (::inet_ntop(AF_INET6, b.data(), text, sizeof text) == nullptr) {
    return false;
  }
  ip = text;
  return true;
}

std::string_view stateName(unsigned st) {
  static constexpr std::string_view kNames[] = {
      "",          "ESTABLISHED", "SYN_SENT", "SYN_RECV",   "FIN_WAIT1", "FIN_WAIT2",  "TIME_WAIT",
      "CLOSE",     "CLOSE_WAIT",  "LAST_ACK", "LISTEN",     "CLOSING",   "NEW_SYN_RECV"};
  if (st < std::size(kNames) && st != 0) return kNames[st];
  return "UNKNOWN";
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool parsePid(std::string_view s, pid_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && out > 0;
}

Error endedError(pid_t pid) { return Error(fmt::format("process {} has ended", pid)); }

// PF_EXITING in the flags field of /proc/PID/stat: set when the process starts to exit, before it
// drops its descriptors and namespaces, while its pidfd turns readable only at the very end.
constexpr unsigned long kExitingFlag = 0x4;

bool statExiting(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  auto f = fields(stat.substr(close + 1));
  if (f.size() < 7) return false;
  unsigned long flags = 0;
  auto r = std::from_chars(f[6].data(), f[6].data() + f[6].size(), flags);
  return r.ec == std::errc() && (flags & kExitingFlag) != 0;
}

}  // namespace

bool ParseTCPLine(std::string_view line, bool ipv6, Socket& out) {
  auto f = fields(line);
  if (f.size() < 10 || f[0].empty() || f[0].back() != ':') return false;
  auto colon = f[1].find(':');
  if (colon == std::string_view::npos) return false;
  Socket s;
  s.ipv6 = ipv6;
  if (!decodeAddress(f[1].substr(0, colon), ipv6, s.ip)) return false;
  std::string_view port = f[1].substr(colon + 1);
  auto r = std::from_chars(port.data(), port.data() + port.size(), s.port, 16);
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || s.port > 65535) return false;
  unsigned st = 0;
  r = std::from_chars(f[3].data(), f[3].data() + f[3].size(), st, 16);
  if (r.ec != std::errc() || r.ptr != f[3].data() + f[3].size()) return false;
  s.state = std::string(stateName(st));
  r = std::from_chars(f[9].data(), f[9].data() + f[9].size(), s.inode);
  if (r.ec != std::errc() || r.ptr != f[9].data() + f[9].size()) return false;
  out = std::move(s);
  return true;
}

pid_t ParseStatParent(std::string_view stat) {
  // "PID (comm) S PPID ...": comm may hold blanks and parentheses, so look after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return -1;
  auto f = fields(stat.substr(close + 1));
  if (f.size() < 2) return -1;
  pid_t ppid;
  if (f[1] == "0") return 0;
  if (!parsePid(f[1], ppid)) return -1;
  return ppid;
}

Result<Handle> Open(pid_t pid) {
  if (pid <= 0) return Fail(fmt::format("invalid process id {}", pid));
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return Fail(sysErr(errno, fmt::format("open process {}", pid)));
  Handle h;
  h.pid_ = pid;
  h.pidfd_ = std::make_shared<Fd>(static_cast<int>(fd));
  return h;
}

bool Handle::ending() const {
  auto stat = readFile(fmt::format("/proc/{}/stat", pid_));
  // Checked after the read: a pidfd not readable yet means the pid named this process throughout.
  if (Exited()) return true;
  return !stat || statExiting(*stat);
}

Error Handle::scanError(Error err) const {
  // A /proc/PID file vanishes as its process exits (the fd list empties, the net tables go with
  // the namespaces) a moment before the pidfd says so.
  if ((err.is_code(std::errc::no_such_file_or_directory) || err.is_code(std::errc::no_such_process)) && ending()) {
    return endedError(pid_);
  }
  return err;
}

bool Handle::Exited() const {
  if (!*this) return true;
  pollfd p{pidfd_->get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

Status Handle::Signal(int sig) const {
  if (!*this) return Fail("no process");
  if (::syscall(SYS_pidfd_send_signal, pidfd_->get(), sig, nullptr, 0) != 0) {
    return Fail(sysErr(errno, fmt::format("signal process {}", pid_)));
  }
  return Ok();
}

Result<const SocketTables::Table*> SocketTables::For(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  struct stat ns {};
  if (::stat((base + "/ns/net").c_str(), &ns) != 0) return Fail(sysErr(errno, "stat " + base + "/ns/net"));
  auto key = std::make_pair(ns.st_dev, ns.st_ino);
  if (auto it = tables_.find(key); it != tables_.end()) return &it->second;
  Table t;
  for (bool v6 : {false, true}) {
    auto text = readFile(base + (v6 ? "/net/tcp6" : "/net/tcp"));
    if (!text) {
      // A kernel without IPv6 has no tcp6 table; a process that went took its files with it.
      if (v6 && text.error().is_code(std::errc::no_such_file_or_directory) && ::access(base.c_str(), F_OK) == 0) continue;
      return Fail(text.error());
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      Socket s;
      if (!ParseTCPLine(line, v6, s) || s.inode == 0) continue;
      if (t.at.try_emplace(s.inode, t.sockets.size()).second) t.sockets.push_back(std::move(s));
    }
  }
  return &tables_.emplace(key, std::move(t)).first->second;
}

Result<std::vector<Socket>> Handle::Sockets() const {
  SocketTables tables;
  return Sockets(tables);
}

Result<std::vector<Socket>> Handle::Sockets(SocketTables& tables) const {
  if (Exited()) return Fail(endedError(pid_));
  const std::string base = "/proc/" + std::to_string(pid_);

  std::vector<uint64_t> inodes;
  {
    std::string dir = base + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Fail(scanError(sysErr(errno, "open " + dir)));
    int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char link[64];
      ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link - 1);
      if (n <= 0) continue;  // closed meanwhile
      std::string_view target(link, static_cast<std::size_t>(n));
      if (!target.starts_with("socket:[") || target.back() != ']') continue;
      target = target.substr(8, target.size() - 9);
      uint64_t ino;
      auto r = std::from_chars(target.data(), target.data() + target.size(), ino);
      if (r.ec == std::errc()) inodes.push_back(ino);
    }
    ::closedir(d);
  }

  // The tables of the process's own network namespace.
  auto table = tables.For(pid_);
  if (!table) return Fail(scanError(table.error()));
  std::vector<std::size_t> found;
  for (uint64_t ino : inodes) {
    if (auto it = (*table)->at.find(ino); it != (*table)->at.end()) found.push_back(it->second);
  }
  // In the tables' order, a socket held through several descriptors once.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<Socket> out;
  out.reserve(found.size());
  for (std::size_t i : found) out.push_back((*table)->sockets[i]);
  // Ended during the scan: the pid may already name another process, and one that is exiting has
  // already closed its descriptors, so nothing read is trusted.
  if (ending()) return Fail(endedError(pid_));
  return out;
}

Result<std::vector<Handle>> Handle::Children() const {
  if (Exited()) return Fail(endedError(pid_));
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return Fail(sysErr(errno, "open /proc"));
  while (dirent* e = ::readdir(d)) {
    pid_t p;
    if (!parsePid(e->d_name, p)) continue;
    auto stat = readFile(fmt::format("/proc/{}/stat", p));
    if (!stat) continue;  // ended meanwhile
    if (ParseStatParent(*stat) == pid_) pids.push_back(p);
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());

  std::vector<Handle> out;
  for (pid_t p : pids) {
    auto h = Open(p);
    if (!h) continue;
    // The pid was read before the handle was taken: check that the opened process is still ours.
    auto stat = readFile(fmt::format("/proc/{}/stat", p));
    if (!stat || ParseStatParent(*stat) != pid_ || h->Exited()) continue;
    out.push_back(std::move(*h));
  }
  // An exiting process hands its children to another before its pidfd turns readable.
  if (ending()) return Fail(endedError(pid_));
  return out;
}

}  // namespace kivo::proc
