// Making the bastion key pair.
#pragma once

#include <string>

#include "lib/base/error.hpp"
#include "pkg/wardkit/keys/keys.hpp"

namespace kivo::wardkit::native {

struct KeyPair {
  std::string PrivateKeyPEM;  // "RSA PRIVATE KEY" PEM block
  std::string PublicKey;      // "ssh-rsa <base64>\n"
};

// A new 2048-bit RSA key pair.
Result<KeyPair> GenerateKeyPair();
// A new RSA key wrapped with its encodings.
Result<keys::PrivateKey> GeneratePrivateKey();

}  // namespace kivo::wardkit::native
