// Beast's parser trips a false -Wmaybe-uninitialized on boost::optional when inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "lib/http/server.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "lib/http/beast_stream.hpp"
#include "lib/http/fiber.hpp"
#include "lib/http/wire.hpp"
#include "lib/log/log.hpp"

namespace kivo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kBufferLimit = 16 * 1024;     // bytes held back before the body goes out chunked
constexpr std::size_t kDrainLimit = 256 * 1024;     // unread request body we still consume for keep-alive
// Longest a closing connection keeps taking in a request body nobody reads (see lingerClose).
constexpr auto kLingerTime = std::chrono::seconds(2);
// Longest pause of the accept loop while accepting fails for want of descriptors or memory, unless
// one of our connections ends first.
constexpr auto kAcceptRetryWait = std::chrono::milliseconds(100);

// Tells a connection when its client has closed its side, so the request in progress can be
// cancelled. One registration per connection, made when the connection starts.
class GoneWatcher {
 public:
  GoneWatcher() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
  }
  ~GoneWatcher() { stop(); }

  uint64_t add(int fd, std::function<void()> on_gone) {
    ensureThread();
    std::lock_guard lk(mu_);
    uint64_t id = ++next_;
    sources_.emplace(id, std::move(on_gone));
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      sources_.erase(id);
      return 0;
    }
    return id;
  }
  void remove(uint64_t id, int fd) {
    if (id == 0) return;
    std::lock_guard lk(mu_);
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    sources_.erase(id);
  }
  void stop() {
    if (thread_.joinable()) {
      stopping_ = true;
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (ep_ >= 0) ::close(ep_);
    if (wake_ >= 0) ::close(wake_);
    ep_ = wake_ = -1;
  }

 private:
  void ensureThread() {
    std::call_once(once_, [this] {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;
      epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
      thread_ = std::thread([this] { run(); });
    });
  }
  void run() {
    epoll_event evs[64];
    while (!stopping_) {
      int n = epoll_wait(ep_, evs, 64, -1);
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == 0) continue;
        std::lock_guard lk(mu_);
        auto it = sources_.find(evs[i].data.u64);
        if (it != sources_.end()) it->second();
      }
    }
  }

  int ep_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::once_flag once_;
  std::thread thread_;
  std::mutex mu_;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, std::function<void()>> sources_;
};

struct ConnState {
  std::unique_ptr<Conn> conn;  // ownership changes under Impl::mu
  std::mutex m;                // guards active and stop; taken after Impl::mu when both are needed
  bool active = false;         // a request is being served
  std::stop_source stop{std::nostopstate};  // of the request in progress
  bool gone = false;           // the client closed its side (seen by the watcher)
  uint64_t watch = 0;          // GoneWatcher registration of the connection
  int fd = -1;
  std::string remote;
  beast::flat_buffer buf;      // bytes read ahead, kept while the connection waits without a fiber
  bool first = true;           // no request served yet
  bool woken = false;          // readable (or timed out) after waiting for the next request
  bool idle_expired = false;
  Clock::time_point head_deadline = Clock::time_point::max();  // the next request head is due
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions opts;
  int listen_fd = -1;
  std::string addr;
  std::string unix_path;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};
  std::thread serve_thread;
  GoneWatcher gone;

  std::mutex mu;
  std::condition_variable cv;
  std::set<ConnState*> conns;
  std::set<ConnState*> upgraded;  // hijacked connections whose handler still runs
  std::size_t live = 0;  // connections not yet ended, hijacked ones until their handler returns
  std::unique_ptr<detail::Runtime> rt;

  void startConn(std::unique_ptr<Conn> c);
  // Runs on a fiber: serves the connection's requests, then ends it however they ended.
  void serveConn(ConnState* cs);
  // False when the connection went to wait for its next request without a fiber.
  bool serveRequests(ConnState* cs, bool& hijacked);
  void endConn(ConnState* cs, bool hijacked);
  // Closes connections that wait for a request of which no byte has arrived. One whose next
  // request is already in the socket buffer counts as active: it is about to be served.
  // Called with mu held.
  void closeIdleLocked() {
    for (ConnState* cs : conns) {
      std::lock_guard cl(cs->m);
      if (cs->active || !cs->conn) continue;
      pollfd p{cs->conn->Fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) continue;
      cs->conn->Interrupt();
    }
  }
  void closeAll() {
    std::lock_guard lk(mu);
    for (ConnState* cs : conns) {
      std::lock_guard cl(cs->m);
      cs->stop.request_stop();
      if (cs->conn) cs->conn->Interrupt();
    }
    // The handler owns an upgraded connection: its request's end is what tells it to let go.
    for (ConnState* cs : upgraded) {
      std::lock_guard cl(cs->m);
      cs->stop.request_stop();
    }
  }
};

