// Internal: algorithm negotiation, exchange hash and key derivation (RFC 4253 sections 7-8).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/ssh/crypto.hpp"
#include "lib/ssh/messages.hpp"

namespace kivo::ssh {

struct Negotiated {
  std::string kex, host_key, cipher_c2s, cipher_s2c, mac_c2s, mac_s2c;
  bool strict = false;        // both sides offered strict key exchange (first exchange only)
  bool peer_ext_info = false; // the peer asked for EXT_INFO
  bool guess_wrong = false;   // the peer sent a first kex packet on a wrong guess
};

// Negotiates from the client's and server's KEXINIT; `first` marks the initial exchange.
Result<Negotiated> negotiate(const msg::KexInit& client, const msg::KexInit& server, bool is_server, bool first);

struct KexMethod {
  const char* agreement;  // crypto::make_agreement kind
  crypto::Hash hash;
  bool mpint;  // DH publics are mpints
};
const KexMethod* kex_method(std::string_view name);

// H = HASH(V_C || V_S || I_C || I_S || K_S || Q_C || Q_S || K).
std::string exchange_hash(const KexMethod& m, std::string_view v_c, std::string_view v_s, std::string_view i_c,
                          std::string_view i_s, std::string_view k_s, std::string_view q_c, std::string_view q_s,
                          std::string_view k);

// The packet ciphers for one direction; c2s selects the client-to-server keys (letters A, C, E).
Result<std::unique_ptr<crypto::PacketCipher>> derive_cipher(const KexMethod& m, const Negotiated& n, bool c2s,
                                                            std::string_view k, std::string_view h,
                                                            std::string_view session_id, bool encrypt);

bool is_kex_message(uint8_t id);

}  // namespace kivo::ssh
