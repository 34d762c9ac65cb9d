// The traffic-policy engine: rules of expressions over a request and the actions they run.
//
// A policy is loaded once (expressions compiled, parameters checked and prepared) and then shared
// read-only by every request; ProcessRequest runs it for one request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/expr/expr.hpp"
#include "lib/http/http.hpp"
#include "lib/netip/netip.hpp"
#include "lib/text/json.hpp"

namespace re2 {
class RE2;
}
namespace kivo::http {
struct ReverseProxy;
}
namespace kivo::ratelimit {
class MultiRateLimit;
}
namespace kivo::webhookvalidator {
class WebhookValidator;
}

namespace kivo::exprext {

// The twelve action types.
inline constexpr std::string_view kCustomResponse = "custom_response", kDeny = "deny", kRedirect = "redirect",
                                  kAddHeaders = "add_headers", kRemoveHeaders = "remove_headers",
                                  kUrlRewrite = "url_rewrite", kRestrictIPs = "restrict_ips",
                                  kRateLimit = "rate_limit", kBasicAuth = "basic_auth", kReverseProxy = "reverse_proxy",
                                  kVerifyWebhook = "verify_webhook", kCompressResponse = "compress_response";
bool IsValidActionType(std::string_view type);

// The prepared part of an action, filled at load by ParseParams.
struct runtime {
  bool Cloud = false;
  std::string BasicAuthRealm;
  bool BasicAuthEnforce = false;
  std::vector<netip::Prefix> CidrAllowNets;
  std::vector<netip::Prefix> CidrDenyNets;
  std::shared_ptr<ratelimit::MultiRateLimit> RateLimit;
  std::shared_ptr<const re2::RE2> RewriteRegExp;
  std::shared_ptr<const re2::RE2> RedirectRegExp;
  std::shared_ptr<const http::ReverseProxy> ReverseProxy;
  std::string ReverseProxyOnError;
  std::shared_ptr<const webhookvalidator::WebhookValidator> WebhookValidator;
  std::vector<std::string> CompressAlgorithms;
};

struct Action {
  std::string Name;
  std::string Type;
  // Parameter name -> value; normalised by ParseParams to an integer, string, boolean, list of
  // strings or object of strings.
  json::Json Config = json::Json::object();
  runtime rt;

  // Checks Config against the schema of Type, normalises it and prepares rt (rt.Cloud set first).
  Status ParseParams();
  // Runs the action's handler; true when it answered the request.
  bool Process(http::ResponseWriter& w, http::Request& r) const;

  std::string ContextType() const;
  std::vector<std::pair<std::string, std::string>> HeadersMap() const;
  std::vector<std::string> HeadersList() const;
  std::vector<std::pair<std::string, std::string>> UserList() const;
  int StatusCodeOrDef(int def) const;
};

struct Expression {
  std::string Raw;
  std::shared_ptr<const expr::Program> Program;
};

struct Rule {
  std::string Name;
  std::vector<std::shared_ptr<Expression>> Expressions;
  std::vector<std::shared_ptr<Action>> Actions;  // a null entry is nullptr
};

using RuleList = std::vector<std::shared_ptr<Rule>>;  // a null rule is nullptr

struct Config {
  RuleList Rules;
  bool cloud = false;

