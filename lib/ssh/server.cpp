// Server role: accepting connections, the session channel, local and remote forwards.
#include "lib/ssh/server.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "lib/ssh/session.hpp"
#include "lib/ssh/wire.hpp"

// GCC 12 reports a false mismatched new/delete on Asio coroutine frames of lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kivo::ssh {

namespace {
using asio::use_awaitable;
using Windows = asio::experimental::concurrent_channel<void(boost::system::error_code, WindowSize)>;
// Window changes waiting for the handler; while 64 are unread, further ones are dropped.
constexpr size_t kWindowQueue = 64;
// Each pump holds two of these, one per direction, so a forwarded connection costs 128 KiB.
constexpr size_t kCopyBuffer = 64 * 1024;
}  // namespace

// A missing key gives an empty string, the same as a key set to one. The value is copied under the
// lock, so a later set() cannot change what the caller holds.
std::string Values::get(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

void Values::set(std::string_view key, std::string value) {
  std::lock_guard lk(mu_);
  values_.insert_or_assign(std::string(key), std::move(value));
}

// What serve_session gathers about one session channel and the handler sees through ServerSession.
// The request loop fills the fields before the handler starts; after that it only feeds `windows`,
// so the handler can read the rest without a lock.
struct ServerSessionState {
  // `windows` takes its executor from `session`, which therefore has to stay declared before it.
  ServerSessionState(std::shared_ptr<Session> s, std::shared_ptr<ChannelState> c)
      : session(std::move(s)), chan(std::move(c)), windows(session->strand, kWindowQueue) {}
  std::shared_ptr<Session> session;
  std::shared_ptr<ChannelState> chan;
  ServerSession::Kind kind = ServerSession::Kind::shell;
  std::string command, user;
  std::shared_ptr<Values> values;
  std::vector<std::string> env;
  std::optional<Pty> pty;
  bool agent = false;
  Windows windows;
  // Set by the first exit() or close(), before either reaches the strand, so just one of them
  // decides how the channel ends.
  std::atomic<bool> exited{false};
};

ServerSession::ServerSession(std::shared_ptr<ServerSessionState> s) : s_(std::move(s)) {}
ServerSession::~ServerSession() = default;
ServerSession::Kind ServerSession::kind() const { return s_->kind; }
const std::string& ServerSession::command() const { return s_->command; }
const std::string& ServerSession::user() const { return s_->user; }
const std::shared_ptr<Values>& ServerSession::values() const { return s_->values; }
const std::vector<std::string>& ServerSession::env() const { return s_->env; }
const std::optional<Pty>& ServerSession::pty() const { return s_->pty; }
bool ServerSession::agent_requested() const { return s_->agent; }
asio::any_io_executor ServerSession::executor() const { return s_->session->strand; }
bool ServerSession::closed() const {
  return s_->session->closed() || s_->chan->close_in || s_->chan->close_out;
}

// Waits for the next queued size. serve_session closes the queue when the channel's requests end,
// which gives nullopt here and lets a handler's resize loop finish.
asio::awaitable<std::optional<WindowSize>> ServerSession::next_window() {
  auto [ec, w] = co_await s_->windows.async_receive(asio::as_tuple(use_awaitable));
  if (ec) co_return std::nullopt;
  co_return w;
}

asio::awaitable<Result<size_t>> ServerSession::read_some(std::span<char> buf) {
  auto op = s_->session->read(s_->chan, buf);
  auto r = co_await s_->session->on_strand(std::move(op));
  // Once the connection is gone, a failed read counts as end of input (0 bytes). While it is still
  // up, the error is passed on.
  if (!r && s_->session->closed()) co_return size_t{0};
  co_return r;
}

asio::awaitable<Status> ServerSession::write(std::string_view data) {
  auto op = s_->session->write(s_->chan, data, 0);
  co_return co_await s_->session->on_strand(std::move(op));
}

asio::awaitable<Status> ServerSession::write_stderr(std::string_view data) {
  // 1 is the extended data type SSH defines for stderr; write() passes 0 for ordinary data.
  auto op = s_->session->write(s_->chan, data, 1);
  co_return co_await s_->session->on_strand(std::move(op));
}

// Ends the session with a status. The first call wins: after a handler's exit(3), the exit(0) that
// serve_session adds returns Ok and sends nothing.
asio::awaitable<Status> ServerSession::exit(uint32_t status) {
  if (s_->exited.exchange(true)) co_return Ok();
  // Session and channel are parameters, not captures: they are copied into the coroutine frame,
  // while the lambda object itself is gone before the coroutine runs.
  auto op = [](std::shared_ptr<Session> s, std::shared_ptr<ChannelState> c, uint32_t st) -> asio::awaitable<Status> {
    if (s->closed()) co_return Fail(s->closed_error());
    if (c->close_in || c->close_out) co_return Ok();
    // The order matters: EOF ends the data, the status is a request on the still open channel, and
    // nothing may follow the close.
    s->send_eof(c);
    std::string payload = Writer().u32(st).take();
    s->send_on(c, msg::encode(msg::ChannelRequest{c->remote_id, "exit-status", false, std::move(payload)}));
    s->close_channel(c);
    co_return Ok();
  }(s_->session, s_->chan, status);
  co_return co_await s_->session->on_strand(std::move(op));
}

// Closes without a status. Marking the session exited first turns a later exit() into a no-op. The
// task holds the session and channel itself, so this object may be gone when it runs.
void ServerSession::close() {
  s_->exited = true;
  s_->session->post([s = s_->session, c = s_->chan] { s->close_channel(c); });
}

asio::awaitable<void> ServerSession::wait_closed() {
  auto op = s_->session->wait_channel_closed(s_->chan);
  co_await s_->session->on_strand(std::move(op));
}

// The open goes from server to client, the reverse of a session channel; if it fails, the caller
// gets the error and no channel.
asio::awaitable<Result<std::unique_ptr<Channel>>> ServerSession::open_agent_channel() {
  auto s = s_->session;
  auto op = s->open_channel("auth-agent@openssh.com", "");
  auto r = co_await s->on_strand(std::move(op));
  if (!r) co_return Fail(r.error());
  co_return std::make_unique<Channel>(s, *r);
}

// ---- the server ----

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(asio::any_io_executor ex, ServerConfig c) : strand(asio::make_strand(ex)), cfg(std::move(c)) {}
  asio::strand<asio::any_io_executor> strand;  // guards `listener`
  ServerConfig cfg;
  // Owned by the caller of Server::serve() and set only while its accept loop runs.
  asio::ip::tcp::acceptor* listener = nullptr;
  std::mutex mu;
  bool closed = false;
  // Weak, so the list does not keep finished connections alive.
  std::vector<std::weak_ptr<Session>> sessions;

  // Testing `closed` and adding happen under one lock. A session is therefore either in the list
  // that Server::close() takes or refused here, and cannot slip between the two. Expired entries
  // are dropped on each call, so the list does not grow with every past connection.
  bool add(const std::shared_ptr<Session>& s) {
    std::lock_guard lk(mu);
    if (closed) return false;
    std::erase_if(sessions, [](auto& w) { return w.expired(); });
    sessions.push_back(s);
    return true;
  }
};

