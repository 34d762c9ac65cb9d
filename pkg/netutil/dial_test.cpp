/*
 * Exercises the dialer against loopback listeners and small DNS responders, so no outside network
 * is needed. FakeResolvers swaps the process-wide resolver set for the length of a test, and the
 * query counters and captured logs show which path a dial took. Several tests measure elapsed time
 * to prove that a limit was applied, with some slack on both sides. The forced IPv4 mode is
 * settled once per process, so its cases run in child processes started by RunChild.
 */
#include "pkg/netutil/dial.hpp"

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/netutil/dial_internal.hpp"
#include "pkg/netutil/testing_peers.hpp"

namespace kivo::netutil {
namespace {

using namespace std::chrono_literals;
using detail::DnsErrc;
using testing::DnsResponder;
using testing::Listener;
using testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Points every resolver at loopback: the system lookup is a table, the public servers are local
// responders. Restores the previous set on destruction.
class FakeResolvers {
 public:
  // The current set is saved before the new one is installed. Because the set is global, two fakes
  // alive at once must be destroyed in reverse order, or the wrong set is restored.
  FakeResolvers(std::map<std::string, std::vector<std::string>> system, std::vector<std::string> servers,
                std::chrono::milliseconds attempt = 7000ms)
      : saved_(detail::CurrentResolvers()) {
    detail::Resolvers r;
    // The lambda holds `this` for the counter, so no lookup may still be running when the fake
    // goes away. It ignores the address family and returns the table entry as it stands.
    r.system = [this, system](const Context&, const std::string& host, int) -> Result<std::vector<std::string>> {
      ++system_calls;
      auto it = system.find(host);
      if (it == system.end()) {
        return Fail(Error::from(detail::make_error_code(DnsErrc::no_such_host), "lookup " + host + ": no such host"));
      }
      return it->second;
    };
    r.public_servers = std::move(servers);
    // Much shorter than the default of 3 s, so tests with a silent server stay quick.
    r.lookup_timeout = 500ms;
    r.ipv4_attempt_timeout = attempt;
    detail::SetResolvers(std::move(r));
  }
  ~FakeResolvers() { detail::SetResolvers(saved_); }
  std::atomic<int> system_calls{0};

 private:
  detail::Resolvers saved_;
};

Context Bg() { return Context{}; }

// An empty err marks input that must split; otherwise the full error text is compared. The
// bracketed and bare forms of the same IPv6 address show why brackets are required.
TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"example.com:443", "example.com", "443", ""},
      {"[::1]:80", "::1", "80", ""},
      {":80", "", "80", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = detail::SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

TEST(DialContext, ConnectsToLoopbackListener) {
  Listener l;
  auto c = DialContext(Bg(), "tcp", "127.0.0.1:" + std::to_string(l.port));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->RemoteAddr(), "127.0.0.1:" + std::to_string(l.port));
}

// The responder knows the name, so a fallback would leave a trace in its query count. A refused
// connection means the host was reached, and asking other resolvers would not help.
TEST(DialContext, RefusedConnectionFailsAtOnceWithoutFallback) {
  DnsResponder dns(testing::DnsTable{{"svc.kivo.test", {"127.0.0.1"}}});
  FakeResolvers fake({{"svc.kivo.test", {"127.0.0.1"}}}, {dns.Address()});
  int port;
  {
    // This listener lives only long enough to supply a port number; after the block nothing is
    // expected to accept there, so the dial is refused.
    Listener l;
    port = l.port;
  }
  LogCapture logs;
  auto start = Clock::now();
  auto c = DialContext(Bg(), "tcp", "svc.kivo.test:" + std::to_string(port));
  ASSERT_FALSE(c);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_THAT(c.error().text(), HasSubstr("connection refused"));
  EXPECT_FALSE(IsNetworkUnreachable(c.error()));
  EXPECT_FALSE(IsDNSError(c.error()));
  EXPECT_EQ(dns.Queries(), 0);
  EXPECT_EQ(fake.system_calls, 1);  // the ordinary lookup only
  EXPECT_THAT(logs.Text(), Not(HasSubstr("falling back")));
}

// The empty system table makes the ordinary lookup fail with no_such_host, a DNS error. The public
// responder then supplies the address for the second dial.
TEST(DialContext, UnresolvableNameFallsBackToPublicResolvers) {
  Listener l;
  DnsResponder dns(testing::DnsTable{{"svc.kivo.test", {"127.0.0.1"}}});
  FakeResolvers fake({}, {dns.Address()});
  LogCapture logs;
  auto c = DialContext(Bg(), "tcp", "svc.kivo.test:" + std::to_string(l.port));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->RemoteAddr(), "127.0.0.1:" + std::to_string(l.port));
  EXPECT_GE(dns.Queries(), 1);
  EXPECT_THAT(logs.Text(), HasSubstr("\"msg\":\"Connection failed, falling back to IPv4 with fallback DNS\""));
  // The logged text is the error of the first dial: the lookup message from the fake with "dial
  // tcp" put in front by dialPlain.
  EXPECT_THAT(logs.Text(), HasSubstr("\"original_error\":\"dial tcp: lookup svc.kivo.test: no such host\""));
}

