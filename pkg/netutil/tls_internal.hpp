// The system root store as the TLS settings read it; exposed for tests.
#pragma once

#include <functional>
#include <memory>

#include "pkg/netutil/tls.hpp"

namespace kivo::netutil::detail {

// SSL_CERT_FILE (else the first known bundle file) plus every file of SSL_CERT_DIR (else the
// known directories). nullptr when no certificate was found.
std::shared_ptr<const CertPool> LoadSystemRoots();
// Where SystemRoots reads the system store from: LoadSystemRoots unless a test puts another
// source in (one that counts its calls, say). Returns the source it replaced and forgets what
// the old one gave.
using RootSource = std::function<std::shared_ptr<const CertPool>()>;
RootSource SetSystemRootSource(RootSource source);
// The system roots from the current source, read once per process.
std::shared_ptr<const CertPool> SystemRoots();
// The system roots plus the embedded ones, built once; nullptr when the system has none.
std::shared_ptr<const CertPool> CombinedRoots();
// Forgets the cached system roots (tests that change SSL_CERT_FILE).
void ResetSystemRoots();

}  // namespace kivo::netutil::detail
