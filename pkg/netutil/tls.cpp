#include "pkg/netutil/tls.hpp"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/log/log.hpp"
#include "pkg/netutil/tls_internal.hpp"

extern "C" {
extern const unsigned char kivo_netutil_root_bundle[];
extern const unsigned long kivo_netutil_root_bundle_size;
}

namespace kivo::netutil {

struct CertPool::Impl {
  std::vector<X509*> certs;
  X509_STORE* store = X509_STORE_new();

  ~Impl() {
    for (X509* c : certs) X509_free(c);
    X509_STORE_free(store);
  }
  void add(X509* cert) {  // takes a reference
    if (X509_STORE_add_cert(store, cert) == 1) {
      certs.push_back(cert);
    } else {
      ERR_clear_error();  // a duplicate
      X509_free(cert);
    }
  }
};

CertPool::CertPool() : impl_(std::make_unique<Impl>()) {}
CertPool::~CertPool() = default;

size_t CertPool::AppendCertsFromPEM(std::string_view pem) {
  size_t added = 0;
  // Block by block, so one bad block does not hide the rest.
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = pem.find(kEnd, pos);
    if (end == std::string_view::npos) break;
    end += kEnd.size();
    std::string_view block = pem.substr(pos, end - pos);
    pos = end;
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (!bio) continue;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    size_t before = impl_->certs.size();
    impl_->add(cert);
    added += impl_->certs.size() - before;
  }
  return added;
}

void CertPool::AppendPool(const CertPool& other) {
  for (X509* c : other.impl_->certs) {
    X509_up_ref(c);
    impl_->add(c);
  }
}

size_t CertPool::Size() const { return impl_->certs.size(); }
x509_store_st* CertPool::Store() const { return impl_->store; }

void TLSConfig::Apply(ssl_ctx_st* ctx) const {
  if (RootCAs) SSL_CTX_set1_cert_store(ctx, RootCAs->Store());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

std::shared_ptr<const CertPool> GetFallbackCertPool() {
  static const std::shared_ptr<const CertPool> pool = [] {
    auto p = std::make_shared<CertPool>();
    p->AppendCertsFromPEM(std::string_view(reinterpret_cast<const char*>(kivo_netutil_root_bundle),
                                           kivo_netutil_root_bundle_size));
    return p;
  }();
  return pool;
}

namespace detail {

namespace {

const char* const kCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
const char* const kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::vector<std::string> splitColon(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(':', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

std::mutex g_system_mu;
std::optional<std::shared_ptr<const CertPool>> g_system;
std::shared_ptr<const CertPool> g_combined;  // system + embedded, built with g_system

}  // namespace

std::shared_ptr<const CertPool> LoadSystemRoots() {
  auto pool = std::make_shared<CertPool>();
  std::vector<std::string> files(std::begin(kCertFiles), std::end(kCertFiles));
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) files = {f};
  for (const auto& file : files) {
    if (auto data = readFile(file)) {
      pool->AppendCertsFromPEM(*data);
      break;
    }
  }
  std::vector<std::string> dirs(std::begin(kCertDirs), std::end(kCertDirs));
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) dirs = splitColon(d);
  for (const auto& dir : dirs) {
    DIR* dp = ::opendir(dir.c_str());
    if (!dp) continue;
    while (dirent* e = ::readdir(dp)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Hashed links point at files of the same directory that are read anyway.
      std::string path = dir + "/" + name;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string_view(target, static_cast<size_t>(n)).find('/') == std::string_view::npos) continue;
      }
      if (auto data = readFile(path)) pool->AppendCertsFromPEM(*data);
    }
    ::closedir(dp);
  }
  if (pool->Size() == 0) return nullptr;
  return pool;
}

std::shared_ptr<const CertPool> SystemRoots() {
  std::lock_guard lk(g_system_mu);
  if (!g_system) g_system = LoadSystemRoots();
  return *g_system;
}

void ResetSystemRoots() {
  std::lock_guard lk(g_system_mu);
  g_system.reset();
  g_combined.reset();
}

std::shared_ptr<const CertPool> CombinedRoots() {
  auto system = SystemRoots();
  if (!system) return nullptr;
  std::lock_guard lk(g_system_mu);
  if (!g_combined) {
    auto combined = std::make_shared<CertPool>();
    combined->AppendPool(*system);
    combined->AppendPool(*GetFallbackCertPool());
    g_combined = std::move(combined);
  }
  return g_combined;
}

}  // namespace detail

TLSConfig TLSConfigWithFallback() {
  // The pools are built once per process and shared read-only; OpenSSL stores are safe to
  // verify against from several connections at once.
  TLSConfig cfg;
  auto combined = detail::CombinedRoots();
  if (!combined) {
    log::Debug("System CA pool unavailable, using embedded certificates only");
    cfg.RootCAs = GetFallbackCertPool();
    return cfg;
  }
  log::Debug("Using combined CA pool (system + embedded)");
  cfg.RootCAs = std::move(combined);
  return cfg;
}

}  // namespace kivo::netutil
