#include "pkg/netutil/tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/netutil/testing_peers.hpp"
#include "pkg/netutil/tls_internal.hpp"

namespace kivo::netutil {
namespace {

using ::testing::HasSubstr;

// A fresh self-signed CA certificate in PEM form.
std::string MakeCA(const char* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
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

}  // namespace
}  // namespace kivo::netutil
