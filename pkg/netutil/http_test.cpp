/*
 * Exercises the transports, the redirect-following call and the status phrases against in-process
 * peers on loopback. A typical test starts a TinyServer, sends requests through a transport, then
 * reads back what the server recorded: the raw request text shows what went over the wire, the
 * accept count shows whether connections were reused. Where the peer must refuse or stay silent, a
 * bare Listener takes its place. The redirect tests share Redirector, which turns a request path
 * into the head of an answer. Whether the HTTP library is loaded is state of the whole process, so
 * the unloading test relies on no transport outside it holding connections.
 */
#include "pkg/netutil/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "lib/curl/curl.hpp"
#include "pkg/netutil/testing_peers.hpp"

namespace kivo::netutil {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::TinyServer;

// Compares the raw bytes the server received, so a header added by the HTTP library shows up as a
// failure. The body is three bytes, two braces and a newline, hence Content-Length 3.
TEST(HttpTransport, SendsExactlyTheGivenHeaders) {
  TinyServer srv("hello");
  auto t = NewHTTPTransport();
  HttpRequest req;
  req.method = "POST";
  req.url = srv.URL("/v1/connect?x=1");
  req.header.Set("User-Agent", "Kivo-Client/0.38.0");
  req.header.Set("X-Kivo-User-Token", "");
  req.body = "{}\n";
  auto r = t->RoundTrip(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // Looked up in lower case although the server sends "Content-Length", which also checks that
  // names compare without regard to case.
  EXPECT_EQ(r->header.Get("content-length"), "5");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& seen = reqs[0];
  EXPECT_THAT(seen, HasSubstr("POST /v1/connect?x=1 HTTP/1.1\r\n"));
  EXPECT_THAT(seen, HasSubstr("\r\nUser-Agent: Kivo-Client/0.38.0\r\n"));
  EXPECT_THAT(seen, HasSubstr("\r\nX-Kivo-User-Token:"));  // sent, with an empty value
  EXPECT_THAT(seen, HasSubstr("\r\nContent-Length: 3\r\n"));
  // libcurl adds headers of its own by default, Accept among them and a form Content-Type for
  // posts; a request must carry neither unless the caller set it.
  EXPECT_THAT(seen, Not(HasSubstr("Accept:")));
  EXPECT_THAT(seen, Not(HasSubstr("Content-Type")));
  EXPECT_THAT(seen, Not(HasSubstr("Expect")));
  EXPECT_TRUE(seen.ends_with("\r\n\r\n{}\n"));
}

// The transport lives outside the loop because the pool belongs to it. The requests run one after
// another, so the connection is idle again before the next one needs it.
TEST(HttpTransport, PooledTransportReusesItsConnection) {
  TinyServer srv;
  auto t = NewHTTPTransport();
  for (int i = 0; i < 3; ++i) {
    HttpRequest req;
    req.url = srv.URL();
    ASSERT_TRUE(t->RoundTrip(req));
  }
  EXPECT_EQ(srv.Connections(), 1);
}

// An idle pooled transport can give back its connections and with them the HTTP library; the next
// exchange loads it again on a new connection.
TEST(HttpTransport, ClosingIdleConnectionsUnloadsTheLibraryUntilTheNextExchange) {
  TinyServer srv;
  auto t = NewHTTPTransport();
  EXPECT_FALSE(curl::Loaded()) << "a transport that has sent nothing loads nothing";
  HttpRequest req;
  req.url = srv.URL();
  ASSERT_TRUE(t->RoundTrip(req));
  EXPECT_TRUE(curl::Loaded()) << "the pool keeps its connection";
  t->CloseIdleConnections();
  EXPECT_FALSE(curl::Loaded());
  auto r = t->RoundTrip(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  // The first connection was closed with the pool, so the exchange after the reload had to dial
  // again: two accepts for two requests.
  EXPECT_EQ(srv.Connections(), 2);
  auto other = NewHTTPTransport();
  ASSERT_TRUE(other->RoundTrip(req));
  // Both transports hold an idle connection here. Emptying one pool must leave the library loaded
  // for the other; closing the second one releases it.
  t->CloseIdleConnections();
  EXPECT_TRUE(curl::Loaded()) << "another transport's pool still uses it";
  other->CloseIdleConnections();
  EXPECT_FALSE(curl::Loaded());
}

// The mirror image of the pooled test: the same three requests through one transport must give
// three accepts.
TEST(HttpTransport, NoKeepAliveOpensANewConnectionPerRequest) {
  TinyServer srv;
  auto t = NewHTTPTransportNoKeepAlive();
  for (int i = 0; i < 3; ++i) {
    HttpRequest req;
    req.url = srv.URL();
    ASSERT_TRUE(t->RoundTrip(req));
  }
  EXPECT_EQ(srv.Connections(), 3);
  for (const auto& r : srv.Requests()) EXPECT_THAT(r, HasSubstr("GET / HTTP/1.1\r\n"));
}

TEST(HttpTransport, RefusedConnectionIsTheDialError) {
  int port;
  {
    // Binding and closing again at the end of the block yields a port number on which nothing
    // listens any more, so the connect is refused at once.
    testing::Listener l;
    port = l.port;
  }
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = NewHTTPTransport()->RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(HttpTransport, DeadlineEndsASlowExchange) {
  testing::Listener silent;  // accepts (kernel queue) but never answers
  // The one-time set-up (root pool, HTTP library) comes first: on a loaded machine under the
  // sanitizer it takes seconds, which would both spend the deadline before the exchange starts
  // and be counted against it.
  auto t = NewHTTPTransportNoKeepAlive();
  auto lib = curl::Load();
  ASSERT_TRUE(lib) << lib.error().text();
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
  // Taken before the deadline is set, so `took` spans the whole 300 ms; the lower bound of 250 ms
  // below leaves some slack.
  auto start = Clock::now();
  req.ctx = Context{}.WithTimeout(300ms);
  // Runs on another thread so that this one can give up waiting. The future of std::async blocks
  // in its destructor until the task ends, so a stuck exchange has to be broken off, not just
  // abandoned.
  auto done = std::async(std::launch::async, [&] { return t->RoundTrip(req); });
  // The peer never answers: without the deadline this would not end at all. The bound leaves room
  // for a machine loaded by parallel builds.
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "a silent peer held the exchange past its deadline";
    ::close(silent.fd);  // resets the queued connection, so the exchange ends
    // Keeps the Listener's destructor from closing the same descriptor number a second time.
    silent.fd = -1;
  }
  auto r = done.get();
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("deadline exceeded"));
  // It waited on the peer until the deadline, rather than giving up before sending.
  EXPECT_GE(took, 250ms);
}

// The server sets the cookie with each answer, but the jar is still empty when the first request
// leaves, so only the second one carries it. The attribute Path=/ belongs to the jar and is not
// sent back.
TEST(HttpTransport, CookieJarCarriesCookiesAcrossRequests) {
  TinyServer srv("ok", "Set-Cookie: sid=abc; Path=/\r\n");
  auto t = NewHTTPTransport();
  auto jar = NewCookieJar();
  for (int i = 0; i < 2; ++i) {
    HttpRequest req;
    req.url = srv.URL("/v1/x");
    req.jar = jar;
    ASSERT_TRUE(t->RoundTrip(req));
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0], Not(HasSubstr("Cookie:")));
  EXPECT_THAT(reqs[1], HasSubstr("\r\nCookie: sid=abc\r\n"));
}

// libcurl can support file URLs itself, so the transport has to turn them down rather than return
// a local file as an answer.
TEST(HttpTransport, RejectsOtherSchemes) {
  HttpRequest req;
  req.url = "file:///etc/passwd";
  auto r = NewHTTPTransport()->RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("unsupported protocol scheme"));
}

