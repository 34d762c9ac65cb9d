/*
 * Sends HTTP requests through libcurl over sockets opened by the project's own dialer, and follows
 * redirects itself. Do loops over a transport's RoundTrip and rewrites the request for each hop.
 * In CurlTransport, acquire loads the library and perform sets up a fresh easy handle whose
 * callbacks share one Exchange: openSocket dials, sslCtx applies the TLS settings, onHeader and
 * onBody gather the answer, and onProgress reports cancellation. Connections and TLS sessions
 * outlive a handle in Share, cookies in CookieJar, both behind locks. The library must be loaded
 * before the curl calls and stay loaded until the handle is gone.
 */
#include "pkg/netutil/http.hpp"

#include "lib/curl/curl.hpp"
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <tuple>

#include "lib/http/header.hpp"
#include "pkg/netutil/dial_internal.hpp"
#include "pkg/netutil/tls.hpp"

namespace kivo::netutil {

namespace {

using namespace std::chrono_literals;

// The sizes are compared first because this form of std::equal reads b without a bound. The casts
// matter too: tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl::easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl::slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl::url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Header lines arrive from curl with their line end, so " gzip\r\n" gives "gzip". The result is a
// copy, as curl's buffer is gone after the callback.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// State the curl callbacks of one exchange share.
struct Exchange {
  // Borrowed from the caller of perform, which outlasts the exchange.
  const HttpRequest* req = nullptr;
  // Without brackets for IPv6, as splitURL strips them and openSocket puts them back.
  std::string host;
  std::string port;
  // The transport's TLS settings, made at the first handshake that needs them (null for http).
  std::function<const TLSConfig&()> tls;
  // Keeps the dialer's own error, since curl itself learns just that no socket was opened;
  // transportError brings it back.
  std::optional<Error> dial_error;
  HttpResponse resp;
  const BodySink* sink = nullptr;  // streamed: the body is handed on, not kept
};

// Ignores the address curl offers, which is the literal set by CURLOPT_CONNECT_TO, and dials the
// real host instead. A colon in the host means IPv6 and calls for brackets: "::1" and "443" become
// "[::1]:443". release() hands the descriptor to curl, which closes it from then on.
curl_socket_t openSocket(void* clientp, curlsocktype purpose, curl_sockaddr*) {
  auto* ex = static_cast<Exchange*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  std::string address = ex->host.find(':') != std::string::npos ? "[" + ex->host + "]:" + ex->port
                                                                   : ex->host + ":" + ex->port;
  auto conn = DialContext(ex->req->ctx, "tcp", address);
  if (!conn) {
    ex->dial_error = conn.error();
    return CURL_SOCKET_BAD;
  }
  return conn->release();
}

// The socket from openSocket is already connected; this answer makes curl skip its own connect(),
// which would otherwise aim at the literal address.
int sockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Called by curl for each new TLS connection only (a reused one has its context already).
CURLcode sslCtx(CURL*, void* sslctx, void* clientp) {
  auto* ex = static_cast<Exchange*>(clientp);
  if (!ex->tls) return CURLE_SSL_CERTPROBLEM;
  ex->tls().Apply(static_cast<SSL_CTX*>(sslctx));
  return CURLE_OK;
}

// Curl passes one whole header line per call. Returning anything but size * n would make it abort
// the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* clientp) {
  auto* ex = static_cast<Exchange*>(clientp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 1xx answers) starts the header set afresh.
    ex->resp.header = Headers();
    auto sp = line.find(' ');
    ex->resp.proto = std::string(line.substr(0, sp));
    if (ex->resp.proto == "HTTP/2") ex->resp.proto = "HTTP/2.0";
    if (sp != std::string_view::npos) {
      int code = 0;
      // Builds the code digit by digit up to the first other character: "HTTP/1.1 200 OK" gives 2,
      // 20, 200.
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        code = code * 10 + (line[i] - '0');
      }
      ex->resp.status = code;
    }
    return size * n;
  }
  // Splits at the first colon, so a value such as a URL keeps its own colons. The blank line that
  // ends the headers has none and is passed over.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->resp.header.Add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

// May run many times for one answer, with pieces of any size. The view given to the sink is valid
// during that call alone, so a sink must copy what it wants to keep.
size_t onBody(char* data, size_t size, size_t n, void* clientp) {
  auto* ex = static_cast<Exchange*>(clientp);
  if (ex->sink) {
    (*ex->sink)(std::string_view(data, size * n));
  } else {
    ex->resp.body.append(data, size * n);
  }
  return size * n;
}

