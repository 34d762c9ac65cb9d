/*
 * Drives the policy engine through its public entry points, from the native functions and the
 * expression compiler up to loading and ProcessRequest. Most tests walk a table: policy text goes
 * through mustLoad, a request comes from MakeRequest, run sends it through the rules into a
 * Recorder, and the recorded status, headers and ProcessResult are compared. A recorded status of
 * 0 means that no rule answered. Tests that need strict mode, the inline proxy off, preset
 * response headers or a look at the returned writer call ProcessRequest themselves, and then hold
 * the `keep` vector next to the Recorder.
 */
#include "pkg/exprext/policy.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "lib/http/server.hpp"
#include "lib/http/testutil.hpp"
#include "pkg/exprext/compress.hpp"
#include "pkg/httputil/remote_addr.hpp"
#include "pkg/webhookvalidator/webhookvalidator.hpp"

namespace kivo::exprext {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;

Config mustLoad(std::string_view text) {
  auto cfg = LoadConfigFromString(text, false);
  // The condition keeps error() from being called on a successful result, since the message
  // operand must be valid in both cases.
  EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().text());
  return cfg ? std::move(*cfg) : Config{};
}

// Result and recorder stay together because res.writer can point at w. That is also why run puts
// an Outcome on the heap and hands out a pointer: the address of w must not change once
// ProcessRequest has seen it.
struct Outcome {
  ProcessResult res;
  Recorder w;
};

// Runs one request with strict mode off and the inline proxy on. `keep` ends with this function,
// so when a compressing writer was installed, res.writer must not be used by the caller; w and the
// plain fields of res stay valid.
std::unique_ptr<Outcome> run(const Config& cfg, http::Request& r) {
  auto out = std::make_unique<Outcome>();
  std::vector<std::unique_ptr<http::ResponseWriter>> keep;
  out->res = ProcessRequest(out->w, r, cfg.Rules, false, true, keep);
  // Closing goes through the returned writer, not through out->w, because a compressing writer may
  // stand in front of it. It has to happen while `keep` still owns that writer.
  CloseWriter(*out->res.writer);
  return out;
}

// An IPv4 address in its mapped form ::ffff:a.b.c.d counts as IPv4 and not as IPv6, so for a valid
// address exactly one of v4 and v6 is true in this table. A port, brackets, a zone suffix or a
// host name make the text no address for the three functions.
TEST(Functions, Addresses) {
  struct Case {
    std::string text;
    bool ip, v4, v6;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", true, true, false},
      {"::ffff:10.1.2.3", true, true, false},
      {"2001:db8::1", true, false, true},
      {"::1", true, false, true},
      {"10.1.2.3:80", false, false, false},
      {"[::1]", false, false, false},
      {"fe80::1%eth0", false, false, false},
      {"", false, false, false},
      {"host.example", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIP(c.text), c.ip) << c.text;
    EXPECT_EQ(IsIPV4(c.text), c.v4) << c.text;
    EXPECT_EQ(IsIPV6(c.text), c.v6) << c.text;
  }
}