namespace {

void shut_session(const std::shared_ptr<Session>& s, std::string_view why) {
  // The reason is copied because the task may run after the caller's text is gone.
  s->post([s, w = std::string(why)] { s->shut(make_error(Errc::closed, w)); });
}

// Copies both ways between a channel and a socket until both directions end. Runs on the strand.
asio::awaitable<void> pump(std::shared_ptr<Session> s, std::shared_ptr<ChannelState> c,
                           std::shared_ptr<asio::ip::tcp::socket> sock) {
  // One count per direction; the last to finish closes both ends. A plain int is enough because
  // both directions run on the strand.
  auto remaining = std::make_shared<int>(2);
  auto finish = [s, c, sock, remaining] {
    if (--*remaining > 0) return;
    boost::system::error_code ec;
    sock->close(ec);
    s->close_channel(c);
  };
  // Socket to channel, in a coroutine of its own, so that a stalled direction does not hold up the
  // other.
  asio::co_spawn(s->strand, [s, c, sock, finish]() -> asio::awaitable<void> {
    std::string buf(kCopyBuffer, '\0');
    while (true) {
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      if (ec) {
        // A clean end of the socket closes only this half: the client gets EOF and may go on
        // sending. Any other read error closes the channel.
        if (ec == asio::error::eof) s->send_eof(c);
        else s->close_channel(c);
        break;
      }
      auto wr = s->write(c, std::string_view(buf.data(), n));
      auto st = co_await std::move(wr);
      // With the channel no longer writable, closing the socket also ends a write the other
      // direction has pending on it.
      if (!st) {
        boost::system::error_code ignored;
        sock->close(ignored);
        break;
      }
    }
    finish();
  }, asio::detached);
  std::string buf(kCopyBuffer, '\0');
  while (true) {
    auto rd = s->read(c, std::span<char>(buf.data(), buf.size()));
    auto r = co_await std::move(rd);
    if (!r || *r == 0) {
      boost::system::error_code ec;
      // On a plain EOF only the sending side is shut, so the target can still finish its answer.
      // On an error or a closing channel the whole socket goes.
      if (!r || c->close_in || c->close_out) sock->close(ec);
      else sock->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      break;
    }
    auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(buf.data(), *r), asio::as_tuple(use_awaitable));
    if (ec) {
      s->close_channel(c);
      break;
    }
  }
  finish();
}

