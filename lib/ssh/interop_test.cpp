// Against OpenSSH's sshd on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "lib/ssh/crypto.hpp"
#include "lib/ssh/messages.hpp"
#include "lib/ssh/testing.hpp"

namespace kivo::ssh {
namespace {

using testing::Sshd;
using Conn = std::shared_ptr<Connection>;

// GTEST_SKIP returns from the enclosing function, so this has to stand directly in a test body; in
// a helper it would leave only the helper.
#define REQUIRE_SSHD(d)                                               \
  if (!(d).ok()) GTEST_SKIP() << "sshd could not start (needs root)"

TEST(Sshd, PasswordLoginAndUnknownGlobalRequest) {
  Sshd d;
  REQUIRE_SSHD(d);
  // The ASSERT macros use a plain return, which a coroutine cannot contain. Inside the lambda a
  // failed step therefore leaves through co_return Fail, and the ASSERT_TRUE after the run reports
  // it together with sshd's log.
  auto r = testing::run<Status>([&](asio::io_context& io) -> asio::awaitable<Status> {
    auto c = co_await testing::dial(io, d.port(), testing::client_config(d));
    if (!c) co_return Fail(c.error());
    EXPECT_TRUE((*c)->server_version().starts_with("SSH-2.0-OpenSSH"));
    // Refused, and the session goes on.
    auto rep = co_await (*c)->request("no-such-request@kivo", true, "payload");
    // A refusal is not an error here: the request itself succeeds and its reply has ok false. An
    // error would mean that the round trip failed.
    if (!rep) co_return Fail(rep.error());
    EXPECT_FALSE(rep->ok);
    auto rep2 = co_await (*c)->request("another@kivo", true, "");
    if (!rep2) co_return Fail(rep2.error());
    EXPECT_FALSE(rep2->ok);
    EXPECT_FALSE((*c)->is_closed());
    co_return Ok();
  });
  ASSERT_TRUE(r) << r.error().text() << "\n" << d.log();
}

TEST(Sshd, WrongPasswordIsAuthError) {
  Sshd d;
  REQUIRE_SSHD(d);
  auto cfg = testing::client_config(d);
  cfg.password = "wrong";
  // This lambda is not a coroutine; it hands back dial's own awaitable, so the test sees the
  // unchanged result of the login.
  auto r = testing::run<Result<Conn>>([&](asio::io_context& io) { return testing::dial(io, d.port(), cfg); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_code(Errc::auth_failed)) << r.error().text();
}

TEST(Sshd, PublicKeyLogin) {
  Sshd d;
  REQUIRE_SSHD(d);
  auto cfg = testing::client_config(d);
  // Without a password the key is the only credential left, so a successful dial proves that
  // public-key login worked.
  cfg.password.reset();
  cfg.keys = {d.client_key()};
  auto r = testing::run<Status>([&](asio::io_context& io) -> asio::awaitable<Status> {
    auto c = co_await testing::dial(io, d.port(), cfg);
    if (!c) co_return Fail(c.error());
    co_return Ok();
  });
  ASSERT_TRUE(r) << r.error().text() << "\n" << d.log();
}

TEST(Sshd, HostKeyRejected) {
  Sshd d;
  REQUIRE_SSHD(d);
  auto cfg = testing::client_config(d);
  cfg.host_key_check = [](std::string_view host, const PublicKey&) -> Status {
    return Failf("host key verification failed for host {}", host);
  };
  auto r = testing::run<Result<Conn>>([&](asio::io_context& io) { return testing::dial(io, d.port(), cfg); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_code(Errc::host_key_rejected));
  EXPECT_NE(r.error().text().find("host key verification failed for host 127.0.0.1:"), std::string::npos)
      << r.error().text();
}

}  // namespace
}  // namespace kivo::ssh

namespace kivo::ssh {
namespace {

// Started on first use and kept until the process ends, so tests that call this share one daemon
// and its files. The 1M limit makes sshd start key exchanges of its own during large transfers.
Sshd& shared_sshd() {
  static Sshd d("RekeyLimit 1M\n");
  return d;
}

// Appends until out holds at least n bytes, counting what it held before the call. The last read
// is appended whole, so out can end up longer than n; a read of 0 bytes is end of stream and fails
// if it comes too early.
asio::awaitable<Status> read_exact_channel(Channel& ch, std::string& out, size_t n) {
  std::string buf(65536, '\0');
  while (out.size() < n) {
    auto r = co_await ch.read_some(buf);
    if (!r) co_return Fail(r.error());
    if (*r == 0) co_return Failf("early EOF after {} bytes", out.size());
    out.append(buf.data(), *r);
  }
  co_return Ok();
}

TEST(Sshd, RemoteForwardBothWaysAndCancel) {
  Sshd& d = shared_sshd();
  REQUIRE_SSHD(d);
  auto r = testing::run<Status>([&](asio::io_context& io) -> asio::awaitable<Status> {
    auto c = co_await testing::dial(io, d.port(), testing::client_config(d));
    if (!c) co_return Fail(c.error());
    // Port 0 lets sshd choose a free port, and port() then gives the chosen one, which the visitor
    // below connects to.
    auto l = co_await (*c)->listen("127.0.0.1", 0);
    if (!l) co_return Fail(l.error());
    uint32_t port = (*l)->port();
    EXPECT_NE(port, 0u);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    asio::ip::tcp::socket s(io);
    testing::waiting_for(fmt::format("the connection to sshd's forwarded port {}", port));
    // The connect can finish before anyone calls accept(), so one coroutine can play the visitor
    // first and the SSH client second.
    co_await s.async_connect(ep, asio::use_awaitable);
    testing::waiting_for(fmt::format("sshd to forward the connection to port {} as a channel", port));
    auto ch = co_await (*l)->accept();
    if (!ch) co_return Fail(ch.error());
    EXPECT_EQ((*ch)->type(), "forwarded-tcpip");
    // extra() holds the part of the channel-open message that depends on the channel type; for a
    // forwarded connection it names the listening address and port, which must be the ones we
    // asked for.
    msg::ForwardedTcpip f;
    EXPECT_TRUE(msg::decode((*ch)->extra(), f));
    EXPECT_EQ(f.port, port);
    EXPECT_EQ(f.address, "127.0.0.1");

    const std::string hello = "hello";
    co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
    testing::waiting_for("the visitor's bytes on the forwarded channel");
    std::string got;
    if (auto st = co_await read_exact_channel(**ch, got, 5); !st) co_return st;
    EXPECT_EQ(got, "hello");
    if (auto st = co_await (*ch)->write("world"); !st) co_return st;
    testing::waiting_for("the channel's bytes at the visitor");
    char buf[5];
    co_await asio::async_read(s, asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf, 5), "world");
    // Our close reaches the visitor as end of stream.
    (*ch)->close();
    testing::waiting_for("the channel's close at the visitor");
    // End of stream is the expected outcome, so as_tuple returns the error code here instead of
    // throwing it as the plain awaitable form would.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    // The visitor's close reaches us as EOF.
    asio::ip::tcp::socket s2(io);
    testing::waiting_for("a second forwarded connection");
    co_await s2.async_connect(ep, asio::use_awaitable);
    auto ch2 = co_await (*l)->accept();
    if (!ch2) co_return Fail(ch2.error());
    s2.close();
    testing::waiting_for("the visitor's close on the second channel");
    auto rr = co_await (*ch2)->read_some(std::span<char>(buf, 5));
    EXPECT_TRUE(rr && *rr == 0);

    testing::waiting_for("sshd's answer to cancelling the forward");
    // close() waits for sshd's answer. Without that wait the connect below could reach the port
    // while sshd was still listening on it.
    if (auto st = co_await (*l)->close(); !st) co_return st;
    asio::ip::tcp::socket s3(io);
    auto [ec3] = co_await s3.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec3) << "listener still open after cancel";
    co_return Ok();
  });
  ASSERT_TRUE(r) << r.error().text() << "\n" << d.log();
}

// The same seed gives the same bytes, so both ends can be compared without a stored file. The top
// byte of x is used because the low bits of such a generator repeat after short periods. With seed
// 1 the first x is 1015568748, and shifting it right by 24 gives 60, the character '<'.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& ch : s) {
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

// Bulk data both ways through a remote forward while sshd (RekeyLimit 1M) and we (512 KiB)
// keep re-keying; the SHA-256 of each direction must survive.
TEST(Sshd, RekeyUnderBulkTransferBothWays) {
  Sshd& d = shared_sshd();
  REQUIRE_SSHD(d);
  // 24 MiB each way keeps the sanitizer suite fast; KIVO_SSH_BULK_MB=200 runs the full-size transfer.
  const char* mb = std::getenv("KIVO_SSH_BULK_MB");
  // An unset, zero, negative or non-numeric variable falls back to 24, which makes 25165824 bytes
  // each way.
  const size_t kSize = size_t(mb && std::atoi(mb) > 0 ? std::atoi(mb) : 24) * 1024 * 1024;
  const std::string up = pattern(kSize, 1), down = pattern(kSize, 2);
  std::atomic<int> kexes{0};
  auto r = testing::run<Status>([&](asio::io_context& io) -> asio::awaitable<Status> {
    auto cfg = testing::client_config(d);
    cfg.rekey_bytes = 512 * 1024;
    // The comparison adds 1 for a matching line and 0 for others. It depends on the exact debug
    // text: if that wording changes, the count stays 0 and the last check of this test fails.
    cfg.debug = [&kexes](std::string_view line) { kexes += line == "key exchange done"; };
    auto c = co_await testing::dial(io, d.port(), cfg);
    if (!c) co_return Fail(c.error());
    auto l = co_await (*c)->listen("127.0.0.1", 0);
    if (!l) co_return Fail(l.error());
    // Shared, because two detached coroutines use the socket, one for each direction, and each
    // keeps it alive through its own copy of the pointer.
    auto s = std::make_shared<asio::ip::tcp::socket>(io);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>((*l)->port()));
    testing::waiting_for(fmt::format("the forwarded connection on port {}", (*l)->port()));
    co_await s->async_connect(ep, asio::use_awaitable);
    auto ch = co_await (*l)->accept();
    if (!ch) co_return Fail(ch.error());
    // visitor -> sshd -> us
    asio::co_spawn(io, [s, &up]() -> asio::awaitable<void> {
      co_await asio::async_write(*s, asio::buffer(up), asio::as_tuple(asio::use_awaitable));
      // Closing only the sending half gives the channel its end of stream, which ends the read
      // loop below, while the other direction keeps running.
      s->shutdown(asio::ip::tcp::socket::shutdown_send);
    }, asio::detached);
    // us -> sshd -> visitor
    std::string received_down;
    asio::co_spawn(io, [s, &received_down]() -> asio::awaitable<void> {
      std::string buf(65536, '\0');
      while (true) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        received_down.append(buf.data(), n);
      }
    }, asio::detached);
    auto writer = [](Channel& ch, const std::string& data) -> asio::awaitable<Status> {
      // Writes go out in pieces of 1 MiB, so 24 MiB takes 24 writes; substr cuts the last piece
      // short if the size is not a multiple.
      for (size_t off = 0; off < data.size(); off += 1 << 20) {
        if (auto st = co_await ch.write(std::string_view(data).substr(off, 1 << 20)); !st) co_return st;
      }
      co_return co_await ch.close_write();
    };
    // Stays empty until the writer ends, so the check at the end can tell a writer that is still
    // running from one that failed.
    auto wdone = std::make_shared<std::optional<Status>>();
    asio::co_spawn(io, writer(**ch, down), [wdone](std::exception_ptr, Status st) { *wdone = st; });
    // Hashing while reading means the incoming bytes need not be kept, and the digest also catches
    // bytes that arrive in the wrong order.
    crypto::Hasher h(crypto::Hash::sha256);
    size_t total = 0;
    // Reads take turns: a short read_some leaves part of the received bytes behind, so the next
    // read_all takes them from an offset; two read_all in a row hand the buffer over whole.
    std::string buf(1000, '\0');
    Bytes all;
    testing::waiting_for("the visitor's bytes and end of stream on the channel");
    for (int i = 0;; ++i) {
      std::string_view got;
      if (i % 3 == 0) {
        auto n = co_await (*ch)->read_some(buf);
        if (!n) co_return Fail(n.error());
        got = std::string_view(buf.data(), *n);
      } else {
        auto n = co_await (*ch)->read_all(all);
        if (!n) co_return Fail(n.error());
        EXPECT_EQ(*n, all.size());
        got = all.view();
      }
      // Both kinds of read report end of stream as zero bytes, so this one test ends the loop for
      // either.
      if (got.empty()) break;
      h.update(got);
      total += got.size();
    }
    EXPECT_EQ(total, kSize);
    EXPECT_EQ(h.final(), crypto::digest(crypto::Hash::sha256, up));
    testing::waiting_for("our bytes at the visitor");
    asio::steady_timer t(io);
    // The visitor's reader is detached and cannot be awaited, so its progress is polled. The loop
    // gives up after 30000 waits of 10 ms, about 300 s, and the size check below then shows what
    // is lacking.
    for (int i = 0; i < 30000 && received_down.size() < kSize; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(*wdone && **wdone);
    EXPECT_EQ(received_down.size(), kSize);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of many megabytes.
    EXPECT_TRUE(received_down == down);
    (*ch)->close();
    co_return Ok();
  }, 2, std::chrono::seconds(280));  // 48 MiB through sanitized crypto: minutes on two busy cores
  ASSERT_TRUE(r) << r.error().text() << "\n" << d.log();
  // 48 MiB at 1 MiB (sshd) and 512 KiB (us) limits: dozens of exchanges, started by both sides.
  EXPECT_GT(kexes.load(), 40);
}

// Re-keying started by what we receive: each exchange completes (the peer's NEWKEYS read) before
// the next KEXINIT, so one limit crossed costs one exchange, not a second right behind it (while an
// exchange runs sshd sends no channel data).
TEST(Sshd, RekeyOnReceivedBytesRunsOnceEachTime) {
  Sshd d;  // no RekeyLimit of its own: every exchange is ours
  REQUIRE_SSHD(d);
  constexpr size_t kSize = 4 * 1024 * 1024, kLimit = 256 * 1024;
  std::mutex mu;
  std::vector<std::string> events;
  auto r = testing::run<Status>([&](asio::io_context& io) -> asio::awaitable<Status> {
    auto cfg = testing::client_config(d);
    cfg.rekey_bytes = kLimit;
    // A small window keeps what sshd sends before it sees our KEXINIT (counted under the old keys)
    // small, so the limit is crossed many times.
    cfg.window = cfg.max_window = kLimit / 2;
    // Keeps just the start and end lines of each exchange, in the order they were logged; the
    // check after the run relies on that order.
    cfg.debug = [&](std::string_view line) {
      if (line != "sending KEXINIT" && line != "key exchange done") return;
      std::lock_guard lock(mu);
      events.emplace_back(line);
    };
    auto c = co_await testing::dial(io, d.port(), cfg);
    if (!c) co_return Fail(c.error());
    auto l = co_await (*c)->listen("127.0.0.1", 0);
    if (!l) co_return Fail(l.error());
    auto s = std::make_shared<asio::ip::tcp::socket>(io);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>((*l)->port()));
    co_await s->async_connect(ep, asio::use_awaitable);
    testing::waiting_for("sshd to forward the connection as a channel");
    auto ch = co_await (*l)->accept();
    if (!ch) co_return Fail(ch.error());
    const std::string data = pattern(kSize, 3);
    asio::co_spawn(io, [s, &data]() -> asio::awaitable<void> {
      co_await asio::async_write(*s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      s->shutdown(asio::ip::tcp::socket::shutdown_send);
    }, asio::detached);
    testing::waiting_for("the visitor's bytes on the channel");
    std::string got;
    if (auto st = co_await read_exact_channel(**ch, got, kSize); !st) co_return st;
    EXPECT_TRUE(got == data);
    (*ch)->close();
    co_return Ok();
  });
  ASSERT_TRUE(r) << r.error().text() << "\n" << d.log();
  std::lock_guard lock(mu);
  // Counts our KEXINIT messages. The lower bound below takes one exchange per limit plus a window:
  // 4194304 / (262144 + 131072) is 10, halved to 5 to leave room for timing.
  size_t started = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] != "sending KEXINIT") continue;
    ++started;
    // The first KEXINIT has nothing before it. Each later one must directly follow a finished
    // exchange; two KEXINIT lines in a row would mean that an exchange was started while another
    // was running.
    if (i > 0) EXPECT_EQ(events[i - 1], "key exchange done") << "exchange " << started << " began before the last ended";
  }
  // The first exchange and one each time the limit was crossed, a window or less apart.
  EXPECT_GE(started, kSize / (kLimit + kLimit / 2) / 2);
}