// A nonzero result makes curl stop with CURLE_ABORTED_BY_CALLBACK, which transportError turns into
// the context's error.
int onProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(clientp)->req->ctx.stop.stop_requested() ? 1 : 0;
}

}  // namespace

bool IsUnexpectedEOF(const Error& err) { return err.has<UnexpectedEOF>(); }

// Covers an answer cut off midway, tagged UnexpectedEOF by transportError, and a connection closed
// before a single byte came, which is found by the CURLcode that transportError attaches.
bool IsEndOfData(const Error& err) {
  if (IsUnexpectedEOF(err)) return true;
  auto* rc = err.find<CURLcode>();
  return rc && *rc == CURLE_GOT_NOTHING;
}

// Fallback for transports that cannot stream: the whole body is collected first, then handed to
// the sink in one call. An empty body makes no call, and the body is cleared so that, as with real
// streaming, the response does not carry it as well.
Result<HttpResponse> HttpTransport::RoundTripStream(const HttpRequest& req, const BodySink& sink) {
  auto resp = RoundTrip(req);
  if (!resp) return resp;
  if (!resp->body.empty()) sink(resp->body);
  resp->body.clear();
  return resp;
}

// ---- Headers ----

void Headers::Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

// Del removes every entry of that name in any letter case, so one entry is left, now at the end of
// the list.
void Headers::Set(const std::string& name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Headers::Del(const std::string& name) {
  std::erase_if(items_, [&](const auto& kv) { return iequals(kv.first, name); });
}

// Returns the first match in the order added; use Values for a header that may repeat.
std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

// ---- cookies ----

// curl keeps cookies per handle; the jar carries them from one handle to the next in curl's
// own line form, so matching, expiry and public-suffix rules stay curl's.
class CookieJar {
 public:
  // Notes in `loaded` the key of each cookie given to the handle. StoreFrom needs that list to
  // tell a cookie the server removed from one this handle never had.
  void LoadInto(CURL* easy, std::vector<std::string>& loaded) {
    std::lock_guard lk(mu_);
    curl::easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    for (const auto& [key, line] : cookies_) {
      curl::easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
      loaded.push_back(key);
    }
  }
  // Merges the handle's cookies back instead of replacing the jar. If this exchange loaded A, and
  // another stored B meanwhile, B is absent from `now` but also from `loaded`, so it stays; A is
  // erased if curl no longer lists it.
  void StoreFrom(CURL* easy, const std::vector<std::string>& loaded) {
    curl_slist* list = nullptr;
    if (curl::easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
    // The list from easy_getinfo belongs to the caller, so it is freed here on leaving.
    Slist owned(list);
    std::map<std::string, std::string> now;
    for (curl_slist* l = list; l; l = l->next) now.emplace(keyOf(l->data), l->data);
    std::lock_guard lk(mu_);
    for (const auto& key : loaded) {
      if (!now.count(key)) cookies_.erase(key);  // expired or deleted by the answer
    }
    for (auto& [k, v] : now) cookies_[k] = v;
  }

 private:
  // domain, path and name: the fields 0, 2 and 5 of curl's tab-separated line.
  static std::string keyOf(std::string_view line) {
    std::vector<std::string_view> f;
    size_t start = 0;
    // Stops at seven fields. The fields a.test, FALSE, /, FALSE, 0, sid, abc give a key of a.test,
    // / and sid, so a new value or expiry replaces the old cookie rather than adding a second one.
    while (f.size() < 7) {
      size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // A line with too few fields serves as its own key, which also keeps f[5] in range.
    if (f.size() < 6) return std::string(line);
    return fmt::format("{}\t{}\t{}", f[0], f[2], f[5]);
  }

  std::mutex mu_;
  std::map<std::string, std::string> cookies_;
};

std::shared_ptr<CookieJar> NewCookieJar() { return std::make_shared<CookieJar>(); }

// ---- transports ----

namespace {

// Connections, TLS sessions and DNS answers shared by the handles of one pooled transport. It
// keeps the library loaded while it holds connections.
class Share {
 public:
  explicit Share(curl::Handle lib) : lib_(std::move(lib)), sh_(curl::share_init()) {
    curl::share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl::share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    // The static callbacks get `this` back as their user pointer, so a Share must stay at one
    // address; it is held through shared_ptr.
    curl::share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl::share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl::share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Runs before the members are destroyed, which matters because curl takes the locks during
  // cleanup and its code must still be loaded.
  ~Share() { curl::share_cleanup(sh_); }
  CURLSH* get() const { return sh_; }
  const curl::Handle& lib() const { return lib_; }

 private:
  // One mutex per kind of data, so work on connections does not block work on TLS sessions. The
  // access mode is ignored: shared access is locked as exclusively as single access.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mu_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->mu_[static_cast<size_t>(data) % kLocks].unlock();
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  curl::Handle lib_;  // released after the share is cleaned up
  CURLSH* sh_;
  std::mutex mu_[kLocks];
};

// Each request gets its own handle and its own Exchange on the stack of perform. What calls have
// in common is the pool in share_ and the settings in tls_.
class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(bool keep_alive) : keep_alive_(keep_alive) {}

  Result<HttpResponse> RoundTrip(const HttpRequest& req) override { return perform(req, nullptr); }
  Result<HttpResponse> RoundTripStream(const HttpRequest& req, const BodySink& sink) override {
    return perform(req, &sink);
  }

  // The TLS settings are made once per transport, as its connections all share them, and only
  // when a handshake needs them: reading the system's roots costs more than a whole plain-HTTP
  // command, and most commands never speak TLS (a local service address, offline secrets).
  const TLSConfig& tls() {
    // Handshakes on several threads may get here together: one builds the settings while the
    // others wait. The reference returned stays valid as long as the transport.
    std::call_once(tls_once_, [this] { tls_ = TLSConfigWithFallback(); });
    return tls_;
  }

  // Drops the transport's reference to the pool. Exchanges under way hold their own, so its
  // connections close when the last of them ends, and the next request starts a new pool.
  void CloseIdleConnections() override {
    std::lock_guard lock(mu_);
    share_.reset();
  }

 private:
  // The library for one exchange and, when pooling, the pool its connection comes from. The pool
  // is made on first use, so a transport that never sends loads nothing.
  Result<std::pair<curl::Handle, std::shared_ptr<Share>>> acquire() {
    std::lock_guard lock(mu_);
    if (share_) return std::pair{share_->lib(), share_};
    auto lib = curl::Load();
    if (!lib) return Fail(lib.error());
    // Without keep-alive share_ stays null, and the pair returned carries the library alone.
    if (keep_alive_) share_ = std::make_shared<Share>(*lib);
    return std::pair{*lib, share_};
  }

  Result<HttpResponse> perform(const HttpRequest& req, const BodySink* sink) {
    Exchange ex;
    ex.req = &req;
    ex.sink = sink;
    // Must come before splitURL, which already calls into curl. `used` also holds the library
    // handle, and being declared before `easy` it is released after it.
    auto used = acquire();
    if (!used) return Fail(used.error());
    const std::shared_ptr<Share> share = used->second;  // outlives the handle below
    std::string scheme;
    if (auto target = splitURL(req.url); !target) {
      return Fail(target.error());
    } else {
      std::tie(scheme, ex.host, ex.port) = *target;
    }
    if (req.ctx.Done()) return Fail(req.ctx.Err());
    // Left unset for plain http, so sslCtx can refuse a handshake that was not expected. Wrapping
    // tls() in a function puts off the cost of building the settings.
    if (scheme == "https") ex.tls = [this]() -> const TLSConfig& { return tls(); };

    Easy easy(curl::easy_init());
    if (!easy) return Fail("cannot create an HTTP handle");
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl::easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl::easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl::easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl::easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl::easy_setopt(h, CURLOPT_PROXY, "");  // environment proxies are ignored
    // Redirects are left to Do, which drops credentials and runs the caller's check between hops.
    curl::easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

    // Every connection goes through our dialer: curl is told to connect to a literal (so it
    // does no lookup) and is handed the socket that DialContext connected to the real host.
    Slist connect_to(curl::slist_append(nullptr, "::127.0.0.1:"));
    curl::easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    curl::easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl::easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
    curl::easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, sockOpt);
    curl::easy_setopt(h, CURLOPT_SOCKOPTDATA, &ex);

    curl::easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl::easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Clears curl's default CA file and directory, so the roots are those sslCtx puts into the
    // context. Peer and host name checks stay on.
    curl::easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl::easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl::easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, sslCtx);
    curl::easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex);

    if (keep_alive_) {
      // share is non-null here, as acquire makes a pool whenever keep_alive_ is set.
      curl::easy_setopt(h, CURLOPT_SHARE, share->get());
      // HTTP/2 is offered in the TLS handshake; plain http stays on HTTP/1.1.
      curl::easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      curl::easy_setopt(h, CURLOPT_MAXCONNECTS, 100L);
      curl::easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
      // The dial has its own 30 s; the TLS handshake gets 10 s on top.
      curl::easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 40000L);
      curl::easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    } else {
      curl::easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      // Neither takes a connection from a pool nor leaves one behind: each exchange dials anew and
      // closes at the end.
      curl::easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl::easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      curl::easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 0L);
    }
    if (req.ctx.deadline) {
      // Rounds up and keeps at least 1, because curl reads 0 as no timeout at all. With 0.3 ms
      // left the limit is 1 ms, and so it is for a deadline 5 ms past.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*req.ctx.deadline - Clock::now()).count();
      curl::easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    }
    // Curl calls the progress function only when this is 0; without it a stop request would go
    // unnoticed during a transfer.
    curl::easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl::easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl::easy_setopt(h, CURLOPT_XFERINFODATA, &ex);

    // Method and body.
    if (req.method == "GET" && !req.body) {
      curl::easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      // Tells curl to expect no body. With HEAD set as a mere custom verb it would wait for the
      // announced bytes.
      curl::easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (req.body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        // Curl keeps the pointer without copying the bytes, so the body must last through
        // easy_perform. That is why the empty case uses a member and not a temporary.
        const std::string& body = req.body ? *req.body : empty_;
        // Given explicitly so a body with zero bytes is sent whole and not measured with strlen.
        curl::easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl::easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      }
      // Setting a body makes curl send POST, so other methods override the verb: PUT goes out with
      // the POST machinery under its own name. A DELETE without a body just gets the verb.
      if (req.method != "POST") curl::easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    // Headers exactly as given: curl's own Accept and Expect are dropped unless asked for, and
    // an empty value is sent as an empty value (curl's "Name;" form).
    curl_slist* hl = nullptr;
    for (const auto& [k, v] : req.header.Items()) {
      // slist_append copies the text, so the temporary string may end with the statement.
      hl = curl::slist_append(hl, (v.empty() ? k + ";" : k + ": " + v).c_str());
    }
    if (!req.header.Has("Accept")) hl = curl::slist_append(hl, "Accept:");
    if (!req.header.Has("Expect")) hl = curl::slist_append(hl, "Expect:");
    // With a body set, curl would otherwise add a form content type of its own.
    if (!req.header.Has("Content-Type")) hl = curl::slist_append(hl, "Content-Type:");
    Slist headers(hl);
    curl::easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Curl decodes gzip itself when asked this way. A caller who sets Accept-Encoding gets the
    // body as it was sent.
    if (!req.header.Has("Accept-Encoding")) curl::easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

    curl::easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl::easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl::easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl::easy_setopt(h, CURLOPT_WRITEDATA, &ex);

    std::vector<std::string> loaded;
    if (req.jar) req.jar->LoadInto(h, loaded);

    CURLcode rc = curl::easy_perform(h);
    // Must run while the handle still exists, as it holds the cookies. A failed exchange leaves
    // the jar as it was.
    if (req.jar && rc == CURLE_OK) req.jar->StoreFrom(h, loaded);
    if (rc != CURLE_OK) return Fail(transportError(req, rc, errbuf, ex));
    long status = 0;
    curl::easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    ex.resp.status = static_cast<int>(status);
    return std::move(ex.resp);
  }

  static Result<std::tuple<std::string, std::string, std::string>> splitURL(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl::url());
    if (curl::url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
      return Failf("parse {:?}: invalid URL", url);
    }
    char* host = nullptr;
    char* port = nullptr;
    char* scheme = nullptr;
    curl::url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
    curl::url_get(u.get(), CURLUPART_HOST, &host, 0);
    // Fills in the scheme's port when the URL names none, so https gives "443" and the dialer has
    // a port to use.
    curl::url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    std::string s = scheme ? scheme : "", h = host ? host : "", p = port ? port : "";
    curl::free(scheme);
    curl::free(host);
    curl::free(port);
    if (s != "http" && s != "https") return Failf("unsupported protocol scheme {:?}", s);
    // "[::1]" becomes "::1", the bare form openSocket expects.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h.empty()) return Fail(Error("no Host in request URL"));
    return std::tuple{s, h, p};
  }

  static Error transportError(const HttpRequest& req, CURLcode rc, const char* errbuf, Exchange& ex) {
    // Checked first because the dialer's error says more than curl's code for it. The list limits
    // this to codes that a failed dial can end in.
    if (ex.dial_error && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT ||
                          rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_COULDNT_RESOLVE_HOST)) {
      return *ex.dial_error;
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && req.ctx.stop.stop_requested()) return req.ctx.Err();
    if (rc == CURLE_PARTIAL_FILE) return Error::with("unexpected EOF", UnexpectedEOF{});
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Error::with("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                         std::make_error_code(std::errc::timed_out));
    }
    // Curl does not fill the buffer for every failure, so the general text for the code stands in.
    std::string text = errbuf[0] ? errbuf : curl::easy_strerror(rc);
    if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_CONNECT_ERROR) {
      text = "tls: " + text;
    }
    // The code travels with the error, so IsEndOfData can look it up later.
    return Error::with(std::move(text), rc);
  }

  bool keep_alive_;
  std::once_flag tls_once_;
  TLSConfig tls_;
  // Guards share_ alone; tls_ is covered by tls_once_.
  std::mutex mu_;
  std::shared_ptr<Share> share_;
  const std::string empty_;
};

}  // namespace