TEST(Functions, IpInRange) {
  struct Case {
    std::string addr, net;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", "10.0.0.0/8", true},     {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.0.0.0/33", false},   {"10.1.2.3", "not-a-net", false},
      {"nonsense", "10.0.0.0/8", false},    {"::ffff:10.1.2.3", "10.0.0.0/8", true},
      {"2001:db8::5", "2001:db8::/32", true}, {"10.1.2.3", "10.1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IpInRange(c.addr, c.net), c.want) << c.addr << " in " << c.net;
}

// Both ends of the range are inclusive, so 1..3 yields 1, 2 and 3, and 7..7 yields only 7. A
// reversed range such as 5..2, or a negative minimum such as -3..4, falls back to 0..1 instead of
// failing.
TEST(Functions, RandIntRangesAndFallback) {
  struct Case {
    int64_t min, max;
    std::set<int64_t> allowed;
  };
  const std::vector<Case> cases = {
      {5, 2, {0, 1}}, {-3, 4, {0, 1}}, {7, 7, {7}}, {1, 3, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    std::set<int64_t> seen;
    // With three possible values the chance of missing one in 400 draws is about 3 * (2/3)^400,
    // which is small enough to ignore.
    for (int i = 0; i < 400; i++) {
      auto v = RandInt(c.min, c.max);
      ASSERT_TRUE(v.has_value());
      seen.insert(*v);
    }
    // Comparing whole sets checks two things at once: nothing outside the range was drawn, and
    // both ends were reached.
    EXPECT_EQ(seen, c.allowed) << c.min << ".." << c.max;
  }
  // The range 0..INT64_MAX holds 2^63 values, one more than int64_t can count. Starting at 1
  // leaves INT64_MAX values, which fits, so the next check is the widest accepted range for that
  // maximum.
  EXPECT_FALSE(RandInt(0, INT64_MAX).has_value()) << "a span too wide is an error, not a crash";
  EXPECT_TRUE(RandInt(1, INT64_MAX).has_value());
  for (int i = 0; i < 1000; i++) {
    const double d = RandDouble();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
}

// Date, 'T' and time take 10 + 1 + 8 = 19 characters. In UTC a single 'Z' follows, giving 20; in
// another zone the offset starts at index 19, which is where the second half of the test cuts. No
// fraction of a second is written.
TEST(Functions, TimeNowIsRfc3339) {
  // Changing TZ alone is not enough: tzset makes the C library read it again. Both act on the
  // whole process, not just on this test.
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = TimeNow();
  EXPECT_EQ(t.size(), 20u) << t;
  EXPECT_EQ(t.back(), 'Z') << t;
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  const auto k = TimeNow();
  EXPECT_EQ(k.substr(19), "+05:30") << k;
  // Removing the variable and rereading the zone keeps the Kolkata offset from leaking into tests
  // that run later in the same process.
  unsetenv("TZ");
  tzset();
}

// Wrong argument types, wrong argument counts, unknown fields, unknown root names and syntax
// errors are caught at compile time, so they surface when a policy is loaded and not during a
// request. The result type is not restricted: RandInt(1, 2) compiles although it gives a number,
// and the Rules test shows what such a result does at run time.
TEST(CompileExpression, CompileTimeChecks) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"req.Method == 'GET'", true},
      {"req.URL.Path matches '^/a'", true},
      {"IpInRange(req.RemoteAddr, '10.0.0.0/8') && RandDouble() < 1.0", true},
      {"req.Headers['User-Agent'][0] == req.UserAgent", true},
      {"meta.RequestID == '' && meta.Time.Unix() > 0", true},
      {"RandInt(1, 2)", true},
      {"IsIP(5)", false},
      {"RandInt(1)", false},
      {"req.Nope", false},
      {"request.Method", false},
      {"req.Method ==", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CompileExpression(c.text).has_value(), c.ok) << c.text;
}

TEST(EnvFromRequest, FieldsAndHeaderSnapshot) {
  auto r = MakeRequest("POST", "/p%20q/x?a=1&b=%20");
  r.host = "example.test";
  r.remote_addr = "192.0.2.9:5555";
  r.content_length = -1;
  r.header.Add("User-Agent", "curl/8");
  r.header.Add("User-Agent", "second");
  r.header.Add("X-Request-ID", "rid-1");
  r.header.Add("X-Forwarded-For", "bogus, 203.0.113.7");
  Env env = EnvFromRequest(r);
  EXPECT_EQ(env.req.Method, "POST");
  EXPECT_EQ(env.req.Proto, "HTTP/1.1");
  EXPECT_EQ(env.req.Host, "example.test");
  // Since the URL is pointed to and not copied, the request must outlive the environment, and a
  // rewrite by an action becomes visible to later rules.
  EXPECT_EQ(env.req.URL, &r.url) << "the request's own URL object";
  EXPECT_EQ(env.req.UserAgent, "curl/8");
  EXPECT_EQ(env.req.RemoteAddr, "203.0.113.7");
  EXPECT_EQ(env.req.ContentLength, -1);
  EXPECT_EQ(env.meta.RequestID, "rid-1");
  struct Case {
    std::string text;
    bool want;
  };
  // URL.Path is decoded (%20 becomes a space) while RawQuery keeps its escapes. Header names are
  // matched exactly against the canonical spelling: the field added as X-Request-ID is found under
  // X-Request-Id only, and 'user-agent' finds nothing. A name that is not there gives an empty
  // list, so len() on it is 0 and no error arises.
  const std::vector<Case> cases = {
      {"req.URL.Path == '/p q/x'", true},
      {"req.URL.RawQuery == 'a=1&b=%20'", true},
      {"req.Headers['User-Agent'][0] == req.UserAgent", true},
      {"len(req.Headers['User-Agent']) == 2", true},
      {"len(req.Headers['X-Request-ID']) == 0", true},
      {"req.Headers['X-Request-Id'][0] == meta.RequestID", true},
      {"len(req.Headers['user-agent']) == 0", true},
  };
  // The values refer to env, so env must stay where it is while they are used. The same set serves
  // the check after the header change further down, which makes that check about the snapshot and
  // not about a fresh reading.
  const auto vars = env.Vars();
  for (const auto& c : cases) {
    auto p = CompileExpression(c.text);
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().text();
    auto v = p->Eval(vars);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->IsBool() && v->AsBool(), c.want) << c.text;
  }
  // Later header changes are not seen through the snapshot.
  r.header.Add("X-Late", "1");
  // The lookup of X-Late happens for the first time only now, after the field was added. It still
  // finds nothing because EnvFromRequest copied the fields earlier.
  auto late = CompileExpression("len(req.Headers['X-Late']) == 0");
  EXPECT_TRUE(late->Eval(vars)->AsBool());
}

// Fields read by their plain readers (no value built) give what their general accessors give, and
// a request without a URL reads its URL's fields as empty.
TEST(EnvFromRequest, PlainFieldReadersAgreeWithAccessors) {
  auto r = MakeRequest("PUT", "/p%20q/x?q=1");
  r.host = "h.example.test";
  r.remote_addr = "[2001:db8::1]:443";
  r.header.Add("User-Agent", "ua/1");
  Env env = EnvFromRequest(r);
  // Set after the environment exists on purpose: the URL is read in place, so the combined
  // expression below must see 'https'.
  r.url.scheme = "https";
  // Counts how many fields offered a direct reader. Without the checks after the loop, the test
  // would pass even if no field had one and nothing had been compared.
  int texts = 0, objects = 0;
  for (const char* rec : {"req", "req.URL"}) {
    auto p = CompileExpression(rec);
    ASSERT_TRUE(p.has_value());
    // The field list comes from the compiled expression's own result type, so a field added to
    // either record is covered here without touching the test.
    const expr::RecordType* type = p->ResultType().Record();
    ASSERT_NE(type, nullptr);
    // The readers take an untyped pointer, so it must be the very type the record describes: the
    // Request for "req", the http::URL it points to for "req.URL". A mix-up would compile and read
    // the wrong memory.
    const void* obj = std::string_view(rec) == "req" ? static_cast<const void*>(&env.req) : env.req.URL;
    for (const auto& f : type->Fields()) {
      if (f.text != nullptr) {
        ++texts;
        EXPECT_EQ(f.text(obj), f.get(obj).AsString()) << rec << "." << f.name;
        EXPECT_EQ(f.type.kind(), expr::Type::Kind::String) << rec << "." << f.name;
      }
      if (f.object != nullptr) {
        ++objects;
        EXPECT_EQ(f.object(obj), f.get(obj).AsRecord().object) << rec << "." << f.name;
      }
    }
  }
  EXPECT_GT(texts, 0);
  EXPECT_GT(objects, 0);
  // The address is spliced into the expression as a literal; if it were empty, the comparison
  // would hold without showing that anything was read.
  ASSERT_FALSE(env.req.RemoteAddr.empty());
  auto all = CompileExpression(
      "req.Method == 'PUT' && req.URL.Path == '/p q/x' && req.URL.RawQuery == 'q=1' && req.URL.Scheme == 'https' && "
      "req.Host == 'h.example.test' && req.UserAgent == 'ua/1' && req.RemoteAddr == '" + env.req.RemoteAddr + "'");
  ASSERT_TRUE(all.has_value()) << all.error().text();
  const auto vars = env.Vars();
  // The same program is run through Test, which yields a plain bool, and then through Eval, which
  // yields a Value. The two must agree, because they may read the fields in different ways.
  auto t = all->Test(vars);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(*t);
  auto v = all->Eval(vars);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->AsBool());

  // A default Env has a null URL pointer. Test covers it inside comparisons, and Eval below covers
  // the field being returned as a value.
  Env bare;
  auto empty = CompileExpression("req.URL.Path == '' && req.URL.Host == '' && req.Method == ''");
  ASSERT_TRUE(empty.has_value());
  const auto bare_vars = bare.Vars();
  auto e = empty->Test(bare_vars);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_TRUE(*e);
  auto path = CompileExpression("req.URL.Path");
  auto pv = path->Eval(bare_vars);
  ASSERT_TRUE(pv.has_value());
  EXPECT_EQ(pv->AsString(), "");
}

