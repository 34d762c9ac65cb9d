/*
 * Builds middleware links around small inner handlers, sends made-up requests through them and
 * checks the status, headers, body and whether the inner handler ran. Table-driven tests use a new
 * Recorder for each case, so one response cannot leak into the next. Builder errors are provoked
 * with a null inner handler, which works because entries and patterns are parsed before a request
 * is served. The webhook tests compute their own HMAC signatures, and the window-reset test
 * depends on real time passing.
 */
#include <openssl/hmac.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/http/testutil.hpp"
#include "pkg/client/middleware/middleware.hpp"
#include "pkg/exprext/compress.hpp"
#include "pkg/httputil/base64.hpp"

namespace kivo::middleware {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;
using ::testing::HasSubstr;
using ::testing::Not;

// The inner handler: answers 200 "next" and remembers that it ran.
struct Next {
  int calls = 0;
  // The handler keeps a pointer to this object, so Next must outlive the link built from it. It
  // writes a body without a status, which the tests expect to be recorded as 200.
  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::Request&) {
      ++calls;
      (void)w.Write("next");
    };
  }
};

Page page403() { return kivoproxy::loadTemplate("403.html"); }

// Gives the signature as lower-case hex with two digits per byte, so the 32 bytes of SHA-256
// become 64 characters. Without the 02 width a byte of 0x0a would shrink to one digit.
std::string hmacHex(std::string_view key, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &n);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

TEST(ParseEntries, SplitsAtFirstColonUntrimmedLaterWins) {
  // The second X-A replaces the first, and the blanks around "Spaced" and after its "v" survive.
  auto e = parseEntries({"X-A: one", "host:", "X-B:b:c", "X-A:two", " Spaced :v "}, "bad {}");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (HeaderEntries{{"X-A", "two"}, {"host", ""}, {"X-B", "b:c"}, {" Spaced ", "v "}}));
  // The first entry is valid, so the error has to name the entry that failed and not just the
  // first in the list.
  auto bad = parseEntries({"ok:1", "no-colon"}, "failed to parse request header {}, incorrect format");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "failed to parse request header no-colon, incorrect format");
}

TEST(HTTPSRedirect, PassesHttpsAndUpgradesRedirectsTheRest) {
  struct Case {
    std::string method, proto, connection;
    int status;
    bool passed;
  };
  const std::vector<Case> cases = {
      {"GET", "https", "", 200, true},
      {"GET", "http", "upgrade", 200, true},
      {"GET", "http", "Upgrade", 200, true},
      {"GET", "http", "keep-alive, Upgrade", 307, false},  // the whole value must be "upgrade"
      {"GET", "HTTPS", "", 307, false},
      {"GET", "", "", 307, false},
      {"POST", "http", "", 307, false},
  };
  // Each case gets its own Next, so the expected call count is simply 1 or 0.
  for (const auto& c : cases) {
    Next next;
    auto h = NewHTTPSRedirect(next.handler());
    Recorder w;
    // The escaped blank has to reach Location as %20; decoding and rebuilding the path could
    // change it.
    auto r = MakeRequest(c.method, "/a%20b?q=1");
    r.host = "example.test";
    if (!c.proto.empty()) r.header.Set("X-Forwarded-Proto", c.proto);
    if (!c.connection.empty()) r.header.Set("Connection", c.connection);
    h(w, r);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.proto << " " << c.connection;
    EXPECT_EQ(next.calls, c.passed ? 1 : 0);
    if (!c.passed) {
      EXPECT_EQ(w.header.Get("Location"), "https://example.test/a%20b?q=1");
    }
  }
  // Covers how the redirect is written out. The two UTF-8 bytes of the accented letter in the host
  // become %C3%A9 in Location, while the angle brackets of the query stay there and are escaped
  // only in the HTML body.
  Next next;
  auto h = NewHTTPSRedirect(next.handler());
  Recorder get, post;
  auto r = MakeRequest("GET", "/p?x=<y>");
  r.host = "h\xc3\xa9.test";
  h(get, r);
  EXPECT_EQ(get.header.Get("Location"), "https://h%C3%A9.test/p?x=<y>");
  EXPECT_EQ(get.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"https://h%C3%A9.test/p?x=&lt;y&gt;\">Temporary Redirect</a>.\n\n");
  // A redirected POST gets neither the HTML body nor a Content-Type.
  auto p = MakeRequest("POST", "/p");
  h(post, p);
  EXPECT_EQ(post.body, "");
  EXPECT_FALSE(post.header.Has("Content-Type"));
}

