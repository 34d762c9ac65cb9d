/*
 * Runs policy rules against HTTP requests: expressions decide whether a rule matches, and its
 * actions then change or answer the request. ParseRules prepares the rules at load time by
 * compiling expressions and parsing actions, and must come before ProcessRequest, where an
 * expression with no program can never be true. For each request, envOver exposes the request as
 * the records req and meta, mostly as views into the request's own memory, and the compiled
 * programs read them through the types declared in Decls. Two things outlast a request: a random
 * generator shared under a lock, and a memo of the last parsed address, kept per thread.
 */
#include "pkg/exprext/policy.hpp"

#include <time.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "lib/http/header.hpp"
#include "lib/log/log.hpp"
#include "lib/text/quote.hpp"
#include "pkg/exprext/compress.hpp"
#include "pkg/httputil/remote_addr.hpp"

namespace kivo::exprext {

namespace {

using expr::Type;
using expr::Value;

// The offset belongs to the moment t and not to the present, so daylight saving time is taken into
// account.
int32_t localOffsetSeconds(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// One generator for the process, seeded from the clock; draws are serialised.
struct Rand {
  std::mutex mu;
  std::mt19937_64 gen{static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};
// Built at the first draw, so the seed is the time of that draw.
Rand& rng() {
  static Rand r;
  return r;
}

// The last address text parsed on this thread: rules test the same remote address again and again.
struct AddrMemo {
  static constexpr std::size_t kMax = 64;
  char text[kMax];
  std::size_t len = kMax + 1;  // nothing yet
  // Empty when the remembered text did not parse, so a bad address is not parsed again either.
  std::optional<netip::Addr> addr;
};
// Each thread has its own, so reading and replacing it needs no lock.
thread_local AddrMemo addr_memo;

// A text longer than the buffer is not stored and leaves the previous entry in place.
void rememberAddr(std::string_view text, const std::optional<netip::Addr>& a) {
  if (text.size() > AddrMemo::kMax) return;
  std::copy(text.begin(), text.end(), addr_memo.text);
  addr_memo.len = text.size();
  addr_memo.addr = a;
}

// Only one text is remembered, so rules that keep testing the same address parse it once, while
// two addresses used in turn are parsed every time.
std::optional<netip::Addr> parseAddr(std::string_view text) {
  auto& m = addr_memo;
  if (text.size() == m.len && std::equal(text.begin(), text.end(), m.text)) return m.addr;
  auto a = netip::ParseAddr(text);
  rememberAddr(text, a);
  return a;
}

// The declared environment: record types and the seven functions, built once.
struct Decls {
  std::shared_ptr<expr::RecordType> url = std::make_shared<expr::RecordType>("URL");
  std::shared_ptr<expr::RecordType> req = std::make_shared<expr::RecordType>("Request");
  std::shared_ptr<expr::RecordType> meta = std::make_shared<expr::RecordType>("Metadata");
  expr::Env env;

  // Most fields are declared twice in a row: a getter that gives a Value, and a Text, Object or
  // Lookup accessor that skips the Value. Both must read the same member, or an expression could
  // give different results depending on which of them is used.
  Decls() {
    using http::URL;
    // Texts are borrowed: the request (and its environment) outlive every evaluation.
    url->Add<URL>("Scheme", Type::String(), [](const URL& u) { return Value::StringRef(u.scheme); })
        .Text([](const void* o) { return std::string_view(static_cast<const URL*>(o)->scheme); })
        .Add<URL>("Host", Type::String(), [](const URL& u) { return Value::StringRef(u.host); })
        .Text([](const void* o) { return std::string_view(static_cast<const URL*>(o)->host); })
        .Add<URL>("Path", Type::String(), [](const URL& u) { return Value::StringRef(u.path); })
        .Text([](const void* o) { return std::string_view(static_cast<const URL*>(o)->path); })
        .Add<URL>("RawPath", Type::String(), [](const URL& u) { return Value::StringRef(u.raw_path); })
        .Text([](const void* o) { return std::string_view(static_cast<const URL*>(o)->raw_path); })
        .Add<URL>("RawQuery", Type::String(), [](const URL& u) { return Value::StringRef(u.raw_query); })
        .Text([](const void* o) { return std::string_view(static_cast<const URL*>(o)->raw_query); });
    // The getter below keeps this plain pointer. That holds because url is a member of the same
    // Decls, which lives until the process ends.
    const expr::RecordType* url_type = url.get();
    req->Add<Request>("Proto", Type::String(), [](const Request& r) { return Value::StringRef(r.Proto); })
        .Text([](const void* o) { return std::string_view(static_cast<const Request*>(o)->Proto); })
        .Add<Request>("Host", Type::String(), [](const Request& r) { return Value::StringRef(r.Host); })
        .Text([](const void* o) { return std::string_view(static_cast<const Request*>(o)->Host); })
        .Add<Request>("Method", Type::String(), [](const Request& r) { return Value::StringRef(r.Method); })
        .Text([](const void* o) { return std::string_view(static_cast<const Request*>(o)->Method); })
        .Add<Request>("URL", Type::Record(url),
                      [url_type](const Request& r) { return Value::Record(*url_type, r.URL); })
        .Object([](const void* o) -> const void* { return static_cast<const Request*>(o)->URL; })
        .Add<Request>("UserAgent", Type::String(), [](const Request& r) { return Value::StringRef(r.UserAgent); })
        .Text([](const void* o) { return std::string_view(static_cast<const Request*>(o)->UserAgent); })
        .Add<Request>("RemoteAddr", Type::String(), [](const Request& r) { return Value::StringRef(r.RemoteAddr); })
        .Text([](const void* o) { return std::string_view(static_cast<const Request*>(o)->RemoteAddr); })
        .Add<Request>("ContentLength", Type::Int(), [](const Request& r) { return Value::Int(r.ContentLength); })
        .Add<Request>(
            "Headers", Type::Map(Type::List(Type::String())), [](const Request& r) { return r.Headers.Map(); },
            [](const Request& r) { return &r.Headers.Map(); })
        .Lookup<Request>([](const Request& r, std::string_view name) { return r.Headers.Find(name); });
    // The time comes from Now, which envOver sets once, so each rule of a request sees the same
    // moment. TimeNow() reads the clock again at each call.
    meta->Add<Metadata>("Time", Type::Time(), [](const Metadata& m) { return Value::Time(m.Time()); })
        .Add<Metadata>("RequestID", Type::String(), [](const Metadata& m) { return Value::StringRef(m.RequestID); });
    // Env::Vars returns its two values in this order, so change both together.
    env.Variable("req", Type::Record(req)).Variable("meta", Type::Record(meta));

    using Args = std::span<const Value>;
    env.Func({"TimeNow", {}, Type::String(), [](Args) -> Result<Value> { return Value::String(TimeNow()); }});
    // Two forms of one function: the plain one parses both arguments at each call, and the one
    // built from constants below keeps the network ready. They must agree on every input.
    env.Func({"IpInRange", {Type::String(), Type::String()}, Type::Bool(),
              [](Args a) -> Result<Value> { return Value::Bool(IpInRange(a[0].AsString(), a[1].AsString())); },
              [](std::span<const Value* const> consts) -> expr::Function::Impl {
                // A constant network is parsed once, here; one that does not parse contains nothing.
                if (consts[1] == nullptr) return nullptr;
                auto net = netip::ParsePrefix(consts[1]->AsString());
                std::optional<netip::Prefix> p;
                if (net) p = *net;
                // The network is captured by value because the closure lives on in the compiled
                // program, long after this call returns.
                return [p](Args a) -> Result<Value> {
                  // The plain form also answers false for a network that does not parse.
                  if (!p) return Value::Bool(false);
                  auto addr = parseAddr(a[0].AsString());
                  return Value::Bool(addr && p->Contains(*addr));
                };
              }});
    env.Func({"IsIPV6", {Type::String()}, Type::Bool(),
              [](Args a) -> Result<Value> { return Value::Bool(IsIPV6(a[0].AsString())); }});
    env.Func({"IsIPV4", {Type::String()}, Type::Bool(),
              [](Args a) -> Result<Value> { return Value::Bool(IsIPV4(a[0].AsString())); }});
    env.Func({"IsIP", {Type::String()}, Type::Bool(),
              [](Args a) -> Result<Value> { return Value::Bool(IsIP(a[0].AsString())); }});
    env.Func({"RandInt", {Type::Int(), Type::Int()}, Type::Int(), [](Args a) -> Result<Value> {
                // A range that RandInt refuses becomes an error of the whole expression, which
                // ProcessRequest handles according to its strict flag.
                auto v = RandInt(a[0].AsInt(), a[1].AsInt());
                if (!v) return Fail(v.error());
                return Value::Int(*v);
              }});
    env.Func({"RandDouble", {}, Type::Float(), [](Args) -> Result<Value> { return Value::Float(RandDouble()); }});
  }
};

const Decls& decls() {
  static const Decls d;
  return d;
}

}  // namespace

// Gives local time to the second with its zone offset, for example "2024-05-01T09:30:00+02:00".
std::string TimeNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The sign is taken off first so that division and remainder work on a positive number: -12600
  // seconds gives '-', 12600 / 3600 = 3 and 210 % 60 = 30, so "-03:30".
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

// An address or network that does not parse is in no range, so the answer is false and not an
// error.
bool IpInRange(std::string_view addr, std::string_view cidr) {
  auto a = parseAddr(addr);
  if (!a) return false;
  auto p = netip::ParsePrefix(cidr);
  if (!p) return false;
  return p->Contains(*a);
}

// Anything that parses and is not IPv4 counts. A text that is no address gives false here and in
// IsIPV4 alike.
bool IsIPV6(std::string_view s) {
  auto a = parseAddr(s);
  return a && !a->Is4();
}

bool IsIPV4(std::string_view s) {
  auto a = parseAddr(s);
  return a && a->Is4();
}

bool IsIP(std::string_view s) { return parseAddr(s).has_value(); }

// Both ends can be drawn: for (5, 7) the span is 2, so the draw is 0, 1 or 2 and the result 5, 6
// or 7. A reversed or negative range is replaced by 0..1 without an error, so (5, 2) gives 0 or 1.
Result<int64_t> RandInt(int64_t min, int64_t max) {
  if (max < min || min < 0) {
    min = 0;
    max = 1;
  }
  // min >= 0 and max >= min, so the span never overflows; span + 1 does for 0..max int64.
  const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  // Only the full range 0..INT64_MAX is refused: from 1 the span is already one smaller and
  // passes.
  if (span >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail("RandInt: range too wide");
  }
  std::uniform_int_distribution<uint64_t> dist(0, span);
  auto& r = rng();
  // The distribution is local, so the lock is needed only for the draw from the shared generator.
  std::lock_guard lock(r.mu);
  return min + static_cast<int64_t>(dist(r.gen));
}

double RandDouble() {
  auto& r = rng();
  uint64_t bits;
  {
    std::lock_guard lock(r.mu);
    // The lock covers just the draw; the scaling works on a local copy.
    bits = r.gen();
  }
  // 53 random bits scaled into [0, 1): never 1.
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

// Each program is compiled against the same declarations, so any of them can run with the values
// of Env::Vars.
Result<expr::Program> CompileExpression(std::string_view text) { return expr::Compile(text, decls().env); }

HeaderSnapshot::HeaderSnapshot(const http::Header& h)
    : owned_(std::make_unique<const Fields>(h.Fields())) {
  // Points at the heap copy and not into this object, so the pointer stays right when the snapshot
  // is moved.
  fields_ = owned_.get();
}

// Copies nothing: the header must outlive the snapshot and keep its fields unchanged while the
// snapshot reads from it.
HeaderSnapshot HeaderSnapshot::Borrow(const http::Header& h) {
  HeaderSnapshot s;
  s.fields_ = &h.Fields();
  return s;
}

void HeaderSnapshot::Own() {
  if (fields_ == nullptr || owned_) return;
  owned_ = std::make_unique<const Fields>(*fields_);
  fields_ = owned_.get();
  // Cached values refer to text in the old fields. Kept past this point, they would dangle once
  // the borrowed header changes or goes away, so both caches start again from the copy.
  found_.clear();
  map_ = Value();
}

// Gathers all values of one name in header order, so two X-Many fields "a" and "b" give the list
// ["a", "b"]. Names are compared exactly, case included. A found list is cached for the next call;
// a missing name gives null and is searched for again each time. The cache is filled from a const
// method, so threads must not share a snapshot without a lock.
const Value* HeaderSnapshot::Find(std::string_view name) const {
  for (const auto& [n, v] : found_) {
    if (n == name) return &v;
  }
  if (fields_ == nullptr) return nullptr;
  const http::Header::Field* first = nullptr;
  std::size_t count = 0;
  for (const auto& f : *fields_) {
    if (f.first != name) continue;
    if (first == nullptr) first = &f;
    ++count;
  }
  if (first == nullptr) return nullptr;
  Value::Array items;
  items.reserve(count);
  // Starts at the first match, as the counting pass has shown that nothing before it fits.
  for (const auto* f = first; f != fields_->data() + fields_->size(); ++f) {
    if (f->first == name) items.push_back(Value::StringRef(f->second));
  }
  // Keyed by the field's own name: `name` may not outlive this call.
  found_.emplace_back(first->first, Value::List(std::move(items)));
  return &found_.back().second;
}

const Value& HeaderSnapshot::Map() const {
  // A default Value is not a map, so this test tells whether the map has been built. It is built
  // at most once for each set of fields.
  if (map_.IsMap()) return map_;
  Value::Dict m;
  if (fields_ != nullptr) {
    for (const auto& f : *fields_) {
      // A repeated name is added only at its first field, since Find already collects the values
      // of all of them.
      if (!m.contains(f.first)) m.emplace(f.first, *Find(f.first));
    }
  }
  map_ = Value::Map(std::move(m));
  return map_;
}

expr::Time Metadata::Time() const { return expr::Time::FromSystem(Now, localOffsetSeconds(Now)); }

// The values point at req and meta inside this object, so it must neither move nor end while they
// are in use. A change made to req or meta in place is seen through values taken earlier.
std::array<expr::Value, 2> Env::Vars() const {
  const auto& d = decls();
  return {Value::Record(*d.req, &req), Value::Record(*d.meta, &meta)};
}

void Env::Own() {
  if (owned_) return;
  owned_ = std::make_unique<Texts>(Texts{std::string(req.Proto), std::string(req.Host), std::string(req.Method),
                                         std::string(req.UserAgent), std::string(meta.RequestID)});
  req.Proto = owned_->proto;
  req.Host = owned_->host;
  req.Method = owned_->method;
  req.UserAgent = owned_->user_agent;
  meta.RequestID = owned_->request_id;
  req.Headers.Own();
}

// The environment over the request's own data, nothing copied (see Env::Own).
Env envOver(const http::Request& r) {
  Env env;
  // The two common versions use literals, which live as long as the process, so they need no copy.
  if (r.proto_major == 1 && r.proto_minor == 1) {
    env.req.Proto = "HTTP/1.1";
  } else if (r.proto_major == 1 && r.proto_minor == 0) {
    env.req.Proto = "HTTP/1.0";
  } else {
    env.owned_ = std::make_unique<Env::Texts>();
    env.owned_->proto = r.Proto();
    env.req.Proto = env.owned_->proto;
  }
  env.req.Host = r.host;
  env.req.Method = r.method;
  env.req.URL = &r.url;
  env.req.UserAgent = r.header.Get("User-Agent");
  if (auto a = httputil::ParseRemoteAddr(r)) {
    // Holds the address alone, without the port. If the remote address does not parse, the field
    // keeps its default.
    env.req.RemoteAddr = a->ToString();
    rememberAddr(env.req.RemoteAddr, a);  // IpInRange(req.RemoteAddr, …) then parses nothing
  }
  env.req.ContentLength = r.content_length;
  env.req.Headers = HeaderSnapshot::Borrow(r.header);
  // Taken once, so the time does not move while the rules of one request run.
  env.meta.Now = std::chrono::system_clock::now();
  env.meta.RequestID = r.header.Get("X-Request-Id");
  return env;
}

Env EnvFromRequest(const http::Request& r) {
  Env env = envOver(r);
  env.Own();
  return env;
}

// Goes through the rules in order and stops at the first action that halts; a rule that matches
// without halting lets the next one run. The caller must go on with res.writer, which may no
// longer be w, and must keep `keep` alive for as long as it uses that writer.
ProcessResult ProcessRequest(http::ResponseWriter& w, http::Request& r, const RuleList& rules, bool strict,
                             bool inline_proxy, std::vector<std::unique_ptr<http::ResponseWriter>>& keep) {
  ProcessResult res;
  res.writer = &w;
  if (rules.empty()) return res;
  Env env = envOver(r);
  const auto vars = env.Vars();
  for (const auto& rule : rules) {
    if (!rule) continue;  // refused at load; never dereferenced here
    std::size_t truthy = 0;
    for (const auto& ex : rule->Expressions) {
      // Such an expression adds nothing to truthy, so its rule cannot match.
      if (!ex || !ex->Program) continue;
      auto v = ex->Program->Test(vars);
      if (!v) {
        // In strict mode a failed expression ends processing with the error. Otherwise it is
        // logged and counts as not true, so this rule is passed over and the next one is still
        // tried.
        if (strict) {
          res.err = v.error();
          return res;
        }
        log::Error("Error running expression: {}", v.error().text());
        continue;
      }
      if (*v) truthy++;
    }
    // All expressions must be true: two out of three is not enough. A rule with no expressions
    // compares 0 with 0 and so matches every request.
    if (truthy != rule->Expressions.size()) continue;
    // Actions change the request; later rules must still see it as it came.
    if (!rule->Actions.empty()) env.Own();
    for (const auto& action : rule->Actions) {
      if (!action) continue;
      // Without inline_proxy the proxying is left to the caller, who gets the URL. Actions before
      // this one have already taken effect, and those after it do not run.
      if (action->Type == kReverseProxy && !inline_proxy) {
        res.halted = true;
        res.action_type = action->Type;
        if (auto it = action->Config.find("url"); it != action->Config.end() && it->is_string()) {
          res.proxy_url = it->get<std::string>();
        }
        return res;
      }
      if (action->Type == kCompressResponse) {
        // Later actions, and later rules too, write through the new writer. It has to be closed
        // with CloseWriter at the end so that the compressed stream is complete.
        res.writer = &WrapCompress(*res.writer, r, action->rt.CompressAlgorithms, keep);
        continue;
      }
      // True means that the action ended the request, so nothing after it may run.
      if (action->Process(*res.writer, r)) {
        res.halted = true;
        res.action_type = action->Type;
        return res;
      }
    }
  }
  return res;
}

// Stops at the first error, by which time the rules before it have already been prepared in place.
Status ParseRules(const RuleList& rules, bool cloud) {
  for (const auto& rule : rules) {
    if (!rule) return Fail("rule is nil");
    for (auto& ex : rule->Expressions) {
      if (!ex) return Fail("expression is nil");
      // A program that is already there is kept, so parsing the same rules again does not
      // recompile them.
      if (!ex->Program) {
        auto p = CompileExpression(ex->Raw);
        if (!p) return Fail(p.error());
        ex->Program = std::make_shared<const expr::Program>(std::move(*p));
      }
    }
    // Conditions with nothing to do are refused, while a rule with neither expressions nor actions
    // is accepted and has no effect.
    if (!rule->Expressions.empty() && rule->Actions.empty()) return Failf("{} has no actions", rule->Name);
    for (auto& action : rule->Actions) {
      if (!action) return Fail("action is nil");
      if (!IsValidActionType(action->Type)) return Failf("invalid action type {}", text::Quote(action->Type));
      // Must come before ParseParams, which passes the flag on when it builds a reverse proxy.
      action->rt.Cloud = cloud;
      if (auto st = action->ParseParams(); !st) return st;
    }
  }
  return Ok();
}

Status Config::ParseRules() { return exprext::ParseRules(Rules, cloud); }

// Null rules, expressions and actions are written as null, so the positions in the output match
// those in the list. Empty names, expression lists and configs are left out, but "actions" is
// written even when it is empty.
json::Json RulesToJson(const RuleList& rules) {
  json::Json out = json::Json::array();
  for (const auto& rule : rules) {
    if (!rule) {
      out.push_back(nullptr);
      continue;
    }
    json::Json r = json::Json::object();
    if (!rule->Name.empty()) r["name"] = rule->Name;
    if (!rule->Expressions.empty()) {
      json::Json ex = json::Json::array();
      for (const auto& e : rule->Expressions) ex.push_back(e ? json::Json(e->Raw) : json::Json(nullptr));
      r["expressions"] = std::move(ex);
    }
    json::Json actions = json::Json::array();
    for (const auto& action : rule->Actions) {
      if (!action) {
        actions.push_back(nullptr);
        continue;
      }
      json::Json a = json::Json::object();
      if (!action->Name.empty()) a["name"] = action->Name;
      a["type"] = action->Type;
      if (action->Config.is_object() && !action->Config.empty()) a["config"] = action->Config;
      actions.push_back(std::move(a));
    }
    r["actions"] = std::move(actions);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kivo::exprext
