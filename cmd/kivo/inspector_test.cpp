/*
 * Checks three parts of the inspector on their own: how an address text is parsed, how a free port
 * is searched for, and which requests the Host and Origin guard lets through. The parsing and
 * guard tests walk tables and print the input of a failing row. The port test holds real loopback
 * sockets open through listenOn, so it needs a working network stack, while the guard runs against
 * an in-memory recorder with no server behind it.
 */
#include "cmd/kivo/inspector.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/http/testutil.hpp"

namespace kivo::cmd {
namespace {

// The rows pin down that parsing does not check the port's range: "-1" comes back as port -1. IPv6
// hosts lose their brackets and come back shortened, so [0:0::1] gives ::1.
TEST(Inspector, ParseInspectAddr) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    int64_t port;
  } cases[] = {
      {"5000", true, "127.0.0.1", 5000},
      {"+5000", true, "127.0.0.1", 5000},
      {"-1", true, "127.0.0.1", -1},
      {"0.0.0.0", true, "0.0.0.0", 4040},
      {"localhost", true, "localhost", 4040},
      {"", true, "", 4040},
      {"127.0.0.1:5000", true, "127.0.0.1", 5000},
      {"[::1]:5000", true, "::1", 5000},
      {"[0:0::1]:6000", true, "::1", 6000},
      {"localhost:5000", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:x", false},
      {"::1", false},
  };
  for (const auto& c : cases) {
    auto r = ParseInspectAddr(c.in);
    // ASSERT rather than EXPECT: going on after a mismatch would read the error of a success or
    // the value of a failure.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_TRUE(r.error().text().starts_with("failed to parse inspect address: ")) << r.error().text();
      continue;
    }
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
}

// Opens a listening loopback socket and stores its port in *port. Returns -1 when bind or listen
// fails; otherwise the caller owns the descriptor and must close it.
int listenOn(int family, int* port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  // Zeroed, so the port stays 0 and the kernel picks a free one.
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  // Reads back the port the kernel chose, which is in network byte order until ntohs.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

TEST(Inspector, BusyPortGivesTheNextAndIPv6IsBracketed) {
  int port = 0;
  int fd = listenOn(AF_INET, &port);
  ASSERT_GE(fd, 0);
  auto addr = findAvailableInspectAddr("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(addr) << addr.error().text();
  // Asks for a different port, not for port + 1, because the next one may be taken too.
  EXPECT_NE(*addr, "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(addr->starts_with("127.0.0.1:"));
  ::close(fd);

  int fd6 = listenOn(AF_INET6, &port);
  if (fd6 < 0) GTEST_SKIP() << "no IPv6 loopback";
  auto a6 = findAvailableInspectAddr("[::1]:" + std::to_string(port));
  ASSERT_TRUE(a6) << a6.error().text();
  EXPECT_TRUE(a6->starts_with("[::1]:")) << *a6;
  EXPECT_NE(*a6, "[::1]:" + std::to_string(port));
  ::close(fd6);

  auto none = findAvailableInspectAddr("70000");  // ports above 65535 cannot be listened on
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no luck after 100 iterations");
  auto bad = findAvailableInspectAddr("localhost:5000");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("failed to parse inspect address: "));
}

TEST(Inspector, HostAndOriginGuard) {
  struct Case {
    std::string host, origin;
    bool allowed;
    std::string fetchSite = {};
  } cases[] = {
      {"127.0.0.1:4040", "", true},
      {"localhost:4040", "", true},
      {"LOCALHOST", "", true},
      {"[::1]:4040", "", true},
      {"10.0.0.5:4040", "", true},
      {"inspect.lan:4040", "", true},  // the listen host itself
      {"evil.example:4040", "", false},
      {"127.0.0.1.evil.example", "", false},
      {"", "", false},
      {"127.0.0.1:4040", "http://127.0.0.1:4040", true},
      {"127.0.0.1:4040", "http://evil.example", false},
      {"127.0.0.1:4040", "https://127.0.0.1:4040", false},
      {"127.0.0.1:4040", "null", false},
      // No Origin, as an <img> or a link from another site sends it: the fetch metadata tells.
      {"127.0.0.1:4040", "", false, "cross-site"},
      {"127.0.0.1:4040", "", false, "same-site"},
      {"127.0.0.1:4040", "", false, "Cross-Site"},
      {"127.0.0.1:4040", "http://127.0.0.1:4040", false, "cross-site"},
      {"127.0.0.1:4040", "", true, "same-origin"},
      {"127.0.0.1:4040", "", true, "none"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    // The inner handler answers 204, so a 403 can come from the guard alone, and the counter shows
    // that a refused request never got this far.
    auto h = guardInspectorOrigin([&](http::ResponseWriter& w, http::Request&) {
      ++calls;
      w.WriteHeader(204);
    }, "inspect.lan");
    http::testing::Recorder w;
    auto r = http::testing::MakeRequest("POST", "/v1/replay");
    r.host = c.host;
    // An empty string in the table means the header is absent, which the guard treats differently
    // from one that is present.
    if (!c.origin.empty()) r.header.Set("Origin", c.origin);
    if (!c.fetchSite.empty()) r.header.Set("Sec-Fetch-Site", c.fetchSite);
    h(w, r);
    EXPECT_EQ(calls, c.allowed ? 1 : 0) << c.host << " " << c.origin << " " << c.fetchSite;
    EXPECT_EQ(w.status, c.allowed ? 204 : 403) << c.host << " " << c.origin << " " << c.fetchSite;
  }
}

}  // namespace
}  // namespace kivo::cmd
