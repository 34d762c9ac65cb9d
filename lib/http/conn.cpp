#include "lib/http/conn.hpp"

#include "lib/http/fiber.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace kivo::http {

Error MakeError(ErrorKind kind, std::string text) { return Error::with(std::move(text), kind); }

bool IsKind(const Error& e, ErrorKind kind) {
  for (const Error* p = &e; p != nullptr; p = p->cause()) {
    if (auto* k = p->find<ErrorKind>(); k && *k == kind) return true;
  }
  return false;
}

void SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (!hp.empty() && hp.front() == '[') {
    auto end = hp.find(']');
    if (end == hp.npos) {
      host.assign(hp);
      return;
    }
    host.assign(hp.substr(1, end - 1));
    if (end + 1 < hp.size() && hp[end + 1] == ':') port.assign(hp.substr(end + 2));
    return;
  }
  auto colon = hp.rfind(':');
  if (colon == hp.npos || hp.find(':') != colon) {
    host.assign(hp);
    return;
  }
  host.assign(hp.substr(0, colon));
  port.assign(hp.substr(colon + 1));
}

namespace {

std::string sockaddrText(const sockaddr_storage& ss, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    auto* a = reinterpret_cast<const sockaddr_un*>(&ss);
    if (len > offsetof(sockaddr_un, sun_path) && a->sun_path[0] != 0) return a->sun_path;
    return "@";
  }
  return {};
}


class SocketConn final : public Conn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override {
    if (fd_ < 0) return;
    detail::ForgetFd(fd_);
    ::close(fd_);
  }

  // On an I/O fiber the socket is used without blocking and the fiber waits instead; on a plain
  // thread the calls block as usual (waiting in poll when the descriptor is non-blocking).
  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      if (interrupted_.load(std::memory_order_relaxed)) return Fail(MakeError(ErrorKind::Canceled, "use of closed network connection"));
      bool fiber = detail::OnFiber();
      if (!fiber && deadline_ != Clock::time_point::max()) {
        if (auto st = wait(POLLIN); !st) return Fail(st.error());
      }
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), fiber ? MSG_DONTWAIT : 0);
      if (n >= 0) {
        if (interrupted_.load(std::memory_order_relaxed))
          return Fail(MakeError(ErrorKind::Canceled, "use of closed network connection"));
        return static_cast<std::size_t>(n);
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        if (auto st = wait(POLLIN); !st) return Fail(st.error());
        continue;
      }
      if (interrupted_.load(std::memory_order_relaxed))
        return Fail(MakeError(ErrorKind::Canceled, "use of closed network connection"));
      return Fail(Error::from(std::error_code(e, std::system_category()), fmt::format("read: {}", std::strerror(e))));
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (interrupted_.load(std::memory_order_relaxed)) return Fail(MakeError(ErrorKind::Canceled, "use of closed network connection"));
      bool fiber = detail::OnFiber();
      int flags = MSG_NOSIGNAL | (fiber ? MSG_DONTWAIT : 0);
      if (!fiber && (deadline_ != Clock::time_point::max() || write_idle_.count() > 0)) {
        if (auto st = waitWritable(); !st) return st;
        // Room for some bytes is not room for all: a blocking send of the rest would outlive
        // the deadline.
        flags |= MSG_DONTWAIT;
      }
      ssize_t n = ::send(fd_, data.data(), data.size(), flags);
      if (n < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN) {
          if (auto st = waitWritable(); !st) return st;
          continue;
        }
        if (interrupted_.load(std::memory_order_relaxed))
          return Fail(MakeError(ErrorKind::Canceled, "use of closed network connection"));
        return Fail(Error::from(std::error_code(e, std::system_category()), fmt::format("write: {}", std::strerror(e))));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }
  void Close() override { Interrupt(); }
  void Interrupt() override {
    interrupted_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
  }
  void SetDeadline(Clock::time_point t) override { deadline_ = t; }
  void SetWriteIdleLimit(std::chrono::milliseconds limit) { write_idle_ = limit; }
  int Fd() const override { return fd_; }
  std::string RemoteAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return sockaddrText(ss, len);
  }
  std::string LocalAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return sockaddrText(ss, len);
  }

 private:
  Status wait(short events) { return detail::WaitFd(fd_, events, deadline_); }

  // Waits for room to write. Under an idle limit the peer is judged by what it takes from the
  // socket's queue: one reading slowly frees too little for the kernel to report room, but is
  // still reading.
  Status waitWritable() {
    if (write_idle_.count() <= 0) return wait(POLLOUT);
    int queued = unsent();
    for (auto since = Clock::now();; since = Clock::now()) {
      auto st = detail::WaitFd(fd_, POLLOUT, std::min(deadline_, since + write_idle_));
      if (st || !IsKind(st.error(), ErrorKind::Timeout) || Clock::now() >= deadline_) return st;
      int left = unsent();
      if (left < 0 || left >= queued)
        return Fail(MakeError(ErrorKind::Timeout, fmt::format("write: the peer took no byte for {} ms", write_idle_.count())));
      queued = left;
    }
  }
  // Bytes written and not yet taken by the peer (-1 when the socket cannot say).
  int unsent() const {
    int n = 0;
    return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : -1;
  }

  int fd_;
  std::atomic<bool> interrupted_{false};
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds write_idle_{0};
};

}  // namespace

