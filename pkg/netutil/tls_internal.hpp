// The system root store as the TLS settings read it; exposed for tests.
#pragma once

#include <memory>

#include "pkg/netutil/tls.hpp"

namespace kivo::netutil::detail {

// SSL_CERT_FILE (else the first known bundle file) plus every file of SSL_CERT_DIR (else the
// known directories). nullptr when no certificate was found.
std::shared_ptr<const CertPool> LoadSystemRoots();
// LoadSystemRoots, read once per process.
std::shared_ptr<const CertPool> SystemRoots();
// The system roots plus the embedded ones, built once; nullptr when the system has none.
std::shared_ptr<const CertPool> CombinedRoots();
// Forgets the cached system roots (tests that change SSL_CERT_FILE).
void ResetSystemRoots();

}  // namespace kivo::netutil::detail
