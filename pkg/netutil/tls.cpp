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
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/log/log.hpp"
#include "pkg/netutil/tls_internal.hpp"

extern "C" {
extern const unsigned char kivo_netutil_root_bundle[];
extern const unsigned long kivo_netutil_root_bundle_size;
}

namespace kivo::netutil {

// The pool keeps each root as its DER bytes (a parsed certificate costs about ten times as much
// memory, and a handshake needs one or two of them). The store asks for an issuer by subject
// name; the lookup below parses the matching roots then and adds them to the store, the way
// OpenSSL's hashed-directory lookup does with files.
namespace {

struct Root {
  std::shared_ptr<const std::string> der;
  unsigned long subject = 0;  // X509_NAME_hash_ex of the subject
};

// Shared by the pool and its store's lookup: an SSL context may keep the store past the pool.
struct Roots {
  mutable std::mutex mu;
  std::vector<Root> list;
  std::unordered_set<std::string_view> seen;  // views of the DER in `list`
};

unsigned long subjectHash(const X509_NAME* name) {
  int ok = 0;
  unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  return ok ? h : 0;
}

int lookupBySubject(X509_LOOKUP* lu, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  auto* roots = static_cast<std::shared_ptr<const Roots>*>(X509_LOOKUP_get_method_data(lu));
  X509_STORE* store = X509_LOOKUP_get_store(lu);
  if (!roots || !store) return 0;
  const unsigned long h = subjectHash(name);
  bool added = false;
  {
    std::lock_guard lk((*roots)->mu);
    // Every root with that subject (a renewed root keeps its name), so the verifier can try each.
    for (const Root& r : (*roots)->list) {
      if (r.subject != h) continue;
      const auto* p = reinterpret_cast<const unsigned char*>(r.der->data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(r.der->size()));
      if (!x) continue;
      if (X509_NAME_cmp(X509_get_subject_name(x), name) == 0 && X509_STORE_add_cert(store, x) == 1) added = true;
      X509_free(x);
    }
  }
  ERR_clear_error();
  if (!added) return 0;
  if (!X509_STORE_lock(store)) return 0;
  X509_OBJECT* obj = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* x = obj ? X509_OBJECT_get0_X509(obj) : nullptr;
  X509_STORE_unlock(store);
  // Handed back borrowed, as OpenSSL's own lookups do: the caller takes its reference, the
  // store keeps the certificate alive.
  if (!x || !X509_OBJECT_set1_X509(ret, x)) return 0;
  X509_free(x);
  return 1;
}

int freeLookup(X509_LOOKUP* lu) {
  delete static_cast<std::shared_ptr<const Roots>*>(X509_LOOKUP_get_method_data(lu));
  X509_LOOKUP_set_method_data(lu, nullptr);
  return 1;
}

X509_LOOKUP_METHOD* lookupMethod() {
  static X509_LOOKUP_METHOD* m = [] {
    X509_LOOKUP_METHOD* lm = X509_LOOKUP_meth_new("kivo roots");
    X509_LOOKUP_meth_set_get_by_subject(lm, lookupBySubject);
    X509_LOOKUP_meth_set_free(lm, [](X509_LOOKUP* lu) { freeLookup(lu); });
    return lm;
  }();
  return m;
}

}  // namespace

struct CertPool::Impl {
  std::shared_ptr<Roots> roots = std::make_shared<Roots>();
  X509_STORE* store = X509_STORE_new();

  Impl() {
    if (!store) return;
    X509_LOOKUP* lu = X509_STORE_add_lookup(store, lookupMethod());
    if (lu) X509_LOOKUP_set_method_data(lu, new std::shared_ptr<const Roots>(roots));
  }
  ~Impl() { X509_STORE_free(store); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // True when the root was new.
  bool add(Root r) {
    std::lock_guard lk(roots->mu);
    if (roots->seen.contains(*r.der)) return false;
    roots->seen.insert(*r.der);
    roots->list.push_back(std::move(r));
    return true;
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
    // Parsed once to check it is a certificate and to index its subject; kept as DER.
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    Root r;
    r.subject = subjectHash(X509_get_subject_name(cert));
    X509_free(cert);
    if (len <= 0) {
      ERR_clear_error();
      continue;
    }
    r.der = std::make_shared<const std::string>(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    if (impl_->add(std::move(r))) ++added;
  }
  return added;
}

void CertPool::AppendPool(const CertPool& other) {
  std::vector<Root> theirs;
  {
    std::lock_guard lk(other.impl_->roots->mu);
    theirs = other.impl_->roots->list;  // the DER strings are shared, not copied
  }
  for (auto& r : theirs) impl_->add(std::move(r));
}

size_t CertPool::Size() const {
  std::lock_guard lk(impl_->roots->mu);
  return impl_->roots->list.size();
}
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
RootSource g_source = LoadSystemRoots;  // under g_system_mu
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
  if (!g_system) g_system = g_source();
  return *g_system;
}

RootSource SetSystemRootSource(RootSource source) {
  std::lock_guard lk(g_system_mu);
  std::swap(g_source, source);
  g_system.reset();
  g_combined.reset();
  return source;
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