std::shared_ptr<HttpTransport> NewHTTPTransport() { return std::make_shared<CurlTransport>(true); }
std::shared_ptr<HttpTransport> NewHTTPTransportNoKeepAlive() { return std::make_shared<CurlTransport>(false); }

namespace {

// Where a Location points, resolved against the request's address.
Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl::url());
  // Setting a second URL on the same handle resolves it against the first: from path /x/y, "../z"
  // gives /z. A full URL replaces the base.
  if (curl::url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl::url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return Failf("failed to parse Location header {:?}", location);
  }
  char* out = nullptr;
  if (curl::url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return Failf("failed to parse Location header {:?}", location);
  std::string text = out;
  curl::free(out);
  return text;
}

// A key for comparing origins, with the port filled in and letters lowered, so a URL that spells
// out port 443 equals an https one that leaves it out.
std::string hostPort(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl::url());
  if (curl::url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* host = nullptr;
  char* port = nullptr;
  curl::url_get(u.get(), CURLUPART_HOST, &host, 0);
  curl::url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  std::string out = std::string(host ? host : "") + ":" + (port ? port : "");
  curl::free(host);
  curl::free(port);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Keeps the first letter and lowers the rest, as error texts want it: "DELETE" becomes "Delete".
std::string opName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

}  // namespace

