/*
 * Checks the retry waits, the logger's levels and the whole transport. The wait tests call
 * RetryBackoff directly, with a fixed clock where dates matter. The transport tests talk to a
 * small local server that gives one canned answer and records what it receives, so the number of
 * requests shows how many attempts were made.
 */
#include "pkg/api/retry.hpp"

#include "pkg/api/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/log/log.hpp"
#include "pkg/netutil/testing_peers.hpp"

namespace kivo::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A null value leaves the header out altogether, which sends RetryBackoff down its doubling path.
netutil::HttpResponse WithRetryAfter(int status, const char* value) {
  netutil::HttpResponse r;
  r.status = status;
  if (value) r.header.Add("Retry-After", value);
  return r;
}

TEST(RetryBackoff, DoublesFromOneSecondUpToThirty) {
  auto r = WithRetryAfter(500, nullptr);
  EXPECT_EQ(RetryBackoff(0, &r), 1s);
  EXPECT_EQ(RetryBackoff(1, &r), 2s);
  EXPECT_EQ(RetryBackoff(4, &r), 16s);
  // 2^5 is 32 s, over the limit. Attempt 80 checks that a power far beyond 64-bit nanoseconds
  // still gives 30 s.
  EXPECT_EQ(RetryBackoff(5, &r), 30s);
  EXPECT_EQ(RetryBackoff(80, &r), 30s);
  EXPECT_EQ(RetryBackoff(1, nullptr), 2s);
}

TEST(RetryBackoff, RetryAfterOn429And503Only) {
  // The dates in the table are measured from this fixed moment, so 08:49:47 is a 10 s wait and the
  // next day's date runs into the cap.
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    int status;
    const char* value;
    int attempt;
    std::chrono::nanoseconds want;
  } cases[] = {
      {429, "5", 0, 5s},
      {503, "0", 1, 0s},
      {503, "7", 3, 7s},
      {500, "7", 0, 1s},                                // not honoured on other statuses
      {429, "-3", 1, 2s},                               // not a valid wait
      {429, "soon", 0, 1s},                             // neither seconds nor a date
      {429, "86400", 0, kMaxRetryAfter},                // capped
      {503, "Sun, 06 Nov 1994 08:49:47 GMT", 0, 10s},   // IMF-fixdate
      {503, "Sunday, 06-Nov-94 08:49:40 GMT", 0, 3s},   // RFC 850
      {503, "Sun Nov  6 08:49:41 1994", 0, 4s},         // asctime
      {503, "Sun, 06 Nov 1994 08:40:00 GMT", 2, 0s},    // in the past: no wait
      {429, "Mon, 07 Nov 1994 08:49:37 GMT", 0, kMaxRetryAfter},
  };
  for (const auto& c : cases) {
    auto r = WithRetryAfter(c.status, c.value);
    EXPECT_EQ(RetryBackoff(c.attempt, &r, now), c.want) << c.status << " " << c.value;
  }
}

class Capture : public log::Writer {
 public:
  Status Write(std::string_view r) override {
    text += r;
    return Ok();
  }
  std::string text;
};