TEST(Cors, DefaultsEchoesAndExactCaseOverrides) {
  // The second entry is lower-case on purpose: entries are looked up by exact name, so it must not
  // replace the credentials default.
  auto c = cors(*parseEntries({"Access-Control-Allow-Origin:https://a.test", "access-control-allow-credentials:no"}, "{}"));
  auto r = MakeRequest("GET", "/");
  r.header.Set("Access-Control-Request-Method", "PUT");
  http::Header h;
  // An earlier value shows that the link replaces a header; had it added one, Values() would
  // return two.
  h.Add("Access-Control-Allow-Origin", "stale");
  c.HandleRequest(h, r);
  EXPECT_EQ(h.Values("Access-Control-Allow-Origin"), std::vector<std::string>{"https://a.test"});
  EXPECT_EQ(h.Get("Access-Control-Allow-Credentials"), "true");  // the lower-case entry is not this link's
  EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "PUT");
  EXPECT_EQ(h.Get("Access-Control-Allow-Headers"), "Accept, Accept-Language, Content-Language, Origin");

  // With no entries, the string-returning variant is called directly, first for the default and
  // then, once the request header is set, for the echoed value.
  cors plain({});
  auto bare = MakeRequest("GET", "/");
  EXPECT_EQ(plain.GetCorsHeaderValueToSet(bare, "Access-Control-Allow-Methods", "Access-Control-Request-Method",
                                          "GET, HEAD, POST"),
            "GET, HEAD, POST");
  bare.header.Set("Access-Control-Request-Headers", "X-Custom");
  EXPECT_EQ(plain.GetCorsHeaderValueToSet(bare, "Access-Control-Allow-Headers", "Access-Control-Request-Headers", "d"),
            "X-Custom");
}

TEST(Cors, OptionsIsAnsweredHere) {
  // The lower-case "options" is a different method to this link and has to reach the inner handler
  // like GET.
  for (std::string method : {"OPTIONS", "GET", "options"}) {
    Next next;
    auto h = NewCors(next.handler(), {});
    ASSERT_TRUE(h);
    Recorder w;
    auto r = MakeRequest(method, "/");
    (*h)(w, r);
    // The Allow-Origin check in this loop holds for answered and passed requests alike, since the
    // headers are set before the method is looked at.
    const bool answered = method == "OPTIONS";
    EXPECT_EQ(next.calls, answered ? 0 : 1) << method;
    EXPECT_EQ(w.body, answered ? "" : "next") << method;
    EXPECT_EQ(w.header.Get("Access-Control-Allow-Origin"), "*");
  }
  // The inner handler may be null because parsing fails before it could be called.
  auto bad = NewCors(nullptr, {"X-Ok:1", "broken"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "failed to parse response header broken, incorrect format");
}

TEST(Cidr, AllowsRefusesAndShowsTheAddress) {
  struct Case {
    std::string remote, forwarded;
    int status;
    std::string pageHas;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3:5000", "", 200, ""},
      {"10.9.9.9:5000", "", 403, "10.9.9.9"},          // denied inside the allowed network
      {"192.0.2.1:5000", "", 403, "192.0.2.1"},        // outside the allow list
      {"192.0.2.1:5000", "10.1.2.3", 200, ""},         // the forwarded client counts
      {"not-an-address", "", 403, "#req-7"},           // no address: the page without one
  };
  for (const auto& c : cases) {
    Next next;
    auto link = NewCidr(next.handler(), {"10.0.0.0/8"}, {"10.9.0.0/16"}, page403());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->settings, (AllowDenySettings{{"allow_list", {"10.0.0.0/8"}}, {"deny_list", {"10.9.0.0/16"}}}));
    Recorder w;
    auto r = MakeRequest("GET", "/");
    r.remote_addr = c.remote;
    // Spelled differently from the link's own "X-Request-Id"; the id still has to show up on the
    // page, so header names must match without regard to case.
    r.header.Set("X-Request-ID", "req-7");
    if (!c.forwarded.empty()) r.header.Set("X-Forwarded-For", c.forwarded);
    link->handler(w, r);
    EXPECT_EQ(w.status, c.status) << c.remote;
    EXPECT_EQ(next.calls, c.status == 200 ? 1 : 0) << c.remote;
    if (!c.pageHas.empty()) {
      EXPECT_THAT(w.body, HasSubstr(c.pageHas)) << c.remote;
    }
    if (c.status == 403) {
      // The sentence naming the address appears only when there is one.
      EXPECT_EQ(w.body.find("IP-") != std::string::npos, c.remote != "not-an-address") << c.remote;
    }
  }
  // The allow list is valid here, so the error must come from the deny list and name its entry.
  auto bad = NewCidr(nullptr, {"10.0.0.0/8"}, {"nope"}, page403());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("failed to parse deny CIDR nope"));
}