// Expressions read the header snapshot in place; what they return must not depend on it living on,
// and a Request built by hand with only Headers set is read through the map itself.
TEST(EnvFromRequest, HeaderValuesOutliveTheSnapshot) {
  // The length matters: a short string would sit inside the string object itself, while this one
  // needs its own allocation, so a value that still pointed into the freed snapshot would be
  // exposed.
  const std::string long_value = "tenant-with-a-name-longer-than-inline-storage";
  auto p = CompileExpression("req.Headers['X-Tenant'][0]");
  ASSERT_TRUE(p.has_value());
  auto eq = CompileExpression("req.Headers['X-Tenant'][0] == '" + long_value + "'");
  ASSERT_TRUE(eq.has_value());
  // Declared outside the block so that it survives both the request and the environment; the
  // assertions after the block read it when those are gone.
  Result<expr::Value> got;
  {
    auto r = MakeRequest("GET", "/");
    r.header.Add("X-Tenant", long_value);
    Env env = EnvFromRequest(r);
    EXPECT_TRUE(eq->Eval(env.Vars())->AsBool());
    got = p->Eval(env.Vars());
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->AsString(), long_value);

  Env manual;
  http::Header h;
  h.Add("X-Tenant", long_value);
  manual.req.Headers = HeaderSnapshot(h);
  // Had the snapshot only borrowed the header, the comparison would now see the new text. The
  // public constructor copies, so the old value must still match.
  h.Set("X-Tenant", "changed after the snapshot");
  auto v = eq->Eval(manual.Vars());
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_TRUE(v->AsBool());
}

// One name's list read in place is the same as that name's entry of the whole map.
TEST(EnvFromRequest, HeaderLookupAgreesWithTheMap) {
  auto r = MakeRequest("GET", "/");
  r.header.Add("Accept", "*/*");
  r.header.Add("X-Many", "one");
  r.header.Add("User-Agent", "curl/8");
  r.header.Add("X-Many", "two");
  r.header.Add("X-Many", "three, four");
  Env env = EnvFromRequest(r);
  auto whole = CompileExpression("req.Headers");
  ASSERT_TRUE(whole.has_value());
  auto map = whole->Eval(env.Vars());
  ASSERT_TRUE(map.has_value());
  // Five fields were added under three names; the three X-Many fields share one entry.
  EXPECT_EQ(map->AsMap().size(), 3u);
  // Besides the present names, the list tries a wrong-case name, an absent one and an empty one.
  // The map has no entry for these three, yet indexing gives an empty list, so only `in` tells an
  // absent name apart.
  for (const char* name : {"Accept", "X-Many", "User-Agent", "x-many", "Missing", ""}) {
    auto one = CompileExpression(fmt::format("req.Headers['{}']", name));
    ASSERT_TRUE(one.has_value());
    auto v = one->Eval(env.Vars());
    ASSERT_TRUE(v.has_value()) << name;
    auto it = map->AsMap().find(name);
    EXPECT_EQ(v->DebugString(), it == map->AsMap().end() ? "[]" : it->second.DebugString()) << name;
    // Membership must follow the map exactly, whereas the lookup above turns an absent name into
    // "[]".
    auto in = CompileExpression(fmt::format("'{}' in req.Headers", name));
    EXPECT_EQ(in->Eval(env.Vars())->AsBool(), it != map->AsMap().end()) << name;
  }
}

// Actions change the request; rules after them still see it as it came (texts and headers alike).
// Values past the inline string size are freed by the change, so a reading left pointing at the
// request's own fields shows up under the address sanitizer.
TEST(ProcessRequest, LaterRulesSeeTheRequestAsItCame) {
  const std::string agent = "agent/1.0 (a user agent longer than inline storage)";
  const std::string id = "request-id-longer-than-inline-storage";
  const std::string tenant = "tenant-with-a-name-longer-than-inline-storage";
  // The text passes through fmt::format, so YAML braces are written doubled and {0}, {1} and {2}
  // insert the three values, each of them twice or once as the expressions need.
  auto cfg = mustLoad(fmt::format(
      "rules:\n"
      "  - actions:\n"
      "      - {{type: remove_headers, config: {{headers: [User-Agent, X-Request-Id, X-Tenant]}}}}\n"
      "      - {{type: add_headers, config: {{headers: {{X-Tenant: other, X-Extra-Header-Name: v}}}}}}\n"
      "  - expressions:\n"
      "      - \"req.UserAgent == '{0}' && req.Headers['User-Agent'][0] == '{0}'\"\n"
      "      - \"meta.RequestID == '{1}' && req.Headers['X-Request-Id'][0] == '{1}'\"\n"
      "      - \"req.Headers['X-Tenant'][0] == '{2}' && len(req.Headers['X-Tenant']) == 1\"\n"
      "      - \"len(req.Headers['X-Extra-Header-Name']) == 0 && len(req.Headers) == 3\"\n"
      "    actions: [{{type: deny, config: {{statusCode: 418}}}}]\n",
      agent, id, tenant));
  auto r = MakeRequest("GET", "/");
  r.header.Add("User-Agent", agent);
  r.header.Add("X-Request-Id", id);
  r.header.Add("X-Tenant", tenant);
  // The second rule denies only if its four expressions are all true. The count of 3 covers
  // User-Agent, X-Request-Id and X-Tenant as they arrived; X-Tenant has been removed and added
  // again with another value by then, and X-Extra-Header-Name is new.
  auto o = run(cfg, r);
  EXPECT_EQ(o->w.status, 418);
  // Without this check a policy whose first rule did nothing would also give 418 and prove nothing
  // about the snapshot.
  EXPECT_EQ(r.header.Get("X-Tenant"), "other") << "the actions did run";
}

