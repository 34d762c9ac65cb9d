// The tunnel client's network side: the reconnect loop, one session with a node, keep-alive,
// the node's control requests, forwarded connections and audit channels. Every task of a client
// runs on that client's strand; each forwarded connection gets a strand of its own.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/base/workers.hpp"
#include "lib/log/log.hpp"
#include "lib/proxyproto/proxyproto.hpp"
#include "lib/ssh/ssh.hpp"
#include "lib/text/duration.hpp"
#include "pkg/build/build.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/client/tunnel_hostkeys.hpp"
#include "pkg/netutil/dial.hpp"

namespace kivo::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A keep-alive reply may be missing this long, counted from when the socket took the request or
// from the last packet the node sent, whichever is later.
constexpr auto kKeepAliveLimit = 15s;
// A node whose socket takes none of our bytes this long, while some wait to go, is gone too: it may
// still be sending, but it no longer reads (and would never see a keep-alive).
constexpr auto kWriteStallLimit = 60s;

// Read buffers of the local relays. A relay gives its buffer back while it waits for the
// application, so an idle connection holds none; the buffers wait here for the next wake-up
// instead of going back to the allocator each time (a 64 KiB block taken and freed per read cost
// a system call pair). Per thread: a buffer may come back on another thread than it left.
constexpr size_t kRelayChunk = 64 * 1024;
constexpr size_t kRelaySpareBuffers = 16;

class RelayBuffers {
 public:
  using Buffer = std::unique_ptr<char[]>;
  static Buffer take() {
    auto& spare = mine();
    if (spare.empty()) return Buffer(new char[kRelayChunk]);
    Buffer b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  static void give(Buffer& b) {
    auto& spare = mine();
    if (b && spare.size() < kRelaySpareBuffers) spare.push_back(std::move(b));
    b.reset();
  }

 private:
  static std::vector<Buffer>& mine() {
    thread_local std::vector<Buffer> spare;
    return spare;
  }
};

// The process's I/O context and the workers for blocking calls (the REST client, the dialer). One
// thread runs the context: a client's tasks and its forwarded connections run on its SSH
// connection's strand, so a second thread would only take turns with the first. The blocking
// calls happen at connect time; their workers leave once the tunnel is up.
struct Runtime {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  Workers blocking{"kivo-blocking", 4, std::chrono::seconds(2)};
  Runtime() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "kivo-tunnel");
      io.run();
    }).detach();
  }
};
Runtime& runtime() {
  static Runtime* r = new Runtime;  // lives until the process ends; its thread never joins
  return *r;
}
Strand newStrand() { return asio::make_strand(runtime().io.get_executor()); }

// Runs f on a blocking worker; the awaiting coroutine resumes on its own executor. (Not itself a
// coroutine: GCC 12 mishandles lambda parameters of coroutine templates.) f must not throw.
template <class F>
awaitable<std::invoke_result_t<F&>> offload(F f) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [](auto handler, F fn) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto job = std::make_shared<F>(std::move(fn));
        runtime().blocking.Submit([h, job] {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, r = (*job)()]() mutable { std::move(*h)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(f));
}

// A cancellable context living on one strand. Its timer expires when it ends, so waiting on the
// timer is "wait for the end" and can race other operations.
class Ctx {
 public:
  explicit Ctx(const Strand& s) : timer(s, asio::steady_timer::time_point::max()) {}
  // On the strand.
  void cancel() {
    if (done_) return;
    done_ = true;
    timer.expires_at(asio::steady_timer::time_point::min());
    for (auto& w : children_)
      if (auto c = w.lock()) c->cancel();
    children_.clear();
  }
  bool done() const { return done_; }
  std::shared_ptr<Ctx> child(const Strand& s) {
    auto c = std::make_shared<Ctx>(s);
    if (done_)
      c->cancel();
    else
      children_.push_back(c);
    return c;
  }
  awaitable<void> wait() {
    while (!done_) co_await timer.async_wait(kTuple);
  }
  asio::steady_timer timer;

 private:
  bool done_ = false;
  std::vector<std::weak_ptr<Ctx>> children_;
};

bool jsonLogFormat() {
  auto f = log::GetFormatter();
  if (!f) return false;
  log::Record r;
  std::string s = f->Format(r, false);
  return !s.empty() && s[0] == '{';
}

bool bannerColour() {
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isatty(STDOUT_FILENO) == 1;
}

std::string archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__mips__) && defined(__MIPSEB__) && !defined(__mips64)
  return "mips";
#elif defined(__mips__) && !defined(__mips64)
  return "mipsle";
#elif defined(__mips64) && defined(__MIPSEB__)
  return "mips64";
#elif defined(__mips64)
  return "mips64le";
#elif defined(__riscv)
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// host:port as an endpoint when both are numeric (IPv4, IPv6 without brackets, a decimal port).
std::optional<asio::ip::tcp::endpoint> numericEndpoint(const std::string& host, const std::string& port) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec || port.empty() || port.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(n));
}

Error closedNetworkError() { return Error("use of closed network connection"); }

// Socket errors after our own close read as the closed-connection error.
Error socketError(const error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return closedNetworkError();
  return Error(ec.message());
}

}  // namespace

