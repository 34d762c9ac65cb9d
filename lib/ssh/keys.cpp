#include "lib/ssh/keys.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "lib/ssh/crypto.hpp"
#include "lib/ssh/error.hpp"
#include "lib/ssh/wire.hpp"

namespace kivo::ssh {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

auto U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
auto U(char* p) { return reinterpret_cast<unsigned char*>(p); }

tl::unexpected<Error> key_error(std::string text) {
  ERR_clear_error();
  return fail(Errc::key_format, std::move(text));
}

Bn bn_from(std::string_view mag) { return Bn(BN_bin2bn(U(mag.data()), static_cast<int>(mag.size()), nullptr)); }

std::string bn_bytes(const BIGNUM* bn) {
  std::string out(BN_num_bytes(bn), '\0');
  BN_bn2bin(bn, U(out.data()));
  return out;
}

std::string get_bn(EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &b) != 1) return {};
  Bn owned(b);
  return bn_bytes(b);
}

// SSH curve identifier <-> OpenSSL group name.
struct Curve {
  const char* ssh;      // "nistp256"
  const char* group;    // "prime256v1"
  crypto::Hash hash;
};
const Curve kCurves[] = {{"nistp256", "prime256v1", crypto::Hash::sha256},
                         {"nistp384", "secp384r1", crypto::Hash::sha384},
                         {"nistp521", "secp521r1", crypto::Hash::sha512}};
const Curve* curve_by_ssh(std::string_view s) {
  for (auto& c : kCurves)
    if (s == c.ssh) return &c;
  return nullptr;
}
const Curve* curve_by_group(std::string_view g) {
  for (auto& c : kCurves)
    if (g == c.group) return &c;
  if (g == "P-256") return &kCurves[0];
  if (g == "P-384") return &kCurves[1];
  if (g == "P-521") return &kCurves[2];
  return nullptr;
}

Pkey make_pkey(const char* alg, OSSL_PARAM_BLD* bld, int selection) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
  EVP_PKEY* k = nullptr;
  if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &k, selection, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(k, PkeyFree{});
}

Pkey ec_key(const Curve& c, std::string_view q, std::string_view d) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, c.group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size());
  Bn priv;
  if (!d.empty()) {
    priv = bn_from(d);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  }
  return make_pkey("EC", bld, d.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR);
}

struct RsaParts {
  std::string n, e, d, p, q, iqmp;
};
Pkey rsa_key(const RsaParts& r) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  Bn n = bn_from(r.n), e = bn_from(r.e), d, p, q, iqmp, dp, dq;
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  if (!r.d.empty()) {
    d = bn_from(r.d), p = bn_from(r.p), q = bn_from(r.q), iqmp = bn_from(r.iqmp);
    dp.reset(BN_new()), dq.reset(BN_new());
    BN_CTX* bc = BN_CTX_new();
    Bn p1(BN_dup(p.get())), q1(BN_dup(q.get()));
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_mod(dp.get(), d.get(), p1.get(), bc);
    BN_mod(dq.get(), d.get(), q1.get(), bc);
    BN_CTX_free(bc);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get());
  }
  return make_pkey("RSA", bld, r.d.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR);
}

std::string ec_point(EVP_PKEY* k) {
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len);
  std::string out(len, '\0');
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, U(out.data()), len, &len);
  out.resize(len);
  return out;
}

std::string group_name(EVP_PKEY* k) {
  char buf[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, buf, sizeof buf, &len) != 1) return {};
  return std::string(buf, len);
}

}  // namespace

struct PublicKey::Impl {
  Pkey pkey;
  std::string type;
  std::string wire;
  std::string comment;
  const Curve* curve = nullptr;
};

struct PrivateKey::Impl {
  Pkey pkey;
  PublicKey pub;
  const Curve* curve = nullptr;
};

// ---- base64 ----