// Do adds the answered request to via before calling this, so the size is 1 at the first redirect.
Status DefaultRedirectCheck(const HttpRequest&, const std::vector<HttpRequest>& via) {
  if (via.size() > 10) return Fail("stopped after 10 redirects");  // ten followed, the eleventh refused
  return Ok();
}

// Returns the first answer that is not a redirect, or a redirect without a Location, as it came.
// The number of hops is limited by `check` alone, so a null one sets no limit.
Result<HttpResponse> Do(HttpTransport& transport, HttpRequest req, const RedirectCheck& check) {
  auto lib = curl::Load();  // Location headers are resolved by curl's URL parser
  if (!lib) return Fail(lib.error().wrap(fmt::format("{} \"{}\"", opName(req.method), req.url)));
  // Taken once from the first URL; later hops are compared with this and not with the hop before.
  const std::string origin = hostPort(req.url);
  std::vector<HttpRequest> via;
  for (;;) {
    auto resp = transport.RoundTrip(req);
    if (!resp) return Fail(resp.error().wrap(fmt::format("{} \"{}\"", opName(req.method), req.url)));
    const int st = resp->status;
    if (st != 301 && st != 302 && st != 303 && st != 307 && st != 308) return resp;
    auto location = resp->header.Get("Location");
    if (!location) return resp;
    auto target = resolveLocation(req.url, *location);
    if (!target) return Fail(target.error().wrap(fmt::format("{} \"{}\"", opName(req.method), req.url)));

    HttpRequest next = req;
    next.url = *target;
    // These three turn other methods into GET and drop the body along with the headers that
    // describe it. 307 and 308 skip this and repeat the method and body unchanged.
    if (st == 301 || st == 302 || st == 303) {
      if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
      next.body.reset();
      next.header.Del("Content-Type");
      next.header.Del("Content-Length");
    }
    // Credentials stay with the first host and port; a move from port 443 to 8443 counts as
    // another origin. Since each hop is copied from the last, headers removed once stay removed,
    // even if a later hop returns to the origin.
    if (hostPort(next.url) != origin) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "X-Kivo-User-Token",
                            "X-User-Certificate"}) {
        next.header.Del(h);
      }
    }
    // Comes after the copy into `next`, as req is empty of use once moved; the error below
    // therefore names `next`.
    via.push_back(std::move(req));
    if (check) {
      if (auto s = check(next, via); !s) {
        return Fail(s.error().wrap(fmt::format("{} \"{}\"", opName(next.method), next.url)));
      }
    }
    req = std::move(next);
  }
}

std::string_view StatusText(int code) { return http::StatusText(code); }

}  // namespace kivo::netutil