namespace {

class ServerBody;

// The server's own ResponseWriter for one request.
class ServerWriter final : public ResponseWriter {
 public:
  ServerWriter(Server::Impl& srv, ConnState& cs, Request& req, beast::flat_buffer& rbuf)
      : srv_(srv), cs_(cs), req_(req), rbuf_(rbuf) {
    head_ = req.method == "HEAD";
    http10_ = req.proto_major == 1 && req.proto_minor == 0;
  }

  http::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (hijacked_ || refused_ || status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    if (status >= 100 && status <= 199 && status != 101) {
      // Interim response, sent at once; the final status comes later.
      if (http10_) return;
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
      detail::AppendFields(out, header_);
      out += "\r\n";
      if (!send(out)) failed_ = true;
      return;
    }
    status_ = status;
    if (status == 101) {
      commit(false);
      (void)sendPending();
    }
  }

  Result<std::size_t> Write(std::string_view data) override {
    if (hijacked_) return Fail(MakeError(ErrorKind::Hijacked, "http: connection has been hijacked"));
    if (refused_) return Fail(Error("http: the request was refused"));
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowed()) return Fail(Error("http: request method or response status code does not allow body"));
    if (failed_) return Fail(write_error_);
    written_ += data.size();
    if (head_) return data.size();
    if (declared_ >= 0 && written_ > static_cast<uint64_t>(declared_))
      return Fail(Error("http: wrote more than the declared Content-Length"));
    if (!committed_) {
      body_.append(data);
      if (body_.size() > kBufferLimit) {
        commit(false);
        if (!sendPending()) return Fail(write_error_);
      }
      return data.size();
    }
    appendBody(data);
    if (out_.size() >= kBufferLimit && !sendPending()) return Fail(write_error_);
    return data.size();
  }

  Status Flush() override {
    if (hijacked_) return Fail(MakeError(ErrorKind::Hijacked, "http: connection has been hijacked"));
    if (refused_) return Fail(Error("http: the request was refused"));
    if (status_ == 0) WriteHeader(200);
    if (!committed_) commit(false);
    if (!sendPending()) return Fail(write_error_);
    return Ok();
  }

  Result<Hijacked> Hijack() override;

  bool CanFlush() const override { return !hijacked_; }
  Status SetWriteDeadline(Clock::time_point t) override {
    if (hijacked_) return Fail(MakeError(ErrorKind::Hijacked, "http: connection has been hijacked"));
    write_deadline_ = t;
    return Ok();
  }