// Connects to the target a client named and joins it to the channel. The channel is accepted only
// after the connect succeeds, so the client sees a failure as a refused open rather than as a
// channel that closes at once.
asio::awaitable<void> serve_direct(std::shared_ptr<ServerState> srv, std::shared_ptr<Session> s,
                                   std::shared_ptr<ChannelState> c) {
  Reader rd(c->extra);
  std::string host(rd.string());
  uint32_t port = rd.u32();
  // The originator's address and port are not used, but they have to be read for done() to check
  // that the message ends where it should.
  rd.string();
  rd.u32();
  if (!rd.done() || port > 65535) {
    s->reject_incoming(c, msg::OPEN_CONNECT_FAILED, "malformed direct-tcpip");
    co_return;
  }
  // With no allow_direct set, every well-formed target is tried.
  if (srv->cfg.allow_direct && !srv->cfg.allow_direct(host, port)) {
    s->reject_incoming(c, msg::OPEN_ADMINISTRATIVELY_PROHIBITED, "forward not allowed");
    co_return;
  }
  asio::ip::tcp::resolver resolver(s->strand);
  std::string service = std::to_string(port);
  auto resolve = resolver.async_resolve(host, service, asio::as_tuple(use_awaitable));
  auto [rec, results] = co_await std::move(resolve);
  auto sock = std::make_shared<asio::ip::tcp::socket>(s->strand);
  // Carries whichever step failed, resolving or connecting, to the single check below.
  boost::system::error_code cec = rec;
  if (!rec) {
    auto [ec, ep] = co_await asio::async_connect(*sock, results, asio::as_tuple(use_awaitable));
    cec = ec;
  }
  if (cec) {
    s->reject_incoming(c, msg::OPEN_CONNECT_FAILED, "connect failed: " + cec.message());
    co_return;
  }
  auto acc = s->accept_incoming(c);
  if (auto st = co_await std::move(acc); !st) co_return;
  auto p = pump(s, c, sock);
  co_await std::move(p);
}

// One remote forward. `address` keeps the client's own wording, because cancel requests are
// matched against it and channel opens repeat it; `bound` is the port really listened on.
struct Forward {
  std::string address;
  uint32_t requested = 0, bound = 0;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
};

// Opens a channel to the client for each connection to a forwarded port. Closing the acceptor, on
// cancel or at the end of the connection, fails the pending accept and ends the loop.
asio::awaitable<void> accept_forwarded(std::shared_ptr<Session> s, std::shared_ptr<Forward> f) {
  while (true) {
    auto [ec, peer] = co_await f->acceptor->async_accept(asio::as_tuple(use_awaitable));
    if (ec) break;
    auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(peer));
    // Each connection gets its own coroutine, so a client slow to answer one open does not delay
    // the next accept.
    asio::co_spawn(s->strand, [s, f, sock]() -> asio::awaitable<void> {
      boost::system::error_code ec;
      auto remote = sock->remote_endpoint(ec);
      Writer extra;
      // Names the address as requested, not the loopback address really bound, so the client can
      // match the channel to its forward. If the peer has already gone, a placeholder origin is
      // sent.
      extra.string(f->address).u32(f->bound).string(ec ? "127.0.0.1" : remote.address().to_string())
          .u32(ec ? 0 : remote.port());
      auto open = s->open_channel("forwarded-tcpip", extra.take());
      auto r = co_await std::move(open);
      if (!r) {
        sock->close(ec);
        co_return;
      }
      auto p = pump(s, *r, sock);
      co_await std::move(p);
    }, asio::detached);
  }
}

