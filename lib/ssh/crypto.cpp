/*
 * Protects SSH packets, agrees shared secrets with a peer and supplies hashing and random bytes,
 * all on top of OpenSSL. make_cipher turns negotiated names and keys into one PacketCipher for one
 * direction; the GCM and CTR ones carry cipher state from packet to packet, so packets must go
 * through in wire order, each exactly once. Sending is a single seal or seal_from call, while
 * receiving calls open_first to learn the length and then open_rest, or the open_begin, open_part,
 * open_end sequence where split() is true. make_agreement generates a fresh key pair, whose public
 * value goes out before derive combines the private half with the peer's value. Failures come back
 * as a Result or false, except that random_fill and the Hasher constructor abort.
 */
#include "lib/ssh/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/param_build.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "lib/ssh/error.hpp"
#include "lib/ssh/wire.hpp"

namespace kivo::ssh::crypto {
namespace {

// These deleters let the unique_ptr aliases below release OpenSSL objects on every early return,
// which the init and derive methods rely on in their chained error checks.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

auto U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
auto U(char* p) { return reinterpret_cast<unsigned char*>(p); }

// Takes the oldest entry from OpenSSL's per-thread error queue and drops the rest, so a later
// failure can't report a stale cause. With an empty queue the result is just the caller's text.
std::string ossl_error(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

const EVP_MD* md_of(Hash h) {
  switch (h) {
    case Hash::sha1: return EVP_sha1();
    case Hash::sha256: return EVP_sha256();
    case Hash::sha384: return EVP_sha384();
    case Hash::sha512: return EVP_sha512();
  }
  // Reached only by a value outside the enumerators, which is then treated as SHA-256.
  return EVP_sha256();
}

// HMAC with a fixed key, re-initialised per packet.
class Hmac {
 public:
  bool init(std::string_view name, std::string_view key) {
    const char* digest = name.starts_with("hmac-sha2-512") ? "SHA512" : "SHA256";
    len_ = name.starts_with("hmac-sha2-512") ? 64 : 32;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return false;
    ctx_.reset(EVP_MAC_CTX_new(mac));
    // The context holds its own reference to the fetched algorithm, so this one can go before the
    // context is used, and before the null check without leaking.
    EVP_MAC_free(mac);
    if (!ctx_) return false;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    return EVP_MAC_init(ctx_.get(), U(key.data()), key.size(), params) == 1;
  }
  size_t len() const { return len_; }
  // MAC of seq || a || b into out.
  bool compute(uint32_t seq, const char* a, size_t an, char* out) {
    char s[4];
    put_u32(s, seq);
    size_t outl = 0;
    // A null key makes EVP_MAC_init restart the computation with the key given in init, which
    // saves setting the key again for every packet.
    return EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx_.get(), U(s), 4) == 1 &&
           EVP_MAC_update(ctx_.get(), U(a), an) == 1 && EVP_MAC_final(ctx_.get(), U(out), &outl, len_) == 1;
  }

 private:
  MacCtx ctx_;
  size_t len_ = 0;
};

// Passes packets through unchanged for the phase before keys exist. It has no tag, so nothing is
// authenticated and open_rest can't detect altered data.
class NullCipher final : public PacketCipher {
 public:
  size_t block() const override { return 8; }
  size_t tag() const override { return 0; }
  bool length_excluded() const override { return false; }
  size_t first() const override { return 4; }
  bool seal(uint32_t, char*, size_t) override { return true; }
  bool open_first(uint32_t, const char* in, char* out) override {
    std::memcpy(out, in, 4);
    return true;
  }
  bool open_rest(uint32_t, const char* in, size_t n, char* out) override {
    // The first 4 bytes were already copied by open_first. The subtraction is unsigned, so n must
    // be at least 4.
    std::memcpy(out + 4, in + 4, n - 4);
    return true;
  }
};

// AES-GCM with the length field sent in clear but covered by the tag. The sequence number
// parameters go unused because the nonce counter lives in the context, so a skipped or repeated
// packet would leave the two ends on different nonces and the following tags would fail.
class GcmCipher final : public PacketCipher {
 public:
  Status init(std::string_view key, std::string_view iv, bool enc) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    // Any length other than 32 selects AES-128, which is sound because make_cipher has already
    // matched the key length to the cipher name.
    const EVP_CIPHER* c = key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
    // The context is set up once: the fixed IV goes in here and each packet's nonce is made by the
    // cipher incrementing its invocation counter (RFC 5647), not by starting the context again.
    if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), c, nullptr, U(key.data()), nullptr, enc ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IV_FIXED, -1, const_cast<char*>(iv.data())) != 1)
      return fail(Errc::crypto, ossl_error("aes-gcm init"));
    return Ok();
  }
  size_t block() const override { return 16; }
  size_t tag() const override { return 16; }
  bool length_excluded() const override { return true; }
  size_t first() const override { return 4; }
  // With off equal to n and no body, seal_from encrypts p[4..n) in one piece and its other two
  // updates have zero length.
  bool seal(uint32_t seq, char* p, size_t n) override { return seal_from(seq, p, n, n, nullptr, 0); }
  bool seal_from(uint32_t, char* p, size_t n, size_t off, const char* body, size_t len) override {
    int outl = 0;
    // A null output pointer marks the 4 length bytes as additional authenticated data: they enter
    // the tag but stay unencrypted. This has to come after the nonce is set and before any
    // payload.
    if (!next_iv() || EVP_CipherUpdate(ctx_.get(), nullptr, &outl, U(p), 4) != 1) return false;
    // Three consecutive stretches form one ciphertext: the start of the packet in place, the body
    // from its own buffer, and the tail in place. With n = 36, off = 10 and len = 20 they are 6,
    // 20 and 6 bytes, together the 32 bytes after the length field. Changing their order would
    // change both ciphertext and tag.
    if (!update(p + 4, p + 4, off - 4) || !update(p + off, body, len) || !update(p + off + len, p + off + len, n - off - len))
      return false;
    // GCM has no bytes left to flush, so no output buffer is needed, but the tag can be read only
    // once this call has finished the packet.
    if (EVP_CipherFinal_ex(ctx_.get(), nullptr, &outl) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, 16, p + n) == 1;
  }
  bool open_first(uint32_t, const char* in, char* out) override {
    std::memcpy(out, in, 4);
    return true;
  }
  bool open_rest(uint32_t seq, const char* in, size_t n, char* out) override {
    return open_begin(seq, in, n) && open_part(in + 4, out + 4, n - 4) && open_end(in, n);
  }
  bool split() const override { return true; }
  bool open_begin(uint32_t, const char* in, size_t n) override {
    int outl = 0;
    // The length field is authenticated, not encrypted.
    return next_iv() && EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(in + n)) == 1 &&
           EVP_CipherUpdate(ctx_.get(), nullptr, &outl, U(in), 4) == 1;
  }
  bool open_part(const char* in, char* out, size_t len) override { return update(out, in, len); }
  bool open_end(const char*, size_t) override {
    int outl = 0;
    // The comparison with the expected tag happens here, after open_part has already written
    // plaintext. On false, everything those calls produced must be thrown away.
    return EVP_CipherFinal_ex(ctx_.get(), nullptr, &outl) == 1;
  }

 private:
  // Sets this packet's nonce and steps the counter for the next one.
  bool next_iv() {
    // OpenSSL returns the last 8 bytes of the nonce here. SSH doesn't transmit them, as the
    // receiver counts for itself, so the value is dropped.
    unsigned char last[8];
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_IV_GEN, sizeof last, last) == 1;
  }
  bool update(char* out, const char* in, size_t n) {
    int outl = 0;
    // An empty piece may come with a null pointer, as when seal passes no body, so it never
    // reaches OpenSSL. The length is narrowed to int, which bounds the size of a piece.
    return n == 0 || EVP_CipherUpdate(ctx_.get(), U(out), &outl, U(in), static_cast<int>(n)) == 1;
  }
  CipherCtx ctx_;
};

