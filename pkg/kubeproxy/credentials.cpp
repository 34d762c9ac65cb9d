// The identity the proxy uses upstream, and its refresh while guest access lasts.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/log/log.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/duration.hpp"
#include "lib/text/json.hpp"
#include "lib/text/quote.hpp"
#include "pkg/kubeproxy/kubeproxy.hpp"

namespace kivo::kubeproxy {
namespace {

using namespace std::chrono_literals;

// The cast to unsigned char matters: std::isspace is undefined for negative values, which a plain
// char may hold for non-ASCII bytes.
std::string trimSpace(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return std::string(v);
}

// The zero time parses to nothing; an unreadable time too.
SystemTime parseTimeOrZero(const json::Json& v) {
  // The zero result is later read as "does not expire", so a bad time turns refreshing off rather
  // than failing the call.
  if (!v.is_string()) return {};
  auto t = text::Time::Parse(v.get<std::string>());
  if (!t) return {};
  return *t;
}

}  // namespace

// This transport keeps the kubeconfig's full TLS settings, client certificate included, because
// token requests are made with that identity and not with the service account's.
Credentials::Credentials(Context kube, std::string serviceAccount)
    : kube_(std::move(kube)), serviceAccount_(std::move(serviceAccount)) {
  http::TransportOptions o;
  o.tls = kube_.TLS;
  adminTransport_ = std::make_shared<http::Transport>(o);
}

Credentials::~Credentials() {
  // Not joinable if Start failed or was never called. Otherwise the thread uses this object's
  // locks and fields, so it has to end before they are destroyed.
  if (loop_.joinable()) {
    loop_.request_stop();
    wakeCv_.notify_all();
    loop_.join();
  }
}

// Tests the sources in the order in which refresh picks them, so the text names the identity in
// use. A certificate is named only when no token source exists.
std::string Credentials::Describe() const {
  if (!serviceAccount_.empty()) return "service account " + serviceAccount_;
  if (kube_.Exec) return "exec plugin " + kube_.Exec->Command;
  if (!kube_.Token.empty()) return "token from kubeconfig";
  if (!kube_.TLS.client_cert_pem.empty()) return "client certificate from kubeconfig";
  return "anonymous";
}

http::TLSConfig Credentials::UpstreamTLS() const {
  http::TLSConfig t = kube_.TLS;
  // A service account must act by its token alone; with the client certificate left in, the
  // connection would also present the kubeconfig's own identity.
  if (!serviceAccount_.empty()) {
    t.client_cert_pem.clear();
    t.client_key_pem.clear();
  }
  return t;
}

std::string Credentials::Token() const {
  std::shared_lock lk(mu_);
  return token_;
}

SystemTime Credentials::Expiry() const {
  std::shared_lock lk(mu_);
  return expiry_;
}

void Credentials::set(std::string token, SystemTime expiry) {
  // One lock covers both fields, so a reader holding mu_ never pairs a new token with the old
  // expiry.
  std::unique_lock lk(mu_);
  token_ = std::move(token);
  expiry_ = expiry;
}

// The deadline is stored before the wake-up, so the loop reads the new value when it wakes. The
// two locks are taken one after the other, never nested.
void Credentials::SetDeadline(SystemTime deadline) {
  {
    std::unique_lock lk(mu_);
    deadline_ = deadline;
  }
  {
    // Setting wake_ under the wait's own mutex keeps the notification from falling between the
    // loop's predicate check and its sleep.
    std::lock_guard lk(wakeMu_);
    wake_ = true;
  }
  wakeCv_.notify_all();
}

bool Credentials::deadlinePassed() const {
  std::shared_lock lk(mu_);
  // Zero means no deadline. A deadline equal to the current time already counts as passed.
  if (deadline_.IsZero()) return false;
  return !SystemTime::Now().Before(deadline_);
}

// Waits four fifths of the remaining lifetime, cut to the deadline and then raised to 30 s: one
// hour left gives 48 minutes, 40 s gives 32 s, and 20 s gives 30 s.
std::chrono::nanoseconds refreshWait(SystemTime now, SystemTime expiry, SystemTime deadline) {
  // Multiplying by 4 in 64 bits would overflow once more than about 73 years of nanoseconds are
  // left; the final four fifths fit again.
  __int128 left = expiry.Sub(now).count();
  auto wait = std::chrono::nanoseconds(static_cast<int64_t>(left * 4 / 5));
  if (!deadline.IsZero()) {
    auto untilDeadline = deadline.Sub(now);
    if (untilDeadline < wait) wait = untilDeadline;
  }
  // Comes last, so an expired token or a passed deadline still yields 30 s and the loop cannot
  // spin.
  if (wait < 30s) wait = 30s;
  return wait;
}

std::pair<std::string, std::string> splitServiceAccount(std::string_view sa, std::string_view contextNamespace) {
  // Splits at the first slash only: "a/b/c" gives "a" and "b/c".
  if (auto slash = sa.find('/'); slash != std::string_view::npos)
    return {std::string(sa.substr(0, slash)), std::string(sa.substr(slash + 1))};
  return {contextNamespace.empty() ? std::string("default") : std::string(contextNamespace), std::string(sa)};
}

Status Credentials::Start(std::stop_token stop) {
  // The first refresh runs on the caller's thread, so its failure is returned and no loop starts;
  // on success the token is already set when Start returns.
  if (auto st = refresh(stop); !st) return st;
  loop_ = std::jthread([this, stop](std::stop_token own) {
    // Either the caller's context or our own end stops the loop.
    std::stop_source both;
    // A stop callback registered after the stop was requested runs at once, so an early stop is
    // not lost. The callbacks are destroyed before the source they refer to.
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    refreshLoop(both.get_token());
  });
  return Ok();
}

void Credentials::refreshLoop(std::stop_token stop) {
  for (;;) {
    SystemTime expiry, deadline;
    {
      std::shared_lock lk(mu_);
      expiry = expiry_;
      deadline = deadline_;
    }
    // Credentials without an expiry need no renewal. This ends the thread at once for a static
    // token, and later if a refresh returns no expiry.
    if (expiry.IsZero()) return;
    auto wait = refreshWait(SystemTime::Now(), expiry, deadline);
    bool woken;
    {
      std::unique_lock lk(wakeMu_);
      // Returns true when SetDeadline set wake_, and false when the time ran out or a stop came
      // first.
      woken = wakeCv_.wait_for(lk, stop, wait, [&] { return wake_; });
      if (stop.stop_requested()) return;
      wake_ = false;
    }
    // A changed deadline only calls for a new wait; the token is not renewed for it.
    if (woken) continue;
    // Checked after the wait and before the refresh, so no new token is requested once the
    // deadline has passed.
    if (deadlinePassed()) {
      log::Debug("Guest access has expired, stopping credential refresh");
      return;
    }
    // A failure keeps the old token and expiry, and the next wait shrinks with them: a one-hour
    // token that fails at 48 minutes is retried after four fifths of the remaining 12, that is 9
    // min 36 s.
    if (auto st = refresh(stop); !st) {
      if (stop.stop_requested()) return;
      log::WithError(st.error()).Error("Failed to refresh cluster credentials");
    }
  }
}

// A service account wins over a plugin, and a plugin over the static token, which is stored with a
// zero expiry.
Status Credentials::refresh(std::stop_token stop) {
  if (!serviceAccount_.empty()) return refreshServiceAccountToken(stop);
  if (kube_.Exec) return refreshExecPlugin(stop);
  set(kube_.Token, {});
  return Ok();
}

// Gets the identity that asks for the service account's token. A plugin is run afresh each time,
// and its result is returned without touching token_ or expiry_.
Result<std::string> Credentials::adminToken(std::stop_token stop) {
  if (kube_.Exec) {
    auto r = runExecPlugin(kube_, stop);
    if (!r) return Fail(r.error());
    return r->Token;
  }
  return kube_.Token;
}

Status Credentials::refreshExecPlugin(std::stop_token stop) {
  auto r = runExecPlugin(kube_, stop);
  if (!r) return Fail(r.error());
  set(r->Token, r->Expiry);
  return Ok();
}

Status Credentials::refreshServiceAccountToken(std::stop_token stop) {
  auto [ns, name] = splitServiceAccount(serviceAccount_, kube_.Namespace);
  json::Json body = {{"apiVersion", "authentication.k8s.io/v1"},
                     {"kind", "TokenRequest"},
                     {"spec", {{"expirationSeconds", 3600}}},
                     {"status", {{"token", ""}, {"expirationTimestamp", "0001-01-01T00:00:00Z"}}}};
  std::string url = fmt::format("{}/api/v1/namespaces/{}/serviceaccounts/{}/token", kube_.Server, ns, name);
  auto req = http::NewRequest("POST", url, http::StringBody(json::Marshal(body)));
  if (!req) return Fail(req.error());
  (*req)->content_length = static_cast<int64_t>(json::Marshal(body).size());
  (*req)->cancel = stop;
  (*req)->header.Set("Content-Type", "application/json");
  auto admin = adminToken(stop);
  if (!admin) return Fail(admin.error());
  // An empty admin token sends no header, leaving the client certificate, if there is one, to
  // identify the caller.
  if (!admin->empty()) (*req)->header.Set("Authorization", "Bearer " + *admin);

  http::Client client(http::ClientOptions{.transport = adminTransport_, .timeout = 30s});
  auto res = client.Do(**req);
  if (!res) return Fail(res.error().wrap("token request failed"));
  auto& resp = **res;
  std::string data;
  {
    std::vector<char> buf(32 * 1024);
    constexpr std::size_t kLimit = 1 << 20;
    // Reads at most 1 MiB. The size of each read is capped by what remains, so data never passes
    // the limit; a longer answer is cut there.
    while (data.size() < kLimit) {
      auto n = resp.body->Read(std::span<char>(buf.data(), std::min(buf.size(), kLimit - data.size())));
      if (!n) {
        resp.body->Close();
        return Fail(n.error());
      }
      if (*n == 0) break;
      data.append(buf.data(), *n);
    }
    resp.body->Close();
  }
  if (resp.status == 200 || resp.status == 201) {
    auto parsed = json::Unmarshal(data);
    if (!parsed || !parsed->is_object())
      return Fail((parsed ? Error("response is not an object") : parsed.error()).wrap("failed to parse token request response"));
    std::string token;
    SystemTime expiry;
    if (auto s = parsed->find("status"); s != parsed->end() && s->is_object()) {
      if (auto t = s->find("token"); t != s->end() && t->is_string()) token = t->get<std::string>();
      // A missing or null time leaves the expiry at zero and so ends refreshing. A malformed one
      // is an error here, whereas runExecPlugin reads it as zero.
      if (auto e = s->find("expirationTimestamp"); e != s->end() && !e->is_null()) {
        if (!e->is_string()) return Fail(Error("expirationTimestamp is not a time").wrap("failed to parse token request response"));
        auto t = text::Time::Parse(e->get<std::string>());
        if (!t) return Fail(t.error().wrap("failed to parse token request response"));
        expiry = *t;
      }
    }
    // Checked before set, so an answer without a token leaves the current one in place.
    if (token.empty()) return Failf("token request for service account {}/{} returned no token", ns, name);
    set(std::move(token), expiry);
    log::Debug("Issued a token for service account {}/{}, expires at {}", ns, name, expiry.FormatRFC3339());
    return Ok();
  }
  std::string statusText = resp.status_text.empty() ? std::string(http::StatusText(resp.status)) : resp.status_text;
  return Failf("token request for service account {}/{} failed with {} {}: {}", ns, name, resp.status, statusText,
               trimSpace(data));
}

std::chrono::milliseconds execPluginLimit() {
  // The environment is read once per process, on first use; later changes have no effect. Unset,
  // empty, unreadable and non-positive values fall back to kExecPluginLimit.
  static const std::chrono::milliseconds limit = [] {
    const char* v = std::getenv("KIVO_KUBE_EXEC_PLUGIN_LIMIT");
    if (v == nullptr || *v == '\0') return kExecPluginLimit;
    auto d = text::ParseDuration(v);
    if (!d || d->count() <= 0) return kExecPluginLimit;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  }();
  return limit;
}

// Requires kube.Exec to be set. Both callers in the class check it first.
Result<ExecResult> runExecPlugin(const Context& kube, std::stop_token stop, std::chrono::milliseconds limit) {
  const ExecConfig& x = *kube.Exec;
  json::Json info = json::Json::object();
  info["apiVersion"] = x.APIVersion;
  info["kind"] = "ExecCredential";
  json::Json spec = json::Json::object();
  if (x.ProvideClusterInfo) {
    json::Json cluster = json::Json::object();
    for (const auto& [k, v] : kube.ExecCluster) cluster[k] = v;
    spec["cluster"] = cluster;
  }
  // Matches the null stdin below: the plugin has nobody to prompt.
  spec["interactive"] = false;
  info["spec"] = spec;

  proc::Options o;
  o.argv.push_back(x.Command);
  for (const auto& a : x.Args) o.argv.push_back(a);
  for (const auto& e : x.Env) o.env.push_back(e.Name + "=" + e.Value);
  o.env.push_back("KUBERNETES_EXEC_INFO=" + json::Marshal(info));
  o.stdin_mode = proc::Input::Null;
  o.stdout_mode = proc::Output::Pipe;
  // Kept apart from stdout, so diagnostics cannot spoil the JSON and can be quoted in the error.
  o.stderr_mode = proc::Output::Pipe;

  auto failed = [&](const Error& cause, std::string_view errText) {
    return Fail(cause.wrap_as(fmt::format("exec plugin {} failed: {}: {}", text::Quote(x.Command), cause.text(), trimSpace(errText))));
  };
  // Its own group: a plugin that is a script ends with everything it started.
  o.new_group = true;
  auto p = proc::Process::Start(o);
  if (!p) return failed(p.error(), "");

  std::string out, err;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  // Kills the group once, on stop or at the limit, but still returns true, so reading goes on and
  // output written before the kill is kept for the error text.
  auto keepGoing = [&] {
    if (!killed && (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline)) {
      (void)p->SignalGroup(SIGKILL);
      killed = true;
    }
    return true;
  };
  proc::ReadOutputs(*p, [&](int stream, std::string_view d) { (stream == 1 ? out : err).append(d); }, keepGoing);
  // Killed, the group is made sure of; otherwise the plugin's own end decides (whatever it left
  // running is its business).
  auto st = killed ? p->Kill() : p->Wait();
  // A non-zero exit or a fatal signal ends here, before stdout is looked at; stderr supplies the
  // explanation.
  if (!st) return failed(st.error(), err);

  auto parsed = json::Unmarshal(out);
  if (!parsed || !parsed->is_object())
    return Fail((parsed ? Error("output is not a JSON object") : parsed.error())
                    .wrap(fmt::format("failed to parse output of exec plugin {}", text::Quote(x.Command))));
  ExecResult r;
  if (auto s = parsed->find("status"); s != parsed->end() && s->is_object()) {
    if (auto t = s->find("token"); t != s->end() && t->is_string()) r.Token = t->get<std::string>();
    if (auto e = s->find("expirationTimestamp"); e != s->end()) r.Expiry = parseTimeOrZero(*e);
  }
  if (r.Token.empty())
    return Failf("exec plugin {} returned no token; plugins that issue client certificates are not supported",
                 text::Quote(x.Command));
  return r;
}

}  // namespace kivo::kubeproxy