// The ready, error and done signals travel on one unbuffered channel: a hand-over waits for the
// caller, and closing the channel is "done". One channel keeps their order (an error taken
// before done) without racing receives on several channels.
struct RunSignals::State {
  explicit State(const Strand& s) : strand(s), events(s, 0) {}
  Strand strand;
  asio::experimental::concurrent_channel<void(error_code, int, kivo::Error)> events;  // 0 ready, 1 error
};

namespace {

std::optional<RunSignals::Event> nextEvent(const std::shared_ptr<RunSignals::State>& s, std::stop_token stop,
                                           bool doneOnly) {
  auto timer = std::make_shared<asio::steady_timer>(s->strand, asio::steady_timer::time_point::max());
  std::promise<std::optional<RunSignals::Event>> p;
  auto fut = p.get_future();
  std::stop_callback cb(stop, [timer, strand = s->strand] {
    asio::post(strand, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  });
  asio::co_spawn(
      s->strand,
      [s, timer, doneOnly, &p]() -> awaitable<void> {
        using Ev = RunSignals::Event;
        using K = RunSignals::Kind;
        if (doneOnly) {
          // Hand-overs still pending are taken and dropped, so the loop can end.
          while (true) {
            auto r = co_await (s->events.async_receive(kTuple) || timer->async_wait(kTuple));
            if (r.index() == 1) {
              p.set_value(std::nullopt);
              co_return;
            }
            if (std::get<0>(std::get<0>(r))) break;
          }
          p.set_value(Ev{K::Done, {}});
          co_return;
        }
        auto r = co_await (s->events.async_receive(kTuple) || timer->async_wait(kTuple));
        if (r.index() == 1) {
          p.set_value(std::nullopt);
          co_return;
        }
        auto& [ec, kind, err] = std::get<0>(r);
        if (ec)
          p.set_value(Ev{K::Done, {}});
        else if (kind == 0)
          p.set_value(Ev{K::Ready, {}});
        else
          p.set_value(Ev{K::Error, err});
      },
      asio::detached);
  return fut.get();
}

}  // namespace

RunSignals::Event RunSignals::Next() { return *nextEvent(s_, {}, false); }
std::optional<RunSignals::Event> RunSignals::Next(std::stop_token stop) { return nextEvent(s_, stop, false); }
void RunSignals::WaitDone() { nextEvent(s_, {}, true); }

struct reconnectInfo {
  std::string publicURL;
  int64_t oldTunnelID = 0;
  int64_t newTunnelID = 0;
  std::string nodeAddress;
  std::string domain;
  uint32_t endpointPort = 0;
  std::string location;
  std::string localAddress;
};

// Per-session state shared by the session's tasks (all on the client's strand).
struct SessionState {
  std::shared_ptr<Ctx> ctx;
  std::shared_ptr<ssh::Connection> conn;
  bool listenerClosed = false;
  std::optional<Error> sessionErr;  // the one-slot error queue
  bool cleaned = false;
  void putErr(Error e) {
    if (!sessionErr) sessionErr = std::move(e);  // a second error is dropped
  }
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(Options& opts, std::optional<api::UserCli> u) : o(opts), user(std::move(u)), serverCli(opts.ServerCli) {}

  Options& o;
  std::optional<api::UserCli> user;
  api::Client* serverCli;
  int64_t tunnelID = 0;
  std::string remoteAddress;  // under lock: connection tasks read it for log text
  std::optional<api::Connect> connectResp;
  bool bannerShown = false;
  bool tokenUsed = false;
  std::optional<reconnectInfo> pendingReconnect;

  mutable std::mutex lock;
  bool conn = false;
  std::string addr;
  std::string banner;

  std::mutex cleanupMu;
  std::function<void()> cleanupFn;

  Strand strand = newStrand();
  std::shared_ptr<Ctx> runCtx;
  std::stop_token runToken;
  std::unique_ptr<std::stop_callback<std::function<void()>>> stopCb;

  std::string String() const {
    std::lock_guard g(lock);
    return fmt::format("SSH forward {}-{}", o.LocalAddress, remoteAddress);
  }
  void setConnected(const std::string& a) {
    std::lock_guard g(lock);
    conn = true;
    addr = a;
  }
  void setDisconnected() {
    std::lock_guard g(lock);
    conn = false;
  }
  void setCleanupFn(std::function<void()> f) {
    std::lock_guard g(cleanupMu);
    cleanupFn = std::move(f);
  }
  void clearCleanupFn() {
    std::lock_guard g(cleanupMu);
    cleanupFn = nullptr;
  }

  std::string getIdentifier() const {
    {
      std::lock_guard g(lock);
      if (!addr.empty()) return addr;
    }
    if (o.Protocol == "tcp") {
      if (!o.PortOrAlias.empty()) return fmt::format("tcp:{}", o.PortOrAlias);
      return fmt::format("tcp -> {}", o.LocalAddress);
    }
    if (!o.Domain.empty()) return o.Domain;
    if (!o.Subdomain.empty()) return fmt::format("{} (subdomain)", o.Subdomain);
    return o.LocalAddress;
  }

  std::string getPublicURL(const api::Connect& c) const {
    if (o.Protocol == "tcp") return fmt::format("tcp://{}:{}", c.DomainName, c.EndpointPort);
    return fmt::format("http://{}", c.DomainName);
  }