// chacha20-poly1305@openssh.com: the second half of the key encrypts the length, the first half
// the payload and (block 0) yields the Poly1305 key; the nonce is the sequence number.
class ChachaCipher final : public PacketCipher {
 public:
  Status init(std::string_view key) {
    main_.reset(EVP_CIPHER_CTX_new());
    hdr_.reset(EVP_CIPHER_CTX_new());
    // Both contexts are set to encrypt in either direction, because ChaCha20 XORs a keystream and
    // the same operation undoes it. The key must be 64 bytes, 32 for each context; make_cipher
    // checks that.
    if (!main_ || !hdr_ || EVP_CipherInit_ex(main_.get(), EVP_chacha20(), nullptr, U(key.data()), nullptr, 1) != 1 ||
        EVP_CipherInit_ex(hdr_.get(), EVP_chacha20(), nullptr, U(key.data() + 32), nullptr, 1) != 1)
      return fail(Errc::crypto, ossl_error("chacha20 init"));
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (!mac) return fail(Errc::crypto, ossl_error("poly1305"));
    poly_.reset(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    if (!poly_) return fail(Errc::crypto, ossl_error("poly1305"));
    return Ok();
  }
  size_t block() const override { return 8; }
  size_t tag() const override { return 16; }
  bool length_excluded() const override { return true; }
  size_t first() const override { return 4; }
  bool seal(uint32_t seq, char* p, size_t n) override { return seal_from(seq, p, n, n, nullptr, 0); }
  bool seal_from(uint32_t seq, char* p, size_t n, size_t off, const char* body, size_t len) override {
    // One keystream over the three pieces: the cipher keeps its place between updates.
    if (!crypt(hdr_.get(), seq, 0, p, p, 4) || !crypt(main_.get(), seq, 1, p + 4, p + 4, off - 4) ||
        !more(p + off, body, len) || !more(p + off + len, p + off + len, n - off - len))
      return false;
    // The tag is computed last for two reasons: it covers the ciphertext, including the encrypted
    // length, and poly rewinds main_ to block 0, which would break the keystream if any more()
    // call followed.
    return poly(seq, p, n, reinterpret_cast<unsigned char*>(p + n));
  }
  // The length is decrypted before the tag can be checked, since the tag's position depends on it.
  // Until open_begin succeeds the value is unauthenticated.
  bool open_first(uint32_t seq, const char* in, char* out) override { return crypt(hdr_.get(), seq, 0, in, out, 4); }
  bool open_rest(uint32_t seq, const char* in, size_t n, char* out) override {
    return open_begin(seq, in, n) && open_part(in + 4, out + 4, n - 4) && open_end(in, n);
  }
  bool split() const override { return true; }
  // The tag covers the ciphertext, so it is checked before anything is decrypted.
  bool open_begin(uint32_t seq, const char* in, size_t n) override {
    unsigned char t[16];
    if (!poly(seq, in, n, t)) return false;
    // The comparison takes the same time wherever the bytes differ, so timing doesn't tell how
    // much of a forged tag was right.
    if (CRYPTO_memcmp(t, in + n, 16) != 0) return false;
    // Zero bytes are processed: the call only moves main_ to block 1, where the payload keystream
    // starts, because poly has just left it in block 0. The open_part calls then continue from
    // there.
    return crypt(main_.get(), seq, 1, in, nullptr, 0);
  }
  bool open_part(const char* in, char* out, size_t len) override { return more(out, in, len); }
  // Nothing remains to verify, as open_begin has already compared the tag.
  bool open_end(const char*, size_t) override { return true; }

 private:
  // Restarts the keystream at a chosen block for this packet and processes n bytes, keeping the
  // context's key. The 16-byte IV holds the block counter at the front and the nonce at the end:
  // counter 1 sets iv[0] to 1, and the sequence number fills iv[12..15]. A given key must not see
  // the same sequence number for two different packets, or their keystreams would match.
  static bool crypt(EVP_CIPHER_CTX* c, uint32_t seq, uint32_t counter, const char* in, char* out, size_t n) {
    unsigned char iv[16] = {0};
    iv[0] = static_cast<unsigned char>(counter);
    put_u32(reinterpret_cast<char*>(iv + 12), seq);
    int outl = 0;
    return EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, 1) == 1 &&
           (n == 0 || EVP_CipherUpdate(c, U(out), &outl, U(in), static_cast<int>(n)) == 1);
  }
  // Carries on from where the previous main_ call stopped, so a crypt call on main_ with block 1
  // has to come first for the packet.
  bool more(char* out, const char* in, size_t n) {
    int outl = 0;
    return n == 0 || EVP_CipherUpdate(main_.get(), U(out), &outl, U(in), static_cast<int>(n)) == 1;
  }
  bool poly(uint32_t seq, const char* data, size_t n, unsigned char* tag) {
    // Encrypting 32 zero bytes in place yields the raw keystream of block 0, which serves as the
    // one-time Poly1305 key. That is why payload encryption begins at block 1.
    unsigned char key[32] = {0};
    if (!crypt(main_.get(), seq, 0, reinterpret_cast<const char*>(key), reinterpret_cast<char*>(key), 32))
      return false;
    size_t outl = 0;
    bool ok = EVP_MAC_init(poly_.get(), key, 32, nullptr) == 1 && EVP_MAC_update(poly_.get(), U(data), n) == 1 &&
              EVP_MAC_final(poly_.get(), tag, &outl, 16) == 1;
    // A plain memset on a buffer about to go out of scope could be optimised away; this call
    // isn't.
    OPENSSL_cleanse(key, sizeof key);
    return ok;
  }
  CipherCtx main_, hdr_;
  MacCtx poly_;
};

