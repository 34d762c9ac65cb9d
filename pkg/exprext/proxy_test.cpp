// The reverse_proxy action's proxy and its guarded dialer, against loopback servers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "lib/http/proxy.hpp"
#include "lib/http/server.hpp"
#include "lib/http/testutil.hpp"
#include "pkg/exprext/policy.hpp"

namespace kivo::exprext {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;

// An upstream that records the request line, Host and the peers it saw.
struct Upstream {
  // Guards target and host, which the handler writes while a test may read them. The request
  // counter is atomic and needs no lock.
  std::mutex mu;
  std::string target, host;
  std::atomic<int> requests{0};
  // Declared after the fields its handler uses, so they exist before the server does and are
  // destroyed after it.
  http::Server server{[this](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu);
      target = r.request_uri;
      host = r.host;
    }
    ++requests;
    w.Header().Set("X-Upstream", "yes");
    (void)w.Write("from upstream");
  }};
  Upstream() {
    // Port 0 lets the system pick a free port, which port() then reads from the bound address.
    EXPECT_TRUE(server.Listen("127.0.0.1:0"));
    server.Start();
  }
  std::string port() const { return server.Addr().substr(server.Addr().rfind(':') + 1); }
};

TEST(CloudDialContext, RefusesEveryNonPublicAddressBeforeConnecting) {
  Upstream up;
  struct Case {
    std::string dial, want_prefix;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + up.port(), "dial tcp 127.0.0.1:" + up.port() + ": access to non-public network address is blocked"},
      {"[::1]:" + up.port(), "dial tcp [::1]:" + up.port() + ": access to non-public network address is blocked"},
      // A name is checked on what it resolves to, not on how it is spelled.
      {"localhost:" + up.port(), "dial tcp "},
      {"10.0.0.1:80", "dial tcp 10.0.0.1:80: access to non-public network address is blocked"},
      {"169.254.169.254:80", "dial tcp 169.254.169.254:80: access to non-public network address is blocked"},
  };
  for (const auto& c : cases) {
    // The cases dial the running upstream as well as addresses with nothing set up behind them, so
    // a refusal for the loopback ones cannot be put down to a missing listener on 127.0.0.1.
    auto conn = CloudDialContext(c.dial, {});
    ASSERT_FALSE(conn) << c.dial;
    EXPECT_EQ(conn.error().text().rfind(c.want_prefix, 0), 0u) << c.dial << ": " << conn.error().text();
    // The localhost case has only "dial tcp " as its prefix, since the resolved address may vary.
    // This check tells a block from an ordinary dial failure.
    EXPECT_NE(conn.error().text().find("blocked"), std::string::npos) << c.dial << ": " << conn.error().text();
  }
  EXPECT_EQ(up.requests.load(), 0);
}

TEST(NewSingleHostReverseProxy, KeepsTheRequestsPathAndQueryAndSetsTheTargetsHost) {
  Upstream up;
  // The target carries a path and query of its own to show that neither reaches the upstream: it
  // must see /items/7?page=2, without /v2 or ignored=1.
  auto target = http::ParseURL("http://127.0.0.1:" + up.port() + "/v2?ignored=1");
  ASSERT_TRUE(target);
  // With false the loopback upstream can be reached; the next test passes true for the same kind
  // of target.
  auto proxy = NewSingleHostReverseProxy(*target, false);
  auto r = MakeRequest("GET", "/items/7?page=2");
  r.host = "public.example.test";
  r.remote_addr = "192.0.2.1:5000";
  Recorder w;
  proxy->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "from upstream");
  std::lock_guard lock(up.mu);
  EXPECT_EQ(up.target, "/items/7?page=2");
  EXPECT_EQ(up.host, "127.0.0.1:" + up.port());
}

TEST(NewSingleHostReverseProxy, CloudProxyAnswers502ForALoopbackTarget) {
  Upstream up;
  auto target = http::ParseURL("http://127.0.0.1:" + up.port());
  ASSERT_TRUE(target);
  auto proxy = NewSingleHostReverseProxy(*target, true);
  auto r = MakeRequest("GET", "/");
  r.remote_addr = "192.0.2.1:5000";
  Recorder w;
  proxy->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 502);
  // A 502 alone could also follow a failed exchange with the upstream, so the count confirms that
  // no request arrived.
  EXPECT_EQ(up.requests.load(), 0);
}

}  // namespace
}  // namespace kivo::exprext