  // Hands `send` over unless the run's context ends first.
  template <class Chan, class... Args>
  awaitable<void> handOver(Chan& ch, Args... args) {
    co_await (ch.async_send(error_code{}, std::move(args)..., kTuple) || runCtx->timer.async_wait(kTuple));
  }

  awaitable<void> loopTask(std::shared_ptr<RunSignals::State> st) {
    auto self = shared_from_this();
    Status r = co_await start();
    if (!r) co_await handOver(st->events, 1, r.error());
    st->events.close();
  }

  awaitable<void> watchTask(std::shared_ptr<RunSignals::State> st) {
    auto self = shared_from_this();
    Status r = co_await wait(30s);
    if (!r)
      co_await handOver(st->events, 1, r.error());
    else if (!runCtx->done())
      co_await handOver(st->events, 0, kivo::Error());
  }

  awaitable<Status> wait(std::chrono::nanoseconds limit) {
    asio::steady_timer deadline(strand, limit);
    asio::steady_timer poll(strand);
    while (true) {
      poll.expires_after(10ms);
      auto r = co_await (deadline.async_wait(kTuple) || runCtx->timer.async_wait(kTuple) || poll.async_wait(kTuple));
      if (r.index() == 0) co_return Fail(ErrTimedOut());
      if (r.index() == 1) co_return Ok();
      auto [connected, url] = getStatus();
      if (connected) {
        if (jsonLogFormat())
          log::WithFields({{"addr", o.AnnounceAddress}, {"url", url}}).Info("Forwarding");
        else
          log::Info("Forwarding {} -> {}", url, o.AnnounceAddress);
        if (o.GenerateQRCode) {
          std::fputs("\n", stdout);
          (void)WriteQRCode(stdout, url);
          if (o.Protocol == "http") std::fputs("\n", stdout);
          std::fflush(stdout);
        }
        co_return Ok();
      }
    }
  }

  std::pair<bool, std::string> getStatus() const {
    std::lock_guard g(lock);
    return {conn, addr};
  }

  awaitable<Status> start() {
    log::Debug("TunnelClient is started");
    auto delay = std::chrono::nanoseconds(1s);
    while (true) {
      if (runCtx->done()) {
        log::Info("Tunnel stopped: {}", getIdentifier());
        co_return Ok();
      }
      auto began = std::chrono::steady_clock::now();
      Status err = co_await connectAndServe();
      if (err) {
        log::Debug("Tunnel session ended cleanly (context cancelled), stopping reconnect loop");
        co_return Ok();
      }
      if (std::chrono::steady_clock::now() - began >= 30s) delay = 1s;
      if (IsErrTunnelAlreadyActive(err.error()) || IsPermanentError(err.error())) co_return err;
      bannerShown = false;
      log::Warn("Connection lost, reconnecting: {}", getIdentifier());
      log::WithFields({{"tunnel_id", tunnelID}, {"retry_in", text::FormatDuration(delay)}, {"error", err.error().text()}})
          .Debug("Reconnect attempt details");
      asio::steady_timer t(strand, delay);
      auto r = co_await (t.async_wait(kTuple) || runCtx->timer.async_wait(kTuple));
      if (r.index() == 1) {
        log::Info("Reconnect cancelled: {}", getIdentifier());
        co_return Ok();
      }
      log::Info("Attempting reconnect: {}", getIdentifier());
      if (delay < 15s) delay *= 2;
    }
  }