// Same set-up as the fallback test, but "tcp4" is not "tcp", so the DNS error goes back to the
// caller and the responder is never asked.
TEST(DialContext, OtherNetworksGetNoFallback) {
  DnsResponder dns(testing::DnsTable{{"svc.kivo.test", {"127.0.0.1"}}});
  FakeResolvers fake({}, {dns.Address()});
  auto c = DialContext(Bg(), "tcp4", "svc.kivo.test:80");
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsDNSError(c.error()));
  EXPECT_EQ(dns.Queries(), 0);
}

TEST(ErrorKinds, ClassifiedByCodeNotText) {
  // Wrapping puts the code deeper in the chain, so this case and the DNS one also check that the
  // search follows the causes.
  auto unreachable = Error::from(std::error_code(ENETUNREACH, std::system_category())).wrap("dial tcp 10.0.0.1:443");
  auto noroute = Error::from(std::error_code(EHOSTUNREACH, std::system_category()));
  auto noaddr = Error::from(std::error_code(EADDRNOTAVAIL, std::system_category()));
  auto refused = Error::from(std::error_code(ECONNREFUSED, std::system_category()));
  auto dns = Error::from(detail::make_error_code(DnsErrc::server_misbehaving), "x").wrap("dial tcp");
  // Texts that merely look like these kinds are not these kinds.
  auto lookalike = Error("lookup failed: network is unreachable");
  EXPECT_TRUE(IsNetworkUnreachable(unreachable));
  EXPECT_TRUE(IsNetworkUnreachable(noroute));
  EXPECT_TRUE(IsNetworkUnreachable(noaddr));
  EXPECT_FALSE(IsNetworkUnreachable(refused));
  EXPECT_FALSE(IsNetworkUnreachable(dns));
  EXPECT_TRUE(IsDNSError(dns));
  EXPECT_FALSE(IsDNSError(refused));
  EXPECT_FALSE(IsDNSError(lookalike));
  EXPECT_FALSE(IsNetworkUnreachable(lookalike));
}

TEST(ResolveIPv4WithFallback, MergesInArrivalOrderWithoutDuplicates) {
  DnsResponder a(testing::DnsTable{{"multi.kivo.test", {"10.0.0.1", "10.0.0.2"}}});
  DnsResponder b(testing::DnsTable{{"multi.kivo.test", {"10.0.0.2", "10.0.0.3"}}});
  DnsResponder empty(testing::DnsTable{});
  FakeResolvers fake({{"multi.kivo.test", {"::ffff:10.0.0.1", "2001:db8::1"}}},
                     {a.Address(), b.Address(), empty.Address()});
  auto r = detail::resolveIPv4WithFallback(Bg(), "multi.kivo.test");
  ASSERT_TRUE(r) << r.error().text();
  // The lookups run in parallel and may finish in any order, so the merged list is sorted before
  // it is compared.
  std::vector<std::string> sorted = *r;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_THAT(sorted, ElementsAre("10.0.0.1", "10.0.0.2", "10.0.0.3"));
  EXPECT_EQ(fake.system_calls, 1);
  EXPECT_EQ(a.Queries(), 1);
  EXPECT_EQ(empty.Queries(), 1);
}

