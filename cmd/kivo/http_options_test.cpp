/*
 * Checks BuildChain and requestLogLine by their visible results. BuildChain is called on an
 * options record, after which the tests look at the analytics events it recorded, the number of
 * links, the settings map before and after Then, and the error text Then gives. Two tests also
 * send requests through the finished handler and read the capture store to see how far each one
 * came. Analytics state is shared by the whole process, so a test that reads events calls
 * SetupAnalytics first to start from an empty list.
 */
#include "cmd/kivo/http_options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/http/testutil.hpp"
#include "pkg/analytics/analytics.hpp"

namespace kivo::cmd {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;

// Turns the recorded events into key and value pairs, in the order they were recorded. The type is
// checked here, so the expected lists can leave it out.
std::vector<std::pair<std::string, json::Json>> events() {
  std::vector<std::pair<std::string, json::Json>> out;
  for (const auto& e : analytics::Payload().Events) {
    EXPECT_EQ(e.Type, "flag");
    out.emplace_back(e.Key, e.Value);
  }
  return out;
}

// Goes through the real YAML loader, so the rules have the form a policy file would give them. A
// load error marks the test as failed and yields an empty configuration, which lets the caller run
// on instead of dereferencing a missing result.
client::Config withRules(int n) {
  std::string yaml = "rules:\n";
  for (int i = 0; i < n; ++i) yaml += "  - expressions: [\"req.URL.Path == '/never'\"]\n    actions: [{type: deny}]\n";
  auto cfg = client::LoadConfigFromString(yaml, false);
  EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().text());
  return cfg ? *cfg : client::Config{};
}

// The values reach the edge cases of the links: a long and a short key for the two ways of
// masking, a password that itself holds a colon, and a user named twice. uaAllowList and policyURL
// stay empty, and inspection keeps its default of on, so none of these three adds an event.
httpCommandOptions everything() {
  httpCommandOptions o;
  o.httpsRedirect = true;
  o.cors = true;
  o.cidrAllowList = {"127.0.0.0/8", "10.0.0.0/8"};
  o.cidrDenyList = {"10.9.0.0/16"};
  o.uaDenyList = {"bot"};
  o.rateLimitValue = 100;
  o.keyAuthList = {"a-long-key-0123456789", "short"};
  o.basicAuthList = {"u:p:w", "v:x", "u:q"};
  o.verifyWebhookProvider = "GitHub";
  o.verifyWebhookSecret = "s";
  o.requestHeader = {"X-Token:supersecretvalue", "host:app.test"};
  o.responseHeader = {"X-Env:test"};
  return o;
}

TEST(BuildChain, AnalyticsEventsInTableOrder) {
  analytics::SetupAnalytics("http://127.0.0.1:9");
  auto o = everything();
  auto built = o.BuildChain(withRules(3), httputil::NewRequestHistory(), nullptr);
  ASSERT_TRUE(built);
  using E = std::pair<std::string, json::Json>;
  // List options report their length, while the rate limit reports true and not its 100. The 3
  // under policy-file is the number of rules in the configuration passed in; policyFile itself is
  // empty here.
  EXPECT_EQ(events(), (std::vector<E>{{"https-redirect", true},
                                      {"cors", true},
                                      {"cidr-allow", 2},
                                      {"cidr-deny", 1},
                                      {"ua-deny", 1},
                                      {"rate-limit", true},
                                      {"key-auth", 2},
                                      {"basic-auth", 3},
                                      {"policy-file", 3},
                                      {"verify-webhook", "GitHub"},
                                      {"request-header", 2},
                                      {"response-header", 1}}));
  // Equal to the number of events only by chance: the two CIDR lists give two events but share one
  // link, and request capture is a link that records no event while it is on.
  EXPECT_EQ(built->Chain.Size(), 12u);

  analytics::SetupAnalytics("http://127.0.0.1:9");
  httpCommandOptions p;
  p.policyURL = "https://policy.test/p.yml";
  p.uaAllowList = {"curl"};
  p.inspectEnabled = false;
  p.responseHeader = {"A:b"};
  ASSERT_TRUE(p.BuildChain(withRules(1), nullptr, nullptr));
  // With policyURL set, the rule count goes under policy-url instead of policy-file. Inspection is
  // reported only when it is off, and then the null store passed above is never needed.
  EXPECT_EQ(events(), (std::vector<E>{{"ua-allow", 1}, {"policy-url", 1}, {"inspect", false}, {"response-header", 1}}));
}

