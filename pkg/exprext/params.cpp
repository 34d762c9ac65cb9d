/*
 * Turns the JSON settings of an action into checked values and ready-made runtime state.
 * ParseParams finds the action's row in one schema table, refuses unknown, mistyped or missing
 * parameters, and then builds what the type needs into rt: a rate limiter, networks, regular
 * expressions, a proxy or a validator. Doing this at load time means that a bad setting is
 * reported then and not in the middle of a request. The small readers give an empty result for an
 * absent value, so the code here treats empty and absent alike. ParseParams has to succeed before
 * an action's rt is used.
 */
#include <algorithm>
#include <climits>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/text/duration.hpp"
#include "lib/text/quote.hpp"
#include "pkg/exprext/compress.hpp"
#include "pkg/exprext/policy.hpp"
#include "pkg/exprext/policy_internal.hpp"
#include "pkg/ratelimit/ratelimit.hpp"
#include "pkg/webhookvalidator/webhookvalidator.hpp"

namespace kivo::exprext {

namespace {

using Schema = std::map<std::string, field, std::less<>>;

// One row for each action type, mapping parameter names to a type and, where true follows, to
// being required. IsValidActionType and ParseParams both read this table, so a new action type is
// refused until it has a row here.
const std::map<std::string, Schema, std::less<>>& actionSchema() {
  using T = ParamType;
  static const std::map<std::string, Schema, std::less<>> schema = {
      {"custom_response", {{"statusCode", {T::Int, true}}, {"content", {T::String}}, {"headers", {T::StringMap}}}},
      {"deny", {{"statusCode", {T::Int}}}},
      {"redirect",
       {{"statusCode", {T::Int}}, {"from", {T::String}}, {"to", {T::String, true}}, {"headers", {T::StringMap}}}},
      {"add_headers", {{"headers", {T::StringMap, true}}, {"context", {T::String}}}},
      {"remove_headers", {{"headers", {T::StringList, true}}, {"context", {T::String}}}},
      {"url_rewrite", {{"from", {T::String, true}}, {"to", {T::String, true}}}},
      {"restrict_ips", {{"allow", {T::StringList}}, {"deny", {T::StringList}}}},
      {"rate_limit", {{"capacity", {T::Int, true}}, {"rate", {T::String, true}}, {"bucketKey", {T::StringList}}}},
      {"basic_auth", {{"userList", {T::StringMap, true}}, {"realm", {T::String}}, {"enforce", {T::Bool}}}},
      {"reverse_proxy", {{"url", {T::String, true}}, {"onError", {T::String}}}},
      {"verify_webhook", {{"provider", {T::String, true}}, {"secret", {T::String, true}}}},
      {"compress_response", {{"algorithms", {T::StringList}}}},
  };
  return schema;
}

// Absent, not a string and empty all come back as "", so a caller that must tell them apart has to
// look at the config itself.
std::string str(const json::Json& cfg, std::string_view key) {
  auto it = cfg.find(std::string(key));
  if (it == cfg.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Items are read without a check of their own, so the list must already have passed ValidateType.
std::vector<std::string> list(const json::Json& cfg, std::string_view key) {
  std::vector<std::string> out;
  auto it = cfg.find(std::string(key));
  if (it == cfg.end() || !it->is_array()) return out;
  for (const auto& v : *it) out.push_back(v.get<std::string>());
  return out;
}

// Logging is off because the error goes back to the caller. RE2 does not throw on a bad pattern,
// so ok() has to be asked before the object is handed out.
Result<std::shared_ptr<const re2::RE2>> compileRegexp(const std::string& pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) return Failf("invalid regexp {}: {}", text::Quote(pattern), re->error());
  return re;
}

}  // namespace

bool IsValidActionType(std::string_view type) { return actionSchema().find(type) != actionSchema().end(); }

// Nothing is converted: for Int both "80" and 80.0 are refused. Lists and maps are taken whole or
// not at all, so ["a", 1] gives nullopt and not a shorter list.
std::optional<json::Json> ValidateType(const json::Json& v, ParamType t) {
  switch (t) {
    case ParamType::Int:
      if (v.is_number_integer()) return v;
      return std::nullopt;
    case ParamType::Bool:
      if (v.is_boolean()) return v;
      return std::nullopt;
    case ParamType::String:
      if (v.is_string()) return v;
      return std::nullopt;
    case ParamType::StringList: {
      if (!v.is_array()) return std::nullopt;
      json::Json out = json::Json::array();
      for (const auto& item : v) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item);
      }
      return out;
    }
    case ParamType::StringMap: {
      if (!v.is_object()) return std::nullopt;
      json::Json out = json::Json::object();
      for (const auto& [k, item] : v.items()) {
        if (!item.is_string()) return std::nullopt;
        out[k] = item;
      }
      return out;
    }
  }
  return std::nullopt;
}