// AES-CTR paired with an HMAC, in either order. In EtM mode the length is in clear and the tag
// covers the ciphertext; otherwise the length is encrypted too and the tag covers the plaintext.
// The counter runs on across packets and is never reset, so each encrypted byte must pass through
// update once and in sequence.
class CtrCipher final : public PacketCipher {
 public:
  Status init(std::string_view key, std::string_view iv, std::string_view mac, std::string_view mac_key, bool enc) {
    // The last branch takes every other length as AES-256, relying on make_cipher to have admitted
    // only 16, 24 or 32 bytes.
    const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ctr() : key.size() == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), c, nullptr, U(key.data()), U(iv.data()), enc ? 1 : 0) != 1)
      return fail(Errc::crypto, ossl_error("aes-ctr init"));
    if (!hmac_.init(mac, mac_key)) return fail(Errc::crypto, ossl_error("hmac init"));
    etm_ = mac.ends_with("-etm@openssh.com");
    return Ok();
  }
  size_t block() const override { return 16; }
  size_t tag() const override { return hmac_.len(); }
  bool length_excluded() const override { return etm_; }
  // Outside EtM mode the length sits inside the first encrypted block, so 16 bytes must arrive
  // before it can be read.
  size_t first() const override { return etm_ ? 4 : 16; }
  bool seal(uint32_t seq, char* p, size_t n) override {
    if (etm_) {
      if (!update(p + 4, p + 4, n - 4)) return false;
      return hmac_.compute(seq, p, n, p + n);
    }
    // Encryption overwrites the packet in place, so the MAC over the plaintext has to be taken
    // first. The tag itself is not encrypted.
    if (!hmac_.compute(seq, p, n, p + n)) return false;
    return update(p, p, n);
  }
  bool open_first(uint32_t, const char* in, char* out) override {
    if (etm_) {
      std::memcpy(out, in, 4);
      return true;
    }
    // This consumes 16 bytes of keystream, and open_rest resumes at offset 16. Calling it twice
    // for one packet would shift the keystream for all later data.
    return update(in, out, 16);
  }
  bool open_rest(uint32_t seq, const char* in, size_t n, char* out) override {
    // Sized for the longest tag, the 64 bytes of HMAC-SHA-512.
    char t[64];
    if (etm_) {
      // The ciphertext is checked before decryption, so a forged packet leaves out[4..n)
      // untouched.
      if (!hmac_.compute(seq, in, n, t) || CRYPTO_memcmp(t, in + n, hmac_.len()) != 0) return false;
      return update(in + 4, out + 4, n - 4);
    }
    // Here the tag covers plaintext, so decryption has to come first and out holds unverified data
    // if the comparison fails. The MAC runs over all of out, including the block written by
    // open_first, and n must be at least 16.
    if (!update(in + 16, out + 16, n - 16)) return false;
    return hmac_.compute(seq, out, n, t) && CRYPTO_memcmp(t, in + n, hmac_.len()) == 0;
  }

 private:
  // The source comes first here, whereas GcmCipher::update and ChachaCipher::more take the
  // destination first. With two non-const pointers a swap would still compile.
  bool update(const char* in, char* out, size_t n) {
    int outl = 0;
    return n == 0 || EVP_CipherUpdate(ctx_.get(), U(out), &outl, U(in), static_cast<int>(n)) == 1;
  }
  CipherCtx ctx_;
  Hmac hmac_;
  bool etm_ = false;
};

