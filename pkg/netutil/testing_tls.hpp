// TLS peers for tests: certificates made on the fly and an HTTPS server on loopback.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/netutil/testing_peers.hpp"

namespace kivo::netutil::testing {

// A key and a certificate, self-signed (a root) or issued by `issuer`.
struct TestCert {
  // Both are owned here and freed in the destructor, which is why copying is deleted.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  TestCert(const char* cn, const TestCert* issuer, const char* san = nullptr)
      : key(EVP_EC_gen("P-256")), cert(X509_new()) {
    // X.509 counts versions from zero, so 2 means v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 2);
    // Valid from a minute before its creation until an hour after it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert) : name);
    // Key identifiers, as real roots and leaves carry: they tell same-named roots apart.
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer->cert : cert, cert, nullptr, nullptr, 0);
    auto ext = [&](int nid, const char* value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, e, -1);
      X509_EXTENSION_free(e);
    };
    if (issuer) {
      // Copies the key identifier of the issuer, which only the root branch writes, so an issuer
      // must itself be a root.
      ext(NID_authority_key_identifier, "keyid:always");
      if (san) ext(NID_subject_alt_name, san);
    } else {
      ext(NID_basic_constraints, "critical,CA:TRUE");
      // Hashes the public key, so the key has to be set before this point.
      ext(NID_subject_key_identifier, "hash");
    }
    // Comes last because the signature covers all the fields above; a later change would
    // invalidate it.
    X509_sign(cert, issuer ? issuer->key : key, EVP_sha256());
  }
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string PEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(bio);
    return pem;
  }
};

// An HTTPS peer on loopback: one request per connection, answered "ok".
class TLSServer {
 public:
  // The context takes its own references to certificate and key, so `cert` may be destroyed while
  // the server runs.
  explicit TLSServer(const TestCert& cert) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx_, cert.cert);
    SSL_CTX_use_PrivateKey(ctx_, cert.key);
    thread_ = std::thread([this] { Run(); });
  }
  ~TLSServer() {
    stop_ = true;
    thread_.join();
    // Freed after the join, since Run creates its sessions from it.
    SSL_CTX_free(ctx_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(listener_.port) + "/"; }

 private:
  void Run() {
    // A client that gave up has closed its end: the write fails instead of killing the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask holds for this thread alone, and a failed write raises SIGPIPE in the writing
    // thread, so the rest of the process is unaffected.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
      pollfd p{listener_.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener_.fd, nullptr, nullptr);
      if (fd < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A client that rejects the certificate makes this fail; the connection is then cleaned up
      // and the loop goes on to the next one.
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        int n = 0;
        while (head.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) head.append(buf, n);
        std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      // OpenSSL's error queue belongs to the thread, not to the session, so leftovers would carry
      // over to the next connection.
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* ctx_;
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kivo::netutil::testing
