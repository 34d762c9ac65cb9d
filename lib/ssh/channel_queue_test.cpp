// What a connection keeps on its way to a peer that stopped reading: bounded however many channels
// push, and a small write on another channel is not queued behind the busy ones.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/ssh/session.hpp"
#include "lib/ssh/testing.hpp"

namespace kivo::ssh {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Result<std::shared_ptr<Channel>>> take_channel(Connection& c) {
  auto nc = co_await c.next_channel("bulk@kivo");
  if (!nc) co_return Fail(nc.error());
  auto ch = co_await nc->accept();
  if (!ch) co_return Fail(ch.error());
  co_return std::shared_ptr<Channel>(std::move(*ch));
}

asio::awaitable<void> pause(asio::io_context& io, std::chrono::milliseconds d) {
  asio::steady_timer t(io, d);
  co_await t.async_wait(kTuple);
}

struct Outcome {
  size_t most_outgoing = 0;  // the largest figure seen while the writers pushed
  bool ping_arrived = false;
};

// `busy` channels each write 16 MiB toward a server that reads nothing more. Once the connection
// holds what it may, one more channel writes "ping"; then the peer is let read only what was ahead
// of the ping in the kernel's buffers and our process (a packet per busy channel, the sealed part),
// and has to find the ping in it.
Result<Outcome> push(int busy, uint32_t packet_size) {
  auto hk = PrivateKey::generate("ssh-ed25519");
  if (!hk) return Fail(hk.error());
  return testing::run<Result<Outcome>>([&](asio::io_context& io) -> asio::awaitable<Result<Outcome>> {
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    testing::Relay relay(io, acc.local_endpoint().port());
    asio::ip::tcp::socket sock(io);
    auto [cec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(relay.port())},
                                             kTuple);
    if (cec) co_return Fail(Error::from(cec));
    const int fd = sock.native_handle();
    ClientConfig cc;
    cc.user = "u";
    cc.password = "p";
    cc.host_key_check = [](std::string_view, const PublicKey&) -> Status { return Ok(); };
    // Windows that never hold a writer back: only the connection's own queues do.
    Config sc;
    sc.window = sc.max_window = 1u << 30;
    sc.max_packet = packet_size;
    auto serve = [&]() -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
      auto [ec, s] = co_await acc.async_accept(kTuple);
      if (ec) co_return Fail(Error::from(ec));
      std::vector<PrivateKey> keys(1, *hk);
      std::function<bool(std::string_view, std::string_view)> login = [](std::string_view u, std::string_view p) {
        return u == "u" && p == "p";
      };
      co_return co_await testing::accept(std::move(s), std::move(keys), std::move(login), sc);
    };
    auto both = co_await (Connection::connect(std::move(sock), cc) && serve());
    auto& cli = std::get<0>(both);
    auto& srv = std::get<1>(both);
    if (!cli) co_return Fail(cli.error().wrap("client"));
    if (!srv) co_return Fail(srv.error().wrap("server"));
    (*srv)->accept_channel_type("bulk@kivo");
    std::vector<std::shared_ptr<Channel>> mine, theirs;
    for (int i = 0; i <= busy; ++i) {
      auto pair = co_await ((*cli)->open_channel("bulk@kivo", "") && take_channel(**srv));
      if (!std::get<0>(pair) || !std::get<1>(pair)) co_return fail(Errc::protocol, "channel open failed");
      mine.push_back(std::move(*std::get<0>(pair)));
      theirs.push_back(*std::get<1>(pair));
    }
    relay.hold_at(testing::Relay::to_server, relay.stream(testing::Relay::to_server).size());

    auto data = std::make_shared<std::string>(16 * 1024 * 1024, 'x');
    for (int i = 0; i < busy; ++i)
      asio::co_spawn(io, [](std::shared_ptr<Channel> ch, std::shared_ptr<std::string> d) -> asio::awaitable<void> {
        co_await ch->write(*d);  // ends with the connection
      }(mine[i], data), asio::detached);

    Outcome out;
    auto sample = [&]() -> asio::awaitable<void> { out.most_outgoing = std::max(out.most_outgoing, co_await (*cli)->outgoing()); };
    for (int i = 0; out.most_outgoing < kConnectionQueue; ++i) {
      if (i == 6000) co_return fail(Errc::timeout, "the writers never filled the connection's queues");
      co_await pause(io, 10ms);
      co_await sample();
    }
    for (int i = 0; i < 20; ++i) {  // the writers have stopped by now; any overshoot stays visible
      co_await pause(io, 10ms);
      co_await sample();
    }

    if (out.most_outgoing < kConnectionCeiling) {
      // Only against a hang: waits on the connection end once it closes them.
      auto watchdog = std::make_shared<asio::steady_timer>(io, 60s);
      asio::co_spawn(io, [](auto t, auto c, auto s) -> asio::awaitable<void> {
        auto [ec] = co_await t->async_wait(kTuple);
        if (!ec) c->close(), s->close();
      }(watchdog, *cli, *srv), asio::detached);
      auto queued = co_await mine.back()->write("ping");
      if (!queued) co_return fail(Errc::timeout, "the small write was held back");
      int in_kernel = 0;
      ::ioctl(fd, SIOCOUTQ, &in_kernel);
      const size_t packet = sc.max_packet + 64;
      size_t ahead = static_cast<size_t>(in_kernel) + relay.unread(testing::Relay::to_server) +
                     2 * (kSealAhead + packet) + static_cast<size_t>(busy) * packet;
      relay.hold_at(testing::Relay::to_server, relay.stream(testing::Relay::to_server).size() + ahead);
      char buf[16];
      auto got = co_await theirs.back()->read_some(buf);
      out.ping_arrived = got && std::string_view(buf, *got) == "ping";
      watchdog->cancel();
    }
    (*cli)->close();
    (*srv)->close();
    relay.close();
    co_return out;
  });
}

TEST(ChannelQueue, BoundedTowardAStalledPeerAndSmallWritesGoAhead) {
  // Bytes a write may add past the ceiling: the one packet it was let in with, and the seals.
  const size_t overshoot = 128 * 1024 + 4096;
  struct Case {
    int busy;
    uint32_t packet;  // the peer's largest packet
    bool ping;        // the busy channels stay below the ceiling, so the ping gets in
  };
  // Small packets where the ping is sent: a packet per busy channel ahead of it is far less than
  // their queues. Large ones to reach the ceiling with a packet per channel past the soft limit.
  const Case cases[] = {{3, 16 * 1024, true}, {24, 128 * 1024, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.busy) + " busy channels");
    auto r = push(c.busy, c.packet);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_LE(r->most_outgoing, kConnectionCeiling + overshoot);
    if (c.ping) {
      EXPECT_LT(r->most_outgoing, kConnectionCeiling);
      EXPECT_TRUE(r->ping_arrived) << "the ping was not among the first bytes the peer read";
    } else {
      EXPECT_GE(r->most_outgoing, kConnectionCeiling);
    }
  }
}

}  // namespace
}  // namespace kivo::ssh