std::string base64_encode(std::string_view data, bool pad) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += t[v >> 18 & 63], out += t[v >> 12 & 63], out += t[v >> 6 & 63], out += t[v & 63];
  }
  if (size_t r = data.size() - i; r) {
    uint32_t v = b(i) << 16 | (r == 2 ? b(i + 1) << 8 : 0);
    out += t[v >> 18 & 63], out += t[v >> 12 & 63];
    if (r == 2) out += t[v >> 6 & 63];
    if (pad) out.append(r == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pads = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else if (ch == '=') { ++pads; continue; }
    else if (ch == '\n' || ch == '\r' || ch == ' ' || ch == '\t') continue;
    else return key_error("invalid base64");
    if (pads) return key_error("invalid base64");
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  if (bits >= 6 || pads > 2) return key_error("invalid base64");
  return out;
}

// ---- public keys ----

Result<PublicKey> PublicKey::from_wire(std::string_view blob) {
  Reader r(blob);
  auto type = r.string();
  auto impl = std::make_shared<Impl>();
  impl->type = std::string(type);
  impl->wire = std::string(blob);
  if (type == "ssh-ed25519") {
    auto pub = r.string();
    if (!r.done() || pub.size() != 32) return key_error("invalid ssh-ed25519 key");
    impl->pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(pub.data()), 32), PkeyFree{});
  } else if (type.starts_with("ecdsa-sha2-")) {
    auto curve = r.string();
    auto q = r.string();
    const Curve* c = curve_by_ssh(curve);
    if (!r.done() || !c || type.substr(11) != curve) return key_error("invalid ecdsa key");
    impl->curve = c;
    impl->pkey = ec_key(*c, q, {});
  } else if (type == "ssh-rsa") {
    RsaParts p;
    p.e = std::string(r.mpint());
    p.n = std::string(r.mpint());
    if (!r.done() || p.n.size() < 128) return key_error("invalid ssh-rsa key");  // below 1024 bits
    impl->pkey = rsa_key(p);
  } else if (!r.ok()) {
    return key_error("truncated key");
  } else {
    return fail(Errc::unsupported, "unsupported key type " + std::string(type));
  }
  if (!impl->pkey) return key_error("invalid " + impl->type + " key");
  return PublicKey(std::move(impl));
}

Result<PublicKey> PublicKey::parse_authorized_key(std::string_view line) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
      s.remove_suffix(1);
    return s;
  };
  line = trim(line);
  if (line.empty() || line[0] == '#') return key_error("no key found");
  auto known = [](std::string_view t) {
    return t == "ssh-ed25519" || t == "ssh-rsa" || t.starts_with("ecdsa-sha2-") || t.starts_with("sk-") ||
           t.find("-cert-v01@openssh.com") != std::string_view::npos || t == "ssh-dss";
  };
  auto token = [&](std::string_view& s) {
    size_t i = 0;
    bool quoted = false;
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      else if (s[i] == '"') quoted = !quoted;
      ++i;
    }
    auto t = s.substr(0, i);
    s = trim(s.substr(i));
    return t;
  };
  std::string_view rest = line;
  auto first = token(rest);
  if (!known(first)) {
    first = token(rest);  // skip the options field
    if (!known(first)) return key_error("no key type found");
  }
  auto b64 = token(rest);
  auto blob = base64_decode(b64);
  if (!blob || blob->empty()) return key_error("invalid key data");
  auto key = from_wire(*blob);
  if (!key) return key;
  if (key->type() != first) return key_error("key type does not match its data");
  auto impl = std::make_shared<Impl>(key->impl());
  impl->comment = std::string(rest);
  return PublicKey(std::move(impl));
}