// ---- key agreement ----

class X25519Agreement final : public KexAgreement {
 public:
  Status init() {
    PkeyCtx pc(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* k = nullptr;
    if (!pc || EVP_PKEY_keygen_init(pc.get()) != 1 || EVP_PKEY_keygen(pc.get(), &k) != 1)
      return fail(Errc::crypto, ossl_error("x25519 keygen"));
    // Ownership passes to key_ at once, so the error return below doesn't leak the key; k stays
    // usable as a borrowed pointer.
    key_.reset(k);
    pub_.resize(32);
    size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(k, U(pub_.data()), &len) != 1) return fail(Errc::crypto, ossl_error("x25519"));
    return Ok();
  }
  const std::string& public_value() const override { return pub_; }
  bool public_is_mpint() const override { return false; }
  Result<std::string> derive(std::string_view peer) override {
    if (peer.size() != 32) return fail(Errc::kex_failed, "bad curve25519 public key length");
    Pkey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(peer.data()), 32));
    if (!pk) return fail(Errc::kex_failed, ossl_error("curve25519 public key"));
    return derive_with(key_.get(), pk.get());
  }
  // The last step shared by all three agreements. Both keys are borrowed, and the caller has to
  // validate the peer key beforehand where its type needs it.
  static Result<std::string> derive_with(EVP_PKEY* mine, EVP_PKEY* peer) {
    PkeyCtx dc(EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr));
    size_t len = 0;
    // The first derive call has no buffer and only reports the maximum size; the second writes the
    // secret and sets the actual length, to which the string is trimmed.
    if (!dc || EVP_PKEY_derive_init(dc.get()) != 1 || EVP_PKEY_derive_set_peer(dc.get(), peer) != 1 ||
        EVP_PKEY_derive(dc.get(), nullptr, &len) != 1)
      return fail(Errc::kex_failed, ossl_error("key agreement"));
    std::string out(len, '\0');
    if (EVP_PKEY_derive(dc.get(), U(out.data()), &len) != 1) return fail(Errc::kex_failed, ossl_error("derive"));
    out.resize(len);
    // An all-zero X25519 result means a low-order peer point.
    bool zero = true;
    // The loop visits every byte instead of stopping at the first nonzero one. An empty result
    // also counts as zero and is refused.
    for (char c : out) zero &= c == 0;
    if (zero) return fail(Errc::kex_failed, "degenerate shared secret");
    return out;
  }

 private:
  Pkey key_;
  std::string pub_;
};

