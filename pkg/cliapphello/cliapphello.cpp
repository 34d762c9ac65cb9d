/*
 * Runs a local HTTP server that answers each request with a page built from that request's own
 * headers, method, path and peer. New parses the page template once and notes the start time;
 * ListenAndServe binds the port and starts an HTTP server whose handler calls handleIndex on this
 * object. handleIndex collects the values and fills the template. The handler keeps a plain
 * pointer to the object, so the object has to outlive the serving.
 */
#include "pkg/cliapphello/cliapphello.hpp"

#include <fmt/format.h>

#include "lib/http/server.hpp"
#include "lib/netip/netip.hpp"
#include "pkg/kivoproxy/template.hpp"

namespace kivo::cliapphello {

namespace {

// Every inserted value is HTML-escaped by the template.
constexpr std::string_view kPage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kivo App · {{ .AppName }}</title>
<style>
:root { color-scheme: light dark; }
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; max-width: 720px; margin: 64px auto 0; padding: 0 24px; line-height: 1.6; }
table { width: 100%; border-collapse: collapse; margin-top: 24px; }
td { padding: 8px 4px; border-bottom: 1px solid rgba(127, 127, 127, .25); vertical-align: top; }
td.label { width: 30%; color: #888; }
code { font-family: ui-monospace, Menlo, Consolas, monospace; background: rgba(127, 127, 127, .12); padding: 1px 6px; border-radius: 4px; }
.ok { color: #1f8a3b; font-weight: 600; }
.warn { color: #b45309; font-weight: 600; }
footer { margin-top: 32px; font-size: 13px; color: #888; }
</style>
</head>
<body>
<h1>👋 Hello from kivo</h1>
<p>App <code>{{ .AppName }}</code> работает: этот тестовый upstream запущен локально командой <code>kivo app {{ .AppName }} --hello-world</code>.</p>
<table>
<tr><td class="label">Auth status</td><td>{{ if .UserEmail }}✅ <span class="ok">Запрос прошёл через конвейер аутентификации сервиса.</span>{{ else }}⚠️ <span class="warn">Запрос пришёл напрямую, без заголовков аутентификации.</span>{{ end }}</td></tr>
{{ if .UserEmail }}<tr><td class="label">X-Kivo-User</td><td><code>{{ .UserEmail }}</code></td></tr>
{{ end }}{{ if .UserType }}<tr><td class="label">X-Kivo-User-Type</td><td><code>{{ .UserType }}</code></td></tr>
{{ end }}{{ if .AppID }}<tr><td class="label">X-Kivo-App-ID</td><td><code>{{ .AppID }}</code></td></tr>
{{ end }}{{ if .RequestID }}<tr><td class="label">X-Kivo-Request-ID</td><td><code>{{ .RequestID }}</code></td></tr>
{{ end }}<tr><td class="label">Method &amp; path</td><td><code>{{ .Method }} {{ .Path }}</code></td></tr>
<tr><td class="label">Remote IP</td><td><code>{{ .RemoteIP }}</code></td></tr>
<tr><td class="label">Server uptime</td><td>{{ .Uptime }}</td></tr>
</table>
<footer>kivo hello-world test server. Замените этот upstream настоящим сервисом: <code>kivo app {{ .AppName }} --url=http://localhost:8080</code></footer>
</body>
</html>
)page";

}  // namespace

// The template is parsed before the object is made, so a parse failure leaves no half-filled
// Server. Uptime counts from this call, not from ListenAndServe.
Result<std::unique_ptr<Server>> Server::New(std::string appName) {
  auto tpl = kivoproxy::Template::Parse("hello", kPage);
  if (!tpl) return Fail(tpl.error().wrap("parse hello template"));
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<Server> s(new Server());
  s->appName_ = std::move(appName);
  s->startedAt_ = std::chrono::steady_clock::now();
  s->tpl_ = std::move(*tpl);
  return s;
}

// Closes the HTTP server while the fields the handler reads through this object still exist.
Server::~Server() { Stop(); }

Result<std::string> Server::ListenAndServe() {
  // Stays local until it has started: if Listen fails it is destroyed here and httpSrv_ keeps its
  // former value.
  auto srv = std::make_unique<http::Server>(
      [this](http::ResponseWriter& w, http::Request& r) { handleIndex(w, r); },
      http::ServerOptions{.read_header_timeout = std::chrono::seconds(10)});
  // Port 0 lets the system pick a free port, so the real address is known only after Listen
  // succeeds.
  if (auto st = srv->Listen("127.0.0.1:0"); !st) return Fail(st.error().wrap("listen on local port"));
  std::string addr = srv->Addr();
  srv->Start();
  httpSrv_ = std::move(srv);
  return addr;
}

// Does nothing if no ListenAndServe has succeeded. The destructor calls it again after an explicit
// Stop.
void Server::Stop() {
  if (httpSrv_) httpSrv_->Close();
}

// Reads only fields that New set before serving began. A header that did not arrive becomes an
// empty value, which hides its table row; an empty UserEmail also switches the status line to the
// warning.
void Server::handleIndex(http::ResponseWriter& w, http::Request& r) const {
  kivoproxy::Values v{
      {"AppName", appName_},
      {"UserEmail", std::string(r.header.Get("X-Kivo-User"))},
      {"UserType", std::string(r.header.Get("X-Kivo-User-Type"))},
      {"AppID", std::string(r.header.Get("X-Kivo-App-ID"))},
      {"RequestID", std::string(r.header.Get("X-Kivo-Request-ID"))},
      {"Method", r.method},
      {"Path", r.url.path},
      {"RemoteIP", remoteIP(r)},
      {"Uptime", formatUptime(std::chrono::steady_clock::now() - startedAt_)},
  };
  // Headers have to be set before WriteHeader. no-store makes a reload show the new request
  // instead of a cached page.
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(tpl_->Execute(v));
}

std::string remoteIP(const http::Request& r) {
  // The first header that is not empty wins, so the peer address counts only for requests that
  // carry neither.
  if (auto v = r.header.Get("X-Real-IP"); !v.empty()) return std::string(v);
  if (auto v = r.header.Get("X-Forwarded-For"); !v.empty()) return std::string(v);
  if (auto hp = netip::SplitHostPort(r.remote_addr)) return std::string(hp->host);
  return r.remote_addr;
}

// Cuts, never rounds up: 59.9 s gives "59s". For 3h 2m 59s the totals are h = 3 and m = 182, and
// 182 % 60 leaves 2, hence "3h 2m".
std::string formatUptime(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Each count is the total of the whole duration in that unit, which is why the remainders are
  // taken below.
  long long s = duration_cast<seconds>(d).count();
  long long m = duration_cast<minutes>(d).count();
  long long h = duration_cast<hours>(d).count();
  if (d < 60s) return fmt::format("{}s", s);
  if (d < 1h) return fmt::format("{}m {}s", m, s % 60);
  return fmt::format("{}h {}m", h, m % 60);
}

}  // namespace kivo::cliapphello