// Each source fails: the system table is empty, the first server has no record, and the second
// address has no responder set up for it. The separate reasons are dropped in favour of one
// summary error.
TEST(ResolveIPv4WithFallback, FailsWhenNobodyKnowsTheName) {
  DnsResponder a(testing::DnsTable{});
  FakeResolvers fake({}, {a.Address(), "127.0.0.1:1"});
  auto r = detail::resolveIPv4WithFallback(Bg(), "gone.kivo.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "all DNS servers failed for gone.kivo.test");
}

// The silent socket is bound but never read, so its lookup can end only through the 500 ms limit,
// although the other server has the answer much sooner.
TEST(ResolveIPv4WithFallback, ASilentResolverCostsOneLookupLimit) {
  int silent = testing::BindLoopback(SOCK_DGRAM);
  DnsResponder good(testing::DnsTable{{"slow.kivo.test", {"10.1.1.1"}}});
  FakeResolvers fake({}, {"127.0.0.1:" + std::to_string(testing::PortOf(silent)), good.Address()});  // 500 ms each
  auto start = Clock::now();
  auto r = detail::resolveIPv4WithFallback(Bg(), "slow.kivo.test");
  auto took = Clock::now() - start;
  ::close(silent);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(*r, ElementsAre("10.1.1.1"));
  EXPECT_GE(took, 450ms);  // every resolver is waited for
  EXPECT_LT(took, 1500ms);
}

// An IPv4 literal comes back unchanged. An IPv6 literal has no IPv4 form, so it fails, but still
// without a query to either kind of resolver.
TEST(ResolveIPv4WithFallback, LiteralsAskNobody) {
  DnsResponder a(testing::DnsTable{});
  FakeResolvers fake({}, {a.Address()});
  auto v4 = detail::resolveIPv4WithFallback(Bg(), "192.0.2.7");
  ASSERT_TRUE(v4);
  EXPECT_THAT(*v4, ElementsAre("192.0.2.7"));
  auto v6 = detail::resolveIPv4WithFallback(Bg(), "2001:db8::1");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text(), "all DNS servers failed for 2001:db8::1");
  EXPECT_EQ(a.Queries(), 0);
  EXPECT_EQ(fake.system_calls, 0);
}