  Status ParseRules();
  std::string String() const;
};

// The rules checks every load runs, in order, first error wins ("rule is nil", "<name> has no
// actions", "action is nil", then the action's ParseParams with rt.Cloud = cloud). Expressions not
// compiled yet are compiled first.
Status ParseRules(const RuleList& rules, bool cloud);

// Strict decoding of one YAML (or JSON) document, then ParseRules.
Result<Config> LoadConfigFromString(std::string_view text, bool cloud);

// Compiles against the `req`/`meta` environment and the seven functions.
Result<expr::Program> CompileExpression(std::string_view text);

// The rules in the policy encoding (name and expressions left out when empty, actions always,
// config left out when empty).
json::Json RulesToJson(const RuleList& rules);

// Native function bodies, exposed for tests.
std::string TimeNow();
bool IpInRange(std::string_view addr, std::string_view cidr);
bool IsIPV6(std::string_view s);
bool IsIPV4(std::string_view s);
bool IsIP(std::string_view s);
Result<int64_t> RandInt(int64_t min, int64_t max);
double RandDouble();

// The request's headers as expressions see them: canonical name -> values. The fields are read in
// place; a name's value list is made when an expression first asks for it, the whole map only when
// an expression uses it whole.
class HeaderSnapshot {
 public:
  HeaderSnapshot() = default;
  // A copy of the header's fields.
  explicit HeaderSnapshot(const http::Header& h);
  // The header's own fields, which must not change until Own() (or the snapshot's end).
  static HeaderSnapshot Borrow(const http::Header& h);
  HeaderSnapshot(HeaderSnapshot&&) = default;
  HeaderSnapshot& operator=(HeaderSnapshot&&) = default;
  HeaderSnapshot(const HeaderSnapshot&) = delete;
  HeaderSnapshot& operator=(const HeaderSnapshot&) = delete;

  // Copies borrowed fields in. Values handed out before are dropped: call it between evaluations.
  void Own();
  // The values of one name (a list of strings), null when absent. Lives as long as the snapshot.
  const expr::Value* Find(std::string_view name) const;
  // The whole map.
  const expr::Value& Map() const;

 private:
  using Fields = std::vector<http::Header::Field>;
  const Fields* fields_ = nullptr;
  std::unique_ptr<const Fields> owned_;
  // Lists made so far (a list keeps its nodes in place, so handed-out values stay valid).
  mutable std::list<std::pair<std::string_view, expr::Value>> found_;
  mutable expr::Value map_;
};

// The expression environment of one request. Texts are read in place from the request until Own().
struct Request {
  std::string_view Proto, Host, Method;
  const http::URL* URL = nullptr;  // the request's own URL object
  std::string_view UserAgent;
  std::string RemoteAddr;
  int64_t ContentLength = 0;
  HeaderSnapshot Headers;  // taken once, before any action changes the request
};
struct Metadata {
  std::chrono::system_clock::time_point Now;
  std::string_view RequestID;
  // Now in the local zone.
  expr::Time Time() const;
};
class Env {
 public:
  Request req;
  Metadata meta;
  // The variable values in declaration order (req, meta); valid while *this lives and stays put.
  std::array<expr::Value, 2> Vars() const;
  // Copies in what the request holds (texts and header fields), so the request may change or go.
  // Values handed out before are dropped: call it between evaluations.
  void Own();

 private:
  friend Env envOver(const http::Request& r);
  struct Texts {
    std::string proto, host, method, user_agent, request_id;
  };
  std::unique_ptr<Texts> owned_;
};
// A snapshot that owns what it holds.
Env EnvFromRequest(const http::Request& r);

struct ProcessResult {
  std::string action_type;  // the action that answered
  std::string proxy_url;    // a reverse_proxy left to the caller (inline proxy off)
  bool halted = false;
  http::ResponseWriter* writer = nullptr;  // the writer to use from now on
  std::optional<Error> err;                // strict mode: the evaluation error
};

// Runs the rules for one request. Compressing writers installed on the way are owned by `keep`;
// the caller must CloseWriter the returned writer on every way out.
ProcessResult ProcessRequest(http::ResponseWriter& w, http::Request& r, const RuleList& rules, bool strict,
                             bool inline_proxy, std::vector<std::unique_ptr<http::ResponseWriter>>& keep);

// The parameter checks, exposed for tests.
enum class ParamType { Int, String, Bool, StringList, StringMap };
struct field {
  ParamType Type;
  bool Required = false;
};
// Null when the value is refused, else its normalised form.
std::optional<json::Json> ValidateType(const json::Json& v, ParamType t);
Status ValidateOnError(std::string_view v);

// The dialer of the guarded (cloud) proxy: every resolved address goes through ssrfguard first.
Result<std::unique_ptr<http::Conn>> CloudDialContext(std::string_view host_port, std::stop_token stop);
// The reverse proxy of a reverse_proxy action: the target's scheme and host, the request's path.
std::shared_ptr<http::ReverseProxy> NewSingleHostReverseProxy(const http::URL& target, bool cloud);

}  // namespace kivo::exprext