// The address functions on req.RemoteAddr, with constant networks parsed at load, give what the
// plain functions give on the request's client address; requests alternate, so nothing read for
// one request is reused for the next.
TEST(ProcessRequest, RemoteAddressFunctionsAgreeWithThePlainOnes) {
  struct Req {
    std::string peer, xff;
  };
  // The first and last requests are the same, so an answer left over from the ones between would
  // show. The others mix plain and mapped IPv4, IPv6, a forwarded list, an unusable entry in that
  // list and a peer that is no address at all.
  const std::vector<Req> reqs = {
      {"10.1.2.3:5000", ""},
      {"192.0.2.1:5000", "::ffff:10.9.8.7"},
      {"192.0.2.1:5000", "2001:db8::5, 10.0.0.1"},
      {"[2001:db8::7]:443", ""},
      {"[::ffff:192.0.2.200]:443", ""},
      {"192.0.2.1:5000", "bogus, 172.16.0.9"},
      {"not-an-address", ""},
      {"10.1.2.3:5000", ""},
  };
  const std::vector<std::string> nets = {"10.0.0.0/8", "2001:db8::/32", "::ffff:10.0.0.0/104", "192.0.2.0/24",
                                         "172.16.0.0/12", "0.0.0.0/0", "::/0", "10.0.0.0/33", "10.1.2.3",
                                         "not-a-net", ""};
  std::string yaml = "rules:\n";
  for (const auto& net : nets) {
    // Constant network (bound at load) and the same text built during evaluation (general call).
    for (const char* form : {"'{}'", "'' + '{}'"}) {
      // Each network gives two rules in a row, so the 11 networks and 3 address functions make 22
      // + 3 = 25 rules. The expected list below is built in this same order and must be kept in
      // step.
      yaml += fmt::format("  - expressions: [\"IpInRange(req.RemoteAddr, {})\"]\n", fmt::format(fmt::runtime(form), net));
      yaml += "    actions: [{type: add_headers, config: {headers: {X-Hit: yes}, context: response}}]\n";
    }
  }
  for (const char* fn : {"IsIP", "IsIPV4", "IsIPV6"}) {
    yaml += fmt::format("  - expressions: [\"{}(req.RemoteAddr)\"]\n", fn);
    yaml += "    actions: [{type: add_headers, config: {headers: {X-Hit: yes}, context: response}}]\n";
  }
  auto cfg = mustLoad(yaml);
  // The second round uses the same loaded policy, so anything the compiled expressions might
  // retain from the first round would change an answer.
  for (int round = 0; round < 2; ++round) {
    for (const auto& q : reqs) {
      auto r = MakeRequest("GET", "/");
      r.remote_addr = q.peer;
      if (!q.xff.empty()) r.header.Add("X-Forwarded-For", q.xff);
      const std::string addr = httputil::ParseRemoteAddrString(r);
      std::vector<std::string> want;
      for (const auto& net : nets) {
        const bool in = IpInRange(addr, net);
        // Pushed twice, once for the constant form and once for the concatenated form of the same
        // network.
        want.push_back(in ? "yes" : "no");
        want.push_back(in ? "yes" : "no");
      }
      for (bool b : {IsIP(addr), IsIPV4(addr), IsIPV6(addr)}) want.push_back(b ? "yes" : "no");
      Recorder w;
      std::vector<std::unique_ptr<http::ResponseWriter>> keep;
      std::vector<std::string> got;
      // Rules are run one at a time against a shared writer. Deleting X-Hit first makes its
      // presence afterwards the answer of this rule alone; add_headers does not halt, so the
      // header is the only sign of a match.
      for (const auto& rule : cfg.Rules) {
        w.header.Del("X-Hit");
        ProcessRequest(w, r, {rule}, false, true, keep);
        got.push_back(w.header.Has("X-Hit") ? "yes" : "no");
      }
      EXPECT_EQ(got, want) << q.peer << " / " << q.xff << " (" << addr << ")";
    }
  }
  // Spot checks of the table itself.
  auto r = MakeRequest("GET", "/");
  r.remote_addr = "192.0.2.1:5000";
  r.header.Add("X-Forwarded-For", "::ffff:10.9.8.7");
  // The expected values in the loop come from the engine's own plain functions, so an error common
  // to both would go unnoticed. These fixed answers pin them down, including that a mapped address
  // is reported in its short IPv4 form.
  EXPECT_EQ(httputil::ParseRemoteAddrString(r), "10.9.8.7");
  EXPECT_TRUE(IpInRange("10.9.8.7", "10.0.0.0/8"));
  EXPECT_FALSE(IpInRange("2001:db8::5", "10.0.0.0/8"));
}

// A network text that does not parse is no load error for IpInRange: the call is simply false.
TEST(LoadConfigFromString, MalformedConstantNetworkLoadsAndNeverMatches) {
  // The second network text equals the client's address, yet has no prefix length and so matches
  // nothing. With both operands false the deny rule is skipped.
  auto cfg = mustLoad(
      "rules:\n"
      "  - expressions: [\"IpInRange(req.RemoteAddr, '10.0.0.0/33') || IpInRange(req.RemoteAddr, '10.1.2.3')\"]\n"
      "    actions: [{type: deny}]\n");
  auto r = MakeRequest("GET", "/");
  r.remote_addr = "10.1.2.3:80";
  auto o = run(cfg, r);
  EXPECT_FALSE(o->res.halted);
}