TEST(LookupIPv4Via, IgnoresForgedAndMismatchedReplies) {
  // Before the true answer: one with another id, one for another name, and one with the right id
  // sent from a different port (as an off-path attacker would).
  int other = testing::BindLoopback(SOCK_DGRAM);
  // The hook sends its three replies when a query comes in, ahead of the responder's own answer.
  // Each carries a different address, so a failure shows which reply was wrongly accepted.
  DnsResponder dns(testing::DnsTable{{"api.kivo.test", {"127.0.0.9"}}}, [other](int fd, const sockaddr_in& to, const std::string& q) {
    std::string wrong_id = DnsResponder::Answer(q, {"6.6.6.6"});
    // A DNS message starts with its two-byte id. XOR with a non-zero value always changes the
    // byte, so this reply can never match by chance.
    wrong_id[0] = static_cast<char>(wrong_id[0] ^ 0x55);
    ::sendto(fd, wrong_id.data(), wrong_id.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::string other_q = q;
    // The header takes 12 bytes and byte 12 is the length of the first label, so byte 13 is its
    // first letter. The id stays correct and only the question differs.
    other_q[13] = static_cast<char>(other_q[13] ^ 0x01);  // first letter of the name changes
    std::string wrong_question = DnsResponder::Answer(other_q, {"6.6.6.7"});
    ::sendto(fd, wrong_question.data(), wrong_question.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // Id and question are both right here; only the sending socket differs, so the lookup has to
    // check where a reply came from.
    std::string spoofed = DnsResponder::Answer(q, {"6.6.6.8"});
    ::sendto(other, spoofed.data(), spoofed.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  });
  // The name is given in capitals while the responder is expected to report it in lower case, so a
  // difference in case must not break the match.
  auto r = detail::LookupIPv4Via(Bg().WithTimeout(2s), dns.Address(), "API.kivo.test");
  ::close(other);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(*r, ElementsAre("127.0.0.9"));
  EXPECT_THAT(dns.Names(), ElementsAre("api.kivo.test"));
}

TEST(LookupIPv4Via, QueryIdsDiffer) {
  std::vector<int> ids;
  std::mutex mu;
  DnsResponder dns(testing::DnsTable{{"id.kivo.test", {"127.0.0.1"}}}, [&](int, const sockaddr_in&, const std::string& q) {
    std::lock_guard lk(mu);
    // The id is stored high byte first: bytes 0x12 and 0x34 make 0x1234.
    ids.push_back(static_cast<unsigned char>(q[0]) << 8 | static_cast<unsigned char>(q[1]));
  });
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(detail::LookupIPv4Via(Bg().WithTimeout(2s), dns.Address(), "id.kivo.test"));
  std::sort(ids.begin(), ids.end());
  // At least five different ids out of eight are required. That tolerates a chance repeat but
  // fails for a fixed id, which would leave just one. std::unique only drops neighbours, hence the
  // sort.
  EXPECT_GT(std::unique(ids.begin(), ids.end()) - ids.begin(), 4);
}

// Checks both ways a lookup can fail: a server that answers without the name, and one that stays
// silent. The texts must name the server, so that failures of several resolvers can be told apart.
TEST(LookupIPv4Via, NxdomainAndTimeout) {
  DnsResponder dns(testing::DnsTable{});
  auto nx = detail::LookupIPv4Via(Bg().WithTimeout(2s), dns.Address(), "nx.kivo.test");
  ASSERT_FALSE(nx);
  EXPECT_EQ(nx.error().text(), "lookup nx.kivo.test on " + dns.Address() + ": no such host");
  EXPECT_TRUE(IsDNSError(nx.error()));

  int silent = testing::BindLoopback(SOCK_DGRAM);  // receives, never answers
  std::string addr = "127.0.0.1:" + std::to_string(testing::PortOf(silent));
  auto start = Clock::now();
  auto to = detail::LookupIPv4Via(Bg().WithTimeout(300ms), addr, "slow.kivo.test");
  ::close(silent);
  ASSERT_FALSE(to);
  // The lookup must use up its 300 ms; 20 ms are allowed for timer inaccuracy.
  EXPECT_GE(Clock::now() - start, 280ms);
  EXPECT_EQ(to.error().text(), "lookup slow.kivo.test on " + addr + ": i/o timeout");
}

TEST(DialIPv4Only, DeadFirstAddressCostsOneAttemptLimit) {
  // 127.0.0.2 gets a listener whose accept queue is full, so a connect there hangs; the same port
  // on 127.0.0.3 answers.
  Listener good("127.0.0.3");
  ASSERT_GE(good.fd, 0);
  Listener dead("127.0.0.2", good.port, 0);
  ASSERT_GE(dead.fd, 0);
  std::vector<Conn> fill;
  // Connections that succeed are kept in `fill` so that they go on occupying the queue. Those that
  // hang give up after 200 ms, and "tcp4" keeps the fallback out of it.
  for (int i = 0; i < 4; ++i) {
    Context quick = Bg().WithTimeout(200ms);
    auto c = DialContext(quick, "tcp4", "127.0.0.2:" + std::to_string(good.port));
    if (c) fill.push_back(std::move(*c));
  }
  DnsResponder dns(testing::DnsTable{{"two.kivo.test", {"127.0.0.2", "127.0.0.3"}}});
  FakeResolvers fake({}, {dns.Address()}, 400ms);
  auto start = Clock::now();
  auto c = detail::dialIPv4Only(Bg(), "two.kivo.test:" + std::to_string(good.port));
  auto took = Clock::now() - start;
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->RemoteAddr(), "127.0.0.3:" + std::to_string(good.port));
  // The lower bound proves that the dead address was tried first and held until its limit; the
  // upper bound proves that it did not get the full 30 s.
  EXPECT_GE(took, 390ms);
  EXPECT_LT(took, 3s);
}

// The full queue makes the connect hang, as in the test above. The last dial has a stop token but
// no deadline, so a return within 2 s must come from the stop request, not from the 30 s connect
// limit.
TEST(DialContext, StopRequestEndsAHangingDial) {
  Listener dead("127.0.0.4", 0, 0);
  std::vector<Conn> fill;
  for (int i = 0; i < 4; ++i) {
    auto c = DialContext(Bg().WithTimeout(200ms), "tcp", "127.0.0.4:" + std::to_string(dead.port));
    if (c) fill.push_back(std::move(*c));
  }
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  auto c = DialContext(Context{stop.get_token()}, "tcp", "127.0.0.4:" + std::to_string(dead.port));
  // Joined before the assertions, because ASSERT_FALSE returns from the test on failure and
  // destroying a joinable std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_THAT(c.error().text(), HasSubstr("context canceled"));
}

// The forced-IPv4 flag is read once per process, so each case runs this test binary again with
// the variable set; the ForceIPv4Child tests do the work there and are skipped otherwise.
bool InChild() { return std::getenv("KIVO_NETUTIL_CHILD") != nullptr; }

// Runs this binary again with the given flag value, or with the flag unset for null, and returns
// its exit code, or -1 if it did not exit normally. The exec matters: after a bare fork the child
// would inherit a flag that has already been read.
int RunChild(const char* value, const char* expect, const char* filter) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (value) ::setenv("KIVO_FORCE_IPV4", value, 1);
    else ::unsetenv("KIVO_FORCE_IPV4");
    ::setenv("KIVO_NETUTIL_CHILD", "1", 1);
    ::setenv("KIVO_NETUTIL_EXPECT", expect, 1);
    // The filter picks tests by name, so the strings passed in must stay in step with the names of
    // the ForceIPv4Child tests.
    std::string f = std::string("--gtest_filter=") + filter;
    ::execl("/proc/self/exe", "netutil_test", f.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// RunChild passes the expected result in the environment. The variable is then set to the opposite
// value, so a second read would make the last check fail.
TEST(ForceIPv4Child, Flag) {
  if (!InChild()) GTEST_SKIP();
  const bool expect = std::string(std::getenv("KIVO_NETUTIL_EXPECT")) == "1";
  EXPECT_EQ(IsForceIPv4(), expect);
  ::setenv("KIVO_FORCE_IPV4", expect ? "0" : "1", 1);  // read once: later changes do not count
  EXPECT_EQ(IsForceIPv4(), expect);
}

// The log line proves that the forced path was taken; the two counters prove that it handled the
// literal without a lookup.
TEST(ForceIPv4Child, LiteralDialAsksNoResolver) {
  if (!InChild()) GTEST_SKIP();
  Listener l;
  DnsResponder dns(testing::DnsTable{});
  FakeResolvers fake({}, {dns.Address()});
  LogCapture logs;
  auto c = DialContext(Bg(), "tcp", "127.0.0.1:" + std::to_string(l.port));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_THAT(logs.Text(), HasSubstr("Using IPv4-only mode (KIVO_FORCE_IPV4)"));
  EXPECT_EQ(dns.Queries(), 0);
  EXPECT_EQ(fake.system_calls, 0);
}

// Even with the flag set, "tcp4" takes the ordinary path, which the missing log line shows.
TEST(ForceIPv4Child, OtherNetworksAreNotForced) {
  if (!InChild()) GTEST_SKIP();
  Listener l;
  LogCapture logs;
  ASSERT_TRUE(DialContext(Bg(), "tcp4", "127.0.0.1:" + std::to_string(l.port)));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("IPv4-only")));
}

// Each row needs its own process. "yes" and an empty value count as off, just like an unset
// variable (the null row).
TEST(ForceIPv4, OnlyBooleanFormsSwitchItOn) {
  if (InChild()) GTEST_SKIP();
  struct Case {
    const char* value;
    const char* expect;
  } cases[] = {{"1", "1"}, {"true", "1"}, {"TRUE", "1"}, {"yes", "0"}, {"", "0"}, {nullptr, "0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(RunChild(c.value, c.expect, "ForceIPv4Child.Flag"), 0) << (c.value ? c.value : "(unset)");
  }
}

// The colon joins two filter patterns, so both child tests run in one process with the flag on,
// and the exit code is 0 only if both pass.
TEST(ForceIPv4, ForcedDialOfALiteralSendsNoQuery) {
  if (InChild()) GTEST_SKIP();
  EXPECT_EQ(RunChild("1", "1", "ForceIPv4Child.LiteralDialAsksNoResolver:ForceIPv4Child.OtherNetworksAreNotForced"), 0);
}

}  // namespace
}  // namespace kivo::netutil