  awaitable<Result<api::Connect>> ensureConnectInfo() {
    if (connectResp) {
      if (tokenUsed) {
        log::WithField("tunnel_id", tunnelID).Debug("Token already used, requesting new connection for takeover");
        connectResp.reset();
        tokenUsed = false;
      } else {
        auto now = std::chrono::system_clock::now();
        auto exp = connectResp->TokenExpiresAt;
        if (!exp.IsZero() && exp.TimePoint() - now > 60s) {
          auto left = std::chrono::round<std::chrono::seconds>(exp.TimePoint() - now);
          log::WithFields({{"tunnel_id", tunnelID}, {"expires_in", left}}).Debug("Reusing unused token for connect");
          co_return *connectResp;
        }
        log::Debug("Token expired or expiring soon, requesting new connection");
        connectResp.reset();
      }
    }
    api::ConnectOptions req;
    req.ClientName = o.ClientName;
    req.ForwardsTo = o.AnnounceAddress;
    req.Protocol = o.Protocol;
    req.ProtocolHandler = o.ProtocolHandler;
    req.Location = o.Location;
    req.Subdomain = o.Subdomain;
    req.Domain = o.Domain;
    req.Token = o.KivoToken;
    req.OS = "linux";
    req.Arch = archName();
    req.PortOrAlias = o.PortOrAlias;
    req.DesktopIcon = o.DesktopIcon;
    req.CidrAllowList = o.CidrAllowList;
    req.CidrDenyList = o.CidrDenyList;
    req.TunnelID = tunnelID;
    req.ProxyProtocol = o.ProxyProtocol;
    req.AppName = o.AppName;
    int64_t previous = tunnelID;
    if (previous > 0)
      log::WithFields({{"previous_tunnel_id", previous}, {"protocol", req.Protocol}, {"location", req.Location}})
          .Debug("Attempting reconnect to server");
    api::Client* cli = serverCli;
    // GCC 12 mishandles non-trivial temporaries inside co_await expressions: lambdas made in
    // coroutines capture pointers only, and awaitables are named before they are awaited.
    auto reqp = std::make_shared<api::ConnectOptions>(std::move(req));
    auto call = offload([cli, reqp] { return cli->Connect.Kivo(reqp.get()); });
    auto resp = co_await std::move(call);
    if (!resp) {
      if (auto* se = resp.error().find<core::ServerError>(); se && se->ErrorDescription == "Tunnel already active")
        co_return Fail(NewErrTunnelAlreadyActive(*se));
      co_return Fail(resp.error().wrap("Failed to get connection settings"));
    }
    connectResp = *resp;
    tunnelID = resp->TunnelID;
    {
      std::lock_guard g(lock);
      remoteAddress = resp->Address;
    }
    if (!resp->Banner.empty()) {
      {
        std::lock_guard g(lock);
        banner = resp->Banner;
      }
      if (!bannerShown) {
        std::string text = EscapeControls(resp->Banner, true);
        if (bannerColour()) text = "\33[34m" + text + "\33[0m";
        log::Info(text);
        bannerShown = true;
      }
    }
    if (previous == 0) {
      pendingReconnect.reset();
      log::Fields f{{"tunnel_id", resp->TunnelID},
                    {"node_address", resp->Address},
                    {"domain", resp->DomainName},
                    {"location", resp->Location}};
      if (resp->EndpointPort != 0) f.emplace("endpoint_port", resp->EndpointPort);
      log::WithFields(f).Debug("Connected to tunnel");
    } else {
      pendingReconnect = reconnectInfo{getPublicURL(*resp), previous,          resp->TunnelID, resp->Address,
                                       resp->DomainName,    resp->EndpointPort, resp->Location, o.AnnounceAddress};
    }
    co_return *resp;
  }

  // The session's clean-up, on the strand; runs once.
  void cleanup(const std::shared_ptr<SessionState>& s) {
    if (s->cleaned) return;
    s->cleaned = true;
    clearCleanupFn();
    s->ctx->cancel();
    s->listenerClosed = true;
    if (s->conn) s->conn->close();
  }

  awaitable<Status> connectAndServe() {
    if (runCtx->done()) {
      log::Info("Connect aborted: context cancelled");
      co_return Ok();
    }
    auto info = co_await ensureConnectInfo();
    if (!info) co_return Fail(info.error());
    if (runCtx->done()) co_return Ok();
    auto keys = LoadAuthorizedHostKeys(info->HostKeys);
    if (!keys) co_return Fail(keys.error().wrap("Failed to load authorized host keys"));

    auto dctx = std::make_shared<netutil::Context>(netutil::Context{runToken, std::nullopt});
    std::string address = info->Address;
    auto addrp = std::make_shared<std::string>(address);
    auto dial = offload([dctx, addrp] { return netutil::DialContext(*dctx, "tcp", *addrp); });
    auto dialed = co_await std::move(dial);
    if (!dialed) {
      if (runCtx->done()) co_return Ok();
      co_return Fail(dialed.error().wrap("Failed to connect to remote server"));
    }
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ::getsockname(dialed->fd(), reinterpret_cast<sockaddr*>(&ss), &sl);
    asio::ip::tcp::socket sock(strand);
    error_code aec;
    sock.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), dialed->fd(), aec);
    if (aec) co_return Fail(Error(aec.message()).wrap("Failed to connect to remote server"));
    dialed->release();

    ssh::ClientConfig cfg;
    cfg.user = "kivo";
    cfg.password = info->Token;
    cfg.host = address;
    cfg.host_key_check = CreateHostKeyCallback(std::move(*keys));
    auto connected = co_await ssh::Connection::connect(std::move(sock), std::move(cfg));
    if (!connected) {
      const Error& e = connected.error();
      if (e.text().find("unable to authenticate") != std::string::npos || e.is_code(ssh::Errc::auth_failed))
        bannerShown = false;
      if (runCtx->done()) co_return Ok();
      co_return Fail(e.wrap("Failed to establish SSH connection"));
    }
    auto conn = *connected;
    if (runCtx->done()) {
      conn->close();
      co_return Ok();
    }
    auto s = std::make_shared<SessionState>();
    s->conn = conn;
    auto self = shared_from_this();
    asio::co_spawn(strand, handleIncomingRequests(conn), asio::detached);
    tokenUsed = true;

    if (pendingReconnect) {
      const auto& p = *pendingReconnect;
      if (jsonLogFormat())
        log::WithFields({{"addr", p.localAddress}, {"url", p.publicURL}}).Info("Connection restored");
      else
        log::Info("Connection restored: {} -> {}", p.publicURL, p.localAddress);
      log::Fields f{{"tunnel_id", p.newTunnelID}, {"old_tunnel_id", p.oldTunnelID}, {"node_address", p.nodeAddress},
                    {"public_url", p.publicURL},  {"domain", p.domain},            {"location", p.location}};
      if (p.endpointPort != 0) f.emplace("endpoint_port", p.endpointPort);
      log::WithFields(f).Debug("Reconnect details");
      if (o.ReconnectNotify) o.ReconnectNotify(p.publicURL);
      pendingReconnect.reset();
    }