// Global requests: remote forwards, always bound on loopback whatever address was asked.
asio::awaitable<void> serve_globals(std::shared_ptr<ServerState> srv, std::shared_ptr<Session> s,
                                    std::shared_ptr<std::vector<std::shared_ptr<Forward>>> forwards) {
  while (true) {
    auto next = s->next_global();
    auto g = co_await std::move(next);
    if (!g) break;
    if (g->name() != "tcpip-forward" && g->name() != "cancel-tcpip-forward") {
      g->reply(false);
      continue;
    }
    msg::TcpipForward req;
    if (!msg::decode(g->payload(), req) || req.port > 65535) {
      g->reply(false);
      continue;
    }
    if (g->name() == "cancel-tcpip-forward") {
      // Matched by the bound port. If port 0 was requested and 40001 assigned, a cancel must name
      // 40001.
      auto it = std::find_if(forwards->begin(), forwards->end(),
                             [&](auto& f) { return f->address == req.address && f->bound == req.port; });
      if (it == forwards->end()) {
        g->reply(false);
        continue;
      }
      boost::system::error_code ec;
      (*it)->acceptor->close(ec);
      // Only the listening ends; connections already being pumped hold their own sockets and carry
      // on.
      forwards->erase(it);
      g->reply(true);
      continue;
    }
    if (srv->cfg.allow_forward && !srv->cfg.allow_forward(req.address, req.port)) {
      g->reply(false);
      continue;
    }
    auto f = std::make_shared<Forward>();
    f->address = req.address;
    f->requested = req.port;
    f->acceptor = std::make_shared<asio::ip::tcp::acceptor>(s->strand);
    boost::system::error_code ec;
    // The cast cannot cut the port short: values above 65535 were refused earlier.
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(req.port));
    f->acceptor->open(ep.protocol(), ec);
    // Each step runs only if those before it succeeded, so `ec` keeps the first failure for the
    // check below.
    if (!ec) f->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) f->acceptor->bind(ep, ec);
    if (!ec) f->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      s->cfg.debug ? s->cfg.debug("remote forward bind failed: " + ec.message()) : void();
      g->reply(false);
      continue;
    }
    f->bound = f->acceptor->local_endpoint(ec).port();
    forwards->push_back(f);
    // The port is sent back only when the client left the choice to the server. The reply is
    // issued before accepting starts, so it comes ahead of any channel that names the port.
    g->reply(true, req.port == 0 ? Writer().u32(f->bound).take() : std::string());
    asio::co_spawn(s->strand, accept_forwarded(s, f), asio::detached);
  }
}

// Fields are read in wire order and judged once, by done() at the end. On failure `p` may be
// partly filled, so the caller must discard it.
bool parse_pty(std::string_view payload, Pty& p) {
  Reader rd(payload);
  p.term = std::string(rd.string());
  p.cols = rd.u32();
  p.rows = rd.u32();
  p.width_px = rd.u32();
  p.height_px = rd.u32();
  p.modes = std::string(rd.string());
  return rd.done();
}

