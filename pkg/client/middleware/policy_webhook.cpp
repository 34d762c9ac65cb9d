// The policy and webhook-verification links.
#include <algorithm>

#include "lib/log/log.hpp"
#include "pkg/client/middleware/middleware.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/exprext/compress.hpp"
#include "pkg/webhookvalidator/webhookvalidator.hpp"

namespace kivo::middleware {

namespace {
// Finishes a compressed stream however the request leaves the link.
struct CloseOnExit {
  http::ResponseWriter* w;
  ~CloseOnExit() { exprext::CloseWriter(*w); }
};

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 127 can become.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

http::Handler NewPolicy(http::Handler next, exprext::RuleList rules) {
  // The handler keeps one const copy of the rules behind a shared pointer, so concurrent requests
  // read the same list without locking.
  auto shared = std::make_shared<const exprext::RuleList>(std::move(rules));
  return [shared, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::vector<std::unique_ptr<http::ResponseWriter>> keep;  // outlives the guard below
    CloseOnExit guard{&w};
    auto res = exprext::ProcessRequest(w, r, *shared, /*strict=*/false, /*inline_proxy=*/true, keep);
    // When processing hands back a replacement writer, both the guard and the next handler must
    // use it; otherwise w stays in place.
    if (res.writer) guard.w = res.writer;
    // A halted request never reaches the next handler, but the guard still closes the writer on
    // this return.
    if (res.halted) {
      log::Debug("{} {} \u2013 Policy response, {} action", client::EscapeControls(r.method, false),
                 client::EscapeControls(r.url.path, false), res.action_type);
      return;
    }
    next(*guard.w, r);
  };
}

bool isValidLinear(http::Request& r, std::string_view secret) {
  // Same body limit and put-back as the other providers.
  return webhookvalidator::isValidHMAC(r, secret, r.header.Get("Linear-Signature"), "");
}

Link<std::string> NewVerifyWebhook(http::Handler next, const std::string& provider, const std::string& secret) {
  // Matching ignores case, so "Linear" selects the linear branch as "linear" does.
  const std::string p = lower(provider);
  auto validator = std::make_shared<const webhookvalidator::WebhookValidator>(webhookvalidator::New(p, secret));
  const bool linear = p == "linear";
  auto h = [validator, linear, secret, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Linear requests go through isValidLinear; the shared validator decides for other providers.
    const bool valid = linear ? isValidLinear(r, secret) : validator->IsValid(r);
    if (!valid) {
      http::PlainError(w, "Unauthorized", 401);
      return;
    }
    next(w, r);
  };
  // Reports the caller's spelling, not the lower-cased p.
  return {h, provider};
}

}  // namespace kivo::middleware
