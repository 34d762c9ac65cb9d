#include "lib/proc/inspect.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo::proc {
namespace {

using Listen = std::pair<std::string, uint32_t>;

// A listening socket of this process on (ip, 0); the port the system picked.
struct Listener {
  Fd fd;
  uint32_t port = 0;
};

Listener listenOn(const std::string& ip, bool v6only = false) {
  Listener l;
  bool v6 = ip.find(':') != std::string::npos;
  l.fd.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(l.fd);
  if (v6) {
    int on = v6only ? 1 : 0;
    ::setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr), 1);
    EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    socklen_t n = sizeof a;
    ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &n);
    l.port = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a.sin_addr), 1);
    EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    socklen_t n = sizeof a;
    ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &n);
    l.port = ntohs(a.sin_port);
  }
  EXPECT_EQ(::listen(l.fd.get(), 4), 0);
  return l;
}

std::set<Listen> listening(const Handle& h) {
  auto socks = h.Sockets();
  EXPECT_TRUE(socks.has_value()) << (socks ? "" : socks.error().text());
  std::set<Listen> out;
  if (!socks) return out;
  for (const auto& s : *socks) {
    if (s.state == "LISTEN") out.insert({s.ip, s.port});
  }
  return out;
}

// What `ss -Htlnp` reports as listening in process `pid`, in the same text forms: brackets
// removed, "*" (the dual-stack any-address) as "::", mapped addresses in their IPv4 form.
std::set<Listen> listeningPerSS(pid_t pid) {
  std::set<Listen> out;
  FILE* f = ::popen("ss -Htlnp", "r");
  if (f == nullptr) return out;
  char line[4096];
  std::string needle = "pid=" + std::to_string(pid) + ",";
  while (::fgets(line, sizeof line, f) != nullptr) {
    std::string l = line;
    if (l.find(needle) == std::string::npos) continue;
    char local[256];
    if (std::sscanf(l.c_str(), "%*s %*s %*s %255s", local) != 1) continue;
    std::string addr = local;
    auto colon = addr.rfind(':');
    std::string ip = addr.substr(0, colon);
    uint32_t port = static_cast<uint32_t>(std::stoul(addr.substr(colon + 1)));
    if (ip == "*") ip = "::";
    if (ip.size() > 1 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
    if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) ip = ip.substr(7);
    out.insert({ip, port});
  }
  ::pclose(f);
  return out;
}

bool haveSS() { return ::access("/usr/bin/ss", X_OK) == 0 || ::access("/bin/ss", X_OK) == 0; }