// Runs one session channel. Requests first collect the terminal, environment and agent flag; one
// shell, exec or subsystem request then starts the handler; from then on only window changes are
// accepted. The loop keeps running beside the handler until the channel has no more requests.
asio::awaitable<void> serve_session(std::shared_ptr<ServerState> srv, std::shared_ptr<Session> s,
                                    std::shared_ptr<ChannelState> c, std::shared_ptr<Values> values) {
  auto acc = s->accept_incoming(c);
  if (auto ok = co_await std::move(acc); !ok) co_return;
  auto st = std::make_shared<ServerSessionState>(s, c);
  st->values = values;
  st->user = s->auth_user;
  bool started = false;
  while (true) {
    auto next = s->next_channel_request(c);
    auto r = co_await std::move(next);
    if (!r) break;
    bool ok = false;
    Reader rd(r->payload);
    const std::string& type = r->type;
    if (type == "window-change") {
      WindowSize w;
      w.cols = rd.u32();
      w.rows = rd.u32();
      // The pixel sizes are read only so that done() can check the whole message.
      rd.u32();
      rd.u32();
      ok = rd.done() && st->pty.has_value();
      // try_send does not wait: a handler that ignores its window sizes cannot stall the request
      // loop.
      if (ok) st->windows.try_send(boost::system::error_code{}, w);
    } else if (started) {
      ok = false;  // nothing else may change a running session
    } else if (type == "pty-req") {
      Pty p;
      ok = parse_pty(r->payload, p);
      if (ok) st->pty = std::move(p);
    } else if (type == "env") {
      std::string name(rd.string());
      std::string value(rd.string());
      // Name and value are joined with '=' below. A name of "A=B" with value "C" would read back
      // as A set to "B=C", so such names are refused.
      ok = rd.done() && !name.empty() && name.find('=') == std::string::npos;
      if (ok) st->env.push_back(name + "=" + value);
    } else if (type == "auth-agent-req@openssh.com") {
      ok = rd.done();
      if (ok) st->agent = true;
    } else if (type == "shell" || type == "exec" || type == "subsystem") {
      if (type == "shell") {
        ok = rd.done();
      } else {
        st->command = std::string(rd.string());
        ok = rd.done();
        st->kind = type == "exec" ? ServerSession::Kind::exec : ServerSession::Kind::subsystem;
        if (ok && type == "subsystem")
          ok = std::find(srv->cfg.subsystems.begin(), srv->cfg.subsystems.end(), st->command) !=
               srv->cfg.subsystems.end();
      }
      // Without a configured handler there is nothing to run, and the request is refused.
      ok = ok && srv->cfg.session != nullptr;
      if (ok) {
        started = true;
        // Answered before the handler is spawned, so the client sees the success reply ahead of
        // any output.
        if (r->want_reply) s->reply_channel_request(c, true);
        // Spawned apart so the loop can go on taking window changes. The captured pointers keep
        // the server state and the session alive while the handler runs.
        asio::co_spawn(s->strand, [srv, st]() -> asio::awaitable<void> {
          auto sess = std::make_shared<ServerSession>(st);
          try {
            auto run = srv->cfg.session(sess);
            co_await std::move(run);
          } catch (...) {
          }
          // Does nothing if the handler has already called exit() or close().
          auto done = sess->exit(0);
          co_await std::move(done);
        }, asio::detached);
        // Skips the general reply below. Replies carry no request id and are matched by order, so
        // a second one would be taken for the answer to another request.
        continue;
      }
    }
    if (r->want_reply) s->reply_channel_request(c, ok);
  }
  // Wakes a handler waiting in next_window().
  st->windows.close();
  // A started session is closed by its handler's coroutine. One that never started has no other
  // owner to close it.
  if (!started) s->close_channel(c);
}

// Runs one connection from handshake to close. After login, three loops take global requests,
// direct forwards and sessions side by side, while this coroutine waits for the end and then
// cleans up.
asio::awaitable<void> run_connection(std::shared_ptr<ServerState> srv, std::shared_ptr<Session> s,
                                     std::shared_ptr<Values> values) {
  ServerAuth auth;
  auth.host_keys = srv->cfg.host_keys;
  // The same Values object goes to the login callbacks and to every session of this connection, so
  // what is stored at login can be read by the handlers.
  auth.values = values;
  auth.password = srv->cfg.password;
  auth.public_key = srv->cfg.public_key;
  auth.max_attempts = srv->cfg.max_auth_attempts;
  // Registered before the first packet, so nothing the client sends right after login is refused.
  s->register_type("session");
  s->register_type("direct-tcpip");
  s->want_globals();
  auto hs = s->server_handshake(std::move(auth));
  auto st = co_await std::move(hs);
  if (!st) {
    s->shut(make_error(Errc::closed, "handshake failed"));
    co_return;
  }
  // Shared between serve_globals, which adds and removes entries, and the cleanup at the end; both
  // run on the session's strand.
  auto forwards = std::make_shared<std::vector<std::shared_ptr<Forward>>>();
  asio::co_spawn(s->strand, serve_globals(srv, s, forwards), asio::detached);
  asio::co_spawn(s->strand, [srv, s]() -> asio::awaitable<void> {
    while (true) {
      auto next = s->next_typed("direct-tcpip");
      auto c = co_await std::move(next);
      if (!c) break;
      asio::co_spawn(s->strand, serve_direct(srv, s, *c), asio::detached);
    }
  }, asio::detached);
  asio::co_spawn(s->strand, [srv, s, values]() -> asio::awaitable<void> {
    while (true) {
      auto next = s->next_typed("session");
      auto c = co_await std::move(next);
      if (!c) break;
      asio::co_spawn(s->strand, serve_session(srv, s, *c, values), asio::detached);
    }
  }, asio::detached);
  auto wait = s->wait_closed();
  co_await std::move(wait);
  // Each acceptor's loop holds it alive through a pending accept. Without this close the ports
  // would stay bound after the client has gone.
  for (auto& f : *forwards) {
    boost::system::error_code ec;
    f->acceptor->close(ec);
  }
}

}  // namespace

