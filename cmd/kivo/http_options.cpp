/*
 * Turns a filled-in option record into the middleware chain of the local HTTP server, and formats
 * finished requests for the log. BuildChain only collects constructors, each with its own copies
 * of the options it needs; they run later, when the caller applies the chain to a root handler.
 * While running, many of them write what they set up into one shared ChainSettings, which ToJson
 * turns into the object that is reported. The JSON is therefore complete only after the chain has
 * been applied. Header values that carry credentials are masked on the way into it.
 */
#include "cmd/kivo/http_options.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "cmd/kivo/settings.hpp"
#include "lib/log/log.hpp"
#include "pkg/analytics/analytics.hpp"
#include "pkg/client/middleware/middleware.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/kivoproxy/template.hpp"
#include "pkg/stringext/stringext.hpp"

namespace kivo::cmd {

namespace {

// A list that was not given is reported as null.
json::Json listOrNull(const std::vector<std::string>& v) { return v.empty() ? json::Json(nullptr) : json::Json(v); }

// Keeps the key of an empty list and gives it null, so a filter with only one side set still
// reports both sides it was handed.
json::Json allowDeny(const middleware::AllowDenySettings& s) {
  json::Json out = json::Json::object();
  for (const auto& [k, v] : s) out[k] = listOrNull(v);
  return out;
}

// The links use the real values; what the tunnel reports hides credentials.
json::Json maskedHeaders(const middleware::HeaderEntries& entries) {
  json::Json out = json::Json::object();
  for (const auto& [name, value] : entries) {
    // Only names that IsCredentialHeader recognises are masked; other values are reported as
    // given.
    out[name] = client::IsCredentialHeader(name) ? stringext::MaskToken(value) : value;
  }
  return out;
}

int64_t count(const std::vector<std::string>& v) { return static_cast<int64_t>(v.size()); }

}  // namespace

// Yields an empty object, not null, when no link has recorded anything.
json::Json ChainSettings::ToJson() const {
  json::Json out = json::Json::object();
  for (const auto& [k, v] : values_) out[k] = v;
  return out;
}

// The order of the blocks is the order of the links, so moving one changes which check meets a
// request first. Options are tested and analytics flags added right away, while the lambdas wait
// for the root handler. They capture copies, so they do not depend on this record afterwards.
Result<BuiltChain> httpCommandOptions::BuildChain(const client::Config& cfg,
                                                  std::shared_ptr<httputil::RequestHistoryInterface> store,
                                                  middleware::RequestObserver observer) const {
  auto settings = std::make_shared<ChainSettings>();
  std::vector<quilt::Constructor> links;

  if (httpsRedirect) {
    analytics::AddFlag("https-redirect", true);
    // Recorded immediately, unlike the settings below, which are written when their link is
    // constructed.
    settings->Set("http_redirect", true);
    links.push_back([](http::Handler next) -> Result<http::Handler> { return middleware::NewHTTPSRedirect(next); });
  }
  if (cors) {
    analytics::AddFlag("cors", true);
    // The response header entries go to this link as well as to the response-header link further
    // down. The setting is recorded only if construction succeeded.
    links.push_back([settings, entries = responseHeader](http::Handler next) -> Result<http::Handler> {
      auto h = middleware::NewCors(std::move(next), entries);
      if (h) settings->Set("cors", true);
      return h;
    });
  }
  // One link handles both lists, and either is enough to add it. Two allowed networks and no
  // denied ones report cidr-allow as 2 and leave cidr-deny out.
  if (!cidrAllowList.empty() || !cidrDenyList.empty()) {
    if (!cidrAllowList.empty()) analytics::AddFlag("cidr-allow", count(cidrAllowList));
    if (!cidrDenyList.empty()) analytics::AddFlag("cidr-deny", count(cidrDenyList));
    links.push_back([settings, allow = cidrAllowList, deny = cidrDenyList](http::Handler next) -> Result<http::Handler> {
      auto link = middleware::NewCidr(std::move(next), allow, deny, kivoproxy::loadTemplate("403.html"));
      // Passing the error on makes applying the chain fail, which stops the start of the tunnel
      // instead of running it without the filter.
      if (!link) return tl::unexpected(link.error());
      settings->Set("cidr", allowDeny(link->settings));
      return link->handler;
    });
  }
  if (!uaAllowList.empty() || !uaDenyList.empty()) {
    if (!uaAllowList.empty()) analytics::AddFlag("ua-allow", count(uaAllowList));
    if (!uaDenyList.empty()) analytics::AddFlag("ua-deny", count(uaDenyList));
    links.push_back([settings, allow = uaAllowList, deny = uaDenyList](http::Handler next) -> Result<http::Handler> {
      auto link = middleware::NewUserAgent(std::move(next), kivoproxy::loadTemplate("403.html"), allow, deny);
      if (!link) return tl::unexpected(link.error());
      settings->Set("user_agent", allowDeny(link->settings));
      return link->handler;
    });
  }
  // Zero or less means no limit and no link. A value of 20 allows 20 requests per one-second
  // window.
  if (rateLimitValue > 0) {
    analytics::AddFlag("rate-limit", true);
    links.push_back([settings, limit = rateLimitValue](http::Handler next) -> Result<http::Handler> {
      auto link = middleware::NewRateLimit(std::move(next), limit, std::chrono::seconds(1));
      if (!link) return tl::unexpected(link.error());
      settings->Set("rate_limit", link->settings);
      return link->handler;
    });
  }
  if (!keyAuthList.empty()) {
    analytics::AddFlag("key-auth", count(keyAuthList));
    links.push_back([settings, keys = keyAuthList](http::Handler next) -> Result<http::Handler> {
      // This constructor returns a plain link and not a Result, so there is no error to forward.
      auto link = middleware::NewKeyAuth(std::move(next), keys);
      settings->Set("key_auth", link.settings);
      return link.handler;
    });
  }
  if (!basicAuthList.empty()) {
    analytics::AddFlag("basic-auth", count(basicAuthList));
    links.push_back([settings, entries = basicAuthList](http::Handler next) -> Result<http::Handler> {
      auto link = middleware::NewBasicAuth(std::move(next), entries, kivoproxy::loadTemplate("401.html"));
      if (!link) return tl::unexpected(link.error());
      settings->Set("basic_auth", link->settings);
      return link->handler;
    });
  }
  // The rules come from the merged configuration, so they may stem from the main file as well. The
  // flag name depends only on policyURL: without it, all rules are counted as "policy-file".
  if (!cfg.Rules.empty()) {
    const auto n = static_cast<int64_t>(cfg.Rules.size());
    analytics::AddFlag(policyURL.empty() ? "policy-file" : "policy-url", n);
    log::Debug("Policy rules: {}", n);
    // Records nothing in settings; the caller publishes the configuration separately, in its
    // public format.
    links.push_back([rules = cfg.Rules](http::Handler next) -> Result<http::Handler> {
      return middleware::NewPolicy(std::move(next), rules);
    });
  }
  if (!verifyWebhookProvider.empty()) {
    // Only the provider's name is reported; the secret goes to the link alone.
    analytics::AddFlag("verify-webhook", verifyWebhookProvider);
    links.push_back([settings, provider = verifyWebhookProvider,
                     secret = verifyWebhookSecret](http::Handler next) -> Result<http::Handler> {
      auto link = middleware::NewVerifyWebhook(std::move(next), provider, secret);
      settings->Set("verify_webhook", link.settings);
      return link.handler;
    });
  }
  if (!requestHeader.empty()) {
    analytics::AddFlag("request-header", count(requestHeader));
    links.push_back([settings, entries = requestHeader](http::Handler next) -> Result<http::Handler> {
      auto link = middleware::NewRequestHeader(std::move(next), entries);
      if (!link) return tl::unexpected(link.error());
      settings->Set("request_header", maskedHeaders(link->settings));
      return link->handler;
    });
  }
  // The same option decides whether httpCommandRun creates a store, so the store is set whenever
  // this link exists. Without the link the observer is never called either.
  if (inspectEnabled) {
    links.push_back([store, observer](http::Handler next) -> Result<http::Handler> {
      return middleware::NewRequestHistory(std::move(next), kCaptureBodyLimit, store, observer);
    });
  } else {
    analytics::AddFlag("inspect", false);
  }
  if (!responseHeader.empty()) {
    analytics::AddFlag("response-header", count(responseHeader));
    links.push_back([settings, entries = responseHeader](http::Handler next) -> Result<http::Handler> {
      auto link = middleware::NewResponseHeader(std::move(next), entries);
      if (!link) return tl::unexpected(link.error());
      settings->Set("response_header", maskedHeaders(link->settings));
      return link->handler;
    });
  }
  // The constructors share ownership of the settings object, so what they write later is visible
  // to the caller through this pointer.
  return BuiltChain{quilt::Chain(std::move(links)), std::move(settings)};
}

std::string requestLogLine(const httputil::Entry& entry, bool colored) {
  const int code = entry.Response.StatusCode;
  std::string status = fmt::format("{} {}", code, entry.Response.Status);
  // Tested from the top down: 503 is red, 404 yellow, and everything below 400 cyan.
  if (colored) status = code >= 500 ? red(status) : code >= 400 ? yellow(status) : cyan(status);
  // Method and path come from the visitor, so control characters are escaped before they can act
  // on the terminal.
  return fmt::format("{} {} \u2013 {}", client::EscapeControls(entry.Request.Method, false),
                     client::EscapeControls(entry.Request.Path, false), status);
}

void logRequest(const httputil::EntryRef& entry) {
  if (!entry) return;
  // Colour needs both the absence of the no-colours flag and a terminal on standard output, so
  // redirected logs stay free of escape codes.
  const bool colored = !flagValues().no_colors && ::isatty(1) == 1;
  log::Info(requestLogLine(*entry, colored));
}

}  // namespace kivo::cmd
