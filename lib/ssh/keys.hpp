// SSH public and private keys: wire form, authorized-keys line form, fingerprints, PEM and
// OpenSSH private key files, signatures. Immutable values, cheap to copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::ssh {

class PublicKey {
 public:
  // From the SSH wire encoding (string type, then the type's fields).
  static Result<PublicKey> from_wire(std::string_view blob);
  // From an authorized-keys line: [options] type base64 [comment].
  static Result<PublicKey> parse_authorized_key(std::string_view line);

  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  const std::string& type() const;
  const std::string& wire() const;
  const std::string& comment() const;
  // "type base64" (no comment).
  std::string authorized_key() const;
  // "SHA256:" and the unpadded base64 of the SHA-256 of the wire form.
  std::string fingerprint() const;
  // Verifies an SSH signature blob (string algorithm, string signature) over data. The algorithm must
  // belong to this key type (rsa-sha2-256/512 for ssh-rsa keys).
  Status verify(std::string_view data, std::string_view signature) const;

  // Byte-exact comparison of the wire forms, in time independent of where they differ.
  bool operator==(const PublicKey& o) const;

  struct Impl;
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

class PrivateKey {
 public:
  // PEM (PKCS#1 "RSA PRIVATE KEY", SEC1 "EC PRIVATE KEY", PKCS#8 "PRIVATE KEY") or an unencrypted
  // "OPENSSH PRIVATE KEY". Encrypted keys are refused.
  static Result<PrivateKey> parse(std::string_view text);
  // type: "ssh-ed25519", "ecdsa-sha2-nistp256/384/521" or "ssh-rsa" (bits for RSA, default 3072).
  static Result<PrivateKey> generate(std::string_view type, int bits = 0);

  PublicKey public_key() const;
  // An SSH signature blob over data. algorithm: empty for the key's default (rsa-sha2-512 for RSA).
  Result<std::string> sign(std::string_view data, std::string_view algorithm = {}) const;
  // The unencrypted OpenSSH private key file text.
  std::string to_openssh(std::string_view comment = {}) const;

  struct Impl;
  explicit PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

// Signature algorithms a key type can sign with / verify, best first.
bool signature_matches_key(std::string_view sig_alg, std::string_view key_type);

std::string base64_encode(std::string_view data, bool pad = true);
Result<std::string> base64_decode(std::string_view text);

}  // namespace kivo::ssh