// Each policy has one mistake, and loading must refuse it as a whole. Unknown keys are errors at
// the top level, in a rule, in an action and in an action's config.
TEST(LoadConfigFromString, Errors) {
  struct Case {
    std::string name, yaml, want;
  };
  // Values are not converted: "403" and 403.0 are both refused as a status code, and the number 5
  // as a header value. An unnamed rule gives " has no actions" with a leading space, since the
  // empty name comes first. "localhost:8080" has no "//" and therefore no host part. Algorithm
  // names are case-sensitive, so GZIP is refused although gzip is supported.
  const std::vector<Case> cases = {
      {"null rule", "rules: [null]\n", "rule is nil"},
      {"no actions", "rules:\n  - name: admin\n    expressions: [\"true\"]\n", "admin has no actions"},
      {"unnamed no actions", "rules:\n  - expressions: [\"true\"]\n", " has no actions"},
      {"null action", "rules:\n  - actions: [null]\n", "action is nil"},
      {"bad type", "rules:\n  - actions: [{type: explode}]\n", "invalid action type \"explode\""},
      {"compile", "rules:\n  - expressions: [\"IsIP(5)\"]\n    actions: [{type: deny}]\n", "IsIP"},
      {"top key", "rule:\n  - actions: [{type: deny}]\n", "field rule not found"},
      {"rule key", "rules:\n  - actions: [{type: deny}]\n    when: x\n", "field when not found"},
      {"action key", "rules:\n  - actions: [{type: deny, status: 1}]\n", "field status not found"},
      {"null expr", "rules:\n  - expressions: [~]\n    actions: [{type: deny}]\n", "expression is nil"},
      {"deny headers", "rules:\n  - actions: [{type: deny, config: {headers: {a: b}}}]\n",
       "deny unknown parameter: headers"},
      {"quoted code", "rules:\n  - actions: [{type: deny, config: {statusCode: \"403\"}}]\n",
       "deny incorrect parameter type: statusCode"},
      {"float code", "rules:\n  - actions: [{type: deny, config: {statusCode: 403.0}}]\n",
       "deny incorrect parameter type: statusCode"},
      {"number header", "rules:\n  - actions: [{type: add_headers, config: {headers: {X-A: 5}}}]\n",
       "add_headers incorrect parameter type: headers"},
      {"missing code", "rules:\n  - actions: [{type: custom_response}]\n",
       "custom_response required parameter: statusCode"},
      {"rate words", "rules:\n  - actions: [{type: rate_limit, config: {capacity: 1, rate: 1 minute}}]\n",
       "invalid rate \"1 minute\": "},
      {"rate zero", "rules:\n  - actions: [{type: rate_limit, config: {capacity: 1, rate: \"0\"}}]\n",
       "invalid rate \"0\""},
      {"rate negative", "rules:\n  - actions: [{type: rate_limit, config: {capacity: 1, rate: -1s}}]\n",
       "invalid rate \"-1s\""},
      {"bare address", "rules:\n  - actions: [{type: restrict_ips, config: {allow: [10.0.0.1]}}]\n",
       "invalid CIDR \"10.0.0.1\": "},
      {"regexp", "rules:\n  - actions: [{type: url_rewrite, config: {from: \"(\", to: x}}]\n", "invalid regexp \"(\": "},
      {"proxy no host", "rules:\n  - actions: [{type: reverse_proxy, config: {url: \"localhost:8080\"}}]\n",
       "invalid proxy URL \"localhost:8080\""},
      {"on error", "rules:\n  - actions: [{type: reverse_proxy, config: {url: \"http://h\", onError: stop}}]\n",
       "invalid on_error value: stop"},
      {"algorithm", "rules:\n  - actions: [{type: compress_response, config: {algorithms: [GZIP]}}]\n",
       "invalid algorithm \"GZIP\", supported: gzip, deflate, br, zstd"},
      {"provider", "rules:\n  - actions: [{type: verify_webhook, config: {provider: bitbucket, secret: s}}]\n",
       "invalid provider \"bitbucket\": unknown provider"},
      {"empty secret", "rules:\n  - actions: [{type: verify_webhook, config: {provider: gitlab, secret: \"\"}}]\n",
       "verify_webhook secret must not be empty"},
      {"malformed", "rules: [\n", "yaml"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadConfigFromString(c.yaml, false);
    // Fatal on purpose: the next line calls error(), which needs a failed result.
    ASSERT_FALSE(cfg.has_value()) << c.name;
    // Only a part of the message is compared, so text around it, such as the reason a parser gives
    // after the colon, is free to differ.
    EXPECT_NE(cfg.error().text().find(c.want), std::string::npos) << c.name << ": " << cfg.error().text();
  }
}

TEST(LoadConfigFromString, AcceptsAndNormalises) {
  // The rule with just a name loads: a missing action list is an error when the rule has
  // expressions, not when it has neither. The JSON entry goes through the same decoder as YAML,
  // and an empty document is accepted too.
  const std::vector<std::string> ok = {
      "rules:\n  - actions: [{type: deny, config: {statusCode: 403}}]\n",
      "rules:\n  - actions: [{type: rate_limit, config: {capacity: 1, rate: 1m}}]\n",
      "rules:\n  - actions: [{type: restrict_ips, config: {allow: [10.0.0.1/32]}}]\n",
      "rules:\n  - actions: [{type: reverse_proxy, config: {url: \"http://127.0.0.1:1/v2\", onError: \"\"}}]\n",
      "rules:\n  - actions: [{type: compress_response, config: {algorithms: []}}]\n",
      "rules:\n  - actions: [{type: verify_webhook, config: {provider: GitHub, secret: s}}]\n",
      "{\"rules\": [{\"actions\": [{\"type\": \"deny\"}]}]}",
      "rules:\n  - name: nothing\n",
      "",
  };
  for (const auto& y : ok) {
    auto cfg = LoadConfigFromString(y, false);
    EXPECT_TRUE(cfg.has_value()) << y << ": " << (cfg ? "" : cfg.error().text());
  }
  auto cfg = mustLoad(
      "rules:\n"
      "  - actions:\n"
      "      - {type: reverse_proxy, config: {url: \"http://h\", onError: \"\"}}\n"
      "      - {type: basic_auth, config: {userList: {a: b}, realm: \"\"}}\n"
      "      - {type: compress_response, config: {algorithms: []}}\n"
      "      - {type: verify_webhook, config: {provider: GitHub, secret: s}}\n"
      "      - {type: compress_response, config: {algorithms: [br, br]}}\n");
  // Empty values turn into defaults: onError "" becomes "halt", realm "" becomes "kivo", and an
  // empty algorithm list becomes the four supported ones in this order. An omitted enforce means
  // true. Provider names lose their case (GitHub becomes github), while a repeated algorithm is
  // kept as given.
  const auto& acts = cfg.Rules[0]->Actions;
  EXPECT_EQ(acts[0]->rt.ReverseProxyOnError, "halt");
  EXPECT_EQ(acts[1]->rt.BasicAuthRealm, "kivo");
  EXPECT_TRUE(acts[1]->rt.BasicAuthEnforce);
  EXPECT_EQ(acts[2]->rt.CompressAlgorithms, (std::vector<std::string>{"gzip", "deflate", "br", "zstd"}));
  EXPECT_EQ(acts[3]->rt.WebhookValidator->Provider(), "github");
  EXPECT_EQ(acts[4]->rt.CompressAlgorithms, (std::vector<std::string>{"br", "br"}));
}

TEST(ValidateType, Table) {
  using T = ParamType;
  struct Case {
    json::Json v;
    T t;
    bool ok;
  };
  // A value passes only with the exact type asked for, and lists and maps are checked down to
  // their elements: one number inside makes the whole value fail. Empty lists and maps pass.
  const std::vector<Case> cases = {
      {403, T::Int, true},          {"403", T::Int, false},        {403.0, T::Int, false},
      {true, T::Bool, true},        {"true", T::Bool, false},      {"x", T::String, true},
      {5, T::String, false},        {json::Json::array(), T::StringList, true},
      {{"a", "b"}, T::StringList, true}, {json::Json::array({"a", 1}), T::StringList, false},
      {json::Json::object(), T::StringMap, true}, {{{"k", "v"}}, T::StringMap, true},
      {{{"k", 5}}, T::StringMap, false}, {"x", T::StringMap, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateType(c.v, c.t).has_value(), c.ok) << c.v.dump();
}

TEST(String, WritesSourceTextAndNormalisedParams) {
  auto cfg = mustLoad(
      "rules:\n"
      "  - name: r\n"
      "    expressions: [\"req.Method == 'GET'\"]\n"
      "    actions:\n"
      "      - type: deny\n"
      "        config: {statusCode: 0x1f4}\n"
      "  - actions: [{name: a, type: add_headers, config: {headers: {X-A: \"1\"}}}]\n");
  // The status comes back in decimal: 0x1f4 is 256 + 240 + 4 = 500. The header value keeps its
  // quotes, because a bare 1 would be read back as a number and refused. The second rule has
  // neither a name nor expressions, so neither key is written.
  const std::string want =
      "rules:\n"
      "  - name: r\n"
      "    expressions:\n"
      "      - req.Method == 'GET'\n"
      "    actions:\n"
      "      - type: deny\n"
      "        config:\n"
      "          statusCode: 500\n"
      "  - actions:\n"
      "      - name: a\n"
      "        type: add_headers\n"
      "        config:\n"
      "          headers:\n"
      "            X-A: \"1\"\n";
  EXPECT_EQ(cfg.String(), want);
  // The printed policy must load again and print the same text, so writing loses nothing that a
  // second load would need.
  auto again = mustLoad(cfg.String());
  EXPECT_EQ(again.String(), want);
}

TEST(ProcessRequest, Rules) {
  struct Case {
    std::string name, yaml, method, target;
    int status;          // 0: not halted
    std::string action;  // the halting action
    std::string location;
  };
  // Status codes out of range fall back to the default: 600 and 99 give 403 for deny, 42 gives 200
  // for custom_response, while 511 is kept. A result that is not a boolean counts as no match. In
  // "eval error goes on" the divisor is len('GET') - 3 = 0; outside strict mode only that rule is
  // skipped, and the next answers 418. The redirect of /old/x?q=1 gives /new/x, without the query,
  // and a relative target resolves against the path: new from /a/b gives /a/new.
  const std::vector<Case> cases = {
      {"no rules", "rules: []\n", "GET", "/", 0, "", ""},
      {"deny", "rules:\n  - actions: [{type: deny}]\n", "GET", "/", 403, "deny", ""},
      {"deny 600", "rules:\n  - actions: [{type: deny, config: {statusCode: 600}}]\n", "GET", "/", 403, "deny", ""},
      {"deny 99", "rules:\n  - actions: [{type: deny, config: {statusCode: 99}}]\n", "GET", "/", 403, "deny", ""},
      {"deny 511", "rules:\n  - actions: [{type: deny, config: {statusCode: 511}}]\n", "GET", "/", 511, "deny", ""},
      {"method true", "rules:\n  - expressions: [\"req.Method == 'GET'\"]\n    actions: [{type: deny}]\n", "GET",
       "/", 403, "deny", ""},
      {"method false", "rules:\n  - expressions: [\"req.Method == 'GET'\"]\n    actions: [{type: deny}]\n", "POST",
       "/", 0, "", ""},
      {"string result", "rules:\n  - expressions: [\"req.Method\"]\n    actions: [{type: deny}]\n", "GET", "/", 0,
       "", ""},
      {"number result", "rules:\n  - expressions: [\"1\"]\n    actions: [{type: deny}]\n", "GET", "/", 0, "", ""},
      {"one false of two",
       "rules:\n  - expressions: [\"true\", \"false\"]\n    actions: [{type: deny}]\n", "GET", "/", 0, "", ""},
      {"eval error goes on",
       "rules:\n  - expressions: [\"1 / (len(req.Method) - 3) == 1\"]\n    actions: [{type: deny}]\n"
       "  - actions: [{type: deny, config: {statusCode: 418}}]\n",
       "GET", "/", 418, "deny", ""},
      {"first deny wins",
       "rules:\n  - actions: [{type: deny, config: {statusCode: 401}}]\n  - actions: [{type: deny}]\n", "GET", "/",
       401, "deny", ""},
      {"redirect plain", "rules:\n  - actions: [{type: redirect, config: {to: /new}}]\n", "GET", "/x", 307,
       "redirect", "/new"},
      {"redirect 301", "rules:\n  - actions: [{type: redirect, config: {to: /new, statusCode: 301}}]\n", "GET",
       "/x", 301, "redirect", "/new"},
      {"redirect from",
       "rules:\n  - actions: [{type: redirect, config: {from: \"^/old/(.*)$\", to: \"/new/$1\"}}]\n", "GET",
       "/old/x?q=1", 307, "redirect", "/new/x"},
      {"redirect named",
       "rules:\n  - actions: [{type: redirect, config: {from: \"^/u/(?P<id>\\\\d+)$\", to: \"/user/${id}\"}}]\n",
       "GET", "/u/42", 307, "redirect", "/user/42"},
      {"redirect miss",
       "rules:\n  - actions: [{type: redirect, config: {from: \"^/old/(.*)$\", to: \"/new/$1\"}}]\n", "GET",
       "/other", 0, "", ""},
      {"redirect relative", "rules:\n  - actions: [{type: redirect, config: {to: new}}]\n", "GET", "/a/b", 307,
       "redirect", "/a/new"},
      {"rewrite then rule",
       "rules:\n  - actions: [{type: url_rewrite, config: {from: \"^/old/\", to: /new/}}]\n"
       "  - expressions: [\"req.URL.Path == '/new/a'\"]\n    actions: [{type: deny, config: {statusCode: 410}}]\n",
       "GET", "/old/a", 410, "deny", ""},
      {"custom", "rules:\n  - actions: [{type: custom_response, config: {statusCode: 42}}]\n", "GET", "/", 200,
       "custom_response", ""},
      {"restrict allow parse fail",
       "rules:\n  - actions: [{type: restrict_ips, config: {allow: [10.0.0.0/8]}}]\n", "GET", "/", 403,
       "restrict_ips", ""},
      {"restrict none", "rules:\n  - actions: [{type: restrict_ips}]\n", "GET", "/", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh load for each case keeps state held in an action's rt from reaching the next case.
    auto cfg = mustLoad(c.yaml);
    auto r = MakeRequest(c.method, c.target);
    auto o = run(cfg, r);
    // Status 0 in the table stands for "not halted", so one column gives both the halted flag and
    // the recorded status.
    EXPECT_EQ(o->res.halted, c.status != 0);
    EXPECT_EQ(o->w.status, c.status);
    EXPECT_EQ(o->res.action_type, c.action);
    EXPECT_EQ(std::string(o->w.header.Get("Location")), c.location);
  }
}

TEST(ProcessRequest, CustomResponseBodyAndHeaders) {
  auto cfg = mustLoad(
      "rules:\n  - actions: [{type: custom_response, config: {statusCode: 200, content: ok, headers: {x-a: b}}}]\n");
  auto r = MakeRequest("GET", "/");
  auto o = run(cfg, r);
  EXPECT_EQ(o->w.body, "ok");
  EXPECT_EQ(o->w.header.Get("X-A"), "b");
  auto empty = mustLoad("rules:\n  - actions: [{type: custom_response, config: {statusCode: 204, content: \"\"}}]\n");
  // The request is used a second time, which works because custom_response answers without
  // changing it in a way this case depends on.
  auto o2 = run(empty, r);
  EXPECT_EQ(o2->w.status, 204);
  EXPECT_EQ(o2->w.body, "");
}

TEST(ProcessRequest, HeaderActions) {
  auto cfg = mustLoad(
      "rules:\n"
      "  - actions:\n"
      "      - {type: add_headers, config: {headers: {x-req: one}}}\n"
      "      - {type: add_headers, config: {headers: {X-Resp: two}, context: response}}\n"
      "      - {type: remove_headers, config: {headers: [x-gone], context: Response}}\n"
      "      - {type: remove_headers, config: {headers: [X-Resp-Gone], context: response}}\n"
      "  - expressions: [\"len(req.Headers['X-Req']) == 0\"]\n"
      "    actions: [{type: add_headers, config: {headers: {X-Snapshot: ok}, context: response}}]\n");
  auto r = MakeRequest("GET", "/");
  r.header.Add("X-Gone", "1");
  // A recorder of its own is needed here, since the response must already carry headers before the
  // rules run; run would start with an empty one.
  Recorder w;
  w.header.Add("X-Resp", "zero");
  w.header.Add("X-Resp-Gone", "1");
  std::vector<std::unique_ptr<http::ResponseWriter>> keep;
  auto res = ProcessRequest(w, r, cfg.Rules, false, true, keep);
  EXPECT_FALSE(res.halted);
  EXPECT_EQ(r.header.Get("X-Req"), "one");
  // The context is compared exactly: only "response" selects the response, and other text, like a
  // missing context, means the request. The name x-gone still matches X-Gone, because header names
  // ignore case.
  EXPECT_FALSE(r.header.Has("X-Gone")) << "context Response (capital R) means the request";
  // add_headers appends: the value that was there stays first, and the new one follows.
  EXPECT_EQ(w.header.Values("X-Resp"), (std::vector<std::string>{"zero", "two"}));
  EXPECT_FALSE(w.header.Has("X-Resp-Gone"));
  EXPECT_EQ(w.header.Get("X-Snapshot"), "ok") << "headers added by a rule are not in req.Headers";
}

TEST(ProcessRequest, BasicAuth) {
  // Builds a GET request with Basic credentials, encoding them by hand in base64. An empty
  // argument leaves the Authorization header out altogether, which is a different case from wrong
  // credentials.
  auto withAuth = [](const std::string& userpass) {
    auto r = MakeRequest("GET", "/");
    if (!userpass.empty()) {
      static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string out;
      // `bits` is the number of bits not yet written, minus 6, so a character can be taken
      // whenever it is 0 or more. For 'u' (0x75) it goes from -6 to 2, and 0x75 >> 2 = 29 picks
      // the first character; it then drops to -4, meaning that 2 bits wait for the next byte.
      int val = 0, bits = -6;
      for (unsigned char c : userpass) {
        val = (val << 8) + c;
        bits += 8;
        while (bits >= 0) {
          out.push_back(b64[(val >> bits) & 0x3F]);
          bits -= 6;
        }
      }
      // Bits left over at the end are filled up with zeros on the right to make one more
      // character. Three input bytes leave none; four bytes, as in the last case of the table,
      // leave 2, and padding then brings the length to a multiple of four.
      if (bits > -6) out.push_back(b64[((val << 8) >> (bits + 8)) & 0x3F]);
      while (out.size() % 4) out.push_back('=');
      r.header.Set("Authorization", "Basic " + out);
    }
    return r;
  };
  struct Case {
    std::string enforce, creds;
    int status;
  };
  // With enforce false, wrong credentials are let through, but a request without any is still
  // answered with 401. With enforce true both name and password must match in full; a password
  // that merely starts with the right one is refused.
  const std::vector<Case> cases = {
      {"true", "", 401},       {"true", "u:p", 0},  {"true", "u:x", 401}, {"true", "v:p", 401},
      {"false", "", 401},      {"false", "u:x", 0}, {"false", "u:p", 0},  {"true", "u:pp", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enforce + " " + c.creds);
    auto cfg = mustLoad("rules:\n  - actions: [{type: basic_auth, config: {userList: {u: p}, enforce: " + c.enforce +
                        "}}]\n");
    auto r = withAuth(c.creds);
    auto o = run(cfg, r);
    EXPECT_EQ(o->w.status, c.status);
    if (c.status == 401) EXPECT_EQ(o->w.header.Get("WWW-Authenticate"), "Basic realm=\"kivo\", charset=\"UTF-8\"");
  }
}

TEST(ProcessRequest, RestrictIPs) {
  auto cfg = mustLoad(
      "rules:\n  - actions: [{type: restrict_ips, config: {allow: [10.0.0.0/8], deny: [10.0.0.5/32]}}]\n");
  struct Case {
    std::string xff;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"10.0.0.5", 403}, {"10.0.0.6", 0}, {"192.168.1.1", 403}}) {
    auto r = MakeRequest("GET", "/");
    r.header.Set("X-Forwarded-For", c.xff);
    EXPECT_EQ(run(cfg, r)->w.status, c.status) << c.xff;
  }
}

TEST(ProcessRequest, RateLimitCountsPerBucket) {
  // One token per hour means that no refill can disturb the count while the test runs. The policy
  // is loaded once for all four requests because the counters belong to the action; loading again
  // would start with full buckets.
  auto cfg = mustLoad(
      "rules:\n  - actions: [{type: rate_limit, config: {capacity: 2, rate: 1h, bucketKey: [client_ip]}}]\n");
  auto req = [](const std::string& ip) {
    auto r = MakeRequest("GET", "/");
    r.header.Set("X-Forwarded-For", ip);
    return r;
  };
  std::vector<int> got;
  for (const char* ip : {"1.1.1.1", "1.1.1.1", "1.1.1.1", "2.2.2.2"}) {
    auto r = req(ip);
    got.push_back(run(cfg, r)->w.status);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 0, 429, 0}));
}

