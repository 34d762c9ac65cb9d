// Redirect, CORS, access lists, rate limit, key and basic authentication, header rewriting.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <array>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/http/header.hpp"
#include "pkg/cidrext/cidrext.hpp"
#include "pkg/client/middleware/middleware.hpp"
#include "pkg/httputil/remote_addr.hpp"
#include "pkg/ratelimit/ratelimit.hpp"
#include "pkg/stringext/stringext.hpp"

namespace kivo::middleware {

namespace {

// Different lengths end it at once, then bytes are folded one by one over the whole text:
// "Upgrade" equals "upgrade", while "keep-alive, Upgrade" does not.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts keep bytes from 0x80 up non-negative; std::tolower is undefined for negative
    // values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The status goes out before the body, so a caller that needs a response header must set it before
// calling, as NewBasicAuth does with its challenge. A failed write is ignored because the status
// is already written.
void servePage(http::ResponseWriter& w, int status, const Page& page, const kivoproxy::Values& values) {
  w.WriteHeader(status);
  (void)w.Write(page->Execute(values));
}

std::string requestID(const http::Request& r) { return std::string(r.header.Get("X-Request-Id")); }

// Secrets are compared as SHA-256 digests with CRYPTO_memcmp: the time taken depends neither on
// where the texts differ nor on their lengths.
// Every request hashes what it presents: the algorithm is looked up once per process and each
// thread keeps one context, where the one-shot call fetched the algorithm and made a context each
// time (most of the authentication links' cost).
using Digest = std::array<unsigned char, 32>;
struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
// The static is filled once, even when threads race here, and owns the fetched algorithm. If the
// fetch fails, EVP_sha256() is returned instead; that pointer is not owned, so it stays out of the
// unique_ptr.
const EVP_MD* sha256() {
  static const std::unique_ptr<EVP_MD, MdFree> fetched(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
  return fetched ? fetched.get() : EVP_sha256();
}
// The context is made on a thread's first call and reused by its later ones, so hashing needs no
// lock.
Digest digest(std::string_view s) {
  thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Digest d{};
  unsigned int n = 0;
  // The init call resets the reused context, so nothing of the thread's previous text gets into
  // this digest. If the context is missing or a step fails, the one-shot call hashes the same text
  // from the start.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), s.data(), s.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), d.data(), &n) != 1) {
    EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
  }
  return d;
}
bool sameDigest(const Digest& a, const Digest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// Reset timers of the rate-limit links; they run for the rest of the process.
struct LimiterIO {
  boost::asio::io_context io;
  // Declared after io because it is built from io's executor. It keeps run() from returning while
  // no timer is pending; without it the thread could end before the first limiter sets one.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::once_flag started;
};
boost::asio::io_context& limiterIO() {
  static auto* t = new LimiterIO();  // never destroyed: limiters live until the process ends
  // The first caller starts the single thread and later callers get the same io_context. The
  // thread is detached and never joined, so the object it runs on must outlive it.
  std::call_once(t->started, [] { std::thread([] { t->io.run(); }).detach(); });
  return t->io;
}

// err is written only on failure, so one Status can serve several calls in a row. A failure
// returns an empty vector, which looks just like an empty pattern list: callers have to test err.
// The unique_ptrs are there because RE2 objects cannot be copied or moved.
std::vector<std::unique_ptr<re2::RE2>> compilePatterns(const std::vector<std::string>& patterns, Status& err) {
  std::vector<std::unique_ptr<re2::RE2>> out;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& p : patterns) {
    auto re = std::make_unique<re2::RE2>(p, opts);
    if (!re->ok()) {
      err = Failf("failed to parse UA filter {}: {}", p, re->error());
      return {};
    }
    out.push_back(std::move(re));
  }
  return out;
}

}  // namespace

// "X-B:b:c" gives the name "X-B" and the value "b:c", and blanks on either side of the colon stay.
// A repeated name overwrites the earlier value. The first entry without a colon ends the parse,
// and format needs a placeholder to name it.
Result<HeaderEntries> parseEntries(const std::vector<std::string>& entries, std::string_view format) {
  HeaderEntries out;
  for (const auto& e : entries) {
    auto colon = e.find(':');
    if (colon == std::string::npos) return Fail(fmt::format(fmt::runtime(format), e));
    out[e.substr(0, colon)] = e.substr(colon + 1);
  }
  return out;
}

// ---- HTTPS redirect ----

http::Handler NewHTTPSRedirect(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Upgrades (WebSocket) are never redirected: the client cannot follow a redirect there.
    if (r.header.Get("X-Forwarded-Proto") == "https" || equalFoldASCII(r.header.Get("Connection"), "upgrade")) {
      next(w, r);
      return;
    }
    // The request target is preferred because it keeps the path and query as sent, escapes
    // included. A target that does not start with a slash, such as an absolute URL, could not
    // follow the host, so the parsed URL supplies the path then.
    std::string uri = !r.request_uri.empty() && r.request_uri[0] == '/' ? r.request_uri : r.url.RequestURI();
    // With 307 the client repeats the same method and body, so a POST stays a POST.
    http::Redirect(w, r, "https://" + r.host + uri, 307);
  };
}