  // Completes the response after the handler returned. False when the connection cannot be reused.
  bool finish() {
    if (hijacked_ || refused_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!committed_) commit(true);
    if (chunked_) out_ += "0\r\n\r\n";
    if (!sendPending()) return false;
    if (status_ == 101) return false;
    if (declared_ >= 0 && !head_ && bodyAllowed() && written_ < static_cast<uint64_t>(declared_)) return false;
    return !close_;
  }
  bool hijacked() const { return hijacked_; }
  // The handler's answer went out whole.
  bool answered() const { return !hijacked_ && !refused_ && !failed_; }
  // The request cannot go on: its body's framing broke or passed a bound (400), its body stopped
  // coming (408), or the handler failed (500). The visitor gets `status` unless an answer has
  // begun, which is then cut off rather than completed; the connection closes, and whatever the
  // handler writes from now on goes nowhere.
  void refuse(int status) {
    if (hijacked_ || refused_) return;
    refused_ = true;
    if (committed_) return;
    std::string text = fmt::format("{} {}\n", status, StatusText(status));
    out_ = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
        status, StatusText(status), text.size(), text);
    committed_ = true;
    (void)sendPending();
  }

 private:
  bool bodyAllowed() const { return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)); }

  void appendBody(std::string_view data) {
    if (data.empty()) return;
    if (chunked_) {
      out_ += fmt::format("{:x}\r\n", data.size());
      out_.append(data);
      out_ += "\r\n";
    } else {
      out_.append(data);
    }
  }

  // Serialises the status line and header fields into out_, choosing the body framing.
  void commit(bool final) {
    committed_ = true;
    auto& h = header_;
    if (req_.close || (http10_ && !HeaderValuesContainToken(req_.header, "Connection", "keep-alive"))) close_ = true;
    if (HeaderValuesContainToken(h, "Connection", "close")) close_ = true;
    if (srv_.shutting_down) close_ = true;  // tell the client not to send another request
    if (!h.Has("Date")) h.Set("Date", detail::HttpDate());
    bool allowed = bodyAllowed();
    if (allowed && status_ != 101 && !h.Has("Content-Type") && !body_.empty())
      h.Set("Content-Type", DetectContentType(body_));
    if (auto cl = h.Get("Content-Length"); !cl.empty()) {
      long long v = -1;
      auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec == std::errc() && ptr == cl.data() + cl.size() && v >= 0) {
        declared_ = v;
      } else {
        h.Del("Content-Length");
      }
    }
    h.Del("Transfer-Encoding");
    if (status_ == 101) {
      // Framing belongs to the new protocol.
    } else if (!allowed) {
      if (status_ != 304) h.Del("Content-Length");
    } else if (declared_ >= 0) {
      // The handler's own length.
    } else if (final && (!head_ || written_ > 0)) {
      h.Set("Content-Length", std::to_string(head_ ? written_ : body_.size()));
    } else if (head_) {
      // Length unknown for HEAD: say nothing.
    } else if (http10_) {
      close_ = true;
    } else {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    }
    if (close_ && status_ != 101) {
      if (!HeaderValuesContainToken(h, "Connection", "close")) h.Set("Connection", "close");
    } else if (http10_ && status_ != 101) {
      h.Set("Connection", "keep-alive");
    }
    out_.clear();
    out_.reserve(256 + body_.size());
    char code[4];
    auto [end, ec] = std::to_chars(code, code + sizeof code, status_);  // 100..999
    out_.append("HTTP/1.1 ").append(code, end).append(" ").append(StatusText(status_)).append("\r\n");
    detail::AppendFields(out_, h);
    out_ += "\r\n";
    if (!head_ && allowed) appendBody(body_);
    body_.clear();
    body_.shrink_to_fit();
  }

  bool sendPending() {
    if (failed_) return false;
    if (out_.empty()) return true;
    bool ok = send(out_);
    out_.clear();
    return ok;
  }
  bool send(std::string_view data) {
    // The deadline covers this write only; reads of the connection keep their own.
    bool limited = write_deadline_ != Clock::time_point::max();
    if (limited) cs_.conn->SetDeadline(write_deadline_);
    auto st = cs_.conn->Write(data);
    if (limited) cs_.conn->SetDeadline(Clock::time_point::max());
    if (!st) {
      failed_ = true;
      write_error_ = st.error();
      return false;
    }
    return true;
  }

  Server::Impl& srv_;
  ConnState& cs_;
  Request& req_;
  beast::flat_buffer& rbuf_;
  http::Header header_;
  int status_ = 0;
  bool head_ = false;
  bool http10_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool hijacked_ = false;
  bool refused_ = false;
  bool failed_ = false;
  int64_t declared_ = -1;
  uint64_t written_ = 0;
  std::string body_;  // body bytes held before the header went out
  std::string out_;   // serialised bytes not yet sent
  Clock::time_point write_deadline_ = Clock::time_point::max();
  kivo::Error write_error_{"http: connection closed"};
};