// Every key exchange x host key x cipher (MACs rotate through the CTR rows), one key exchange per
// test so ctest runs them side by side.
class SshdMatrix : public ::testing::TestWithParam<std::string> {};

TEST_P(SshdMatrix, HostKeysAndCiphers) {
  Sshd& d = shared_sshd();
  REQUIRE_SSHD(d);
  auto all = default_algorithms();
  all.kex = {GetParam()};
  struct Combo {
    std::string kex, hk, cipher, mac;
  };
  std::vector<Combo> combos;
  size_t mac_i = 0;
  for (auto& k : all.kex)
    for (auto& hk : all.host_keys)
      for (auto& ci : all.ciphers) {
        // The index moves on only for CTR ciphers, so the MACs are spread over those rows and
        // start again after the last one. The other ciphers need no separate MAC and get an empty
        // name.
        std::string mac = ci.find("-ctr") != std::string::npos ? all.macs[mac_i++ % all.macs.size()] : "";
        combos.push_back({k, hk, ci, mac});
      }
  std::vector<std::string> failures;
  auto r = testing::run<Status>([&](asio::io_context& io) -> asio::awaitable<Status> {
    size_t next = 0;
    auto worker = [&]() -> asio::awaitable<void> {
      while (next < combos.size()) {
        // There is no co_await between the loop test and this increment, so workers that take
        // turns on one thread cannot pick the same combination.
        Combo cb = combos[next++];
        auto cfg = testing::client_config(d);
        // Each list holds a single name, so negotiation must settle on exactly this combination or
        // fail. An empty MAC name means the full list is offered, as the cipher does not use it.
        cfg.algorithms = {{cb.kex}, {cb.hk}, {cb.cipher}, cb.mac.empty() ? all.macs : std::vector{cb.mac}};
        std::string name = cb.kex + "/" + cb.hk + "/" + cb.cipher + "/" + cb.mac;
        auto c = co_await testing::dial(io, d.port(), cfg);
        if (!c) {
          failures.push_back(name + ": " + c.error().text());
          continue;
        }
        // A reply shows that both directions decrypt and authenticate under the chosen algorithms.
        // sshd does not know this request, so a reply with ok true counts as a failure too.
        auto rep = co_await (*c)->request("ping@kivo", true, "x");
        if (!rep || rep->ok) failures.push_back(name + ": request round trip failed");
        (*c)->close();
      }
    };
    int done = 0;
    // The completion handler also runs when a worker ends with an exception, so done still reaches
    // 8 and the wait below ends.
    for (int i = 0; i < 8; ++i) asio::co_spawn(io, worker(), [&](std::exception_ptr) { ++done; });
    asio::steady_timer t(io);
    while (done < 8) {
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return Ok();
  });
  ASSERT_TRUE(r);
  // Six host key types times six ciphers make 36 rows per key exchange. The number must be changed
  // along with the default lists; it guards against rows silently dropping out.
  EXPECT_EQ(combos.size(), 6u * 6u);
  // Reported only now, so one run lists every combination that failed instead of stopping at the
  // first.
  for (auto& f : failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Kex, SshdMatrix, ::testing::ValuesIn(default_algorithms().kex),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(Sshd, PublicKeyLoginWithEveryClientKeyType) {
  for (const char* type : {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa"}) {
    SCOPED_TRACE(type);
    auto key = PrivateKey::generate(type, 2048);
    ASSERT_TRUE(key);
    Sshd& d = shared_sshd();
    REQUIRE_SSHD(d);
    std::string path = d.dir() + "/authorized_keys";
    // The new key is added after the existing ones, because the shared daemon's other tests still
    // log in with theirs. Mode 0644 leaves the file writable by its owner alone, which sshd
    // demands when its strict mode checks are on.
    testing::write_file(path, testing::read_file(path) + key->public_key().authorized_key() + "\n", 0644);
    auto cfg = testing::client_config(d);
    // As the password is gone and this key is the only one offered, a login cannot succeed through
    // another credential.
    cfg.password.reset();
    cfg.keys = {*key};
    auto r = testing::run<Status>([&](asio::io_context& io) -> asio::awaitable<Status> {
      auto c = co_await testing::dial(io, d.port(), cfg);
      if (!c) co_return Fail(c.error());
      co_return Ok();
    });
    EXPECT_TRUE(r) << r.error().text();
  }
}

// A peer that accepts TCP and never speaks must not hold the handshake forever.
TEST(Handshake, TimesOutOnSilentPeer) {
  auto r = testing::run<Status>([&](asio::io_context& io) -> asio::awaitable<Status> {
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    int port = acc.local_endpoint().port();
    asio::ip::tcp::socket peer(io);
    // The connection is accepted and held open in peer but never read or written, so the client
    // meets silence and not an end of stream, which would give a different error.
    acc.async_accept(peer, [](boost::system::error_code) {});
    ClientConfig cfg;
    cfg.user = "u";
    cfg.password = "p";
    cfg.handshake_timeout = std::chrono::milliseconds(300);
    cfg.host_key_check = [](std::string_view, const PublicKey&) { return Ok(); };
    auto start = std::chrono::steady_clock::now();
    auto c = co_await testing::dial(io, port, cfg);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_TRUE(c.error().is_code(Errc::timeout)) << c.error().text();
    }
    // Far above the 300 ms limit, so a slow machine still passes while a handshake that ignores
    // its limit does not.
    EXPECT_LT(took, std::chrono::seconds(5));
    co_return Ok();
  });
  ASSERT_TRUE(r);
}

}  // namespace
}  // namespace kivo::ssh
