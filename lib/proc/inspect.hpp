// Inspection of running processes through /proc: the TCP sockets a process holds and its direct
// children. A Handle owns a pidfd, so a signal never reaches a process that took over the pid of
// one that ended, and a scan of /proc/PID is trusted only while that pidfd says the process lives.
//
//   auto h = proc::Open(pid);
//   for (auto& s : h->Sockets().value()) if (s.state == "LISTEN") ...;   // "127.0.0.1", 3000
//   for (auto& child : h->Children().value()) child.Signal(SIGTERM);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/proc/proc.hpp"

namespace kivo::proc {

struct Socket {
  // The local address as text: "127.0.0.1", "0.0.0.0", "::1", "::". An IPv4-mapped IPv6 address
  // (::ffff:a.b.c.d) is given in its IPv4 form, which is what a client dials.
  std::string ip;
  uint32_t port = 0;
  // "LISTEN", "ESTABLISHED", ... (the kernel's TCP state names).
  std::string state;
  bool ipv6 = false;  // found in tcp6 (mapped addresses included)
  uint64_t inode = 0;
};

// The TCP tables (IPv4 and IPv6) of the network namespaces met during one look at several
// processes: each namespace's tables are read once, however many of the processes share it. Read
// afresh for every look (a watch cycle): the tables change as sockets come and go.
class SocketTables {
 public:
  struct Table {
    std::vector<Socket> sockets;                      // in the kernel's order, tcp then tcp6
    std::unordered_map<uint64_t, std::size_t> at;     // inode -> index in `sockets`
  };
  // The tables of the namespace that `pid` is in, read through /proc/PID/net on the first ask.
  Result<const Table*> For(pid_t pid);

 private:
  std::map<std::pair<dev_t, ino_t>, Table> tables_;
};

class Handle {
 public:
  Handle() = default;
  pid_t Pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0 && static_cast<bool>(pidfd_); }

  // TCP sockets (IPv4 and IPv6) whose descriptors the process holds, in the order of the
  // kernel's tables (tcp, then tcp6). A socket held through several descriptors is listed once.
  Result<std::vector<Socket>> Sockets() const;
  // As Sockets, with the tables taken from `tables` (shared by the processes of one look).
  Result<std::vector<Socket>> Sockets(SocketTables& tables) const;
  // The processes whose parent is this one, in pid order. One that ends during the scan is left out.
  Result<std::vector<Handle>> Children() const;
  // Sends `sig`; fails once the process has ended and been reaped.
  Status Signal(int sig) const;
  // Whether the process has ended (a zombie counts as ended).
  bool Exited() const;

 private:
  friend Result<Handle> Open(pid_t pid);
  // Exited, or exiting: the process has begun to give up what a scan looks at.
  bool ending() const;
  // `err` from reading a /proc/PID file, or the ended error when the file went with the process.
  Error scanError(Error err) const;
  pid_t pid_ = -1;
  // Shared so a handle can be copied into the maps of its users; the descriptor closes with the last copy.
  std::shared_ptr<Fd> pidfd_;
};

// A handle for `pid`; fails when there is no such process or it cannot be opened.
Result<Handle> Open(pid_t pid);

// The parsers behind Sockets, for tests: one line of /proc/net/tcp or tcp6 (the header line and
// malformed lines give false).
bool ParseTCPLine(std::string_view line, bool ipv6, Socket& out);
// The parent pid from the text of /proc/PID/stat; -1 when malformed.
pid_t ParseStatParent(std::string_view stat);

}  // namespace kivo::proc