// Redirects: "/r/N" redirects N times (relative Location) before "/end"; "/away" points at
// another server; "/post/S" answers a redirect with status S.
std::string Redirector(const std::string& req, const std::string& elsewhere) {
  // Cuts the target out of the request line: "GET /r/9 HTTP/1.1" gives "/r/9".
  auto path = req.substr(req.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  if (path.starts_with("/r/")) {
    int n = std::stoi(path.substr(3));
    // The head ends after its last header line, without the blank line, because TinyServer appends
    // Content-Length and the blank line.
    return "HTTP/1.1 302 Found\r\nLocation: " + (n > 0 ? "/r/" + std::to_string(n - 1) : std::string("/end")) + "\r\n";
  }
  if (path == "/away") return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere + "\r\n";
  if (path.starts_with("/post/")) return "HTTP/1.1 " + path.substr(6) + " X\r\nLocation: /end\r\n";
  if (path == "/nolocation") return "HTTP/1.1 302 Found\r\n";
  return "HTTP/1.1 200 OK\r\n";
}

TEST(Do, FollowsUpToTenRedirects) {
  TinyServer srv([](const std::string& r) { return Redirector(r, ""); });
  auto t = NewHTTPTransport();
  HttpRequest ok;
  // /r/9 down to /r/0 are ten requests answered with a redirect, and /end is the eleventh request,
  // which matches the count below.
  ok.url = srv.URL("/r/9");  // ten redirects in all
  auto r = Do(*t, ok);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(srv.Requests().size(), 11u);

  HttpRequest many;
  // One step more: /r/10 down to /r/0 give eleven redirects. The last of them, to /end, is
  // refused, so the error names /end and not the URL the call began with.
  many.url = srv.URL("/r/10");
  auto bad = Do(*t, many);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Get \"" + srv.URL("/end") + "\": stopped after 10 redirects");
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(bad.error().cause()->text(), "stopped after 10 redirects");

  HttpRequest none;
  none.url = srv.URL("/nolocation");
  auto as_is = Do(*t, none);
  ASSERT_TRUE(as_is);
  EXPECT_EQ(as_is->status, 302);
}