TEST(ProcessRequest, NoRulesBuildsNothingAndReverseProxyLeftToCaller) {
  auto cfg = mustLoad("rules:\n  - actions: [{type: reverse_proxy, config: {url: \"http://127.0.0.1:9/v2\"}}]\n");
  auto r = MakeRequest("GET", "/");
  Recorder w;
  std::vector<std::unique_ptr<http::ResponseWriter>> keep;
  // With the inline proxy off, the action halts the rules and hands back its target URL, but
  // writes nothing. Halted therefore does not imply a written response: the caller has to forward
  // the request itself.
  auto res = ProcessRequest(w, r, cfg.Rules, false, false, keep);
  EXPECT_TRUE(res.halted);
  EXPECT_EQ(res.action_type, "reverse_proxy");
  EXPECT_EQ(res.proxy_url, "http://127.0.0.1:9/v2");
  EXPECT_EQ(w.status, 0);
}

TEST(ProcessRequest, StrictReturnsEvaluationError) {
  // The header is absent, so the lookup gives an empty list, and index 3 is out of range when the
  // expression runs. The same text compiles, which is why the load succeeds.
  auto cfg = mustLoad("rules:\n  - expressions: [\"req.Headers['A'][3] == 'x'\"]\n    actions: [{type: deny}]\n");
  auto r = MakeRequest("GET", "/");
  Recorder w;
  std::vector<std::unique_ptr<http::ResponseWriter>> keep;
  // Strict mode passes the error up in res.err and does not count it as an answer; without it, the
  // rule would merely be skipped.
  auto res = ProcessRequest(w, r, cfg.Rules, true, true, keep);
  EXPECT_TRUE(res.err.has_value());
  EXPECT_FALSE(res.halted);
}

