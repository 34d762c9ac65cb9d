/*
 * Runs the proxy end to end on loopback: a client calls a front server holding the proxy's
 * handler, which answers by itself or forwards to a recording server in the cluster's place. Most
 * of the checks therefore look at two sides, the answer the guest gets and what, if anything,
 * reached the cluster. The order of setup matters, since the cluster's address must be known
 * before the proxy is built and the proxy must exist before the front server. Policy, preset and
 * parsing rules are also tested by direct calls, without traffic.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "lib/http/server.hpp"
#include "lib/text/json.hpp"
#include "pkg/kubeproxy/kubeproxy.hpp"

namespace kivo::kubeproxy {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string method, uri;
  http::Header header;
};

// The cluster: records each request and answers 200 with a marker body.
struct Upstream {
  // Guards seen, which the server's handler fills while the test body reads it.
  std::mutex mu;
  std::vector<Seen> seen;
  // Declared after mu and seen, so it is destroyed before them; the handler holds this and uses
  // both.
  http::Server server{[this](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lk(mu);
      seen.push_back({r.method, r.request_uri, r.header});
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"kind":"PodList"})");
  }};
  Upstream() {
    // Port 0 lets the system pick a free port, so Addr is useful only after Listen.
    EXPECT_TRUE(server.Listen("127.0.0.1:0"));
    server.Start();
  }
  // Returns a copy made under the lock. With nothing recorded it gives an empty Seen, so a test
  // fails on its comparisons instead of reading the back of an empty vector.
  Seen Last() {
    std::lock_guard lk(mu);
    return seen.empty() ? Seen{} : seen.back();
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

// Wires client, front server, proxy and cluster together for one test. Members are destroyed in
// reverse order, so the front server goes before the proxy pointer and the cluster goes last.
struct Fixture {
  Upstream up;
  std::shared_ptr<Proxy> proxy;
  std::unique_ptr<http::Server> front;
  std::string token;

  // Fills in only what the config leaves empty, so a test can point at a dead address or bring its
  // own token. serverPath has no effect when the config already names a server.
  explicit Fixture(Config cfg, std::string serverPath = "") {
    if (cfg.Kube.Server.empty()) cfg.Kube.Server = "http://" + up.server.Addr() + serverPath;
    if (cfg.Kube.Token.empty()) cfg.Kube.Token = "admin-secret";
    auto p = Proxy::New(cfg);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    proxy = *p;
    EXPECT_TRUE(proxy->Start({}));
    front = std::make_unique<http::Server>(proxy->AsHandler());
    EXPECT_TRUE(front->Listen("127.0.0.1:0"));
    front->Start();
    // Issued last, and used by Do whenever a test gives no auth of its own.
    token = proxy->IssueGuestToken()->Token;
  }

  struct Answer {
    int status = 0;
    std::string body;
    http::Header header;
  };
  // The auth argument has three states: absent sends the fixture's guest token, an empty string
  // sends no Authorization header, and other text is sent as it stands, without a "Bearer " put
  // before it.
  Answer Do(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
            std::optional<std::string> auth = std::nullopt) {
    auto req = http::NewRequest(method, "http://" + front->Addr() + path);
    EXPECT_TRUE(req);
    (*req)->header.Set("Authorization", auth ? *auth : "Bearer " + token);
    if (auth && auth->empty()) (*req)->header.Del("Authorization");
    // Add, not Set, so that a name given twice goes out with both values; the WebSocket protocol
    // test depends on it.
    for (auto& [k, v] : headers) (*req)->header.Add(k, v);
    // The timeout turns a stuck request into a failed test rather than a hang.
    http::Client c(http::ClientOptions{.timeout = 10s, .max_redirects = 0});
    auto res = c.Do(**req);
    EXPECT_TRUE(res) << (res ? "" : res.error().text());
    // A failed exchange yields status 0, which no test expects, so the caller's own check fails
    // too.
    if (!res) return {};
    auto body = http::ReadAll(*(*res)->body);
    return {(*res)->status, body ? *body : "", (*res)->header};
  }
};

// Builds the expected error body for a byte-for-byte comparison: keys in alphabetical order, no
// spaces, one line feed at the end. The message is inserted without JSON escaping, so it must not
// contain quotes. Note that reason comes before message in the arguments but after it in the text.
std::string status(int code, std::string_view reason, std::string_view message) {
  return fmt::format(R"({{"apiVersion":"v1","code":{},"kind":"Status","message":"{}","reason":"{}","status":"Failure"}})",
                     code, message, reason) +
         "\n";
}

// Sends each auth value as written. The "Bearer " prefix is optional but case-sensitive: the bare
// token passes, while the same token after "bearer " is refused.
TEST(Proxy, GuestTokenChecks) {
  Fixture f(Config{});
  // A separate token set, whose well-formed token must still be refused by this proxy.
  GuestTokens foreign = *GuestTokens::New();
  std::string invalid = status(401, "Unauthorized", "invalid kivo token");
  struct Case {
    std::string name, auth;
    int code;
  } cases[] = {
      {"no header", "", 401},
      {"empty bearer", "Bearer ", 401},
      {"another run", "Bearer " + foreign.Issue(0ns)->Token, 401},
      {"lower-case bearer", "bearer " + f.token, 401},
      {"garbage", "Bearer x.y.z", 401},
      {"valid", "Bearer " + f.token, 200},
      {"without prefix", f.token, 200},
  };
  for (const auto& c : cases) {
    // The rows share one fixture, so a refusal is proved by an unchanged count rather than by a
    // count of zero.
    auto before = f.up.Count();
    auto a = f.Do("GET", "/api/v1/pods", {}, c.auth);
    EXPECT_EQ(a.status, c.code) << c.name;
    if (c.code == 401) {
      EXPECT_EQ(a.body, invalid) << c.name;
      EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
      EXPECT_EQ(f.up.Count(), before) << c.name << " reached the cluster";
    } else {
      EXPECT_EQ(a.body, R"({"kind":"PodList"})");
    }
  }
}

TEST(Proxy, ExpiredToken) {
  Fixture f(Config{.AccessTTL = 1s});
  // Leaves more than a second of margin after the 1 s lifetime.
  std::this_thread::sleep_for(2100ms);
  auto a = f.Do("GET", "/api/v1/pods");
  EXPECT_EQ(a.status, 401);
  // Expiry has its own message, so the guest learns to ask for a new link instead of being told
  // the token is invalid.
  EXPECT_EQ(a.body, status(401, "Unauthorized", "this access has expired, ask for a new link"));
}

TEST(Proxy, UpstreamSeesOnlyItsOwnCredentials) {
  Fixture f(Config{});
  // The names are in mixed case to show that matching ignores it. Connection lists Authorization
  // as hop-by-hop, so a proxy that removed such headers after adding its own credential would
  // reach the cluster without one. The two protocol headers each mix a real protocol with a bearer
  // entry, in different positions.
  auto a = f.Do("GET", "/api/v1/namespaces/dev/pods?watch=1",
                {{"Impersonate-User", "admin"},
                 {"impersonate-group", "system:masters"},
                 {"IMPERSONATE-EXTRA-scopes", "x"},
                 {"Impersonate-Uid", "1"},
                 {"Connection", "Authorization, X-Keep"},
                 {"X-Keep", "dropped as hop-by-hop"},
                 {"X-Other", "kept"},
                 {"Sec-WebSocket-Protocol", "v5.channel.k8s.io, base64url.bearer.authorization.k8s.io.abc"},
                 {"Sec-WebSocket-Protocol", "Base64url.Bearer.Authorization.K8s.Io.def, v4.channel.k8s.io"}});
  ASSERT_EQ(a.status, 200);
  Seen s = f.up.Last();
  EXPECT_EQ(s.uri, "/api/v1/namespaces/dev/pods?watch=1");
  // Comparing the whole list also catches a guest value left beside the proxy's own.
  EXPECT_EQ(s.header.Values("Authorization"), (std::vector<std::string>{"Bearer admin-secret"}));
  for (const auto& [k, v] : s.header) {
    std::string lk = k;
    // The cast is needed because tolower is undefined for negative char values.
    for (auto& ch : lk) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // With a start position of 0, rfind returns 0 exactly when the name begins with the prefix.
    EXPECT_NE(lk.rfind("impersonate-", 0), 0u) << k;
    // The guest token must not leak under another header name either.
    EXPECT_EQ(v.find(f.token), std::string::npos) << k;
  }
  EXPECT_EQ(s.header.Get("X-Other"), "kept");
  // The two headers arrive joined into one, bearer entries gone and the remaining protocols in
  // their order.
  EXPECT_EQ(s.header.Get("Sec-WebSocket-Protocol"), "v5.channel.k8s.io, v4.channel.k8s.io");
  EXPECT_FALSE(s.header.Get("X-Forwarded-For").empty());
}

TEST(Proxy, AnonymousUpstreamGetsNoAuthorization) {
  // Built by hand: the fixture always gives the kubeconfig a token.
  Upstream up;
  auto p = Proxy::New(Config{.Kube = Context{.Server = "http://" + up.server.Addr()}});
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Start({}));
  http::Server front((*p)->AsHandler());
  ASSERT_TRUE(front.Listen("127.0.0.1:0"));
  front.Start();
  auto tok = (*p)->IssueGuestToken();
  auto req = http::NewRequest("GET", "http://" + front.Addr() + "/version");
  (*req)->header.Set("Authorization", "Bearer " + tok->Token);
  auto res = http::Client().Do(**req);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)->status, 200);
  // Has tells a missing header from an empty one. Without a cluster token to overwrite it, the
  // guest's own header must still be removed.
  EXPECT_FALSE(up.Last().header.Has("Authorization"));
}

TEST(Proxy, ClusterAddressPathGoesFirst) {
  // A cluster address may carry a base path; it goes before the request path, and the query stays
  // at the end.
  Fixture f(Config{}, "/k8s/clusters/c-1");
  ASSERT_EQ(f.Do("GET", "/api/v1/pods?limit=5").status, 200);
  EXPECT_EQ(f.up.Last().uri, "/k8s/clusters/c-1/api/v1/pods?limit=5");
}

TEST(Proxy, NonCanonicalPathsRefused) {
  Fixture f(Config{});
  // Covers empty and dot segments, plain or encoded, an encoded slash, and an encoded percent
  // sign, which could hide a second layer: %252F decodes to %2F and then to a slash. Such paths
  // can mean different things to the policy check and to the cluster; the second one begins in
  // shop and resolves to kube-system.
  for (std::string p : {"/api/v1//pods", "/api/v1/namespaces/shop/../kube-system/secrets", "/api/v1/./pods",
                        "/api/v1/namespaces/a%2Fb/pods", "/api/v1/namespaces/%2e%2e/pods", "/api/v1/x%252F",
                        "/api/v1/namespaces/a%25b/pods"}) {
    auto before = f.up.Count();
    auto a = f.Do("GET", p);
    EXPECT_EQ(a.status, 400) << p;
    EXPECT_EQ(a.body, status(400, "BadRequest", "request path is not canonical")) << p;
    EXPECT_EQ(f.up.Count(), before) << p;
  }
  // The token check comes first.
  EXPECT_EQ(f.Do("GET", "/api/v1//pods", {}, "Bearer nope").status, 401);
}

// Calls checkPolicy directly, so no server is started and the rows cover rules, not transport.
TEST(Proxy, PolicyTable) {
  struct Case {
    std::string name;
    // List entries may hold several names: "Secrets, ConfigMaps" is one element yet denies both
    // resources, in lower case. Read-only also refuses exec, attach, portforward and proxy without
    // their being listed, although they are sent as GET here.
    Config cfg;
    // Method and path are matched as written, so "get" is not taken for a read and "Secrets" is
    // not the denied "secrets". With a namespace set, cluster-wide lists are refused, while
    // /version and discovery paths pass. The namespace object itself can be read but not deleted.
    std::string method, path;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"read-only post", {.ReadOnly = true}, "POST", "/api/v1/namespaces/d/pods", "this tunnel is read-only"},
      {"read-only put", {.ReadOnly = true}, "PUT", "/api/v1/namespaces/d/pods/p", "this tunnel is read-only"},
      {"read-only patch", {.ReadOnly = true}, "PATCH", "/api/v1/namespaces/d/pods/p", "this tunnel is read-only"},
      {"read-only delete", {.ReadOnly = true}, "DELETE", "/api/v1/namespaces/d/pods/p", "this tunnel is read-only"},
      {"read-only lower-case get", {.ReadOnly = true}, "get", "/api/v1/pods", "this tunnel is read-only"},
      {"read-only get", {.ReadOnly = true}, "GET", "/api/v1/pods", ""},
      {"read-only exec", {.ReadOnly = true}, "GET", "/api/v1/namespaces/d/pods/p/exec",
       "subresource \"exec\" is not allowed on this tunnel"},
      {"read-only attach", {.ReadOnly = true}, "GET", "/api/v1/namespaces/d/pods/p/attach",
       "subresource \"attach\" is not allowed on this tunnel"},
      {"read-only portforward", {.ReadOnly = true}, "GET", "/api/v1/namespaces/d/pods/p/portforward",
       "subresource \"portforward\" is not allowed on this tunnel"},
      {"read-only node proxy", {.ReadOnly = true}, "GET", "/api/v1/nodes/n/proxy/metrics",
       "subresource \"proxy\" is not allowed on this tunnel"},
      {"read-only service proxy", {.ReadOnly = true}, "GET", "/api/v1/namespaces/d/services/web/proxy/",
       "subresource \"proxy\" is not allowed on this tunnel"},
      {"read-only pod proxy", {.ReadOnly = true}, "GET", "/api/v1/namespaces/d/pods/web-1:8080/proxy/admin",
       "subresource \"proxy\" is not allowed on this tunnel"},
      {"proxy passes without read-only", {}, "GET", "/api/v1/nodes/n/proxy/metrics", ""},
      {"read-only logs", {.ReadOnly = true}, "GET", "/api/v1/namespaces/d/pods/p/log", ""},
      {"no delete", {.DenyDelete = true}, "DELETE", "/api/v1/namespaces/d/pods/p",
       "deleting resources is not allowed on this tunnel"},
      {"no delete post", {.DenyDelete = true}, "POST", "/api/v1/namespaces/d/pods", ""},
      {"ns own pods", {.Namespace = "shop"}, "GET", "/api/v1/namespaces/shop/pods", ""},
      {"ns other pods", {.Namespace = "shop"}, "GET", "/api/v1/namespaces/dev/pods",
       "this tunnel is restricted to namespace \"shop\""},
      {"ns all pods", {.Namespace = "shop"}, "GET", "/api/v1/pods", "this tunnel is restricted to namespace \"shop\""},
      {"ns nodes", {.Namespace = "shop"}, "GET", "/api/v1/nodes", "this tunnel is restricted to namespace \"shop\""},
      {"ns list", {.Namespace = "shop"}, "GET", "/api/v1/namespaces", "this tunnel is restricted to namespace \"shop\""},
      {"ns object", {.Namespace = "shop"}, "GET", "/api/v1/namespaces/shop", ""},
      {"ns object delete", {.Namespace = "shop"}, "DELETE", "/api/v1/namespaces/shop",
       "this tunnel is restricted to namespace \"shop\""},
      {"ns version", {.Namespace = "shop"}, "GET", "/version", ""},
      {"ns discovery", {.Namespace = "shop"}, "GET", "/apis/apps/v1", ""},
      {"ns watch", {.Namespace = "shop"}, "GET", "/api/v1/watch/namespaces/shop/pods", ""},
      {"observer pods", {.ReadOnly = true, .DeniedSubresources = {"exec", "attach", "portforward", "proxy"},
                         .AllowedResources = {"pods"}},
       "GET", "/api/v1/namespaces/d/pods/p/log", ""},
      {"observer services", {.ReadOnly = true, .AllowedResources = {"pods"}}, "GET", "/api/v1/namespaces/d/services",
       "resource \"services\" is not allowed on this tunnel"},
      {"observer discovery", {.ReadOnly = true, .AllowedResources = {"pods"}}, "GET", "/api", ""},
      {"deny list with blanks", {.DeniedResources = {"Secrets, ConfigMaps"}}, "GET", "/api/v1/namespaces/d/configmaps",
       "resource \"configmaps\" is not allowed on this tunnel"},
      {"deny list secrets", {.DeniedResources = {"Secrets, ConfigMaps"}}, "GET", "/api/v1/namespaces/d/secrets/s",
       "resource \"secrets\" is not allowed on this tunnel"},
      {"deny list other", {.DeniedResources = {"Secrets, ConfigMaps"}}, "GET", "/api/v1/namespaces/d/pods", ""},
      {"path written in capitals is not lowered", {.DeniedResources = {"secrets"}}, "GET", "/api/v1/namespaces/d/Secrets",
       ""},
      {"denied proxy subresource", {.DeniedSubresources = {"proxy"}}, "GET", "/api/v1/nodes/n/proxy/metrics",
       "subresource \"proxy\" is not allowed on this tunnel"},
  };
  for (auto& c : cases) {
    // New needs an address it can parse; this test sends no requests to it.
    c.cfg.Kube.Server = "http://127.0.0.1:1";
    auto p = Proxy::New(c.cfg);
    ASSERT_TRUE(p);
    auto got = (*p)->checkPolicy(c.method, c.path);
    // checkPolicy returns no value for an allowed request, which becomes the empty refusal of the
    // table.
    EXPECT_EQ(got.value_or(""), c.refusal) << c.name;
  }
}

TEST(Proxy, PolicyRefusalIsStatus) {
  Fixture f(Config{.ReadOnly = true});
  auto a = f.Do("DELETE", "/api/v1/namespaces/d/pods/p");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, status(403, "Forbidden", "this tunnel is read-only"));
  // The refusal must come before forwarding, or the delete would already have happened.
  EXPECT_EQ(f.up.Count(), 0u);
}

TEST(Proxy, ClusterDownIs502Status) {
  // Nothing is expected to listen on port 1, so the connection is refused at once instead of
  // timing out.
  Fixture f(Config{.Kube = Context{.Server = "http://127.0.0.1:1", .Token = "t"}});
  auto a = f.Do("GET", "/api/v1/pods");
  EXPECT_EQ(a.status, 502);
  // Parsed rather than compared whole, because the message includes connection error text that is
  // checked for one word only.
  auto j = json::Unmarshal(a.body);
  ASSERT_TRUE(j) << a.body;
  EXPECT_EQ((*j)["reason"], "Failure");
  EXPECT_EQ((*j)["status"], "Failure");
  EXPECT_EQ((*j)["code"], 502);
  EXPECT_NE((*j)["message"].get<std::string>().find("refused"), std::string::npos) << a.body;
}

// The download link needs no token, as its path is the secret. A limit below 1 means no limit,
// reported as -1 left. With a limit of 3, three requests get the document and the fourth gets 410.
TEST(Proxy, KubeconfigDownload) {
  struct Case {
    int64_t limit;
    std::vector<int> codes;
    int64_t leftAfter;
  } cases[] = {
      {1, {200, 410, 410}, 0},
      {3, {200, 200, 200, 410}, 0},
      {0, {200, 200, 200}, -1},
      {-2, {200, 200}, -1},
  };
  for (const auto& c : cases) {
    Fixture f(Config{.DownloadLimit = c.limit});
    std::string path = f.proxy->KubeconfigPath();
    // The lengths are 6 + 48 + 16, so the secret part begins at index 6.
    ASSERT_EQ(path.size(), std::string("/kivo/").size() + 48 + std::string("/kubeconfig.yaml").size());
    // Asking before a config is set gives 503 and must not use up a download, which the count
    // after SetGuestConfig confirms.
    auto early = f.Do("POST", path, {}, "");
    EXPECT_EQ(early.status, 503);
    EXPECT_EQ(early.body, "the tunnel is not ready yet, try again in a moment\n\n");
    f.proxy->SetGuestConfig("doc-1");
    EXPECT_EQ(f.proxy->DownloadsLeft(), c.limit < 1 ? -1 : c.limit);
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      auto a = f.Do("GET", path, {}, "");
      EXPECT_EQ(a.status, c.codes[i]) << c.limit << " #" << i;
      if (a.status == 200) {
        EXPECT_EQ(a.body, "doc-1");
        EXPECT_EQ(a.header.Get("Content-Type"), "application/yaml");
        EXPECT_EQ(a.header.Get("Content-Disposition"), "attachment; filename=\"kubeconfig.yaml\"");
      } else {
        EXPECT_EQ(a.body, "this link has already been used; ask for a new one\n\n");
        EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
      }
    }
    EXPECT_EQ(f.proxy->DownloadsLeft(), c.leftAfter);
    // A new config restores the allowance under the same path: even with a limit of 1 already
    // spent, the next request succeeds.
    f.proxy->SetGuestConfig("doc-2");
    auto again = f.Do("GET", path, {}, "");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "doc-2");
    // A near miss of the secret path is an ordinary request: it needs a token.
    std::string near = path;
    // Index 7 lies inside the secret part, and the choice of letter guarantees a real change.
    near[7] = near[7] == 'a' ? 'b' : 'a';
    EXPECT_EQ(f.Do("GET", near, {}, "").status, 401);
    // Neither downloads nor the near miss may be passed on to the cluster.
    EXPECT_EQ(f.up.Count(), 0u);
  }
}

// Sixteen clients race for five downloads. Checking the allowance and reducing it must be one
// step, or two requests could both take the last one.
TEST(Proxy, ConcurrentDownloadsNeverExceedTheLimit) {
  Fixture f(Config{.DownloadLimit = 5});
  f.proxy->SetGuestConfig("doc");
  std::atomic<int> ok{0};
  {
    // The jthreads join when this vector leaves its scope, so ok is final before it is checked.
    // Sharing the fixture works because Do only reads its members and makes its own client.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 16; ++i)
      ts.emplace_back([&] {
        if (f.Do("GET", f.proxy->KubeconfigPath(), {}, "").status == 200) ++ok;
      });
  }
  EXPECT_EQ(ok.load(), 5);
  EXPECT_EQ(f.proxy->DownloadsLeft(), 0);
}

TEST(Proxy, IssueMovesTheDeadline) {
  Fixture f(Config{.AccessTTL = 1h});
  // A second token; the fixture's constructor has already issued the first, and both are tried
  // below.
  auto a = f.proxy->IssueGuestToken();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Expiry.IsZero());
  EXPECT_FALSE(f.proxy->creds().deadlinePassed());
  // Earlier tokens stay valid.
  EXPECT_EQ(f.Do("GET", "/version").status, 200);
  EXPECT_EQ(f.Do("GET", "/version", {}, "Bearer " + a->Token).status, 200);
}

TEST(Presets, Lookup) {
  EXPECT_EQ(PresetNames(), (std::vector<std::string>{"debug", "observer", "open", "view"}));
  // Lookup ignores case and surrounding blanks.
  auto view = PresetByName("  View ");
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->ReadOnly);
  EXPECT_EQ(view->DeniedResources, (std::vector<std::string>{"secrets"}));
  EXPECT_EQ(view->DeniedSubresources, (std::vector<std::string>{"exec", "attach", "portforward", "proxy"}));
  auto obs = PresetByName("observer");
  EXPECT_EQ(obs->AllowedResources, (std::vector<std::string>{"pods"}));
  EXPECT_TRUE(PresetByName("debug")->DenyDelete);
  EXPECT_FALSE(PresetByName("open")->ReadOnly);
  // An empty name is valid and gives a config that is not read-only, unlike an unknown name, which
  // is an error.
  auto none = PresetByName("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->ReadOnly);
  auto bad = PresetByName("Admin");
  ASSERT_FALSE(bad);
  // The error quotes the name as the caller typed it, not in lower case.
  EXPECT_EQ(bad.error().text(), "unknown access preset \"Admin\", valid values are: debug, observer, open, view");
}

TEST(NormalizeSet, SplitsTrimsLowers) {
  // Elements are split at commas, trimmed and lowered, and empty pieces are dropped, so "pods,,"
  // adds just one name.
  EXPECT_EQ(normalizeSet({" Secrets, ConfigMaps ", "pods,,", ""}), (NameSet{"secrets", "configmaps", "pods"}));
  EXPECT_TRUE(normalizeSet({}).empty());
}

TEST(Proxy, NewFailures) {
  auto p = Proxy::New(Config{.Kube = Context{.Server = "::not a url"}});
  ASSERT_FALSE(p);
  // Only the start is compared, since the parser's own explanation follows it.
  EXPECT_EQ(p.error().text().rfind("failed to parse cluster address \"::not a url\": ", 0), 0u) << p.error().text();
}

// The first X-Forwarded-For entry, trimmed, wins over the connection's address. Without that
// header the remote address is used, less its port and any IPv6 brackets.
TEST(ClientIP, Table) {
  http::Request r;
  r.remote_addr = "10.0.0.9:5555";
  EXPECT_EQ(clientIP(r), "10.0.0.9");
  r.header.Set("X-Forwarded-For", " 203.0.113.5 , 10.0.0.1");
  EXPECT_EQ(clientIP(r), "203.0.113.5");
  r.header.Del("X-Forwarded-For");
  r.remote_addr = "[::1]:80";
  EXPECT_EQ(clientIP(r), "::1");
}

}  // namespace
}  // namespace kivo::kubeproxy
