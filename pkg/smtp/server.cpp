// The SMTP protocol: greeting, EHLO/HELO, AUTH PLAIN, MAIL/RCPT/DATA/RSET/NOOP/QUIT, with
// pipelining, dot-unstuffing, a size limit enforced while reading and time limits on every read
// and write. One I/O thread serves every connection; the session never blocks (commands run on
// threads of their own).
#include <atomic>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/log/log.hpp"
#include "pkg/smtp/protocol.hpp"
#include "pkg/smtp/smtp.hpp"

namespace kivo::smtp {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::chrono::milliseconds orDefault(std::chrono::milliseconds d) {
  return d.count() > 0 ? d : std::chrono::seconds(10);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Backend backend;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::mutex mu;
  bool stopped = false;
  std::string addr;
  std::set<std::shared_ptr<tcp::socket>> conns;  // touched on the I/O thread only

  explicit Impl(Config c) : backend(std::move(c)) {}

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> sock);
};

namespace {

// Reads and writes on one connection, each under its time limit: a watchdog closes the socket
// when a wait runs over, and the pending operation then fails.
class Conn : public Transport {
 public:
  Conn(std::shared_ptr<tcp::socket> sock, std::chrono::milliseconds rt, std::chrono::milliseconds wt)
      : sock_(std::move(sock)), timer_(sock_->get_executor()), rt_(rt), wt_(wt) {}

  asio::awaitable<bool> ReadSome(std::string& into) override {
    arm(rt_);
    char buf[16384];
    auto [ec, n] = co_await sock_->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    disarm();
    if (ec) co_return false;
    into.append(buf, n);
    co_return true;
  }
  asio::awaitable<bool> Write(std::string_view data) override {
    arm(wt_);
    auto [ec, n] = co_await asio::async_write(*sock_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    disarm();
    (void)n;
    co_return !ec;
  }
  bool TimedOut() const override { return watch_->timed_out; }

 private:
  // Shared with the watchdog's handler, which may run after this connection object is gone; a
  // handler of an older wait (already queued when its wait was cancelled) sees a newer generation.
  struct Watch {
    bool timed_out = false;
    uint64_t generation = 0;
  };
  void arm(std::chrono::milliseconds d) {
    watch_->timed_out = false;
    uint64_t gen = ++watch_->generation;
    timer_.expires_after(d);
    timer_.async_wait([watch = watch_, sock = sock_, gen](boost::system::error_code ec) {
      if (ec || gen != watch->generation) return;
      watch->timed_out = true;
      boost::system::error_code ignored;
      sock->cancel(ignored);
    });
  }
  void disarm() {
    ++watch_->generation;
    timer_.cancel();
  }
  std::shared_ptr<tcp::socket> sock_;
  asio::steady_timer timer_;
  std::chrono::milliseconds rt_, wt_;
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
};

}  // namespace

asio::awaitable<void> Server::Impl::serve(std::shared_ptr<tcp::socket> sock) {
  auto self = shared_from_this();
  {
    const Config& c = backend.config();
    Conn conn(sock, orDefault(c.ReadTimeout), orDefault(c.WriteTimeout));
    Session session = backend.NewSession();
    Protocol proto(session, conn);
    co_await proto.Serve();
    session.Logout();
  }
  boost::system::error_code ignored;
  sock->close(ignored);
  conns.erase(sock);
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto sock = std::make_shared<tcp::socket>(io);
    auto [ec] = co_await acceptor.async_accept(*sock, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      log::Info("smtp: accept error: {}", ec.message());
      continue;
    }
    conns.insert(sock);
    asio::co_spawn(io, serve(sock), asio::detached);
  }
}

Server::~Server() { (void)Stop(); }

Status Server::Start() {
  auto& d = *impl_;
  log::Debug("SMTP server is started");
  const std::string& listen = d.backend.config().ListenAddress;
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Failf("listen tcp {}: missing port in address", listen);
  std::string host = listen.substr(0, colon), port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Fail(Error(fmt::format("listen tcp {}: {}{}", listen, op, text)));
  };
  boost::system::error_code ec;
  tcp::resolver resolver(d.io);
  auto results = resolver.resolve(host.empty() ? "::" : host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return fail("", ec ? ec : asio::error::host_not_found);
  tcp::endpoint ep = results.begin()->endpoint();
  {
    std::lock_guard lock(d.mu);
    if (d.stopped) return Ok();
    d.acceptor.open(ep.protocol(), ec);
    if (ec) return fail("socket: ", ec);
    d.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    d.acceptor.bind(ep, ec);
    if (ec) {
      d.acceptor.close();
      return fail("bind: ", ec);
    }
    d.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      d.acceptor.close();
      return fail("listen: ", ec);
    }
    auto local = d.acceptor.local_endpoint(ec);
    d.addr = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                     : fmt::format("{}:{}", local.address().to_string(), local.port());
  }
  asio::co_spawn(d.io, d.acceptLoop(), asio::detached);
  d.io.run();
  return Ok();
}

Status Server::Stop() {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mu);
    if (d.stopped) return Ok();
    d.stopped = true;
  }
  log::Debug("SMTP server is stopped");
  // With the listener and every connection closed, the serving coroutines end and Start's run
  // returns by itself.
  asio::post(d.io, [weak = std::weak_ptr<Impl>(impl_)] {
    auto impl = weak.lock();
    if (!impl) return;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& s : impl->conns) s->close(ignored);
    impl->conns.clear();
  });
  return Ok();
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addr;
}

std::unique_ptr<Server> NewServer(Config c) {
  return std::make_unique<Server>(std::make_shared<Server::Impl>(std::move(c)));
}

}  // namespace kivo::smtp