class EcdhAgreement final : public KexAgreement {
 public:
  Status init(std::string_view group) {
    // The copy gives OpenSSL a NUL-terminated name, which a string_view doesn't guarantee, and
    // derive needs the same name again to build the peer key.
    group_ = std::string(group);
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group_.c_str()));
    if (!key_) return fail(Errc::crypto, ossl_error("ecdh keygen"));
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) != 1)
      return fail(Errc::crypto, ossl_error("ecdh public"));
    // The public value is an encoded curve point. For P-256 in uncompressed form that is 65 bytes:
    // the marker byte 4 and two 32-byte coordinates.
    pub_.resize(len);
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, U(pub_.data()), len, &len) != 1)
      return fail(Errc::crypto, ossl_error("ecdh public"));
    pub_.resize(len);
    return Ok();
  }
  const std::string& public_value() const override { return pub_; }
  bool public_is_mpint() const override { return false; }
  Result<std::string> derive(std::string_view peer) override {
    if (peer.empty() || peer[0] != 4) return fail(Errc::kex_failed, "ecdh public key is not an uncompressed point");
    // The parameters point into group_ and the peer's bytes without copying them, so both must
    // stay alive until EVP_PKEY_fromdata returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(peer.data()), peer.size()),
        OSSL_PARAM_construct_end()};
    PkeyCtx fc(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* pk = nullptr;
    if (!fc || EVP_PKEY_fromdata_init(fc.get()) != 1 ||
        EVP_PKEY_fromdata(fc.get(), &pk, EVP_PKEY_PUBLIC_KEY, params) != 1)
      return fail(Errc::kex_failed, ossl_error("ecdh peer key"));
    Pkey peer_key(pk);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pk, nullptr));
    // Rejects a point that isn't on the curve before the private key is used with it; such a point
    // could otherwise reveal information about that key.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return fail(Errc::kex_failed, ossl_error("ecdh peer point invalid"));
    return X25519Agreement::derive_with(key_.get(), pk);
  }

 private:
  std::string group_;
  Pkey key_;
  std::string pub_;
};

