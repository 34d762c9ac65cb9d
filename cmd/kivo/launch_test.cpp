/*
 * Exercises the launch helpers against real loopback sockets and real threads. Peer plays the
 * server side of the HTTP probe, with a canned reply or with silence, while the ProbeSet tests
 * pass in their own probe functions and use timing and counters to see what overlapped. The
 * remaining tests compare plain text results for addresses, restart lines and command splitting.
 */
#include "cmd/kivo/launch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/kivo/start.hpp"

namespace kivo::cmd {
namespace {

// A listener on loopback (IPv4 or IPv6) that answers each connection with `reply` after reading
// the request head, or never answers when `reply` is empty.
class Peer {
 public:
  // The address is zeroed, so the port asked for is 0 and the kernel picks a free one, which
  // getsockname then reads back. Listening starts before the constructor returns, so a client may
  // connect at once and wait in the backlog until the thread accepts it.
  Peer(bool v6, std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t n = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t n = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
      port_ = ntohs(a.sin_port);
    }
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // Order matters: shutdown wakes a blocked accept4, which then fails and ends serve(). Only after
  // the join are the descriptors closed, since the thread uses fd_ and appends to held_ until
  // then.
  ~Peer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  uint32_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (reply_.empty()) {
        // Kept open on purpose: closing it would give the client an end of stream instead of the
        // silence this peer stands for.
        held_.push_back(c);
        continue;
      }
      std::string head;
      char buf[1024];
      // The head may arrive in several pieces, so reading goes on until the blank line; an early
      // close or a read error also ends it, and the reply is still sent.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  uint32_t port_ = 0;
  std::string reply_;
  // Touched by the serving thread alone until it is joined, so it needs no lock.
  std::vector<int> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Launch, HTTPProbe) {
  Peer ok(false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  Peer err(false, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // A redirect off this machine is an answer as it stands; nothing follows it.
  Peer moved(false, "HTTP/1.1 302 Found\r\nLocation: http://192.0.2.1/\r\nContent-Length: 0\r\n\r\n");
  // Any status counts as an answer, even a 404 over HTTP/1.0 with no headers at all.
  Peer v6(true, "HTTP/1.0 404 Not Found\r\n\r\n");
  Peer silent(false, "");
  Peer other(false, "SSH-2.0-OpenSSH_9.2\r\n\r\n");
  EXPECT_TRUE(isHTTPEndpoint(joinHostPort("127.0.0.1", ok.port())));
  EXPECT_TRUE(isHTTPEndpoint(joinHostPort("127.0.0.1", err.port())));
  EXPECT_TRUE(isHTTPEndpoint(joinHostPort("127.0.0.1", moved.port())));
  EXPECT_TRUE(isHTTPEndpoint(joinHostPort("::1", v6.port())));
  EXPECT_FALSE(isHTTPEndpoint(joinHostPort("127.0.0.1", other.port())));
  // A listener that never answers is given up on, not waited for.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(isHTTPEndpoint(joinHostPort("127.0.0.1", silent.port())));
  // Far above the probe's 2 s limits, so a slow machine does not fail the test, yet a probe that
  // hangs for good is not mistaken for one that gives up.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  // Nothing listening.
  uint32_t closed = 0;
  {
    // Binding and then closing yields a port number that was just free, so connecting to it should
    // be refused.
    Peer gone(false, "x");
    closed = gone.port();
  }
  EXPECT_FALSE(isHTTPEndpoint(joinHostPort("127.0.0.1", closed)));
}

TEST(ProbeSet, SideBySideAndFinishWaitsForThem) {
  // "slow" is answered only once "fast" has been probed, which one probe at a time never does; it
  // is still running when Finish is called.
  std::mutex mu;
  std::condition_variable cv;
  bool fast_done = false;
  std::atomic<bool> slow_ended{false};
  ProbeSet probes([&](const std::string& address) {
    std::unique_lock lock(mu);
    if (address == "fast") {
      fast_done = true;
      cv.notify_all();
      return true;
    }
    // The wait releases mu, which lets the "fast" probe in. If the probes ran one after the other,
    // this would time out after 5 s and return false, and the result for "slow" would show it.
    bool saw = cv.wait_for(lock, std::chrono::seconds(5), [&] { return fast_done; });
    lock.unlock();
    // Keeps this probe busy after "fast" is done, so Finish has something to wait for; slow_ended
    // would still be false if it returned early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    slow_ended = true;
    return saw;
  });
  EXPECT_TRUE(probes.Add("slow"));
  EXPECT_TRUE(probes.Add("fast"));
  EXPECT_FALSE(probes.Add("fast"));  // each address once
  probes.Finish();
  EXPECT_TRUE(slow_ended);
  EXPECT_FALSE(probes.Add("late"));
  EXPECT_EQ(probes.Results(), (std::map<std::string, bool>{{"fast", true}, {"slow", true}}));
}

TEST(ProbeSet, AtMostSoManyAtOnce) {
  std::atomic<int> running{0}, most{0};
  ProbeSet probes(
      [&](const std::string&) {
        int now = ++running;
        // Raises most to now unless it is already as high. A failed exchange reloads m, so the
        // comparison is repeated against the value another thread just stored.
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        --running;
        return false;
      },
      2);
  // With two places, Add blocks from the third address on until a probe ends, but still returns
  // true for each.
  for (const char* a : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(probes.Add(a));
  probes.Finish();
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(probes.Results().size(), 5u);
}

TEST(Launch, AddressForms) {
  struct Case {
    std::string ip;
    std::string want;
  } cases[] = {
      {"", "127.0.0.1:3000"},      {"*", "127.0.0.1:3000"},      {"0.0.0.0", "127.0.0.1:3000"},
      {"::", "[::1]:3000"},        {"::1", "[::1]:3000"},        {"10.1.2.3", "10.1.2.3:3000"},
      {"fe80::1", "[fe80::1]:3000"}, {"127.0.0.2", "127.0.0.2:3000"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinHostPort(dialIP(c.ip), 3000), c.want) << c.ip;
}

TEST(Launch, RestartLines) {
  EXPECT_EQ(restartLine(Ok()), "Tunnel exited, restarting  after 5s\n");
  EXPECT_EQ(restartLine(Fail("exit status 1")), "Tunnel exited: exit status 1, restarting after 5s\n");
}

TEST(Start, SplitAtWhiteSpaceOnly) {
  // Quotes do not group words: 'x-a: b c' comes out as three words with the quote marks left in.
  EXPECT_EQ(splitCommandLine("  http\t8080  --response-header 'x-a: b c'\n"),
            (std::vector<std::string>{"http", "8080", "--response-header", "'x-a:", "b", "c'"}));
  EXPECT_TRUE(splitCommandLine(" \t ").empty());
}

}  // namespace
}  // namespace kivo::cmd
