// Channel data handed straight to a direct writer while the consumer waits: the bytes the consumer
// ends up with, in order, are exactly those sent, whichever mix of paths carried them, and what the
// direct writer takes opens the sender's window like a read.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/ssh/testing.hpp"

namespace kivo::ssh {
namespace {

using namespace asio::experimental::awaitable_operators;
using Conn = std::shared_ptr<Connection>;
using ChannelPtr = std::unique_ptr<Channel>;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& ch : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

struct Received {
  std::string bytes;
  size_t direct = 0, returned = 0;  // bytes that came each way
};

// The server sends `sent` and EOF; the client consumes it with a direct writer that takes all, none
// or part of what it is offered, and holds what read_all returns for `hold` turns of the event loop
// before delivering it, as a socket write in progress would.
Result<Received> transfer(const std::string& sent, int hold) {
  auto hk = PrivateKey::generate("ssh-ed25519");
  if (!hk) return Fail(hk.error());
  return testing::run<Result<Received>>([&](asio::io_context& io) -> asio::awaitable<Result<Received>> {
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    ClientConfig cc;
    cc.user = "u";
    cc.password = "p";
    cc.host_key_check = [](std::string_view, const PublicKey&) -> Status { return Ok(); };
    // A small window that has to be given back many times, and a re-key on the way.
    cc.window = 256 * 1024;
    cc.max_window = 512 * 1024;
    cc.rekey_bytes = 3 * 1024 * 1024;
    auto both = co_await (testing::dial(io, acc.local_endpoint().port(), cc) && testing::serve_one(acc, *hk, "bulk@kivo"));
    auto& cli = std::get<0>(both);
    auto& srv = std::get<1>(both);
    if (!cli) co_return Fail(cli.error().wrap("client"));
    if (!srv) co_return Fail(srv.error().wrap("server"));
    auto chans = co_await ((*cli)->open_channel("bulk@kivo", "") && testing::take_channel(**srv, "bulk@kivo"));
    auto& cch = std::get<0>(chans);
    auto& sch = std::get<1>(chans);
    if (!cch || !sch) co_return Fail((cch ? sch.error() : cch.error()).wrap("channel"));

    auto send = [](Channel& ch, const std::string& data) -> asio::awaitable<Status> {
      // In pieces, so the receiver sees many socket reads.
      for (size_t at = 0; at < data.size(); at += 40000)
        if (auto st = co_await ch.write(std::string_view(data).substr(at, 40000)); !st) co_return st;
      co_return co_await ch.close_write();
    };
    Received got;
    size_t calls = 0;
    const DirectWrite direct = [&](std::string_view d) -> size_t {
      size_t n = 0;
      switch (calls++ % 4) {
        case 0: n = d.size(); break;
        case 1: n = 0; break;
        case 2: n = std::min(d.size(), size_t{1} + calls % 5000); break;
        default: n = d.size() - d.size() / 3; break;
      }
      got.bytes.append(d.substr(0, n));
      got.direct += n;
      return n;
    };
    auto consume = [&](Channel& ch) -> asio::awaitable<Status> {
      Bytes buf;
      while (true) {
        auto n = co_await ch.read_all(buf, direct);
        if (!n) co_return Fail(n.error());
        if (*n == 0) co_return Ok();
        for (int i = 0; i < hold; ++i) co_await asio::post(io, asio::use_awaitable);
        got.bytes.append(buf.data(), *n);
        got.returned += *n;
      }
    };
    auto r = co_await (send(**sch, sent) && consume(**cch));
    (*cli)->close();
    (*srv)->close();
    if (!std::get<0>(r)) co_return Fail(std::get<0>(r).error().wrap("send"));
    if (!std::get<1>(r)) co_return Fail(std::get<1>(r).error().wrap("receive"));
    co_return got;
  });
}

TEST(ChannelDirect, BytesArriveInOrderWhicheverWayTheyCame) {
  const std::string sent = pattern(8 * 1024 * 1024 + 12345);
  for (int hold : {0, 1, 8, 64}) {
    SCOPED_TRACE("consumer holds its bytes for " + std::to_string(hold) + " turns");
    auto r = transfer(sent, hold);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->bytes.size(), sent.size());
    auto diff = std::mismatch(sent.begin(), sent.end(), r->bytes.begin());
    EXPECT_TRUE(diff.first == sent.end()) << "first wrong byte at offset " << (diff.first - sent.begin());
    // Both paths carried data, so the check above covers their interleaving.
    EXPECT_GT(r->direct, 0u);
    EXPECT_GT(r->returned, 0u);
  }
}

}  // namespace
}  // namespace kivo::ssh
