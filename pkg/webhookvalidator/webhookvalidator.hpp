// Checks that a webhook request was sent by its provider: a shared token (GitLab) or an
// HMAC-SHA256 of the body (GitHub, Sentry).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"

namespace kivo::webhookvalidator {

// Bodies larger than this make a request invalid (the signature covers the whole body).
inline constexpr std::size_t kMaxBody = 26214400;

// The name in lower case when it is "gitlab", "github" or "sentry" (any case); else "unknown provider".
Result<std::string> ParseProvider(std::string_view name);

class WebhookValidator {
 public:
  WebhookValidator(std::string_view provider, std::string secret);
  // Never fails: a missing header, an unreadable or oversized body, a wrong signature or an
  // unknown provider all answer false. A signature check replaces the request's body with the
  // bytes it read, so the next handler sees the whole body.
  bool IsValid(http::Request& r) const;
  const std::string& Provider() const { return provider_; }

 private:
  std::string provider_;
  std::string secret_;
};

inline WebhookValidator New(std::string_view provider, std::string secret) {
  return WebhookValidator(provider, std::move(secret));
}

// Exposed for tests.
bool constantTimeEqual(std::string_view a, std::string_view b);
bool isValidHMAC(http::Request& r, std::string_view secret, std::string_view signature, std::string_view prefix);

}  // namespace kivo::webhookvalidator
