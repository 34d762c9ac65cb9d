/*
 * Turns OpenSSL private keys into signatures, PEM text and SSH public keys. NewPrivateKey encodes
 * the signer as PEM, then newPrivateKeyWithKeyPEM builds the SSH wire form, parses it into a
 * public key and moves all three into the result. Both conversions branch on the key type and
 * accept RSA, EC and Ed25519. OpenSSL failures go through opensslReason, which reads the calling
 * thread's error queue, so it must run right after the failed call.
 */
#include "pkg/wardkit/keys/keys.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "lib/ssh/wire.hpp"

namespace kivo::wardkit::keys {

namespace {

std::string opensslReason(std::string_view what) {
  // Takes the oldest queued error and then drops the rest, so that leftovers do not show up in the
  // message of a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

// Gives the number as unsigned big-endian bytes without leading zeros: 65537 becomes 01 00 01.
// OpenSSL allocates the number because bn starts as null, so it is freed here.
Result<std::string> bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return Fail(opensslReason("read key parameter"));
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// The SSH wire form of the signer's public key.
Result<std::string> sshPublicWire(EVP_PKEY* key) {
  ssh::Writer w;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: {
      auto e = bnParam(key, OSSL_PKEY_PARAM_RSA_E);
      if (!e) return Fail(e.error());
      auto n = bnParam(key, OSSL_PKEY_PARAM_RSA_N);
      if (!n) return Fail(n.error());
      // SSH puts the exponent before the modulus; swapping them would give a different key.
      w.string("ssh-rsa").mpint(*e).mpint(*n);
      return w.take();
    }
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t glen = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1) {
        return Fail(opensslReason("read key curve"));
      }
      // A curve may be reported under its OpenSSL or its NIST name, and both map to the SSH name.
      std::string_view g(group, glen), curve;
      if (g == "prime256v1" || g == "P-256") curve = "nistp256";
      else if (g == "secp384r1" || g == "P-384") curve = "nistp384";
      else if (g == "secp521r1" || g == "P-521") curve = "nistp521";
      else return Failf("no SSH form for curve {}", g);
      // The largest point here, uncompressed P-521, takes 1 + 2 * 66 = 133 bytes.
      unsigned char point[256];
      size_t plen = 0;
      if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &plen) != 1) {
        return Fail(opensslReason("read public point"));
      }
      // The SSH format carries the curve twice, inside the key type and as a field of its own.
      w.string(fmt::format("ecdsa-sha2-{}", curve)).string(curve);
      w.string(std::string_view(reinterpret_cast<char*>(point), plen));
      return w.take();
    }
    case EVP_PKEY_ED25519: {
      unsigned char raw[32];
      size_t len = sizeof raw;
      if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1) return Fail(opensslReason("read public key"));
      w.string("ssh-ed25519").string(std::string_view(reinterpret_cast<char*>(raw), len));
      return w.take();
    }
    default:
      return Failf("no SSH form for key type {}", EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "?");
  }
}

}  // namespace

// Takes ownership of the key, so the caller must not free it.
Signer::Signer(evp_pkey_st* key) : key_(key, EVP_PKEY_free) {}

std::string Signer::TypeName() const {
  const char* name = key_ ? EVP_PKEY_get0_type_name(key_.get()) : nullptr;
  return name ? name : "<nil>";
}

Result<std::string> Signer::PublicDER() const {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output, which is released below after copying.
  int n = i2d_PUBKEY(key_.get(), &der);
  if (n <= 0) return Fail(opensslReason("encode public key"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<std::string> Signer::Sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing and requires a null digest; RSA and EC keys sign a SHA-256
  // digest.
  const EVP_MD* md = EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key_.get()) != 1) {
    return Fail(opensslReason("sign"));
  }
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(data.data());
  // The first call asks for the largest possible size, and the second one signs.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) return Fail(opensslReason("sign"));
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1) {
    return Fail(opensslReason("sign"));
  }
  // ECDSA signatures vary in length: for P-256 the limit is 72 bytes and many are 70 or 71, so the
  // unused end is cut off.
  sig.resize(len);
  return sig;
}

Result<std::string> MarshalPrivateKey(const Signer& signer) {
  EVP_PKEY* key = signer.get();
  // A signer without a key falls to the default case and gets an error that names its type as
  // "<nil>".
  int id = key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return Fail(opensslReason("allocate buffer"));
  switch (id) {
    case EVP_PKEY_RSA:
      // The traditional form of an RSA key is PKCS#1.
      if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return Fail(opensslReason("encode PKCS#1 key"));
      }
      return bioText(bio.get());
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
      if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return Fail(opensslReason("encode PKCS#8 key"));
      }
      return bioText(bio.get());
    default:
      return Fail(Error::from(std::make_error_code(std::errc::invalid_argument),
                              fmt::format("unsupported private key type {}", signer.TypeName())));
  }
}

// The PEM text must belong to the same key as the signer; it is stored as given, without a
// comparison.
Result<PrivateKey> newPrivateKeyWithKeyPEM(Signer signer, std::string keyPEM) {
  auto wire = sshPublicWire(signer.get());
  if (!wire) return Fail(wire.error());
  auto pub = ssh::PublicKey::from_wire(*wire);
  if (!pub) return Fail(pub.error());
  return PrivateKey(std::move(signer), std::move(*pub), std::move(keyPEM));
}

Result<PrivateKey> NewPrivateKey(Signer signer) {
  // Encoding comes first because the signer is moved away in the last step.
  auto pem = MarshalPrivateKey(signer);
  if (!pem) return Fail(pem.error());
  return newPrivateKeyWithKeyPEM(std::move(signer), std::move(*pem));
}

}  // namespace kivo::wardkit::keys
