// Transport edge cases against a hand-driven peer speaking plain packets.
#include <gtest/gtest.h>

// GCC 12 reports a false mismatched new/delete on Asio coroutine frames of lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "lib/ssh/messages.hpp"
#include "lib/ssh/packet.hpp"
#include "lib/ssh/testing.hpp"

namespace kivo::ssh {
namespace {

// Each list holds one name, so a client that shares it has only one possible choice; strict adds
// the marker name to the kex list, which is where a server announces strict key exchange.
msg::KexInit server_kexinit(bool strict) {
  msg::KexInit k;
  k.kex = {"curve25519-sha256"};
  if (strict) k.kex.push_back("kex-strict-s-v00@openssh.com");
  k.host_key = {"ssh-ed25519"};
  k.cipher_c2s = k.cipher_s2c = {"aes128-gcm@openssh.com"};
  k.mac_c2s = k.mac_s2c = {"hmac-sha2-256"};
  k.comp_c2s = k.comp_s2c = {"none"};
  return k;
}

// The peer sends its version, then the given plain packets, and keeps the connection open.
Result<std::shared_ptr<Connection>> handshake_against(const std::vector<std::string>& packets) {
  // run uses a single thread here, so the accept handler and the dialling client take turns on it;
  // the peer sends everything at once and never reads or answers.
  return testing::run<Result<std::shared_ptr<Connection>>>(
      [&](asio::io_context& io) -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
        // Port 0 lets the kernel pick a free port, which local_endpoint then reports. The acceptor
        // already listens, so the client can connect before the accept handler runs.
        asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
        int port = acc.local_endpoint().port();
        auto peer = std::make_shared<asio::ip::tcp::socket>(io);
        acc.async_accept(*peer, [peer, packets](boost::system::error_code ec) {
          if (ec) return;
          // No cipher is set on this writer, so the packets go out in the clear. They are appended
          // behind the version line and leave in one write, in the order given.
          PacketWriter w;
          auto out = std::make_shared<std::string>("SSH-2.0-Fake\r\n");
          for (auto& p : packets) w.write(p, {}, *out);
          // The completion handler holds peer and out, because the write reads from *out until it
          // has finished.
          asio::async_write(*peer, asio::buffer(*out), [peer, out](boost::system::error_code, size_t) {});
        });
        ClientConfig cfg;
        cfg.user = "u";
        cfg.password = "p";
        // The peer sends nothing after its packets, so a client that kept waiting for more would
        // end here after 3 s, long before run's own deadline.
        cfg.handshake_timeout = std::chrono::seconds(3);
        cfg.host_key_check = [](std::string_view, const PublicKey&) { return Ok(); };
        auto c = co_await testing::dial(io, port, cfg);
        // Closed only after dial has returned, so the result comes from the packets sent and not
        // from a connection that ended early.
        peer->close();
        co_return c;
      });
}

// Terrapin counter-measure: under strict key exchange nothing may precede the peer's KEXINIT.
TEST(Transport, StrictKexRejectsMessageBeforeKexinit) {
  // The client reads Ignore before it can know that the peer is strict, so the verdict can only
  // fall once the KEXINIT behind it arrives. The text check for "strict" tells this refusal from
  // other protocol errors.
  auto r = handshake_against({msg::encode(msg::Ignore{"x"}), msg::encode(server_kexinit(true))});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_code(Errc::protocol)) << r.error().text();
  EXPECT_NE(r.error().text().find("strict"), std::string::npos) << r.error().text();
}

TEST(Transport, StrictKexRejectsUnexpectedMessageDuringKex) {
  // Here Ignore follows the KEXINIT and takes the place of the key exchange reply. SSH otherwise
  // allows this message at nearly any time, so its refusal comes from the strict rule.
  auto r = handshake_against({msg::encode(server_kexinit(true)), msg::encode(msg::Ignore{"x"})});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_code(Errc::protocol)) << r.error().text();
}