const std::string& PublicKey::type() const { return impl_->type; }
const std::string& PublicKey::wire() const { return impl_->wire; }
const std::string& PublicKey::comment() const { return impl_->comment; }
std::string PublicKey::authorized_key() const { return impl_->type + " " + base64_encode(impl_->wire); }
std::string PublicKey::fingerprint() const {
  return "SHA256:" + base64_encode(crypto::digest(crypto::Hash::sha256, impl_->wire), false);
}
bool PublicKey::operator==(const PublicKey& o) const { return crypto::equal_ct(impl_->wire, o.impl_->wire); }

bool signature_matches_key(std::string_view sig, std::string_view key) {
  if (key == "ssh-rsa") return sig == "rsa-sha2-256" || sig == "rsa-sha2-512" || sig == "ssh-rsa";
  return sig == key;
}

Status PublicKey::verify(std::string_view data, std::string_view signature) const {
  Reader r(signature);
  auto alg = r.string();
  auto sig = r.string();
  if (!r.done()) return fail(Errc::malformed, "malformed signature");
  if (!signature_matches_key(alg, impl_->type) || alg == "ssh-rsa")
    return fail(Errc::kex_failed, "signature algorithm " + std::string(alg) + " does not fit key " + impl_->type);
  const EVP_MD* md = nullptr;
  std::string der;
  if (impl_->type == "ssh-ed25519") {
    if (sig.size() != 64) return fail(Errc::kex_failed, "bad ed25519 signature length");
  } else if (impl_->curve) {
    md = impl_->curve->hash == crypto::Hash::sha256   ? EVP_sha256()
         : impl_->curve->hash == crypto::Hash::sha384 ? EVP_sha384()
                                                      : EVP_sha512();
    Reader rs(sig);
    auto rr = rs.mpint();
    auto ss = rs.mpint();
    if (!rs.done()) return fail(Errc::malformed, "malformed ecdsa signature");
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(U(rr.data()), static_cast<int>(rr.size()), nullptr),
                   BN_bin2bn(U(ss.data()), static_cast<int>(ss.size()), nullptr));
    int len = i2d_ECDSA_SIG(es, nullptr);
    der.resize(len > 0 ? len : 0);
    unsigned char* p = U(der.data());
    i2d_ECDSA_SIG(es, &p);
    ECDSA_SIG_free(es);
    sig = der;
  } else {
    md = alg == "rsa-sha2-512" ? EVP_sha512() : EVP_sha256();
    // Shorter signatures are left-padded to the modulus size, as OpenSSH does.
    size_t mod = static_cast<size_t>(EVP_PKEY_get_size(impl_->pkey.get()));
    if (sig.size() > mod) return fail(Errc::kex_failed, "rsa signature too long");
    if (sig.size() < mod) {
      der = std::string(mod - sig.size(), '\0') + std::string(sig);
      sig = der;
    }
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, impl_->pkey.get()) == 1 &&
            EVP_DigestVerify(ctx, U(sig.data()), sig.size(), U(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return fail(Errc::kex_failed, "signature verification failed");
  return Ok();
}

// ---- private keys ----

namespace {

Result<PublicKey> public_of(EVP_PKEY* k, const Curve** curve_out) {
  Writer w;
  int id = EVP_PKEY_get_base_id(k);
  if (id == EVP_PKEY_ED25519) {
    std::string pub(32, '\0');
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(k, U(pub.data()), &len);
    w.string("ssh-ed25519").string(pub);
  } else if (id == EVP_PKEY_EC) {
    const Curve* c = curve_by_group(group_name(k));
    if (!c) return fail(Errc::unsupported, "unsupported elliptic curve");
    *curve_out = c;
    w.string(std::string("ecdsa-sha2-") + c->ssh).string(c->ssh).string(ec_point(k));
  } else if (id == EVP_PKEY_RSA) {
    w.string("ssh-rsa").mpint(get_bn(k, OSSL_PKEY_PARAM_RSA_E)).mpint(get_bn(k, OSSL_PKEY_PARAM_RSA_N));
  } else {
    return fail(Errc::unsupported, "unsupported private key type");
  }
  return PublicKey::from_wire(w.data());
}

Result<PrivateKey> wrap_private(Pkey k) {
  auto impl = std::make_shared<PrivateKey::Impl>(PrivateKey::Impl{k, PublicKey(nullptr), nullptr});
  auto pub = public_of(k.get(), &impl->curve);
  if (!pub) return Fail(pub.error());
  impl->pub = *pub;
  return PrivateKey(std::move(impl));
}

int no_passphrase(char*, int, int, void*) { return -1; }

Result<PrivateKey> parse_openssh(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  static constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  auto b = text.find(kBegin);
  auto e = text.find(kEnd);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return key_error("no OpenSSH key block");
  auto blob = base64_decode(text.substr(b + kBegin.size(), e - b - kBegin.size()));
  if (!blob) return Fail(blob.error());
  Reader r(*blob);
  if (r.raw(15) != std::string_view("openssh-key-v1\0", 15)) return key_error("not an openssh-key-v1 file");
  auto cipher = r.string();
  auto kdf = r.string();
  r.string();  // kdf options
  uint32_t n = r.u32();
  if (!r.ok()) return key_error("truncated OpenSSH key");
  if (cipher != "none" || kdf != "none") return fail(Errc::unsupported, "encrypted OpenSSH keys are not supported");
  if (n != 1) return key_error("OpenSSH key file must hold exactly one key");
  auto pubblob = r.string();
  Reader s(r.string());
  if (!r.done()) return key_error("malformed OpenSSH key");
  uint32_t c1 = s.u32(), c2 = s.u32();
  if (!s.ok() || c1 != c2) return key_error("OpenSSH key check bytes differ");
  auto type = s.string();
  Pkey k;
  if (type == "ssh-ed25519") {
    auto pub = s.string();
    auto priv = s.string();
    if (!s.ok() || pub.size() != 32 || priv.size() != 64) return key_error("malformed ed25519 key");
    k.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(priv.data()), 32), PkeyFree{});
  } else if (type.starts_with("ecdsa-sha2-")) {
    auto curve = s.string();
    auto q = s.string();
    auto d = s.mpint();
    const Curve* c = curve_by_ssh(curve);
    if (!s.ok() || !c) return key_error("malformed ecdsa key");
    k = ec_key(*c, q, d);
  } else if (type == "ssh-rsa") {
    RsaParts p;
    p.n = s.mpint(), p.e = s.mpint(), p.d = s.mpint(), p.iqmp = s.mpint(), p.p = s.mpint(), p.q = s.mpint();
    if (!s.ok()) return key_error("malformed rsa key");
    k = rsa_key(p);
  } else if (!s.ok()) {
    return key_error("truncated OpenSSH key");
  } else {
    return fail(Errc::unsupported, "unsupported key type " + std::string(type));
  }
  s.string();  // comment
  auto padding = s.rest();
  for (size_t i = 0; i < padding.size(); ++i)
    if (static_cast<unsigned char>(padding[i]) != i + 1) return key_error("bad OpenSSH key padding");
  if (!s.ok() || !k) return key_error("invalid OpenSSH key");
  auto key = wrap_private(std::move(k));
  if (key && key->public_key().wire() != pubblob) return key_error("OpenSSH public and private parts differ");
  return key;
}

}  // namespace