TEST(UserAgent, AllowThenDeny) {
  struct Case {
    std::vector<std::string> allow, deny;
    std::optional<std::string> ua;
    bool passed;
  };
  // The optional keeps a request without a User-Agent apart from one that sends a value; the link
  // treats the missing header as empty text, which no allow pattern here matches.
  const std::vector<Case> cases = {
      {{}, {"bot"}, std::nullopt, true},          // only a deny list: no User-Agent passes...
      {{}, {""}, std::nullopt, false},            // ...unless a pattern matches the empty text
      {{}, {"(?i)bot"}, "SuperBOT/1", false},     // found anywhere in the value
      {{"^curl/"}, {}, "curl/8.0", true},
      {{"^curl/"}, {}, "Wget/1", false},
      {{"^curl/"}, {}, std::nullopt, false},
      {{"^curl/"}, {"8\\.0"}, "curl/8.0", false},  // deny after allow
      {{"Mozilla", "curl"}, {}, "xcurlx", true},
      {{"\\p{Cyrillic}"}, {}, "\xd0\x96", true},   // Unicode classes
  };
  for (const auto& c : cases) {
    Next next;
    auto link = NewUserAgent(next.handler(), page403(), c.allow, c.deny);
    ASSERT_TRUE(link);
    Recorder w;
    auto r = MakeRequest("GET", "/");
    if (c.ua) r.header.Set("User-Agent", *c.ua);
    link->handler(w, r);
    EXPECT_EQ(next.calls, c.passed ? 1 : 0) << c.ua.value_or("<none>");
    EXPECT_EQ(w.status, c.passed ? 200 : 403) << c.ua.value_or("<none>");
  }
  // Allow patterns compile first: with both lists bad, the allow pattern is named.
  auto bad = NewUserAgent(nullptr, page403(), {"ok", "(open"}, {"[x"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("failed to parse UA filter (open: "));
  // RE2 has no backreferences, so a pattern other regex engines accept has to fail when the link
  // is built, not when a request arrives.
  auto backref = NewUserAgent(nullptr, page403(), {}, {"(a)\\1"});
  ASSERT_FALSE(backref);
  EXPECT_THAT(backref.error().text(), HasSubstr("failed to parse UA filter (a)\\1: "));
}

TEST(RateLimit, ThirdRequestInTheWindowIsRefused) {
  Next next;
  // An hour-long window cannot reset during the test, so the third request is sure to meet a
  // used-up budget of 2.
  auto link = NewRateLimit(next.handler(), 2, std::chrono::hours(1));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->settings, 2);
  std::vector<int> statuses;
  Recorder last;
  for (int i = 0; i < 3; ++i) {
    Recorder w;
    auto r = MakeRequest("GET", "/");
    link->handler(w, r);
    statuses.push_back(w.status);
    // Only the refused response is kept, for the checks on its body and headers below.
    if (i == 2) last = w;
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
  EXPECT_EQ(last.body, "Too Many Requests\n");
  EXPECT_EQ(last.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(last.header.Get("X-Content-Type-Options"), "nosniff");
  // The refused request must not reach the inner handler, so three requests leave two calls.
  EXPECT_EQ(next.calls, 2);
}

TEST(RateLimit, WindowResets) {
  Next next;
  // A limit of 1 means that a second pass can come only from a reset. Each sleep of 120 ms spans
  // more than two windows of 50 ms.
  auto link = NewRateLimit(next.handler(), 1, std::chrono::milliseconds(50));
  ASSERT_TRUE(link);
  int passed = 0;
  for (int i = 0; i < 3; ++i) {
    Recorder w;
    auto r = MakeRequest("GET", "/");
    link->handler(w, r);
    passed += w.status == 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  // All three requests would normally pass; asking for two leaves room for a timer that fires late
  // on a busy machine.
  EXPECT_GE(passed, 2);  // a new window admits again
}

TEST(KeyAuth, ExactKeyInXToken) {
  Next next;
  auto link = NewKeyAuth(next.handler(), {"first-key-123456", "k2"});
  // The settings must not reveal a key: the long one keeps three characters at each end, the short
  // one is hidden altogether.
  EXPECT_EQ(link.settings, (std::vector<std::string>{"fir...456", "<hidden>"}));
  struct Case {
    std::optional<std::string> token;
    bool passed;
  };
  // The refused tokens are near misses: another case, a trailing blank, one character short. They
  // show that keys are neither folded, trimmed nor matched by prefix.
  for (const auto& c : std::vector<Case>{{"first-key-123456", true}, {"k2", true}, {"K2", false}, {"k2 ", false},
                                         {"first-key-12345", false}, {"", false}, {std::nullopt, false}}) {
    Recorder w;
    auto r = MakeRequest("GET", "/");
    if (c.token) r.header.Set("X-Token", *c.token);
    // One Next serves all cases, so the call count is compared with its value before the request.
    int before = next.calls;
    link.handler(w, r);
    EXPECT_EQ(next.calls - before, c.passed ? 1 : 0) << c.token.value_or("<none>");
    if (!c.passed) {
      EXPECT_EQ(w.status, 401);
      EXPECT_EQ(w.body, "Unauthorized\n");
      // Unlike basic authentication, this link sends no challenge, so a browser has no reason to
      // ask for a login.
      EXPECT_FALSE(w.header.Has("WWW-Authenticate"));
    }
  }
}

TEST(BasicAuth, PasswordKeepsLaterColonsAndTheChallengeIsExact) {
  Next next;
  // The first entry has a colon inside the password, and bob is given twice with different
  // passwords.
  auto link = NewBasicAuth(next.handler(), {"alice:pa:ss", "bob:old", "bob:new"}, kivoproxy::loadTemplate("401.html"));
  ASSERT_TRUE(link);
  // The names follow the entries, so bob appears twice although only his later password is
  // accepted.
  EXPECT_EQ(link->settings, (std::vector<std::string>{"alice", "bob", "bob"}));
  struct Case {
    std::string user, password;
    bool passed;
  };
  // Carol sends alice's password, so a right password under an unknown name must fail. "Alice"
  // shows that user names are compared with case, and "pa" that the password is not cut at its own
  // colon.
  for (const auto& c : std::vector<Case>{{"alice", "pa:ss", true}, {"alice", "pa", false}, {"bob", "new", true},
                                         {"bob", "old", false}, {"carol", "pa:ss", false}, {"Alice", "pa:ss", false}}) {
    Recorder w;
    auto r = MakeRequest("GET", "/");
    r.header.Set("Authorization", "Basic " + httputil::Base64Encode(c.user + ":" + c.password));
    // The id contains angle brackets to show that the page escapes request data before putting it
    // into HTML.
    r.header.Set("X-Request-ID", "rid-<1>");
    int before = next.calls;
    link->handler(w, r);
    EXPECT_EQ(next.calls - before, c.passed ? 1 : 0) << c.user << ":" << c.password;
    if (!c.passed) {
      EXPECT_EQ(w.status, 401);
      EXPECT_EQ(w.header.Get("WWW-Authenticate"), "Basic realm=\"restricted\", charset=\"UTF-8\"");
      EXPECT_THAT(w.body, HasSubstr("#rid-&lt;1&gt;"));
    }
  }
  // A request with no credentials at all gets the same 401 as one with wrong credentials.
  Recorder w;
  auto r = MakeRequest("GET", "/");
  link->handler(w, r);
  EXPECT_EQ(w.status, 401);
  auto bad = NewBasicAuth(nullptr, {"ok:1", "nocolon"}, kivoproxy::loadTemplate("401.html"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "failed to parse basic-auth nocolon, incorrect format");
}

TEST(VerifyWebhook, ProvidersAndLinear) {
  const std::string body = "{\"action\":\"create\"}";
  // Signed with the same key the links below are built with, so a refusal cannot come from a wrong
  // signature unless the case alters it.
  const std::string mac = hmacHex("s3", body);
  std::string upper = mac;
  // Upper-case hex stands for the same bytes but has to be refused: the signature is compared as
  // text.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string provider, header, value;
    bool passed;
  };
  const std::vector<Case> cases = {
      {"linear", "Linear-Signature", mac, true},
      {"Linear", "Linear-Signature", mac, true},
      {"linear", "Linear-Signature", upper, false},
      {"linear", "Linear-Signature", "sha256=" + mac, false},
      {"linear", "Linear-Signature", "", false},
      {"GitHub", "X-Hub-Signature-256", "sha256=" + mac, true},
      {"github", "X-Hub-Signature-256", "sha256=" + upper, false},
      {"sentry", "Sentry-Hook-Signature", mac, true},
      {"gitlab", "X-Gitlab-Token", "s3", true},
      {"gitlab", "X-Gitlab-Token", "s4", false},
      {"stripe", "Stripe-Signature", mac, false},
  };
  // Each provider has its own header and form: GitHub's value needs the "sha256=" prefix, Linear's
  // must not have it, and GitLab sends the secret itself instead of a signature. Provider names
  // match in either case, and a provider the link does not know is refused even with a correct
  // HMAC.
  for (const auto& c : cases) {
    // Stays empty unless the inner handler runs, so it also shows that a refused request goes no
    // further.
    std::string seen;
    auto link = NewVerifyWebhook(
        [&seen](http::ResponseWriter& w, http::Request& r) {
          seen = *http::ReadAll(*r.body);
          (void)w.Write("ok");
        }, c.provider, "s3");
    // The settings keep the provider as written, "Linear" included, although matching ignores
    // case.
    EXPECT_EQ(link.settings, c.provider);
    Recorder w;
    auto r = MakeRequest("POST", "/hook");
    r.body = http::StringBody(body);
    if (!c.value.empty()) r.header.Set(c.header, c.value);
    link.handler(w, r);
    EXPECT_EQ(w.status, c.passed ? 200 : 401) << c.provider << " " << c.value;
    EXPECT_EQ(seen, c.passed ? body : "") << c.provider;  // the next link reads the whole body again
    if (!c.passed) {
      EXPECT_EQ(w.body, "Unauthorized\n");
    }
  }
}

TEST(VerifyWebhook, LinearBodyLimit) {
  // 26214400 bytes are 25 * 1024 * 1024, the largest body accepted; the second size is one byte
  // more.
  for (std::size_t size : {std::size_t{26214400}, std::size_t{26214401}}) {
    const std::string body(size, 'x');
    int calls = 0;
    auto link = NewVerifyWebhook([&calls](http::ResponseWriter& w, http::Request&) {
      ++calls;
      (void)w.Write("ok");
    }, "linear", "k");
    Recorder w;
    auto r = MakeRequest("POST", "/");
    r.body = http::StringBody(body);
    // The signature is correct for both bodies, so the size alone can explain the second refusal.
    r.header.Set("Linear-Signature", hmacHex("k", body));
    link.handler(w, r);
    EXPECT_EQ(w.status, size == 26214400 ? 200 : 401) << size;
    EXPECT_EQ(calls, size == 26214400 ? 1 : 0);
  }
}

TEST(RequestHeader, HostEmptiesDeletesAndSets) {
  std::string host;
  http::Header seen;
  // The inner handler copies the host and headers, because what counts is the request as it looks
  // when the next link receives it.
  auto link = NewRequestHeader(
      [&](http::ResponseWriter&, http::Request& r) {
        host = r.host;
        seen = r.header;
      },
      {"HOST:", "x-drop:", "x-set: v", "x-set:final"});
  ASSERT_TRUE(link);
  EXPECT_EQ(link->settings, (HeaderEntries{{"HOST", ""}, {"x-drop", ""}, {"x-set", "final"}}));
  Recorder w;
  auto r = MakeRequest("GET", "/");
  r.host = "orig.test";
  // Two values each for X-Drop and X-Set show that an empty entry removes all values of a header
  // and that a non-empty one replaces them all. The entries are in lower case, so header names
  // must match in either case as well.
  r.header.Add("X-Drop", "a");
  r.header.Add("X-Drop", "b");
  r.header.Add("X-Set", "old1");
  r.header.Add("X-Set", "old2");
  link->handler(w, r);
  // "HOST:" is an entry with an empty value: it clears the host and does not leave "orig.test" in
  // place.
  EXPECT_EQ(host, "");
  EXPECT_FALSE(seen.Has("X-Drop"));
  EXPECT_EQ(seen.Values("X-Set"), std::vector<std::string>{"final"});

  auto spaced = NewRequestHeader([&](http::ResponseWriter&, http::Request& r) { host = r.host; }, {"host: a.test "});
  auto r2 = MakeRequest("GET", "/");
  spaced->handler(w, r2);
  EXPECT_EQ(host, " a.test ");  // a host value keeps its blanks
  auto bad = NewRequestHeader(nullptr, {"broken"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "failed to parse request header broken, incorrect format");
}

TEST(ResponseHeader, SetBeforeTheInnerHandlerRuns) {
  http::Header atNext;
  // Copying the headers inside the inner handler proves the order: had the link set them after
  // calling it, atNext would lack them.
  auto link = NewResponseHeader([&](http::ResponseWriter& w, http::Request&) { atNext = w.Header(); },
                                {"x-env:test", "X-Empty:"});
  ASSERT_TRUE(link);
  Recorder w;
  // The old value has to vanish, which shows that the link sets the header and does not add a
  // second value.
  w.header.Add("X-Env", "stale");
  auto r = MakeRequest("GET", "/");
  link->handler(w, r);
  EXPECT_EQ(atNext.Values("X-Env"), std::vector<std::string>{"test"});
  // Has() is needed beside Get(), since an absent header could read as empty text too.
  EXPECT_TRUE(atNext.Has("X-Empty"));
  EXPECT_EQ(atNext.Get("X-Empty"), "");
}

TEST(Policy, AnsweringActionEndsHereOtherwiseNextRunsThroughTheWriter) {
  // Three rules, each tied to one path, so a request triggers at most one of them: one answers by
  // itself, one wraps the writer, and one has a condition that cannot be evaluated.
  auto cfg = exprext::LoadConfigFromString(R"(
rules:
  - expressions: ["req.URL.Path == '/old'"]
    actions: [{type: redirect, config: {to: "/new", statusCode: 302}}]
  - expressions: ["req.URL.Path == '/gz'"]
    actions: [{type: compress_response, config: {algorithms: [gzip]}}]
  - expressions: ["req.URL.Path == '/bad' && req.Headers['X-None'][3] == 'x'"]
    actions: [{type: deny}]
)",
                                           false);
  ASSERT_TRUE(cfg) << cfg.error().text();
  Next next;
  auto h = NewPolicy(next.handler(), cfg->Rules);
  Recorder redirected;
  auto r1 = MakeRequest("GET", "/old");
  h(redirected, r1);
  EXPECT_EQ(redirected.status, 302);
  // The redirect is the whole answer, so the count is still 0 here; the last check of this test
  // builds on that.
  EXPECT_EQ(next.calls, 0);

  Recorder compressed;
  auto r2 = MakeRequest("GET", "/gz");
  r2.header.Set("Accept-Encoding", "gzip");
  // 4096 equal bytes shrink a lot under gzip, so the size comparison below cannot fail by a narrow
  // margin.
  auto big = std::string(4096, 'a');
  // A second policy over the same rules, with an inner handler that writes the large text. It does
  // not use Next, so its run leaves next.calls alone.
  auto inner = NewPolicy([&big](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(big);
  }, cfg->Rules);
  inner(compressed, r2);
  EXPECT_EQ(compressed.header.Get("Content-Encoding"), "gzip");
  EXPECT_LT(compressed.body.size(), big.size());
  // 1f 8b are the two bytes that open any gzip stream.
  EXPECT_EQ(compressed.body.substr(0, 2), "\x1f\x8b");  // finished and closed on the way out

  Recorder errored;
  // The request has no X-None header, so taking element 3 of it fails. The rule's deny must then
  // not apply, and the request goes on to the inner handler, the first call that Next counts.
  auto r3 = MakeRequest("GET", "/bad");
  h(errored, r3);  // an evaluation error is only logged
  EXPECT_EQ(next.calls, 1);
  EXPECT_EQ(errored.status, 200);
}

}  // namespace
}  // namespace kivo::middleware
