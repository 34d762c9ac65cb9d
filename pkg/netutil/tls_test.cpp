#include "pkg/netutil/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/scratch.hpp"
#include "pkg/netutil/http.hpp"
#include "pkg/netutil/testing_peers.hpp"
#include "pkg/netutil/testing_tls.hpp"
#include "pkg/netutil/tls_internal.hpp"

namespace kivo::netutil {
namespace {

using ::testing::HasSubstr;

using testing::TestCert;
using testing::TLSServer;

// A fresh self-signed CA certificate in PEM form.
std::string MakeCA(const char* cn) { return TestCert(cn, nullptr).PEM(); }

// X509_V_OK when `leaf` verifies against the store.
int verify(X509_STORE* store, X509* leaf) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  int ok = X509_verify_cert(ctx);
  int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  return ok == 1 ? X509_V_OK : (err == X509_V_OK ? -1 : err);
}

class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
    detail::ResetSystemRoots();
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
    detail::ResetSystemRoots();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::filesystem::path TempDir() {
  auto p = std::filesystem::temp_directory_path() / ("kivo-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(p);
  scratch::RemoveAtExit(p.string());
  return p;
}

TEST(FallbackPool, ParsedOnceAndShared) {
  auto a = GetFallbackCertPool();
  auto b = GetFallbackCertPool();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_GT(a->Size(), 100u);
}

TEST(CertPool, SkipsBlocksThatDoNotParse) {
  CertPool pool;
  std::string pem = MakeCA("one") +
                    "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n" +
                    "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + MakeCA("two");
  EXPECT_EQ(pool.AppendCertsFromPEM(pem), 2u);
  EXPECT_EQ(pool.Size(), 2u);
}

TEST(CertPool, KeepsEachCertificateOnce) {
  TestCert a("one", nullptr), b("two", nullptr);
  CertPool pool;
  EXPECT_EQ(pool.AppendCertsFromPEM(a.PEM() + b.PEM() + a.PEM()), 2u);
  EXPECT_EQ(pool.AppendCertsFromPEM(b.PEM()), 0u);
  CertPool other;
  other.AppendCertsFromPEM(a.PEM());
  other.AppendPool(pool);
  EXPECT_EQ(other.Size(), 2u);
}

// The store finds roots by subject when a chain is verified; a root that is not in the pool
// verifies nothing, and roots that share a name (a renewed root) are each tried.
TEST(CertPool, StoreVerifiesChainsToItsRootsOnly) {
  TestCert root("kivo root", nullptr), stranger("other root", nullptr);
  TestCert oldRoot("kivo root", nullptr);  // same subject, another key
  TestCert leaf("service.example.test", &root), strangers("service.example.test", &stranger);
  TestCert oldLeaf("old.example.test", &oldRoot);
  CertPool pool;
  ASSERT_EQ(pool.AppendCertsFromPEM(oldRoot.PEM() + root.PEM()), 2u);
  EXPECT_EQ(verify(pool.Store(), leaf.cert), X509_V_OK);
  EXPECT_EQ(verify(pool.Store(), oldLeaf.cert), X509_V_OK);
  EXPECT_EQ(verify(pool.Store(), strangers.cert), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  // Again, now that the roots were looked up once.
  EXPECT_EQ(verify(pool.Store(), leaf.cert), X509_V_OK);
  CertPool empty;
  EXPECT_EQ(verify(empty.Store(), leaf.cert), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

// An SSL context holds the store by reference and may outlive the pool.
TEST(CertPool, StoreOutlivesThePool) {
  TestCert root("kivo root", nullptr), leaf("service.example.test", &root);
  X509_STORE* store = nullptr;
  {
    CertPool pool;
    pool.AppendCertsFromPEM(root.PEM());
    store = pool.Store();
    X509_STORE_up_ref(store);
  }
  EXPECT_EQ(verify(store, leaf.cert), X509_V_OK);
  X509_STORE_free(store);
}

TEST(TLSConfigWithFallback, EmbeddedOnlyWhenTheSystemHasNoRoots) {
  auto dir = TempDir();
  EnvGuard file("SSL_CERT_FILE", (dir / "missing.pem").string());
  EnvGuard dirs("SSL_CERT_DIR", (dir / "empty").string());
  testing::LogCapture logs;
  auto cfg = TLSConfigWithFallback();
  EXPECT_EQ(cfg.RootCAs.get(), GetFallbackCertPool().get());
  EXPECT_THAT(logs.Text(), HasSubstr("System CA pool unavailable, using embedded certificates only"));
}

TEST(TLSConfigWithFallback, CombinesSystemRootsWithTheEmbeddedOnes) {
  auto dir = TempDir();
  std::string ca = MakeCA("kivo test root");
  std::ofstream(dir / "ca.pem") << ca;
  EnvGuard file("SSL_CERT_FILE", (dir / "ca.pem").string());
  EnvGuard dirs("SSL_CERT_DIR", (dir / "empty").string());
  testing::LogCapture logs;
  auto embedded = GetFallbackCertPool();
  const size_t before = embedded->Size();
  auto cfg = TLSConfigWithFallback();
  ASSERT_TRUE(cfg.RootCAs);
  EXPECT_NE(cfg.RootCAs.get(), embedded.get());
  EXPECT_EQ(cfg.RootCAs->Size(), before + 1);
  EXPECT_EQ(embedded->Size(), before);  // the shared pool is never changed
  EXPECT_THAT(logs.Text(), HasSubstr("Using combined CA pool (system + embedded)"));
}

// Puts a system-root source in for one test and the previous one back afterwards.
class RootSourceGuard {
 public:
  explicit RootSourceGuard(detail::RootSource s) : old_(detail::SetSystemRootSource(std::move(s))) {}
  ~RootSourceGuard() { detail::SetSystemRootSource(std::move(old_)); }

 private:
  detail::RootSource old_;
};

// The system store is read when a TLS handshake first needs it, and once per process: a transport
// that is only made, or that speaks plain HTTP, reads nothing.
TEST(TLSRoots, ReadAtTheFirstHandshakeOnlyAndOnce) {
  TestCert ca("kivo lazy root", nullptr);
  TestCert leaf("127.0.0.1", &ca, "IP:127.0.0.1");
  const std::string caPEM = ca.PEM();
  std::atomic<int> reads{0};
  RootSourceGuard source([&] {
    ++reads;
    auto pool = std::make_shared<CertPool>();
    pool->AppendCertsFromPEM(caPEM);
    return pool;
  });
  std::shared_ptr<HttpTransport> transports[] = {NewHTTPTransport(), NewHTTPTransportNoKeepAlive()};
  EXPECT_EQ(reads, 0) << "made, not used";

  testing::TinyServer plain;
  for (auto& t : transports) {
    HttpRequest req;
    req.url = plain.URL();
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(reads, 0) << "plain HTTP";

  // The peer's CA is only in the counted source: a handshake that succeeds used it.
  TLSServer tls(leaf);
  for (auto& t : transports) {
    for (int i = 0; i < 2; ++i) {
      HttpRequest req;
      req.url = tls.URL();
      auto r = t->RoundTrip(req);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->body, "ok");
    }
  }
  EXPECT_EQ(reads, 1) << "four handshakes on two transports";
}

}  // namespace
}  // namespace kivo::netutil