    s->ctx = runCtx->child(strand);
    std::weak_ptr<Impl> weak = self;
    setCleanupFn([weak, s] {
      if (auto me = weak.lock()) asio::post(me->strand, [me, s] { me->cleanup(s); });
    });
    auto result = co_await serve(s, *info);
    cleanup(s);
    co_return result;
  }

  // Steps after the clean-up is registered; every way out is followed by the clean-up.
  awaitable<Status> serve(std::shared_ptr<SessionState> s, api::Connect info) {
    auto& conn = s->conn;
    if (o.Protocol == "tcp" && !o.ProtocolHandler.empty()) {
      conn->accept_channel_type("audit");
      asio::co_spawn(strand, auditAcceptor(conn), asio::detached);
    }
    auto listener = co_await conn->listen("127.0.0.1", 0);
    if (!listener) co_return Fail(listener.error().wrap(fmt::format("Failed to listen: {}", String())));
    std::shared_ptr<ssh::RemoteListener> l = std::move(*listener);

    json::Json reqJson = core::ServerInfoRequest{o.Protocol, o.ProtocolHandler};
    std::string reqText = json::Marshal(reqJson);
    auto reply = co_await conn->request("server-info", true, reqText);
    if (!reply) co_return Fail(reply.error().wrap("Failed to send service request"));
    core::ServerInfoResponse sir;
    if (reply->ok) {
      auto parsed = core::Unmarshal<core::ServerInfoResponse>(reply->payload);
      if (!parsed) co_return Fail(parsed.error().wrap("Failed to parse service response"));
      sir = *parsed;
    }

    asio::co_spawn(strand, keepAlive(s), asio::detached);
    {
      auto self = shared_from_this();
      auto run = runCtx;
      asio::co_spawn(
          strand,
          [self, run, s]() -> awaitable<void> {
            // Ends with the run (cleaning up) or with its session, whichever is first.
            auto r = co_await (run->timer.async_wait(kTuple) || s->ctx->timer.async_wait(kTuple));
            if (r.index() == 0 || run->done()) self->cleanup(s);
          },
          asio::detached);
    }

    std::string url = sir.HostURL.empty() ? getPublicURL(info) : sir.HostURL;
    setConnected(url);
    Status out = co_await acceptLoop(s, l);
    setDisconnected();
    co_return out;
  }

  awaitable<Status> acceptLoop(std::shared_ptr<SessionState> s, std::shared_ptr<ssh::RemoteListener> l) {
    int retry = 0;
    asio::steady_timer ticker(strand);
    while (true) {
      if (s->sessionErr) co_return Fail(*s->sessionErr);
      auto ch = co_await l->accept();
      if (ch) {
        std::shared_ptr<ssh::Channel> c = std::move(*ch);
        auto self = shared_from_this();
        // On the connection's own strand: each channel read and write then runs without a hop
        // between strands (and threads); decryption is serialised on that strand anyway.
        asio::co_spawn(s->conn->executor(), handle(self, c), asio::detached);
        retry = 0;
        continue;
      }
      if (s->ctx->done() || s->listenerClosed) {
        if (s->sessionErr) co_return Fail(*s->sessionErr);
        log::Debug("Session terminated: sessionErr channel was empty");
        co_return Ok();
      }
      if (retry > 5) co_return Fail(ch.error().wrap("Failed to accept connection"));
      log::Debug("Failed to accept connection: {}", ch.error().text());
      ticker.expires_after(100ms);
      co_await ticker.async_wait(kTuple);
      ++retry;
    }
  }

  awaitable<void> handleIncomingRequests(std::shared_ptr<ssh::Connection> conn) {
    auto self = shared_from_this();
    while (true) {
      auto req = co_await conn->next_request();
      if (!req) break;
      if (req->name() == "session-expiring@kivo")
        handleSessionExpiring(*req);
      else if (req->name() == "tunnel-terminate@kivo")
        handleTunnelTerminate(*req);
      // Anything else is dropped, which refuses it when the node wants a reply.
    }
  }

  void handleTunnelTerminate(ssh::GlobalRequest& req) {
    core::TunnelTerminatePayload p;
    if (!req.payload().empty()) {
      auto parsed = core::Unmarshal<core::TunnelTerminatePayload>(req.payload());
      if (parsed)
        p = *parsed;
      else
        log::WithField("error", parsed.error()).Warn("Failed to parse tunnel-terminate payload");
    }
    // The reason is the node's text: escape it before it reaches a terminal.
    auto entry = log::WithField("reason", EscapeControls(p.Reason, false));
    if (p.Reason == "session_limit")
      entry.Warn("Received tunnel terminate request from server");
    else
      entry.Error("Received tunnel terminate request from server");
    req.reply(true);
    std::string message = "Tunnel terminated by server";
    if (p.Reason == "deleted")
      message = "Tunnel was deleted";
    else if (p.Reason == "suspended")
      message = "Tunnel was suspended";
    else if (p.Reason == "session_limit")
      message = "Session time limit reached";
    if (o.TerminationNotify) o.TerminationNotify(p.Reason, message);
  }

  void handleSessionExpiring(ssh::GlobalRequest& req) {
    core::SessionExpiringPayload p;
    if (!req.payload().empty()) {
      auto parsed = core::Unmarshal<core::SessionExpiringPayload>(req.payload());
      if (parsed)
        p = *parsed;
      else
        log::WithField("error", parsed.error()).Warn("Failed to parse session-expiring payload");
    }
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(p.ExpiresIn));
    log::Warn("Your session will expire in {}. Please save your work!", text::FormatDuration(left));
    req.reply(true);
    if (o.SessionExpiringNotify) o.SessionExpiringNotify(left);
  }

  // One keep-alive pass: true when the node answered.
  awaitable<bool> keepAlivePass(std::shared_ptr<SessionState> s) {
    struct Slot {
      explicit Slot(const Strand& st) : ch(st, 2) {}
      asio::experimental::channel<void(error_code, bool)> ch;  // true: the reply came; false: the request is written
      std::optional<Error> err;
    };
    auto slot = std::make_shared<Slot>(strand);
    auto conn = s->conn;
    asio::co_spawn(
        strand,
        [conn, slot, strand = strand]() -> awaitable<void> {
          auto written = [slot, strand] { asio::post(strand, [slot] { slot->ch.try_send(error_code{}, false); }); };
          auto r = co_await conn->request("keepalive@kivo", true, "", written);
          if (!r) slot->err = r.error();
          slot->ch.try_send(error_code{}, true);
        },
        asio::detached);
    // The node is judged by what arrives: while it keeps sending, a reply queued behind its own data
    // (or ours) is late, not missing. The limit runs from when the request left our queues (or the
    // last packet received); until then only the node's reading of our bytes counts.
    std::optional<std::chrono::steady_clock::time_point> written;
    asio::steady_timer limit(strand);
    enum { replied, timed_out, stalled } outcome = replied;
    while (true) {
      auto stall = co_await conn->write_stalled();
      if (stall >= kWriteStallLimit) {
        outcome = stalled;
        break;
      }
      auto now = std::chrono::steady_clock::now();
      auto wake = now + (kWriteStallLimit - stall);
      if (written) {
        auto heard = std::max(*written, conn->last_received());
        if (now >= heard + kKeepAliveLimit) {
          outcome = timed_out;
          break;
        }
        wake = std::min(wake, heard + kKeepAliveLimit);
      }
      limit.expires_at(wake);
      auto r = co_await (slot->ch.async_receive(kTuple) || limit.async_wait(kTuple) || s->ctx->timer.async_wait(kTuple));
      if (r.index() == 2 || s->ctx->done()) co_return false;
      if (r.index() == 0) {
        if (std::get<1>(std::get<0>(r))) {
          outcome = replied;
          break;
        }
        if (!written) written = std::chrono::steady_clock::now();
      }
    }
    if (outcome == replied) {
      if (!slot->err) co_return true;
      if (!IsClosedNetwork(*slot->err)) log::Error("SSH keepalive failed: {}", slot->err->text());
    } else if (outcome == timed_out) {
      log::Warn("SSH keepalive timed out after {}", text::FormatDuration(kKeepAliveLimit));
    } else {
      log::Warn("SSH keepalive timed out: the node has taken no data from us for {}, it no longer reads",
                text::FormatDuration(kWriteStallLimit));
    }
    s->putErr(ErrKeepAliveTimeout());
    s->ctx->cancel();
    conn->close();
    co_return false;
  }

  awaitable<void> keepAlive(std::shared_ptr<SessionState> s) {
    auto self = shared_from_this();
    if (!co_await keepAlivePass(s)) co_return;
    asio::steady_timer tick(strand);
    auto next = std::chrono::steady_clock::now() + 5s;
    while (!s->ctx->done()) {
      tick.expires_at(next);
      auto r = co_await (tick.async_wait(kTuple) || s->ctx->timer.async_wait(kTuple));
      if (r.index() == 1) co_return;
      if (!co_await keepAlivePass(s)) co_return;
      // Ticks that fell due while waiting for the reply merge into the next one.
      auto now = std::chrono::steady_clock::now();
      next += 5s;
      while (next <= now) next += 5s;
    }
  }

  awaitable<void> auditAcceptor(std::shared_ptr<ssh::Connection> conn) {
    auto self = shared_from_this();
    while (true) {
      auto nc = co_await conn->next_channel("audit");
      if (!nc) co_return;
      auto ch = co_await nc->accept();
      if (!ch) {
        log::Warn("Failed to accept connection: {}", ch.error().text());
        continue;
      }
      while (true) {
        auto req = co_await (*ch)->next_request();
        if (!req) break;
        processAuditMessage(req->type, req->payload);
      }
    }
  }

  void processAuditMessage(const std::string& kind, const std::string& payload) {
    auto ev = core::Unmarshal<core::AuditEvent>(payload);  // JSON null or not an object: dropped
    if (!ev) return;
    if (o.AuditNotify) o.AuditNotify(kind, *ev);
    if (o.SessionHistory) o.SessionHistory->ProcessAuditMessage(kind, *ev);
  }

  // ---- forwarded connections ----

  template <class Socket>
  static awaitable<void> channelToLocal(std::shared_ptr<Impl> self, std::shared_ptr<ssh::Channel> ch,
                                        std::shared_ptr<Socket> sock, std::string pending,
                                        std::shared_ptr<asio::experimental::channel<void(error_code)>> done) {
    std::optional<Error> err;
    if (!pending.empty()) {
      auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(pending), kTuple);
      if (ec) err = socketError(ec);
    }
    // Takes whatever the channel holds in one piece (no copy, one send for many packets); nothing
    // is allocated until data flows, and the channel takes the buffer back while this waits.
    // While this waits with nothing unsent, the session itself sends what the socket takes right
    // away, once per read from the node, so flowing data mostly needs no wake-up here; a write it
    // leaves unfinished (socket full, or an error) comes back here.
    error_code nbec;
    sock->non_blocking(true, nbec);
    const ssh::DirectWrite direct = [s = sock.get()](std::string_view d) -> size_t {
      error_code ec;
      size_t n = s->send(asio::buffer(d.data(), d.size()), 0, ec);
      return ec ? 0 : n;
    };
    ssh::Bytes buf;
    while (!err) {
      Result<size_t> n = 0;
      if (nbec) n = co_await ch->read_all(buf);
      else n = co_await ch->read_all(buf, direct);
      if (!n) {
        err = n.error().is_code(ssh::Errc::closed) ? closedNetworkError() : n.error();
        break;
      }
      if (*n == 0) break;
      auto [ec, w] = co_await asio::async_write(*sock, asio::buffer(buf.data(), *n), kTuple);
      if (ec) err = socketError(ec);
    }
    if (err && !IsClosedNetwork(*err)) log::Info("{} - data transfer failed: {}", self->String(), err->text());
    done->try_send(error_code{});
  }

  template <class Socket>
  static awaitable<void> localToChannel(std::shared_ptr<Impl> self, std::shared_ptr<ssh::Channel> ch,
                                        std::shared_ptr<Socket> sock,
                                        std::shared_ptr<asio::experimental::channel<void(error_code)>> done) {
    std::optional<Error> err;
    // The buffer exists only while the application has something to say: a read that finds
    // nothing gives it back before waiting, so an idle connection holds none.
    RelayBuffers::Buffer buf;
    error_code nbec;
    sock->non_blocking(true, nbec);
    while (true) {
      if (!buf) buf = RelayBuffers::take();
      error_code ec;
      size_t n = sock->read_some(asio::buffer(buf.get(), kRelayChunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        RelayBuffers::give(buf);
        auto [wec] = co_await sock->async_wait(Socket::wait_read, kTuple);
        if (wec) {
          err = socketError(wec);
          break;
        }
        continue;
      }
      if (ec) {
        if (ec != asio::error::eof) err = socketError(ec);
        break;
      }
      auto w = co_await ch->write(std::string_view(buf.get(), n));
      if (!w) {
        err = w.error().is_code(ssh::Errc::closed) ? closedNetworkError() : w.error();
        break;
      }
    }
    RelayBuffers::give(buf);
    if (err && !IsClosedNetwork(*err)) log::Info("{} - data transfer failed: {}", self->String(), err->text());
    done->try_send(error_code{});
  }

  template <class Socket>
  static awaitable<void> pump(std::shared_ptr<Impl> self, std::shared_ptr<ssh::Channel> ch, std::shared_ptr<Socket> sock,
                              std::optional<proxyproto::Header> header, std::string pending) {
    if (header) {
      auto enc = proxyproto::Encode(*header);
      error_code ec;
      if (enc) std::tie(ec, std::ignore) = co_await asio::async_write(*sock, asio::buffer(*enc), kTuple);
      if (!enc || ec) {
        log::Error("Failed to write PROXY protocol header to local app: {}", enc ? ec.message() : enc.error().text());
        error_code cec;
        sock->close(cec);
        co_return;
      }
      log::Debug("Forwarded PROXY header to local app");
    }
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<asio::experimental::channel<void(error_code)>>(ex, 1);
    asio::co_spawn(ex, channelToLocal(self, ch, sock, std::move(pending), done), asio::detached);
    asio::co_spawn(ex, localToChannel(self, ch, sock, done), asio::detached);
    co_await done->async_receive(kTuple);
    error_code cec;
    sock->close(cec);
    if (cec) log::Debug("Error closing remote connection: {}", cec.message());
  }

  // The local server could not be reached (out of descriptors, say). An HTTP visitor gets the 502
  // the local server gives when its own upstream cannot be reached, rather than an empty reply.
  static awaitable<void> answerBadGateway(std::shared_ptr<ssh::Channel> ch) {
    auto w = co_await ch->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    if (w) w = co_await ch->close_write();
  }

  static awaitable<void> handle(std::shared_ptr<Impl> self, std::shared_ptr<ssh::Channel> ch) {
    struct Closer {
      std::shared_ptr<ssh::Channel> ch;
      ~Closer() { ch->close(); }
    } closer{ch};
    std::optional<proxyproto::Header> header;
    std::string pending;
    if (self->o.ProxyProtocol >= 1) {
      std::vector<char> buf(4096);
      while (true) {
        auto parsed = proxyproto::Parse(pending);
        if (!parsed) {
          log::Error("Failed to read PROXY protocol header: {}", parsed.error().text());
          co_return;
        }
        if (*parsed) {
          header = (*parsed)->header;
          pending.erase(0, (*parsed)->consumed);
          break;
        }
        auto n = co_await ch->read_some(buf);
        if (!n || *n == 0) {
          log::Error("Failed to read PROXY protocol header: {}", n ? std::string("EOF") : n.error().text());
          co_return;
        }
        pending.append(buf.data(), *n);
      }
      log::Debug("Received PROXY header: src={} dst={}", header->Source(), header->Destination());
    }
    auto ex = co_await asio::this_coro::executor;
    auto [network, address] = splitLocalAddress(self->o.LocalAddress);
    if (network == "unix") {
      auto sock = std::make_shared<asio::local::stream_protocol::socket>(ex);
      auto [ec] = co_await sock->async_connect(asio::local::stream_protocol::endpoint(address), kTuple);
      if (ec) {
        log::Info("Failed to dial remote connection: {}", fmt::format("dial unix {}: {}", address, ec.message()));
        if (self->o.Protocol == "http") co_await answerBadGateway(ch);
        co_return;
      }
      co_await pump(self, ch, sock, std::move(header), std::move(pending));
      co_return;
    }
    size_t colon = address.rfind(':');
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "localhost";  // ":8080" means this machine
    auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
    error_code cec;
    if (auto ep = numericEndpoint(host, port)) {
      // An address and a port need no lookup (asio's lookups start a thread of their own).
      std::tie(cec) = co_await sock->async_connect(*ep, kTuple);
    } else {
      asio::ip::tcp::resolver resolver(ex);
      auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
      cec = rec;
      if (!rec) std::tie(cec, std::ignore) = co_await asio::async_connect(*sock, results, kTuple);
    }
    if (cec) {
      log::Info("Failed to dial remote connection: {}", fmt::format("dial tcp {}: {}", address, cec.message()));
      if (self->o.Protocol == "http") co_await answerBadGateway(ch);
      co_return;
    }
    error_code nd;
    sock->set_option(asio::ip::tcp::no_delay(true), nd);
    co_await pump(self, ch, sock, std::move(header), std::move(pending));
  }
};

