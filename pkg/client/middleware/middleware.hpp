// The links of the http command's local pipeline that check or rewrite a request before the root
// handler serves it. Each constructor takes the handler it wraps and gives the link's handler,
// most of them with the settings value the tunnel reports; a constructor error means no handler.
// Links are built once and then serve many requests at once: everything they hold is read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"
#include "pkg/exprext/policy.hpp"
#include "pkg/kivoproxy/template.hpp"

namespace kivo::middleware {

using Page = std::shared_ptr<const kivoproxy::Template>;
// Header name as written -> value.
using HeaderEntries = std::map<std::string, std::string>;
// "allow_list" / "deny_list" -> the list as given.
using AllowDenySettings = std::map<std::string, std::vector<std::string>>;

template <class V>
struct Link {
  http::Handler handler;
  V settings;
};

// "name:value" entries split at the first colon, neither part trimmed; a later name replaces an
// earlier one. An entry without a colon fails with `format` applied to the whole entry.
Result<HeaderEntries> parseEntries(const std::vector<std::string>& entries, std::string_view format);

http::Handler NewHTTPSRedirect(http::Handler next);

// CORS headers on every response and a 200 answer to OPTIONS. Only entries named exactly
// Access-Control-Allow-Origin/-Credentials/-Methods/-Headers override the defaults.
class cors {
 public:
  explicit cors(HeaderEntries headers);
  // The configured value of `name`; else the request's first `echo` value when not empty; else `def`.
  std::string GetCorsHeaderValueToSet(const http::Request& r, const std::string& name, std::string_view echo,
                                      std::string_view def) const;
  void HandleRequest(http::Header& h, const http::Request& r) const;

 private:
  HeaderEntries headers_;
  // The configured values of the four names, looked up once: every response gets all four.
  std::optional<std::string> origin_, credentials_, methods_, allowHeaders_;
};
Result<http::Handler> NewCors(http::Handler next, const std::vector<std::string>& entries);

Result<Link<AllowDenySettings>> NewCidr(http::Handler next, const std::vector<std::string>& allow,
                                        const std::vector<std::string>& deny, Page page);
// Patterns in RE2 syntax, allow patterns compiled first.
Result<Link<AllowDenySettings>> NewUserAgent(http::Handler next, Page page, const std::vector<std::string>& allow,
                                             const std::vector<std::string>& deny);
// The limiter is started here and runs until the process ends. A limit beyond 32 bits is clamped.
Result<Link<int64_t>> NewRateLimit(http::Handler next, int64_t limit, std::chrono::nanoseconds period);
// Settings: the keys masked, in order.
Link<std::vector<std::string>> NewKeyAuth(http::Handler next, const std::vector<std::string>& keys);
// Settings: the user names in entry order.
Result<Link<std::vector<std::string>>> NewBasicAuth(http::Handler next, const std::vector<std::string>& entries,
                                                    Page page);
http::Handler NewPolicy(http::Handler next, exprext::RuleList rules);
// Settings: the provider as given.
Link<std::string> NewVerifyWebhook(http::Handler next, const std::string& provider, const std::string& secret);
Result<Link<HeaderEntries>> NewRequestHeader(http::Handler next, const std::vector<std::string>& entries);
Result<Link<HeaderEntries>> NewResponseHeader(http::Handler next, const std::vector<std::string>& entries);

// The Linear check: lower-case hex HMAC-SHA256 of the body (read up to the validator's limit and
// put back) in Linear-Signature.
bool isValidLinear(http::Request& r, std::string_view secret);

}  // namespace kivo::middleware
