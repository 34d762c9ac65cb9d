// Benchmark driver: a remote forward through an SSH server to a local TCP port, served the way the
// tunnel client serves forwarded connections (one I/O thread, each connection on the SSH
// connection's strand, one task per direction).
//   ssh_forward_bench <ssh port> <user> <private key file> <host public key file> <remote port>
//                     <local port> [cipher] [threads]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/ssh/ssh.hpp"

namespace asio = boost::asio;
using namespace kivo;
using asio::ip::tcp;

namespace {

std::string slurp(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

asio::awaitable<void> channel_to_socket(std::shared_ptr<ssh::Channel> ch, std::shared_ptr<tcp::socket> s) {
  ssh::Bytes buf;
  while (true) {
    auto n = co_await ch->read_all(buf);
    if (!n || *n == 0) break;
    auto [ec, w] = co_await asio::async_write(*s, asio::buffer(buf.data(), *n), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  boost::system::error_code ec;
  s->shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> socket_to_channel(std::shared_ptr<ssh::Channel> ch, std::shared_ptr<tcp::socket> s) {
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (!co_await ch->write(std::string_view(buf.data(), n))) break;
  }
  co_await ch->close_write();
}

asio::awaitable<void> serve(std::shared_ptr<ssh::Channel> ch, int local_port) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<tcp::socket>(ex);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(local_port));
  auto [ec] = co_await s->async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    ch->close();
    co_return;
  }
  s->set_option(tcp::no_delay(true));
  asio::co_spawn(ex, socket_to_channel(ch, s), asio::detached);
  co_await channel_to_socket(ch, s);
}

asio::awaitable<int> run(asio::io_context& io, char** argv, int argc) {
  int ssh_port = std::atoi(argv[1]);
  auto key = ssh::PrivateKey::parse(slurp(argv[3]));
  auto host = ssh::PublicKey::parse_authorized_key(slurp(argv[4]));
  if (!key || !host) {
    std::fprintf(stderr, "bad key files\n");
    co_return 1;
  }
  ssh::ClientConfig cfg;
  cfg.user = argv[2];
  cfg.keys = {*key};
  cfg.host = "bench";
  cfg.host_key_check = [h = *host](std::string_view, const ssh::PublicKey& k) -> Status {
    return k == h ? Ok() : Fail("host key mismatch");
  };
  if (argc > 7) cfg.algorithms.ciphers = {argv[7]};
  if (const char* mp = std::getenv("KIVO_BENCH_MAX_PACKET"); mp && std::atoi(mp) > 0)
    cfg.max_packet = static_cast<uint32_t>(std::atoi(mp));
  tcp::socket sock(io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(ssh_port));
  co_await sock.async_connect(ep, asio::use_awaitable);
  sock.set_option(tcp::no_delay(true));
  auto conn = co_await ssh::Connection::connect(std::move(sock), cfg);
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().text().c_str());
    co_return 1;
  }
  auto l = co_await (*conn)->listen("127.0.0.1", static_cast<uint32_t>(std::atoi(argv[5])));
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().text().c_str());
    co_return 1;
  }
  std::printf("listening %u\n", (*l)->port());
  std::fflush(stdout);
  int local_port = std::atoi(argv[6]);
  while (true) {
    auto ch = co_await (*l)->accept();
    if (!ch) break;
    // On the connection's strand, as the tunnel client does; KIVO_BENCH_OWN_STRAND=1 puts each
    // forwarded connection on a strand of its own (a hop per read and write, copies overlap).
    const char* own = std::getenv("KIVO_BENCH_OWN_STRAND");
    auto ex = own && *own ? asio::any_io_executor(asio::make_strand(io)) : (*conn)->executor();
    asio::co_spawn(ex, serve(std::shared_ptr<ssh::Channel>(std::move(*ch)), local_port), asio::detached);
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s ssh-port user key host-pub remote-port local-port [cipher] [threads]\n", argv[0]);
    return 2;
  }
  int threads = argc > 8 ? std::atoi(argv[8]) : 1;
  asio::io_context io(threads);  // a hint of 1 spares the locking and wake-ups between threads
  int rc = 0;
  asio::co_spawn(io, run(io, argv, argc), [&](std::exception_ptr, int r) {
    rc = r;
    io.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return rc;
}
