// Packet integrity under a man in the middle: a relay flips one bit of an encrypted packet (its
// length, its body or its tag) and the side that reads it must drop the connection with
// Errc::mac_failed before any of its payload reaches a channel; and a server whose signature over
// the exchange hash is wrong must not complete the handshake. Against our own peer in every
// cipher and MAC, and against OpenSSH's sshd and ssh as the senders of the packets we tamper with.
#include <gtest/gtest.h>

// GCC 12 reports a false mismatched new/delete on Asio coroutine frames of lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/ssh/messages.hpp"
#include "lib/ssh/testing.hpp"

extern char** environ;

namespace kivo::ssh {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::Relay;
using Conn = std::shared_ptr<Connection>;
using ChannelPtr = std::unique_ptr<Channel>;

struct Mode {
  std::string cipher, mac;  // mac empty for AEAD ciphers
  std::string name() const {
    std::string n = cipher + (mac.empty() ? "" : "_" + mac);
    for (char& c : n)
      if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
  }
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name(); }

bool aead(std::string_view cipher) { return cipher.ends_with("-gcm@openssh.com") || cipher.starts_with("chacha20-poly1305"); }

// Every cipher the library offers, the non-AEAD ones with every MAC it offers.
std::vector<Mode> all_modes() {
  std::vector<Mode> out;
  auto algs = default_algorithms();
  for (auto& c : algs.ciphers) {
    if (aead(c)) {
      out.push_back({c, ""});
      continue;
    }
    for (auto& m : algs.macs) out.push_back({c, m});
  }
  return out;
}

// Every cipher and every MAC at least once (an OpenSSH peer costs a process per connection; the
// full product runs against our own peer above).
std::vector<Mode> each_cipher_and_mac() {
  std::vector<Mode> out;
  std::vector<std::string> plain;
  auto algs = default_algorithms();
  for (auto& c : algs.ciphers) {
    if (aead(c)) out.push_back({c, ""});
    else plain.push_back(c);
  }
  for (size_t i = 0; !plain.empty() && i < std::max(plain.size(), algs.macs.size()); ++i)
    out.push_back({plain[i % plain.size()], algs.macs[i % algs.macs.size()]});
  return out;
}

// How a mode lays out one packet on the wire, as far as a relay needs to find its fields.
struct Layout {
  size_t block = 0, tag = 0;
  bool length_clear = false;     // the 4-byte length travels unencrypted (AEAD-GCM and EtM)
  bool length_excluded = false;  // ... and is left out of the padding alignment
};

Layout layout(const Mode& m) {
  if (m.cipher.ends_with("-gcm@openssh.com")) return {16, 16, true, true};
  if (m.cipher.starts_with("chacha20-poly1305")) return {8, 16, false, true};
  bool etm = m.mac.ends_with("-etm@openssh.com");
  return {16, m.mac.starts_with("hmac-sha2-512") ? size_t(64) : size_t(32), etm, etm};
}

// packet_length for a payload of n bytes with the least padding (both we and OpenSSH pad so).
uint32_t packet_length(const Layout& l, size_t n) {
  size_t unpadded = 1 + n + (l.length_excluded ? 0 : 4);
  size_t pad = l.block - unpadded % l.block;
  if (pad < 4) pad += l.block;
  return static_cast<uint32_t>(1 + n + pad);
}
size_t packet_size(const Layout& l, size_t n) { return 4 + packet_length(l, n) + l.tag; }

uint32_t be32(const char* p) {
  auto u = [&](int i) { return uint32_t(static_cast<unsigned char>(p[i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// The tampered packet is CHANNEL_DATA with this many bytes: its packet_length lies in [1024, 2048)
// in every mode, so clearing bit 1024 shortens it and keeps it aligned to the block size, the
// length the reader then believes points it at the wrong tag.
constexpr size_t kData = 1100;
constexpr size_t kDataPayload = 9 + kData;  // message number, recipient, string length

enum class Flip { none, length, body, tag };
const char* flip_name(Flip f) {
  switch (f) {
    case Flip::none: return "untouched";
    case Flip::length: return "length";
    case Flip::body: return "body";
    case Flip::tag: return "tag";
  }
  return "?";
}

struct Spot {
  size_t offset;
  uint8_t mask;
};
Spot spot(Flip f, const Layout& l) {
  switch (f) {
    case Flip::length: return {2, 0x04};       // bit 1024 of packet_length
    case Flip::body: return {4 + 600, 0x10};   // inside the channel data
    case Flip::tag: return {packet_size(l, kDataPayload) - 1, 0x01};
    case Flip::none: break;
  }
  return {0, 0};
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// One case, seen from the reading side once the sender has written kData bytes on its channel.
struct Seen {
  std::string received;  // what reached the reading channel
  Error error;           // what ended the reading side's connection (tampered cases)
  size_t wire = 0;       // bytes the relay carried after the mark
  uint32_t wire_length = 0;  // the packet_length as carried (modes that send it in the clear)
};

// Arms the relay for the next packet one way (the stream is quiet: nothing is in flight), has
// `send` write the data, and collects what the reading side gets.
asio::awaitable<Result<Seen>> tamper_next(Relay& relay, Relay::Dir d, const Mode& m, Flip f,
                                          std::function<asio::awaitable<Status>(std::string_view)> send,
                                          std::function<Channel&()> reader, Connection& reading) {
  Layout l = layout(m);
  size_t mark = relay.stream(d).size();
  if (f != Flip::none) {
    Spot s = spot(f, l);
    relay.flip_at(d, mark + s.offset, s.mask);
  }
  const std::string data = pattern(kData);
  if (auto st = co_await send(data); !st) co_return Fail(st.error().wrap("send"));
  Seen seen;
  std::string buf(64 * 1024, '\0');
  while (seen.received.size() < kData) {
    auto r = co_await reader().read_some(buf);
    if (!r || *r == 0) break;
    seen.received.append(buf.data(), *r);
    if (f != Flip::none) break;  // any byte is one too many
  }
  seen.wire = relay.stream(d).size() - mark;
  if (seen.wire >= 4) seen.wire_length = be32(relay.stream(d).data() + mark);
  if (f != Flip::none && seen.received.empty()) seen.error = co_await reading.wait();
  co_return seen;
}

void check(const Seen& seen, const Mode& m, Flip f) {
  Layout l = layout(m);
  if (f == Flip::none) {
    // The untouched packet arrives, and is where and as long as the flips assume.
    EXPECT_EQ(seen.received, pattern(kData));
    EXPECT_EQ(seen.wire, packet_size(l, kDataPayload));
    if (l.length_clear) {
      EXPECT_EQ(seen.wire_length, packet_length(l, kDataPayload));
    }
    return;
  }
  EXPECT_EQ(seen.received.size(), 0u) << "payload of a tampered packet reached the channel";
  if (seen.received.empty()) {
    EXPECT_TRUE(seen.error.is_code(Errc::mac_failed)) << seen.error.text();
  }
}

std::function<Status(std::string_view, const PublicKey&)> accept_any_host_key() {
  return [](std::string_view, const PublicKey&) -> Status { return Ok(); };
}

// Counts key exchanges from the debug lines: a re-keyed case must really have re-keyed.
std::function<void(std::string_view)> count_kex(int& n) {
  return [&n](std::string_view line) {
    if (line.starts_with("negotiated ")) ++n;
  };
}

const std::vector<Flip> kFlips = {Flip::none, Flip::length, Flip::body, Flip::tag};

// ---- our client and our server ----

class OurPeers : public ::testing::TestWithParam<Mode> {};

TEST_P(OurPeers, FlippedBitEndsTheReadingSideWithMacError) {
  const Mode m = GetParam();
  auto hk = PrivateKey::generate("ssh-ed25519");
  ASSERT_TRUE(hk);
  for (bool server_reads : {false, true})
    for (bool rekeyed : {false, true})
      for (Flip f : kFlips) {
        SCOPED_TRACE(std::string(server_reads ? "server reads" : "client reads") + (rekeyed ? ", after re-key, " : ", ") +
                     flip_name(f));
        auto r = testing::run<Result<Seen>>([&](asio::io_context& io) -> asio::awaitable<Result<Seen>> {
          asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
          Relay relay(io, acc.local_endpoint().port());
          int client_kexes = 0;
          ClientConfig cc;
          cc.user = "u";
          cc.password = "p";
          cc.algorithms.ciphers = std::vector<std::string>(1, m.cipher);
          if (!m.mac.empty()) cc.algorithms.macs = std::vector<std::string>(1, m.mac);
          cc.host_key_check = accept_any_host_key();
          cc.debug = count_kex(client_kexes);
          auto both = co_await (testing::dial(io, relay.port(), cc) && testing::serve_one(acc, *hk, "tamper@kivo"));
          auto& cli = std::get<0>(both);
          auto& srv = std::get<1>(both);
          if (!cli) co_return Fail(cli.error().wrap("client"));
          if (!srv) co_return Fail(srv.error().wrap("server"));
          auto chans = co_await ((*cli)->open_channel("tamper@kivo", "") && testing::take_channel(**srv, "tamper@kivo"));
          auto& cch = std::get<0>(chans);
          auto& sch = std::get<1>(chans);
          if (!cch || !sch) co_return Fail((cch ? sch.error() : cch.error()).wrap("channel"));
          if (rekeyed) {
            (*cli)->rekey();
            // The request waits for the new keys and its answer comes under them: after it nothing is in flight.
            auto rep = co_await (*cli)->request("ping@kivo", true, "");
            if (!rep) co_return Fail(rep.error().wrap("request after re-key"));
            EXPECT_EQ(client_kexes, 2);
          }
          Channel& sender = server_reads ? **cch : **sch;
          auto seen = co_await tamper_next(
              relay, server_reads ? Relay::to_server : Relay::to_client, m, f,
              [&](std::string_view data) { return sender.write(data); },
              [&]() -> Channel& { return server_reads ? **sch : **cch; }, server_reads ? **srv : **cli);
          (*cli)->close();
          (*srv)->close();
          co_return seen;
        });
        ASSERT_TRUE(r) << r.error().text();
        check(*r, m, f);
      }
}

INSTANTIATE_TEST_SUITE_P(EveryCipherAndMac, OurPeers, ::testing::ValuesIn(all_modes()),
                         [](const ::testing::TestParamInfo<Mode>& i) { return i.param.name(); });

// ---- OpenSSH as the sender ----

#define REQUIRE_SSHD(d) \
  if (!(d).ok()) GTEST_SKIP() << "sshd could not start (needs root)"

// A TCP echo on loopback for one connection, served from the test's io_context.
struct Echo {
  explicit Echo(asio::io_context& io)
      : acc(io, {asio::ip::make_address("127.0.0.1"), 0}),
        port(acc.local_endpoint().port()),
        sock(std::make_shared<asio::ip::tcp::socket>(io)) {
    asio::co_spawn(io, run(sock, &acc), asio::detached);
  }
  ~Echo() {
    boost::system::error_code ec;
    acc.close(ec);
    sock->close(ec);
  }
  static asio::awaitable<void> run(std::shared_ptr<asio::ip::tcp::socket> s, asio::ip::tcp::acceptor* acc) {
    auto [ec] = co_await acc->async_accept(*s, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string buf(64 * 1024, '\0');
    while (true) {
      auto [rec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      auto [wec, w] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
  }
  asio::ip::tcp::acceptor acc;
  int port;
  std::shared_ptr<asio::ip::tcp::socket> sock;
};

// sshd echoes our bytes back through a direct-tcpip channel: its CHANNEL_DATA is the packet flipped.
TEST(TamperOpenSsh, SshdPacketsToOurClient) {
  testing::Sshd d;
  REQUIRE_SSHD(d);
  for (const Mode& m : each_cipher_and_mac())
    for (bool rekeyed : {false, true})
      for (Flip f : kFlips) {
        SCOPED_TRACE(m.name() + (rekeyed ? ", after re-key, " : ", ") + flip_name(f));
        auto r = testing::run<Result<Seen>>([&](asio::io_context& io) -> asio::awaitable<Result<Seen>> {
          Echo echo(io);
          Relay relay(io, d.port());
          int kexes = 0;
          auto cfg = testing::client_config(d);
          cfg.algorithms.ciphers = std::vector<std::string>(1, m.cipher);
          if (!m.mac.empty()) cfg.algorithms.macs = std::vector<std::string>(1, m.mac);
          cfg.debug = count_kex(kexes);
          auto c = co_await testing::dial(io, relay.port(), cfg);
          if (!c) co_return Fail(c.error());
          // Answered after sshd's own post-login notice, so afterwards it sends nothing unasked.
          auto rep = co_await (*c)->request("ping@kivo", true, "");
          if (!rep) co_return Fail(rep.error().wrap("request"));
          msg::ForwardedTcpip target;  // no temporaries in the co_await below (GCC 12 frees them twice)
          target.address = target.origin = "127.0.0.1";
          target.port = uint32_t(echo.port);
          target.origin_port = 1;
          const std::string extra = msg::encode(target);
          auto ch = co_await (*c)->open_channel("direct-tcpip", extra);
          if (!ch) co_return Fail(ch.error().wrap("direct-tcpip"));
          if (rekeyed) {
            (*c)->rekey();
            auto again = co_await (*c)->request("ping@kivo", true, "");
            if (!again) co_return Fail(again.error().wrap("request after re-key"));
            EXPECT_EQ(kexes, 2);
          }
          Channel& chan = **ch;
          auto seen = co_await tamper_next(
              relay, Relay::to_client, m, f, [&](std::string_view data) { return chan.write(data); },
              [&]() -> Channel& { return chan; }, **c);
          (*c)->close();
          co_return seen;
        });
        ASSERT_TRUE(r) << r.error().text() << "\n" << d.log().substr(d.log().size() > 3000 ? d.log().size() - 3000 : 0);
        check(*r, m, f);
      }
}

// OpenSSH's ssh client ended by PID when the case is over.
struct SshClient {
  pid_t pid = -1;
  std::string log;
  SshClient(const std::vector<std::string>& args, const std::string& log_path) : log(log_path) {
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return;
    env_s.push_back(std::string("SSH_ASKPASS=") + cwd + "/testdata/askpass.sh");
    env_s.push_back("SSH_ASKPASS_REQUIRE=force");
    env_s.push_back("DISPLAY=:0");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~SshClient() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

asio::awaitable<Status> write_then_accept(asio::ip::tcp::socket& app, std::string_view data, NewChannel& nc,
                                          std::unique_ptr<Channel>& chan) {
  auto [ec, n] = co_await asio::async_write(app, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error::from(ec));
  auto ch = co_await nc.accept();
  if (!ch) co_return Fail(ch.error());
  chan = std::move(*ch);
  co_return Ok();
}

// ssh forwards a local connection to our server (-L): the CHANNEL_DATA with the connection's bytes
// is the packet flipped. The relay is armed while ssh waits for our channel confirmation.
TEST(TamperOpenSsh, SshClientPacketsToOurServer) {
  auto hk = PrivateKey::generate("ssh-ed25519");
  ASSERT_TRUE(hk);
  const std::string dir = testing::make_temp_dir();
  for (const Mode& m : each_cipher_and_mac())
    for (bool rekeyed : {false, true})
      for (Flip f : kFlips) {
        SCOPED_TRACE(m.name() + (rekeyed ? ", after re-key, " : ", ") + flip_name(f));
        std::string ssh_log = dir + "/ssh.log";
        // GCC 12 mishandles braced lists and temporaries inside coroutines: built out here.
        const std::vector<std::string> ssh_args = {
            "ssh", "-F", "/dev/null", "-N", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=1", "-o", "LogLevel=ERROR",
            "-o", "ExitOnForwardFailure=yes", "-c", m.cipher, "-m", m.mac.empty() ? "hmac-sha2-256" : m.mac};
        auto r = testing::run<Result<Seen>>([&](asio::io_context& io) -> asio::awaitable<Result<Seen>> {
          asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
          Relay relay(io, acc.local_endpoint().port());
          int local = testing::free_port();
          std::vector<std::string> args = ssh_args;
          args.push_back("-p");
          args.push_back(std::to_string(relay.port()));
          args.push_back("-L");
          args.push_back(std::to_string(local) + ":127.0.0.1:9");
          args.push_back("kivo@127.0.0.1");
          SshClient ssh(args, ssh_log);
          if (ssh.pid <= 0) co_return Fail(Error("ssh did not start"));
          int kexes = 0;
          Config sc;
          sc.debug = count_kex(kexes);
          auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return Fail(Error::from(ec));
          auto srv = co_await testing::accept(
              std::move(sock), std::vector<PrivateKey>(1, *hk), [](std::string_view u, std::string_view p) { return u == "kivo" && p == "secret"; },
              sc);
          if (!srv) co_return Fail(srv.error().wrap("server"));
          (*srv)->accept_channel_type("direct-tcpip");
          if (rekeyed) {
            (*srv)->rekey();
            auto rep = co_await (*srv)->request("ping@kivo", true, "");
            if (!rep) co_return Fail(rep.error().wrap("request after re-key"));
            EXPECT_EQ(kexes, 2);
          }
          // ssh listens on the forwarded port once logged in.
          asio::ip::tcp::socket app(io);
          asio::steady_timer pause(io);
          auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (true) {
            asio::ip::tcp::endpoint forwarded(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(local));
            auto [cec] = co_await app.async_connect(forwarded,
                                                    asio::as_tuple(asio::use_awaitable));
            if (!cec) break;
            boost::system::error_code ignore;
            app.close(ignore);
            if (std::chrono::steady_clock::now() > deadline) co_return Fail(Error("ssh never listened on its -L port"));
            pause.expires_after(std::chrono::milliseconds(20));
            co_await pause.async_wait(asio::use_awaitable);
          }
          // The channel opens for the connection; ssh holds the bytes until we confirm it.
          auto nc = co_await (*srv)->next_channel("direct-tcpip");
          if (!nc) co_return Fail(nc.error().wrap("direct-tcpip"));
          std::unique_ptr<Channel> chan;
          auto seen = co_await tamper_next(
              relay, Relay::to_server, m, f,
              [&](std::string_view data) { return write_then_accept(app, data, *nc, chan); },
              // Read only after send returned: the channel is there by then.
              [&]() -> Channel& { return *chan; }, **srv);
          (*srv)->close();
          co_return seen;
        });
        ASSERT_TRUE(r) << r.error().text() << "\n" << testing::read_file(ssh_log);
        check(*r, m, f);
      }
}

// ---- the server's signature over the exchange hash ----

// Flips a bit in the last byte of the signature of the server's KEX_ECDH_REPLY, which travels in
// the clear: the exchange hash stays as both sides computed it and only the signature is wrong.
void break_host_signature(Relay& relay) {
  relay.on_chunk([&relay, done = false](Relay::Dir d) mutable {
    if (d != Relay::to_client || done) return;
    const std::string& s = relay.stream(d);
    size_t pos = 0;
    while (true) {  // identification (and any lines before it)
      size_t nl = s.find('\n', pos);
      if (nl == std::string::npos) return;
      bool version = s.compare(pos, 4, "SSH-") == 0;
      pos = nl + 1;
      if (version) break;
    }
    while (s.size() >= pos + 6) {
      uint32_t len = be32(s.data() + pos);
      auto pad = static_cast<unsigned char>(s[pos + 4]);
      auto id = static_cast<unsigned char>(s[pos + 5]);
      if (id == msg::KEX_ECDH_REPLY) {
        relay.flip_at(d, pos + 4 + len - pad - 1, 0x01);
        done = true;
        return;
      }
      if (id != msg::KEXINIT) {
        done = true;  // not the plain key exchange we know
        return;
      }
      pos += 4 + len;
    }
  });
}

struct SigCase {
  const char* key_type;   // our server's host key
  const char* algorithm;  // the host-key algorithm the client asks for
};
const SigCase kSigCases[] = {{"ssh-ed25519", "ssh-ed25519"},
                             {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
                             {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
                             {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
                             {"ssh-rsa", "rsa-sha2-512"},
                             {"ssh-rsa", "rsa-sha2-256"}};

void check_handshake(const Status& st, bool broken) {
  if (!broken) {
    EXPECT_TRUE(st) << st.error().text();
    return;
  }
  ASSERT_FALSE(st) << "handshake completed with a wrong host-key signature";
  EXPECT_TRUE(st.error().is_code(Errc::kex_failed)) << st.error().text();
  EXPECT_NE(st.error().text().find("host key signature"), std::string::npos) << st.error().text();
}

TEST(HostKeySignature, WrongSignatureFromOurServerFailsTheHandshake) {
  for (auto& c : kSigCases)
    for (bool broken : {false, true}) {
      SCOPED_TRACE(std::string(c.algorithm) + (broken ? ", broken" : ", intact"));
      auto hk = PrivateKey::generate(c.key_type, 2048);
      ASSERT_TRUE(hk);
      auto st = testing::run<Status>([&](asio::io_context& io) -> asio::awaitable<Status> {
        asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
        Relay relay(io, acc.local_endpoint().port());
        if (broken) break_host_signature(relay);
        ClientConfig cc;
        cc.user = "u";
        cc.password = "p";
        cc.algorithms.host_keys = std::vector<std::string>(1, c.algorithm);
        PublicKey expected = hk->public_key();
        cc.host_key_check = [expected](std::string_view, const PublicKey& k) -> Status {
          if (k == expected) return Ok();
          return fail(Errc::host_key_rejected, "unexpected host key");
        };
        auto both = co_await (testing::dial(io, relay.port(), cc) && testing::serve_one(acc, *hk, ""));
        auto& cli = std::get<0>(both);
        auto& srv = std::get<1>(both);
        if (srv) (*srv)->close();
        if (!cli) co_return Fail(cli.error());
        (*cli)->close();
        co_return Ok();
      });
      check_handshake(st, broken);
    }
}

TEST(HostKeySignature, WrongSignatureFromSshdFailsTheHandshake) {
  testing::Sshd d;
  REQUIRE_SSHD(d);
  for (auto& c : kSigCases)
    for (bool broken : {false, true}) {
      SCOPED_TRACE(std::string(c.algorithm) + (broken ? ", broken" : ", intact"));
      auto st = testing::run<Status>([&](asio::io_context& io) -> asio::awaitable<Status> {
        Relay relay(io, d.port());
        if (broken) break_host_signature(relay);
        auto cfg = testing::client_config(d);
        cfg.algorithms.host_keys = std::vector<std::string>(1, c.algorithm);
        auto cli = co_await testing::dial(io, relay.port(), cfg);
        if (!cli) co_return Fail(cli.error());
        (*cli)->close();
        co_return Ok();
      });
      check_handshake(st, broken);
    }
}

}  // namespace
}  // namespace kivo::ssh