using Parser = detail::BoundedParser<true, bhttp::buffer_body>;

class ServerBody final : public Body {
 public:
  ServerBody(Parser& p, detail::ConnReadStream& s, beast::flat_buffer& buf, bool expect_continue,
             std::size_t trailer_budget, ServerWriter& w)
      : parser_(p), stream_(s), buf_(buf), expect_continue_(expect_continue), trailer_budget_(trailer_budget), w_(w) {}

  Result<std::size_t> Read(std::span<char> out) override {
    if (closed_) return Fail(Error("http: invalid Read on closed Body"));
    // A body that failed stays failed: reading on would wait for the visitor all over again.
    if (error_) return Fail(*error_);
    if (buf_empty_done()) return std::size_t{0};
    if (expect_continue_) {
      expect_continue_ = false;
      if (auto st = stream_.conn()->Write("HTTP/1.1 100 Continue\r\n\r\n"); !st) return Fail(st.error());
    }
    for (;;) {
      if (parser_.is_done()) return std::size_t{0};
      parser_.get().body().data = out.data();
      parser_.get().body().size = out.size();
      beast::error_code ec;
      detail::ReadSomeBounded(stream_, buf_, parser_, trailer_budget_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t n = out.size() - parser_.get().body().size;
      if (ec) {
        if (const auto& err = stream_.last_error()) {
          if (IsKind(*err, ErrorKind::Timeout)) w_.refuse(408);  // no byte for the idle limit
          error_ = err->wrap("http: reading request body");
        } else if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
                   ec == beast::error_code(boost::asio::error::eof)) {
          error_ = MakeError(ErrorKind::Closed, "unexpected EOF");
        } else {
          w_.refuse(400);  // malformed or oversized framing, an over-long trailer field among them
          error_ = Error(fmt::format("http: reading request body: {}", ec.message()));
        }
        return Fail(*error_);
      }
      if (n > 0) return n;
    }
  }
  void Close() override { closed_ = true; }
  // The visitor may still be sending this body: it neither ended nor failed, and the visitor is
  // not waiting for our go-ahead.
  bool unread() const { return !error_ && !expect_continue_ && !parser_.is_done(); }

  // Consumes what is left of the body so the next request can be read. False when too much is left.
  bool drain() {
    if (error_) return false;
    if (parser_.is_done()) return true;
    if (expect_continue_) return false;  // the client is still waiting for our go-ahead: do not read
    closed_ = false;
    std::size_t total = 0;
    char tmp[16384];
    while (!parser_.is_done()) {
      auto n = Read(tmp);
      if (!n) return false;
      total += *n;
      if (total > kDrainLimit) return false;
    }
    return true;
  }

 private:
  bool buf_empty_done() const { return parser_.is_done(); }
  Parser& parser_;
  detail::ConnReadStream& stream_;
  beast::flat_buffer& buf_;
  bool expect_continue_;
  std::size_t trailer_budget_;
  ServerWriter& w_;
  bool closed_ = false;
  std::optional<Error> error_;
};

// Hands the body on but never lets the server's own object be destroyed under the handler.
class BodyRef final : public Body {
 public:
  explicit BodyRef(ServerBody* b) : b_(b) {}
  Result<std::size_t> Read(std::span<char> buf) override { return b_->Read(buf); }
  void Close() override { b_->Close(); }