TEST(ParseTCPLine, KernelLines) {
  struct Case {
    std::string line;
    bool v6;
    bool ok;
    std::string ip;
    uint32_t port;
    std::string state;
    uint64_t inode;
  } cases[] = {
      {"   0: 0100007F:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4397537 1 "
       "0000000000000000 100 0 0 10 0",
       false, true, "127.0.0.1", 3000, "LISTEN", 4397537},
      {"   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 77 1 0 100 0 0 10 0",
       false, true, "0.0.0.0", 8080, "LISTEN", 77},
      {"   2: 0100007F:C350 0100007F:0BB8 01 00000000:00000000 00:00000000 00000000     0        0 78 1 0 20 4 30 10 -1",
       false, true, "127.0.0.1", 50000, "ESTABLISHED", 78},
      {"   3: 0201A8C0:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 79 1 0",
       false, true, "192.168.1.2", 22, "LISTEN", 79},
      {"   0: 00000000000000000000000001000000:D1C5 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000     0        0 4397537 1 0 100 0 0 10 0",
       true, true, "::1", 53701, "LISTEN", 4397537},
      {"   1: 00000000000000000000000000000000:D50F 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000     0        0 4397538 1 0 100 0 0 10 0",
       true, true, "::", 54543, "LISTEN", 4397538},
      {"   2: 0000000000000000FFFF00000100007F:9AB1 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000     0        0 4397539 1 0 100 0 0 10 0",
       true, true, "127.0.0.1", 39601, "LISTEN", 4397539},
      {"   3: B80D0120000000000000000001000000:01BB 00000000000000000000000000000000:0000 06 00000000:00000000 "
       "00:00000000 00000000     0        0 0 1 0",
       true, true, "2001:db8::1", 443, "TIME_WAIT", 0},
      // The header line and damaged lines.
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", false,
       false},
      {"   0: 0100007F:0BB8 00000000:0000 0A", false, false},
      {"   0: 0100007:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1", false, false},
      {"   0: 0100007F:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1", true, false},
      {"   0: 0100007F:1FFFF 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    Socket s;
    ASSERT_EQ(ParseTCPLine(c.line, c.v6, s), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(s.ip, c.ip) << c.line;
    EXPECT_EQ(s.port, c.port) << c.line;
    EXPECT_EQ(s.state, c.state) << c.line;
    EXPECT_EQ(s.inode, c.inode) << c.line;
  }
}

TEST(ParseStatParent, CommandNamesWithBlanksAndParentheses) {
  struct Case {
    std::string stat;
    pid_t want;
  } cases[] = {
      {"4242 (python3) S 17 4242 17 0 -1", 17},
      {"4242 (a b) c) R 99 1 1", 99},  // the name holds ") c"
      {"1 (init) S 0 1 1", 0},
      {"4242 (x) S", -1},
      {"garbage", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStatParent(c.stat), c.want) << c.stat;
}

TEST(Inspect, ListenersOfThisProcessMatchSS) {
  std::vector<Listener> ls;
  ls.push_back(listenOn("127.0.0.1"));
  ls.push_back(listenOn("0.0.0.0"));
  ls.push_back(listenOn("::1", true));
  ls.push_back(listenOn("::"));  // dual stack
  ls.push_back(listenOn("::ffff:127.0.0.1"));
  // An established pair is not a listener.
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(ls[0].port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto h = Open(::getpid());
  ASSERT_TRUE(h.has_value()) << h.error().text();
  std::set<Listen> want = {{"127.0.0.1", ls[0].port},
                           {"0.0.0.0", ls[1].port},
                           {"::1", ls[2].port},
                           {"::", ls[3].port},
                           {"127.0.0.1", ls[4].port}};
  EXPECT_EQ(listening(*h), want);

  auto socks = h->Sockets();
  ASSERT_TRUE(socks.has_value());
  bool established = std::any_of(socks->begin(), socks->end(), [&](const Socket& s) {
    return s.state == "ESTABLISHED" && s.ip == "127.0.0.1";
  });
  EXPECT_TRUE(established);

  if (!haveSS()) GTEST_SKIP() << "ss is not installed";
  EXPECT_EQ(listeningPerSS(::getpid()), want);
}

// A forked child holds a listener of its own and one inherited from us.
struct ForkedChild {
  pid_t pid = -1;
  ~ForkedChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Forks a child that listens on `addr` (the port left 0), in a network namespace of its own when
// `own_net`, and then waits to be killed; the port it got, 0 when it could not listen.
uint16_t forkListener(ForkedChild& child, sockaddr* addr, socklen_t len, bool own_net) {
  int ready[2];
  if (::pipe(ready) != 0) return 0;
  child.pid = ::fork();
  if (child.pid == 0) {
    // Only async-signal-safe calls here: this process was forked from a threaded one.
    uint16_t port = 0;
    int s = own_net && ::unshare(CLONE_NEWNET) != 0 ? -1 : ::socket(addr->sa_family, SOCK_STREAM, 0);
    if (s >= 0 && ::bind(s, addr, len) == 0 && ::listen(s, 1) == 0 && ::getsockname(s, addr, &len) == 0) {
      port = ntohs(addr->sa_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(addr)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(addr)->sin_port);
    }
    (void)!::write(ready[1], &port, sizeof port);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  uint16_t port = 0;
  if (child.pid < 0 || ::read(ready[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) port = 0;
  ::close(ready[0]);
  return port;
}

TEST(Inspect, ChildrenAndInheritedSockets) {
  Listener inherited = listenOn("127.0.0.1");
  ForkedChild child;
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  uint16_t own_port = forkListener(child, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback, false);
  ASSERT_NE(own_port, 0);

  auto self = Open(::getpid());
  ASSERT_TRUE(self.has_value());
  auto kids = self->Children();
  ASSERT_TRUE(kids.has_value()) << kids.error().text();
  std::vector<pid_t> pids;
  for (auto& k : *kids) pids.push_back(k.Pid());
  EXPECT_THAT(pids, ::testing::Contains(child.pid));

  auto h = Open(child.pid);
  ASSERT_TRUE(h.has_value());
  std::set<Listen> want = {{"127.0.0.1", inherited.port}, {"::1", own_port}};
  EXPECT_EQ(listening(*h), want);
  // The child has no children of its own.
  auto none = h->Children();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  if (haveSS()) {
    EXPECT_EQ(listeningPerSS(child.pid), want);
  }

  // The signal goes through the handle; once the child is reaped, every operation fails.
  ASSERT_TRUE(h->Signal(SIGTERM).has_value());
  int ws = 0;
  ASSERT_EQ(::waitpid(child.pid, &ws, 0), child.pid);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM);
  child.pid = -1;
  EXPECT_TRUE(h->Exited());
  EXPECT_FALSE(h->Signal(SIGTERM).has_value());
  auto after = h->Sockets();
  ASSERT_FALSE(after.has_value());
  EXPECT_THAT(after.error().text(), ::testing::HasSubstr("has ended"));
  EXPECT_FALSE(h->Children().has_value());
  auto kids_after = self->Children();
  ASSERT_TRUE(kids_after.has_value());
  for (auto& k : *kids_after) EXPECT_NE(k.Pid(), h->Pid());
}

// One look shares each namespace's tables among the processes in it, and reads another namespace's
// own: a child in a network namespace of its own still shows its listener, and ours ours.
TEST(Inspect, SharedTablesFollowEachNetworkNamespace) {
  Listener mine = listenOn("127.0.0.1");
  ForkedChild child;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  uint16_t theirs = forkListener(child, reinterpret_cast<sockaddr*>(&any), sizeof any, true);
  if (theirs == 0) GTEST_SKIP() << "no network namespace here";

  auto self = Open(::getpid());
  auto other = Open(child.pid);
  ASSERT_TRUE(self.has_value() && other.has_value());
  auto listens = [](const Result<std::vector<Socket>>& socks) {
    std::set<Listen> out;
    if (socks) {
      for (const auto& s : *socks) {
        if (s.state == "LISTEN") out.insert({s.ip, s.port});
      }
    }
    return out;
  };
  SocketTables tables;
  auto ours = self->Sockets(tables);
  ASSERT_TRUE(ours.has_value()) << ours.error().text();
  EXPECT_THAT(listens(ours), ::testing::Contains(Listen{"127.0.0.1", mine.port}));
  auto in_other = other->Sockets(tables);
  ASSERT_TRUE(in_other.has_value()) << in_other.error().text();
  // The inherited listener lives in our namespace's tables, not in the child's.
  EXPECT_EQ(listens(in_other), (std::set<Listen>{{"0.0.0.0", theirs}}));
  // Asked again through the same tables, in the other order, the answers stay.
  EXPECT_EQ(listens(self->Sockets(tables)), listens(ours));
  EXPECT_EQ(listens(other->Sockets(tables)), listens(in_other));
}

TEST(Inspect, ProcessEndingDuringScansGivesTrueDataOrAnError) {
  // A child that listens and ends while we scan as fast as we can: every scan that succeeds
  // reports the child's listener, and the first failure says the process has ended. The child ends
  // when told (after our first scan), not after a fixed time a loaded machine may overrun.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  ForkedChild child;
  child.pid = ::fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 1);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    uint16_t port = ntohs(a.sin_port);
    (void)!::write(ready[1], &port, sizeof port);
    ::close(go[1]);
    char c;
    (void)!::read(go[0], &c, 1);  // end of file: the parent has scanned once
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ready[0]);
  auto h = Open(child.pid);
  ASSERT_TRUE(h.has_value());
  int good = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto socks = h->Sockets();
    if (!socks) {
      EXPECT_THAT(socks.error().text(), ::testing::HasSubstr("has ended"));
      break;
    }
    if (++good == 1) ::close(go[1]);
    std::set<Listen> got;
    for (auto& s : *socks) got.insert({s.ip, s.port});
    ASSERT_EQ(got, (std::set<Listen>{{"127.0.0.1", port}}));
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the child never ended";
  }
  EXPECT_GT(good, 0);
}

TEST(Inspect, OpenRefusesMissingProcesses) {
  EXPECT_FALSE(Open(0).has_value());
  EXPECT_FALSE(Open(-5).has_value());
  // A pid above the system's limit names no process.
  EXPECT_FALSE(Open(0x3fffffff).has_value());
}

}  // namespace
}  // namespace kivo::proc
