#include "pkg/webhookvalidator/webhookvalidator.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace kivo::webhookvalidator {

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}
}  // namespace

Result<std::string> ParseProvider(std::string_view name) {
  std::string p = Lower(name);
  for (const char* known : {"gitlab", "github", "sentry"}) {
    if (p == known) return p;
  }
  return Fail("unknown provider");
}

WebhookValidator::WebhookValidator(std::string_view provider, std::string secret)
    : provider_(Lower(provider)), secret_(std::move(secret)) {}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

bool isValidHMAC(http::Request& r, std::string_view secret, std::string_view signature, std::string_view prefix) {
  if (signature.empty()) return false;
  std::string body;
  if (r.body) {
    auto read = http::ReadAll(*r.body, kMaxBody);
    if (!read) return false;
    body = std::move(*read);
    r.body = http::StringBody(body);
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &mac_len) == nullptr) {
    return false;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string want(prefix);
  for (unsigned int i = 0; i < mac_len; ++i) {
    want += kHex[mac[i] >> 4];
    want += kHex[mac[i] & 15];
  }
  return constantTimeEqual(want, signature);
}

bool WebhookValidator::IsValid(http::Request& r) const {
  if (provider_ == "github") return isValidHMAC(r, secret_, r.header.Get("X-Hub-Signature-256"), "sha256=");
  if (provider_ == "gitlab") return constantTimeEqual(r.header.Get("X-Gitlab-Token"), secret_);
  if (provider_ == "sentry") return isValidHMAC(r, secret_, r.header.Get("Sentry-Hook-Signature"), "");
  return false;
}

}  // namespace kivo::webhookvalidator