 private:
  ServerBody* b_;
};

Result<Hijacked> ServerWriter::Hijack() {
  if (hijacked_) return Fail(MakeError(ErrorKind::Hijacked, "http: connection has been hijacked"));
  if (committed_ && !sendPending()) return Fail(write_error_);
  Hijacked h;
  srv_.gone.remove(cs_.watch, cs_.fd);
  cs_.watch = 0;
  {
    std::lock_guard lk(srv_.mu);
    h.conn = std::move(cs_.conn);
    srv_.conns.erase(&cs_);
    srv_.upgraded.insert(&cs_);
  }
  h.conn->SetDeadline(Clock::time_point::max());
  detail::SetWriteIdleLimit(*h.conn, std::chrono::milliseconds(0));  // the new protocol keeps its own time
  auto data = rbuf_.data();
  h.buffered.assign(static_cast<const char*>(data.data()), data.size());
  rbuf_.consume(rbuf_.size());
  hijacked_ = true;
  return h;
}

// Transfer-Encoding naming chunked alone (in any letter case, possibly over several fields).
bool onlyChunked(const Header& h) {
  int codings = 0;
  bool chunked = false;
  for (const auto& v : h.Values("Transfer-Encoding")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view t = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (t.empty()) continue;
      ++codings;
      chunked = t.size() == 7 && std::equal(t.begin(), t.end(), "chunked", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      });
    }
  }
  return codings == 1 && chunked;
}

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool destinationHoldsNul(const Header& h) {
  for (const auto& v : h.Values("Destination")) {
    if (auto u = ParseURL(v); u && holdsNul(u->path)) return true;
    if (auto d = PathUnescape(v); d && holdsNul(*d)) return true;
  }
  return false;
}

// Ends a connection whose visitor may still be sending a request body we will not read. Closing
// with bytes unread makes the kernel answer them with a reset, which can destroy the answer before
// the visitor has read it: end our side, then take in and drop what still comes, for a short while.
void lingerClose(Conn& c) {
  c.CloseWrite();
  c.SetDeadline(Clock::now() + kLingerTime);
  char scratch[16384];
  for (;;) {
    auto n = c.Read(scratch);
    if (!n || *n == 0) return;
  }
}

void writeSimple(Conn& c, int status, std::string_view text) {
  std::string body(text);
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
  (void)c.Write(out);
}

}  // namespace

void Server::Impl::startConn(std::unique_ptr<Conn> c) {
  auto* cs = new ConnState;
  cs->fd = c->Fd();
  cs->remote = c->RemoteAddr();
  if (opts.read_header_timeout.count() > 0) cs->head_deadline = Clock::now() + opts.read_header_timeout;
  detail::SetWriteIdleLimit(*c, opts.send_idle_timeout);
  cs->conn = std::move(c);
  {
    std::lock_guard lk(mu);
    if (closed) {
      delete cs;
      return;
    }
    conns.insert(cs);
    ++live;
  }
  cs->watch = gone.add(cs->fd, [cs] {
    std::lock_guard lk(cs->m);
    cs->gone = true;
    cs->stop.request_stop();
  });
  rt->Spawn([this, cs] { serveConn(cs); });
}

void Server::Impl::endConn(ConnState* cs, bool hijacked) {
  if (!hijacked) {
    gone.remove(cs->watch, cs->fd);
    std::lock_guard lk(mu);
    conns.erase(cs);
  } else {
    std::lock_guard lk(mu);
    upgraded.erase(cs);
  }
  delete cs;  // closes the connection if it is still ours
  std::lock_guard lk(mu);
  --live;
  cv.notify_all();
}