TEST(Transport, NoCommonAlgorithmIsReported) {
  auto k = server_kexinit(false);
  // Only the cipher lists change, in both directions; the remaining lists keep the names from
  // server_kexinit, so the cipher is what the two sides fail to agree on.
  k.cipher_c2s = k.cipher_s2c = {"3des-cbc"};
  auto r = handshake_against({msg::encode(k)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_code(Errc::no_common_algorithm)) << r.error().text();
}

TEST(Transport, GarbagePacketLengthIsProtocolError) {
  auto r = testing::run<Result<std::shared_ptr<Connection>>>(
      [&](asio::io_context& io) -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
        asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
        int port = acc.local_endpoint().port();
        auto peer = std::make_shared<asio::ip::tcp::socket>(io);
        acc.async_accept(*peer, [peer](boost::system::error_code ec) {
          if (ec) return;
          // The count 18 is 14 bytes of version line plus 4 bytes of packet length. That length
          // reads as 0x7fffffff, or 2147483647, while only 64 bytes follow: the client has to
          // refuse the number itself instead of waiting for the rest.
          auto out = std::make_shared<std::string>(std::string("SSH-2.0-Fake\r\n\x7f\xff\xff\xff", 18) + std::string(64, 'z'));
          asio::async_write(*peer, asio::buffer(*out), [peer, out](boost::system::error_code, size_t) {});
        });
        ClientConfig cfg;
        cfg.user = "u";
        cfg.host_key_check = [](std::string_view, const PublicKey&) { return Ok(); };
        auto c = co_await testing::dial(io, port, cfg);
        peer->close();
        co_return c;
      });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_code(Errc::protocol)) << r.error().text();
}

}  // namespace
}  // namespace kivo::ssh

#include "lib/ssh/session.hpp"
#include "lib/ssh/wire.hpp"

namespace kivo::ssh {
namespace {

// Runs cmd through the shell and collects its output until it ends; pclose then waits for the
// child. *out is written without a lock, so the tests read it only after joining the thread that
// runs this function. Lines longer than the buffer arrive in pieces and are joined again by the
// appends.
void run_client(std::string cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  char line[256];
  while (p && fgets(line, sizeof line, p)) *out += line;
  if (p) pclose(p);
}

// The server half of the transport against an independent client (paramiko): key exchange with
// our host key, password login, a global request answered with a payload.
TEST(ServerRole, ParamikoClientLogsInAndGetsReply) {
  auto hk = PrivateKey::generate("ecdsa-sha2-nistp256");
  ASSERT_TRUE(hk);
  std::string reply;
  auto r = testing::run<Status>([&](asio::io_context& io) -> asio::awaitable<Status> {
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    int port = acc.local_endpoint().port();
    std::string cmd = "/usr/bin/python3 testdata/paramiko_client.py " + std::to_string(port);
    // The thread has to be joined on each way out of the coroutine, since destroying a joinable
    // std::thread ends the process. It also writes to reply, which must outlive it.
    std::thread client(run_client, cmd, &reply);
    // as_tuple hands an accept error back as a value instead of throwing, so the branch below can
    // still join the client.
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      client.join();
      co_return Fail(Error::from(ec));
    }
    Config cfg;
    auto s = std::make_shared<Session>(std::move(sock), cfg, true);
    std::vector<PrivateKey> keys;
    keys.push_back(*hk);
    std::function<bool(std::string_view, std::string_view)> check = [](std::string_view u, std::string_view p) {
      return u == "kivo" && p == "secret";
    };
    // Two threads run the io_context, so the session's coroutines are awaited through on_strand,
    // which keeps them from running side by side.
    auto st = co_await s->on_strand(s->server_handshake(std::move(keys), std::move(check)));
    if (st) {
      auto g = co_await s->on_strand(s->next_global());
      if (g) {
        // EXPECT and not ASSERT: the ASSERT macros contain a plain return, which does not compile
        // in a coroutine.
        EXPECT_EQ(g->name(), "hello@kivo");
        // The payload is itself a length-prefixed string: "ping" travels as 00 00 00 04 and then
        // the four letters, and "pong" goes back in the same form.
        EXPECT_EQ(g->payload(), Writer().string("ping").take());
        g->reply(true, Writer().string("pong").take());
      }
      // Waits for the client to leave before the session is let go, so the reply is not cut off.
      co_await s->on_strand(s->wait_closed());
    }
    // join blocks the thread that runs this coroutine; the second thread given to run keeps the
    // io_context going meanwhile.
    client.join();
    // Only the handshake's status is returned. A request that never came shows in the comparison
    // of reply after run.
    co_return st;
  }, 2);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(reply, "reply pong\n");
}

}  // namespace
}  // namespace kivo::ssh

