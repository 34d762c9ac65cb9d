// What each policy action does to a request or its answer, and the reverse proxy they share.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/http/client.hpp"
#include "lib/http/proxy.hpp"
#include "pkg/exprext/policy.hpp"
#include "pkg/exprext/policy_internal.hpp"
#include "pkg/httputil/remote_addr.hpp"
#include "pkg/ratelimit/ratelimit.hpp"
#include "pkg/ssrfguard/ssrfguard.hpp"
#include "pkg/webhookvalidator/webhookvalidator.hpp"

namespace kivo::exprext {

namespace detail {

namespace {
// The work guard keeps io.run() from returning while no timer is pending; without it the thread
// would end at once on an idle context. `work` is built from `io`, so `io` must stay declared
// first.
struct PolicyTimers {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::once_flag started;
};
PolicyTimers& timers() {
  // Never destroyed: limiters live as long as the loaded rules, which live until the process ends.
  static auto* t = new PolicyTimers();
  return *t;
}
}  // namespace

// Hands out the context without starting it: handlers queued here wait until StartPolicyIO has
// been called.
boost::asio::io_context& PolicyIO() { return timers().io; }

// Any number of calls start one thread, and callers arriving during the first call wait for it.
// The thread is detached and uses the context for the rest of the process, which works because the
// object behind timers() is never destroyed.
void StartPolicyIO() {
  auto& t = timers();
  std::call_once(t.started, [&t] { std::thread([&t] { t.io.run(); }).detach(); });
}

}  // namespace detail

namespace {

// Go-style expansion of $1, ${1}, $name and ${name} ($$ is a dollar) for one match.
void expand(std::string& out, std::string_view tmpl, const re2::RE2& re, const std::vector<re2::StringPiece>& groups) {
  // Unbraced names take as many name characters as they can: "$1x" asks for a group called "1x",
  // while "${1}x" is group 1 followed by an x.
  auto isNameChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t i = 0; i < tmpl.size();) {
    const char c = tmpl[i];
    // A dollar at the very end has nothing to expand and is copied like any other character.
    if (c != '$' || i + 1 >= tmpl.size()) {
      out += c;
      i++;
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    std::string_view name;
    std::size_t next = 0;
    if (tmpl[i + 1] == '{') {
      auto close = tmpl.find('}', i + 2);
      std::size_t j = i + 2;
      while (j < tmpl.size() && isNameChar(tmpl[j])) j++;
      // The closing brace must directly follow at least one name character, so "${}", "${a-b}" and
      // "${a" are all kept as text. Only the dollar is consumed here; the rest is copied by the
      // following rounds.
      if (close == std::string_view::npos || close != j || j == i + 2) {
        out += c;  // malformed: the dollar stays as written
        i++;
        continue;
      }
      name = tmpl.substr(i + 2, j - (i + 2));
      next = close + 1;
    } else {
      std::size_t j = i + 1;
      while (j < tmpl.size() && isNameChar(tmpl[j])) j++;
      if (j == i + 1) {
        out += c;
        i++;
        continue;
      }
      name = tmpl.substr(i + 1, j - (i + 1));
      next = j;
    }
    int idx = -1;
    if (std::all_of(name.begin(), name.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
      // At most nine digits (999999999) fit an int, so std::stoi cannot throw out_of_range. A
      // longer number leaves idx at -1 and expands to nothing.
      if (name.size() < 10) idx = std::stoi(std::string(name));
    } else if (auto it = re.NamedCapturingGroups().find(std::string(name)); it != re.NamedCapturingGroups().end()) {
      idx = it->second;
    }
    // RE2 gives a null data pointer for a group that took no part in the match. Such a group, an
    // unknown name and a too large number all expand to the empty text.
    if (idx >= 0 && static_cast<std::size_t>(idx) < groups.size() && groups[idx].data() != nullptr) {
      out.append(groups[idx].data(), groups[idx].size());
    }
    i = next;
  }
}

// Every non-overlapping match of `re` in `src` replaced by the expanded `tmpl`; nullopt without a match.
std::optional<std::string> replaceAll(const re2::RE2& re, std::string_view src, std::string_view tmpl) {
  // One more than the capturing groups, because slot 0 holds the whole match.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(n);
  std::string out;
  bool matched = false;
  std::size_t last_end = 0, search = 0;
  const re2::StringPiece text(src.data(), src.size());
  // The `<=` allows one more search at the end of the text, where a pattern may still match
  // emptily. Example: "a*" on "baaac" with template "x" gives "xbxcx": empty at 0, "aaa" at 1 to
  // 4, the empty match at 4 skipped, empty at 5.
  while (search <= src.size()) {
    // The full text is passed with a start offset instead of a shortened text, so '^' does not
    // match again at each later search position.
    if (!re.Match(text, search, src.size(), re2::RE2::UNANCHORED, groups.data(), n)) break;
    // The groups point into `src` itself, so subtracting the base pointer gives offsets.
    const std::size_t a0 = groups[0].data() - src.data();
    const std::size_t a1 = a0 + groups[0].size();
    out.append(src.substr(last_end, a0 - last_end));
    // An empty match right after the previous match is not replaced.
    if (a1 > last_end || a0 == 0) {
      expand(out, tmpl, re, groups);
      matched = true;
    }
    last_end = a1;
    // After an empty match a1 equals `search`, so the search must move on by one or the loop would
    // never end. The skipped character is not lost: the next append starts from last_end.
    if (search + 1 > a1) {
      search++;
    } else {
      search = a1;
    }
  }
  if (!matched) return std::nullopt;
  out.append(src.substr(last_end));
  return out;
}

bool processCustomResponse(const Action& a, http::ResponseWriter& w) {
  // Headers go in before WriteHeader, which sends them with the status. Set replaces a value that
  // is already there, whereas processRedirect adds to it.
  for (const auto& [k, v] : a.HeadersMap()) w.Header().Set(k, v);
  w.WriteHeader(a.StatusCodeOrDef(200));
  // is_string is tested before get_ref, which needs a string. A missing, non-string or empty
  // content gives an answer without a body.
  if (auto it = a.Config.find("content"); it != a.Config.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    (void)w.Write(it->get_ref<const std::string&>());
  }
  return true;
}

// With a pattern, a path that does not match returns false and leaves the response untouched. Only
// the matched part is replaced: pattern "^/old" with "to" as "/new" sends "/old/a" to "/new/a".
// Without a pattern, "to" is the target as written and "$1" in it is not expanded.
bool processRedirect(const Action& a, http::ResponseWriter& w, http::Request& r) {
  std::string target;
  const auto to_it = a.Config.find("to");
  const std::string to = to_it != a.Config.end() && to_it->is_string() ? to_it->get<std::string>() : "";
  if (a.rt.RedirectRegExp) {
    auto replaced = replaceAll(*a.rt.RedirectRegExp, r.url.path, to);
    if (!replaced) return false;
    target = std::move(*replaced);
  } else {
    target = to;
  }
  for (const auto& [k, v] : a.HeadersMap()) w.Header().Add(k, v);
  http::Redirect(w, r, target, a.StatusCodeOrDef(307));
  return true;
}

void processHeaders(const Action& a, http::ResponseWriter& w, http::Request& r, bool add) {
  // Any context other than "response" means the request headers. The change is made to the header
  // map as it stands at this moment.
  http::Header& h = a.ContextType() == "response" ? w.Header() : r.header;
  if (add) {
    for (const auto& [k, v] : a.HeadersMap()) h.Add(k, v);
  } else {
    for (const auto& k : a.HeadersList()) h.Del(k);
  }
}

void processUrlRewrite(const Action& a, http::Request& r) {
  if (!a.rt.RewriteRegExp) return;
  const auto to_it = a.Config.find("to");
  const std::string to = to_it != a.Config.end() && to_it->is_string() ? to_it->get<std::string>() : "";
  // replaceAll gives nullopt when nothing matched, so the path then stays as it was. The query is
  // not part of the match.
  if (auto replaced = replaceAll(*a.rt.RewriteRegExp, r.url.path, to)) r.url.path = std::move(*replaced);
}

// Returns true after answering 403. An address that cannot be parsed lies in no network, so it
// fails a configured allow list and matches no deny entry.
bool processRestrictIPs(const Action& a, http::ResponseWriter& w, const http::Request& r) {
  const auto addr = httputil::ParseRemoteAddr(r);
  auto inAny = [&](const std::vector<netip::Prefix>& nets) {
    if (!addr) return false;
    for (const auto& n : nets) {
      if (n.Contains(*addr)) return true;
    }
    return false;
  };
  if ((!a.rt.CidrAllowNets.empty() && !inAny(a.rt.CidrAllowNets)) || inAny(a.rt.CidrDenyNets)) {
    w.WriteHeader(403);
    return true;
  }
  return false;
}

bool processRateLimit(const Action& a, http::ResponseWriter& w, const http::Request& r) {
  if (!a.rt.RateLimit) return false;
  // Started on first use, before the limiter is asked; later calls cost only the call_once check.
  detail::StartPolicyIO();
  if (a.rt.RateLimit->GetOrCreate(r)->Allow()) return false;
  w.WriteHeader(429);
  return true;
}

// Returns false to let the request go on. Without credentials the answer is 401 whatever the
// settings; credentials that match no entry are refused only when BasicAuthEnforce is set.
bool processUserList(const Action& a, http::ResponseWriter& w, const http::Request& r) {
  if (auto creds = http::BasicAuth(r)) {
    // `match` joins its two comparisons with `&` rather than `&&`, so the password is compared
    // even when the user name differs. For the same reason the loop has no early exit.
    bool ok = false;
    for (const auto& [user, password] : a.UserList()) {
      // Every entry is compared so the time taken says nothing about which user matched.
      const bool match = webhookvalidator::constantTimeEqual(user, creds->user) &
                         webhookvalidator::constantTimeEqual(password, creds->password);
      ok = ok || match;
    }
    if (ok || !a.rt.BasicAuthEnforce) return false;
  }
  w.Header().Set("WWW-Authenticate", fmt::format("Basic realm=\"{}\", charset=\"UTF-8\"", a.rt.BasicAuthRealm));
  w.WriteHeader(401);
  return true;
}

bool processVerifyWebhook(const Action& a, http::ResponseWriter& w, http::Request& r) {
  // A missing validator counts as a failed check: the answer is 401, not a pass.
  if (a.rt.WebhookValidator && a.rt.WebhookValidator->IsValid(r)) return false;
  w.WriteHeader(401);
  return true;
}

// Counts the bytes the proxy takes from the request body.
class countingBody final : public http::Body {
 public:
  explicit countingBody(std::shared_ptr<http::Body> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    // Only successful reads count. Relaxed order is enough because no other data is published
    // through this counter.
    if (n) consumed_.fetch_add(*n, std::memory_order_relaxed);
    return n;
  }
  void Close() override {}  // the request keeps its own body
  std::size_t Consumed() const { return consumed_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<http::Body> inner_;
  std::atomic<std::size_t> consumed_{0};
};

// Returns true once the proxy has answered, also with its own 502, and false when no proxy is set
// or a failure is left to the next handler.
bool processProxy(const Action& a, http::ResponseWriter& w, http::Request& r) {
  if (!a.rt.ReverseProxy) return false;
  // A per-request copy sharing the transport: the failure notice belongs to this request alone.
  http::ReverseProxy proxy = *a.rt.ReverseProxy;
  const bool keep_going = a.rt.ReverseProxyOnError == "continue";
  auto original = r.body;
  // A request without a body gets an empty one, so countingBody always has an inner body to read
  // from.
  auto counted = std::make_shared<countingBody>(original ? original : http::StringBody(""));
  r.body = counted;
  bool fell_through = false;
  // Captures locals by reference, which holds because `proxy` is itself a local copy and ServeHTTP
  // is called before they go out of scope.
  proxy.error_handler = [&](http::ResponseWriter& ew, http::Request&, const Error&) {
    // Falling through with part of the body gone would hand the next handler a truncated body.
    if (keep_going && counted->Consumed() == 0) {
      fell_through = true;
      return;
    }
    ew.WriteHeader(502);
  };
  proxy.ServeHTTP(w, r);
  // Puts the uncounted body back, so later handlers do not read through the wrapper. On a
  // fall-through none of it has been consumed.
  r.body = original;
  return !fell_through;
}

}  // namespace

// Picks the handler by Type. True means the request has been answered and nothing more should be
// written; false means processing may go on, as it does after header changes, rewrites and for a
// type not listed here.
bool Action::Process(http::ResponseWriter& w, http::Request& r) const {
  if (Type == kCustomResponse) return processCustomResponse(*this, w);
  if (Type == kDeny) {
    w.WriteHeader(StatusCodeOrDef(403));
    return true;
  }
  if (Type == kRedirect) return processRedirect(*this, w, r);
  if (Type == kAddHeaders) {
    processHeaders(*this, w, r, true);
    return false;
  }
  if (Type == kRemoveHeaders) {
    processHeaders(*this, w, r, false);
    return false;
  }
  if (Type == kUrlRewrite) {
    processUrlRewrite(*this, r);
    return false;
  }
  if (Type == kRestrictIPs) return processRestrictIPs(*this, w, r);
  if (Type == kRateLimit) return processRateLimit(*this, w, r);
  if (Type == kBasicAuth) return processUserList(*this, w, r);
  if (Type == kReverseProxy) return processProxy(*this, w, r);
  if (Type == kVerifyWebhook) return processVerifyWebhook(*this, w, r);
  return false;  // compress_response is installed by ProcessRequest
}

// Looks the name up once, checks each numeric address with ssrfguard and dials that same address.
// Dialing the host name instead would cause a second lookup, whose result could differ from what
// was checked.
Result<std::unique_ptr<http::Conn>> CloudDialContext(std::string_view host_port, std::stop_token stop) {
  std::string host, port;
  http::SplitHostPort(host_port, host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address several times, once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Failf("dial tcp {}: lookup {}: {}", host_port, host, gai_strerror(rc));
  }
  std::vector<std::string> addrs;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (inet_ntop(ai->ai_family, src, buf, sizeof buf)) {
      // IPv6 addresses need brackets to set the port apart: "::1" with port 443 becomes
      // "[::1]:443".
      addrs.push_back(ai->ai_family == AF_INET6 ? fmt::format("[{}]:{}", buf, port) : fmt::format("{}:{}", buf, port));
    }
  }
  freeaddrinfo(res);
  // Stays as the result only if the lookup gave nothing usable; each refused or failed address
  // replaces it, so the caller sees the last failure.
  Error last("dial tcp " + std::string(host_port) + ": no addresses");
  for (const auto& addr : addrs) {
    // A refused address is skipped rather than ending the dial, since another address of the same
    // host may be allowed.
    if (auto st = ssrfguard::Control("tcp", addr); !st) {
      last = Error(fmt::format("dial tcp {}: {}", addr, st.error().text()));
      continue;
    }
    // The 30 seconds apply to each address, so three silent ones can take 90 seconds in all.
    auto conn = http::DialTCP(addr, std::chrono::seconds(30), stop);
    if (!conn) {
      last = conn.error();
      continue;
    }
    const int fd = (*conn)->Fd();
    // The first keep-alive probe goes out after 30 idle seconds and further ones every 30. The
    // results are ignored because the connection works without these options.
    int on = 1, secs = 30;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    return conn;
  }
  return Fail(last);
}

std::shared_ptr<http::ReverseProxy> NewSingleHostReverseProxy(const http::URL& target, bool cloud) {
  http::TransportOptions opts;
  opts.max_idle_conns = 100;
  opts.max_idle_conns_per_host = 2;
  opts.idle_conn_timeout = std::chrono::seconds(90);
  opts.tls_handshake_timeout = std::chrono::seconds(10);
  opts.expect_continue_timeout = std::chrono::seconds(1);
  opts.response_header_timeout = std::chrono::milliseconds(0);
  opts.dial_timeout = std::chrono::milliseconds(0);  // no connect time-out of our own
  // This dialer brings its own 30 second limit for each address, so cloud connections are bounded
  // even though dial_timeout is zero.
  if (cloud) opts.dial = CloudDialContext;
  auto proxy = std::make_shared<http::ReverseProxy>();
  proxy->transport = std::make_shared<http::Transport>(std::move(opts));
  // Only the target's scheme and host are used: the request keeps its own path and query.
  proxy->rewrite = [scheme = target.scheme, host = target.host](http::Request& out) {
    out.url.scheme = scheme;
    out.url.host = host;
    out.host = host;
  };
  return proxy;
}

}  // namespace kivo::exprext