void Server::Impl::serveConn(ConnState* cs) {
  bool hijacked = false;
  try {
    if (!serveRequests(cs, hijacked)) return;  // waits for its next request without a fiber
  } catch (const std::exception& e) {
    log::Error("http: serving {}: {}", cs->remote, e.what());
  } catch (...) {
    log::Error("http: serving {} failed", cs->remote);
  }
  // Whatever ended the requests, the connection is closed and its state freed.
  endConn(cs, hijacked);
}

bool Server::Impl::serveRequests(ConnState* csp, bool& hijacked) {
  ConnState& cs = *csp;
  Conn* conn = cs.conn.get();
  detail::ConnReadStream stream(conn);
  beast::flat_buffer& buf = cs.buf;
  const std::string& remote = cs.remote;

  for (;;) {
    if (cs.idle_expired) {
      // A head already in the socket when the wait ran out is read all the same (with the
      // deadline passed, only what is there): the window is the visitor's, not a busy loop's.
      pollfd p{cs.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
      cs.idle_expired = false;
    }
    if (shutting_down && !cs.first) break;
    bool own_idle = !cs.first && opts.idle_timeout.count() > 0;
    if (buf.size() == 0 && !cs.woken) {
      // Wait for the next request's first byte, without this fiber: until the head is due, or
      // under the idle limit when one is set for kept-alive connections.
      auto deadline = own_idle ? Clock::now() + opts.idle_timeout : cs.head_deadline;
      if (buf.capacity() > 4096) buf.shrink_to_fit();  // an idle connection keeps little
      bool ready_now = detail::WatchReadable(cs.fd, deadline, [this, csp](bool ready) {
        csp->woken = true;
        csp->idle_expired = !ready;
        detail::Go([this, csp] { serveConn(csp); });
      });
      if (!ready_now) return false;
      // The edge may be one whose bytes were read already: go on only when something is there.
      pollfd p{cs.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) continue;
    }
    cs.woken = false;
    cs.first = false;
    if (own_idle && opts.read_header_timeout.count() > 0 && buf.size() == 0)
      cs.head_deadline = Clock::now() + opts.read_header_timeout;  // counted from the first byte
    conn->SetDeadline(cs.head_deadline);
    stream.set_idle_limit(std::chrono::milliseconds(0));
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
    parser.body_limit(boost::none);
    parser.eager(false);
    beast::error_code ec;
    std::size_t head_bytes = bhttp::read_header(stream, buf, parser, ec);
    conn->SetDeadline(Clock::time_point::max());
    stream.set_idle_limit(opts.body_idle_timeout);
    if (ec) {
      if (ec == beast::error_code(boost::asio::error::timed_out) && (parser.got_some() || buf.size() > 0)) {
        // The head was still arriving when it was due.
        conn->SetDeadline(Clock::now() + std::chrono::seconds(1));
        writeSimple(*conn, 408, "408 Request Timeout");
      } else if (ec == bhttp::error::header_limit) {
        // The head passed max_header_bytes, or one field passed kMaxFieldBytes.
        writeSimple(*conn, 431, "431 Request Header Fields Too Large");
      } else if (ec != beast::error_code(boost::asio::error::eof) && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message && !stream.last_error()) {
        writeSimple(*conn, 400, "400 Bad Request");
      }
      break;
    }
    auto& msg = parser.get();

    Request req;
    req.method = std::string(msg.method_string());
    req.request_uri = std::string(msg.target());
    req.proto_major = msg.version() / 10;
    req.proto_minor = msg.version() % 10;
    req.remote_addr = remote;
    int hosts = 0;
    for (const auto& f : msg) {
      std::string name = CanonicalHeaderKey(std::string_view(f.name_string().data(), f.name_string().size()));
      std::string_view value(f.value().data(), f.value().size());
      if (name == "Host") {
        if (++hosts == 1) req.host.assign(value);
        continue;
      }
      req.header.AddCanonical(std::move(name), std::string(value));
    }
    if (hosts > 1) {
      // Two hosts: a front end and we could each act on a different one.
      writeSimple(*conn, 400, "400 Bad Request: too many Host headers");
      break;
    }
    auto target = ParseRequestTarget(req.request_uri, req.method);
    if (!target) {
      writeSimple(*conn, 400, "400 Bad Request");
      break;
    }
    req.url = std::move(*target);
    if (holdsNul(req.url.path) || destinationHoldsNul(req.header)) {
      // File layers end names at a NUL: "a.txt%00.png" would reach "a.txt".
      writeSimple(*conn, 400, "400 Bad Request: NUL in path");
      break;
    }
    if (req.host.empty()) req.host = req.url.host;
    if (req.proto_major == 1 && req.proto_minor == 1 && req.host.empty() && !msg.count(bhttp::field::host)) {
      writeSimple(*conn, 400, "400 Bad Request: missing required Host header");
      break;
    }
    if (msg.count(bhttp::field::transfer_encoding) && !onlyChunked(req.header)) {
      // A body framed by a coding we cannot undo would leave its bytes to be read as the next
      // request, and one whose codings we dropped would reach the handler mislabelled: refuse
      // and close.
      writeSimple(*conn, 501, "501 Not Implemented: unsupported transfer encoding");
      break;
    }
    if (parser.chunked())
      req.content_length = -1;
    else
      req.content_length = static_cast<int64_t>(parser.content_length().value_or(0));
    req.close = !parser.keep_alive();
    bool expect = HeaderValuesContainToken(req.header, "Expect", "100-continue") && req.proto_minor >= 1 &&
                  !parser.is_done();
    ServerWriter w(*this, cs, req, buf);
    // The trailer section counts against the header limit, with the head.
    std::size_t trailer_budget = opts.max_header_bytes > head_bytes ? opts.max_header_bytes - head_bytes : 0;
    ServerBody body(parser, stream, buf, expect, trailer_budget, w);
    req.body = std::make_shared<BodyRef>(&body);

    std::stop_source stop;
    {
      std::lock_guard lk(cs.m);
      cs.active = true;
      cs.stop = stop;
      if (cs.gone) stop.request_stop();  // the client left before we got to its request
    }
    if (closed) stop.request_stop();
    req.SetDone(stop.get_token());

    try {
      handler(w, req);
    } catch (const std::exception& e) {
      log::Error("http: panic serving {}: {}", remote, e.what());
      w.refuse(500);  // never a success the handler did not write
    } catch (...) {
      log::Error("http: panic serving {}", remote);
      w.refuse(500);
    }
    if (w.hijacked()) {
      // The connection belongs to the handler now; conns no longer lists us.
      hijacked = true;
      break;
    }
    bool reuse = w.finish();
    {
      std::lock_guard lk(cs.m);
      cs.active = false;
      cs.stop = std::stop_source(std::nostopstate);
    }
    if (shutting_down) cv.notify_all();
    if (!reuse || req.close || !body.drain()) {
      if (w.answered() && body.unread()) lingerClose(*conn);
      break;
    }
    if (opts.read_header_timeout.count() > 0) cs.head_deadline = Clock::now() + opts.read_header_timeout;
  }
  return true;
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = opts;
}

Server::~Server() {
  Close();
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->live == 0; });
  lk.unlock();
  if (impl_->serve_thread.joinable()) impl_->serve_thread.join();
  impl_->rt.reset();
  impl_->gone.stop();
}

