// Beast's parser trips a false -Wmaybe-uninitialized on boost::optional when inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "lib/http/client.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "lib/http/beast_stream.hpp"
#include "lib/http/fiber.hpp"
#include "lib/http/wire.hpp"

namespace kivo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using ResParser = detail::BoundedParser<false, bhttp::buffer_body>;

// The most an upstream's answer head may take; its trailer section, after a chunked body, counts
// against the same limit. Past it the exchange fails rather than buffer without end.
constexpr std::size_t kMaxResponseHeadBytes = 1 << 20;
using StopCallback = std::stop_callback<std::function<void()>>;

namespace {

// A request waiting for a connection that another request is about to hand back. Whoever serves
// it (a request handing its connection back, or the dial started for it) does so once, under mu.
struct ConnWait {
  std::mutex mu;
  enum { Waiting, Served, Gone } state = Waiting;
  std::unique_ptr<Conn> conn;
  std::optional<Error> err;  // the dial's failure, when that came first
  bool dialled = false;      // `conn` is new rather than handed back
  int efd = -1;              // signalled when served (or canceled)

  ConnWait() : efd(takeFd()) {}
  ~ConnWait() {
    if (efd < 0) return;
    detail::ForgetFd(efd);
    ::close(efd);
  }
  // Called by the waiter once it is served or gone: nothing signals the descriptor any more, and
  // it goes back to this thread's spares, emptied.
  void releaseFd() {
    std::lock_guard lk(mu);
    if (efd < 0) return;
    uint64_t n;
    (void)!::read(efd, &n, sizeof n);
    auto& s = spares();
    if (s.size() < kSpareFds) {
      s.push_back(efd);
    } else {
      detail::ForgetFd(efd);
      ::close(efd);
    }
    efd = -1;
  }
  void signal() const {
    uint64_t one = 1;
    (void)!::write(efd, &one, sizeof one);
  }
  // Descriptors are kept per thread for the next wait: waits come often under load, and an I/O
  // loop that waited on one already has it in its poll set.
  static constexpr std::size_t kSpareFds = 64;
  static std::vector<int>& spares() {
    thread_local std::vector<int> s;
    return s;
  }
  static int takeFd() {
    auto& s = spares();
    if (s.empty()) return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int fd = s.back();
    s.pop_back();
    return fd;
  }