TEST(ProcessRequest, CompressOnlyFirstApplies) {
  auto cfg = mustLoad(
      "rules:\n  - actions: [{type: compress_response, config: {algorithms: [gzip]}}, {type: compress_response}]\n");
  auto r = MakeRequest("GET", "/");
  // The client accepts br too, but the first action offers gzip only. The second action would
  // allow all four algorithms, so getting gzip and a single kept writer shows that it was ignored.
  r.header.Set("Accept-Encoding", "br, gzip");
  Recorder w;
  std::vector<std::unique_ptr<http::ResponseWriter>> keep;
  auto res = ProcessRequest(w, r, cfg.Rules, false, true, keep);
  // Must stop the test on failure: if no compressing writer was installed, the cast and the call
  // to Encoding below would have nothing to work on.
  ASSERT_NE(res.writer, &w);
  EXPECT_EQ(keep.size(), 1u);
  auto* cw = dynamic_cast<compressResponseWriter*>(res.writer);
  ASSERT_NE(cw, nullptr);
  EXPECT_EQ(cw->Encoding(), "gzip");
  // The compressing writer has to be closed while both it and the recorder under it exist. `keep`
  // is declared after w, so it is also destroyed first.
  CloseWriter(*res.writer);
}

}  // namespace
}  // namespace kivo::exprext