Status Server::Listen(std::string_view addr) {
  if (addr.starts_with("unix:")) {
    std::string path(addr.substr(5));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
      ::close(fd);
      return Failf("listen unix {}: path too long", path);
    }
    std::memcpy(sa.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1024) != 0) {
      int e = errno;
      ::close(fd);
      return Fail(Error::from(std::error_code(e, std::system_category()),
                              fmt::format("listen unix {}: {}", path, std::strerror(e))));
    }
    impl_->listen_fd = fd;
    impl_->addr = path;
    impl_->unix_path = path;
    return Ok();
  }
  std::string host, port;
  SplitHostPort(addr, host, port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return Failf("listen tcp {}: invalid address", addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
    if (host.empty() || host == "0.0.0.0") {
      a->sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (host == "localhost") {
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
      return Failf("listen tcp {}: invalid address", addr);
    }
    len = sizeof *a;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::from(std::error_code(e, std::system_category()),
                            fmt::format("listen tcp {}: bind: {}", addr, std::strerror(e))));
  }
  impl_->listen_fd = fd;
  // Learn the chosen port.
  auto probe = NewSocketConn(::dup(fd));
  impl_->addr = probe->LocalAddr();
  return Ok();
}

std::string Server::Addr() const { return impl_->addr; }

Status Server::Serve() {
  auto impl = impl_;
  if (impl->listen_fd < 0) return Fail("http: Serve called before Listen");
  {
    std::lock_guard lk(impl->mu);
    if (!impl->rt) impl->rt = std::make_unique<detail::Runtime>(impl->opts.io_threads);
  }
  for (;;) {
    int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (impl->shutting_down || impl->closed) return Fail(MakeError(ErrorKind::ServerClosed, "http: Server closed"));
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: the visitors stay in the backlog until a retry can take
        // them. Retrying at once would spin a core; one of our connections ending wakes the wait.
        std::unique_lock lk(impl->mu);
        const std::size_t live = impl->live;
        impl->cv.wait_for(lk, kAcceptRetryWait,
                          [&] { return impl->live < live || impl->shutting_down || impl->closed; });
        continue;
      }
      if (e == EBADF || e == EINVAL || e == ENOTSOCK || e == EOPNOTSUPP || e == EFAULT)
        return Fail(Error::from(std::error_code(e, std::system_category()), "http: accept failed"));
      continue;  // EINTR, or a network error of the connection being accepted: take the next one
    }
    if (impl->unix_path.empty()) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    impl->startConn(NewSocketConn(fd));
  }
}

