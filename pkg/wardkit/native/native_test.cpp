#include "pkg/wardkit/native/native.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "lib/ssh/keys.hpp"

namespace kivo::wardkit::native {
namespace {

TEST(GenerateKeyPair, FreshRSA2048PairInTheStoreForms) {
  auto a = GenerateKeyPair();
  ASSERT_TRUE(a) << a.error().text();
  auto b = GenerateKeyPair();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(a->PublicKey, b->PublicKey) << "every call makes a new key";

  for (const auto* kp : {&*a, &*b}) {
    EXPECT_EQ(kp->PrivateKeyPEM.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(kp->PublicKey.rfind("ssh-rsa ", 0), 0u);
    EXPECT_EQ(kp->PublicKey.find('\n'), kp->PublicKey.size() - 1) << "one line ending in a line feed";
    EXPECT_EQ(kp->PublicKey.find(' ', 8), std::string::npos) << "no comment";

    BIO* bio = BIO_new_mem_buf(kp->PrivateKeyPEM.data(), static_cast<int>(kp->PrivateKeyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EVP_PKEY_free(key);

    // The public line belongs to the private key.
    auto priv = ssh::PrivateKey::parse(kp->PrivateKeyPEM);
    ASSERT_TRUE(priv) << priv.error().text();
    EXPECT_EQ(priv->public_key().authorized_key() + "\n", kp->PublicKey);
  }
}

}  // namespace
}  // namespace kivo::wardkit::native
