#include "pkg/wardkit/native/native.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

namespace kivo::wardkit::native {

namespace {

constexpr int kRSABits = 2048;

// Nothing ever precomputes keys for this client, so every call makes one.
Result<keys::Signer> getOrGenerateRSAPrivateKey() {
  // EVP_RSA_gen draws from OpenSSL's CSPRNG with the usual exponent 65537.
  EVP_PKEY* key = EVP_RSA_gen(kRSABits);
  if (!key) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char buf[256] = "unknown error";
    if (code) ERR_error_string_n(code, buf, sizeof buf);
    return Failf("generate RSA key: {}", buf);
  }
  return keys::Signer(key);
}

}  // namespace

Result<keys::PrivateKey> GeneratePrivateKey() {
  auto signer = getOrGenerateRSAPrivateKey();
  if (!signer) return Fail(signer.error());
  return keys::NewPrivateKey(std::move(*signer));
}

Result<KeyPair> GenerateKeyPair() {
  auto key = GeneratePrivateKey();
  if (!key) return Fail(key.error());
  return KeyPair{key->PrivateKeyPEM(), key->MarshalSSHPublicKey()};
}

}  // namespace kivo::wardkit::native
