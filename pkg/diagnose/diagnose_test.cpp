/*
 * Checks the report texts, the parsing of name servers, the alias query and the one-time HTTPS
 * set-up. The DNS tests talk to a small UDP responder on the loopback address, whose replies are
 * made by patching the very query it received. The last test swaps in a slow source of trusted
 * roots and runs the HTTP checks against local servers, so no outside network is needed.
 */
#include "pkg/diagnose/diagnose.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/netutil/testing_peers.hpp"
#include "pkg/netutil/testing_tls.hpp"
#include "pkg/netutil/tls_internal.hpp"

namespace kivo::diagnose {
namespace {

using namespace std::chrono_literals;

TEST(StatusText, OkAndFail) {
  struct Case {
    Status s;
    std::string want;
  };
  // The second case has 62500 ms, which is one minute and 2.5 seconds.
  const Case cases[] = {
      {{1500us, true, std::nullopt}, "ok [1.5ms]"},
      {{62500ms, true, std::nullopt}, "ok [1m2.5s]"},
      {{0ns, true, std::nullopt}, "ok [0s]"},
      {{0ns, false, Error("dial tcp 127.0.0.2:443: connect: connection refused")},
       "FAIL (dial tcp 127.0.0.2:443: connect: connection refused) [0s]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.String(), c.want);
}

TEST(DNSStatusText, ChainAddressesAndFailure) {
  struct Case {
    DNSStatus s;
    std::string want;
  };
  // In the last case a chain was found before the lookup failed, and the text shows the failure
  // alone.
  const Case cases[] = {
      {{"a.test", {}, {"192.0.2.1"}, std::nullopt}, "[192.0.2.1]"},
      {{"a.test", {}, {"192.0.2.1", "2001:db8::1"}, std::nullopt}, "[192.0.2.1, 2001:db8::1]"},
      {{"a.test", {"b.test.", "c.test."}, {"192.0.2.1"}, std::nullopt}, "b.test. \u2192 c.test. [192.0.2.1]"},
      {{"a.test", {"b.test."}, {}, Error("lookup a.test: no such host")}, "FAIL (lookup a.test: no such host)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.String(), c.want);
}

TEST(ReportLines, SortedByTheWholeLine) {
  Report r;
  r.Endpoints["kivo API"] = {2ms, true, std::nullopt};
  r.Endpoints["Google"] = {1ms, true, std::nullopt};
  r.Endpoints["kivo edge ru-1 [::1]:443"] = {0ns, false, Error("x")};
  r.Endpoints["kivo edge ru-1 127.0.0.1:443"] = {3ms, true, std::nullopt};
  // The order is by byte value: "G" comes before "k", "A" before "e", and "1" before "[".
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"  Google: ok [1ms]", "  kivo API: ok [2ms]",
                                                 "  kivo edge ru-1 127.0.0.1:443: ok [3ms]",
                                                 "  kivo edge ru-1 [::1]:443: FAIL (x) [0s]"}));
}

TEST(EdgeDialAddress, BracketsForIPv6) {
  EXPECT_EQ(edgeDialAddress("192.0.2.10"), "192.0.2.10:443");
  EXPECT_EQ(edgeDialAddress("2001:db8::1"), "[2001:db8::1]:443");
}

TEST(ParseNameservers, AddressesWithPort) {
  // Extra spaces around an address are harmless. The address with a zone index and the word that
  // is no address are skipped without affecting the others.
  std::string conf =
      "# comment\nsearch example.test\nnameserver 192.0.2.53\nnameserver   2001:db8::53 \n"
      "nameserver fe80::1%eth0\nnameserver not-an-ip\noptions ndots:2\n";
  EXPECT_EQ(parseNameservers(conf), (std::vector<std::string>{"192.0.2.53:53", "[2001:db8::53]:53"}));
}

// A UDP responder on 127.0.0.1 that answers each query with the replies `make` builds from it.
class Responder {
 public:
  using Make = std::function<std::vector<std::string>(const std::string& query)>;
  explicit Responder(Make make) : make_(std::move(make)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so the system picks a free one. getsockname reads it back before the
    // thread starts, and server() can then name it.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      char buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      // A single query is served per responder, after which the thread ends; a test that needs a
      // second query needs another responder.
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) return;
      for (const auto& reply : make_(std::string(buf, static_cast<size_t>(n)))) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~Responder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread must be joined here, as destroying a std::thread that is still joinable ends the
    // program.
    thread_.join();
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Make make_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The query turned into an answer: QR set, rcode, one CNAME record pointing to `target`.
std::string answer(const std::string& query, const std::string& target, int rcode = 0, int idDelta = 0) {
  // Starting from a copy keeps the id and question echoed, which askOne insists on. A nonzero
  // idDelta changes the id's high byte, so 0x12 becomes 0x13 with a delta of 1, and the reply no
  // longer matches.
  std::string r = query;
  r[0] = static_cast<char>(static_cast<unsigned char>(r[0]) + idDelta);
  r[2] = static_cast<char>(0x81);
  // The response code sits in the low four bits: code 3 gives 0x83.
  r[3] = static_cast<char>(0x80 | rcode);
  if (target.empty()) return r;
  r[7] = 1;  // one answer
  // The first two bytes are a compression pointer to offset 12, where the question's name begins
  // right after the header. Then follow type CNAME, class IN and a lifetime of 60 seconds.
  r += std::string("\xC0\x0C\x00\x05\x00\x01\x00\x00\x00\x3C", 10);
  std::string rdata;
  size_t start = 0;
  // Writes each label behind its length: "evil.test" becomes 4, "evil", 4, "test" and a closing
  // zero, 11 bytes in all.
  while (start < target.size()) {
    size_t dot = target.find('.', start);
    if (dot == std::string::npos) dot = target.size();
    rdata.push_back(static_cast<char>(dot - start));
    rdata += target.substr(start, dot - start);
    start = dot + 1;
  }
  rdata.push_back('\0');
  r.push_back(static_cast<char>(rdata.size() >> 8));
  r.push_back(static_cast<char>(rdata.size() & 0xFF));
  return r + rdata;
}

TEST(LookupCNAME, TakesOnlyTheAnswerToItsOwnQuery) {
  Responder dns([](const std::string& q) {
    // A forged reply with another id comes first; it must be ignored.
    return std::vector<std::string>{answer(q, "evil.test", 0, 1), answer(q, "Edge.Example.test")};
  });
  auto ctx = netutil::Context{}.WithTimeout(2s);
  // The target keeps the case the server sent and gains a trailing dot.
  EXPECT_EQ(lookupCNAME(ctx, "api.example.test", {dns.server()}), std::optional<std::string>("Edge.Example.test."));
}

TEST(LookupCNAME, NoRecordOrNameErrorGivesNone) {
  // Code 0 without a record and code 3, an unknown name, must both come out as no alias.
  for (int rcode : {0, 3}) {
    Responder dns([rcode](const std::string& q) { return std::vector<std::string>{answer(q, "", rcode)}; });
    auto ctx = netutil::Context{}.WithTimeout(2s);
    EXPECT_EQ(lookupCNAME(ctx, "api.example.test", {dns.server()}), std::nullopt) << rcode;
  }
}

TEST(LookupCNAME, SilentServerEndsWithTheContext) {
  Responder dns([](const std::string&) { return std::vector<std::string>{}; });
  auto ctx = netutil::Context{}.WithTimeout(200ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookupCNAME(ctx, "api.example.test", {dns.server()}), std::nullopt);
  // The bound is far above the 200 ms limit, so a busy machine does not fail the test, yet a wait
  // that ignores the context would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// On a slow or busy machine kivo's own set-up of HTTPS (here: reading the trusted roots, made
// slower than a whole check may take) must not count against the first check that needs it: a
// fast exchange reports ok.
TEST(DoHTTPWithAPI, SlowOneTimeSetUpCountsAgainstNoCheck) {
  netutil::testing::TestCert ca("kivo diagnose root", nullptr);
  netutil::testing::TestCert leaf("127.0.0.1", &ca, "IP:127.0.0.1");
  const std::string caPEM = ca.PEM();
  Diagnose d;  // the product's limit per check
  std::atomic<int> reads{0};
  auto old = netutil::detail::SetSystemRootSource([&] {
    ++reads;
    // One second longer than a check may take, so a read that happened inside a check would use up
    // its whole limit.
    std::this_thread::sleep_for(d.Timeout + 1s);
    auto pool = std::make_shared<netutil::CertPool>();
    pool->AppendCertsFromPEM(caPEM);
    return pool;
  });
  // Empty lists are enough here, because only the API exchange itself is judged.
  netutil::testing::TinyServer api(R"({"ingress_cells":[],"nodes":[]})", "Content-Type: application/json\r\n");
  netutil::testing::TLSServer site(leaf);
  d.Remotes = {{"Site", site.URL()}};

  auto report = d.DoHTTPWithAPI(api.URL());
  // The former source is put back before the expectations, so later tests do not get the slow one,
  // whose captures end with this test.
  netutil::detail::SetSystemRootSource(std::move(old));

  // Exactly one read also shows that the later transport shares the roots instead of reading them
  // again.
  EXPECT_EQ(reads, 1) << "the slow set-up ran";
  for (const char* key : {"kivo API", "Site"}) {
    const Status& s = report.Endpoints[key];
    EXPECT_TRUE(s.Available) << key << ": " << s.String();
  }
}

}  // namespace
}  // namespace kivo::diagnose