// ---- Client ----

Client::~Client() = default;

RunSignals Client::Run(std::stop_token ctx) {
  auto& m = *impl_;
  auto st = std::make_shared<RunSignals::State>(newStrand());
  m.runCtx = std::make_shared<Ctx>(m.strand);
  m.runToken = ctx;
  std::weak_ptr<Impl> weak = impl_;
  auto runCtx = m.runCtx;
  auto strand = m.strand;
  m.stopCb = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx, std::function<void()>([runCtx, strand] { asio::post(strand, [runCtx] { runCtx->cancel(); }); }));
  asio::co_spawn(m.strand, m.loopTask(st), asio::detached);
  asio::co_spawn(m.strand, m.watchTask(st), asio::detached);
  return RunSignals(st);
}

void Client::Stop() {
  std::function<void()> fn;
  {
    std::lock_guard g(impl_->cleanupMu);
    fn = impl_->cleanupFn;
  }
  if (fn) fn();
}

std::pair<bool, std::string> Client::GetStatus() const { return impl_->getStatus(); }
std::string Client::GetBanner() const {
  std::lock_guard g(impl_->lock);
  return impl_->banner;
}
std::string Client::GetAccount() const { return impl_->user ? impl_->user->String() : std::string(); }
std::optional<api::MemberSelf> Client::GetMember() const {
  if (!impl_->user) return std::nullopt;
  return impl_->user->Member;
}
int64_t Client::GetUserID() const { return impl_->user ? impl_->user->ID : 0; }
int64_t Client::GetTeamID() const {
  if (!impl_->user || !impl_->user->Team) return 0;
  return impl_->user->Team->ID;
}
std::string Client::String() const { return impl_->String(); }

