/*
 * Opens TCP and UDP connections under a deadline and a stop token. The ordinary path splits the
 * address, resolves the host through the system resolver and tries its addresses in turn. For
 * plain "tcp", a DNS or unreachable-network failure sends the same address down an IPv4-only path,
 * which asks the system and public resolvers at the same time. Both paths connect through
 * dialAddr. Errors carry std::error_code values along a cause chain, and the decision to fall back
 * rests on those codes, not on text. The resolver set is process-wide, guarded by a mutex and
 * copied out for use.
 */
#include "pkg/netutil/dial.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/log/log.hpp"
#include "pkg/envutil/envutil.hpp"
#include "pkg/netutil/dial_internal.hpp"
#include "pkg/netutil/sock.hpp"

namespace kivo::netutil {

using namespace std::chrono_literals;
using detail::DnsErrc;

namespace {

// Caps a single connect in dialAddr and also the whole walk over the addresses in dialPlain, so
// several slow addresses share these 30 s instead of getting 30 s each.
constexpr auto kConnectTimeout = 30s;
constexpr int kKeepAliveSeconds = 30;

// Entries must be "ip:port", the form LookupIPv4Via takes. They are asked only from
// resolveIPv4WithFallback, so an ordinary dial that succeeds sends them nothing.
const char* const kPublicResolvers[] = {"8.8.8.8:53", "77.88.8.8:53", "1.1.1.1:53", "9.9.9.9:53",
                                        "208.67.222.222:53"};

std::mutex g_resolvers_mu;
// Hands out a reference to the shared set, so callers must hold g_resolvers_mu while they use it,
// as SetResolvers and CurrentResolvers do. The defaults are built on the first call.
detail::Resolvers& resolversSlot() {
  static detail::Resolvers r = detail::DefaultResolvers();
  return r;
}

// Looks only at the last character: "tcp4" gives AF_INET, "udp6" gives AF_INET6, and a bare "tcp"
// gives AF_UNSPEC, which lets a lookup return both families.
int familyOf(std::string_view network) {
  if (network.ends_with('4')) return AF_INET;
  if (network.ends_with('6')) return AF_INET6;
  return AF_UNSPEC;
}

bool isUDP(std::string_view network) { return network.starts_with("udp"); }

// Whether any layer of the chain carries an error_code that `pred` accepts.
template <class Pred>
bool anyCode(const Error& err, Pred pred) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const auto* code = e->find<std::error_code>()) {
      if (pred(*code)) return true;
    }
  }
  return false;
}

// Takes a decimal number or a service name. A name is looked up for the protocol of the network,
// so "https" over "tcp" normally becomes 443.
Result<int> parsePort(const std::string& port, std::string_view network) {
  if (port.empty()) return Failf("unknown port {}/{}", network, port);
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // The length test comes first because std::stoi throws when a number does not fit an int.
    // "99999" passes it and fails the range test; "000080" is refused for its six digits.
    if (port.size() > 5 || std::stoi(port) > 65535) return Failf("invalid port {}", port);
    return std::stoi(port);
  }
  servent se{};
  servent* out = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), isUDP(network) ? "udp" : "tcp", &se, buf, sizeof buf, &out) == 0 && out) {
    return static_cast<int>(ntohs(static_cast<uint16_t>(out->s_port)));
  }
  return Failf("unknown port {}/{}", network, port);
}