// ---- CORS ----

std::string cors::GetCorsHeaderValueToSet(const http::Request& r, const std::string& name, std::string_view echo,
                                          std::string_view def) const {
  // A configured entry wins even if its value is empty; the request's own header comes next, and
  // only when it has a value; def is last.
  if (auto it = headers_.find(name); it != headers_.end()) return it->second;
  if (!echo.empty()) {
    if (auto v = r.header.Get(echo); !v.empty()) return std::string(v);
  }
  return std::string(def);
}

namespace {
// nullopt keeps "not configured" apart from "configured with an empty value", which must still
// override the default.
std::optional<std::string> configured(const HeaderEntries& headers, const std::string& name) {
  if (auto it = headers.find(name); it != headers.end()) return it->second;
  return std::nullopt;
}
// GetCorsHeaderValueToSet's rule without copying the value.
std::string_view corsValue(const std::optional<std::string>& set, const http::Request& r, std::string_view echo,
                           std::string_view def) {
  // The returned view points into the configured value, the request or the default, and must not
  // outlive it.
  if (set) return *set;
  if (!echo.empty()) {
    if (auto v = r.header.Get(echo); !v.empty()) return v;
  }
  return def;
}
}  // namespace

// The lookups read headers_, not the parameter, which has been moved from by then. Members are
// initialised in the order the class declares them, so headers_ has to be declared before the four
// optionals.
cors::cors(HeaderEntries headers)
    : headers_(std::move(headers)),
      origin_(configured(headers_, "Access-Control-Allow-Origin")),
      credentials_(configured(headers_, "Access-Control-Allow-Credentials")),
      methods_(configured(headers_, "Access-Control-Allow-Methods")),
      allowHeaders_(configured(headers_, "Access-Control-Allow-Headers")) {}

// Without a methods entry, a request asking for PUT in Access-Control-Request-Method gets PUT
// back; without that request header it gets the default list.
void cors::HandleRequest(http::Header& h, const http::Request& r) const {
  h.Set("Access-Control-Allow-Origin", corsValue(origin_, r, "", "*"));
  h.Set("Access-Control-Allow-Credentials", corsValue(credentials_, r, "", "true"));
  h.Set("Access-Control-Allow-Methods", corsValue(methods_, r, "Access-Control-Request-Method", "GET, HEAD, POST"));
  h.Set("Access-Control-Allow-Headers", corsValue(allowHeaders_, r, "Access-Control-Request-Headers",
                                                  "Accept, Accept-Language, Content-Language, Origin"));
}

Result<http::Handler> NewCors(http::Handler next, const std::vector<std::string>& entries) {
  auto headers = parseEntries(entries, "failed to parse response header {}, incorrect format");
  if (!headers) return tl::unexpected(headers.error());
  auto c = std::make_shared<const cors>(std::move(*headers));
  return http::Handler([c, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Set before the next handler runs, because headers have to be in place before it starts to
    // write its response.
    c->HandleRequest(w.Header(), r);
    // Any OPTIONS request ends here, not just a CORS preflight. Methods are compared with case, so
    // "options" goes on to the next handler.
    if (r.method == "OPTIONS") {
      w.WriteHeader(200);
      return;
    }
    next(w, r);
  });
}

