// What a connection keeps on its way to a peer that stopped reading: bounded however many channels
// push, and a small write on another channel is not queued behind the busy ones.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <optional>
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

asio::awaitable<void> pause(asio::io_context& io, std::chrono::milliseconds d) {
  asio::steady_timer t(io, d);
  co_await t.async_wait(kTuple);
}

// A client connected to the library's own server over `port` with `channels` channels open: the
// client's ends in `mine`, the server's in `theirs`, in the same order.
struct Pair {
  std::shared_ptr<Connection> cli, srv;
  std::vector<std::shared_ptr<Channel>> mine, theirs;
  int fd = -1;  // the client's socket
};

asio::awaitable<Result<Pair>> connect_pair(asio::io_context& io, asio::ip::tcp::acceptor& acc, int port,
                                           const PrivateKey& hk, Config sc, int channels) {
  asio::ip::tcp::socket sock(io);
  auto [cec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, kTuple);
  if (cec) co_return Fail(Error::from(cec));
  const int fd = sock.native_handle();
  auto cc = testing::password_client();
  auto both = co_await (Connection::connect(std::move(sock), cc) && testing::serve_one(acc, hk, "bulk@kivo", sc));
  auto& cli = std::get<0>(both);
  auto& srv = std::get<1>(both);
  if (!cli) co_return Fail(cli.error().wrap("client"));
  if (!srv) co_return Fail(srv.error().wrap("server"));
  Pair p{*cli, *srv, {}, {}, fd};
  for (int i = 0; i < channels; ++i) {
    auto pair = co_await (p.cli->open_channel("bulk@kivo", "") && testing::take_channel(*p.srv, "bulk@kivo"));
    if (!std::get<0>(pair) || !std::get<1>(pair)) co_return fail(Errc::protocol, "channel open failed");
    p.mine.push_back(std::move(*std::get<0>(pair)));
    p.theirs.push_back(std::move(*std::get<1>(pair)));
  }
  co_return p;
}

// Windows that never hold a writer back: only the connection's own queues do.
Config open_windows(uint32_t packet_size) {
  Config sc;
  sc.window = sc.max_window = 1u << 30;
  sc.receive_total = uint64_t(1) << 40;
  sc.max_packet = packet_size;
  return sc;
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
    const Config sc = open_windows(packet_size);
    auto p = co_await connect_pair(io, acc, relay.port(), *hk, sc, busy + 1);
    if (!p) co_return Fail(p.error());
    std::shared_ptr<Connection> cli = p->cli, srv = p->srv;
    auto& mine = p->mine;
    auto& theirs = p->theirs;
    relay.hold_at(testing::Relay::to_server, relay.stream(testing::Relay::to_server).size());

    auto data = std::make_shared<std::string>(16 * 1024 * 1024, 'x');
    for (int i = 0; i < busy; ++i)
      asio::co_spawn(io, [](std::shared_ptr<Channel> ch, std::shared_ptr<std::string> d) -> asio::awaitable<void> {
        co_await ch->write(*d);  // ends with the connection
      }(mine[i], data), asio::detached);

    Outcome out;
    auto sample = [&]() -> asio::awaitable<void> { out.most_outgoing = std::max(out.most_outgoing, co_await cli->outgoing()); };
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
      }(watchdog, cli, srv), asio::detached);
      auto queued = co_await mine.back()->write("ping");
      if (!queued) co_return fail(Errc::timeout, "the small write was held back");
      int in_kernel = 0;
      ::ioctl(p->fd, SIOCOUTQ, &in_kernel);
      const size_t packet = sc.max_packet + 64;
      size_t ahead = static_cast<size_t>(in_kernel) + relay.unread(testing::Relay::to_server) +
                     2 * (kSealAhead + packet) + static_cast<size_t>(busy) * packet;
      relay.hold_at(testing::Relay::to_server, relay.stream(testing::Relay::to_server).size() + ahead);
      char buf[16];
      auto got = co_await theirs.back()->read_some(buf);
      out.ping_arrived = got && std::string_view(buf, *got) == "ping";
      watchdog->cancel();
    }
    cli->close();
    srv->close();
    relay.close();
    co_return out;
  });
}

constexpr size_t kRelayChunk = 64 * 1024;  // what the tunnel's relay reads from a socket at once

