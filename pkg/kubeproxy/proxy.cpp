// The guarded cluster proxy: guest token, canonical path, access policy, then the cluster with the
// proxy's own credentials.
#include <openssl/crypto.h>

#include <algorithm>

#include "lib/log/log.hpp"
#include "lib/text/json.hpp"
#include "lib/text/quote.hpp"
#include "pkg/kubeproxy/kubeproxy.hpp"

namespace kivo::kubeproxy {
namespace {

using namespace std::chrono_literals;

// Copied into the preset table when presets() first runs, so it has to be initialised before that
// call.
const std::vector<std::string> presetDeniedSubresources = {"exec", "attach", "portforward", "proxy"};

// Built once on first use and then shared; PresetByName hands out copies, so callers may change
// theirs.
const std::map<std::string, Preset, std::less<>>& presets() {
  static const std::map<std::string, Preset, std::less<>> table = {
      {"debug", Preset{.DenyDelete = true}},
      {"open", Preset{}},
      {"view", Preset{.ReadOnly = true, .DeniedSubresources = presetDeniedSubresources, .DeniedResources = {"secrets"}}},
      {"observer",
       Preset{.ReadOnly = true, .DeniedSubresources = presetDeniedSubresources, .AllowedResources = {"pods"}}},
  };
  return table;
}

// The cast to unsigned char matters: tolower is undefined for negative char values, which bytes
// above 127 can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text and lives no longer than that.
std::string_view trim(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

// Whether `s` begins with the lower-case `prefix`, in any letter case.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Matches exact upper-case names, so any other spelling counts as a write and a read-only tunnel
// refuses it.
bool isReadMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// The time taken depends on the length and not on where the first difference lies, so replies do
// not reveal how much of a guessed download path was right. CRYPTO_memcmp needs equal lengths,
// hence the size test first.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Splits comma-separated header values, keeping entries for which `keep` holds; the header is
// rewritten as one value (or removed when nothing is kept).
template <class Keep>
void filterListHeader(http::Header& h, std::string_view name, Keep keep) {
  if (!h.Has(name)) return;
  // The new value is gathered apart from the header, as the items are views into the values that
  // Set or Del would replace.
  std::string joined;
  for (const auto& v : h.Values(name)) {
    std::string_view s = v;
    for (;;) {
      auto comma = s.find(',');
      std::string_view item = trim(s.substr(0, comma));
      // Empty items vanish as well: "a,,b" becomes "a, b".
      if (!item.empty() && keep(item)) {
        if (!joined.empty()) joined += ", ";
        joined += item;
      }
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  }
  if (joined.empty()) h.Del(name);
  else h.Set(name, joined);
}

}  // namespace

Result<Preset> PresetByName(std::string_view name) {
  // No name means no restrictions, the same as "open". A name of blanks alone is not empty and
  // ends in the error below; " View " finds "view".
  if (name.empty()) return Preset{};
  auto it = presets().find(lower(trim(name)));
  if (it == presets().end()) {
    std::string names;
    for (const auto& n : PresetNames()) names += (names.empty() ? "" : ", ") + n;
    return Failf("unknown access preset {}, valid values are: {}", text::Quote(name), names);
  }
  return it->second;
}

std::vector<std::string> PresetNames() {
  std::vector<std::string> out;
  for (const auto& [k, v] : presets()) out.push_back(k);
  return out;  // the map keeps them sorted
}

// An entry may itself be a list: {"Secrets, pods", "pods"} gives the set {"secrets", "pods"}.
NameSet normalizeSet(const std::vector<std::string>& list) {
  NameSet set;
  for (const auto& entry : list) {
    std::string_view s = entry;
    for (;;) {
      auto comma = s.find(',');
      auto piece = trim(s.substr(0, comma));
      if (!piece.empty()) set.insert(lower(piece));
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  }
  return set;
}

// Headers must be set before WriteHeader, which sends them. A failed body write is ignored,
// because the status has gone out by then.
void writeStatus(http::ResponseWriter& w, int code, std::string_view reason, std::string_view message) {
  json::Json j = json::Json::object();
  j["apiVersion"] = "v1";
  j["code"] = code;
  j["kind"] = "Status";
  j["message"] = std::string(message);
  j["reason"] = std::string(reason);
  j["status"] = "Failure";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(code);
  (void)w.Write(json::Marshal(j) + "\n");
}

// Takes the first entry of X-Forwarded-For, so "a, b" gives "a", and falls back to the peer's
// address. The callers in this file use it for log lines.
std::string clientIP(const http::Request& r) {
  std::string_view xff = r.header.Get("X-Forwarded-For");
  if (!xff.empty()) return std::string(trim(xff.substr(0, xff.find(','))));
  return http::RemoteIP(r.remote_addr);
}

// Private and unable to fail; the steps that can fail are in New, so callers get either a complete
// proxy or an error.
Proxy::Proxy(Config cfg) : config_(std::move(cfg)) {}

Result<std::shared_ptr<Proxy>> Proxy::New(Config cfg) {
  // make_shared cannot reach the private constructor, hence the plain new.
  std::shared_ptr<Proxy> p(new Proxy(std::move(cfg)));
  // Refers to the stored copy, as cfg has been moved from by now.
  const Config& c = p->config_;
  auto tokens = GuestTokens::New();
  if (!tokens) return Fail(tokens.error().wrap("failed to prepare guest tokens"));
  p->tokens_ = std::move(*tokens);
  auto target = http::ParseURL(c.Kube.Server);
  if (!target) return Fail(target.error().wrap(fmt::format("failed to parse cluster address {}", text::Quote(c.Kube.Server))));
  // rewrite() copies both parts into each forwarded request, so an address lacking one is refused
  // here instead of failing on every request.
  if (target->scheme.empty() || target->host.empty())
    return Fail(Error("missing scheme or host").wrap(fmt::format("failed to parse cluster address {}", text::Quote(c.Kube.Server))));
  p->target_ = *target;
  // These random digits are all that guards the kubeconfig download, which ServeHTTP answers
  // before it looks at a token.
  auto dl = GenerateGuestToken();
  if (!dl) return Fail(dl.error().wrap("failed to generate a download path"));
  p->creds_ = std::make_unique<Credentials>(c.Kube, c.ServiceAccount);

  std::vector<std::string> subs;
  // Read-only also shuts proxy: it reaches in-cluster HTTP endpoints, whose GETs may act.
  if (c.ReadOnly) subs = {"exec", "attach", "portforward", "proxy"};
  // Overlap with the read-only list does no harm, since normalizeSet merges duplicates.
  subs.insert(subs.end(), c.DeniedSubresources.begin(), c.DeniedSubresources.end());
  p->deniedSubresources_ = normalizeSet(subs);
  p->deniedResources_ = normalizeSet(c.DeniedResources);
  p->allowedResources_ = normalizeSet(c.AllowedResources);
  p->kubeconfigPath_ = "/kivo/" + *dl + "/kubeconfig.yaml";

  http::TransportOptions to;
  // Read once, so the TLS identity is fixed for the proxy's life, whereas rewrite() fetches the
  // bearer token anew for each request. creds_ must exist by this point.
  to.tls = p->creds_->UpstreamTLS();
  to.max_idle_conns_per_host = 32;
  to.dial_timeout = 30s;
  to.response_header_timeout = 0ms;
  p->proxy_.transport = std::make_shared<http::Transport>(to);
  // A plain pointer, since proxy_ is a member of the same object: capturing the shared_ptr would
  // make the proxy own itself and it would not be freed.
  Proxy* raw = p.get();
  p->proxy_.rewrite = [raw](http::Request& out) { raw->rewrite(out); };
  p->proxy_.error_handler = [](http::ResponseWriter& w, http::Request& r, const Error& err) {
    log::WithError(err).Error("Failed to proxy request {} {}", r.method, r.url.path);
    // Answered as a Kubernetes Status, so that clients such as kubectl can show the message.
    writeStatus(w, 502, "Failure", err.text());
  };
  return p;
}

http::Handler Proxy::AsHandler() {
  // The handler keeps no owning reference: the command keeps the proxy alive while it serves.
  return [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); };
}

// Runs on the outgoing request after ServeHTTP has let it pass. The guest's credentials must go
// before ours are added, or the erase would take ours too.
void Proxy::rewrite(http::Request& out) const {
  out.url.scheme = target_.scheme;
  out.url.host = target_.host;
  // The cluster address's own path goes before the request path, as for the token request.
  http::JoinURLPath(target_, out.url, out.url);
  out.host = target_.host;

  // One walk over the fields (stored under canonical names): the guest's Authorization and
  // impersonation fields go, and the two list fields below are only rewritten when present.
  static const std::string kSubprotocols = http::CanonicalHeaderKey("Sec-WebSocket-Protocol");
  bool connection = false, subprotocols = false;
  auto& fields = out.header.MutableFields();
  // The predicate also notes which list headers are present, saving two lookups. Impersonation
  // fields have to go because the cluster would apply them with the rights of the proxy's own
  // identity.
  std::erase_if(fields, [&](const http::Header::Field& f) {
    if (f.first == "Authorization" || hasPrefixFold(f.first, "impersonate-")) return true;
    connection = connection || f.first == "Connection";
    subprotocols = subprotocols || f.first == kSubprotocols;
    return false;
  });
  // A guest must not be able to name our Authorization as hop-by-hop and have it dropped.
  if (connection)
    filterListHeader(out.header, "Connection", [](std::string_view item) { return lower(item) != "authorization"; });
  // Bearer tokens carried as WebSocket subprotocols are the guest's, never the cluster's business.
  if (subprotocols)
    filterListHeader(out.header, "Sec-WebSocket-Protocol", [](std::string_view item) {
      // True for items that do not begin with the token prefix. A protocol such as
      // v4.channel.k8s.io stays, so the WebSocket handshake can still agree on one.
      return lower(item).rfind("base64url.bearer.authorization.k8s.io.", 0) != 0;
    });
  // Fetched per request, so a refreshed token takes effect at once. When it is empty no header is
  // added, and a client certificate, if there is one, has to identify the proxy.
  if (std::string t = creds_->Token(); !t.empty()) {
    std::string v;
    v.reserve(7 + t.size());
    v.append("Bearer ").append(t);
    out.header.AddCanonical("Authorization", std::move(v));
  }
}

// The first refusal wins, in the order method, namespace, allowed resources, denied resources,
// subresource. ServeHTTP passes the decoded path and has already found it canonical, so the
// segments judged here are those the cluster will see.
std::optional<std::string> Proxy::checkPolicy(std::string_view method, std::string_view path) const {
  const Config& c = config_;
  if (c.ReadOnly && !isReadMethod(method)) return std::string("this tunnel is read-only");
  if (c.DenyDelete && method == "DELETE") return std::string("deleting resources is not allowed on this tunnel");
  // None of the remaining rules applies, so the path need not be parsed.
  if (c.Namespace.empty() && deniedSubresources_.empty() && deniedResources_.empty() && allowedResources_.empty())
    return std::nullopt;
  APIResource r = ParseResourcePath(path);
  if (!c.Namespace.empty()) {
    // Paths without a resource, such as /version or /api, stay open because clients need them for
    // discovery. With the tunnel bound to "dev", /api/v1/pods is refused as its namespace is
    // empty, while GET /api/v1/namespaces/dev passes through the last clause and DELETE on it does
    // not.
    bool ok = r.Resource.empty() || r.Namespace == c.Namespace ||
              (r.Resource == "namespaces" && r.Name == c.Namespace && isReadMethod(method));
    if (!ok) return fmt::format("this tunnel is restricted to namespace {}", text::Quote(c.Namespace));
  }
  if (!allowedResources_.empty() && !r.Resource.empty() && !allowedResources_.contains(r.Resource))
    return fmt::format("resource {} is not allowed on this tunnel", text::Quote(r.Resource));
  // Checked after the allow list, so a resource named in both lists is refused.
  if (!r.Resource.empty() && deniedResources_.contains(r.Resource))
    return fmt::format("resource {} is not allowed on this tunnel", text::Quote(r.Resource));
  // Judging the root alone makes a ban on "proxy" cover proxy/metrics too.
  if (auto sub = r.RootSubresource(); !sub.empty() && deniedSubresources_.contains(std::string(sub)))
    return fmt::format("subresource {} is not allowed on this tunnel", text::Quote(sub));
  return std::nullopt;
}

// The checks run in a fixed order: download path, guest token, canonical path, policy. Only a
// request that passes the last three is forwarded.
void Proxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Comes before the token check because a guest obtains the token from this very document.
  if (constantTimeEqual(r.url.path, kubeconfigPath_)) {
    serveKubeconfig(w, r);
    return;
  }
  std::string_view auth = r.header.Get("Authorization");
  std::string_view token = auth;
  // "Bearer abc" gives "abc"; "Bearer " with nothing after it gives an empty token and a 401. A
  // value without the prefix goes to Validate whole.
  if (auth.size() > 6 && auth.starts_with("Bearer ")) token = auth.substr(7);
  Status valid = token.empty() ? Status(Fail("no token")) : tokens_->Validate(token);
  if (!valid) {
    writeStatus(w, 401, "Unauthorized",
                IsAccessExpired(valid.error()) ? "this access has expired, ask for a new link" : "invalid kivo token");
    return;
  }
  // The policy and the cluster must read the same path: anything a server might normalise
  // differently is refused rather than forwarded.
  // Without a raw form the escaped path is the default escaping of the decoded one, which is
  // canonical exactly when the decoded path is and holds no '%' (escaped, it would be "%25").
  const bool canonical = r.url.raw_path.empty()
                             ? r.url.path.find('%') == std::string::npos && IsCanonicalPath(r.url.path)
                             : IsCanonicalPath(r.url.EscapedPath());
  if (!canonical) {
    writeStatus(w, 400, "BadRequest", "request path is not canonical");
    return;
  }
  if (auto refusal = checkPolicy(r.method, r.url.path)) {
    writeStatus(w, 403, "Forbidden", *refusal);
    return;
  }
  proxy_.ServeHTTP(w, r);
}

void Proxy::serveKubeconfig(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const std::string> doc;
  bool limitReached = false;
  {
    // The limit is tested and the download counted under one lock, so of two simultaneous requests
    // with a limit of 1 just one gets the document. Copying the pointer keeps the text alive after
    // unlocking, even if SetGuestConfig replaces it meanwhile.
    std::lock_guard lk(kubeconfigMu_);
    doc = kubeconfig_;
    // A limit below 1 means no limit.
    limitReached = config_.DownloadLimit >= 1 && kubeconfigDownloads_ >= config_.DownloadLimit;
    if (doc && !doc->empty() && !limitReached) ++kubeconfigDownloads_;
  }
  // Tested before the limit; a request that arrives too early has not been counted and can be
  // repeated.
  if (!doc || doc->empty()) {
    http::PlainError(w, "the tunnel is not ready yet, try again in a moment\n", 503);
    return;
  }
  if (limitReached) {
    log::Warn("Attempt to download the kubeconfig past the limit from {}", clientIP(r));
    http::PlainError(w, "this link has already been used; ask for a new one\n", 410);
    return;
  }
  log::Info("Guest kubeconfig downloaded from {}", clientIP(r));
  w.Header().Set("Content-Type", "application/yaml");
  w.Header().Set("Content-Disposition", "attachment; filename=\"kubeconfig.yaml\"");
  w.WriteHeader(200);
  (void)w.Write(*doc);
}

// A zero AccessTTL gives a zero expiry, and passing that on removes the deadline, so the upstream
// credentials are kept fresh without an end. Otherwise they follow the newest token's expiry.
Result<GuestTokens::Issued> Proxy::IssueGuestToken() {
  auto issued = tokens_->Issue(config_.AccessTTL);
  if (!issued) return Fail(issued.error());
  creds_->SetDeadline(issued->Expiry);
  return issued;
}

void Proxy::SetGuestConfig(std::string doc) {
  // Allocated before the lock is taken, to keep the locked part short.
  auto d = std::make_shared<const std::string>(std::move(doc));
  std::lock_guard lk(kubeconfigMu_);
  kubeconfig_ = std::move(d);
  // The limit applies per document, so a new one starts at zero.
  kubeconfigDownloads_ = 0;
}

// Gives -1 when there is no limit. Otherwise the result does not drop below 0, as serveKubeconfig
// stops counting once the limit is reached.
int64_t Proxy::DownloadsLeft() {
  if (config_.DownloadLimit < 1) return -1;
  std::lock_guard lk(kubeconfigMu_);
  return config_.DownloadLimit - kubeconfigDownloads_;
}

}  // namespace kivo::kubeproxy