std::optional<Update> Client::IsUpdateAvailable() const {
  if (!SemVer::Parse(build::Version())) return std::nullopt;
  auto settings = impl_->serverCli->InternalCli.GetSettings();
  if (!settings) return std::nullopt;
  auto u = AvailableUpdate(build::Version(), settings->Version);
  if (!u) return std::nullopt;
  return *u;
}

Result<std::unique_ptr<Client>> NewClient(Options& o) {
  if (o.AnnounceAddress.empty()) o.AnnounceAddress = o.LocalAddress;
  constexpr std::string_view kHTTP = "http://";
  if (o.AnnounceAddress.compare(0, kHTTP.size(), kHTTP) == 0) o.AnnounceAddress.erase(0, kHTTP.size());
  if (o.ServerCli == nullptr) return Fail("tunnel client: no service API client");
  auto user = o.ServerCli->InternalCli.CurrentUser();
  if (!user) return Fail(user.error());
  if (o.ClientName.empty()) o.ClientName = fmt::format("kivo/{}", build::Version());
  if (!o.AuditNotify) o.AuditNotify = logAudit;
  if (!o.TerminationNotify)
    o.TerminationNotify = [](const std::string&, const std::string& message) { log::Fatal(message); };
  auto impl = std::make_shared<Client::Impl>(o, std::move(*user));
  return std::make_unique<Client>(std::move(impl));
}

}  // namespace kivo::client