// `longs` channels each write `each` bytes in relay-sized writes to a server that reads everything as
// it comes. Beside them `fresh` channels run `rounds` bursts of one relay-sized write each, the
// next burst starting once the server has the last one (so each starts with nothing queued, as a
// connection does after a pause). Returns how much the server had of each long channel when the
// first of them was complete, or when the fresh channels were done if that came first.
Result<std::vector<size_t>> share(int longs, size_t each, int fresh, int rounds, uint32_t packet_size) {
  auto hk = PrivateKey::generate("ssh-ed25519");
  if (!hk) return Fail(hk.error());
  using Got = Result<std::vector<size_t>>;
  return testing::run<Got>([&](asio::io_context& io) -> asio::awaitable<Got> {
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto p = co_await connect_pair(io, acc, acc.local_endpoint().port(), *hk, open_windows(packet_size), longs + fresh);
    if (!p) co_return Fail(p.error());
    auto data = std::make_shared<std::string>(std::max(each, kRelayChunk), 'x');
    auto write = [&](int i, size_t n) {
      asio::co_spawn(io, [](std::shared_ptr<Channel> ch, std::shared_ptr<std::string> d, size_t n) -> asio::awaitable<void> {
        std::string_view rest = std::string_view(*d).substr(0, n);
        while (!rest.empty()) {
          size_t k = std::min(rest.size(), kRelayChunk);
          if (!co_await ch->write(rest.substr(0, k))) co_return;
          rest.remove_prefix(k);
        }
      }(p->mine[i], data, n), asio::detached);
    };
    struct Tally {
      std::vector<size_t> got;
      std::optional<std::vector<size_t>> seen;  // the long channels' figures at the moment that counts
      int fresh_done = 0, ended = 0;
      asio::steady_timer all_ended;
    };
    auto t = std::make_shared<Tally>(Tally{std::vector<size_t>(longs + fresh), {}, 0, 0,
                                           asio::steady_timer(io, std::chrono::steady_clock::time_point::max())});
    auto note = [t, longs] {
      if (!t->seen) t->seen.emplace(t->got.begin(), t->got.begin() + longs);
    };
    for (int i = 0; i < longs + fresh; ++i) {
      const bool is_long = i < longs;
      const size_t want = is_long ? each : rounds * kRelayChunk;
      asio::co_spawn(io, [&, t, i, is_long, want]() -> asio::awaitable<void> {
        Bytes buf;
        while (t->got[i] < want) {
          auto r = co_await p->theirs[i]->read_all(buf);
          if (!r || *r == 0) break;
          size_t before = t->got[i];
          t->got[i] += *r;
          // A fresh channel's next burst follows the one the server just completed.
          if (!is_long && before / kRelayChunk != t->got[i] / kRelayChunk && t->got[i] < want) write(i, kRelayChunk);
        }
        if (is_long || ++t->fresh_done == fresh) note();
        if (++t->ended == static_cast<int>(t->got.size())) t->all_ended.cancel();
      }, asio::detached);
    }
    for (int i = 0; i < longs + fresh; ++i) write(i, i < longs ? each : kRelayChunk);
    testing::waiting_for("every channel's bytes at the server");
    if (t->ended < longs + fresh) co_await t->all_ended.async_wait(kTuple);
    p->cli->close();
    p->srv->close();
    co_return *t->seen;
  });
}

// Busy channels share the connection: none is left behind while the others move their data, also
// when connections keep starting new bursts beside them (a channel whose data waits in its queue
// is sealed in turn, whoever else keeps writing).
TEST(ChannelQueue, BusyChannelsShareTheConnection) {
  struct Case {
    int longs;
    size_t each;
    int fresh, rounds;
    uint32_t packet;  // the peer's largest: with large ones fewer channels fill the connection's room
  };
  const Case cases[] = {{8, 16 << 20, 0, 0, 32 * 1024},
                        {64, 4 << 20, 0, 0, 128 * 1024},
                        {2, 2 << 20, 48, 32, 32 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.longs) + " long channels beside " + std::to_string(c.fresh) + " bursting ones");
    auto r = share(c.longs, c.each, c.fresh, c.rounds, c.packet);
    ASSERT_TRUE(r) << r.error().text();
    size_t least = *std::min_element(r->begin(), r->end());
    EXPECT_GE(least, c.each / 2) << "a long channel had " << least << " of " << c.each << " bytes";
  }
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
  const Case cases[] = {{3, 16 * 1024, true}, {48, 128 * 1024, false}};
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