// ---- CIDR lists ----

Result<Link<AllowDenySettings>> NewCidr(http::Handler next, const std::vector<std::string>& allow,
                                        const std::vector<std::string>& deny, Page page) {
  auto list = cidrext::NewAllowDenyList(allow, deny);
  if (!list) return tl::unexpected(list.error());
  auto h = [list = std::move(*list), page, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto ips = httputil::SourceIPs(r);
    // Without a source address there is nothing to check against the lists, so the request is
    // refused and the page gets no IP value.
    if (ips.empty()) {
      servePage(w, 403, page, {{"RequestID", requestID(r)}});
      return;
    }
    // Only the first address is checked, and it is also the one the page shows.
    if (list.IsAllowed(ips.front())) {
      next(w, r);
      return;
    }
    servePage(w, 403, page, {{"IP", ips.front().ToString()}, {"RequestID", requestID(r)}});
  };
  return Link<AllowDenySettings>{h, {{"allow_list", allow}, {"deny_list", deny}}};
}

// ---- user-agent lists ----

Result<Link<AllowDenySettings>> NewUserAgent(http::Handler next, Page page, const std::vector<std::string>& allow,
                                             const std::vector<std::string>& deny) {
  Status err = Ok();
  // The handler is copied into the Link below, and a vector of unique_ptr cannot be copied, so the
  // handler's copies share the compiled patterns.
  auto allowRe = std::make_shared<const std::vector<std::unique_ptr<re2::RE2>>>(compilePatterns(allow, err));
  if (!err) return tl::unexpected(err.error());
  auto denyRe = std::make_shared<const std::vector<std::unique_ptr<re2::RE2>>>(compilePatterns(deny, err));
  if (!err) return tl::unexpected(err.error());
  auto h = [allowRe, denyRe, page, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string_view ua = r.header.Get("User-Agent");
    // PartialMatch searches the whole value: "bot" matches anywhere in it, "^curl/" only at its
    // start.
    auto matches = [ua](const std::unique_ptr<re2::RE2>& re) { return re2::RE2::PartialMatch(ua, *re); };
    // An empty allow list admits everyone; otherwise at least one pattern has to match. Deny
    // patterns are tried only on what got through: with allow "^curl/" and deny "8\.0", "curl/8.0"
    // is refused.
    bool refused = !allowRe->empty() && std::none_of(allowRe->begin(), allowRe->end(), matches);
    if (!refused) refused = std::any_of(denyRe->begin(), denyRe->end(), matches);
    if (refused) {
      servePage(w, 403, page, {{"UserAgent", std::string(ua)}, {"RequestID", requestID(r)}});
      return;
    }
    next(w, r);
  };
  return Link<AllowDenySettings>{h, {{"allow_list", allow}, {"deny_list", deny}}};
}

// ---- rate limit ----

Result<Link<int64_t>> NewRateLimit(http::Handler next, int64_t limit, std::chrono::nanoseconds period) {
  // Clamped before the narrowing cast, which would otherwise change large values: 5000000000
  // becomes 2147483647, and -1 becomes 0. The settings returned below still report the limit as
  // given.
  const auto clamped = static_cast<int32_t>(std::clamp<int64_t>(limit, 0, INT32_MAX));
  auto rl = ratelimit::RateLimit::NewRateLimit(limiterIO(), clamped, period);
  if (!rl) return tl::unexpected(rl.error());
  std::shared_ptr<ratelimit::RateLimit> limiter = std::move(*rl);
  limiter->Start();
  auto h = [limiter, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Allow() is told nothing about the request, so all clients of this link draw on one budget,
    // shared by the handler's copies too.
    if (!limiter->Allow()) {
      http::PlainError(w, "Too Many Requests", 429);
      return;
    }
    next(w, r);
  };
  return Link<int64_t>{h, limit};
}