void Server::Start() {
  {
    // The I/O threads exist and wait before Start returns.
    std::lock_guard lk(impl_->mu);
    if (!impl_->rt) impl_->rt = std::make_unique<detail::Runtime>(impl_->opts.io_threads);
  }
  impl_->serve_thread = std::thread([this] { (void)Serve(); });
}

Status Server::Shutdown(std::chrono::milliseconds grace) {
  auto& impl = *impl_;
  impl.shutting_down = true;
  if (impl.listen_fd >= 0) ::shutdown(impl.listen_fd, SHUT_RDWR);
  auto deadline = Clock::now() + grace;
  std::unique_lock lk(impl.mu);
  for (;;) {
    impl.closeIdleLocked();
    if (impl.conns.empty()) break;
    if (Clock::now() >= deadline) {
      lk.unlock();
      Close();
      return Fail("context deadline exceeded");
    }
    impl.cv.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
  }
  lk.unlock();
  Close();
  // Upgraded connections were told to end just now; their handlers finish within the grace.
  lk.lock();
  if (!impl.cv.wait_until(lk, deadline, [&] { return impl.upgraded.empty(); }))
    return Fail("context deadline exceeded");
  return Ok();
}

void Server::Close() {
  auto& impl = *impl_;
  bool was = impl.closed.exchange(true);
  impl.shutting_down = true;
  if (!was && impl.listen_fd >= 0) {
    ::shutdown(impl.listen_fd, SHUT_RDWR);
  }
  impl.closeAll();
  if (impl.serve_thread.joinable() && impl.serve_thread.get_id() != std::this_thread::get_id()) impl.serve_thread.join();
  if (!was && impl.listen_fd >= 0) {
    ::close(impl.listen_fd);
    impl.listen_fd = -1;
    if (!impl.unix_path.empty()) ::unlink(impl.unix_path.c_str());
  }
}

}  // namespace kivo::http