Result<PrivateKey> PrivateKey::parse(std::string_view text) {
  if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos) return parse_openssh(text);
  if (text.find("ENCRYPTED") != std::string_view::npos) return fail(Errc::unsupported, "encrypted keys are not supported");
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr);
  BIO_free(bio);
  if (!k) return key_error("no PEM private key found");
  return wrap_private(Pkey(k, PkeyFree{}));
}

Result<PrivateKey> PrivateKey::generate(std::string_view type, int bits) {
  EVP_PKEY* k = nullptr;
  if (type == "ssh-ed25519") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (type.starts_with("ecdsa-sha2-")) {
    const Curve* c = curve_by_ssh(type.substr(11));
    if (!c) return fail(Errc::unsupported, "unsupported curve");
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c->group);
  } else if (type == "ssh-rsa") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits ? bits : 3072));
  } else {
    return fail(Errc::unsupported, "unsupported key type " + std::string(type));
  }
  if (!k) return fail(Errc::crypto, "key generation failed");
  return wrap_private(Pkey(k, PkeyFree{}));
}

PublicKey PrivateKey::public_key() const { return impl_->pub; }

Result<std::string> PrivateKey::sign(std::string_view data, std::string_view algorithm) const {
  const std::string& type = impl_->pub.type();
  std::string alg = algorithm.empty() ? (type == "ssh-rsa" ? "rsa-sha2-512" : type) : std::string(algorithm);
  if (!signature_matches_key(alg, type)) return fail(Errc::unsupported, "key cannot sign with " + alg);
  const EVP_MD* md = nullptr;
  if (impl_->curve) {
    md = impl_->curve->hash == crypto::Hash::sha256   ? EVP_sha256()
         : impl_->curve->hash == crypto::Hash::sha384 ? EVP_sha384()
                                                      : EVP_sha512();
  } else if (type == "ssh-rsa") {
    md = alg == "rsa-sha2-512" ? EVP_sha512() : alg == "rsa-sha2-256" ? EVP_sha256() : EVP_sha1();
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, md, nullptr, impl_->pkey.get()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, U(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, U(sig.data()), &len, U(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return fail(Errc::crypto, "signing failed");
  }
  if (impl_->curve) {
    const unsigned char* p = U(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    if (!es) return fail(Errc::crypto, "bad ecdsa signature");
    Writer rs;
    rs.mpint(bn_bytes(ECDSA_SIG_get0_r(es))).mpint(bn_bytes(ECDSA_SIG_get0_s(es)));
    ECDSA_SIG_free(es);
    sig = rs.take();
  }
  return Writer().string(alg).string(sig).take();
}

std::string PrivateKey::to_openssh(std::string_view comment) const {
  EVP_PKEY* k = impl_->pkey.get();
  const PublicKey& pub = impl_->pub;
  Writer priv;
  uint32_t check;
  crypto::random_fill(&check, sizeof check);
  priv.u32(check).u32(check).string(pub.type());
  if (pub.type() == "ssh-ed25519") {
    std::string seed(32, '\0');
    size_t len = 32;
    EVP_PKEY_get_raw_private_key(k, U(seed.data()), &len);
    Reader r(pub.wire());
    r.string();
    auto p = r.string();
    priv.string(p).string(seed + std::string(p));
    OPENSSL_cleanse(seed.data(), seed.size());
  } else if (impl_->curve) {
    priv.string(impl_->curve->ssh).string(ec_point(k)).mpint(get_bn(k, OSSL_PKEY_PARAM_PRIV_KEY));
  } else {
    priv.mpint(get_bn(k, OSSL_PKEY_PARAM_RSA_N)).mpint(get_bn(k, OSSL_PKEY_PARAM_RSA_E))
        .mpint(get_bn(k, OSSL_PKEY_PARAM_RSA_D)).mpint(get_bn(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1))
        .mpint(get_bn(k, OSSL_PKEY_PARAM_RSA_FACTOR1)).mpint(get_bn(k, OSSL_PKEY_PARAM_RSA_FACTOR2));
  }
  priv.string(comment);
  for (uint8_t i = 1; priv.size() % 8 != 0; ++i) priv.u8(i);
  Writer file;
  file.raw(std::string_view("openssh-key-v1\0", 15)).string("none").string("none").string("").u32(1)
      .string(pub.wire()).string(priv.data());
  std::string b64 = base64_encode(file.data());
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  std::string tmp = priv.take();
  OPENSSL_cleanse(tmp.data(), tmp.size());
  return out;
}

}  // namespace kivo::ssh