  // Hands `c` (or the dial's error) over; false when the waiter is served already or gone.
  bool serve(std::unique_ptr<Conn>& c, bool from_dial = false, std::optional<Error> e = std::nullopt) {
    std::lock_guard lk(mu);
    if (state != Waiting) return false;
    state = Served;
    conn = std::move(c);
    dialled = from_dial;
    err = std::move(e);
    signal();
    return true;
  }
};

}  // namespace

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  TransportOptions opts;
  // What the pool knows of one upstream besides its idle connections: how many requests wait for
  // their answer's head on a connection of it, and the requests waiting for one to come back.
  struct Host : std::enable_shared_from_this<Host> {
    std::string key;
    std::atomic<int> open{0};  // connections dialled to it that still exist
    std::atomic<int> in_flight{0};
    std::atomic<int> waiting{0};
    std::mutex mu;
    std::deque<std::shared_ptr<ConnWait>> waiters;
  };
  // Hosts are looked up on every request without a lock: readers scan an immutable list that is
  // replaced (and the old one kept) when a host is added. Past kMaxHosts a host gets no entry and
  // its requests never wait for a returned connection.
  static constexpr std::size_t kMaxHosts = 64;
  std::atomic<const std::vector<Host*>*> hosts_view{nullptr};
  std::mutex hosts_mu;
  std::vector<std::shared_ptr<Host>> hosts_owned;
  std::vector<std::unique_ptr<const std::vector<Host*>>> hosts_views;

  Host* host(std::string_view key) {
    if (const auto* v = hosts_view.load(std::memory_order_acquire))
      for (Host* h : *v)
        if (h->key == key) return h;
    std::lock_guard lk(hosts_mu);
    const auto* v = hosts_view.load(std::memory_order_acquire);
    if (v)
      for (Host* h : *v)
        if (h->key == key) return h;
    if (hosts_owned.size() >= kMaxHosts) return nullptr;
    hosts_owned.push_back(std::make_shared<Host>());
    hosts_owned.back()->key = std::string(key);
    auto next = std::make_unique<std::vector<Host*>>(v ? *v : std::vector<Host*>{});
    next->push_back(hosts_owned.back().get());
    hosts_view.store(next.get(), std::memory_order_release);
    hosts_views.push_back(std::move(next));
    return hosts_owned.back().get();
  }

  // Takes a waiter that was served by its dial, or gave up, out of the queue.
  static void unqueue(Host* h, const std::shared_ptr<ConnWait>& w) {
    std::lock_guard lk(h->mu);
    auto it = std::find(h->waiters.begin(), h->waiters.end(), w);
    if (it == h->waiters.end()) return;
    h->waiters.erase(it);
    h->waiting.fetch_sub(1, std::memory_order_release);
  }

  // Gives a connection being handed back to the oldest request waiting for one; false (and `c`
  // untouched) when none waits.
  bool handOff(Host* h, std::unique_ptr<Conn>& c) {
    if (!h || h->waiting.load(std::memory_order_acquire) == 0) return false;
    for (;;) {
      std::shared_ptr<ConnWait> w;
      {
        std::lock_guard lk(h->mu);
        if (h->waiters.empty()) return false;
        w = std::move(h->waiters.front());
        h->waiters.pop_front();
        h->waiting.fetch_sub(1, std::memory_order_release);
      }
      if (w->serve(c)) return true;
    }
  }
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };
  // The idle pool is split into shards, each with its own lock, and every thread prefers its own
  // shard: under load many threads take and return connections at once, and one lock for all of
  // them would be the bottleneck. The limits are divided among the shards, so they hold overall.
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::deque<Idle>> idle;
    std::size_t total = 0;
  };
  static constexpr std::size_t kMaxShards = 16;
  std::size_t nshards = 1;
  std::size_t per_host = 0;  // per shard
  std::size_t per_total = 0; // per shard
  std::unique_ptr<Shard[]> shards;

  void init() {
    // One shard per I/O thread at most: more would split the limits finer than the threads use
    // them, and a thread whose shard ran dry takes (and moves) another thread's connections.
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    nshards = std::clamp<std::size_t>(std::min({opts.max_idle_conns_per_host, opts.max_idle_conns, cores}), 1, kMaxShards);
    per_host = opts.max_idle_conns_per_host / nshards;
    per_total = opts.max_idle_conns / nshards;
    shards = std::make_unique<Shard[]>(nshards);
  }
  std::size_t myShard() const {
    static std::atomic<std::size_t> next{0};
    thread_local std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine % nshards;
  }

  std::unique_ptr<Conn> takeFrom(Shard& sh, const std::string& key) {
    std::unique_lock lk(sh.mu);
    auto it = sh.idle.find(key);
    if (it == sh.idle.end()) return nullptr;
    auto& q = it->second;
    auto now = Clock::now();
    while (!q.empty()) {
      Idle i = std::move(q.back());
      q.pop_back();
      --sh.total;
      if (now - i.since > opts.idle_conn_timeout) continue;
      // A connection idle for a while may have been closed by the peer: a readable idle
      // connection is not reusable. Fresh ones skip the check (a request without a body is
      // retried on a new connection if the race is lost).
      if (now - i.since > std::chrono::seconds(1)) {
        pollfd p{i.conn->Fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) continue;
      }
      return std::move(i.conn);
    }
    return nullptr;
  }

  std::unique_ptr<Conn> take(const std::string& key) {
    std::size_t first = myShard();
    for (std::size_t k = 0; k < nshards; ++k)
      if (auto c = takeFrom(shards[(first + k) % nshards], key)) return c;
    return nullptr;
  }

  // Keeps a connection for reuse: in this thread's shard when it has room, else in any shard that
  // has, so a thread handing back more connections than its share does not close them while other
  // shards sit empty (the limits still hold overall). Only when every shard is full for this host
  // is the connection dropped; a shard full of other hosts' connections gives up its oldest.
  void put(const std::string& key, Host* h, std::unique_ptr<Conn> c) {
    if (opts.disable_keep_alives || per_host == 0 || per_total == 0) return;
    c->SetDeadline(Clock::time_point::max());
    if (handOff(h, c)) return;
    const std::size_t first = myShard();
    for (std::size_t k = 0; k < nshards; ++k) {
      Shard& sh = shards[(first + k) % nshards];
      std::lock_guard lk(sh.mu);
      auto& q = sh.idle[key];
      if (q.size() >= per_host || sh.total >= per_total) continue;
      q.push_back(Idle{std::move(c), Clock::now()});
      ++sh.total;
      return;
    }
    Shard& sh = shards[first];
    std::lock_guard lk(sh.mu);
    auto& q = sh.idle[key];
    if (q.size() >= per_host) return;
    // Drop the oldest connection of any host to make room.
    std::deque<Idle>* oldest = nullptr;
    for (auto& [k, dq] : sh.idle)
      if (!dq.empty() && (!oldest || dq.front().since < oldest->front().since)) oldest = &dq;
    if (!oldest) return;
    oldest->pop_front();
    --sh.total;
    q.push_back(Idle{std::move(c), Clock::now()});
    ++sh.total;
  }

  void clear() {
    for (std::size_t i = 0; i < nshards; ++i) {
      std::lock_guard lk(shards[i].mu);
      shards[i].idle.clear();
      shards[i].total = 0;
    }
  }

  // A dialled connection, counted among its host's open ones while it exists.
  class CountedConn final : public Conn {
   public:
    CountedConn(std::unique_ptr<Conn> c, std::shared_ptr<Host> h) : c_(std::move(c)), h_(std::move(h)) {
      h_->open.fetch_add(1, std::memory_order_relaxed);
    }
    ~CountedConn() override { h_->open.fetch_sub(1, std::memory_order_relaxed); }
    Result<std::size_t> Read(std::span<char> buf) override { return c_->Read(buf); }
    Status Write(std::string_view data) override { return c_->Write(data); }
    void CloseWrite() override { c_->CloseWrite(); }
    void Close() override { c_->Close(); }
    void Interrupt() override { c_->Interrupt(); }
    void SetDeadline(Clock::time_point t) override { c_->SetDeadline(t); }
    int Fd() const override { return c_->Fd(); }
    std::string RemoteAddr() const override { return c_->RemoteAddr(); }
    std::string LocalAddr() const override { return c_->LocalAddr(); }
    bool IsTLS() const override { return c_->IsTLS(); }

   private:
    std::unique_ptr<Conn> c_;
    std::shared_ptr<Host> h_;  // the transport may go first
  };

  Result<std::unique_ptr<Conn>> dial(const Request& req, Host* h, const std::string& host_port, bool tls) {
    auto c = dialRaw(req, host_port, tls);
    if (!c || !h) return c;
    return std::unique_ptr<Conn>(std::make_unique<CountedConn>(std::move(*c), h->shared_from_this()));
  }

  Result<std::unique_ptr<Conn>> dialRaw(const Request& req, const std::string& host_port, bool tls) {
    Result<std::unique_ptr<Conn>> raw = Fail("no dialer");
    if (opts.dial) {
      raw = opts.dial(host_port, req.cancel);
    } else if (!opts.unix_socket.empty()) {
      raw = DialUnix(opts.unix_socket, req.cancel);
    } else {
      auto timeout = opts.dial_timeout;
      if (req.deadline != Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline - Clock::now());
        if (left.count() <= 0) return Fail(MakeError(ErrorKind::Timeout, "i/o timeout"));
        if (timeout.count() == 0 || left < timeout) timeout = left;
      }
      raw = DialTCP(host_port, timeout, req.cancel);
    }
    if (!raw || !tls) return raw;
    std::string host, port;
    SplitHostPort(host_port, host, port);
    auto deadline = opts.tls_handshake_timeout.count() ? Clock::now() + opts.tls_handshake_timeout : Clock::time_point::max();
    deadline = std::min(deadline, req.deadline);
    return ClientTLS(std::move(*raw), opts.tls, host, deadline);
  }

  // How long a request that finds no idle connection waits for one being handed back before it
  // dials, when enough requests are waiting for their answers that one is about to come back.
  static constexpr auto kReturnGrace = std::chrono::milliseconds(2);

  // A connection for a request that found none idle. Once the host has as many connections open
  // as the pool may keep idle, another one is likely to be closed again when the load dips; and
  // while many requests wait for their answers, one of those connections is about to come back.
  // Then the request waits for a returned one first, then dials while still waiting, and takes
  // whichever comes first; a dialled connection that comes second joins the pool.
  Result<std::unique_ptr<Conn>> connect(const Request& req, const std::string& key, Host* h,
                                        const std::string& host_port, bool tls, bool& reused) {
    reused = false;
    const std::size_t limit = opts.max_idle_conns_per_host;
    if (!h || per_host == 0 || opts.disable_keep_alives ||
        static_cast<std::size_t>(h->open.load(std::memory_order_relaxed)) < limit ||
        static_cast<std::size_t>(h->in_flight.load(std::memory_order_relaxed)) * 2 < limit)
      return dial(req, h, host_port, tls);
    auto w = std::make_shared<ConnWait>();
    if (w->efd < 0) return dial(req, h, host_port, tls);
    {
      std::lock_guard lk(h->mu);
      h->waiters.push_back(w);
      h->waiting.fetch_add(1, std::memory_order_release);
    }
    // A connection handed back between the pool's miss and the queueing went to the pool.
    if (auto c = take(key)) {
      std::unique_lock lk(w->mu);
      if (w->state == ConnWait::Waiting) {
        w->state = ConnWait::Gone;
        lk.unlock();
        unqueue(h, w);
        w->releaseFd();
        reused = true;
        return c;
      }
      lk.unlock();
      put(key, h, std::move(c));  // served meanwhile: the spare goes back
    }
    auto served = [&] {
      std::lock_guard lk(w->mu);
      return w->state == ConnWait::Served;
    };
    {
      StopCallback on_cancel(req.cancel, std::function<void()>([w] { w->signal(); }));
      const auto grace_end = std::min(req.deadline, Clock::now() + kReturnGrace);
      while (!served() && !req.cancel.stop_requested() && Clock::now() < grace_end)
        (void)detail::WaitFd(w->efd, POLLIN, grace_end);
      if (!served() && !req.cancel.stop_requested()) {
        detail::Go([self = shared_from_this(), w, req_copy = dialRequest(req), key, h, host_port, tls] {
          // The waiter hears of every outcome, a failure that throws included: it may wait without a
          // deadline.
          Result<std::unique_ptr<Conn>> d = Fail("http: dial failed");
          try {
            d = self->dial(req_copy, h, host_port, tls);
          } catch (const std::exception& e) {
            d = Fail(Error(fmt::format("http: dial failed: {}", e.what())));
          }
          if (!d) {
            std::unique_ptr<Conn> none;
            w->serve(none, true, d.error());
            return;
          }
          if (!w->serve(*d, true)) self->put(key, h, std::move(*d));
        });
        while (!served() && !req.cancel.stop_requested() && Clock::now() < req.deadline)
          (void)detail::WaitFd(w->efd, POLLIN, req.deadline);
      }
    }
    std::unique_lock lk(w->mu);
    const bool ok = w->state == ConnWait::Served;
    if (!ok) w->state = ConnWait::Gone;
    std::unique_ptr<Conn> conn = std::move(w->conn);
    std::optional<Error> err = std::move(w->err);
    reused = !w->dialled;
    lk.unlock();
    unqueue(h, w);
    w->releaseFd();
    if (!ok) {
      if (req.cancel.stop_requested()) return Fail(MakeError(ErrorKind::Canceled, "context canceled"));
      return Fail(MakeError(ErrorKind::Timeout, "i/o timeout"));
    }
    if (!conn) return Fail(*err);
    return conn;
  }

  // What a dial needs of the request, for a dial that may outlive it.
  static Request dialRequest(const Request& req) {
    Request r;
    r.cancel = req.cancel;
    r.deadline = req.deadline;
    return r;
  }
};

