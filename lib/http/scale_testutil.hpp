// Helpers of the tests that hold many connections open against a server.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "lib/http/router.hpp"
#include "lib/http/server.hpp"
#include "lib/http/testutil.hpp"

namespace kivo::http::testing {

using namespace std::chrono_literals;

inline std::size_t countEntries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

inline std::size_t threadCount() { return countEntries("/proc/self/task"); }

inline std::unique_ptr<Conn> dial(const std::string& addr) {
  auto c = DialTCP(addr, 2s);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? std::move(*c) : nullptr;
}

// Reads until `until` has arrived, the peer closes or the deadline passes. The deadline ends with
// the read: a connection held open afterwards stays usable however long the test goes on.
inline std::string readUntil(Conn& c, std::string_view until, std::chrono::milliseconds d = 60s) {
  c.SetDeadline(Clock::now() + d);
  std::string out;
  char buf[4096];
  while (out.find(until) == std::string::npos) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  c.SetDeadline(Clock::time_point::max());
  return out;
}

// A fresh connection's plain GET, answered in full.
inline std::string fetch(const std::string& addr, const std::string& path) {
  auto c = dial(addr);
  if (!c) return {};
  EXPECT_TRUE(c->Write("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  return readUntil(*c, "\r\n\r\nok");
}

// A listening socket nobody accepts from: connecting works (the kernel queues it), no answer
// ever comes.
struct Stalled {
  Stalled() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Stalled() { ::close(fd); }
  // A connection waits in the queue (the kernel took it; nobody will accept it).
  bool dialled() {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 60'000) == 1;
  }
  int fd;
  int port;
};

struct Scale : ::testing::Test {
  void Start(ServerOptions o = {}) {
    server = std::make_unique<Server>(router.AsHandler(), o);
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    server->Start();
    // Warm: the server's own threads exist from here on.
    EXPECT_NE(fetch(server->Addr(), "/ok").find("200 OK"), std::string::npos);
  }
  void TearDown() override { server.reset(); }
  Router router;
  std::unique_ptr<Server> server;
};

inline void ok(ResponseWriter& w, Request&) { (void)w.Write("ok"); }

}  // namespace kivo::http::testing