namespace kivo::ssh {
namespace {

// OpenSSH's ssh client against our server role: every host-key type signs, ciphers both ways,
// then our global request is refused by the client without ending the session.
TEST(ServerRole, OpenSshClientVerifiesEveryHostKeyType) {
  struct Row {
    const char* key;
    const char* cipher;
    const char* mac;
  };
  // Each host key type appears once. The GCM and chacha20-poly1305 ciphers authenticate packets
  // themselves, so the MAC counts only in the two ctr rows: one encrypt-then-MAC, one with the MAC
  // over the plain packet.
  const Row rows[] = {{"ssh-ed25519", "aes128-gcm@openssh.com", "hmac-sha2-256"},
                      {"ecdsa-sha2-nistp256", "chacha20-poly1305@openssh.com", "hmac-sha2-256"},
                      {"ecdsa-sha2-nistp384", "aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
                      {"ecdsa-sha2-nistp521", "aes192-ctr", "hmac-sha2-256"},
                      {"ssh-rsa", "aes256-gcm@openssh.com", "hmac-sha2-256"}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.key);
    auto hk = PrivateKey::generate(row.key, 2048);
    ASSERT_TRUE(hk);
    std::string out;
    auto r = testing::run<Status>([&](asio::io_context& io) -> asio::awaitable<Status> {
      asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
      int port = acc.local_endpoint().port();
      // With stdin on /dev/null, ssh gets the password from the askpass script, found through
      // $PWD, so the test must run in the directory that holds testdata. The empty config and
      // known-hosts files keep the user's settings and earlier rows' keys out, -c and -m leave one
      // algorithm each, and 2>&1 brings ssh's messages into out.
      std::string cmd = std::string("SSH_ASKPASS=$PWD/testdata/askpass.sh SSH_ASKPASS_REQUIRE=force DISPLAY=:0 ") +
                        "ssh -F /dev/null -N -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null " +
                        "-o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 -o LogLevel=ERROR " +
                        "-c " + row.cipher + " -m " + row.mac + " -p " + std::to_string(port) +
                        " kivo@127.0.0.1 </dev/null 2>&1";
      std::thread client(run_client, cmd, &out);
      auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        client.join();
        co_return Fail(Error::from(ec));
      }
      Config cfg;
      auto s = std::make_shared<Session>(std::move(sock), cfg, true);
      std::vector<PrivateKey> keys;
      keys.push_back(*hk);
      std::function<bool(std::string_view, std::string_view)> check = [](std::string_view u, std::string_view p) {
        return u == "kivo" && p == "secret";
      };
      auto st = co_await s->on_strand(s->server_handshake(std::move(keys), std::move(check)));
      if (st) {
        auto rep = co_await s->on_strand(s->global_request("hello@kivo", true, "x"));
        // Both halves matter: rep has a value because the client answered at all, and ok is false
        // because that answer was a refusal.
        EXPECT_TRUE(rep && !rep->ok);
        // With -N ssh stays connected until the server ends the session, so without this the join
        // below would not return. The posted function holds its own s and can run on the second
        // thread while this one is blocked.
        s->post([s] { s->shut(make_error(Errc::closed, "done")); });
      }
      client.join();
      co_return st;
    }, 2);
    // EXPECT lets the remaining rows run after a failure; out shows what ssh printed.
    EXPECT_TRUE(r) << r.error().text() << "\n" << out;
  }
}

// Bulk data is encrypted straight from the caller's bytes, in pieces around the packet head: each
// cipher must produce exactly the packet that sealing one contiguous buffer gives, and our reader
// (checked against OpenSSH elsewhere) must get the payload back, across block and chunk edges.
TEST(Transport, PacketBodySealedFromCallerBytesMatchesContiguousPacket) {
  // key, iv and mac_key are lengths in bytes. chacha20-poly1305 takes two 32-byte keys and no IV,
  // as its nonce is the packet sequence number; the AEAD rows name no MAC.
  struct Case {
    const char* cipher;
    size_t key, iv;
    const char* mac;
    size_t mac_key;
  };
  const Case cases[] = {
      {"aes128-gcm@openssh.com", 16, 12, "", 0},
      {"aes256-gcm@openssh.com", 32, 12, "", 0},
      {"chacha20-poly1305@openssh.com", 64, 0, "", 0},
      {"aes128-ctr", 16, 16, "hmac-sha2-256", 32},
      {"aes256-ctr", 32, 16, "hmac-sha2-512-etm@openssh.com", 64},
  };
  std::string body_src(70000, '\0');
  // 131 is odd, so the pattern repeats only after 256 bytes and a piece shifted by one cipher
  // block no longer matches.
  for (size_t i = 0; i < body_src.size(); ++i) body_src[i] = static_cast<char>(i * 131 + 7);
  const std::string head = "\x5e\x00\x00\x00\x07\x00\x00";  // CHANNEL_DATA-like head of odd length
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    std::string key(c.key, 'k'), iv(c.iv, 'i'), mac_key(c.mac_key, 'm');
    // Three separate objects with the same keys: cipher state moves on with each packet, so both
    // sealers and the opener must see the same packets in the same order.
    auto seal_split = crypto::make_cipher(c.cipher, key, iv, c.mac, mac_key, true);
    auto seal_whole = crypto::make_cipher(c.cipher, key, iv, c.mac, mac_key, true);
    auto open = crypto::make_cipher(c.cipher, key, iv, c.mac, mac_key, false);
    ASSERT_TRUE(seal_split && seal_whole && open);
    PacketWriter split, whole;
    split.set_cipher(std::move(*seal_split));
    whole.set_cipher(std::move(*seal_whole));
    PacketReader rd;
    rd.set_cipher(std::move(*open));
    OutBuffer split_out;
    std::string whole_out;
    std::vector<std::string> bodies;
    // The sizes sit on and beside the 16-byte AES block and the 64-byte ChaCha20 block, then reach
    // large bodies; 0 leaves the head alone.
    for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(63), size_t(64), size_t(65),
                     size_t(32768), size_t(65536 + 3)}) {
      // n % 5 varies where the body starts, so 17 begins at offset 2 and 64 at offset 4. The
      // largest slice ends at 4 + 65539 = 65543, within the 70000 bytes.
      std::string_view body(body_src.data() + n % 5, n);
      bodies.emplace_back(head + std::string(body));
      ASSERT_TRUE(split.write(head, body, split_out));
      ASSERT_TRUE(whole.write(bodies.back(), {}, whole_out));
    }
    // Compares all packets at once, so state carried from one packet to the next is covered too.
    ASSERT_EQ(std::string_view(split_out.data(), split_out.size()), whole_out);
    std::string_view in = whole_out;
    for (auto& want : bodies) {
      size_t used = 0;
      std::string_view payload;
      Error err;
      ASSERT_EQ(rd.next(in, used, payload, err), PacketReader::Step::packet) << err.text();
      EXPECT_EQ(payload, want);
      // next reports in used how many bytes the packet took; the view has to move on by that much
      // before the next call.
      in.remove_prefix(used);
    }
    EXPECT_TRUE(in.empty());
  }
}

}  // namespace
}  // namespace kivo::ssh
