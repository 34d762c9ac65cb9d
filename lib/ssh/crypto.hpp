// Internal: every use of libcrypto goes through this header (never included by public headers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::ssh::crypto {

void random_fill(void* p, size_t n);
std::string random_bytes(size_t n);

enum class Hash { sha1, sha256, sha384, sha512 };
size_t hash_size(Hash h);
std::string digest(Hash h, std::string_view data);

class Hasher {
 public:
  explicit Hasher(Hash h);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view d);
  std::string final();

 private:
  void* ctx_;
};

bool equal_ct(std::string_view a, std::string_view b);  // constant time when lengths are equal

// One direction of packet protection. Packets are [u32 length][u8 padlen][payload][padding] then
// the tag; how much of the start is readable before decryption depends on the mode.
class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  virtual size_t block() const = 0;   // padding alignment
  virtual size_t tag() const = 0;     // bytes after the packet
  // True when the 4-byte length is excluded from the padding alignment (AEAD and EtM modes).
  virtual bool length_excluded() const = 0;
  // Bytes to read before the length is known (4, or one cipher block).
  virtual size_t first() const = 0;
  // Encrypts the packet at p[0..n) in place and writes tag() bytes at p[n..).
  virtual bool seal(uint32_t seq, char* p, size_t n) = 0;
  // As seal, but p[off..off+len) is still empty and its plaintext is body: stream ciphers encrypt it
  // from there, saving the copy of bulk data into the packet.
  virtual bool seal_from(uint32_t seq, char* p, size_t n, size_t off, const char* body, size_t len) {
    if (len) std::memcpy(p + off, body, len);
    return seal(seq, p, n);
  }
  // Decrypts the first() bytes of `in` into `out` (the length is then get_u32(out)).
  virtual bool open_first(uint32_t seq, const char* in, char* out) = 0;
  // Checks and decrypts the rest: in[0..n) is the ciphertext packet, in[n..n+tag) the tag, and
  // out[0..first) already holds the output of open_first. Fills out[first..n).
  virtual bool open_rest(uint32_t seq, const char* in, size_t n, char* out) = 0;
  // Opening in parts, for ciphers that can (the AEAD ones), so that pieces of one packet can go to
  // different places: open_begin starts the packet in[0..n) (its tag follows), open_part decrypts
  // the next len bytes after the length field, in order, and open_end checks the tag. Nothing
  // decrypted may be used before open_end succeeds.
  virtual bool split() const { return false; }
  virtual bool open_begin(uint32_t, const char*, size_t) { return false; }
  virtual bool open_part(const char*, char*, size_t) { return false; }
  virtual bool open_end(const char*, size_t) { return false; }
};

struct CipherInfo {
  size_t key_len;
  size_t iv_len;
  bool aead;  // no separate MAC
};
// nullptr for unknown names; "none" is valid only as the initial state.
const CipherInfo* cipher_info(std::string_view name);
struct MacInfo {
  size_t key_len;
  bool etm;
};
const MacInfo* mac_info(std::string_view name);

// Builds a packet cipher; mac is empty for AEAD ciphers. encrypt selects the direction.
Result<std::unique_ptr<PacketCipher>> make_cipher(std::string_view cipher, std::string_view key,
                                                  std::string_view iv, std::string_view mac,
                                                  std::string_view mac_key, bool encrypt);
std::unique_ptr<PacketCipher> make_null_cipher();

// Ephemeral key agreement for one key exchange.
class KexAgreement {
 public:
  virtual ~KexAgreement() = default;
  // Our public value as it goes on the wire: raw bytes (string) for ECDH/X25519, mpint magnitude for DH.
  virtual const std::string& public_value() const = 0;
  virtual bool public_is_mpint() const = 0;
  // The shared secret as an unsigned big-endian magnitude (for mpint encoding).
  virtual Result<std::string> derive(std::string_view peer) = 0;
};
// kind: "x25519", "P-256", "P-384", "P-521", "modp_2048", "modp_4096"
Result<std::unique_ptr<KexAgreement>> make_agreement(std::string_view kind);

}  // namespace kivo::ssh::crypto