TEST(BuildChain, NothingInUseGivesTheRootHandlerItself) {
  for (int64_t limit : {0, -5}) {
    analytics::SetupAnalytics("http://127.0.0.1:9");
    httpCommandOptions o;
    o.inspectEnabled = false;
    o.rateLimitValue = limit;
    auto built = o.BuildChain(client::Config{}, nullptr, nullptr);
    ASSERT_TRUE(built);
    EXPECT_EQ(events(), (std::vector<std::pair<std::string, json::Json>>{{"inspect", false}}));
    http::Handler root = [](http::ResponseWriter&, http::Request&) {};
    auto h = built->Chain.Then(root);
    ASSERT_TRUE(h);
    // Function objects cannot be compared with each other, but each lambda has a type of its own.
    // The same target type therefore shows that no link was wrapped around the root.
    EXPECT_EQ(h->target_type(), root.target_type());
    EXPECT_EQ(built->Settings->ToJson(), json::Json::object());
  }
  // With inspection on, capture alone: a request reaches the store.
  httpCommandOptions o;
  auto store = httputil::NewRequestHistory();
  auto built = o.BuildChain(client::Config{}, store, nullptr);
  EXPECT_EQ(built->Chain.Size(), 1u);
  auto h = built->Chain.Then([](http::ResponseWriter& w, http::Request&) { (void)w.Write("root"); });
  Recorder w;
  auto r = MakeRequest("GET", "/x");
  r.remote_addr = "127.0.0.1:1";
  (*h)(w, r);
  EXPECT_EQ(store->Read().size(), 1u);
}

TEST(BuildChain, SettingsMapCompleteAfterThenWithCredentialsMasked) {
  analytics::SetupAnalytics("http://127.0.0.1:9");
  auto o = everything();
  // An empty list has to show as null in the cidr entry below, not as an empty array.
  o.cidrAllowList = {};
  o.responseHeader = {"Authorization:Bearer abcdefghijklmnop", "X-Env:test"};
  auto built = o.BuildChain(withRules(1), httputil::NewRequestHistory(), nullptr);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->Settings->ToJson(), (json::Json{{"http_redirect", true}}));  // the rest comes from Then
  ASSERT_TRUE(built->Chain.Then([](http::ResponseWriter&, http::Request&) {}));
  // Long secrets keep three characters at each end, so supersecretvalue becomes sup...lue, and the
  // five-character key keeps one at each end. Basic auth shows user names only, in the order given
  // and with the repeated one kept. Headers such as host and X-Env stay readable.
  auto want = json::Json::parse(R"({
    "basic_auth": ["u", "v", "u"],
    "cidr": {"allow_list": null, "deny_list": ["10.9.0.0/16"]},
    "cors": true,
    "http_redirect": true,
    "key_auth": ["a-l...789", "s...t"],
    "rate_limit": 100,
    "request_header": {"X-Token": "sup...lue", "host": "app.test"},
    "response_header": {"Authorization": "Bea...nop", "X-Env": "test"},
    "user_agent": {"allow_list": null, "deny_list": ["bot"]},
    "verify_webhook": "GitHub"
  })");
  // Comparing the text also fixes the order in which the keys are written.
  EXPECT_EQ(built->Settings->ToJson().dump(), json::Json(want).dump());
  EXPECT_EQ(o.responseHeader[0], "Authorization:Bearer abcdefghijklmnop");  // the record is unchanged
}