namespace {

// Streams the response body from the connection; returns the connection to the pool at the end.
class ClientBody final : public Body {
 public:
  ClientBody(std::weak_ptr<Transport::Impl> pool, std::string key, Transport::Impl::Host* host, std::unique_ptr<Conn> conn,
             std::unique_ptr<ResParser> parser, beast::flat_buffer buf, std::unique_ptr<StopCallback> cb,
             bool reusable, std::size_t trailer_budget)
      : pool_(std::move(pool)),
        key_(std::move(key)),
        host_(host),
        conn_(std::move(conn)),
        stream_(conn_.get()),
        parser_(std::move(parser)),
        buf_(std::move(buf)),
        cb_(std::move(cb)),
        reusable_(reusable),
        trailer_budget_(trailer_budget) {
    if (parser_->is_done()) release();
  }
  ~ClientBody() override { Close(); }

  Result<std::size_t> Read(std::span<char> out) override {
    if (done_) return std::size_t{0};
    if (!conn_) return Fail(Error("http: read on closed response body"));
    for (;;) {
      if (parser_->is_done()) {
        release();
        return std::size_t{0};
      }
      parser_->get().body().data = out.data();
      parser_->get().body().size = out.size();
      beast::error_code ec;
      detail::ReadSomeBounded(stream_, buf_, *parser_, trailer_budget_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t n = out.size() - parser_->get().body().size;
      if (ec == bhttp::error::end_of_stream || (ec == beast::error_code(boost::asio::error::eof) && parser_->is_done())) {
        // Close-delimited body ended.
        reusable_ = false;
        if (n > 0) return n;
        release();
        return std::size_t{0};
      }
      if (ec) {
        Error e = stream_.last_error() ? *stream_.last_error()
                  : (ec == bhttp::error::partial_message || ec == beast::error_code(boost::asio::error::eof))
                      ? MakeError(ErrorKind::Closed, "unexpected EOF")
                      : Error(ec.message());
        Close();
        return Fail(e);
      }
      if (n > 0) {
        if (parser_->is_done()) release();
        return n;
      }
    }
  }

  void Close() override {
    cb_.reset();
    if (conn_) conn_.reset();
    done_ = true;
  }

 private:
  void release() {
    done_ = true;
    cb_.reset();
    if (!conn_) return;
    if (reusable_ && buf_.size() == 0) {
      if (auto p = pool_.lock()) p->put(host_ ? host_->key : key_, host_, std::move(conn_));
    }
    conn_.reset();
  }

  std::weak_ptr<Transport::Impl> pool_;
  std::string key_;              // the pool key when the host has no entry
  Transport::Impl::Host* host_;  // lives as long as the pool
  std::unique_ptr<Conn> conn_;
  detail::ConnReadStream stream_;
  std::unique_ptr<ResParser> parser_;
  beast::flat_buffer buf_;
  std::unique_ptr<StopCallback> cb_;
  bool reusable_;
  std::size_t trailer_budget_;
  bool done_ = false;
};

class EmptyBody final : public Body {
 public:
  Result<std::size_t> Read(std::span<char>) override { return std::size_t{0}; }
};

bool bodyless(const Request& req) { return !req.body || req.content_length == 0; }

Error ioError(const detail::ConnReadStream& s, const beast::error_code& ec, std::string_view what) {
  if (s.last_error()) return *s.last_error();
  if (ec == beast::error_code(boost::asio::error::eof) || ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message)
    return MakeError(ErrorKind::Closed, "EOF");
  return Error(fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

Transport::Transport(TransportOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->init();
}
Transport::~Transport() = default;
const TransportOptions& Transport::Options() const { return impl_->opts; }

void Transport::CloseIdleConnections() { impl_->clear(); }

Result<std::unique_ptr<Response>> Transport::RoundTrip(Request& req) {
  auto& impl = *impl_;
  const URL& u = req.url;
  bool tls = u.scheme == "https" || u.scheme == "wss";
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss")
    return Failf("unsupported protocol scheme \"{}\"", u.scheme);
  if (u.host.empty()) return Fail("http: no Host in request URL");
  if (!detail::ValidMethod(req.method)) return Failf("net/http: invalid method \"{}\"", req.method);
  std::string host_port = u.host;
  if (u.Port().empty()) host_port = (u.host.find(':') != std::string::npos && u.host[0] != '[' ? "[" + u.host + "]" : u.host) + (tls ? ":443" : ":80");
  // The pool key names the host's entry, which keeps a copy: a known host costs no new string.
  // The scratch text is this thread's, used before anything here can wait.
  thread_local std::string scratch;
  scratch.clear();
  scratch.append(tls ? "s|" : "p|").append(host_port).append("|").append(impl.opts.unix_socket);
  Transport::Impl::Host* host = impl.host(scratch);
  const std::string own_key = host ? std::string() : scratch;
  const std::string& key = host ? host->key : own_key;

  // Request head.
  std::string head;
  head.reserve(512);
  head += req.method;
  head += ' ';
  head += req.method == "CONNECT" ? u.host : u.RequestURI();
  head += " HTTP/1.1\r\n";
  detail::AppendField(head, "Host", req.host.empty() ? u.host : req.host);
  bool has_body = !bodyless(req);
  bool chunked = has_body && req.content_length < 0;
  for (const auto& [name, v] : req.header) {
    const std::string_view k = name;
    if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding") continue;
    if (k == "Connection" && impl.opts.disable_keep_alives) continue;
    detail::AppendField(head, k, v);
  }
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (has_body) {
    head.append("Content-Length: ").append(std::to_string(req.content_length)).append("\r\n");
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += "Content-Length: 0\r\n";
  }
  if (req.close || impl.opts.disable_keep_alives) head += "Connection: close\r\n";
  head += "\r\n";
  bool expect = has_body && HeaderValuesContainToken(req.header, "Expect", "100-continue");

  // Counts this request among those waiting for their answer's head until it has it.
  struct InFlight {
    Transport::Impl::Host* h = nullptr;
    void start(Transport::Impl::Host* host) {
      if (!h && host) (h = host)->in_flight.fetch_add(1, std::memory_order_relaxed);
    }
    ~InFlight() {
      if (h) h->in_flight.fetch_sub(1, std::memory_order_relaxed);
    }
  } in_flight;
  for (int attempt = 0;; ++attempt) {
    if (req.cancel.stop_requested()) return Fail(MakeError(ErrorKind::Canceled, "context canceled"));
    std::unique_ptr<Conn> conn = attempt == 0 ? impl.take(key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto d = attempt == 0 ? impl.connect(req, key, host, host_port, tls, reused) : impl.dial(req, host, host_port, tls);
      if (!d) {
        if (req.cancel.stop_requested()) return Fail(MakeError(ErrorKind::Canceled, "context canceled"));
        return Fail(d.error());
      }
      conn = std::move(*d);
    }
    in_flight.start(host);
    Conn* c = conn.get();
    c->SetDeadline(req.deadline);
    auto cb = std::make_unique<StopCallback>(req.cancel, std::function<void()>([c] { c->Interrupt(); }));
    auto canceled = [&]() -> std::optional<Error> {
      if (req.cancel.stop_requested()) return MakeError(ErrorKind::Canceled, "context canceled");
      return std::nullopt;
    };

    detail::ConnReadStream stream(c);
    beast::flat_buffer buf;
    std::unique_ptr<ResParser> parser;
    auto newParser = [&] {
      parser = std::make_unique<ResParser>();
      parser->header_limit(kMaxResponseHeadBytes);
      parser->body_limit(boost::none);
      parser->eager(false);
      if (req.method == "HEAD") parser->skip(true);
    };
    newParser();

    bool send_body = has_body;
    bool close_after = false;
    bool got_head = false;
    std::size_t head_bytes = 0;
    auto write_st = c->Write(head);
    if (!write_st) {
      if (auto e = canceled()) return Fail(*e);
      if (reused && attempt == 0 && bodyless(req)) continue;  // stale pooled connection
      return Fail(write_st.error());
    }
    if (expect) {
      // Wait briefly for a go-ahead before sending the body.
      auto ready = detail::WaitFd(c->Fd(), POLLIN, std::min(req.deadline, Clock::now() + impl.opts.expect_continue_timeout));
      if (ready) {
        beast::error_code ec;
        head_bytes = bhttp::read_header(stream, buf, *parser, ec);
        if (ec) {
          if (auto e = canceled()) return Fail(*e);
          return Fail(ioError(stream, ec, "reading response"));
        }
        if (parser->get().result_int() == 100) {
          newParser();
        } else {
          got_head = true;
          send_body = false;
          close_after = true;
        }
      }
    }
    if (send_body) {
      std::string chunk;
      std::vector<char> tmp(32 * 1024);
      bool body_failed = false;
      int64_t sent = 0;
      for (;;) {
        auto n = req.body->Read(tmp);
        if (!n) return Fail(n.error().wrap("http: reading request body"));
        if (*n == 0) break;
        sent += static_cast<int64_t>(*n);
        Status st;
        if (chunked) {
          chunk = fmt::format("{:x}\r\n", *n);
          chunk.append(tmp.data(), *n);
          chunk += "\r\n";
          st = c->Write(chunk);
        } else {
          st = c->Write(std::string_view(tmp.data(), *n));
        }
        if (!st) {
          body_failed = true;  // the server may have answered early; try to read that answer
          break;
        }
      }
      if (!body_failed && chunked && !c->Write("0\r\n\r\n")) body_failed = true;
      if (!chunked && !body_failed && sent != req.content_length)
        return Fail(Error(fmt::format("http: ContentLength={} with Body length {}", req.content_length, sent)));
      if (body_failed) close_after = true;
    }

    // Response head, skipping interim answers.
    Clock::time_point head_deadline = req.deadline;
    if (impl.opts.response_header_timeout.count() > 0) {
      head_deadline = std::min(req.deadline, Clock::now() + impl.opts.response_header_timeout);
      c->SetDeadline(head_deadline);
    }
    // On a fiber the answer to what was just sent cannot be there yet: wait for it first rather
    // than spend a read finding the socket empty. Its arrival is a new edge, so this cannot miss
    // it; a cancel shuts the socket, which ends the wait too.
    if (!got_head && detail::OnFiber() && c->Fd() >= 0) (void)detail::WaitFd(c->Fd(), POLLIN, head_deadline);
    for (;;) {
      if (!got_head) {
        beast::error_code ec;
        head_bytes = bhttp::read_header(stream, buf, *parser, ec);
        if (ec) {
          if (auto e = canceled()) return Fail(*e);
          Error err = ioError(stream, ec, "reading response");
          if (reused && attempt == 0 && bodyless(req) && IsKind(err, ErrorKind::Closed) && buf.size() == 0) break;
          return Fail(err);
        }
      }
      got_head = true;
      int status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        if (req.on_informational) {
          Header h;
          for (const auto& f : parser->get())
            h.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                  std::string_view(f.value().data(), f.value().size()));
          req.on_informational(status, h);
        }
        newParser();
        got_head = false;
        continue;
      }
      break;
    }
    if (!got_head) continue;  // retry on a fresh connection
    c->SetDeadline(req.deadline);

    auto& msg = parser->get();
    auto resp = std::make_unique<Response>();
    resp->status = msg.result_int();
    resp->status_text = std::string(msg.reason());
    resp->proto_major = msg.version() / 10;
    resp->proto_minor = msg.version() % 10;
    for (const auto& f : msg)
      resp->header.AddCanonical(CanonicalHeaderKey(std::string_view(f.name_string().data(), f.name_string().size())),
                                std::string(f.value().data(), f.value().size()));
    bool no_body = req.method == "HEAD" || resp->status == 204 || resp->status == 304 || resp->status == 101;
    if (no_body) {
      resp->content_length = req.method == "HEAD" && parser->content_length() ? static_cast<int64_t>(*parser->content_length()) : (resp->status == 101 ? -1 : 0);
      if (resp->status != 101 && req.method != "HEAD") resp->content_length = 0;
    } else if (parser->chunked()) {
      resp->content_length = -1;
    } else if (parser->content_length()) {
      resp->content_length = static_cast<int64_t>(*parser->content_length());
    } else {
      resp->content_length = -1;
    }
    resp->close = !parser->keep_alive() || close_after || req.close;

    if (resp->status == 101) {
      cb.reset();
      c->SetDeadline(Clock::time_point::max());
      auto up = std::make_unique<Hijacked>();
      auto data = buf.data();
      up->buffered.assign(static_cast<const char*>(data.data()), data.size());
      up->conn = std::move(conn);
      resp->upgraded = std::move(up);
      resp->body = std::make_shared<EmptyBody>();
      return resp;
    }
    if (req.method == "HEAD") {
      cb.reset();
      if (!resp->close && buf.size() == 0) impl.put(key, host, std::move(conn));
      resp->body = std::make_shared<EmptyBody>();
      return resp;
    }
    resp->body = std::make_shared<ClientBody>(impl_, own_key, host, std::move(conn), std::move(parser), std::move(buf),
                                              std::move(cb), !resp->close,
                                              kMaxResponseHeadBytes - std::min(head_bytes, kMaxResponseHeadBytes));
    return resp;
  }
}

std::shared_ptr<Transport> DefaultTransport() {
  static auto t = std::make_shared<Transport>();
  return t;
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  if (!opts_.transport) opts_.transport = DefaultTransport();
}

Result<std::unique_ptr<Response>> Client::Do(Request& req) {
  Clock::time_point saved = req.deadline;
  if (opts_.timeout.count() > 0) req.deadline = std::min(req.deadline, Clock::now() + opts_.timeout);
  Request* cur = &req;
  std::unique_ptr<Request> owned;
  for (int hops = 0;; ++hops) {
    auto resp = opts_.transport->RoundTrip(*cur);
    if (!resp) {
      req.deadline = saved;
      Error e = resp.error();
      if (IsKind(e, ErrorKind::Timeout) && opts_.timeout.count() > 0)
        e = e.wrap_as(fmt::format("{} \"{}\": {} (Client.Timeout exceeded while awaiting headers)", cur->method,
                                  cur->url.String(), e.text()));
      else
        e = e.wrap_as(fmt::format("{} \"{}\": {}", cur->method == "GET" ? "Get" : cur->method, cur->url.String(), e.text()));
      return Fail(e);
    }
    int s = (*resp)->status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    auto loc = (*resp)->header.Get("Location");
    if (!redirect || loc.empty() || opts_.max_redirects <= 0) {
      req.deadline = saved;
      return resp;
    }
    if (hops + 1 > opts_.max_redirects) {
      req.deadline = saved;
      return Failf("{} \"{}\": stopped after {} redirects", cur->method, std::string(loc), opts_.max_redirects);
    }
    // Resolve the location against the current URL.
    URL next;
    auto parsed = ParseURL(loc);
    if (!parsed) return Fail(parsed.error());
    next = *parsed;
    if (next.scheme.empty()) {
      next.scheme = cur->url.scheme;
      if (next.host.empty()) {
        next.host = cur->url.host;
        if (!next.path.empty() && next.path[0] != '/') {
          auto dir = cur->url.path.substr(0, cur->url.path.rfind('/') + 1);
          next.path = dir + next.path;
          next.raw_path.clear();
        }
      }
    }
    bool keep_method = (s == 307 || s == 308);
    if (keep_method && !bodyless(*cur)) return resp;  // cannot replay a streamed body
    auto nr = std::make_unique<Request>();
    nr->method = keep_method ? cur->method : (cur->method == "HEAD" ? "HEAD" : "GET");
    nr->url = next;
    nr->host = next.host;
    nr->header = cur->header;
    if (next.host != cur->url.host) {
      nr->header.Del("Authorization");
      nr->header.Del("Cookie");
      nr->header.Del("Proxy-Authorization");
      nr->header.Del("Www-Authenticate");
    }
    nr->cancel = req.cancel;
    nr->deadline = req.deadline;
    nr->content_length = 0;
    (*resp)->body->Close();
    owned = std::move(nr);
    cur = owned.get();
  }
}

Result<std::unique_ptr<Response>> Client::Get(std::string_view url) {
  auto r = NewRequest("GET", url);
  if (!r) return Fail(r.error());
  return Do(**r);
}

}  // namespace kivo::http