void detail::SetWriteIdleLimit(Conn& c, std::chrono::milliseconds limit) {
  if (auto* s = dynamic_cast<SocketConn*>(&c)) s->SetWriteIdleLimit(limit);
}

namespace {

// ---- TLS ----

// A new connection to a server this process has already spoken to resumes an earlier session
// instead of running a full handshake: the server sends no certificate chain and the client
// verifies none, which is most of a TLS dial's cost. Sessions are kept per context (roots, client
// certificate, verification), server name and address, so a session is only ever resumed where
// its full handshake verified the same name against the same roots. A TLS 1.3 ticket is used
// once, as the protocol asks (a server hands out new ones with every connection); a TLS 1.2
// session may be resumed again.
class SessionCache {
 public:
  static SessionCache& Get() {
    static auto& cache = *new SessionCache();  // lives as long as the process
    return cache;
  }
  // The SSL ex_data slot that points at the key a connection's new sessions are kept under.
  int Slot() const { return slot_; }

  // A session to resume for `key` (the caller owns one reference), or null.
  SSL_SESSION* Take(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    auto& q = it->second;
    const time_t now = ::time(nullptr);
    while (!q.empty()) {
      SSL_SESSION* s = q.back();
      if (SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) <= now) {
        q.pop_back();
        SSL_SESSION_free(s);
        continue;
      }
      if (SSL_SESSION_get_protocol_version(s) >= TLS1_3_VERSION) {
        q.pop_back();  // the reference goes to the caller
      } else {
        SSL_SESSION_up_ref(s);
      }
      return s;
    }
    sessions_.erase(it);
    return nullptr;
  }

  // Keeps `s` (takes the caller's reference).
  void Put(const std::string& key, SSL_SESSION* s) {
    std::lock_guard lk(mu_);
    if (sessions_.size() >= kMaxKeys && !sessions_.contains(key)) {
      for (auto& [k, q] : sessions_)
        for (SSL_SESSION* old : q) SSL_SESSION_free(old);
      sessions_.clear();
    }
    auto& q = sessions_[key];
    q.push_back(s);
    if (q.size() > kPerKey) {
      SSL_SESSION_free(q.front());
      q.pop_front();
    }
  }

 private:
  SessionCache() : slot_(SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr)) {}

  static constexpr std::size_t kPerKey = 8;     // tickets kept per server
  static constexpr std::size_t kMaxKeys = 256;  // servers; beyond, the cache starts afresh
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<SSL_SESSION*>> sessions_;
  int slot_;
};

// OpenSSL's new-session callback: a copy of the session (or TLS 1.3 ticket) just received goes to
// the cache. Not the session itself: it stays the connection's, and a connection freed without a
// closing handshake (a dropped pooled connection, a body cut short) marks it unresumable.
int onNewSession(SSL* ssl, SSL_SESSION* s) {
  auto& cache = SessionCache::Get();
  auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, cache.Slot()));
  if (!key || !SSL_SESSION_is_resumable(s)) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(s)) cache.Put(*key, copy);
  return 0;  // OpenSSL keeps its own reference
}

SSL_CTX* newContext(bool verify) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  // A record in one read instead of its header and then its body: a request's answer costs one
  // system call less.
  SSL_CTX_set_read_ahead(ctx, 1);
  // Many servers end a close-delimited body without close_notify; treat that as the end.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
  SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, onNewSession);
  return ctx;
}

