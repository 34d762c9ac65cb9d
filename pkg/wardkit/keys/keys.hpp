// The bastion key pair's private key with its PEM and SSH encodings, made once when wrapped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/ssh/keys.hpp"

struct evp_pkey_st;

namespace kivo::wardkit::keys {

// A private key as a signing object: RSA, ECDSA or Ed25519 (other kinds can be held but not encoded).
class Signer {
 public:
  // Takes ownership of the key (an EVP_PKEY).
  explicit Signer(evp_pkey_st* key);

  // The key kind as OpenSSL names it ("RSA", "EC", "ED25519", "DSA", ...).
  std::string TypeName() const;
  // The public half as a SubjectPublicKeyInfo DER.
  Result<std::string> PublicDER() const;
  // A signature over data: SHA-256 digests for RSA (PKCS#1 v1.5) and ECDSA (DER), pure Ed25519.
  Result<std::string> Sign(std::string_view data) const;

  evp_pkey_st* get() const { return key_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

class PrivateKey {
 public:
  const Signer& signer() const { return Signer_; }
  // The PEM text made when the wrapper was built.
  const std::string& PrivateKeyPEM() const { return keyPEM; }
  // "type base64\n": one authorized-keys line without a comment.
  std::string MarshalSSHPublicKey() const { return sshPub.authorized_key() + "\n"; }
  const ssh::PublicKey& PublicKey() const { return sshPub; }

 private:
  friend Result<PrivateKey> newPrivateKeyWithKeyPEM(Signer signer, std::string keyPEM);
  PrivateKey(Signer s, ssh::PublicKey pub, std::string pem)
      : Signer_(std::move(s)), sshPub(std::move(pub)), keyPEM(std::move(pem)) {}

  Signer Signer_;
  ssh::PublicKey sshPub;
  std::string keyPEM;
};

// Encodes the signer with MarshalPrivateKey and wraps it.
Result<PrivateKey> NewPrivateKey(Signer signer);
// Wraps a signer whose PEM text is known; fails when its public key has no SSH form.
Result<PrivateKey> newPrivateKeyWithKeyPEM(Signer signer, std::string keyPEM);

// RSA: PKCS#1 in "RSA PRIVATE KEY"; ECDSA and Ed25519: PKCS#8 in "PRIVATE KEY"; anything else:
// "unsupported private key type <kind>".
Result<std::string> MarshalPrivateKey(const Signer& signer);

}  // namespace kivo::wardkit::keys
