// Guest tokens: compact HS256 JSON Web Tokens under a per-process key, and the guest kubeconfig.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cmath>

#include "lib/text/json.hpp"
#include "lib/text/yaml.hpp"
#include "pkg/kubeproxy/kubeproxy.hpp"

namespace kivo::kubeproxy {
namespace {

constexpr std::string_view kB64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmacSHA512(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

double nowSeconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(d).count();
}

// A numeric date claim: absent, a number, or a malformed token.
Result<std::optional<double>> numericClaim(const json::Json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return Failf("token is malformed: invalid type for claim {}", name);
  return std::optional<double>(it->get<double>());
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kB64URL[(v >> 18) & 63];
    out += kB64URL[(v >> 12) & 63];
    out += kB64URL[(v >> 6) & 63];
    out += kB64URL[v & 63];
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += kB64URL[(v >> 18) & 63];
    out += kB64URL[(v >> 12) & 63];
    if (rest == 2) out += kB64URL[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = kB64URL.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so every text has exactly one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool IsAccessExpired(const Error& e) { return e.has<AccessExpired>(); }

Result<GuestTokens> GuestTokens::New() {
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
    return Fail("crypto/rand: random source failed");
  return GuestTokens(std::move(key));
}

std::string GuestTokens::SignForTest(std::string_view headerJson, std::string_view claimsJson,
                                     std::string_view alg) const {
  std::string input = Base64URLEncode(headerJson) + "." + Base64URLEncode(claimsJson);
  std::string sig;
  if (alg == "HS256") sig = hmacSHA256(key_, input);
  else if (alg == "HS512") sig = hmacSHA512(key_, input);
  return input + "." + Base64URLEncode(sig);
}

Result<GuestTokens::Issued> GuestTokens::Issue(std::chrono::nanoseconds ttl) const {
  auto now = std::chrono::system_clock::now();
  auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json::Json claims = json::Json::object();
  claims["sub"] = "kivo-kubernetes-guest";
  Issued out;
  if (ttl.count() != 0) {
    auto exp = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl);
    claims["exp"] = std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count();
    out.Expiry = text::Time::FromTimePoint(exp);
  }
  claims["iat"] = nowSec;
  std::string header = R"({"alg":"HS256","typ":"JWT"})";
  std::string input = Base64URLEncode(header) + "." + Base64URLEncode(json::Marshal(claims));
  out.Token = input + "." + Base64URLEncode(hmacSHA256(key_, input));
  return out;
}

Status GuestTokens::Validate(std::string_view token) const {
  auto d1 = token.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Fail("token is malformed: token contains an invalid number of segments");
  std::string_view h64 = token.substr(0, d1), c64 = token.substr(d1 + 1, d2 - d1 - 1), s64 = token.substr(d2 + 1);

  auto headerText = Base64URLDecode(h64);
  if (!headerText) return Fail("token is malformed: could not base64 decode header");
  auto header = json::Unmarshal(*headerText);
  if (!header || !header->is_object()) return Fail("token is malformed: could not JSON decode header");
  auto alg = header->find("alg");
  std::string algName = alg != header->end() && alg->is_string() ? alg->get<std::string>() : std::string();
  // The method is decided before any signature work: only HS256 is ours.
  if (algName != "HS256") {
    if (algName.rfind("HS", 0) != 0) return Failf("token is unverifiable: unexpected signing method: {}", algName);
    return Failf("token signature is invalid: signing method {} is invalid", algName);
  }
  auto sig = Base64URLDecode(s64);
  if (!sig) return Fail("token is malformed: could not base64 decode signature");
  std::string want = hmacSHA256(key_, token.substr(0, d2));
  if (sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0)
    return Fail("token signature is invalid: signature is invalid");

  auto claimsText = Base64URLDecode(c64);
  if (!claimsText) return Fail("token is malformed: could not base64 decode claim");
  auto claims = json::Unmarshal(*claimsText);
  if (!claims || !claims->is_object()) return Fail("token is malformed: could not JSON decode claim");
  double now = nowSeconds();
  auto exp = numericClaim(*claims, "exp");
  if (!exp) return Fail(exp.error());
  auto nbf = numericClaim(*claims, "nbf");
  if (!nbf) return Fail(nbf.error());
  if (*exp && !(now < **exp)) return Fail(Error::with(std::string(kErrAccessExpired), AccessExpired{}));
  if (*nbf && **nbf > now) return Fail("token has invalid claims: token is not valid yet");
  return Ok();
}

Result<std::string> GenerateGuestToken() {
  unsigned char b[24];
  if (RAND_bytes(b, sizeof b) != 1) return Fail("crypto/rand: random source failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

Result<std::string> GuestConfig::Render() const {
  std::string name = ContextName.empty() ? "kivo" : ContextName;
  json::Json doc = json::Json::object();
  doc["apiVersion"] = "v1";
  doc["clusters"] = json::Json::array({{{"cluster", {{"server", Server}}}, {"name", name}}});
  doc["contexts"] = json::Json::array(
      {{{"context", {{"cluster", name}, {"namespace", namespaceOrDefault()}, {"user", name}}}, {"name", name}}});
  doc["current-context"] = name;
  doc["kind"] = "Config";
  doc["users"] = json::Json::array({{{"name", name}, {"user", {{"token", Token}}}}});
  yaml::SortKeysNaturally(doc);
  try {
    return yaml::Marshal(doc);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace kivo::kubeproxy
