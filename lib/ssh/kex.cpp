/*
 * Does the computing side of an SSH key exchange, without any network input or output. negotiate()
 * settles the algorithms from the two KEXINIT messages, and kex_method() turns the chosen exchange
 * name into its group and hash. Once the shared secret is known, exchange_hash() binds the
 * handshake together, and derive_cipher() makes the packet cipher for one direction from secret,
 * hash and session id, so both directions take two calls.
 */
#include "lib/ssh/kex.hpp"

#include <algorithm>

#include "lib/ssh/error.hpp"
#include "lib/ssh/wire.hpp"

namespace kivo::ssh {
namespace {

// Markers that travel in the kex list but name no exchange method. pick() has to pass over them,
// or two peers that both send one could agree on it.
bool pseudo(std::string_view a) {
  return a == "ext-info-c" || a == "ext-info-s" || a.starts_with("kex-strict-");
}

bool has(const std::vector<std::string>& l, std::string_view a) { return std::find(l.begin(), l.end(), a) != l.end(); }

// The first name in the client's order that the server also lists wins: with client {a, b} and
// server {b, a} the result is a, whichever side we are.
Result<std::string> pick(const std::vector<std::string>& c, const std::vector<std::string>& s, std::string_view what) {
  for (auto& a : c)
    if (!pseudo(a) && has(s, a)) return a;
  return fail(Errc::no_common_algorithm, "no common " + std::string(what) + " algorithm; server offers " + join_names(s));
}

// The first block hashes secret, h, letter and session id; each further block hashes secret, h and
// all output so far. With SHA-256 and need 64 the loop runs once; with need 16 the single 32-byte
// block is cut.
std::string derive(const KexMethod& m, std::string_view k, std::string_view h, char letter,
                   std::string_view session_id, size_t need) {
  Writer kw;
  kw.mpint(k);
  crypto::Hasher x(m.hash);
  x.update(kw.data());
  x.update(h);
  x.update(std::string_view(&letter, 1));
  x.update(session_id);
  std::string out = x.final();
  while (out.size() < need) {
    crypto::Hasher y(m.hash);
    y.update(kw.data());
    y.update(h);
    y.update(out);
    out += y.final();
  }
  out.resize(need);
  return out;
}

}  // namespace

bool is_kex_message(uint8_t id) { return (id >= 20 && id <= 49) || id == msg::DISCONNECT; }

Result<Negotiated> negotiate(const msg::KexInit& c, const msg::KexInit& s, bool is_server, bool first) {
  Negotiated n;
  auto kex = pick(c.kex, s.kex, "key exchange");
  if (!kex) return Fail(kex.error());
  auto hk = pick(c.host_key, s.host_key, "host key");
  if (!hk) return Fail(hk.error());
  auto cc = pick(c.cipher_c2s, s.cipher_c2s, "cipher");
  auto cs = pick(c.cipher_s2c, s.cipher_s2c, "cipher");
  if (!cc) return Fail(cc.error());
  if (!cs) return Fail(cs.error());
  n.kex = *kex, n.host_key = *hk, n.cipher_c2s = *cc, n.cipher_s2c = *cs;
  // Runs after the ciphers are settled, because an AEAD cipher authenticates its own packets and
  // gets an empty MAC name, even if the two MAC lists share nothing.
  auto mac = [&](const std::string& cipher, const std::vector<std::string>& cl,
                 const std::vector<std::string>& sl) -> Result<std::string> {
    if (crypto::cipher_info(cipher)->aead) return std::string();
    return pick(cl, sl, "MAC");
  };
  auto mc = mac(n.cipher_c2s, c.mac_c2s, s.mac_c2s);
  auto ms = mac(n.cipher_s2c, c.mac_s2c, s.mac_s2c);
  if (!mc) return Fail(mc.error());
  if (!ms) return Fail(ms.error());
  n.mac_c2s = *mc, n.mac_s2c = *ms;
  auto comp = [](const std::vector<std::string>& a, const std::vector<std::string>& b) { return has(a, "none") && has(b, "none"); };
  if (!comp(c.comp_c2s, s.comp_c2s) || !comp(c.comp_s2c, s.comp_s2c))
    return fail(Errc::no_common_algorithm, "peer requires compression");
  // These markers count only in the first exchange, and strict mode needs both sides to have sent
  // theirs.
  if (first) {
    n.strict = has(c.kex, "kex-strict-c-v00@openssh.com") && has(s.kex, "kex-strict-s-v00@openssh.com");
    n.peer_ext_info = is_server ? has(c.kex, "ext-info-c") : has(s.kex, "ext-info-s");
  }
  const msg::KexInit& peer = is_server ? c : s;
  if (peer.first_kex_follows) {
    // The guess holds only if the peer's first kex and first host key are both the negotiated
    // ones; otherwise SSH has the receiver drop the guessed packet.
    n.guess_wrong = peer.kex.empty() || peer.kex[0] != n.kex || peer.host_key.empty() || peer.host_key[0] != n.host_key;
  }
  return n;
}

const KexMethod* kex_method(std::string_view name) {
  static const KexMethod x25519{"x25519", crypto::Hash::sha256, false}, p256{"P-256", crypto::Hash::sha256, false},
      p384{"P-384", crypto::Hash::sha384, false}, p521{"P-521", crypto::Hash::sha512, false},
      g14{"modp_2048", crypto::Hash::sha256, true}, g16{"modp_4096", crypto::Hash::sha512, true};
  if (name == "curve25519-sha256" || name == "curve25519-sha256@libssh.org") return &x25519;
  if (name == "ecdh-sha2-nistp256") return &p256;
  if (name == "ecdh-sha2-nistp384") return &p384;
  if (name == "ecdh-sha2-nistp521") return &p521;
  if (name == "diffie-hellman-group14-sha256") return &g14;
  if (name == "diffie-hellman-group16-sha512") return &g16;
  return nullptr;
}

std::string exchange_hash(const KexMethod& m, std::string_view v_c, std::string_view v_s, std::string_view i_c,
                          std::string_view i_s, std::string_view k_s, std::string_view q_c, std::string_view q_s,
                          std::string_view k) {
  Writer w;
  w.string(v_c).string(v_s).string(i_c).string(i_s).string(k_s);
  // The encoding must be the same on both sides, or their hashes differ and the signature check
  // fails.
  if (m.mpint) w.mpint(q_c).mpint(q_s);
  else w.string(q_c).string(q_s);
  w.mpint(k);
  return crypto::digest(m.hash, w.data());
}

Result<std::unique_ptr<crypto::PacketCipher>> derive_cipher(const KexMethod& m, const Negotiated& n, bool c2s,
                                                            std::string_view k, std::string_view h,
                                                            std::string_view session_id, bool encrypt) {
  const std::string& cipher = c2s ? n.cipher_c2s : n.cipher_s2c;
  const std::string& mac = c2s ? n.mac_c2s : n.mac_s2c;
  const crypto::CipherInfo* ci = crypto::cipher_info(cipher);
  if (!ci) return fail(Errc::unsupported, "unsupported cipher " + cipher);
  // A cipher with iv_len 0 still gets one byte, so iv is never empty.
  std::string iv = derive(m, k, h, c2s ? 'A' : 'B', session_id, std::max<size_t>(ci->iv_len, 1));
  std::string key = derive(m, k, h, c2s ? 'C' : 'D', session_id, ci->key_len);
  std::string mac_key;
  if (!ci->aead) {
    const crypto::MacInfo* mi = crypto::mac_info(mac);
    if (!mi) return fail(Errc::unsupported, "unsupported MAC " + mac);
    mac_key = derive(m, k, h, c2s ? 'E' : 'F', session_id, mi->key_len);
  }
  return crypto::make_cipher(cipher, key, iv, mac, mac_key, encrypt);
}

}  // namespace kivo::ssh