Status loadPEM(SSL_CTX* ctx, const TLSConfig& cfg) {
  auto bio = [](const std::string& pem) { return BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())); };
  if (!cfg.root_cas_pem.empty()) {
    X509_STORE* store = X509_STORE_new();
    BIO* b = bio(cfg.root_cas_pem);
    int n = 0;
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
      ++n;
    }
    BIO_free(b);
    ERR_clear_error();
    if (n == 0) {
      X509_STORE_free(store);
      return Fail("tls: no certificates in the root CA data");
    }
    SSL_CTX_set_cert_store(ctx, store);
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  if (!cfg.client_cert_pem.empty() || !cfg.client_key_pem.empty()) {
    BIO* b = bio(cfg.client_cert_pem);
    X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    bool ok = cert && SSL_CTX_use_certificate(ctx, cert) == 1;
    X509_free(cert);
    while (ok) {  // the rest of the chain
      X509* extra = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
      if (!extra) break;
      if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) X509_free(extra);
    }
    BIO_free(b);
    ERR_clear_error();
    if (!ok) return Fail("tls: failed to load the client certificate");
    BIO* kb = bio(cfg.client_key_pem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    ok = key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (!ok) return Fail("tls: failed to load the client key (or it does not match the certificate)");
  }
  return Ok();
}

// Contexts are built once per distinct configuration and kept for the life of the process.
Result<SSL_CTX*> contextFor(const TLSConfig& cfg) {
  static std::mutex mu;
  static auto& cache = *new std::map<std::string, SSL_CTX*>();  // lives as long as the process
  std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}", cfg.insecure_skip_verify ? 1 : 0, cfg.root_cas_pem,
                                cfg.client_cert_pem, cfg.client_key_pem);
  std::lock_guard lk(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  SSL_CTX* ctx = newContext(!cfg.insecure_skip_verify);
  if (auto st = loadPEM(ctx, cfg); !st) {
    SSL_CTX_free(ctx);
    return Fail(st.error());
  }
  cache.emplace(std::move(key), ctx);
  return ctx;
}

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// SSL_get_error reads this thread's error queue, which must be empty before each call; emptying
// an empty queue is most of what a small record costs besides the cipher, so look first.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The socket under a TLS connection stays non-blocking and every SSL call runs under one lock,
// so one thread may read while another writes (a tunnel copies both ways at once); the waiting
// for readiness happens outside the lock.
class TLSConn final : public Conn {
 public:
  TLSConn(std::unique_ptr<Conn> raw, SSL* ssl, std::string session_key)
      : raw_(std::move(raw)), ssl_(ssl), session_key_(std::move(session_key)) {
    // Sessions the server sends (during the handshake, or with the first data under TLS 1.3) are
    // kept under this connection's key.
    SSL_set_ex_data(ssl_, SessionCache::Get().Slot(), &session_key_);
  }
  ~TLSConn() override { SSL_free(ssl_); }

  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      if (interrupted_) return Fail(MakeError(ErrorKind::Canceled, "use of closed network connection"));
      int n, err;
      {
        std::lock_guard lk(mu_);
        clearErrors();
        n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30)));
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
          sys_eof_ = ERR_peek_error() == 0;
          last_ = sslErrorText();
        }
      }
      if (n > 0) return static_cast<std::size_t>(n);
      if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !st) return Fail(st.error());
        continue;
      }
      if (interrupted_) return Fail(MakeError(ErrorKind::Canceled, "use of closed network connection"));
      if (err == SSL_ERROR_SYSCALL && sys_eof_) return std::size_t{0};  // EOF without close_notify
      return Fail(Error(fmt::format("tls: {}", last_)));
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (interrupted_) return Fail(MakeError(ErrorKind::Canceled, "use of closed network connection"));
      int n, err;
      {
        std::lock_guard lk(mu_);
        clearErrors();
        n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) last_ = sslErrorText();
      }
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !st) return st;
        continue;
      }
      if (interrupted_) return Fail(MakeError(ErrorKind::Canceled, "use of closed network connection"));
      return Fail(Error(fmt::format("tls: {}", last_)));
    }
    return Ok();
  }
  void CloseWrite() override {
    std::lock_guard lk(mu_);
    SSL_shutdown(ssl_);
  }
  void Close() override { Interrupt(); }
  void Interrupt() override {
    interrupted_ = true;
    raw_->Interrupt();
  }
  void SetDeadline(Clock::time_point t) override { deadline_ = t; }
  int Fd() const override { return raw_->Fd(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  bool IsTLS() const override { return true; }

 private:
  Status wait(short events) { return detail::WaitFd(raw_->Fd(), events, deadline_.load()); }

  std::unique_ptr<Conn> raw_;
  SSL* ssl_;
  std::string session_key_;  // read by onNewSession through the SSL object
  std::mutex mu_;
  std::string last_;
  bool sys_eof_ = false;
  std::atomic<bool> interrupted_{false};
  std::atomic<Clock::time_point> deadline_{Clock::time_point::max()};
};

Status setBlocking(int fd, bool blocking) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return Fail(Error::from(std::error_code(errno, std::system_category())));
  fl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
  if (fcntl(fd, F_SETFL, fl) < 0) return Fail(Error::from(std::error_code(errno, std::system_category())));
  return Ok();
}