// Each status leads to two requests, so the records are: 0 the POST answered 303, 1 its follow-up,
// 2 the POST answered 307, 3 its follow-up. Content-Type must vanish together with the body it
// described.
TEST(Do, MethodAndBodyPerStatus) {
  TinyServer srv([](const std::string& r) { return Redirector(r, ""); });
  auto t = NewHTTPTransport();
  for (const char* status : {"303", "307"}) {
    HttpRequest req;
    req.method = "POST";
    req.url = srv.URL(std::string("/post/") + status);
    req.body = "{\"a\":1}";
    req.header.Set("Content-Type", "application/json");
    ASSERT_TRUE(Do(*t, req));
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_THAT(reqs[1], HasSubstr("GET /end HTTP/1.1"));
  EXPECT_THAT(reqs[1], Not(HasSubstr("Content-Type")));
  EXPECT_THAT(reqs[3], HasSubstr("POST /end HTTP/1.1"));
  EXPECT_TRUE(reqs[3].ends_with("{\"a\":1}"));
}

TEST(Do, CredentialsStayWithTheOriginalHost) {
  TinyServer other;
  TinyServer srv([&](const std::string& r) { return Redirector(r, other.URL("/landed")); });
  HttpRequest req;
  req.url = srv.URL("/away");
  req.header.Set("Authorization", "Bearer k");
  req.header.Set("X-Kivo-User-Token", "tok");
  req.header.Set("X-User-Certificate", "cert");
  req.header.Set("User-Agent", "Kivo-Client/0.38.0");
  ASSERT_TRUE(Do(*NewHTTPTransport(), req));
  ASSERT_EQ(other.Requests().size(), 1u);
  const auto landed = other.Requests()[0];
  EXPECT_THAT(landed, HasSubstr("User-Agent: Kivo-Client/0.38.0"));
  // The match is case-sensitive and looks for the values: "tok" would not match the header name
  // X-Kivo-User-Token.
  for (const char* secret : {"Bearer k", "tok", "cert"}) EXPECT_THAT(landed, Not(HasSubstr(secret)));
  EXPECT_THAT(srv.Requests()[0], HasSubstr("X-Kivo-User-Token: tok"));
}

TEST(StatusText, KnownAndUnknown) {
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace kivo::netutil