// Gives the big-endian magnitude with no leading zeros and no sign byte, so 255 becomes the single
// byte 0xff and zero an empty string. An mpint encoder has to add the zero byte when the top bit
// is set.
std::string bn_bytes(const BIGNUM* bn) {
  std::string out(BN_num_bytes(bn), '\0');
  BN_bn2bin(bn, U(out.data()));
  return out;
}

class DhAgreement final : public KexAgreement {
 public:
  Status init(std::string_view group) {
    group_ = std::string(group);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_.data(), 0),
                           OSSL_PARAM_construct_end()};
    PkeyCtx pc(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* k = nullptr;
    if (!pc || EVP_PKEY_keygen_init(pc.get()) != 1 || EVP_PKEY_CTX_set_params(pc.get(), params) != 1 ||
        EVP_PKEY_generate(pc.get(), &k) != 1)
      return fail(Errc::crypto, ossl_error("dh keygen"));
    key_.reset(k);
    BIGNUM* pub = nullptr;
    if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1) return fail(Errc::crypto, ossl_error("dh public"));
    pub_ = bn_bytes(pub);
    // EVP_PKEY_get_bn_param allocated this number, so it is freed here once its bytes are copied.
    BN_free(pub);
    return Ok();
  }
  const std::string& public_value() const override { return pub_; }
  bool public_is_mpint() const override { return true; }
  Result<std::string> derive(std::string_view peer) override {
    // Reads the peer's value as a big-endian magnitude, so leading zero bytes don't change it.
    BIGNUM* f = BN_bin2bn(U(peer.data()), static_cast<int>(peer.size()), nullptr);
    if (!f) return fail(Errc::crypto, "bignum");
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group_.c_str(), 0);
    // OpenSSL stores integer parameters in native byte order, so the builder converts the number;
    // the peer's big-endian bytes couldn't be passed as they are.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, f);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtx fc(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* pk = nullptr;
    // The outcome is kept in a flag so that the parameters, builder and number are released on
    // success and failure alike.
    bool ok = fc && EVP_PKEY_fromdata_init(fc.get()) == 1 &&
              EVP_PKEY_fromdata(fc.get(), &pk, EVP_PKEY_PUBLIC_KEY, params) == 1;
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(f);
    if (!ok) return fail(Errc::kex_failed, ossl_error("dh peer key"));
    Pkey peer_key(pk);
    // Range check 1 < f < p-1 (the public check does this for named groups).
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pk, nullptr));
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1)
      return fail(Errc::kex_failed, ossl_error("dh peer value out of range"));
    return X25519Agreement::derive_with(key_.get(), pk);
  }

 private:
  std::string group_;
  Pkey key_;
  std::string pub_;
};

}  // namespace

void random_fill(void* p, size_t n) {
  // Aborting means no caller can go on with a buffer that wasn't filled, so there is no error to
  // check.
  if (RAND_bytes(static_cast<unsigned char*>(p), static_cast<int>(n)) != 1) std::abort();
}

std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  random_fill(s.data(), n);
  return s;
}

size_t hash_size(Hash h) { return static_cast<size_t>(EVP_MD_get_size(md_of(h))); }

std::string digest(Hash h, std::string_view data) {
  Hasher x(h);
  x.update(data);
  return x.final();
}

Hasher::Hasher(Hash h) : ctx_(EVP_MD_CTX_new()) {
  // The header keeps the context as void* so that it needs no OpenSSL headers, hence the casts in
  // these methods.
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md_of(h), nullptr) != 1) std::abort();
}
Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Hasher::update(std::string_view d) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), d.data(), d.size()); }
// Ends the computation, and nothing here starts the context again, so one Hasher serves for one
// digest. The buffer starts at the largest digest size and is cut to the real one, for example 32
// bytes for SHA-256.
std::string Hasher::final() {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), U(out.data()), &len);
  out.resize(len);
  return out;
}