// ---- key authentication ----

Link<std::vector<std::string>> NewKeyAuth(http::Handler next, const std::vector<std::string>& keys) {
  // The handler holds only digests of the keys; the settings get masked forms in the same order as
  // the keys.
  auto digests = std::make_shared<std::vector<Digest>>();
  std::vector<std::string> masked;
  for (const auto& k : keys) {
    digests->push_back(digest(k));
    masked.push_back(stringext::MaskToken(k));
  }
  auto h = [digests, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const Digest given = digest(r.header.Get("X-Token"));
    bool ok = false;
    for (const auto& d : *digests) ok |= sameDigest(d, given);  // every key, no early exit
    if (!ok) {
      http::PlainError(w, "Unauthorized", 401);
      return;
    }
    next(w, r);
  };
  return {h, std::move(masked)};
}

// ---- basic authentication ----

Result<Link<std::vector<std::string>>> NewBasicAuth(http::Handler next, const std::vector<std::string>& entries,
                                                    Page page) {
  auto users = parseEntries(entries, "failed to parse basic-auth {}, incorrect format");
  if (!users) return tl::unexpected(users.error());
  std::vector<std::string> names;
  // Taken from the entries, not the map, so order and repeats survive: "bob:old" and "bob:new"
  // list bob twice but leave one credential, the later one. find() cannot miss here, since
  // parseEntries has accepted all entries.
  for (const auto& e : entries) names.push_back(e.substr(0, e.find(':')));
  auto creds = std::make_shared<std::vector<std::pair<Digest, Digest>>>();
  for (const auto& [user, password] : *users) creds->emplace_back(digest(user), digest(password));
  auto h = [creds, page, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    bool ok = false;
    if (auto given = http::BasicAuth(r)) {
      const Digest u = digest(given->user), p = digest(given->password);
      // User and password must match within the same entry. The single & evaluates both
      // comparisons, where && would skip the second after a wrong user name and so show in the
      // timing.
      for (const auto& [du, dp] : *creds) ok |= sameDigest(du, u) & sameDigest(dp, p);
    }
    if (ok) {
      next(w, r);
      return;
    }
    // Has to come before servePage, which writes the status.
    w.Header().Set("WWW-Authenticate", "Basic realm=\"restricted\", charset=\"UTF-8\"");
    servePage(w, 401, page, {{"RequestID", requestID(r)}});
  };
  return Link<std::vector<std::string>>{h, std::move(names)};
}

// ---- header rewriting ----

Result<Link<HeaderEntries>> NewRequestHeader(http::Handler next, const std::vector<std::string>& entries) {
  auto headers = parseEntries(entries, "failed to parse request header {}, incorrect format");
  if (!headers) return tl::unexpected(headers.error());
  // The map is copied here because the original is moved into the Link's settings below.
  auto h = [headers = *headers, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    for (const auto& [name, value] : headers) {
      // The host lives in its own request field, not among the headers. An empty value therefore
      // clears that field, while for other names it deletes the header.
      if (equalFoldASCII(name, "host")) {
        r.host = value;  // kept as written, blanks included
      } else if (value.empty()) {
        r.header.Del(name);
      } else {
        r.header.Set(name, value);
      }
    }
    next(w, r);
  };
  return Link<HeaderEntries>{h, std::move(*headers)};
}

Result<Link<HeaderEntries>> NewResponseHeader(http::Handler next, const std::vector<std::string>& entries) {
  auto headers = parseEntries(entries, "failed to parse response header {}, incorrect format");
  if (!headers) return tl::unexpected(headers.error());
  auto h = [headers = *headers, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Runs before the next handler, which can still replace these values. Unlike in
    // NewRequestHeader, an empty value does not delete: the header is set with empty text.
    for (const auto& [name, value] : headers) w.Header().Set(name, value);
    next(w, r);
  };
  return Link<HeaderEntries>{h, std::move(*headers)};
}

}  // namespace kivo::middleware
