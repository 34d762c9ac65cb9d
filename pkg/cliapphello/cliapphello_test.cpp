/*
 * Checks the hello page at three levels: the formatting helpers alone, the page that handleIndex
 * writes into a recorder, and a running server reached over loopback TCP. The recorder tests need
 * only New, since no socket is involved. The last test starts the server, sends it a hand-written
 * request and then checks that Stop ends the listening.
 */
#include "pkg/cliapphello/cliapphello.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/http/testutil.hpp"

namespace kivo::cliapphello {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The values sit on both sides of each unit change, such as 59.9 s and 60 s. 25h 1min shows that
// hours run past a day.
TEST(FormatUptime, CutsToWholeUnits) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},           {59900ms, "59s"},     {60s, "1m 0s"},          {61s, "1m 1s"},
      {3599s, "59m 59s"},   {1h, "1h 0m"},        {3h + 2min + 59s, "3h 2m"}, {25h + 1min, "25h 1m"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatUptime(c.d), c.want) << c.d.count();
}

// Each case adds a source that must win over the ones below it; the forwarded list is expected
// whole, not cut to its first address.
TEST(RemoteIP, RealIPThenForwardedForThenPeerHost) {
  struct Case {
    const char* realIP;
    const char* forwarded;
    const char* peer;
    const char* want;
  } cases[] = {
      {"", "", "127.0.0.1:53211", "127.0.0.1"},
      {"", "", "[::1]:53211", "::1"},
      {"", "", "peer-without-port", "peer-without-port"},
      {"", "203.0.113.5, 10.0.0.1", "127.0.0.1:1", "203.0.113.5, 10.0.0.1"},
      {"198.51.100.7", "203.0.113.5, 10.0.0.1", "127.0.0.1:1", "198.51.100.7"},
  };
  for (const auto& c : cases) {
    auto r = http::testing::MakeRequest("GET", "/");
    // Empty text in the table means that the header is not set at all.
    if (*c.realIP) r.header.Set("X-Real-IP", c.realIP);
    if (*c.forwarded) r.header.Set("X-Forwarded-For", c.forwarded);
    r.remote_addr = c.peer;
    EXPECT_EQ(remoteIP(r), c.want) << c.peer;
  }
}

// Calls the handler directly and returns the body; the status and headers stay in the recorder for
// the caller to check.
std::string page(Server& s, http::Request& r, http::testing::Recorder& w) {
  s.handleIndex(w, r);
  return w.body;
}

TEST(HelloPage, ShowsOnlyTheIdentityHeadersThatArrived) {
  auto s = Server::New("staging");
  ASSERT_TRUE(s);
  // The "<" after X-Kivo-User is the start of the cell's closing tag. Without it the text would
  // also match the X-Kivo-User-Type row.
  const char* rows[] = {"X-Kivo-User<", "X-Kivo-User-Type", "X-Kivo-App-ID", "X-Kivo-Request-ID"};

  auto direct = http::testing::MakeRequest("GET", "/");
  direct.remote_addr = "127.0.0.1:40000";
  http::testing::Recorder w1;
  std::string p = page(**s, direct, w1);
  EXPECT_EQ(w1.status, 200);
  // The page's style sheet names both classes in every answer, so the whole attribute is searched
  // for: it appears only in the branch that was taken.
  EXPECT_THAT(p, HasSubstr("class=\"warn\""));
  EXPECT_THAT(p, Not(HasSubstr("class=\"ok\"")));
  for (auto* row : rows) EXPECT_THAT(p, Not(HasSubstr(row)));
  EXPECT_THAT(p, HasSubstr("<code>127.0.0.1</code>"));

  auto user = http::testing::MakeRequest("POST", "/a/b?x=1");
  // Set in lower case and found by the page as X-Kivo-User, so the lookup has to ignore case.
  user.header.Set("x-kivo-user", "ann@example.com");
  http::testing::Recorder w2;
  p = page(**s, user, w2);
  EXPECT_THAT(p, HasSubstr("class=\"ok\""));
  EXPECT_THAT(p, HasSubstr("X-Kivo-User</td><td><code>ann@example.com</code>"));
  for (auto* row : {"X-Kivo-User-Type", "X-Kivo-App-ID", "X-Kivo-Request-ID"}) EXPECT_THAT(p, Not(HasSubstr(row)));
  // The request had ?x=1; the page shows the path without its query.
  EXPECT_THAT(p, HasSubstr("<code>POST /a/b</code>"));
  EXPECT_EQ(w2.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w2.header.Get("Content-Type"), "text/html; charset=utf-8");

  auto all = http::testing::MakeRequest("GET", "/");
  all.header.Set("X-Kivo-User", "ann@example.com");
  all.header.Set("X-Kivo-User-Type", "member");
  all.header.Set("X-Kivo-App-ID", "app_1");
  // Markup characters in a header value have to arrive escaped, so the page shows them as text.
  all.header.Set("X-Kivo-Request-ID", "<req&1>");
  http::testing::Recorder w3;
  p = page(**s, all, w3);
  EXPECT_THAT(p, HasSubstr("<code>member</code>"));
  EXPECT_THAT(p, HasSubstr("<code>app_1</code>"));
  EXPECT_THAT(p, HasSubstr("<code>&lt;req&amp;1&gt;</code>"));
}

TEST(HelloPage, MarkupInTheAppNameStaysText) {
  auto s = Server::New("<script>alert(1)</script>\"&'");
  ASSERT_TRUE(s);
  auto r = http::testing::MakeRequest("GET", "/");
  http::testing::Recorder w;
  std::string p = page(**s, r, w);
  // The template has no script tag of its own, so this covers each place where the name is
  // inserted.
  EXPECT_THAT(p, Not(HasSubstr("<script>")));
  EXPECT_THAT(p, HasSubstr("<title>Kivo App · &lt;script&gt;alert(1)&lt;/script&gt;&#34;&amp;&#39;</title>"));
}

// A raw request to the real server; the answer's first line and whether the page came.
std::string get(const std::string& addr, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(std::stoi(addr.substr(addr.rfind(':') + 1)));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    // A fixed text instead of a test failure, because the last check expects the connection to be
    // refused.
    return "connect failed";
  }
  // Connection: close makes the server end the connection after its answer. Otherwise the read
  // loop below would wait for more data.
  std::string req = "DELETE " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  // Ends on 0, when the server has closed, and on a negative result, which is an error.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

TEST(HelloServer, ServesEveryPathAndMethodOnLoopbackUntilStopped) {
  auto s = Server::New("staging");
  ASSERT_TRUE(s);
  auto addr = (*s)->ListenAndServe();
  ASSERT_TRUE(addr);
  EXPECT_THAT(*addr, ::testing::StartsWith("127.0.0.1:"));
  std::string answer = get(*addr, "/any/where?q=1");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr("<code>DELETE /any/where</code>"));
  EXPECT_THAT(answer, HasSubstr("<h1>👋 Hello from kivo</h1>"));
  (*s)->Stop();
  // The port must refuse connections as soon as Stop has returned.
  EXPECT_EQ(get(*addr, "/"), "connect failed");
}

}  // namespace
}  // namespace kivo::cliapphello