bool equal_ct(std::string_view a, std::string_view b) {
  // The size test comes first because CRYPTO_memcmp reads a.size() bytes from both sides and would
  // run past a shorter b.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

const CipherInfo* cipher_info(std::string_view name) {
  // The entries are static, so the returned pointers stay valid and callers must not free them.
  // ChaCha has a 64-byte key because it holds two 32-byte keys, and no IV because its nonce is the
  // sequence number; CTR needs a full 16-byte block as its starting counter.
  static const CipherInfo gcm128{16, 12, true}, gcm256{32, 12, true}, chacha{64, 0, true}, ctr128{16, 16, false},
      ctr192{24, 16, false}, ctr256{32, 16, false};
  if (name == "aes128-gcm@openssh.com") return &gcm128;
  if (name == "aes256-gcm@openssh.com") return &gcm256;
  if (name == "chacha20-poly1305@openssh.com") return &chacha;
  if (name == "aes128-ctr") return &ctr128;
  if (name == "aes192-ctr") return &ctr192;
  if (name == "aes256-ctr") return &ctr256;
  return nullptr;
}

const MacInfo* mac_info(std::string_view name) {
  // A name added here also needs matching handling in Hmac::init, which picks the digest from the
  // prefix, and in CtrCipher::init, which detects EtM from the suffix.
  static const MacInfo s256{32, false}, s512{64, false}, e256{32, true}, e512{64, true};
  if (name == "hmac-sha2-256") return &s256;
  if (name == "hmac-sha2-512") return &s512;
  if (name == "hmac-sha2-256-etm@openssh.com") return &e256;
  if (name == "hmac-sha2-512-etm@openssh.com") return &e512;
  return nullptr;
}

Result<std::unique_ptr<PacketCipher>> make_cipher(std::string_view cipher, std::string_view key, std::string_view iv,
                                                  std::string_view mac, std::string_view mac_key, bool encrypt) {
  const CipherInfo* ci = cipher_info(cipher);
  // The key must match exactly, but a longer IV is accepted and only its start is used: given 20
  // bytes, GCM takes the first 12 and CTR the first 16.
  if (!ci || key.size() != ci->key_len || iv.size() < ci->iv_len)
    return fail(Errc::unsupported, "unsupported cipher " + std::string(cipher));
  if (cipher.starts_with("aes") && cipher.ends_with("-gcm@openssh.com")) {
    auto c = std::make_unique<GcmCipher>();
    if (auto st = c->init(key, iv, encrypt); !st) return Fail(st.error());
    return std::unique_ptr<PacketCipher>(std::move(c));
  }
  if (cipher == "chacha20-poly1305@openssh.com") {
    auto c = std::make_unique<ChachaCipher>();
    if (auto st = c->init(key); !st) return Fail(st.error());
    return std::unique_ptr<PacketCipher>(std::move(c));
  }
  // Only the three CTR names get this far. The AEAD branches above return without looking at mac
  // or mac_key.
  const MacInfo* mi = mac_info(mac);
  if (!mi || mac_key.size() != mi->key_len) return fail(Errc::unsupported, "unsupported mac " + std::string(mac));
  auto c = std::make_unique<CtrCipher>();
  if (auto st = c->init(key, iv.substr(0, 16), mac, mac_key, encrypt); !st) return Fail(st.error());
  return std::unique_ptr<PacketCipher>(std::move(c));
}

std::unique_ptr<PacketCipher> make_null_cipher() { return std::make_unique<NullCipher>(); }

Result<std::unique_ptr<KexAgreement>> make_agreement(std::string_view kind) {
  if (kind == "x25519") {
    auto a = std::make_unique<X25519Agreement>();
    if (auto st = a->init(); !st) return Fail(st.error());
    return std::unique_ptr<KexAgreement>(std::move(a));
  }
  // Only the prefix is tested here, so an unknown curve such as "P-999" fails later, in key
  // generation, with Errc::crypto instead of Errc::unsupported. The "modp_" branch works the same
  // way.
  if (kind.starts_with("P-")) {
    auto a = std::make_unique<EcdhAgreement>();
    if (auto st = a->init(kind); !st) return Fail(st.error());
    return std::unique_ptr<KexAgreement>(std::move(a));
  }
  if (kind.starts_with("modp_")) {
    auto a = std::make_unique<DhAgreement>();
    if (auto st = a->init(kind); !st) return Fail(st.error());
    return std::unique_ptr<KexAgreement>(std::move(a));
  }
  return fail(Errc::unsupported, "unsupported key agreement " + std::string(kind));
}

}  // namespace kivo::ssh::crypto
