// What a connection holds of the peer's data toward consumers that do not read: within the receive
// total however many channels the peer fills, every channel still moves, and reading one gives
// room back to the others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/ssh/testing.hpp"

namespace kivo::ssh {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr uint64_t kTotal = 8 * 1024 * 1024;
constexpr uint32_t kWindow = 1024 * 1024;

struct Figures {
  uint64_t most_held = 0;         // the largest part of the total seen held
  uint64_t stuck_held = 0;        // once the peer filled every window of the stuck channels
  uint64_t late_window = 0;       // a channel opened while they hold the total
  std::string late_bytes;         // what it carried, read to its end
  uint64_t after_read_window = 0; // a channel opened after one stuck channel was read from
};

std::string pattern(size_t n, int salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + salt);
  return s;
}

Result<Figures> fill(int stuck) {
  auto hk = PrivateKey::generate("ssh-ed25519");
  if (!hk) return Fail(hk.error());
  return testing::run<Result<Figures>>([&](asio::io_context& io) -> asio::awaitable<Result<Figures>> {
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket sock(io);
    auto [cec] = co_await sock.async_connect(acc.local_endpoint(), kTuple);
    if (cec) co_return Fail(Error::from(cec));
    auto cc = testing::password_client();
    cc.receive_total = kTotal;
    cc.window = kWindow;
    cc.max_window = 4 * kWindow;
    auto both = co_await (Connection::connect(std::move(sock), cc) && testing::serve_one(acc, *hk, "bulk@kivo"));
    auto& cli = std::get<0>(both);
    auto& srv = std::get<1>(both);
    if (!cli) co_return Fail(cli.error().wrap("client"));
    if (!srv) co_return Fail(srv.error().wrap("server"));
    // However this ends, the connections close, which ends the peer's writers.
    struct Closer {
      std::shared_ptr<Connection> a, b;
      ~Closer() { a->close(), b->close(); }
    } closer{*cli, *srv};

    Figures out;
    auto held = [&]() -> asio::awaitable<Connection::Receiving> {
      auto r = co_await (*cli)->receiving();
      out.most_held = std::max(out.most_held, r.held);
      co_return r;
    };
    // The peer writes `data` and then EOF into a new channel; returns our end.
    auto open = [&](std::shared_ptr<std::string> data) -> asio::awaitable<Result<std::shared_ptr<Channel>>> {
      auto pair = co_await ((*cli)->open_channel("bulk@kivo", "") && testing::take_channel(**srv, "bulk@kivo"));
      if (!std::get<0>(pair) || !std::get<1>(pair)) co_return fail(Errc::protocol, "channel open failed");
      asio::co_spawn(io, [](std::shared_ptr<Channel> ch, std::shared_ptr<std::string> d) -> asio::awaitable<void> {
        if (co_await ch->write(*d)) co_await ch->close_write();  // the writes end with the connection
      }(std::shared_ptr<Channel>(std::move(*std::get<1>(pair))), data), asio::detached);
      co_return std::shared_ptr<Channel>(std::move(*std::get<0>(pair)));
    };
    // Polls until the peer has used up every window granted.
    auto settle = [&](const char* what) -> asio::awaitable<Result<Connection::Receiving>> {
      testing::waiting_for(what);
      asio::steady_timer t(io);
      while (true) {
        auto r = co_await held();
        if (r.open == 0) co_return r;
        t.expires_after(5ms);
        co_await t.async_wait(kTuple);
      }
    };
    auto read_to = [&](Channel& ch, size_t want) -> asio::awaitable<std::string> {
      std::string got;
      std::vector<char> buf(64 * 1024);
      while (got.size() < want) {
        auto n = co_await ch.read_some(std::span<char>(buf.data(), std::min(buf.size(), want - got.size())));
        if (!n || *n == 0) break;
        got.append(buf.data(), *n);
        co_await held();
      }
      co_return got;
    };

    // More than the total in windows if each channel got its own; nobody reads them.
    auto bulk = std::make_shared<std::string>(6 * 1024 * 1024, 's');
    std::vector<std::shared_ptr<Channel>> mine;
    for (int i = 0; i < stuck; ++i) {
      auto ch = co_await open(bulk);
      if (!ch) co_return Fail(ch.error());
      mine.push_back(*ch);
    }
    auto full = co_await settle("the peer to fill the stuck channels' windows");
    if (!full) co_return Fail(full.error());
    out.stuck_held = full->held;

    // A channel opened now still gets a window, and its bytes all through.
    const uint64_t before_late = (co_await held()).held;
    auto late_data = std::make_shared<std::string>(pattern(3 * kWindow, 7));
    auto late = co_await open(late_data);
    if (!late) co_return Fail(late.error());
    out.late_window = (co_await held()).held - before_late;
    testing::waiting_for("the late channel's bytes");
    out.late_bytes = co_await read_to(**late, late_data->size() + 1);

    // One stuck channel is read from (while the others still hold theirs): the room it no longer
    // needs goes to whoever asks next.
    testing::waiting_for("the first stuck channel's bytes");
    auto first = co_await read_to(*mine[0], 4 * kWindow);
    if (first.size() != 4 * kWindow) co_return fail(Errc::protocol, "the first stuck channel ended early");
    if (auto s = co_await settle("the first stuck channel to fill again"); !s) co_return Fail(s.error());
    const uint64_t before_next = (co_await held()).held;
    auto next = co_await open(bulk);
    if (!next) co_return Fail(next.error());
    out.after_read_window = (co_await held()).held - before_next;
    if (auto s = co_await settle("the next channel's window to fill"); !s) co_return Fail(s.error());

    co_return out;
  });
}

TEST(ReceiveTotal, StuckChannelsStayWithinItAndReadingGivesRoomBack) {
  const int stuck = 12;  // 12 windows of kWindow: more than the total
  auto r = fill(stuck);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_LE(r->most_held, kTotal);
  EXPECT_LE(r->stuck_held, kTotal);
  EXPECT_GE(r->stuck_held, kTotal / 2) << "the stuck channels were granted little of the total";
  EXPECT_GE(r->late_window, kReceiveFloor);
  EXPECT_TRUE(r->late_bytes == pattern(3 * kWindow, 7)) << "the late channel carried " << r->late_bytes.size() << " bytes";
  EXPECT_GT(r->after_read_window, r->late_window) << "reading a stuck channel gave no room back";
}

}  // namespace
}  // namespace kivo::ssh
