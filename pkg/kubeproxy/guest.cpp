// Guest tokens: compact HS256 JSON Web Tokens under a per-process key, and the guest kubeconfig.
// The SHA-256 block functions are deprecated in OpenSSL 3 in favour of EVP, whose HMAC copies
// provider contexts (allocations) for every signature; the guest token check runs per request.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

#include "lib/text/json.hpp"
#include "lib/text/yaml.hpp"
#include "pkg/kubeproxy/kubeproxy.hpp"

namespace kivo::kubeproxy {
namespace {

constexpr std::string_view kB64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// kB64URL's inverse; 64 for a byte that is not in it.
constexpr std::array<uint8_t, 256> kB64URLValue = [] {
  std::array<uint8_t, 256> t{};
  t.fill(64);
  for (std::size_t i = 0; i < kB64URL.size(); ++i) t[static_cast<uint8_t>(kB64URL[i])] = static_cast<uint8_t>(i);
  return t;
}();

// The header of every token Issue makes; a token that carries exactly this text needs no parsing
// to know its method.
constexpr std::string_view kHeaderJSON = R"({"alg":"HS256","typ":"JWT"})";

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

namespace {

// Decodes into `out` (room for text.size() * 3 / 4 bytes); the decoded size, or nothing when the
// text is not unpadded base64url.
std::optional<std::size_t> base64URLDecodeInto(std::string_view text, unsigned char* out) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const uint8_t pos = kB64URLValue[static_cast<uint8_t>(c)];
    if (pos == 64) return std::nullopt;
    acc = (acc << 6) | pos;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<unsigned char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so every text has exactly one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::string> Base64URLDecode(std::string_view text) {
  std::string out(text.size() * 3 / 4, '\0');
  auto n = base64URLDecodeInto(text, reinterpret_cast<unsigned char*>(out.data()));
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

bool IsAccessExpired(const Error& e) { return e.has<AccessExpired>(); }

// HMAC-SHA256 (RFC 2104) with the key's two padded blocks hashed once: a signature is then two
// hash states copied and run over the data, with no allocation.
struct GuestTokens::Signer {
  SHA256_CTX inner{}, outer{};
  uint64_t id = 0;  // names this key in the per-thread claims cache

  explicit Signer(std::string_view key) {
    static std::atomic<uint64_t> next{1};
    id = next.fetch_add(1);
    unsigned char block[SHA256_CBLOCK] = {};
    if (key.size() > sizeof block) {
      SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
    } else {
      std::memcpy(block, key.data(), key.size());
    }
    unsigned char pad[SHA256_CBLOCK];
    for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, sizeof pad);
    for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, sizeof pad);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~Signer() {
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string sign(std::string_view data) const {
    unsigned char mac[SHA256_DIGEST_LENGTH];
    signInto(data, mac);
    return std::string(reinterpret_cast<char*>(mac), sizeof mac);
  }
  void signInto(std::string_view data, unsigned char (&mac)[SHA256_DIGEST_LENGTH]) const {
    SHA256_CTX c = inner;
    SHA256_Update(&c, data.data(), data.size());
    SHA256_Final(mac, &c);
    c = outer;
    SHA256_Update(&c, mac, sizeof mac);
    SHA256_Final(mac, &c);
    OPENSSL_cleanse(&c, sizeof c);
  }
};

GuestTokens::GuestTokens(std::string key) : key_(std::move(key)), signer_(std::make_shared<const Signer>(key_)) {}

std::string GuestTokens::sign(std::string_view data) const { return signer_->sign(data); }

namespace {

struct TokenDates {
  std::optional<double> exp, nbf;
};

// The dates of a claims segment whose signature has been checked. A guest sends the same token
// with every request: the last few segments each thread decoded are kept, by key.
Result<TokenDates> claimsDates(uint64_t keyId, std::string_view c64) {
  struct Slot {
    uint64_t key = 0;
    std::string c64;
    Result<TokenDates> dates = TokenDates{};
  };
  thread_local std::array<Slot, 4> slots;
  thread_local std::size_t next = 0;
  for (const Slot& s : slots)
    if (s.key == keyId && s.c64 == c64) return s.dates;
  auto decode = [&]() -> Result<TokenDates> {
    auto claimsText = Base64URLDecode(c64);
    if (!claimsText) return Fail("token is malformed: could not base64 decode claim");
    auto claims = json::Unmarshal(*claimsText);
    if (!claims || !claims->is_object()) return Fail("token is malformed: could not JSON decode claim");
    auto exp = numericClaim(*claims, "exp");
    if (!exp) return Fail(exp.error());
    auto nbf = numericClaim(*claims, "nbf");
    if (!nbf) return Fail(nbf.error());
    return TokenDates{*exp, *nbf};
  };
  Slot& s = slots[next++ % slots.size()];
  s.key = keyId;
  s.c64.assign(c64);
  s.dates = decode();
  return s.dates;
}

}  // namespace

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
  if (alg == "HS256") sig = sign(input);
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
  std::string input = Base64URLEncode(kHeaderJSON) + "." + Base64URLEncode(json::Marshal(claims));
  out.Token = input + "." + Base64URLEncode(sign(input));
  return out;
}

Status GuestTokens::Validate(std::string_view token) const {
  auto d1 = token.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Fail("token is malformed: token contains an invalid number of segments");
  std::string_view h64 = token.substr(0, d1), c64 = token.substr(d1 + 1, d2 - d1 - 1), s64 = token.substr(d2 + 1);

  static const std::string ourHeader64 = Base64URLEncode(kHeaderJSON);
  if (h64 != ourHeader64) {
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
  }
  // A signature of ours is 43 characters; a longer text is decoded only to tell malformed from
  // wrong.
  unsigned char sig[48];
  std::optional<std::size_t> sigSize;
  if (s64.size() <= 64) {
    sigSize = base64URLDecodeInto(s64, sig);
  } else if (Base64URLDecode(s64)) {
    sigSize = sizeof sig + 1;
  }
  if (!sigSize) return Fail("token is malformed: could not base64 decode signature");
  unsigned char want[SHA256_DIGEST_LENGTH];
  signer_->signInto(token.substr(0, d2), want);
  if (*sigSize != sizeof want || CRYPTO_memcmp(sig, want, sizeof want) != 0)
    return Fail("token signature is invalid: signature is invalid");

  // Only now, with the signature ours, are the claims read.
  auto dates = claimsDates(signer_->id, c64);
  if (!dates) return Fail(dates.error());
  double now = nowSeconds();
  if (dates->exp && !(now < *dates->exp)) return Fail(Error::with(std::string(kErrAccessExpired), AccessExpired{}));
  if (dates->nbf && *dates->nbf > now) return Fail("token has invalid claims: token is not valid yet");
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
