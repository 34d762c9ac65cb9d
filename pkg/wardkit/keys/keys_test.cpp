#include "pkg/wardkit/keys/keys.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kivo::wardkit::keys {
namespace {

EVP_PKEY* makeKey(const std::string& kind) {
  if (kind == "RSA") return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  if (kind == "P-256") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (kind == "P-384") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  return EVP_PKEY_Q_keygen(nullptr, nullptr, kind.c_str());
}

// What OpenSSH's own tool derives from the private key file: "type base64".
std::string sshKeygenPublic(const std::string& pem) {
  char path[] = "/tmp/wardkit-key-XXXXXX";
  int fd = ::mkstemp(path);
  (void)!::write(fd, pem.data(), pem.size());
  ::close(fd);
  std::string out;
  if (FILE* p = ::popen(("ssh-keygen -y -f " + std::string(path) + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  ::unlink(path);
  if (auto sp = out.find(' '); sp != std::string::npos) {
    auto end = out.find_first_of(" \n", sp + 1);
    out = out.substr(0, end);
  }
  return out;
}

TEST(MarshalPrivateKey, EncodingByKeyKind) {
  struct Case {
    std::string kind;
    std::string pem_header;
    std::string ssh_type;
  } cases[] = {
      {"RSA", "-----BEGIN RSA PRIVATE KEY-----\n", "ssh-rsa"},
      {"P-256", "-----BEGIN PRIVATE KEY-----\n", "ecdsa-sha2-nistp256"},
      {"P-384", "-----BEGIN PRIVATE KEY-----\n", "ecdsa-sha2-nistp384"},
      {"ED25519", "-----BEGIN PRIVATE KEY-----\n", "ssh-ed25519"},
  };
  for (const auto& c : cases) {
    EVP_PKEY* raw = makeKey(c.kind);
    ASSERT_NE(raw, nullptr) << c.kind;
    EVP_PKEY_up_ref(raw);
    Signer signer(raw);
    auto key = NewPrivateKey(signer);
    ASSERT_TRUE(key) << c.kind << ": " << key.error().text();
    const std::string& pem = key->PrivateKeyPEM();
    EXPECT_EQ(pem.rfind(c.pem_header, 0), 0u) << c.kind << "\n" << pem;

    // The PEM reads back as the same key.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* back = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(back, nullptr) << c.kind;
    EXPECT_EQ(EVP_PKEY_eq(back, raw), 1) << c.kind;
    EVP_PKEY_free(back);

    // The SSH public line: one line, no comment, the one OpenSSH derives from the private key.
    std::string line = key->MarshalSSHPublicKey();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n') << c.kind;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.kind;
    EXPECT_EQ(line.rfind(c.ssh_type + " ", 0), 0u) << c.kind << ": " << line;
    // OpenSSH's tool cannot load a PKCS#8 Ed25519 file; our SSH layer's reader stands in there.
    std::string expected;
    if (c.kind == "ED25519") {
      auto parsed = ssh::PrivateKey::parse(pem);
      ASSERT_TRUE(parsed) << parsed.error().text();
      expected = parsed->public_key().authorized_key();
    } else {
      expected = sshKeygenPublic(pem);
    }
    EXPECT_EQ(line.substr(0, line.size() - 1), expected) << c.kind;
    EVP_PKEY_free(raw);
  }
}

TEST(MarshalPrivateKey, OtherKindsAreRefused) {
  for (std::string kind : {"X25519", "X448", "ED448"}) {
    Signer signer(makeKey(kind));
    auto pem = MarshalPrivateKey(signer);
    ASSERT_FALSE(pem) << kind;
    EXPECT_EQ(pem.error().text(), "unsupported private key type " + kind);
    ASSERT_NE(pem.error().find<std::error_code>(), nullptr);
    EXPECT_EQ(*pem.error().find<std::error_code>(), std::make_error_code(std::errc::invalid_argument));
    auto key = NewPrivateKey(signer);
    ASSERT_FALSE(key) << kind;
    EXPECT_EQ(key.error().text(), "unsupported private key type " + kind);
  }
}

TEST(Signer, SignaturesVerifyWithThePublicHalf) {
  for (std::string kind : {"RSA", "P-256", "ED25519"}) {
    Signer signer(makeKey(kind));
    auto sig = signer.Sign("message to sign");
    ASSERT_TRUE(sig) << kind;
    auto der = signer.PublicDER();
    ASSERT_TRUE(der) << kind;
    auto p = reinterpret_cast<const unsigned char*>(der->data());
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
    ASSERT_NE(pub, nullptr);
    auto verify = [&](std::string_view data) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      const EVP_MD* md = kind == "ED25519" ? nullptr : EVP_sha256();
      EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pub);
      int rc = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                reinterpret_cast<const unsigned char*>(data.data()), data.size());
      EVP_MD_CTX_free(ctx);
      return rc == 1;
    };
    EXPECT_TRUE(verify("message to sign")) << kind;
    EXPECT_FALSE(verify("message to sigN")) << kind;
    EVP_PKEY_free(pub);
  }
}

}  // namespace
}  // namespace kivo::wardkit::keys
