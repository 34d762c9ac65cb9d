/*
 * Tests the pure helpers with tables, then Credentials and runExecPlugin against real
 * counterparts: a shell script from testdata whose behaviour PLUGIN_MODE selects, and a local HTTP
 * server that records token requests. Results are read through Token, Expiry and error texts.
 * Failure texts are mostly compared by prefix, since their tails come from parsers or the system.
 * The stop and limit tests depend on real time, with wide margins.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "lib/http/server.hpp"
#include "lib/text/json.hpp"
#include "pkg/kubeproxy/kubeproxy.hpp"

namespace kivo::kubeproxy {
namespace {

using namespace std::chrono_literals;

TEST(RefreshWait, Table) {
  // A fixed time makes the expected waits exact, whatever the clock says.
  auto now = text::Time::FromUnix(1'700'000'000);
  struct Case {
    std::string name;
    std::chrono::nanoseconds expiresIn;
    // No value leaves the deadline at the zero time, which refreshWait takes as no limit.
    std::optional<std::chrono::nanoseconds> deadlineIn;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"one hour renews after 48 minutes", 1h, std::nullopt, 48min},
      {"already expired", -5min, std::nullopt, 30s},
      {"expires within 37.5 s", 37s, std::nullopt, 30s},
      {"exactly 37.5 s", 37500ms, std::nullopt, 30s},
      {"40 s token", 40s, std::nullopt, 32s},
      {"guest deadline first", 1h, 10min, 10min},
      {"guest deadline later", 1h, 2h, 48min},
      {"deadline passed", 1h, -1min, 30s},
      {"rounded toward zero", 1ns, std::nullopt, 30s},
  };
  for (const auto& c : cases) {
    text::Time deadline;
    if (c.deadlineIn) deadline = now.Add(*c.deadlineIn);
    EXPECT_EQ(refreshWait(now, now.Add(c.expiresIn), deadline), c.want) << c.name;
  }
  // Shows the truncation without the 30 s floor hiding it: 10,800,000,000,007 ns times 4/5 is
  // 8,640,000,000,005.6, and the fraction is dropped.
  EXPECT_EQ(refreshWait(now, now.Add(3h + 7ns), {}), std::chrono::nanoseconds((3h + 7ns).count() * 4 / 5));
}

TEST(SplitServiceAccount, Table) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(splitServiceAccount("ops/debug", "shop"), (P{"ops", "debug"}));
  EXPECT_EQ(splitServiceAccount("debug", "shop"), (P{"shop", "debug"}));
  EXPECT_EQ(splitServiceAccount("debug", ""), (P{"default", "debug"}));
  // Only the first slash separates; the rest stays in the name.
  EXPECT_EQ(splitServiceAccount("a/b/c", ""), (P{"a", "b/c"}));
}

// The certificate and key are plain markers and not valid PEM, so this context suits tests that
// compare fields and never connect.
Context withCert() {
  Context c;
  c.Server = "https://h";
  c.TLS.client_cert_pem = "CERT";
  c.TLS.client_key_pem = "KEY";
  return c;
}

TEST(Credentials, DescribeAndUpstreamTLS) {
  // Carries a plugin, a token and a certificate at once, so each Describe check below also proves
  // which source takes precedence over the others.
  Context plugin = withCert();
  plugin.Token = "t";
  plugin.Exec = ExecConfig{.Command = "gke-auth"};
  Context token = withCert();
  token.Token = "t";
  EXPECT_EQ(Credentials(plugin, "ops/debug").Describe(), "service account ops/debug");
  EXPECT_EQ(Credentials(plugin, "").Describe(), "exec plugin gke-auth");
  EXPECT_EQ(Credentials(token, "").Describe(), "token from kubeconfig");
  EXPECT_EQ(Credentials(withCert(), "").Describe(), "client certificate from kubeconfig");
  EXPECT_EQ(Credentials(Context{.Server = "https://h"}, "").Describe(), "anonymous");

  EXPECT_EQ(Credentials(withCert(), "").UpstreamTLS().client_cert_pem, "CERT");
  // With a service account both halves of the client certificate must go, as a key without its
  // certificate is of no use.
  auto sa = Credentials(withCert(), "debug").UpstreamTLS();
  EXPECT_TRUE(sa.client_cert_pem.empty());
  EXPECT_TRUE(sa.client_key_pem.empty());
}

TEST(Credentials, StaticTokenNeverRefreshed) {
  Context c{.Server = "https://h", .Token = "static"};
  Credentials cr(c, "");
  std::stop_source stop;
  ASSERT_TRUE(cr.Start(stop.get_token()));
  EXPECT_EQ(cr.Token(), "static");
  // The zero expiry is what makes the refresh loop return at once.
  EXPECT_TRUE(cr.Expiry().IsZero());
  // Having no credentials at all is valid: Start succeeds and the token is empty.
  Credentials anon(Context{.Server = "https://h"}, "");
  ASSERT_TRUE(anon.Start(stop.get_token()));
  EXPECT_EQ(anon.Token(), "");
}

TEST(Credentials, DeadlinePassed) {
  // Never started, so there is no loop and the deadline logic is tested alone.
  Credentials cr(Context{.Server = "https://h"}, "");
  EXPECT_FALSE(cr.deadlinePassed());
  cr.SetDeadline(text::Time::Now().Add(-1s));
  EXPECT_TRUE(cr.deadlinePassed());
  cr.SetDeadline(text::Time::Now().Add(1h));
  EXPECT_FALSE(cr.deadlinePassed());
  // The zero time lifts a deadline set earlier.
  cr.SetDeadline({});
  EXPECT_FALSE(cr.deadlinePassed());
}

// Builds a context whose plugin is the test script. The path is resolved against the working
// directory, so the tests must run where testdata lies.
Context pluginContext(const std::string& mode, std::vector<ExecEnvVar> env = {}) {
  Context c;
  c.Server = "https://10.1.2.3:6443";
  c.ExecCluster = {{"server", c.Server}, {"certificate-authority-data", "Q0E="}};
  // Placed first, ahead of the variables a test adds.
  env.insert(env.begin(), ExecEnvVar{"PLUGIN_MODE", mode});
  c.Exec = ExecConfig{.APIVersion = "client.authentication.k8s.io/v1",
                      .Command = std::filesystem::absolute("testdata/plugin.sh").string(),
                      .Env = env};
  return c;
}

TEST(ExecPlugin, Answers) {
  std::stop_source stop;
  auto ok = runExecPlugin(pluginContext("token"), stop.get_token());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Token, "plugin-token");
  EXPECT_EQ(ok->Expiry.FormatRFC3339(), "2099-01-02T03:04:05Z");

  // A missing expiry is no failure: the token is accepted and the expiry stays zero.
  auto noexp = runExecPlugin(pluginContext("noexpiry"), stop.get_token());
  ASSERT_TRUE(noexp);
  EXPECT_TRUE(noexp->Expiry.IsZero());

  // Error texts show the command in quotes, so the expected strings need them too.
  std::string cmd = "\"" + std::filesystem::absolute("testdata/plugin.sh").string() + "\"";
  struct Case {
    std::string mode, want;
  } failures[] = {
      {"cert", "exec plugin " + cmd + " returned no token; plugins that issue client certificates are not supported"},
      {"fail", "exec plugin " + cmd + " failed: exit status 3: cannot reach the identity provider"},
      {"garbage", "failed to parse output of exec plugin " + cmd + ": "},
  };
  for (const auto& f : failures) {
    auto r = runExecPlugin(pluginContext(f.mode), stop.get_token());
    ASSERT_FALSE(r) << f.mode;
    // Compares only the length of want; for the garbage case the parser's own message follows and
    // is left open.
    EXPECT_EQ(r.error().text().substr(0, f.want.size()), f.want) << r.error().text();
  }

  Context missing = pluginContext("token");
  // A command that cannot be started must be reported in the same form as one that ran and failed.
  missing.Exec->Command = "kivo-no-such-plugin";
  auto m = runExecPlugin(missing, stop.get_token());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text().rfind("exec plugin \"kivo-no-such-plugin\" failed: ", 0), 0u) << m.error().text();
}

TEST(ExecPlugin, EnvironmentArgsAndClusterInfo) {
  std::stop_source stop;
  // EXTRA is given twice, and the expected output shows that the later value reaches the plugin.
  Context c = pluginContext("echo", {{"EXTRA", "first"}, {"EXTRA", "second"}});
  c.Exec->Args = {"arg-one"};
  auto plain = runExecPlugin(c, stop.get_token());
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->Token,
            "arg-one|second|{'apiVersion':'client.authentication.k8s.io/v1','kind':'ExecCredential','spec':{'interactive':"
            "false}}");
  // The same context is run again with cluster info on, so the added cluster object is the only
  // difference. The exact text also fixes the key order: cluster members as listed in ExecCluster,
  // and cluster before interactive.
  c.Exec->ProvideClusterInfo = true;
  auto info = runExecPlugin(c, stop.get_token());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Token,
            "arg-one|second|{'apiVersion':'client.authentication.k8s.io/v1','kind':'ExecCredential','spec':{'cluster':{"
            "'server':'https://10.1.2.3:6443','certificate-authority-data':'Q0E='},'interactive':false}}");
}

TEST(ExecPlugin, KilledAtTheLimitAndOnStop) {
  std::stop_source stop;
  auto start = std::chrono::steady_clock::now();
  // The short limit is passed as an argument, because the one from the environment is read only
  // once per process.
  auto r = runExecPlugin(pluginContext("sleep"), stop.get_token(), 300ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("failed: signal: killed"), std::string::npos) << r.error().text();
  // Far above the 300 ms limit, to tolerate a slow machine while still catching a run that waits
  // for the sleeping plugin.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  std::stop_source cancel;
  // Requests the stop while runExecPlugin blocks the main thread. The default limit applies here,
  // so the stop is what should end the run.
  std::jthread t([&] {
    std::this_thread::sleep_for(200ms);
    cancel.request_stop();
  });
  auto c = runExecPlugin(pluginContext("sleep"), cancel.get_token());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("signal: killed"), std::string::npos);
}

// A plugin script whose command holds its output: at the limit the script and the command are
// killed, and the run ends without waiting for the pipes.
TEST(ExecPlugin, LimitKillsWhatThePluginStarted) {
  // The process id in the name keeps parallel test runs from sharing a pidfile.
  auto dir = std::filesystem::temp_directory_path() / ("kivo-plugin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string pidfile = (dir / "pid").string();
  std::stop_source stop;
  // Three seconds, because the script must have time to start its command and write the pidfile
  // before the kill.
  auto r = runExecPlugin(pluginContext("leftover", {{"PLUGIN_PIDFILE", pidfile}}), stop.get_token(), 3s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("failed: signal: killed"), std::string::npos) << r.error().text();
  std::ifstream in(pidfile);
  pid_t left = 0;
  // Without a process id the check below would prove nothing, so the test stops here.
  ASSERT_TRUE(in >> left);
  std::filesystem::remove_all(dir);
  // Gone already when the run returns: a pidfd can no longer be had, or says it ended.
  long fd = ::syscall(SYS_pidfd_open, left, 0);
  if (fd >= 0) {
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    // A pidfd becomes readable when its process ends. With a zero timeout poll returns 1 for an
    // ended process, even one not yet reaped, and 0 for a running one.
    EXPECT_EQ(::poll(&p, 1, 0), 1) << "the plugin's command still runs";
    ::close(static_cast<int>(fd));
  }
}

// A stand-in TokenRequest endpoint.
struct TokenServer {
  std::mutex mu;
  // One entry per request in each list, so equal indexes belong to the same request.
  std::vector<std::string> paths, bodies, auths;
  // Status and answer are read by the handler without the lock, so tests set them before the first
  // request.
  int status = 201;
  std::string answer;
  http::Server server{[this](http::ResponseWriter& w, http::Request& r) {
    auto body = http::ReadAll(*r.body);
    {
      std::lock_guard lk(mu);
      paths.push_back(r.url.path);
      bodies.push_back(body ? *body : "");
      auths.push_back(std::string(r.header.Get("Authorization")));
    }
    w.WriteHeader(status);
    (void)w.Write(answer);
  }};
  TokenServer() {
    // Port 0 lets the system choose a free port; URL asks the server for the real address.
    EXPECT_TRUE(server.Listen("127.0.0.1:0"));
    server.Start();
  }
  std::string URL() { return "http://" + server.Addr(); }
};

TEST(Credentials, ServiceAccountTokenRequest) {
  TokenServer ts;
  ts.answer = R"({"kind":"TokenRequest","status":{"token":"sa-token","expirationTimestamp":"2099-05-06T07:08:09Z"}})";
  // The path in the server URL checks that the API path is appended to it and does not replace it.
  // No namespace is set, so "default" is expected.
  Context c{.Server = ts.URL() + "/prefix", .Token = "admin-token"};
  Credentials cr(c, "debug");
  std::stop_source stop;
  ASSERT_TRUE(cr.Start(stop.get_token()));
  EXPECT_EQ(cr.Token(), "sa-token");
  EXPECT_EQ(cr.Expiry().FormatRFC3339(), "2099-05-06T07:08:09Z");
  // The expiry in 2099 puts the next refresh decades away, so exactly one request arrives.
  ASSERT_EQ(ts.paths.size(), 1u);
  EXPECT_EQ(ts.paths[0], "/prefix/api/v1/namespaces/default/serviceaccounts/debug/token");
  EXPECT_EQ(ts.auths[0], "Bearer admin-token");
  auto body = json::Unmarshal(ts.bodies[0]);
  ASSERT_TRUE(body);
  // Comparing the serialized text fixes the order of the keys as well as their values.
  EXPECT_EQ(body->dump(),
            R"({"apiVersion":"authentication.k8s.io/v1","kind":"TokenRequest","spec":{"expirationSeconds":3600},)"
            R"("status":{"token":"","expirationTimestamp":"0001-01-01T00:00:00Z"}})");
  // Ends the refresh loop through the caller's token; the destructor then only has to join it.
  stop.request_stop();
}

TEST(Credentials, ServiceAccountTokenRequestFailures) {
  // The first row has blanks and a newline around the body, which the error must trim. The others
  // get a success status and fail on content: no token, no JSON, and an unreadable time.
  struct Case {
    int status;
    std::string answer, want;
  } cases[] = {
      {403, "  {\"message\":\"forbidden\"}\n",
       "token request for service account ops/debug failed with 403 Forbidden: {\"message\":\"forbidden\"}"},
      {200, R"({"status":{}})", "token request for service account ops/debug returned no token"},
      {201, "nope", "failed to parse token request response: "},
      {201, R"({"status":{"token":"x","expirationTimestamp":"tomorrow"}})", "failed to parse token request response: "},
  };
  for (const auto& c : cases) {
    TokenServer ts;
    ts.status = c.status;
    ts.answer = c.answer;
    Credentials cr(Context{.Server = ts.URL()}, "ops/debug");
    std::stop_source stop;
    auto st = cr.Start(stop.get_token());
    ASSERT_FALSE(st) << c.answer;
    EXPECT_EQ(st.error().text().substr(0, c.want.size()), c.want) << st.error().text();
    EXPECT_EQ(ts.auths[0], "");  // anonymous admin sends no header
  }
  // Nothing is expected to listen on port 1, so the connection itself fails and the error has the
  // prefix for transport failures, without a status.
  Credentials down(Context{.Server = "http://127.0.0.1:1"}, "debug");
  auto st = down.Start({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("token request failed: ", 0), 0u) << st.error().text();
}

// Two identities are involved: the plugin's token only authorizes the request, and the one from
// the answer is stored.
TEST(Credentials, ServiceAccountAdminTokenFromPlugin) {
  TokenServer ts;
  ts.answer = R"({"status":{"token":"sa-token"}})";
  Context c = pluginContext("token");
  c.Server = ts.URL();
  c.Namespace = "shop";
  Credentials cr(c, "debug");
  ASSERT_TRUE(cr.Start({}));
  EXPECT_EQ(ts.auths[0], "Bearer plugin-token");
  EXPECT_EQ(ts.paths[0], "/api/v1/namespaces/shop/serviceaccounts/debug/token");
  EXPECT_EQ(cr.Token(), "sa-token");
  // The plugin's token does carry an expiry, in 2099; a zero here shows that it is not taken over
  // for the service account's token.
  EXPECT_TRUE(cr.Expiry().IsZero());
}

}  // namespace
}  // namespace kivo::kubeproxy