// Fills `ss` from an IP text; false when it is not an address literal.
bool toSockaddr(const std::string& ip, int port, sockaddr_storage& ss, socklen_t& len) {
  // Zeroing covers the fields that are not set below, such as the IPv6 flow label and, without a
  // zone, the scope id.
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  std::string host = ip;
  std::string zone;
  // inet_pton does not accept a zone, so "fe80::1%eth0" is split into "fe80::1" and "eth0", and
  // the index of that interface becomes the scope id.
  if (auto pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host.resize(pct);
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    if (!zone.empty()) v6->sin6_scope_id = if_nametoindex(zone.c_str());
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// An IPv6 host needs brackets to keep its own colons apart from the port: "::1" and "80" give
// "[::1]:80".
std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// One connect to one address, bounded by the context and the connect time-out.
Result<Conn> dialAddr(const Context& parent, std::string_view network, const std::string& ip, int port) {
  const std::string where = fmt::format("dial {} {}", network, joinHostPort(ip, std::to_string(port)));
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!toSockaddr(ip, port, ss, len)) return Fail(Error(fmt::format("{}: invalid address", where)));
  // This can only tighten the caller's deadline: with 5 s left in the parent, the connect gets 5
  // s, not 30. The check after it avoids opening a socket for a context that is already over.
  const Context ctx = parent.WithTimeout(kConnectTimeout);
  if (ctx.Done()) return Fail(ctx.Err().wrap(where));

  const bool udp = isUDP(network);
  // Non-blocking, so that a slow connect returns EINPROGRESS and can be waited for under the
  // context. Conn owns the descriptor from here on, so the early returns below close it.
  Conn conn(::socket(ss.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!conn) return Fail(SysError(errno).wrap(where + ": socket"));
  if (!udp) {
    int on = 1;
    int secs = kKeepAliveSeconds;
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(conn.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(conn.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  // Zero means the connect finished at once, as for UDP, where it only records the peer. The wait
  // is then skipped.
  if (::connect(conn.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      return Fail(SysError(errno).wrap(where + ": connect"));
    }
    auto waited = WaitFd(ctx, conn.fd(), POLLOUT);
    if (!waited) {
      // Go's wording for a dial that ran out of time.
      if (!parent.stop.stop_requested() && ctx.deadline && Clock::now() >= *ctx.deadline) {
        // This code belongs to the generic category, which neither IsNetworkUnreachable nor
        // IsDNSError accepts, so DialContext does not fall back after a connect that ran out of
        // time.
        return Fail(Error::with(where + ": i/o timeout", std::make_error_code(std::errc::timed_out)));
      }
      return Fail(waited.error().wrap(where));
    }
    // POLLOUT says only that the connect has ended. Its outcome is in SO_ERROR: 0 for success,
    // otherwise an errno value such as ECONNREFUSED.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(conn.fd(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      return Fail(SysError(soerr).wrap(where + ": connect"));
    }
  }
  // The caller gets a blocking socket; non-blocking mode was needed only for the bounded connect.
  int flags = ::fcntl(conn.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(conn.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return conn;
}

// The ordinary dial: the platform resolver, every address in turn, each with a share of the time.
Result<Conn> dialPlain(const Context& ctx, std::string_view network, std::string_view address) {
  auto hp = detail::SplitHostPort(address);
  if (!hp) return Fail(hp.error().wrap(fmt::format("dial {}", network)));
  auto [host, portText] = *hp;
  auto port = parsePort(portText, network);
  if (!port) return Fail(port.error().wrap(fmt::format("dial {}", network)));
  const int family = familyOf(network);

  std::vector<std::string> ips;
  sockaddr_storage probe;
  socklen_t plen;
  if (host.empty()) {
    // An address without a host, such as ":80", means this machine.
    ips.push_back(family == AF_INET6 ? "::1" : "127.0.0.1");
  } else if (toSockaddr(host, 0, probe, plen)) {
    if (family != AF_UNSPEC && probe.ss_family != family) {
      return Fail(Error(fmt::format("dial {} {}: address {}: no suitable address found", network, address, host)));
    }
    ips.push_back(host);
  } else {
    auto found = detail::CurrentResolvers().system(ctx, host, family);
    if (!found) return Fail(found.error().wrap(fmt::format("dial {}", network)));
    ips = std::move(*found);
    // A lookup can succeed with an empty list. Turning that into no_such_host makes it count as a
    // DNS error and guarantees that the loop below runs, so `first` is set when it is read.
    if (ips.empty()) {
      return Fail(Error::from(detail::make_error_code(DnsErrc::no_such_host),
                              fmt::format("lookup {}: no such host", host))
                      .wrap(fmt::format("dial {}", network)));
    }
  }

  std::optional<Error> first;
  const Context bounded = ctx.WithTimeout(kConnectTimeout);
  for (size_t i = 0; i < ips.size(); ++i) {
    Context attempt = bounded;
    if (ips.size() - i > 1 && bounded.deadline) {
      // Splits the time left evenly over the addresses left. With three addresses and 30 s the
      // first gets 10 s; if it fails at once, the second gets about 15 s. The 2 s floor cannot
      // outlast `bounded`, and the last address gets all that remains.
      auto share = (*bounded.deadline - Clock::now()) / static_cast<long>(ips.size() - i);
      attempt = bounded.WithTimeout(std::max<Clock::duration>(share, 2s));
    }
    auto c = dialAddr(attempt, network, ips[i], *port);
    if (c) return c;
    // The first error is the one reported, so it also decides the fallback: an unreachable IPv6
    // address followed by a refused IPv4 one counts as network unreachable.
    if (!first) first = c.error();
    // Only the caller's own context ends the loop. Once the time of `bounded` is used up, the
    // remaining addresses fail in dialAddr before a socket is opened.
    if (ctx.Done()) break;
  }
  return Fail(*first);
}

}  // namespace

// ---- Context ----

Context Context::WithTimeout(Clock::duration d) const {
  Context c = *this;
  auto t = Clock::now() + d;
  if (!c.deadline || t < *c.deadline) c.deadline = t;
  return c;
}

bool Context::Done() const { return stop.stop_requested() || (deadline && Clock::now() >= *deadline); }

// Call this only when Done() is true: without a stop request it reports the deadline without
// checking it. If both have happened, cancellation wins.
Error Context::Err() const {
  if (stop.stop_requested()) return Error::from(std::make_error_code(std::errc::operation_canceled), "context canceled");
  return Error::from(std::make_error_code(std::errc::timed_out), "context deadline exceeded");
}

// ---- Conn ----

Conn& Conn::operator=(Conn&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Conn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}

// ---- flags and error kinds ----

bool IsForceIPv4() {
  static const bool force = envutil::BoolOrDef("KIVO_FORCE_IPV4", false);
  return force;
}

// The category is checked along with the value because a number has a meaning only within its
// category; a DnsErrc must not be read as an errno.
bool IsNetworkUnreachable(const Error& err) {
  return anyCode(err, [](const std::error_code& c) {
    return c.category() == std::system_category() &&
           (c.value() == ENETUNREACH || c.value() == EHOSTUNREACH || c.value() == EADDRNOTAVAIL);
  });
}

bool IsDNSError(const Error& err) {
  return anyCode(err, [](const std::error_code& c) { return c.category() == detail::dns_category(); });
}

// ---- DialContext ----

Result<Conn> DialContext(const Context& ctx, std::string_view network, std::string_view address) {
  if (network == "tcp" && IsForceIPv4()) {
    log::Debug("Using IPv4-only mode (KIVO_FORCE_IPV4)");
    return detail::dialIPv4Only(ctx, address);
  }
  auto conn = dialPlain(ctx, network, address);
  if (conn || network != "tcp") return conn;
  // Other failures, such as a refused connection, are returned unchanged. The second dial runs
  // under the same ctx, so time already spent is not given back, and its result replaces the first
  // error, which is then kept only in the log.
  if (IsNetworkUnreachable(conn.error()) || IsDNSError(conn.error())) {
    log::WithField("original_error", conn.error().text())
        .Debug("Connection failed, falling back to IPv4 with fallback DNS");
    return detail::dialIPv4Only(ctx, address);
  }
  return conn;
}

namespace detail {

namespace {

class DnsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dns"; }
  std::string message(int c) const override {
    switch (static_cast<DnsErrc>(c)) {
      case DnsErrc::no_such_host: return "no such host";
      case DnsErrc::server_misbehaving: return "server misbehaving";
      case DnsErrc::temporary: return "temporary failure in name resolution";
      case DnsErrc::timeout: return "i/o timeout";
    }
    return "dns error";
  }
};

}  // namespace

// Error categories compare by address, so everything must use this one object; IsDNSError depends
// on that.
const std::error_category& dns_category() {
  static const DnsCategory cat;
  return cat;
}

Resolvers DefaultResolvers() {
  Resolvers r;
  r.system = SystemLookup;
  for (const char* s : kPublicResolvers) r.public_servers.emplace_back(s);
  return r;
}

void SetResolvers(Resolvers r) {
  std::lock_guard lk(g_resolvers_mu);
  resolversSlot() = std::move(r);
}

// Returns a copy, so a lookup in progress keeps its set when SetResolvers installs another.
Resolvers CurrentResolvers() {
  std::lock_guard lk(g_resolvers_mu);
  return resolversSlot();
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto missing = [&] { return Failf("address {}: missing port in address", address); };
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return Failf("address {}: missing ']' in address", address);
    if (close + 1 >= address.size() || address[close + 1] != ':') return missing();
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6. The port text is not checked here; parsePort does that.
    return std::pair{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return missing();
  // An IPv6 address without brackets is ambiguous: "::1:80" could be a whole address or "::1" with
  // port 80, so it is refused.
  if (address.substr(0, colon).find(':') != std::string_view::npos) {
    return Failf("address {}: too many colons in address", address);
  }
  return std::pair{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

Result<std::vector<std::string>> SystemLookup(const Context& ctx, const std::string& host, int family) {
  // getaddrinfo cannot be interrupted; it runs on its own thread and is abandoned when the
  // context ends first.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    int err = 0;
    std::vector<std::string> ips;
  };
  // Shared ownership lets the detached thread write its result even after this function has given
  // up and returned.
  auto st = std::make_shared<State>();
  std::thread([st, host, family] {
    addrinfo hints{};
    hints.ai_family = family;
    // Naming one socket type stops getaddrinfo from listing each address once per type. Only the
    // address texts are used, so this serves UDP dials too.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    // Saved straight away because later calls may overwrite errno. It is used only when the result
    // is EAI_SYSTEM.
    int err = errno;
    std::vector<std::string> ips;
    for (addrinfo* a = res; rc == 0 && a != nullptr; a = a->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof ss));
      std::string ip = SockaddrIP(ss);
      if (!ip.empty() && std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
    }
    if (res) ::freeaddrinfo(res);
    std::lock_guard lk(st->mu);
    st->done = true;
    st->rc = rc;
    st->err = err;
    st->ips = std::move(ips);
    st->cv.notify_all();
  }).detach();

  std::unique_lock lk(st->mu);
  std::stop_callback wake(ctx.stop, [&st] {
    std::lock_guard l(st->mu);
    st->cv.notify_all();
  });
  // The loop copes with spurious wake-ups, and without a deadline it looks again every 100 ms. A
  // finished lookup is accepted even if the context has ended in the meantime.
  while (!st->done && !ctx.Done()) {
    if (ctx.deadline) {
      st->cv.wait_until(lk, *ctx.deadline);
    } else {
      st->cv.wait_for(lk, 100ms);
    }
  }
  if (!st->done) {
    // Cancellation carries no DNS code, so it does not trigger the IPv4 fallback; running out of
    // time is reported as DnsErrc::timeout.
    if (ctx.stop.stop_requested()) return Fail(ctx.Err().wrap(fmt::format("lookup {}", host)));
    return Fail(Error::from(make_error_code(DnsErrc::timeout), fmt::format("lookup {}: i/o timeout", host)));
  }
  DnsErrc code;
  switch (st->rc) {
    case 0: return std::move(st->ips);
    // An unknown name and a name without addresses of the wanted family are treated alike.
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
    case EAI_ADDRFAMILY:
      code = DnsErrc::no_such_host;
      break;
    case EAI_AGAIN:
      code = DnsErrc::temporary;
      break;
    case EAI_SYSTEM:
      return Fail(SysError(st->err)
                      .wrap(fmt::format("lookup {}", host)));
    default:
      code = DnsErrc::server_misbehaving;
      break;
  }
  return Fail(Error::from(make_error_code(code),
                          fmt::format("lookup {}: {}", host, dns_category().message(static_cast<int>(code)))));
}

// The list from resolveIPv4WithFallback is never empty on success, so `last` is set whenever the
// loop ends without a connection.
Result<Conn> dialIPv4Only(const Context& ctx, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto [host, portText] = *hp;
  auto ips = resolveIPv4WithFallback(ctx, host);
  if (!ips) return Fail(ips.error());
  auto port = parsePort(portText, "tcp4");
  if (!port) return Fail(port.error().wrap("dial tcp4"));
  const auto per_attempt = CurrentResolvers().ipv4_attempt_timeout;

  std::optional<Error> last;
  for (const auto& ip : *ips) {
    // The shorter limit keeps one dead address from using up the time of the others. A single
    // address has nothing to yield to and gets the full connect time-out.
    const Context attempt = ips->size() > 1 ? ctx.WithTimeout(per_attempt) : ctx;
    auto c = dialAddr(attempt, "tcp4", ip, *port);
    if (c) return c;
    last = c.error();
    if (ctx.Done()) break;
  }
  return Fail(*last);
}

namespace {

// An IPv4 text for an IPv4 or IPv4-mapped address; empty otherwise.
std::string asIPv4(const std::string& ip) {
  in_addr a4;
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a4, buf, sizeof buf);
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
  }
  return "";
}

bool isIPLiteral(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

// Merges the answers of all resolvers in the order they arrive, dropping duplicates and addresses
// without an IPv4 form. An IPv6 literal therefore ends in the error below without any lookup.
Result<std::vector<std::string>> resolveIPv4WithFallback(const Context& ctx, const std::string& host) {
  const Resolvers rs = CurrentResolvers();
  std::vector<std::string> result;
  auto keep = [&result](const std::vector<std::string>& ips) {
    for (const auto& ip : ips) {
      std::string v4 = asIPv4(ip);
      if (!v4.empty() && std::find(result.begin(), result.end(), v4) == result.end()) result.push_back(v4);
    }
  };

  if (isIPLiteral(host)) {
    // A literal resolves to itself; no resolver is asked.
    keep({host});
  } else {
    // One slot per resolver, so no lookup waits for the collector.
    struct Queue {
      std::mutex mu;
      std::condition_variable cv;
      std::deque<std::vector<std::string>> lists;
    };
    auto q = std::make_shared<Queue>();
    // Each task must call this exactly once, with an empty list on failure, because the collector
    // waits for n lists and would otherwise never finish.
    auto put = [q](std::vector<std::string> ips) {
      std::lock_guard lk(q->mu);
      q->lists.push_back(std::move(ips));
      q->cv.notify_one();
    };
    // The jthreads join at the end of this block, which is what allows the tasks to hold
    // references to ctx, rs and host.
    std::vector<std::jthread> tasks;
    const size_t n = 1 + rs.public_servers.size();
    tasks.emplace_back([&, put] {
      auto r = rs.system(ctx.WithTimeout(rs.lookup_timeout), host, AF_INET);
      put(r ? std::move(*r) : std::vector<std::string>{});
    });
    for (const auto& server : rs.public_servers) {
      tasks.emplace_back([&, put, server] {
        auto r = LookupIPv4Via(ctx.WithTimeout(rs.lookup_timeout), server, host);
        put(r ? std::move(*r) : std::vector<std::string>{});
      });
    }
    for (size_t taken = 0; taken < n; ++taken) {
      std::unique_lock lk(q->mu);
      // This wait has no limit of its own; it relies on each lookup ending under lookup_timeout or
      // the caller's context.
      q->cv.wait(lk, [&] { return !q->lists.empty(); });
      auto ips = std::move(q->lists.front());
      q->lists.pop_front();
      // Released before merging, so other lookups can deliver meanwhile. `result` needs no lock,
      // as only this thread touches it.
      lk.unlock();
      keep(ips);
    }
  }
  if (result.empty()) return Failf("all DNS servers failed for {}", host);
  return result;
}

}  // namespace detail
}  // namespace kivo::netutil