Server::Server(asio::any_io_executor ex, ServerConfig cfg) : s_(std::make_shared<ServerState>(ex, std::move(cfg))) {}
// Closing does not wait. Running coroutines hold the shared state themselves and may finish after
// the Server is gone.
Server::~Server() { close(); }

namespace {
asio::awaitable<void> serve_socket(std::shared_ptr<ServerState> srv, asio::ip::tcp::socket socket) {
  auto s = std::make_shared<Session>(std::move(socket), static_cast<const Config&>(srv->cfg), true);
  // Fails when the server was closed between the accept and this point; the new session is then
  // shut at once.
  if (!srv->add(s)) {
    shut_session(s, "server closed");
    co_return;
  }
  auto values = std::make_shared<Values>();
  auto op = run_connection(srv, s, values);
  co_await s->on_strand(std::move(op));
}
}  // namespace

// Serves a single socket accepted elsewhere and returns when that connection ends. It needs no
// running serve(), but close() reaches it all the same through the shared session list.
asio::awaitable<void> Server::serve_connection(asio::ip::tcp::socket socket) {
  auto op = serve_socket(s_, std::move(socket));
  co_await std::move(op);
}

// Accepts connections until the listener or the server closes. The loop runs on the server's
// strand, where close() also posts its work, so the two do not touch `listener` at the same time.
asio::awaitable<Status> Server::serve(asio::ip::tcp::acceptor& listener) {
  auto srv = s_;
  if (srv->cfg.host_keys.empty()) co_return fail(Errc::unsupported, "no host key");
  auto loop = [](std::shared_ptr<ServerState> srv, asio::ip::tcp::acceptor& l) -> asio::awaitable<Status> {
    {
      std::lock_guard lk(srv->mu);
      if (srv->closed) co_return fail(Errc::closed, "server closed");
    }
    // Nothing suspends between the check above and this line. A close() that comes after the check
    // queues its task on the strand, and that task then finds the listener set.
    srv->listener = &l;
    Status result = Ok();
    while (true) {
      auto [ec, sock] = co_await l.async_accept(asio::as_tuple(use_awaitable));
      bool closed;
      {
        std::lock_guard lk(srv->mu);
        // Looked at again after each accept, so a socket that arrives while the server closes is
        // dropped, not served.
        closed = srv->closed;
      }
      if (closed) {
        result = fail(Errc::closed, "server closed");
        break;
      }
      if (ec) {
        // The listener was cancelled or closed, here or by its owner: an ordinary end, reported as
        // closed.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
          result = fail(Errc::closed, "server closed");
          break;
        }
        // Transient (descriptor limits, aborted handshakes): keep serving.
        if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
            ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
          // The pause keeps a lasting shortage, such as no free descriptors, from turning the loop
          // into a busy spin.
          asio::steady_timer t(srv->strand, std::chrono::milliseconds(20));
          co_await t.async_wait(asio::as_tuple(use_awaitable));
          continue;
        }
        result = Fail(Error::from(ec).wrap("accept"));
        break;
      }
      boost::system::error_code ignored;
      // Sends small packets such as keystrokes without waiting to gather more. A failure costs
      // only latency, so it is ignored.
      sock.set_option(asio::ip::tcp::no_delay(true), ignored);
      // Spawned on the listener's executor, not the server's strand, so connections do not queue
      // behind each other; each session moves to its own strand.
      asio::co_spawn(l.get_executor(), serve_socket(srv, std::move(sock)), asio::detached);
    }
    // The listener belongs to the caller and may be destroyed once serve() returns, so close()
    // must not find it afterwards.
    srv->listener = nullptr;
    co_return result;
  };
  auto op = loop(srv, listener);
  co_return co_await asio::co_spawn(srv->strand, std::move(op), use_awaitable);
}

// Stops accepting and shuts the live sessions. Later calls return at once, and the first does not
// wait for the connections to end.
void Server::close() {
  std::vector<std::weak_ptr<Session>> sessions;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    // The list is taken out under the lock and walked after it is released, so no session is shut
    // while `mu` is held.
    sessions.swap(s_->sessions);
  }
  // The acceptor is used only on the strand, and close() may be called from elsewhere. The task
  // holds the state, since the Server may be gone when it runs.
  asio::post(s_->strand, [srv = s_] {
    if (srv->listener) {
      boost::system::error_code ec;
      srv->listener->cancel(ec);
      srv->listener->close(ec);
    }
  });
  for (auto& w : sessions)
    if (auto s = w.lock()) shut_session(s, "server closed");
}

}  // namespace kivo::ssh
