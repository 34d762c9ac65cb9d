/*
 * Runs the local web inspector: a JSON API and a page, registered on one process-wide router and
 * served behind a check of the Host and Origin headers. startInspector looks for a free port
 * itself and serves on a detached thread, while runHTTPInspector and runTCPInspector take a
 * finished address and block while serving. All three register their routes before they listen, so
 * the first request already finds them. Handlers hold shared pointers to the settings, history and
 * client, since they may run until the process ends.
 */
#include "cmd/kivo/inspector.hpp"

#include <charconv>
#include <cstdlib>
#include <thread>

#include "cmd/kivo/settings.hpp"
#include "lib/http/client.hpp"
#include "lib/http/proxy.hpp"
#include "lib/http/router.hpp"
#include "lib/http/server.hpp"
#include "lib/log/log.hpp"
#include "lib/netip/netip.hpp"
#include "lib/webdav/serve.hpp"
#include "pkg/build/build.hpp"
#include "pkg/core/server_error.hpp"
#include "pkg/httputil/replay.hpp"

namespace kivo::cmd {

namespace {

constexpr int64_t kDefaultInspectPort = 4040;
// Counts the wished port itself, so a search from the default covers 4040 to 4139.
constexpr int kPortTries = 100;
constexpr std::string_view kFSUIDir = "static/kivouiv2/dist";

// One process runs at most one inspector; its handlers are registered once on this router, which
// lives as long as the process (the server threads may still use it at exit).
http::Router& inspectorRouter() {
  static auto* r = new http::Router();
  return *r;
}

// A colon in the host means an IPv6 address, which needs brackets to keep its own colons apart
// from the port: ::1 and 4040 give [::1]:4040.
std::string joinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Binds a throwaway server and drops it again on return. The answer holds for this moment only,
// which is why serveInspector still checks its own Listen. The range test comes first because the
// search may count past 65535.
bool tryListen(const std::string& addr, int64_t port) {
  if (port < 0 || port > 65535) return false;
  http::Server probe([](http::ResponseWriter&, http::Request&) {});
  return static_cast<bool>(probe.Listen(addr));
}

// A version from the client settings wins over the built-in default; missing settings or an empty
// version fall back to it.
std::string inspectorVersion(const std::shared_ptr<const api::ClientSettings>& cli) {
  if (cli && !cli->InspectorVersion.empty()) return cli->InspectorVersion;
  return std::string(kDefaultInspectorVersion);
}

// Picks the version, writes its short form into the settings and logs it.
std::string announceVersion(const std::shared_ptr<const api::ClientSettings>& cli,
                            const std::shared_ptr<SharedTunnelSettings>& settings) {
  std::string version = inspectorVersion(cli);
  // Drops one leading v for display, so v1.2.3 is shown as 1.2.3. The caller gets the full form,
  // which pageProxy uses as a folder name.
  std::string shortForm = version.starts_with("v") ? version.substr(1) : version;
  if (settings) settings->Update([&](core::TunnelSettings& s) { s.InspectorVersion = shortForm; });
  log::Debug("Inspector version: {}", version);
  return version;
}

// Gives the default status while there is no client yet. The client is loaded once, so the flag
// and the address come from the same one even if it is replaced meanwhile.
core::TunnelStatus statusOf(const std::shared_ptr<CurrentClient>& current) {
  core::TunnelStatus st;
  if (!current) return st;
  auto c = current->load();
  if (!c) return st;
  auto [connected, address] = c->GetStatus();
  st.Connected = connected;
  st.Address = address;
  return st;
}

json::Json settingsJSON(const std::shared_ptr<SharedTunnelSettings>& s) {
  if (!s) return nullptr;
  return json::Json(s->Get());
}

// Sends a recorded request again, as described by the JSON body. Whatever goes wrong before
// sending is answered with 400, a failed exchange with 500. An error status from the replayed
// request itself counts as success here, because only the transport is checked.
void handleReplay(http::ResponseWriter& w, http::Request& r, const std::function<core::TunnelStatus()>& status) {
  auto raw = http::ReadAll(*r.body);
  if (!raw) {
    APIError(w, r, 400, "BadRequest", raw.error().wrap("failed to decode request"));
    return;
  }
  auto opts = httputil::DecodeReplayOptions(*raw);
  if (!opts) {
    APIError(w, r, 400, "BadRequest", opts.error().wrap("failed to decode request"));
    return;
  }
  // Asked for on each call, so a replay uses the tunnel address of the moment and not the one
  // known at registration.
  std::string address = status ? status().Address : std::string();
  auto req = httputil::NewRequestFromReplayOptions(address, *opts);
  if (!req) {
    APIError(w, r, 400, "BadRequest", req.error().wrap("failed to create new request"));
    return;
  }
  http::Client client;  // no time limit; redirects followed (credentials dropped across hosts)
  auto resp = client.Do(**req);
  if (!resp) {
    APIError(w, r, 500, "InternalServerError", resp.error().wrap("failed to replay request"));
    return;
  }
  (void)http::ReadAll(*(*resp)->body);  // the answer is not passed on
  // Answers with the options as decoded, which shows the page what was sent.
  APISuccess(w, json::Json(*opts));
}

// DELETE clears the history and answers with an empty array, the form a reader gets for no
// entries. Without a history both ways still answer with that array, so the page needs no special
// case.
void handleHistory(http::ResponseWriter& w, http::Request& r,
                   const std::shared_ptr<httputil::RequestHistoryInterface>& history) {
  if (r.method == "DELETE") {
    if (history) history->Reset();
    APISuccess(w, json::Json::array());
    return;
  }
  if (!history) {
    APISuccess(w, json::Json::array());
    return;
  }
  httputil::ServeHistory(w, *history);
}

// The first value of a query parameter (form decoding: '+' is a blank, %XX escapes).
std::string firstQueryValue(std::string_view query, std::string_view name) {
  // A plus is replaced before the escapes are decoded, so %2B still comes out as a real plus. A
  // malformed escape turns the whole piece into an empty string.
  auto decode = [](std::string_view s) {
    std::string t(s);
    std::replace(t.begin(), t.end(), '+', ' ');
    auto d = http::PathUnescape(t);
    return d ? *d : std::string();
  };
  while (!query.empty()) {
    // Without a further ampersand the pair is the rest of the query, and the next line empties the
    // query to end the loop.
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    // The name is compared after decoding, so p%75rge=true also matches purge. A name without an
    // equals sign counts as present with an empty value.
    if (decode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
  }
  return {};
}

void notFound(http::ResponseWriter& w) { http::PlainError(w, "404 page not found", 404); }

// Takes the id from what follows the route's prefix. Cutting the prefix off relies on the path
// being at least that long, so this must be registered under /v1/sessions/ only. An empty id gives
// an empty array, an unknown one 404.
void handleSession(http::ResponseWriter& w, http::Request& r, tcputil::SessionHistory& history) {
  std::string id = r.url.path.substr(std::string_view("/v1/sessions/").size());
  if (id.empty()) {
    APISuccess(w, json::Json::array());
    return;
  }
  auto s = history.GetSession(id);
  if (!s) {
    notFound(w);
    return;
  }
  if (r.method == "DELETE") {
    // purge=true resets the session and answers with its state afterwards, or with the one read
    // before if it can no longer be found. A plain DELETE removes the session and answers 200
    // without a body.
    if (firstQueryValue(r.url.raw_query, "purge") == "true") {
      history.ResetSession(id);
      auto after = history.GetSession(id);
      APISuccess(w, after ? json::Json(*after) : json::Json(*s));
    } else {
      history.DeleteSession(id);
      w.WriteHeader(200);
    }
    return;
  }
  APISuccess(w, json::Json(*s));
}

// Builds a text file of the session's queries for download. The whole text is put together before
// any header is written, and an empty or unknown id gives 404.
void handleSessionDownload(http::ResponseWriter& w, http::Request& r, tcputil::SessionHistory& history) {
  std::string id = r.url.path.substr(std::string_view("/v1/session_download/").size());
  auto s = id.empty() ? std::nullopt : history.GetSession(id);
  if (!s) {
    notFound(w);
    return;
  }
  const auto& d = s->Details;
  // The marker starts a comment in the file, so the header and the time lines stand apart from the
  // queries: a hash for redis, two dashes for the SQL handlers.
  std::string m = d.ProtocolHandler == "redis" ? "#" : "--";
  std::string out = m + "\n";
  out += fmt::format("{} Session ID: {}\n", m, d.ID);
  out += fmt::format("{} Session Started At: {}\n", m, tcputil::FormatSessionTime(d.StartedAt));
  // A running session has no end time to show.
  if (!d.Active) out += fmt::format("{} Session Ended At: {}\n", m, tcputil::FormatSessionTime(d.EndedAt));
  out += fmt::format("{} Database User: {}\n", m, d.DatabaseUser);
  if (!d.DatabaseName.empty()) out += fmt::format("{} Database Name: {}\n", m, d.DatabaseName);
  out += m + "\n\n";
  if (s->Events) {
    for (const auto& e : *s->Events) {
      // Events without an audited query are left out, so the file holds only statements, each
      // under the time it was recorded.
      if (!e->AuditEvent || e->AuditEvent->Query.empty()) continue;
      out += fmt::format("{} {}\n{}\n\n", m, tcputil::FormatSessionTime(e->RecordedAt), e->AuditEvent->Query);
    }
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"kivo_session_{}.log\"", id));
  w.WriteHeader(200);
  (void)w.Write(out);
}

// The page: every route gives the site's index page of this version, asset files come from the
// version folder. The browser's cookies and credentials for this local address are not the
// site's business and are not sent on.
http::Handler pageProxy(const std::string& version) {
  auto target = http::ParseURL(settings().inspector_addr);
  // The lines below dereference the target, so they rely on Fatal not returning.
  if (!target) log::Fatal("Failed to parse target URL: {}", target.error().text());
  auto proxy = http::NewSingleHostReverseProxy(*target);
  // The proxy's own rewrite is kept and called from the new one. The path must get its version
  // folder first, because this step then joins it to the site's address.
  auto join = proxy->rewrite;
  std::string host = target->host;
  proxy->rewrite = [join, host, version](http::Request& out) {
    std::string_view p = out.url.path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (p.empty() || p == "/") last = "/";
    // Only the last path segment decides, and a dot in it marks an asset. With version v1,
    // /assets/app.js becomes /v1/assets/app.js, while /requests/42/ and /a.b/c both become
    // /v1/index.html and are left to the page's own routing.
    if (last.find('.') == std::string_view::npos) {
      out.url.path = "/" + version + "/index.html";
    } else {
      out.url.path = "/" + version + out.url.path;
    }
    // The encoded form still belongs to the old path and would contradict the new one.
    out.url.raw_path.clear();
    join(out);
    // Otherwise the site would be asked for under the inspector's local host name.
    out.host = host;
    out.header.Set("X-Kivo-Cli-Version", std::string(build::Version()));
    out.header.Del("Cookie");
    out.header.Del("Authorization");
  };
  proxy->error_handler = [](http::ResponseWriter& w, http::Request&, const Error& err) {
    http::PlainError(w, err.text(), 500);
  };
  return proxy->AsHandler();
}

// Chooses where the page comes from. The folder is opened once, at registration; if that fails,
// page requests get 404 while the API routes keep working.
http::Handler pageHandler(bool fromFS, const std::string& version) {
  if (!fromFS) return pageProxy(version);
  log::Warn("UI served from filesystem");
  auto root = webdav::RootDir::Open(kFSUIDir);
  if (!root) return [](http::ResponseWriter& w, http::Request&) { notFound(w); };
  return webdav::FileServer(std::move(*root));
}

// Serves the router on `addr` until the process ends; false when listening failed.
bool serveInspector(const std::string& addr, Status* err) {
  std::string host;
  std::string port;
  // The guard needs the bare host, so that a name the inspector was told to listen on is accepted
  // in the Host header.
  http::SplitHostPort(addr, host, port);
  // A local page and its feeds: two I/O threads serve them (one per core would sit idle).
  http::ServerOptions opts;
  opts.io_threads = 2;
  auto* server = new http::Server(guardInspectorOrigin(inspectorRouter().AsHandler(), host), opts);
  if (auto st = server->Listen(addr); !st) {
    *err = st;
    // Nothing has been served yet, so the server can still be freed here.
    delete server;
    return false;
  }
  *err = server->Serve();  // the server is never torn down: handlers may run until exit
  // The result says only that listening worked. A later failure of Serve is in err, so callers
  // look there.
  return true;
}

// Registers the four routes that the HTTP and the TCP inspector share. Watch and history come in
// as functions because the two keep different kinds of records; settings and status are read
// afresh on every request.
void registerCommon(const std::shared_ptr<SharedTunnelSettings>& settings, std::function<core::TunnelStatus()> status,
                    std::function<void(http::ResponseWriter&, http::Request&)> watch,
                    std::function<void(http::ResponseWriter&, http::Request&)> history) {
  auto& router = inspectorRouter();
  router.HandleFunc("/v1/watch", std::move(watch));
  router.HandleFunc("/v1/settings", [settings](http::ResponseWriter& w, http::Request&) {
    APISuccess(w, settingsJSON(settings));
  });
  router.HandleFunc("/v1/status", [status](http::ResponseWriter& w, http::Request&) {
    APISuccess(w, json::Json(status ? status() : core::TunnelStatus{}));
  });
  router.HandleFunc("/v1/history", std::move(history));
}

}  // namespace

Result<std::pair<std::string, int64_t>> ParseInspectAddr(std::string_view text) {
  {
    std::string_view digits = text;
    // from_chars does not take a leading plus, so the sign is removed by hand and put back below.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size()) {
      return std::pair<std::string, int64_t>{"127.0.0.1", text[0] == '-' ? -v : v};
    }
  }
  if (text.find(':') == std::string_view::npos) return std::pair<std::string, int64_t>{std::string(text), kDefaultInspectPort};
  auto hp = netip::SplitHostPort(text);
  if (!hp) return Failf("failed to parse inspect address: {}: missing or malformed port", text);
  auto ip = netip::ParseAddr(hp->host);
  if (!ip) return Failf("failed to parse inspect address: ParseAddr(\"{}\"): unable to parse IP", hp->host);
  int64_t port = 0;
  auto [ptr, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // The number must use up the whole port text, so 80x is refused as well as an empty port or
  // 70000.
  if (hp->port.empty() || ec != std::errc() || ptr != hp->port.data() + hp->port.size() || port > 65535) {
    return Failf("failed to parse inspect address: invalid port \"{}\" parsing \"{}\"", hp->port, text);
  }
  return std::pair<std::string, int64_t>{ip->ToString(), port};
}

// The argument wins, then the environment variable, then the default. The port found may be higher
// than the one wished for: with 4040 taken and 4041 free the result ends in 4041, so callers must
// use the returned address.
Result<std::string> findAvailableInspectAddr(std::string_view wished) {
  std::string want(wished);
  if (want.empty()) {
    const char* env = std::getenv("KIVO_INSPECT_ADDR");
    want = env ? env : "127.0.0.1:4040";
  }
  auto parsed = ParseInspectAddr(want);
  if (!parsed) return Fail(parsed.error());
  auto [host, port] = *parsed;
  for (int i = 0; i < kPortTries; ++i) {
    std::string addr = joinHostPort(host, port + i);
    if (tryListen(addr, port + i)) return addr;
  }
  return Fail("no luck after 100 iterations");
}

// Wraps the router so that other web sites open in the user's browser cannot read or drive the
// inspector. The Host header must be an IP address, localhost in any case, or the host listened
// on; app.test:4040 gets 403 even if that name leads to this machine.
http::Handler guardInspectorOrigin(http::Handler next, std::string listenHost) {
  return [next = std::move(next), listenHost = std::move(listenHost)](http::ResponseWriter& w, http::Request& r) {
    std::string host;
    std::string port;
    http::SplitHostPort(r.host, host, port);
    std::string lower = host;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    bool hostOK = !host.empty() && (netip::ParseAddr(host) || lower == "localhost" || host == listenHost);
    bool originOK = true;
    if (r.header.Has("Origin")) originOK = r.header.Get("Origin") == "http://" + r.host;
    // A browser says where a request comes from even when it sends no Origin (an <img> or a
    // link from another site): only the inspector's own pages and the user's own navigation pass.
    for (const auto& site : r.header.Values("Sec-Fetch-Site")) {
      std::string v = site;
      std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
      // same-site is refused too, because a page on another port of the same host counts as the
      // same site. The values same-origin and none match neither word and pass.
      if (v.find("cross-site") != std::string::npos || v.find("same-site") != std::string::npos) originOK = false;
    }
    if (!hostOK || !originOK) {
      http::PlainError(w, "Forbidden", 403);
      return;
    }
    next(w, r);
  };
}

// Encodes before touching the response, so a value that cannot be encoded is logged and no 200
// with half a body goes out.
void APISuccess(http::ResponseWriter& w, const json::Json& value) {
  std::string text;
  try {
    text = json::Marshal(value) + "\n";
  } catch (const std::exception& e) {
    log::Error("Failed to encode response: {}", e.what());
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (auto n = w.Write(text); !n) log::Error("Failed to encode response: {}", n.error().text());
}

// The error text goes to the client as the description, and the request id is echoed from the
// request's header, empty if it has none. As in APISuccess, encoding comes before the status is
// written.
void APIError(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code, const Error& err) {
  core::ServerError se;
  se.ErrorCode = std::string(code);
  se.ErrorDescription = err.text();
  se.RequestID = std::string(r.header.Get("X-Request-ID"));
  std::string text;
  try {
    text = core::MarshalServerError(se);
  } catch (const std::exception& e) {
    log::Error("Failed to marshal error: {}", e.what());
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (auto n = w.Write(text); !n) log::Error("Failed to write response: {}", n.error().text());
}

// The history may be null here: watching then answers 500, and the history route an empty array.
// There is no replay route in this variant.
void registerInspectorAPI(const inspectorOptions& o) {
  auto history = o.RequestHistory;
  registerCommon(
      o.TunnelSettings, o.Status,
      [history](http::ResponseWriter& w, http::Request& r) {
        if (history) history->Watch(w, r);
        else http::PlainError(w, "Streaming unsupported", 500);
      },
      [history](http::ResponseWriter& w, http::Request& r) { handleHistory(w, r, history); });
}

void registerInspectorUI(const inspectorOptions& o, const std::string& version) {
  inspectorRouter().HandleFunc("/", pageHandler(o.ServeFromFS, version));
}

// Returns as soon as the serving thread is started. A true result means that a free address was
// found, not that the server is already listening; a later failure is only logged. When no address
// is found, nothing is registered.
std::pair<std::string, bool> startInspector(const inspectorOptions& o) {
  auto addr = findAvailableInspectAddr(o.Addr);
  if (!addr) {
    log::WithError(addr.error()).Error("Failed to find address for Web Interface");
    return {"", false};
  }
  std::string version = announceVersion(o.CliSettings, o.TunnelSettings);
  registerInspectorAPI(o);
  registerInspectorUI(o, version);
  // The thread takes its own copy of the address and is detached, because the server runs until
  // the process ends.
  std::thread([a = *addr] {
    Status err = Ok();
    serveInspector(a, &err);
    if (!err) log::Error("Failed to start Web Interface: {}", err.error().text());
  }).detach();
  return {*addr, true};
}

// Blocks while serving, so it needs a thread of its own. The address is used as given, without a
// search for a free port, and nothing is registered if the flag is already off.
void runHTTPInspector(std::atomic<bool>& inspectorActive, std::shared_ptr<const api::ClientSettings> cli,
                      std::shared_ptr<SharedTunnelSettings> settings,
                      std::shared_ptr<httputil::RequestHistoryInterface> history,
                      std::shared_ptr<CurrentClient> current, bool fsUI, std::string addr) {
  if (!inspectorActive.load()) return;
  std::string version = announceVersion(cli, settings);
  // Shared by the status route and replay, so both see the same current client.
  auto status = [current] { return statusOf(current); };
  registerCommon(
      settings, status,
      [history](http::ResponseWriter& w, http::Request& r) { history->Watch(w, r); },
      [history](http::ResponseWriter& w, http::Request& r) { handleHistory(w, r, history); });
  inspectorRouter().HandleFunc("/v1/replay",
                               [status](http::ResponseWriter& w, http::Request& r) { handleReplay(w, r, status); });
  inspectorRouter().HandleFunc("/", pageHandler(fsUI, version));
  Status err = Ok();
  serveInspector(addr, &err);
  if (!err) {
    // Tells the holders of the flag that no inspector is running after all.
    inspectorActive.store(false);
    log::Error("Failed to start Web Interface: {}", err.error().text());
  }
}

// The counterpart for TCP tunnels: it lists sessions instead of requests and has no replay. It
// blocks in the same way, and history must not be null, since the handlers use it unchecked.
void runTCPInspector(std::atomic<bool>& inspectorActive, std::shared_ptr<const api::ClientSettings> cli,
                     std::shared_ptr<SharedTunnelSettings> settings, std::shared_ptr<tcputil::SessionHistory> history,
                     std::shared_ptr<CurrentClient> current, std::string addr) {
  if (!inspectorActive.load()) return;
  std::string version = announceVersion(cli, settings);
  registerCommon(
      settings, [current] { return statusOf(current); },
      [history](http::ResponseWriter& w, http::Request& r) { history->Watch(w, r); },
      [history](http::ResponseWriter& w, http::Request& r) {
        if (r.method == "DELETE") {
          history->Reset();
          APISuccess(w, json::Json::array());
          return;
        }
        // Starts as an array, so that no sessions gives an empty list and not null.
        json::Json arr = json::Json::array();
        for (const auto& d : history->ListSessions()) arr.push_back(d);
        APISuccess(w, arr);
      });
  // The trailing slash makes the route take every path below it, which is how the session id
  // reaches the handler.
  inspectorRouter().HandleFunc("/v1/sessions/",
                               [history](http::ResponseWriter& w, http::Request& r) { handleSession(w, r, *history); });
  inspectorRouter().HandleFunc("/v1/session_download/", [history](http::ResponseWriter& w, http::Request& r) {
    handleSessionDownload(w, r, *history);
  });
  // TCP has no option for a page from the file system, so it always comes through the proxy.
  inspectorRouter().HandleFunc("/", pageHandler(false, version));
  Status err = Ok();
  serveInspector(addr, &err);
  if (!err) {
    inspectorActive.store(false);
    log::Error("Failed to start Web Interface: {}", err.error().text());
  }
}

}  // namespace kivo::cmd