TEST(TransportLogger, ErrTagGoesToErrorLevelWithoutTheTag) {
  log::ResetForTesting();
  auto out = std::make_shared<Capture>();
  log::SetOutput(out);
  log::SetFormatter(log::NewJsonFormatter());
  log::SetLevel(log::Level::Trace);
  TransportLogger l;
  l.Printf("[ERR] {} {} request failed: {}", "GET", "http://x/v1", "boom");
  l.Printf("[DEBUG] {} {}", "GET", "http://x/v1");
  // At Debug the trace line must vanish, while the same format logged at Trace above must appear.
  log::SetLevel(log::Level::Debug);
  l.Printf("[DEBUG] {} {}", "GET", "http://hidden/v1");
  log::ResetForTesting();
  EXPECT_THAT(out->text, HasSubstr(R"("level":"error","msg":"GET http://x/v1 request failed: boom")"));
  EXPECT_THAT(out->text, HasSubstr(R"("level":"trace","msg":"[DEBUG] GET http://x/v1")"));
  EXPECT_THAT(out->text, Not(HasSubstr("hidden")));
}

// Sets or clears an environment variable for one scope and unsets it at the end. The name pointer
// is kept without copying the text, so it must outlive the object; the tests pass literals.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Every answer is `status` with Retry-After 0, so no test waits.
netutil::testing::TinyServer StatusServer(int status) {
  return netutil::testing::TinyServer([status](const std::string&) {
    return fmt::format("HTTP/1.1 {} X\r\nRetry-After: 0\r\n", status);
  });
}

netutil::HttpRequest Post(const std::string& url) {
  netutil::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = "{\"once\":true}\n";
  return req;
}

TEST(RetryTransport, RetriesServerErrorsOnFreshConnectionsAndReturnsTheLastAnswer) {
  EnvVar unset("RETRY_MAX", nullptr);
  auto srv = StatusServer(503);
  auto r = RetryTransport()->RoundTrip(Post(srv.URL("/v1/connect")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 503);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // One connection for each request shows that a retry doesn't reuse the previous one.
  EXPECT_EQ(srv.Connections(), 3);
  // The body follows the blank line in each recorded request, so a retry that lost or altered it
  // would fail here.
  for (const auto& q : reqs) EXPECT_TRUE(q.ends_with("\r\n\r\n{\"once\":true}\n")) << q;
}

TEST(RetryTransport, RetryMaxIsReadWhenTheTransportIsMade) {
  struct Case {
    const char* value;
    size_t attempts;
  } cases[] = {{"0", 1}, {"-1", 1}, {"3", 4}, {"x", 3}};
  // 0 and -1 leave no retry after the first attempt, 3 allows four requests, and the unparsable x
  // falls back to 2 retries, so three requests.
  for (const auto& c : cases) {
    auto srv = StatusServer(500);
    // Has to come before RetryTransport, which reads the variable while building the transport.
    EnvVar env("RETRY_MAX", c.value);
    auto t = RetryTransport();
    ASSERT_TRUE(t->RoundTrip(Post(srv.URL("/"))));
    EXPECT_EQ(srv.Requests().size(), c.attempts) << c.value;
  }
}

TEST(RetryTransport, OtherAnswersAndTransportErrorsEndTheCall) {
  EnvVar unset("RETRY_MAX", nullptr);
  // 499 sits just under the 5xx range and pins down where retrying starts.
  for (int status : {200, 400, 404, 499}) {
    auto srv = StatusServer(status);
    auto r = RetryTransport()->RoundTrip(Post(srv.URL("/")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(srv.Requests().size(), 1u) << status;
  }
  int port;
  {
    // Leaving this block destroys the listener, so the port is a real one that now refuses
    // connections.
    netutil::testing::Listener gone;
    port = gone.port;
  }
  auto r = RetryTransport()->RoundTrip(Post("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("connection refused"));
}

TEST(RetryTransport, AnEndedContextStopsTheWait) {
  EnvVar unset("RETRY_MAX", nullptr);
  auto srv = netutil::testing::TinyServer([](const std::string&) { return std::string("HTTP/1.1 429 X\r\nRetry-After: 30\r\n"); });
  auto req = Post(srv.URL("/"));
  // Long enough for the first attempt to arrive on a loaded machine (2 s was not, under a parallel
  // build), far shorter than Retry-After.
  req.ctx = netutil::Context{}.WithTimeout(8s);
  auto start = netutil::Clock::now();
  auto r = RetryTransport()->RoundTrip(req);
  ASSERT_FALSE(r);
  // 15 s lies between the 8 s deadline and the 30 s Retry-After, so passing means the wait was cut
  // short.
  EXPECT_LT(netutil::Clock::now() - start, 15s);
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
  EXPECT_EQ(srv.Requests().size(), 1u);
}

}  // namespace
}  // namespace kivo::api