// The match is exact, case included, and an empty text is refused. ParseParams asks only when
// onError is not empty.
Status ValidateOnError(std::string_view v) {
  if (v == "halt" || v == "continue") return Ok();
  return Failf("invalid on_error value: {}", v);
}

std::string Action::ContextType() const {
  auto c = str(Config, "context");
  return c.empty() ? "request" : c;
}

// The same "headers" key holds an object for some action types and an array for remove_headers.
// This reads the object form and HeadersList the array form; each gives an empty result for the
// other.
std::vector<std::pair<std::string, std::string>> Action::HeadersMap() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = Config.find("headers");
  if (it == Config.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out.emplace_back(k, v.get<std::string>());
  }
  return out;
}

std::vector<std::string> Action::HeadersList() const {
  std::vector<std::string> out;
  auto it = Config.find("headers");
  if (it == Config.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Action::UserList() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = Config.find("userList");
  if (it == Config.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out.emplace_back(k, v.get<std::string>());
  }
  return out;
}

// The range is checked at 64 bits before narrowing. 4294967496 would turn into 200 as a 32-bit
// int, but here it is out of range and gives def. A code outside 100 to 511 falls back without an
// error.
int Action::StatusCodeOrDef(int def) const {
  auto it = Config.find("statusCode");
  if (it == Config.end() || !it->is_number_integer()) return def;
  const auto code = it->get<int64_t>();
  if (code < 100 || code > 511) return def;
  return static_cast<int>(code);
}

// The generic checks run first, and the branches below rely on them: a required parameter is
// present and each one has its declared type. The first problem ends the call, and whatever was
// already stored in Config or rt stays there.
Status Action::ParseParams() {
  auto sit = actionSchema().find(Type);
  if (sit == actionSchema().end()) return Failf("invalid action type {}", text::Quote(Type));
  const Schema& schema = sit->second;
  // An action written without a config then passes through the same checks, and a missing required
  // parameter is reported by name.
  if (Config.is_null()) Config = json::Json::object();
  for (auto& [name, value] : Config.items()) {
    auto f = schema.find(name);
    if (f == schema.end()) return Failf("{} unknown parameter: {}", Type, name);
    auto norm = ValidateType(value, f->second.Type);
    if (!norm) return Failf("{} incorrect parameter type: {}", Type, name);
    value = std::move(*norm);
  }
  for (const auto& [name, f] : schema) {
    // Only presence is checked here, so an empty string satisfies a required parameter unless a
    // branch below refuses it.
    if (f.Required && !Config.contains(name)) return Failf("{} required parameter: {}", Type, name);
  }

  if (Type == kRateLimit) {
    const std::string rate = str(Config, "rate");
    auto period = text::ParseDuration(rate);
    if (!period) return Failf("invalid rate {}: {}", text::Quote(rate), period.error().text());
    // A window must have a length: the limiter resets its count once per window.
    if (period->count() <= 0) return Failf("invalid rate {}: must be positive", text::Quote(rate));
    const int64_t capacity = Config["capacity"].get<int64_t>();
    // Clamped because a plain cast would wrap: 3000000000 becomes 2147483647 here, where the cast
    // alone would give a negative limit.
    const auto limit = static_cast<int32_t>(std::clamp<int64_t>(capacity, INT32_MIN, INT32_MAX));
    auto rl = ratelimit::MultiRateLimit::NewMultiRateLimit(detail::PolicyIO(), limit, *period, list(Config, "bucketKey"));
    if (!rl) return Fail(rl.error());
    rt.RateLimit = std::shared_ptr<ratelimit::MultiRateLimit>(std::move(*rl));
  } else if (Type == kRestrictIPs) {
    // Both lists go through the same steps, and one bad entry in either refuses the whole action.
    for (const char* key : {"allow", "deny"}) {
      for (const auto& entry : list(Config, key)) {
        auto p = netip::ParsePrefix(entry);
        if (!p) return Failf("invalid CIDR {}: {}", text::Quote(entry), p.error().text());
        (std::string_view(key) == "allow" ? rt.CidrAllowNets : rt.CidrDenyNets).push_back(*p);
      }
    }
  } else if (Type == kUrlRewrite) {
    auto re = compileRegexp(str(Config, "from"));
    if (!re) return Fail(re.error());
    rt.RewriteRegExp = *re;
  } else if (Type == kRedirect) {
    // "from" is optional for a redirect, so without it no expression is compiled.
    if (Config.contains("from")) {
      auto re = compileRegexp(str(Config, "from"));
      if (!re) return Fail(re.error());
      rt.RedirectRegExp = *re;
    }
  } else if (Type == kReverseProxy) {
    const std::string raw = str(Config, "url");
    auto u = http::ParseURL(raw);
    if (!u) return Failf("invalid proxy URL {}: {}", text::Quote(raw), u.error().text());
    // A text such as "/api" can parse as a URL and still name no server to send requests to.
    if (u->scheme.empty() || u->host.empty()) return Failf("invalid proxy URL {}", text::Quote(raw));
    rt.ReverseProxyOnError = "halt";
    if (auto on = str(Config, "onError"); !on.empty()) {
      if (auto st = ValidateOnError(on); !st) return st;
      rt.ReverseProxyOnError = on;
    }
    // rt.Cloud is read here, so it must be set before ParseParams is called; ParseRules does this.
    rt.ReverseProxy = NewSingleHostReverseProxy(*u, rt.Cloud);
  } else if (Type == kBasicAuth) {
    rt.BasicAuthRealm = "kivo";
    if (auto realm = str(Config, "realm"); !realm.empty()) rt.BasicAuthRealm = realm;
    rt.BasicAuthEnforce = true;
    // Enforcement is on unless the config turns it off. The type check above has already made sure
    // that the value is a boolean.
    if (auto it = Config.find("enforce"); it != Config.end()) rt.BasicAuthEnforce = it->get<bool>();
  } else if (Type == kCompressResponse) {
    rt.CompressAlgorithms = supportedCompressAlgorithms();
    auto given = list(Config, "algorithms");
    // An empty list means the same as none and keeps the full default set. Otherwise the given
    // order is kept, since it decides between codings that a client reaches only through "*".
    // Names are compared exactly, case included.
    if (!given.empty()) {
      const auto& supported = supportedCompressAlgorithms();
      for (const auto& a : given) {
        if (std::find(supported.begin(), supported.end(), a) == supported.end()) {
          return Failf("invalid algorithm {}, supported: {}", text::Quote(a), fmt::join(supported, ", "));
        }
      }
      rt.CompressAlgorithms = std::move(given);
    }
  } else if (Type == kVerifyWebhook) {
    const std::string provider = str(Config, "provider");
    auto name = webhookvalidator::ParseProvider(provider);
    if (!name) return Failf("invalid provider {}: {}", text::Quote(provider), name.error().text());
    // With no secret a sender could not be told from anyone else.
    const std::string secret = str(Config, "secret");
    if (secret.empty()) return Fail("verify_webhook secret must not be empty");
    rt.WebhookValidator = std::make_shared<const webhookvalidator::WebhookValidator>(*name, secret);
  }
  return Ok();
}

}  // namespace kivo::exprext