// Waits for `fd` to become ready within the deadline, in short slices so a stop request is seen.
Status waitFd(int fd, short events, Clock::time_point deadline, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return Fail(MakeError(ErrorKind::Canceled, "operation was canceled"));
    auto slice = deadline;
    if (stop.stop_possible()) slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
    auto st = detail::WaitFd(fd, events, slice);
    if (st || !IsKind(st.error(), ErrorKind::Timeout) || slice == deadline) return st;
  }
}

Result<std::unique_ptr<Conn>> connectSocket(int family, const sockaddr* sa, socklen_t len, Clock::time_point deadline,
                                            const std::stop_token& stop) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::from(std::error_code(errno, std::system_category())));
  auto conn = std::make_unique<SocketConn>(fd);
  if (::connect(fd, sa, len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN)
      return Fail(Error::from(std::error_code(errno, std::system_category()),
                              fmt::format("connect: {}", std::strerror(errno))));
    if (auto st = waitFd(fd, POLLOUT, deadline, stop); !st) return Fail(st.error());
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0)
      return Fail(Error::from(std::error_code(soerr, std::system_category()),
                              fmt::format("connect: {}", std::strerror(soerr))));
  }
  if (auto st = setBlocking(fd, true); !st) return Fail(st.error());
  if (family != AF_UNIX) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace

std::unique_ptr<Conn> NewSocketConn(int fd) { return std::make_unique<SocketConn>(fd); }

Result<std::unique_ptr<Conn>> DialTCP(std::string_view host_port, std::chrono::milliseconds timeout,
                                      std::stop_token stop) {
  std::string host, port;
  SplitHostPort(host_port, host, port);
  if (port.empty()) return Failf("dial tcp {}: missing port in address", host_port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = 0;
  // A name look-up may block for seconds: never on an I/O loop.
  auto lookup = [&] { rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); };
  in6_addr probe;
  if (host.empty() || inet_pton(AF_INET, host.c_str(), &probe) == 1 || inet_pton(AF_INET6, host.c_str(), &probe) == 1)
    lookup();
  else
    detail::RunBlocking(lookup);
  if (rc != 0) return Failf("dial tcp {}: lookup {}: {}", host_port, host, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  Clock::time_point deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
  Error last("no addresses");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto c = connectSocket(ai->ai_family, ai->ai_addr, ai->ai_addrlen, deadline, stop);
    if (c) return c;
    last = c.error();
    if (IsKind(last, ErrorKind::Canceled) || IsKind(last, ErrorKind::Timeout)) break;
  }
  return Fail(last.wrap(fmt::format("dial tcp {}", host_port)));
}

Result<std::unique_ptr<Conn>> DialUnix(std::string_view path, std::stop_token stop) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Failf("dial unix {}: path too long", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  auto c = connectSocket(AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof sa, Clock::time_point::max(), stop);
  if (!c) return Fail(c.error().wrap(fmt::format("dial unix {}", path)));
  return c;
}

Result<std::unique_ptr<Conn>> ClientTLS(std::unique_ptr<Conn> raw, const TLSConfig& cfg, std::string_view host,
                                        Clock::time_point deadline) {
  auto ctx = contextFor(cfg);
  if (!ctx) return Fail(ctx.error());
  SSL* ssl = SSL_new(*ctx);
  if (!ssl) return Fail("tls: cannot create session");
  std::string name = cfg.server_name.empty() ? std::string(host) : cfg.server_name;
  in6_addr a6;
  in_addr a4;
  bool is_ip = inet_pton(AF_INET, name.c_str(), &a4) == 1 || inet_pton(AF_INET6, name.c_str(), &a6) == 1;
  if (!is_ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!cfg.insecure_skip_verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip)
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  }
  int fd = raw->Fd();
  SSL_set_fd(ssl, fd);
  std::string session_key = fmt::format("{}|{}|{}", static_cast<const void*>(*ctx), name, raw->RemoteAddr());
  if (SSL_SESSION* resume = SessionCache::Get().Take(session_key)) {
    SSL_set_session(ssl, resume);
    SSL_SESSION_free(resume);
  }
  auto conn = std::make_unique<TLSConn>(std::move(raw), ssl, std::move(session_key));
  if (auto st = setBlocking(fd, false); !st) return Fail(st.error());
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto st = waitFd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, {}); !st) {
        if (IsKind(st.error(), ErrorKind::Timeout)) return Fail(MakeError(ErrorKind::Timeout, "tls: handshake timeout"));
        return Fail(st.error());
      }
      continue;
    }
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK)
      return Fail(Error(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(vr))));
    return Fail(Error(fmt::format("tls: handshake failed: {}", sslErrorText())));
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace kivo::http
