// Trusted roots for every HTTPS connection to the service: the system's roots plus a bundle built
// into the program, so a machine with a missing or stale CA store still connects.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

struct ssl_ctx_st;
struct x509_store_st;

namespace kivo::netutil {

// A read-only set of root certificates.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every certificate of a PEM text; blocks that are not certificates or do not parse are
  // skipped. Returns how many were added.
  size_t AppendCertsFromPEM(std::string_view pem);
  // Adds every certificate of another pool.
  void AppendPool(const CertPool& other);
  size_t Size() const;
  // The pool as an OpenSSL store (owned by the pool; up-ref it to keep it longer).
  x509_store_st* Store() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// TLS client settings: verification on, the given roots, everything else the library's default.
struct TLSConfig {
  std::shared_ptr<const CertPool> RootCAs;
  // Installs the roots on an OpenSSL context and requires a verified peer.
  void Apply(ssl_ctx_st* ctx) const;
};

// The embedded bundle plus the system's roots (the embedded ones alone when the system has none).
TLSConfig TLSConfigWithFallback();
// The embedded bundle, parsed once and shared.
std::shared_ptr<const CertPool> GetFallbackCertPool();

}  // namespace kivo::netutil