// Then builds from the root handler outwards, so with two bad options the one nearer the root is
// reported. In the first case that is the request header, although the CIDR list is bad too.
TEST(BuildChain, ThenReportsTheInnermostBadOption) {
  struct Case {
    std::function<void(httpCommandOptions&)> set;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](httpCommandOptions& o) {
         o.cidrDenyList = {"nope"};
         o.requestHeader = {"nocolon"};
       },
       "failed to parse request header nocolon, incorrect format"},
      {[](httpCommandOptions& o) {
         o.uaAllowList = {"("};
         o.basicAuthList = {"user-only"};
       },
       "failed to parse basic-auth user-only, incorrect format"},
      {[](httpCommandOptions& o) {
         o.cors = true;
         o.responseHeader = {"bad"};
       },
       "failed to parse response header bad, incorrect format"},
      {[](httpCommandOptions& o) { o.cidrAllowList = {"300.1.1.1/8"}; }, "failed to parse allow CIDR 300.1.1.1/8"},
  };
  for (const auto& c : cases) {
    httpCommandOptions o;
    c.set(o);
    auto built = o.BuildChain(client::Config{}, httputil::NewRequestHistory(), nullptr);
    ASSERT_TRUE(built);  // assembly itself never fails
    auto h = built->Chain.Then(nullptr);
    ASSERT_FALSE(h);
    // Only the start is compared, because a parser's own detail may follow it.
    EXPECT_THAT(h.error().text(), ::testing::StartsWith(c.want));
  }
}

TEST(BuildChain, OrderSeenByARequest) {
  httpCommandOptions o;
  o.cors = true;
  o.keyAuthList = {"k"};
  o.responseHeader = {"X-Env:test"};
  auto store = httputil::NewRequestHistory();
  auto built = o.BuildChain(client::Config{}, store, nullptr);
  int rootCalls = 0;
  auto h = built->Chain.Then([&rootCalls](http::ResponseWriter& w, http::Request&) {
    ++rootCalls;
    (void)w.Write("root");
  });
  ASSERT_TRUE(h);
  // OPTIONS is answered by CORS before key authentication sees it; nothing is captured.
  Recorder pre;
  auto r1 = MakeRequest("OPTIONS", "/");
  (*h)(pre, r1);
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(store->Read().empty());
  // Refused by key authentication: not captured either.
  Recorder refused;
  auto r2 = MakeRequest("GET", "/");
  (*h)(refused, r2);
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(store->Read().empty());
  // Response headers sit inside capture: the captured entry has them.
  Recorder ok;
  auto r3 = MakeRequest("GET", "/");
  r3.remote_addr = "127.0.0.1:5";
  r3.header.Set("X-Token", "k");
  (*h)(ok, r3);
  // One call for three requests: the first two were answered before they reached the root.
  EXPECT_EQ(rootCalls, 1);
  ASSERT_EQ(store->Read().size(), 1u);
  const auto& headers = store->Read()[0]->Response.Headers;
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->at("X-Env"), std::vector<std::string>{"test"});
}

// Codes below 400 are cyan (36), 4xx yellow (33) and 5xx red (31). An empty status text, as for
// 499, still leaves the blank after the code.
TEST(RequestLog, LineAndColours) {
  struct Case {
    int code;
    std::string status, colour;
  };
  for (const auto& c : std::vector<Case>{{200, "OK", "36"}, {302, "Found", "36"}, {404, "Not Found", "33"},
                                         {499, "", "33"}, {500, "Internal Server Error", "31"}, {503, "x", "31"}}) {
    httputil::Entry e;
    e.Request.Method = "GET";
    e.Request.Path = "/a b";
    e.Response.StatusCode = c.code;
    e.Response.Status = c.status;
    const std::string status = std::to_string(c.code) + " " + c.status;
    EXPECT_EQ(requestLogLine(e, false), "GET /a b \u2013 " + status);
    EXPECT_EQ(requestLogLine(e, true), "GET /a b \u2013 \x1b[" + c.colour + "m" + status + "\x1b[0m");
  }
  // Control characters from the request are written as visible escapes, so a path cannot break the
  // line in two or send commands to the terminal. The plain blank in the cases above stays as it
  // is.
  httputil::Entry e;
  e.Request.Method = "GE\x1bT";
  e.Request.Path = "/x\r\n\x1b[2J";
  e.Response.StatusCode = 200;
  e.Response.Status = "OK";
  EXPECT_EQ(requestLogLine(e, false), "GE\\x1bT /x\\r\\n\\x1b[2J \u2013 200 OK");
}

}  // namespace
}  // namespace kivo::cmd
